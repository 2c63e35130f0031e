// The three proxy components: TTarvoInstrument, TTarvoModule and TTarvoChannel.

#include "automation/Guids.hpp"
#include "proxy/RpcRuntime.hpp"
#include "proxy/Tarvo_tlb.hpp"

namespace tarvo {

namespace {
// Each component creates or adopts a server object and keeps it as its default interface; the
// instrument and the channel also connect an event sink to it. Intf goes through
// GetDefaultInterface, which calls Connect when nothing is held yet, and Require turns a result
// that is still empty into an EOleSysError with E_POINTER. For the two with events, Connect and
// ConnectTo end in Bind, which stores the interface before advising the sink, and Disconnect
// undoes both steps. BindEvent turns an event number and its parameters into a closure that runs
// the user's handler.
template <typename Ptr> Ptr Require(const Ptr& intf) {
    if (!intf) {
        throw EOleSysError("the component has no server object", E_POINTER);
    }
    return intf;
}
} // namespace

// ---- TTarvoInstrument ------------------------------------------------------------------------

TTarvoInstrument::TTarvoInstrument(TComponent* owner) : TOleServer(owner) {
    Init();
}

TTarvoInstrument::~TTarvoInstrument() {
    // Called here because this class's own members and overrides are already gone when the base
    // destructor runs.
    BeforeDestruction();
}

void TTarvoInstrument::InitServerData() {
    m_serverData.ClassID = guids::CLSID_TarvoInstrument;
    m_serverData.IntfIID = guids::IID_ITarvoInstrument;
    m_serverData.EventIID = guids::DIID_ITarvoInstrumentEvents;
    FServerData = &m_serverData;
}

void TTarvoInstrument::Connect() {
    // An object already held is kept, so a repeated Connect neither asks for a server nor advises
    // the sink twice.
    if (DefaultInterface()) {
        return;
    }
    auto object = GetServer();
    // A missing server object is not an error at this point; the interface stays empty and Intf
    // reports it through Require.
    if (!object) {
        return;
    }
    Bind(std::make_shared<ITarvoInstrument>(object));
}

void TTarvoInstrument::ConnectTo(const ITarvoInstrumentPtr& server) {
    // The old object's sink goes before the new one is advised. With a null server the component
    // simply ends up disconnected.
    Disconnect();
    if (server) {
        Bind(server);
    }
}

void TTarvoInstrument::Bind(const ITarvoInstrumentPtr& intf) {
    // The interface first: an event may arrive as soon as the sink is advised, and its handler may
    // call a forwarding member, which must not start a second server.
    SetIntf(intf);
    try {
        ConnectEvents(intf->Ref());
    } catch (...) {
        // Without this, the component would hold an interface that has no events, and the next
        // Connect would return early instead of trying again.
        SetIntf(nullptr);
        throw;
    }
}

void TTarvoInstrument::Disconnect() {
    const auto intf = DefaultInterface();
    if (!intf) {
        return;
    }
    DisconnectEvents(intf->Ref());
    SetIntf(nullptr);
}

ITarvoInstrumentPtr TTarvoInstrument::GetDefaultInterface() {
    if (auto intf = DefaultInterface()) {
        return intf;
    }
    Connect();
    return DefaultInterface();
}

ITarvoInstrumentPtr TTarvoInstrument::Intf() {
    return Require(GetDefaultInterface());
}

// An unknown number or an event without a handler gives an empty function. The instrument's values
// are converted here and captured by value, so the closure does not depend on params.
std::function<void()> TTarvoInstrument::BindEvent(int dispId, std::vector<Variant>& params) {
    if (dispId == 1) {
        if (auto handler = OnError.Get()) {
            std::int32_t code = 0;
            Param(params, 0).ToInt32(code);
            return [handler, this, code] { (*handler)(this, static_cast<TarvoError>(code)); };
        }
    } else if (dispId == 2) {
        if (auto handler = OnConfigChange.Get()) {
            std::string moduleId;
            Param(params, 1).ToString(moduleId);
            std::int32_t reason = 0;
            Param(params, 0).ToInt32(reason);
            return [handler, this, reason, moduleId = std::move(moduleId)] {
                (*handler)(this, static_cast<ConfigChangeReason>(reason), moduleId);
            };
        }
    }
    return {};
}

// ---- TTarvoModule ----------------------------------------------------------------------------

TTarvoModule::TTarvoModule(TComponent* owner) : TOleServer(owner) {
    Init();
}

TTarvoModule::~TTarvoModule() {
    BeforeDestruction();
}

void TTarvoModule::InitServerData() {
    m_serverData.ClassID = guids::CLSID_TarvoModule;
    m_serverData.IntfIID = guids::IID_ITarvoModule;
    // The module has no event interface, which is why its Connect stores the object without
    // advising a sink.
    m_serverData.EventIID = guids::GUID_NULL;
    FServerData = &m_serverData;
}

void TTarvoModule::Connect() {
    if (DefaultInterface()) {
        return;
    }
    auto object = GetServer();
    if (object) {
        SetIntf(std::make_shared<ITarvoModule>(object));
    }
}

void TTarvoModule::ConnectTo(const ITarvoModulePtr& server) {
    Disconnect();
    // Null needs no test here: there is no sink to advise, and storing null is what Disconnect
    // does anyway.
    SetIntf(server);
}

void TTarvoModule::Disconnect() {
    SetIntf(nullptr);
}

ITarvoModulePtr TTarvoModule::GetDefaultInterface() {
    if (auto intf = DefaultInterface()) {
        return intf;
    }
    Connect();
    return DefaultInterface();
}

ITarvoModulePtr TTarvoModule::Intf() {
    return Require(GetDefaultInterface());
}

// ---- TTarvoChannel ---------------------------------------------------------------------------

TTarvoChannel::TTarvoChannel(TComponent* owner) : TOleServer(owner) {
    Init();
}

TTarvoChannel::~TTarvoChannel() {
    BeforeDestruction();
}

void TTarvoChannel::InitServerData() {
    m_serverData.ClassID = guids::CLSID_TarvoChannel;
    m_serverData.IntfIID = guids::IID_ITarvoChannel;
    m_serverData.EventIID = guids::DIID_ITarvoChannelEvents;
    FServerData = &m_serverData;
}

void TTarvoChannel::Connect() {
    if (DefaultInterface()) {
        return;
    }
    auto object = GetServer();
    if (!object) {
        return;
    }
    Bind(std::make_shared<ITarvoChannel>(object));
}

void TTarvoChannel::ConnectTo(const ITarvoChannelPtr& server) {
    Disconnect();
    if (server) {
        Bind(server);
    }
}

void TTarvoChannel::Bind(const ITarvoChannelPtr& intf) {
    // The interface first: an event may arrive as soon as the sink is advised, and its handler may
    // call a forwarding member, which must not start a second server.
    SetIntf(intf);
    try {
        ConnectEvents(intf->Ref());
    } catch (...) {
        // Clearing the interface lets a later Connect start over, as in the instrument.
        SetIntf(nullptr);
        throw;
    }
}

void TTarvoChannel::Disconnect() {
    const auto intf = DefaultInterface();
    if (!intf) {
        return;
    }
    DisconnectEvents(intf->Ref());
    SetIntf(nullptr);
}

ITarvoChannelPtr TTarvoChannel::GetDefaultInterface() {
    if (auto intf = DefaultInterface()) {
        return intf;
    }
    Connect();
    return DefaultInterface();
}

ITarvoChannelPtr TTarvoChannel::Intf() {
    return Require(GetDefaultInterface());
}

std::function<void()> TTarvoChannel::BindEvent(int dispId, std::vector<Variant>& params) {
    if (dispId == 1) {
        if (auto handler = OnData.Get()) {
            // The handler works on the innermost variant of the reference chain, the server's own
            // (the parameters outlive the call).
            Variant& data = Param(params, 0).Innermost();
            // Captured by reference so that the handler can change that variant itself; a copy in
            // the closure would keep the change to itself.
            return [handler, this, &data] { (*handler)(this, data); };
        }
    }
    return {};
}

} // namespace tarvo
