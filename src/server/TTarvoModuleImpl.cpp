#include "server/TTarvoModuleImpl.hpp"

#include "automation/Guids.hpp"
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

// Module records are internally locked and never block on the instrument, so module objects read
// them on the main thread; only the last reference to a record is dropped on the link thread,
// where the connection's records live.
TTarvoModuleImpl::TTarvoModuleImpl(std::shared_ptr<link::CModule> module,
                                   std::shared_ptr<ModuleObjects> objects)
    : m_module(std::move(module)), m_objects(std::move(objects)) {
    if (m_objects && m_module) {
        m_objects->objects[m_module.get()] = this;
    }
    ServerModule::Instance().Lock();
}

TTarvoModuleImpl::~TTarvoModuleImpl() {
    if (m_objects && m_module) {
        m_objects->objects.erase(m_module.get());
    }
    auto& server = ServerModule::Instance();
    if (m_module) {
        server.Track(server.OnLink([module = std::move(m_module)]() mutable { module.reset(); }));
    }
    server.Unlock();
}

template <typename Body> kj::Promise<void> TTarvoModuleImpl::Member(const char* member, Body&& body) {
    return Guarded(member, kProgId, guids::IID_ITarvoModule.data(), std::forward<Body>(body));
}

link::CModule* TTarvoModuleImpl::Live() const {
    return m_module && !m_module->IsDestroyed() ? m_module.get() : nullptr;
}

kj::Maybe<rpc::ITarvoChannel::Client> TTarvoModuleImpl::NewChannel(int index) {
    link::CModule* module = Live();
    if (module == nullptr) {
        return nullptr;
    }
    auto channel = module->NewChannel(index);
    if (!channel) {
        return nullptr;
    }
    rpc::ITarvoChannel::Client client(kj::heap<TTarvoChannelImpl>(std::move(channel)));
    return kj::mv(client);
}

kj::Promise<void> TTarvoModuleImpl::getName(GetNameContext context) {
    return Member("TTarvoModuleImpl::get_Name", [&]() -> kj::Promise<void> {
        context.getResults().setValue(Live() != nullptr ? Live()->GetName() : std::string());
        return kj::READY_NOW;
    });
}

kj::Promise<void> TTarvoModuleImpl::getSerial(GetSerialContext context) {
    return Member("TTarvoModuleImpl::get_Serial", [&]() -> kj::Promise<void> {
        context.getResults().setValue(Live() != nullptr ? Live()->GetSerial() : std::string());
        return kj::READY_NOW;
    });
}

kj::Promise<void> TTarvoModuleImpl::getNumChannels(GetNumChannelsContext context) {
    return Member("TTarvoModuleImpl::get_NumChannels", [&]() -> kj::Promise<void> {
        context.getResults().setValue(Live() != nullptr ? Live()->GetCuCount() : 0);
        return kj::READY_NOW;
    });
}

kj::Promise<void> TTarvoModuleImpl::getChannelName(GetChannelNameContext context) {
    return Member("TTarvoModuleImpl::GetChannelName", [&]() -> kj::Promise<void> {
        const int index = context.getParams().getIndex();
        context.getResults().setName(Live() != nullptr ? Live()->GetCuName(index) : std::string());
        return kj::READY_NOW;
    });
}

kj::Promise<void> TTarvoModuleImpl::getChannel(GetChannelContext context) {
    return Member("TTarvoModuleImpl::GetChannel", [&]() -> kj::Promise<void> {
        KJ_IF_MAYBE (channel, NewChannel(context.getParams().getIndex())) {
            context.getResults().setChannel(kj::mv(*channel));
        }
        return kj::READY_NOW;
    });
}

kj::Promise<void> TTarvoModuleImpl::findChannel(FindChannelContext context) {
    return Member("TTarvoModuleImpl::FindChannel", [&]() -> kj::Promise<void> {
        link::CModule* module = Live();
        if (module == nullptr) {
            return kj::READY_NOW;
        }
        auto nameText = context.getParams().getName();
        const std::string name(nameText.cStr(), nameText.size());
        const int count = module->GetCuCount();
        for (int i = 0; i < count; ++i) {
            if (::strcasecmp(module->GetCuName(i).c_str(), name.c_str()) == 0) {
                KJ_IF_MAYBE (channel, NewChannel(i)) {
                    context.getResults().setChannel(kj::mv(*channel));
                }
                break;
            }
        }
        return kj::READY_NOW;
    });
}

kj::Promise<void> TTarvoModuleImpl::getID(GetIDContext context) {
    return Member("TTarvoModuleImpl::get_ID", [&]() -> kj::Promise<void> {
        context.getResults().setValue(Live() != nullptr ? Live()->GetID() : std::string());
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
