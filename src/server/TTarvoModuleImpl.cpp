/*
 * Answers a client's calls about one module record: its texts and slave flag straight from the
 * record, and channel counts, names and objects through work queued in link order. The short
 * getters ask Live() first and the others go through OnModule, and both paths give an empty answer
 * once the record is destroyed. Constructor and destructor enter and remove the object in the
 * shared ModuleObjects table, and hold a lock on ServerModule in between. This object's reference
 * to the record is given up on the link thread.
 */
#include "server/TTarvoModuleImpl.hpp"

#include "automation/Guids.hpp"
#include "link/CodePage.hpp"
#include "server/Automation.hpp"
#include "server/ServerModule.hpp"
#include "server/ServerTrace.hpp"
#include "server/TTarvoChannelImpl.hpp"
#include "server/TTarvoInstrumentImpl.hpp"

#include <strings.h>

namespace tarvo::server {

namespace {
constexpr const char* kProgId = "Tarvo.TarvoModule";
}

// A module record's name, serial and slave flag never change, so module objects read them on the main
// thread; the rest, and the last reference to a record, are handled on the link thread.
TTarvoModuleImpl::TTarvoModuleImpl(std::shared_ptr<link::CModule> module,
                                   std::shared_ptr<ModuleObjects> objects)
    : m_module(std::move(module)), m_objects(std::move(objects)) {
    // The table holds a bare pointer, so an entry does not keep the object alive and the
    // destructor has to take it out again. An object made without a table skips this.
    if (m_objects && m_module) {
        m_objects->objects[m_module.get()] = this;
    }
    ServerModule::Instance().Lock();
}

TTarvoModuleImpl::~TTarvoModuleImpl() {
    // The entry goes first: its key is read from m_module, which is empty once it has been moved
    // into the link task below.
    if (m_objects && m_module) {
        m_objects->objects.erase(m_module.get());
    }
    auto& server = ServerModule::Instance();
    if (m_module) {
        // Moving the pointer into the task makes its reset() the point where this object's
        // reference ends, on the link thread and not here. If others still hold the record, it
        // lives on.
        server.Track(server.OnLink([module = std::move(m_module)]() mutable { module.reset(); }));
    }
    // Pairs with the constructor's Lock(); the two must stay in step.
    server.Unlock();
}

template <typename Body> kj::Promise<void> TTarvoModuleImpl::Member(const char* member, Body&& body) {
    return Guarded(member, kProgId, guids::IID_ITarvoModule.data(), std::forward<Body>(body));
}

// Asked anew on each call, since the record may be destroyed while this object still holds it. The
// shared pointer keeps the memory valid, so IsDestroyed() can be asked even then.
link::CModule* TTarvoModuleImpl::Live() const {
    return m_module && !m_module->IsDestroyed() ? m_module.get() : nullptr;
}

// The returned client owns the new TTarvoChannelImpl, which takes over the channel. A null channel
// gives an empty Maybe.
kj::Maybe<rpc::ITarvoChannel::Client>
TTarvoModuleImpl::ChannelObject(std::shared_ptr<link::CChannel> channel) {
    if (!channel) {
        return nullptr;
    }
    rpc::ITarvoChannel::Client client(kj::heap<TTarvoChannelImpl>(std::move(channel)));
    return kj::mv(client);
}

kj::Promise<void> TTarvoModuleImpl::getName(GetNameContext context) {
    return Member("TTarvoModuleImpl::get_Name", [&]() -> kj::Promise<void> {
        context.getResults().setValue(Live() != nullptr ? link::WireToUtf8(Live()->GetName())
                                                        : std::string());
        return kj::READY_NOW;
    });
}

kj::Promise<void> TTarvoModuleImpl::getSerial(GetSerialContext context) {
    return Member("TTarvoModuleImpl::get_Serial", [&]() -> kj::Promise<void> {
        context.getResults().setValue(Live() != nullptr ? link::WireToUtf8(Live()->GetSerial())
                                                        : std::string());
        return kj::READY_NOW;
    });
}

// The unit table and the channel list are under the module's lock, which the link engine only holds
// for a look or a change of the lists (never while it closes channels): they are used on the loop.
template <typename Func, typename T> kj::Promise<T> TTarvoModuleImpl::OnModule(T absent, Func&& func) {
    // The task holds its own shared pointer to the record and does not use `this`, so it does not
    // depend on the module object while it waits for its turn.
    return ServerModule::Instance().InOrder(
        [module = m_module, absent = kj::mv(absent), func = std::forward<Func>(func)]() mutable -> T {
            // Tested when the turn comes, not when the call arrived, because the module may be
            // destroyed in between. Then `absent` is the answer and func is not called.
            if (!module || module->IsDestroyed()) {
                return kj::mv(absent);
            }
            return func(*module);
        });
}

kj::Promise<void> TTarvoModuleImpl::getNumChannels(GetNumChannelsContext context) {
    return Member("TTarvoModuleImpl::get_NumChannels", [&, context]() mutable {
        // The first argument also fixes the result type T, here int. The continuation gets its own
        // copy of the context, because it can run after this method has returned.
        return OnModule<>(0, [](link::CModule& m) { return m.GetCuCount(); }).then([context](int n) mutable {
            context.getResults().setValue(n);
        });
    });
}

kj::Promise<void> TTarvoModuleImpl::getChannelName(GetChannelNameContext context) {
    return Member("TTarvoModuleImpl::GetChannelName", [&, context]() mutable {
        const int index = context.getParams().getIndex();
        return OnModule<>(std::string(),
                          [index](link::CModule& m) { return link::WireToUtf8(m.GetCuName(index)); })
            .then([context](std::string name) mutable { context.getResults().setName(name); });
    });
}

kj::Promise<void> TTarvoModuleImpl::getChannel(GetChannelContext context) {
    return Member("TTarvoModuleImpl::GetChannel", [&, context]() mutable {
        const int index = context.getParams().getIndex();
        return OnModule<>(std::shared_ptr<link::CChannel>(),
                          [index](link::CModule& m) { return m.NewChannel(index); })
            .then([context](std::shared_ptr<link::CChannel> channel) mutable {
                // Without a channel the field stays unset and the client reads a null capability;
                // the call itself still succeeds.
                KJ_IF_MAYBE (client, ChannelObject(std::move(channel))) {
                    context.getResults().setChannel(kj::mv(*client));
                }
            });
    });
}

kj::Promise<void> TTarvoModuleImpl::findChannel(FindChannelContext context) {
    return Member("TTarvoModuleImpl::FindChannel", [&, context]() mutable {
        auto nameText = context.getParams().getName();
        // The name is converted here, while the parameters are at hand, so the queued task owns
        // its text.
        return OnModule<>(std::shared_ptr<link::CChannel>(),
                          [name = link::Utf8ToWire(std::string_view(nameText.cStr(), nameText.size()))](
                              link::CModule& m) {
                              // The first unit of that name, letter case ignored.
                              const int count = m.GetCuCount();
                              // With units named "A", "uv" and "UV", a search for "Uv" stops at
                              // index 1. Without a match the null pointer below is the answer.
                              for (int i = 0; i < count; ++i) {
                                  if (::strcasecmp(m.GetCuName(i).c_str(), name.c_str()) == 0) {
                                      return m.NewChannel(i);
                                  }
                              }
                              return std::shared_ptr<link::CChannel>();
                          })
            .then([context](std::shared_ptr<link::CChannel> channel) mutable {
                KJ_IF_MAYBE (client, ChannelObject(std::move(channel))) {
                    context.getResults().setChannel(kj::mv(*client));
                }
            });
    });
}

kj::Promise<void> TTarvoModuleImpl::getID(GetIDContext context) {
    return Member("TTarvoModuleImpl::get_ID", [&]() -> kj::Promise<void> {
        context.getResults().setValue(Live() != nullptr ? link::WireToUtf8(Live()->GetID()) : std::string());
        return kj::READY_NOW;
    });
}

kj::Promise<void> TTarvoModuleImpl::getSlave(GetSlaveContext context) {
    return Member("TTarvoModuleImpl::get_Slave", [&]() -> kj::Promise<void> {
        context.getResults().setValue(Live() != nullptr && Live()->IsSlave());
        return kj::READY_NOW;
    });
}

} // namespace tarvo::server
