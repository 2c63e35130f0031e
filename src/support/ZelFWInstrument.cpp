#include "support/ZelFWInstrument.hpp"

#include "support/ZelFWInstrReconnect.hpp"
#include "support/ZelFWProxyResult.hpp"
#include "support/ZelFWReporter.hpp"
#include "support/ZelFWWorkQueue.hpp"

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

using tarvo::EOleSysError;
using tarvo::VARIANT_BOOL;
using tarvo::VARIANT_FALSE;
using tarvo::VARIANT_TRUE;

// ---- the instrument's server-event thread -------------------------------------------------------

struct ZelFWInstrument::EventQueue {
    EventQueue() : m_Thread([this] { Run(); }) {}
    ~EventQueue() { Stop(); }
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    void Post(std::function<void()> job) { m_Work.Post(std::move(job)); }

    // Drops what is queued and waits for the job that runs.
    void Stop() {
        m_Work.Close();
        if (!m_Thread.joinable()) {
            return;
        }
        if (m_Thread.get_id() == std::this_thread::get_id()) {
            // A handler that deletes its own instrument: the thread ends when the handler returns.
            m_Thread.detach();
        } else {
            m_Thread.join();
        }
    }

private:
    void Run() {
        // A server event never fails; the handlers report what went wrong themselves.
        while (m_Work.Wait()) {
            m_Work.RunOne();
        }
    }

    ZelFWWorkQueue m_Work;
    std::thread m_Thread;
};

// ---- construction ---------------------------------------------------------------------------------

ZelFWInstrument::ZelFWInstrument()
    : m_ReconnectMailbox(std::make_shared<ZelFWMainThreadMailbox>()),
      m_EventQueue(std::make_unique<EventQueue>()) {}

ZelFWInstrument::ZelFWInstrument(const std::string& Name, const std::string& Address) : ZelFWInstrument() {
    m_Name = Name;
    m_Address = Address;
}

ZelFWInstrument::~ZelFWInstrument() {
    m_Closing = true;
    m_EventsEnabled = false;
    // The proxy may still deliver an event it took before the server object was released.
    m_HandlerGate.Close();
    // A reconnect attempt or a server event being handled may be waiting for the main thread, which
    // may be this thread: cancelling the hand-over releases them.
    m_ReconnectMailbox->Cancel();
    CleanupInstrReconnectThread();
    m_EventQueue->Stop();
    CleanupInstrReconnectThread();
    ClearModules();
    VARIANT_BOOL success = VARIANT_FALSE;
    DisconnectFromServer(success);
}

void ZelFWInstrument::PostServerEvent(std::function<void()> Job) {
    if (!m_Closing) {
        m_EventQueue->Post(std::move(Job));
    }
}

void ZelFWInstrument::ClearProxyEvents() {
    m_EventsEnabled = false;
}

// ---- server object ---------------------------------------------------------------------------------

ZelFWResult ZelFWInstrument::ConnectToServer(VARIANT_BOOL& Success) {
    Success = VARIANT_TRUE;
    std::lock_guard lock(m_Lock);
    if (m_Proxy) {
        const ZelFWResult result = DisconnectFromServer(Success);
        if (ZelFWFailed(result) || Success == VARIANT_FALSE) {
            return result;
        }
    }
    m_EventsEnabled = false;
    // Every instrument gets a server object, and with it a server process, of its own.
    m_Proxy = std::make_unique<tarvo::TTarvoInstrument>();
    m_Proxy->ConnectKind = tarvo::ckNewInstance;
    // The handlers stay in place for the proxy's life; m_EventsEnabled switches them, so they are never
    // rewritten while the broker's event thread may be reading them.
    // The proxy does not wait for a handler it has started, so they reach this object through the gate.
    m_Proxy->OnConfigChange = [this, gate = m_HandlerGate.Share()](tarvo::TTarvoInstrument* sender,
                                                                   tarvo::ConfigChangeReason reason,
                                                                   const std::string& id) {
        ZelFWHandlerGate::Run(gate, [&] {
            if (m_EventsEnabled) {
                PostServerEvent([this, sender, reason, id] {
                    if (m_EventsEnabled) {
                        TarvoInstrumentConfigChange(sender, reason, id);
                    }
                });
            }
        });
    };
    m_Proxy->OnError = [this, gate = m_HandlerGate.Share()](tarvo::TTarvoInstrument* sender,
                                                            tarvo::TarvoError code) {
        ZelFWHandlerGate::Run(gate, [&] {
            if (m_EventsEnabled) {
                PostServerEvent([this, sender, code] {
                    if (m_EventsEnabled) {
                        TarvoInstrumentError(sender, code);
                    }
                });
            }
        });
    };
    ZelFWResult result = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        result = ZelFWProxyResult(ZELFW_E_SERVER_CREATE, [&] {
            m_Proxy->Connect();
            m_Proxy->set_TraceFile(m_TraceFile);
            m_Proxy->set_TraceLevel(m_TraceLevel);
            SetInstrumentTimeout(m_Timeout);
        });
        // A failure the server reported may be a server process that is not ready yet: one more try.
        if (!ZelFWFailed(result) || result == ZELFW_E_SERVER_CREATE) {
            break;
        }
    }
    if (ZelFWFailed(result)) {
        m_Proxy.reset();
    }
    return result;
}

ZelFWResult ZelFWInstrument::DisconnectFromServer(VARIANT_BOOL& Success) {
    Success = VARIANT_TRUE;
    std::lock_guard lock(m_Lock);
    const ZelFWResult result = ZelFWProxyResult(ZELFW_E_SERVER_DISCONNECT, [&] {
        ZelFWResult r = DisconnectAllModules();
        if (m_Proxy) {
            m_EventsEnabled = false;
            r = m_Proxy->Disconnect(Success);
            m_Proxy->Disconnect();
        }
        return r;
    });
    m_Proxy.reset();
    return result;
}

// ---- connection -----------------------------------------------------------------------------------

// The second interface's Connect tells the cause of a refusal, which the first one cannot.
ZelFWResult ZelFWInstrument::ProxyConnect(const std::string& Address, VARIANT_BOOL& Success) {
    m_ConnectCause.clear();
    auto second = m_Proxy->GetDefaultInterface()->QueryInstrument2();
    if (!second) {
        return m_Proxy->Connect(Address, Success);
    }
    std::int32_t code = 0;
    std::string info;
    const ZelFWResult result = second->Connect(Address, code, info, Success);
    if (!ZelFWFailed(result) && Success == VARIANT_FALSE) {
        m_ConnectCause = info;
    }
    return result;
}

std::string ZelFWInstrument::ConnectFailureText(ZelFWResult code) {
    std::lock_guard lock(m_Lock);
    const ZelFWResult shown = ZelFWFailed(code) ? code : ZELFW_E_CONNECT;
    std::string text = ZelFWCodeText(shown);
    if (shown == ZELFW_E_CONNECT && !m_ConnectCause.empty()) {
        text += ": " + m_ConnectCause;
    }
    return text;
}

ZelFWResult ZelFWInstrument::ServerConnect(const std::string& Address, VARIANT_BOOL& Success) {
    std::lock_guard lock(m_Lock);
    try {
        return ProxyConnect(Address, Success);
    } catch (const EOleSysError&) {
        // The server process is gone (killed or crashed); its object cannot come back, so the only
        // way to the instrument is a new one.
    } catch (...) {
        return ZELFW_E_CONNECT;
    }
    // Its modules' channels died with it: released, not closed, like after a server error.
    ReleaseAllModules();
    m_EventsEnabled = false;
    m_Proxy.reset();
    ZelFWResult result = ConnectToServer(Success);
    if (ZelFWFailed(result) || Success == VARIANT_FALSE || !m_Proxy) {
        return ZelFWFailed(result) ? result : ZELFW_E_CONNECT;
    }
    return ZelFWProxyResult(ZELFW_E_CONNECT, [&] { return ProxyConnect(Address, Success); });
}

ZelFWResult ZelFWInstrument::Connect(const std::string& /*Name*/, const std::string& Address,
                                     VARIANT_BOOL& Success) {
    Success = VARIANT_TRUE;
    ZelFWResult result = 0;
    {
        std::lock_guard lock(m_Lock);
        if (!m_Proxy) {
            result = ConnectToServer(Success);
        }
        if (!ZelFWFailed(result) && Success == VARIANT_FALSE) {
            result = ZELFW_E_CONNECT;
        }
        if (ZelFWFailed(result) || !m_Proxy) {
            return result;
        }
        result = ServerConnect(Address, Success);
        if (ZelFWFailed(result) || Success == VARIANT_FALSE) {
            return result;
        }
        m_EventsEnabled = true;
        if (Address != m_CAPAddress) {
            // Another instrument (or the first connect): its access point is the server's index 0.
            m_CAP = nullptr;
            m_CAPIdentity.clear();
            m_CAPAddress = Address;
        }
        result = ConnectAllModules();
    }
    // The instrument is connected even when one of its modules is not, and the program's last word on
    // the connection must be the true one: the failure is still the result.
    InstrumentConnectionChanged(nullptr, GetInstrumentConnected());
    return result;
}

ZelFWResult ZelFWInstrument::Connect(VARIANT_BOOL& Success) {
    std::string name;
    std::string address;
    {
        std::lock_guard lock(m_Lock);
        name = m_Name;
        address = m_Address;
    }
    return Connect(name, address, Success);
}

ZelFWResult ZelFWInstrument::Disconnect(VARIANT_BOOL& Success) {
    // The operator's disconnect also ends the reconnect of an earlier server error, and keeps an error
    // being handled right now from starting one.
    {
        std::lock_guard lock(m_ReconnectLock);
        ++m_Disconnects;
    }
    CleanupInstrReconnectThread();
    ZelFWResult first = 0;
    ZelFWResult second = 0;
    {
        std::lock_guard lock(m_Lock);
        if (!m_Proxy) {
            return 0;
        }
        ClearProxyEvents();
        Success = VARIANT_TRUE;
        first = DisconnectAllModules();
        second = ZelFWProxyResult(ZELFW_E_DISCONNECT, [&] { return m_Proxy->Disconnect(Success); });
    }
    if (!ZelFWFailed(second)) {
        InstrumentConnectionChanged(nullptr, false);
    }
    return ZelFWFailed(first) ? first : second;
}

ZelFWResult ZelFWInstrument::ReleaseAll() {
    ZelFWResult first = 0;
    ZelFWResult second = 0;
    {
        std::lock_guard lock(m_Lock);
        if (!m_Proxy) {
            return 0;
        }
        ClearProxyEvents();
        first = ReleaseAllModules();
        VARIANT_BOOL success = VARIANT_FALSE;
        second = ZelFWProxyResult(ZELFW_E_DISCONNECT, [&] { return m_Proxy->Disconnect(success); });
    }
    if (!ZelFWFailed(second)) {
        InstrumentConnectionChanged(nullptr, false);
    }
    return ZelFWFailed(first) ? first : second;
}

int ZelFWInstrument::GetNumModules() {
    std::lock_guard lock(m_Lock);
    if (!m_Proxy) {
        return 0;
    }
    std::int32_t count = 0;
    return ZelFWFailed(ZelFWProxyResult(ZELFW_E_FAIL, [&] { return m_Proxy->get_NumModules(count); }))
               ? 0
               : count;
}

bool ZelFWInstrument::GetInstrumentConnected() {
    std::lock_guard lock(m_Lock);
    if (!m_Proxy) {
        return false;
    }
    VARIANT_BOOL connected = VARIANT_FALSE;
    return !ZelFWFailed(ZelFWProxyResult(ZELFW_E_FAIL, [&] { return m_Proxy->get_Connected(connected); })) &&
           connected != VARIANT_FALSE;
}

// ---- settings ---------------------------------------------------------------------------------------

std::string ZelFWInstrument::GetAddress() {
    std::lock_guard lock(m_Lock);
    return m_Address;
}

std::string ZelFWInstrument::GetInstrumentName() {
    std::lock_guard lock(m_Lock);
    return m_Name;
}

ZelFWResult ZelFWInstrument::SetAddress(const std::string& Address, bool Reconnect, VARIANT_BOOL& Success) {
    Success = VARIANT_TRUE;
    ZelFWResult result = 0;
    if (Address != GetAddress()) {
        result = Disconnect(Success);
        std::lock_guard lock(m_Lock);
        m_Address = Address;
    }
    if (!ZelFWFailed(result) && Success != VARIANT_FALSE && Reconnect && !GetInstrumentConnected()) {
        return Connect(Success);
    }
    return result;
}

void ZelFWInstrument::SetInstrumentName(const std::string& Name) {
    std::lock_guard lock(m_Lock);
    m_Name = Name;
}

void ZelFWInstrument::SetInstrumentTimeout(int Timeout) {
    std::lock_guard lock(m_Lock);
    m_Timeout = Timeout;
    if (m_Proxy) {
        // The value is stored; a new server object gets it when it is created.
        (void)ZelFWProxyResult(ZELFW_E_FAIL, [&] { m_Proxy->set_Timeout(Timeout); });
    }
}

int ZelFWInstrument::GetInstrumentTimeout() {
    std::lock_guard lock(m_Lock);
    std::int32_t value = 0;
    // On a failure the stored value stands.
    if (m_Proxy &&
        !ZelFWFailed(ZelFWProxyResult(ZELFW_E_FAIL, [&] { return m_Proxy->get_Timeout(value); }))) {
        m_Timeout = value;
    }
    return m_Timeout;
}

void ZelFWInstrument::SetTraceLevel(int Level) {
    std::lock_guard lock(m_Lock);
    if (Level == m_TraceLevel) {
        return;
    }
    m_TraceLevel = Level;
    if (m_Proxy) {
        // Stored for the next server object.
        (void)ZelFWProxyResult(ZELFW_E_FAIL, [&] { m_Proxy->set_TraceLevel(Level); });
    }
}

int ZelFWInstrument::GetTraceLevel() {
    std::lock_guard lock(m_Lock);
    return m_TraceLevel;
}

void ZelFWInstrument::SetTraceFile(const std::string& File) {
    std::lock_guard lock(m_Lock);
    if (File == m_TraceFile) {
        return;
    }
    m_TraceFile = File;
    if (m_Proxy) {
        // Stored for the next server object.
        (void)ZelFWProxyResult(ZELFW_E_FAIL, [&] { m_Proxy->set_TraceFile(File); });
    }
}

std::string ZelFWInstrument::GetTraceFile() {
    std::lock_guard lock(m_Lock);
    return m_TraceFile;
}

void ZelFWInstrument::SetStartOfTransfer(int Ticks) {
    std::lock_guard lock(m_Lock);
    m_StartOfTransfer = Ticks;
}

int ZelFWInstrument::GetStartOfTransfer() {
    std::lock_guard lock(m_Lock);
    return m_StartOfTransfer;
}

// ---- modules -----------------------------------------------------------------------------------------

ZelFWModule* ZelFWInstrument::FindModule(const std::string& ModuleID, std::string* Key) {
    for (auto& [key, module] : m_Modules) {
        if (key == ModuleID || module->GetModuleID() == ModuleID) {
            if (Key != nullptr) {
                *Key = key;
            }
            return module.get();
        }
    }
    return nullptr;
}

ZelFWResult ZelFWInstrument::BindModule(std::string ModuleID, const tarvo::ITarvoModulePtr& Intf,
                                        ZelFWModule*& Module) {
    Module = FindModule(ModuleID);
    if (Module != nullptr) {
        return Module->Connect(Intf);
    }
    std::string alternative;
    std::string oldKey;
    ZelFWModule* other = nullptr;
    if (GetAlternativeSystemName(ModuleID, alternative)) {
        other = FindModule(alternative, &oldKey);
    }
    ZelFWResult result = 0;
    std::unique_ptr<ZelFWModule> owned;
    if (other != nullptr) {
        // The same module under its other system's identifier: the object stays, so references to it
        // stay valid, and moves to the new key.
        std::string rekeyed;
        if (GetAlternativeSystemName(oldKey, rekeyed)) {
            ModuleID = rekeyed;
        }
        result = other->Connect(Intf);
        auto node = m_Modules.extract(oldKey);
        owned = std::move(node.mapped());
    } else {
        // An identifier without ":" has no alternative; it still gets an object of its own, so the map
        // never holds a key without a module.
        owned = std::make_unique<ZelFWModule>();
        owned->SetInstrument(this);
        WireModuleEvents(owned.get());
        owned->Connect(Intf);
    }
    auto [it, inserted] = m_Modules.try_emplace(ModuleID, std::move(owned));
    Module = it->second.get();
    return result;
}

void ZelFWInstrument::AdoptModule(ZelFWModule* Module) {
    // IsCAP is left to the SetCAP that follows every adoption, so that the access point never reads
    // as an ordinary module in between.
    Module->SetInstrument(this);
    WireModuleEvents(Module);
}

void ZelFWInstrument::WireModuleEvents(ZelFWModule* Module) {
    if (!Module->OnModEVData) {
        Module->OnModEVData = [this](tarvo::TComponent* sender, const std::string& id, TModEVType type,
                                     unsigned long number, std::chrono::system_clock::time_point when,
                                     long value) { ModEVData(sender, id, type, number, when, value); };
    }
}

ZelFWResult ZelFWInstrument::ConnectModule(const std::string& ModuleID, ZelFWModule*& Module) {
    std::lock_guard lock(m_Lock);
    const ZelFWResult result = ConnectListedModule(ModuleID, Module);
    SetCAP();
    return result;
}

ZelFWResult ZelFWInstrument::ConnectListedModule(const std::string& ModuleID, ZelFWModule*& Module) {
    std::lock_guard lock(m_Lock);
    Module = nullptr;
    ZelFWResult result = 0;
    if (!m_Proxy) {
        result = ZELFW_E_UNEXPECTED;
    } else {
        result = ZelFWProxyResult(ZELFW_E_MODULE_CONNECT, [&] {
            tarvo::ITarvoModulePtr intf;
            const ZelFWResult found = m_Proxy->FindModule(ModuleID, intf);
            if (ZelFWFailed(found)) {
                return found;
            }
            return intf ? BindModule(ModuleID, intf, Module) : ZELFW_E_MODULE_ID;
        });
        if (Module != nullptr) {
            AdoptModule(Module);
        }
    }
    return result;
}

ZelFWResult ZelFWInstrument::ConnectAllModules() {
    std::lock_guard lock(m_Lock);
    ZelFWResult result = 0;
    const int count = GetNumModules();
    for (int i = 0; i < count; ++i) {
        ZelFWModule* module = nullptr;
        const ZelFWResult r = ZelFWProxyResult(ZELFW_E_MODULE_CONNECT, [&] {
            tarvo::ITarvoModulePtr intf;
            ZelFWResult step = m_Proxy->GetModule(i, intf);
            if (!ZelFWFailed(step) && intf) {
                // The identifier comes from the interface itself: asking the server for index i once
                // more could name another module if the directory changed in between.
                std::string id;
                step = intf->get_ID(id);
                if (!ZelFWFailed(step) && !id.empty()) {
                    step = BindModule(id, intf, module);
                }
            }
            return step;
        });
        if (module != nullptr) {
            AdoptModule(module);
        }
        if (ZelFWFailed(r) && !ZelFWFailed(result)) {
            result = r;
        }
    }
    SetCAP();
    return result;
}

ZelFWResult ZelFWInstrument::GetModule(int Index, ZelFWModule*& Module) {
    std::lock_guard lock(m_Lock);
    Module = nullptr;
    if (Index < 0 || Index >= GetNumModules() || !m_Proxy) {
        return 0;
    }
    std::string id;
    const ZelFWResult result = GetModuleName(Index, id);
    if (ZelFWFailed(result)) {
        return result;
    }
    return ConnectModule(id, Module);
}

ZelFWResult ZelFWInstrument::GetModule(const std::string& ModuleID, ZelFWModule*& Module) {
    std::lock_guard lock(m_Lock);
    Module = nullptr;
    return m_Proxy ? ConnectModule(ModuleID, Module) : 0;
}

ZelFWResult ZelFWInstrument::GetModules(std::vector<ZelFWModule*>& Modules) {
    std::lock_guard lock(m_Lock);
    Modules.clear();
    if (!m_Proxy) {
        return 0;
    }
    std::vector<std::string> ids;
    ZelFWResult result = ListModuleIDs(ids);
    for (const auto& id : ids) {
        ZelFWModule* module = nullptr;
        const ZelFWResult r = ConnectListedModule(id, module);
        if (module != nullptr) {
            Modules.push_back(module);
        }
        if (ZelFWFailed(r) && !ZelFWFailed(result)) {
            result = r;
        }
    }
    // Once for the whole list: it finds the same access point as once after each module would.
    SetCAP(ids);
    return result;
}

ZelFWResult ZelFWInstrument::GetModuleName(int Index, std::string& Name) {
    std::lock_guard lock(m_Lock);
    if (Index < 0 || Index >= GetNumModules() || !m_Proxy) {
        return ZELFW_E_MODULE_INDEX;
    }
    std::string id;
    const ZelFWResult result =
        ZelFWProxyResult(ZELFW_E_FAIL, [&] { return m_Proxy->GetModuleID(Index, id); });
    if (!ZelFWFailed(result)) {
        Name = id;
    }
    return result;
}

ZelFWResult ZelFWInstrument::ReleaseModule(const std::string& ModuleID) {
    std::lock_guard lock(m_Lock);
    ZelFWModule* module = FindModule(ModuleID);
    return module != nullptr ? module->ReleaseAll() : ZELFW_E_MODULE_RELEASE;
}

ZelFWResult ZelFWInstrument::ForEachModule(ZelFWResult (ZelFWModule::*Step)()) {
    std::lock_guard lock(m_Lock);
    ZelFWResult result = 0;
    for (auto& [key, module] : m_Modules) {
        const ZelFWResult r = (module.get()->*Step)();
        if (ZelFWFailed(r) && !ZelFWFailed(result)) {
            result = r;
        }
    }
    return result;
}

ZelFWResult ZelFWInstrument::DisconnectAllModules() {
    return ForEachModule(&ZelFWModule::Disconnect);
}

ZelFWResult ZelFWInstrument::ReleaseAllModules() {
    return ForEachModule(&ZelFWModule::ReleaseAll);
}

ZelFWResult ZelFWInstrument::ClearModules() {
    std::lock_guard lock(m_Lock);
    const ZelFWResult result = ZelFWProxyResult(ZELFW_E_CLEAR_MODULES, [&] {
        for (auto& [key, module] : m_Modules) {
            module->Disconnect();
        }
    });
    m_CAP = nullptr;
    m_CAPIdentity.clear();
    m_Modules.clear();
    return result;
}

bool ZelFWInstrument::GetAlternativeSystemName(const std::string& ModuleID, std::string& Out) {
    const auto colon = ModuleID.find(':');
    if (colon == std::string::npos) {
        return false;
    }
    // Only the name part carries the resident marker; a serial that happens to contain "-R" does not
    // make the identifier a resident one.
    const auto marker = ModuleID.find("-R");
    if (marker != std::string::npos && marker < colon) {
        Out = ModuleID.substr(0, marker) + ModuleID.substr(colon);
    } else {
        Out = ModuleID.substr(0, colon) + "-R" + ModuleID.substr(colon);
    }
    return true;
}

ZelFWResult ZelFWInstrument::GetCAP(ZelFWModule*& Module) {
    std::lock_guard lock(m_Lock);
    Module = m_CAP;
    return 0;
}

namespace {

// "X-R:1" gives "X:1"; any other identifier stays as it is.
std::string MainSystemForm(const std::string& ModuleID) {
    const auto colon = ModuleID.find(':');
    const auto marker = ModuleID.find("-R");
    std::string main;
    if (colon != std::string::npos && marker < colon &&
        ZelFWInstrument::GetAlternativeSystemName(ModuleID, main)) {
        return main;
    }
    return ModuleID;
}

std::string SerialOf(const std::string& ModuleID) {
    const auto colon = ModuleID.find(':');
    return colon == std::string::npos ? std::string() : ModuleID.substr(colon + 1);
}

} // namespace

ZelFWResult ZelFWInstrument::ListModuleIDs(std::vector<std::string>& ids) {
    std::lock_guard lock(m_Lock);
    const int count = GetNumModules();
    // A failure ends the list: it got shorter since it was counted, or the server is gone.
    return ZelFWProxyResult(ZELFW_E_FAIL, [&] {
        ZelFWResult r = 0;
        for (int i = 0; i < count && !ZelFWFailed(r); ++i) {
            std::string id;
            r = m_Proxy->GetModuleID(i, id);
            if (!ZelFWFailed(r)) {
                ids.push_back(id);
            }
        }
        return r;
    });
}

ZelFWResult ZelFWInstrument::SetCAP() {
    std::lock_guard lock(m_Lock);
    std::vector<std::string> ids;
    const ZelFWResult result = ListModuleIDs(ids);
    SetCAP(ids);
    return result;
}

void ZelFWInstrument::SetCAP(const std::vector<std::string>& ids) {
    std::lock_guard lock(m_Lock);
    // The server appends a module that comes back to the end of its list, so after the access point's
    // own transfer its index 0 is another module: the access point is followed by who it is. A module
    // converted to another type comes back under a new name, but with its serial.
    std::string chosen;
    if (!m_CAPIdentity.empty()) {
        const auto same = std::find_if(ids.begin(), ids.end(), [&](const std::string& id) {
            return MainSystemForm(id) == m_CAPIdentity;
        });
        const std::string serial = SerialOf(m_CAPIdentity);
        const auto converted = std::find_if(ids.begin(), ids.end(), [&](const std::string& id) {
            return !serial.empty() && SerialOf(id) == serial;
        });
        if (same != ids.end()) {
            chosen = *same;
        } else if (converted != ids.end()) {
            chosen = *converted;
        }
    }
    ZelFWModule* cap = nullptr;
    if (!chosen.empty()) {
        cap = FindModule(chosen);
    } else if (m_CAP != nullptr) {
        // Away (a transfer, a restart), also across a connect of the instrument meanwhile: it stays
        // the access point, released, so that no other module is taken for it until it is back.
        cap = m_CAP;
    } else if (!ids.empty() && !ids.front().empty()) {
        chosen = ids.front();
        cap = FindModule(chosen);
    }
    if (!chosen.empty()) {
        m_CAPIdentity = MainSystemForm(chosen);
    } else if (cap == nullptr) {
        m_CAPIdentity.clear();
    }
    m_CAP = cap;
    for (auto& [key, module] : m_Modules) {
        module->IsCAP = module.get() == m_CAP;
    }
}

// ---- events -------------------------------------------------------------------------------------------

template <typename Handler> Handler ZelFWInstrument::TakeHandler(const Handler& handler) {
    std::lock_guard lock(m_HandlerLock);
    return handler;
}

void ZelFWInstrument::ClearEventHandlers() {
    std::lock_guard lock(m_HandlerLock);
    OnConnectionChanged = nullptr;
    OnError = nullptr;
    OnConfigChange = nullptr;
}

void ZelFWInstrument::InstrumentConnectionChanged(tarvo::TComponent* Sender, bool Connected) {
    // The reconnect thread comes here too: call a copy, never the member another thread may clear.
    if (auto handler = TakeHandler(OnConnectionChanged)) {
        handler(Sender, this, Connected);
    }
}

void ZelFWInstrument::CleanupInstrReconnectThread() {
    std::unique_ptr<ZelFWInstrReconnect> retired;
    std::unique_ptr<ZelFWInstrReconnect> thread;
    {
        std::lock_guard lock(m_ReconnectLock);
        if (m_RetiredReconnectThread && !m_RetiredReconnectThread->InAttemptOnThisThread()) {
            retired = std::move(m_RetiredReconnectThread);
        }
        thread = std::move(m_ReconnectThread);
    }
    if (retired) {
        retired->WaitFor();
    }
    if (!thread) {
        return;
    }
    thread->Terminate();
    if (thread->InAttemptOnThisThread()) {
        // Called from within the thread's attempt (by a handler of its connect): the thread ends as
        // soon as the attempt returns, and waiting for it here would wait for this very call.
        std::unique_ptr<ZelFWInstrReconnect> older;
        {
            std::lock_guard lock(m_ReconnectLock);
            older = std::exchange(m_RetiredReconnectThread, std::move(thread));
        }
        // An older retired thread was waited for above: two attempts never run on one thread at once.
        return;
    }
    thread->WaitFor();
}

void ZelFWInstrument::TarvoInstrumentConfigChange(tarvo::TTarvoInstrument* Sender,
                                                  tarvo::ConfigChangeReason Reason,
                                                  const std::string& ModuleID) {
    {
        std::lock_guard lock(m_Lock);
        m_PendingChange = sPendingChange{};
        m_PendingChange = sPendingChange{Sender, Reason, ModuleID};
    }
    FireConfigChange();
}

void ZelFWInstrument::FireConfigChange() {
    try {
        ZelFWModule* changed = nullptr;
        sPendingChange change;
        std::string reported;
        {
            std::lock_guard lock(m_Lock);
            change = m_PendingChange;
            reported = change.ModuleID;
            if (change.Reason == tarvo::crNewModule) {
                ConnectModule(change.ModuleID, changed);
            } else if (change.Reason == tarvo::crRemovedModule) {
                changed = FindModule(change.ModuleID);
                if (changed != nullptr) {
                    reported = changed->GetModuleID();
                }
                ReleaseModule(change.ModuleID);
            }
        }
        // The instrument's lock is not held here: the handler hands the change to the operator
        // program, which may be waiting for this instrument on its own thread.
        if (auto handler = TakeHandler(OnConfigChange)) {
            if (changed != nullptr) {
                changed->EnterCriticalSection();
            }
            try {
                handler(change.Sender, this, reported, static_cast<tarvo::ConfigChangeReason>(change.Reason));
            } catch (...) {
                if (changed != nullptr) {
                    changed->LeaveCriticalSection();
                }
                throw;
            }
            if (changed != nullptr) {
                changed->LeaveCriticalSection();
            }
        }
    } catch (...) {
        // An event from the server never fails.
    }
}

void ZelFWInstrument::TarvoInstrumentError(tarvo::TTarvoInstrument* Sender, tarvo::TarvoError ErrorCode) {
    std::uint64_t disconnects = 0;
    {
        std::lock_guard lock(m_ReconnectLock);
        disconnects = m_Disconnects;
    }
    ReleaseAll();
    ReconnectFailed = false;
    if (auto handler = TakeHandler(OnError)) {
        handler(Sender, this, ErrorCode);
    }
    if (m_AutoReconnect && !m_Closing) {
        CleanupInstrReconnectThread();
        std::lock_guard lock(m_ReconnectLock);
        if (!m_Closing && disconnects == m_Disconnects) {
            m_ReconnectThread = std::make_unique<ZelFWInstrReconnect>(this);
        }
    }
}

void ZelFWInstrument::ModEVData(tarvo::TComponent* Sender, const std::string& ModuleID, TModEVType Type,
                                unsigned long Number, std::chrono::system_clock::time_point DateTime,
                                long Value) {
    if (OnModEVData) {
        OnModEVData(Sender, this, ModuleID, Type, Number, DateTime, Value);
    }
}

void ZelFWInstrument::EnterCriticalSection() {
    m_Lock.lock();
}

void ZelFWInstrument::LeaveCriticalSection() {
    m_Lock.unlock();
}

void ZelFWInstrument::ReportModules() {
    std::lock_guard lock(m_Lock);
    for (auto& [key, module] : m_Modules) {
        if (!module->GetIsConnected()) {
            continue;
        }
        std::string mainRev;
        std::string mainBuild;
        std::string residentRev;
        std::string residentBuild;
        module->GetMainRev(mainRev, true);
        module->GetMainBuild(mainBuild, true);
        module->GetResidentRev(residentRev, true);
        module->GetResidentBuild(residentBuild, true);
        if (mainRev.empty()) {
            mainRev = "?";
        }
        std::string line = module->GetModuleID();
        line += " (Main " + mainRev;
        line += " " + mainBuild;
        if (!residentRev.empty()) {
            line += ", Resident " + residentRev;
            line += " " + residentBuild;
        }
        line += ")";
        if (module.get() == m_CAP) {
            line += "*";
        }
        ZelFWReporter::Instance()->Report(line);
    }
}
