#pragma once
// The instrument object: connects to one instrument, lists its modules and raises OnError and
// OnConfigChange. Lives on the main thread. Its connection (CTarvoInstr) is opened and closed on the
// link thread and read on the loop, one operation at a time (ServerModule::InOrder).

#include "link/Module.hpp"
#include "link/Notify.hpp"
#include "link/TarvoInstr.hpp"
#include "server/ConnectionPoint.hpp"
#include "tarvo.capnp.h"

#include <map>
#include <memory>
#include <string>

namespace tarvo::server {

class TTarvoModuleImpl;
class TTarvoInstrumentImpl;

// The module objects that exist, by module record: a module gets the same object as long as
// somebody holds it. Main thread only; shared with the module objects, which may outlive the
// instrument object.
struct ModuleObjects {
    std::map<const link::CModule*, TTarvoModuleImpl*> objects;
};

// IInstrumentNotify for the connection's event thread: carries each event to the main thread and
// waits until the object has passed it to its clients.
class InstrumentNotifyBridge final : public link::IInstrumentNotify {
public:
    ~InstrumentNotifyBridge() noexcept override {}
    explicit InstrumentNotifyBridge(TTarvoInstrumentImpl* object);
    link::HRESULT FireError(int errorCode) override;
    link::HRESULT FireConfigChange(int reason, const std::string& moduleId) override;
    // Main thread: the object is going away.
    void Detach() { m_object = nullptr; }

private:
    kj::Own<const kj::Executor> m_main;
    TTarvoInstrumentImpl* m_object; // main thread only
};

class TTarvoInstrumentImpl final : public rpc::TarvoInstrument::Server {
public:
    TTarvoInstrumentImpl();
    ~TTarvoInstrumentImpl();

    // ITarvoInstrument
    kj::Promise<void> getNumModules(GetNumModulesContext context) override;
    kj::Promise<void> getConnected(GetConnectedContext context) override;
    kj::Promise<void> getAddress(GetAddressContext context) override;
    kj::Promise<void> connect(ConnectContext context) override;
    kj::Promise<void> disconnect(DisconnectContext context) override;
    kj::Promise<void> getModuleID(GetModuleIDContext context) override;
    kj::Promise<void> getModule(GetModuleContext context) override;
    kj::Promise<void> findModule(FindModuleContext context) override;
    kj::Promise<void> getTraceFile(GetTraceFileContext context) override;
    kj::Promise<void> setTraceFile(SetTraceFileContext context) override;
    kj::Promise<void> getTraceLevel(GetTraceLevelContext context) override;
    kj::Promise<void> setTraceLevel(SetTraceLevelContext context) override;
    kj::Promise<void> getTimeout(GetTimeoutContext context) override;
    kj::Promise<void> setTimeout(SetTimeoutContext context) override;

    // ITarvoInstrument2
    kj::Promise<void> getNumModules2(GetNumModules2Context context) override;
    kj::Promise<void> getConnected2(GetConnected2Context context) override;
    kj::Promise<void> getAddress2(GetAddress2Context context) override;
    kj::Promise<void> connect2(Connect2Context context) override;
    kj::Promise<void> disconnect2(Disconnect2Context context) override;
    kj::Promise<void> getModuleID2(GetModuleID2Context context) override;
    kj::Promise<void> getModule2(GetModule2Context context) override;
    kj::Promise<void> findModule2(FindModule2Context context) override;
    kj::Promise<void> getTraceFile2(GetTraceFile2Context context) override;
    kj::Promise<void> setTraceFile2(SetTraceFile2Context context) override;
    kj::Promise<void> getTraceLevel2(GetTraceLevel2Context context) override;
    kj::Promise<void> setTraceLevel2(SetTraceLevel2Context context) override;
    kj::Promise<void> getTimeout2(GetTimeout2Context context) override;
    kj::Promise<void> setTimeout2(SetTimeout2Context context) override;

    // Connection point of ITarvoInstrumentEvents
    kj::Promise<void> advise(AdviseContext context) override;
    kj::Promise<void> unadvise(UnadviseContext context) override;

    // IInstrumentNotify, on the main thread (through the bridge).
    kj::Promise<HRESULT> FireError(int errorCode);
    kj::Promise<HRESULT> FireConfigChange(int reason, std::string moduleId);

private:
    // The connection and the object's connect state: used only by the link operation whose turn it is.
    struct LinkState {
        std::unique_ptr<link::CTarvoInstr> instr;
        bool connected = false;
        std::string address;
        int timeout = 5; // seconds
    };

    template <typename Body> kj::Promise<void> Member(const char* member, Body&& body);
    kj::Promise<int> NumModules();
    kj::Promise<bool> Connected();
    kj::Promise<std::string> Address();
    // The connect result; a refusal's cause in words (CTarvoInstr::GetOpenFailure) goes to `cause`,
    // which belongs to this one call.
    kj::Promise<int> DoConnect(std::string address, std::shared_ptr<std::string> cause = nullptr);
    kj::Promise<bool> DoDisconnect();
    kj::Promise<std::string> ModuleID(int index);
    kj::Promise<kj::Maybe<rpc::ITarvoModule::Client>> ModuleAt(int index);
    kj::Promise<kj::Maybe<rpc::ITarvoModule::Client>> ModuleByID(std::string id);
    kj::Promise<kj::Maybe<rpc::ITarvoModule::Client>>
    ModuleObject(kj::Promise<std::shared_ptr<link::CModule>> module);
    kj::Promise<int> Timeout();
    kj::Promise<void> SetTimeoutSeconds(int seconds);

    std::shared_ptr<LinkState> m_state;
    std::shared_ptr<ModuleObjects> m_modules;
    std::shared_ptr<InstrumentNotifyBridge> m_notify;
    ConnectionPoint<rpc::ITarvoInstrumentEvents> m_events;
};

} // namespace tarvo::server
