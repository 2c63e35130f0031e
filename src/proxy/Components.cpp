// The three proxy components: TTarvoInstrument, TTarvoModule and TTarvoChannel.

#include "automation/Guids.hpp"
#include "proxy/RpcRuntime.hpp"
#include "proxy/Tarvo_tlb.hpp"

namespace tarvo {

namespace {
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
    BeforeDestruction();
}

void TTarvoInstrument::InitServerData() {
    m_serverData.ClassID = guids::CLSID_TarvoInstrument;
    m_serverData.IntfIID = guids::IID_ITarvoInstrument;
    m_serverData.EventIID = guids::DIID_ITarvoInstrumentEvents;
    FServerData = &m_serverData;
}

void TTarvoInstrument::Connect() {
    if (m_intf) {
        return;
    }
    auto object = GetServer();
    if (!object) {
        return;
    }
    auto intf = std::make_shared<ITarvoInstrument>(object);
    ConnectEvents(object);
    m_intf = std::move(intf);
}

void TTarvoInstrument::ConnectTo(const ITarvoInstrumentPtr& server) {
    Disconnect();
    if (!server) {
        return;
    }
    ConnectEvents(server->Ref());
    m_intf = server;
}

void TTarvoInstrument::Disconnect() {
    if (!m_intf) {
        return;
    }
    DisconnectEvents(m_intf->Ref());
    m_intf.reset();
}

ITarvoInstrumentPtr TTarvoInstrument::GetDefaultInterface() {
    if (!m_intf) {
        Connect();
    }
    return m_intf;
}

ITarvoInstrumentPtr TTarvoInstrument::Intf() {
    return Require(GetDefaultInterface());
}

void TTarvoInstrument::InvokeEvent(int dispId, std::vector<Variant>& params) {
    if (dispId == 1 && OnError) {
        std::int32_t code = 0;
        Param(params, 0).ToInt32(code);
        OnError(this, static_cast<TarvoError>(code));
    } else if (dispId == 2 && OnConfigChange) {
        std::string moduleId;
        Param(params, 1).ToString(moduleId);
        std::int32_t reason = 0;
        Param(params, 0).ToInt32(reason);
        OnConfigChange(this, static_cast<ConfigChangeReason>(reason), moduleId);
    }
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
    m_serverData.EventIID = guids::GUID_NULL;
    FServerData = &m_serverData;
}

void TTarvoModule::Connect() {
    if (m_intf) {
        return;
    }
    auto object = GetServer();
    if (object) {
        m_intf = std::make_shared<ITarvoModule>(object);
    }
}

void TTarvoModule::ConnectTo(const ITarvoModulePtr& server) {
    Disconnect();
    m_intf = server;
}

void TTarvoModule::Disconnect() {
    m_intf.reset();
}

ITarvoModulePtr TTarvoModule::GetDefaultInterface() {
    if (!m_intf) {
        Connect();
    }
    return m_intf;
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
    if (m_intf) {
        return;
    }
    auto object = GetServer();
    if (!object) {
        return;
    }
    auto intf = std::make_shared<ITarvoChannel>(object);
    ConnectEvents(object);
    m_intf = std::move(intf);
}

void TTarvoChannel::ConnectTo(const ITarvoChannelPtr& server) {
    Disconnect();
    if (!server) {
        return;
    }
    ConnectEvents(server->Ref());
    m_intf = server;
}

void TTarvoChannel::Disconnect() {
    if (!m_intf) {
        return;
    }
    DisconnectEvents(m_intf->Ref());
    m_intf.reset();
}

ITarvoChannelPtr TTarvoChannel::GetDefaultInterface() {
    if (!m_intf) {
        Connect();
    }
    return m_intf;
}

ITarvoChannelPtr TTarvoChannel::Intf() {
    return Require(GetDefaultInterface());
}

void TTarvoChannel::InvokeEvent(int dispId, std::vector<Variant>& params) {
    if (dispId == 1 && OnData) {
        // The handler works on the innermost variant of the reference chain, the server's own.
        Variant& data = Param(params, 0).Innermost();
        OnData(this, data);
    }
}

} // namespace tarvo
