/*
 * Serves one instrument to remote clients: it opens and closes the connection, answers queries
 * about modules and settings, and passes instrument events to the advised sinks. The connection
 * lives in a shared LinkState, which jobs sent through OnLink or InOrder capture instead of the
 * object, so a queued job still has its state after the object is gone. Connect and disconnect go
 * through OnLink, the queries through InOrder, and their continuations fill in the RPC results.
 * Events travel the other way: the bridge carries them to the main thread and holds the notifying
 * thread until the sinks have answered.
 */
#include "server/TTarvoInstrumentImpl.hpp"

#include "automation/Guids.hpp"
#include "base/Address.hpp"
#include "link/CodePage.hpp"
#include "link/Tracer.hpp"
#include "server/Automation.hpp"
#include "server/ServerModule.hpp"
#include "server/ServerTrace.hpp"
#include "server/TTarvoModuleImpl.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <strings.h>

namespace tarvo::server {

namespace {

constexpr const char* kProgId = "Tarvo.TarvoInstrument";

// Copies the text out of the request, because the string goes into jobs that run later. Passing
// the size keeps a zero byte inside the text, where a copy from cStr() alone would stop.
std::string ToStd(capnp::Text::Reader text) {
    return std::string(text.cStr(), text.size());
}

} // namespace

// ---- bridge ----------------------------------------------------------------------------------

InstrumentNotifyBridge::InstrumentNotifyBridge(TTarvoInstrumentImpl* object)
    : m_main(ServerModule::Instance().MainExecutor().addRef()), m_object(object) {}

// Blocks the calling thread until the promise returned by the lambda has settled, which includes
// the sinks' answers and, for some codes, a disconnect. The lambda can therefore use this without
// holding a reference of its own.
link::HRESULT InstrumentNotifyBridge::FireError(int errorCode) {
    try {
        return m_main->executeSync([this, errorCode]() -> kj::Promise<HRESULT> {
            // Read inside the lambda and not before executeSync: the destructor clears the pointer
            // through Detach, and keeping both on the main thread takes the place of a lock.
            if (m_object == nullptr) {
                // The object is being destroyed and closes its connection on purpose: the event has
                // nobody to reach, which is no client failure that should end the process (and with it
                // the module and channel objects that clients still hold).
                return S_OK;
            }
            return m_object->FireError(errorCode);
        });
    } catch (...) {
        // executeSync also rethrows here what the lambda or its promise threw, so a failing
        // disconnect or sink call becomes E_FAIL too and no exception enters the notifying thread.
        return E_FAIL; // the main thread is gone: nobody can take the event
    }
}

// Same handover as FireError. The ID is copied into the lambda and stays in the wire encoding
// until the request to a sink is built.
link::HRESULT InstrumentNotifyBridge::FireConfigChange(int reason, const std::string& moduleId) {
    try {
        return m_main->executeSync([this, reason, moduleId]() -> kj::Promise<HRESULT> {
            if (m_object == nullptr) {
                return S_OK; // being destroyed, as above
            }
            return m_object->FireConfigChange(reason, moduleId);
        });
    } catch (...) {
        return E_FAIL;
    }
}

// ---- object ----------------------------------------------------------------------------------

TTarvoInstrumentImpl::TTarvoInstrumentImpl()
    : m_state(std::make_shared<LinkState>()), m_modules(std::make_shared<ModuleObjects>()),
      m_notify(std::make_shared<InstrumentNotifyBridge>(this)) {
    // Paired with the Unlock in the destructor, so each object holds one lock on the server module
    // for its lifetime.
    ServerModule::Instance().Lock();
}

TTarvoInstrumentImpl::~TTarvoInstrumentImpl() {
    // Has to come first: an event that reaches the main thread from here on finds no object and
    // returns S_OK, instead of calling into one that is half destroyed.
    m_notify->Detach();
    // Destroying the object closes and destroys its connection, on the link thread.
    auto& module = ServerModule::Instance();
    // Dropping a KJ promise cancels it, so the promise of this job is handed to Track. The job
    // captures only the state, because the object may be gone when it runs.
    module.Track(module.OnLink([state = m_state] {
        if (state->instr) {
            if (state->connected) {
                state->instr->Close();
            }
            state->instr.reset();
        }
        state->connected = false;
    }));
    module.Unlock();
}

// Gives Guarded the names that belong to a call. Both interface versions pass the same member name
// and interface ID, so Guarded cannot tell them apart; advise and unadvise do not come through
// here.
template <typename Body> kj::Promise<void> TTarvoInstrumentImpl::Member(const char* member, Body&& body) {
    return Guarded(member, kProgId, guids::IID_ITarvoInstrument.data(), std::forward<Body>(body));
}

// Gives 0 without a connection, so a client cannot tell a disconnected instrument from one that
// has no modules.
kj::Promise<int> TTarvoInstrumentImpl::NumModules() {
    return ServerModule::Instance().InOrder(
        [state = m_state] { return state->connected && state->instr ? state->instr->GetModuleCount() : 0; });
}

kj::Promise<bool> TTarvoInstrumentImpl::Connected() {
    return ServerModule::Instance().InOrder([state = m_state] { return state->connected; });
}

// The test of connected matters: when a reconnect fails, DoConnect leaves the former address in
// the state, and this test keeps it from being reported.
kj::Promise<std::string> TTarvoInstrumentImpl::Address() {
    return ServerModule::Instance().InOrder(
        [state = m_state] { return state->connected ? state->address : std::string(); });
}

// Resolves to the result of Open, where 1 is success and any other value a failure code. An
// existing connection is closed before the new address is tried, so a failed attempt leaves the
// object disconnected and not on its former instrument.
kj::Promise<int> TTarvoInstrumentImpl::DoConnect(std::string address, std::shared_ptr<std::string> cause) {
    auto& server = ServerModule::Instance();
    return server.OnLink([state = m_state, notify = m_notify, io = server.IoLoop(), address, cause] {
        const char* src = "TTarvoInstrumentImpl::Connect";
        Trace(3, "TarvoServer", "version = %s", link::CTracer::GetVersionString().c_str());
        // Normally instr exists exactly while connected is true. If Open or Close threw in an
        // earlier job, an instr without a connection can remain; it is used again here, without
        // another Close.
        if (!state->instr) {
            state->instr = std::make_unique<link::CTarvoInstr>();
        } else if (state->connected) {
            state->instr->Close();
            state->connected = false;
        }
        // The state holds seconds, so the smallest setting a client can make, 3, is passed on as
        // 3000. Timeout, notify target and loop are all set before Open, so that they are in place
        // when the connection starts.
        state->instr->SetTimeout(state->timeout * 1000);
        // The event thread of this connection reaches the object through the bridge.
        state->instr->SetNotify(notify);
        // The connection's replies are received on the loop, which the read waiting for them runs on.
        state->instr->SetIoLoop(io);
        const int port = tarvo::SerialPortOf(address);
        const int result = state->instr->Open(port, address);
        if (result == 1) {
            state->connected = true;
            state->address = address;
            Trace(3, src, "connected to instrument, address = %s", address.c_str());
        } else {
            // Fetched before the reset below, which destroys the object that knows the reason.
            const std::string why = state->instr->GetOpenFailure(result);
            state->instr->SetNotify(nullptr);
            state->instr.reset();
            Trace(3, src, "cannot connect to instrument, address = %s, err = %d, cause = %s", address.c_str(),
                  result, why.c_str());
            // Null when called from connect, which reports no reason. Otherwise the caller reads
            // the text only after this job's promise has resolved, so the string needs no lock.
            if (cause) {
                *cause = why;
            }
        }
        return result;
    });
}

// Having no connection counts as success, so a client may disconnect again, or after FireError has
// already closed the connection, and still gets true.
kj::Promise<bool> TTarvoInstrumentImpl::DoDisconnect() {
    return ServerModule::Instance().OnLink([state = m_state] {
        if (!state->instr || !state->connected) {
            return true;
        }
        // Cleared before Close, so the state reads as disconnected even if Close throws.
        state->connected = false;
        const bool ok = state->instr->Close();
        Trace(3, "TTarvoInstrumentImpl::Disconnect", "disconnected from instrument, address = %s",
              state->address.c_str());
        state->instr.reset();
        state->address.clear();
        return ok;
    });
}

// Empty text covers three cases alike: no connection, no module at this index, and a module marked
// as destroyed.
kj::Promise<std::string> TTarvoInstrumentImpl::ModuleID(int index) {
    return ServerModule::Instance().InOrder([state = m_state, index] {
        if (!state->connected || !state->instr) {
            return std::string();
        }
        auto module = state->instr->GetModuleAt(index);
        return module && !module->IsDestroyed() ? link::WireToUtf8(module->GetID()) : std::string();
    });
}

kj::Promise<kj::Maybe<rpc::ITarvoModule::Client>>
TTarvoInstrumentImpl::ModuleObject(kj::Promise<std::shared_ptr<link::CModule>> found) {
    // The continuation runs on the thread that called then, not where the module was looked up, so
    // the object map is used on one thread. It captures the map itself and so does not depend on
    // this object still being there.
    return found.then(
        [modules = m_modules](std::shared_ptr<link::CModule> module) -> kj::Maybe<rpc::ITarvoModule::Client> {
            if (!module) {
                return nullptr;
            }
            // The same object for a module as long as somebody holds it.
            auto it = modules->objects.find(module.get());
            if (it != modules->objects.end()) {
                return it->second->Self();
            }
            // No entry is added to the map here; the new object is given the map along with its
            // module.
            auto object = kj::heap<TTarvoModuleImpl>(module, modules);
            // The client takes over ownership, so the object lives until the last reference to it
            // is released.
            rpc::ITarvoModule::Client client(kj::mv(object));
            return kj::mv(client);
        });
}

// The returned shared_ptr keeps the module alive between the lookup and the wrapping, even if the
// instrument drops it in between.
kj::Promise<kj::Maybe<rpc::ITarvoModule::Client>> TTarvoInstrumentImpl::ModuleAt(int index) {
    return ModuleObject(
        ServerModule::Instance().InOrder([state = m_state, index]() -> std::shared_ptr<link::CModule> {
            if (!state->connected || !state->instr) {
                return nullptr;
            }
            auto module = state->instr->GetModuleAt(index);
            return module && !module->IsDestroyed() ? module : nullptr;
        }));
}

// The text is converted once to the wire encoding, in which the modules hold their IDs and names.
// For example, "a:1" is compared with IDs only, so a module whose name contains a colon cannot be
// found by that name, while "abc" finds a module named "ABC".
kj::Promise<kj::Maybe<rpc::ITarvoModule::Client>> TTarvoInstrumentImpl::ModuleByID(std::string id) {
    return ModuleObject(ServerModule::Instance().InOrder(
        [state = m_state, id = link::Utf8ToWire(id)]() -> std::shared_ptr<link::CModule> {
            if (!state->connected || !state->instr) {
                return nullptr;
            }
            // With a ":" the text is a module ID, otherwise a name; letter case is ignored.
            const bool byId = id.find(':') != std::string::npos;
            for (const auto& module : state->instr->GetModules()) {
                if (!module || module->IsDestroyed()) {
                    continue;
                }
                const std::string key = byId ? module->GetID() : module->GetName();
                // The first match in list order wins, so of two modules with the same name the
                // later one is reachable only by ID or index. strcasecmp folds case by the current
                // locale; in the "C" locale that covers only the letters A to Z.
                if (::strcasecmp(key.c_str(), id.c_str()) == 0) {
                    return module;
                }
            }
            return nullptr;
        }));
}

kj::Promise<int> TTarvoInstrumentImpl::Timeout() {
    return ServerModule::Instance().InOrder([state = m_state] { return state->timeout; });
}

// A refused value raises no error, and only reading the timeout back shows it: 3 is stored, while
// 2 leaves the earlier value. A stored value takes effect at the next DoConnect.
kj::Promise<void> TTarvoInstrumentImpl::SetTimeoutSeconds(int seconds) {
    return ServerModule::Instance().InOrder([state = m_state, seconds] {
        // Ignored while connected or below 3 s.
        if (!state->connected && seconds >= 3) {
            state->timeout = seconds;
        }
    });
}

// ---- the members of both interfaces ----------------------------------------------------------

#define TARVO_BOTH(Method, Method2, Context, Context2, Name, Body)                                           \
    kj::Promise<void> TTarvoInstrumentImpl::Method(Context context) {                                        \
        return Member("TTarvoInstrumentImpl::" Name, [&, context ]() mutable Body);                          \
    }                                                                                                        \
    kj::Promise<void> TTarvoInstrumentImpl::Method2(Context2 context) {                                      \
        return Member("TTarvoInstrumentImpl::" Name, [&, context ]() mutable Body);                          \
    }

// Each use defines two RPC methods with the same body, so a body may only use what both context
// types offer. The context is copied into the continuations because the results are filled in
// after the method has returned; the copy still refers to the same call.
TARVO_BOTH(getNumModules, getNumModules2, GetNumModulesContext, GetNumModules2Context, "get_NumModules",
           { return NumModules().then([context](int n) mutable { context.getResults().setValue(n); }); })
TARVO_BOTH(getConnected, getConnected2, GetConnectedContext, GetConnected2Context, "get_Connected",
           { return Connected().then([context](bool c) mutable { context.getResults().setValue(c); }); })
TARVO_BOTH(getAddress, getAddress2, GetAddressContext, GetAddress2Context, "get_Address",
           { return Address().then([context](std::string a) mutable { context.getResults().setValue(a); }); })
TARVO_BOTH(disconnect, disconnect2, DisconnectContext, Disconnect2Context, "Disconnect", {
    return DoDisconnect().then([context](bool ok) mutable { context.getResults().setSuccess(ok); });
})
TARVO_BOTH(getModuleID, getModuleID2, GetModuleIDContext, GetModuleID2Context, "GetModuleID", {
    return ModuleID(context.getParams().getIndex()).then([context](std::string id) mutable {
        context.getResults().setName(id);
    });
})
TARVO_BOTH(getModule, getModule2, GetModuleContext, GetModule2Context, "GetModule", {
    return ModuleAt(context.getParams().getIndex())
        .then([context](kj::Maybe<rpc::ITarvoModule::Client> module) mutable {
            // Without a module the result field stays unset, which the client sees as a null
            // capability and not as a failed call.
            KJ_IF_MAYBE (m, module) {
                context.getResults().setModule(kj::mv(*m));
            }
        });
})
TARVO_BOTH(findModule, findModule2, FindModuleContext, FindModule2Context, "FindModule", {
    return ModuleByID(ToStd(context.getParams().getModuleID()))
        .then([context](kj::Maybe<rpc::ITarvoModule::Client> module) mutable {
            KJ_IF_MAYBE (m, module) {
                context.getResults().setModule(kj::mv(*m));
            }
        });
})
TARVO_BOTH(getTraceFile, getTraceFile2, GetTraceFileContext, GetTraceFile2Context, "get_TraceFile", {
    context.getResults().setValue(link::Tracer().GetFile());
    return kj::READY_NOW;
})
TARVO_BOTH(setTraceFile, setTraceFile2, SetTraceFileContext, SetTraceFile2Context, "set_TraceFile", {
    SetTraceFile(ToStd(context.getParams().getValue()));
    return kj::READY_NOW;
})
TARVO_BOTH(getTraceLevel, getTraceLevel2, GetTraceLevelContext, GetTraceLevel2Context, "get_TraceLevel", {
    context.getResults().setValue(link::Tracer().GetLevel());
    return kj::READY_NOW;
})
TARVO_BOTH(setTraceLevel, setTraceLevel2, SetTraceLevelContext, SetTraceLevel2Context, "set_TraceLevel", {
    // The tracer keeps the level only for 0..4.
    SetTraceLevel(context.getParams().getValue());
    return kj::READY_NOW;
})
TARVO_BOTH(getTimeout, getTimeout2, GetTimeoutContext, GetTimeout2Context, "get_Timeout",
           { return Timeout().then([context](int t) mutable { context.getResults().setValue(t); }); })
TARVO_BOTH(setTimeout, setTimeout2, SetTimeoutContext, SetTimeout2Context, "set_Timeout",
           { return SetTimeoutSeconds(context.getParams().getValue()); })
#undef TARVO_BOTH

kj::Promise<void> TTarvoInstrumentImpl::connect(ConnectContext context) {
    return Member("TTarvoInstrumentImpl::Connect", [&, context]() mutable {
        return DoConnect(ToStd(context.getParams().getAddress())).then([context](int result) mutable {
            context.getResults().setSuccess(result == 1);
        });
    });
}

kj::Promise<void> TTarvoInstrumentImpl::connect2(Connect2Context context) {
    return Member("TTarvoInstrumentImpl::Connect", [&, context]() mutable {
        // A refused connect says why: the client has no other way to learn the cause.
        auto cause = std::make_shared<std::string>();
        return DoConnect(ToStd(context.getParams().getAddress()), cause)
            .then([context, cause](int result) mutable {
                auto results = context.getResults();
                results.setSuccess(result == 1);
                // On success this is 1, not 0, and the info text is empty. A client has to decide
                // by the success field and must not take a nonzero code as a failure.
                results.setErrorCode(result);
                results.setInfo(*cause);
            });
    });
}

// Answers at once, without a job for the link. A refused sink is reported through hr in the
// results and not as a failed call, with the cookie starting out as 0.
kj::Promise<void> TTarvoInstrumentImpl::advise(AdviseContext context) {
    std::uint32_t cookie = 0;
    const HRESULT hr = m_events.Advise(context.getParams().getSink(), cookie);
    context.getResults().setHr(hr);
    context.getResults().setCookie(cookie);
    return kj::READY_NOW;
}

kj::Promise<void> TTarvoInstrumentImpl::unadvise(UnadviseContext context) {
    context.getResults().setHr(m_events.Unadvise(context.getParams().getCookie()));
    return kj::READY_NOW;
}

// ---- events ----------------------------------------------------------------------------------

kj::Promise<HRESULT> TTarvoInstrumentImpl::FireError(int errorCode) {
    // The object stays alive until its clients have the event.
    auto self = thisCap();
    // For a timeout or lost synchronisation the connection is closed before the sinks are told, so
    // a client that asks for the connection state in its handler already gets false. Other codes
    // leave the connection open.
    kj::Promise<void> before = kj::READY_NOW;
    if (errorCode == link::teTimeout || errorCode == link::teOutOfSync) {
        before = DoDisconnect().ignoreResult();
    }
    // The first continuation uses the plain this pointer. That works because the last one owns
    // self, and the whole chain, with self in it, exists until the event is finished.
    return before
        .then([this, errorCode] {
            return m_events.Fire([errorCode](auto& sink) {
                auto req = sink.onErrorRequest();
                req.setErrorCode(errorCode);
                return req.send().then(
                    [](auto&& response) { return static_cast<HRESULT>(response.getHr()); });
            });
        })
        .then([self = kj::mv(self), errorCode](HRESULT hr) {
            // A failure is only traced here; the HRESULT then goes back through the bridge to the
            // thread that raised the event, which is still waiting for it.
            if (FAILED(hr)) {
                Trace(1, "TTarvoInstrumentImpl::FireError", "notification failed, hr = 0x%X, err = %d",
                      static_cast<unsigned>(hr), errorCode);
            }
            return hr;
        });
}

// Unlike FireError this never touches the connection. The reference in self again keeps the object
// alive until the sinks have answered.
kj::Promise<HRESULT> TTarvoInstrumentImpl::FireConfigChange(int reason, std::string moduleId) {
    auto self = thisCap();
    return m_events
        .Fire([reason, moduleId](auto& sink) {
            auto req = sink.onConfigChangeRequest();
            req.setReason(reason);
            // Cap'n Proto text is UTF-8, so the ID is converted from the wire encoding here, as in
            // ModuleID; clients can compare the two directly.
            req.setModuleID(link::WireToUtf8(moduleId));
            return req.send().then([](auto&& response) { return static_cast<HRESULT>(response.getHr()); });
        })
        .then([self = kj::mv(self)](HRESULT hr) {
            if (FAILED(hr)) {
                Trace(1, "TTarvoInstrumentImpl::FireConfigChange", "notification failed, hr = 0x%X",
                      static_cast<unsigned>(hr));
            }
            return hr;
        });
}

} // namespace tarvo::server
