#pragma once
// One configured instrument: a name and an address, the server's instrument object behind the proxy
// component, the map of its modules, the access point (CAP), and the background reconnect after a
// server error.
//
// Threads. Callers are the operator's main thread, the download worker (through the modules), the
// broker's event thread (configuration changes and server errors) and the reconnect thread, whose
// attempts run on the main thread. The instrument's re-entrant lock guards the proxy and the module
// map; it may be taken before a module's lock, never after one.

#include "proxy/Tarvo_tlb.hpp"
#include "support/ZelFWError.hpp"
#include "support/ZelFWHandlerGate.hpp"
#include "support/ZelFWModule.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class ZelFWInstrument;
class ZelFWInstrReconnect;
class ZelFWMainThreadMailbox;

using TInstrModEVDataEvent = std::function<void(
    tarvo::TComponent* Sender, ZelFWInstrument* Instrument, const std::string& ModuleID, TModEVType Type,
    unsigned long Number, std::chrono::system_clock::time_point DateTime, long Value)>;
using TInstrConfigChangeEvent =
    std::function<void(tarvo::TComponent* Sender, ZelFWInstrument* Instrument, const std::string& ModuleID,
                       tarvo::ConfigChangeReason Reason)>;
using TInstrErrorEvent =
    std::function<void(tarvo::TComponent* Sender, ZelFWInstrument* Instrument, tarvo::TarvoError ErrorCode)>;
using TConnectionChangedEvent =
    std::function<void(tarvo::TComponent* Sender, ZelFWInstrument* Instrument, bool Connected)>;

// The configuration change being applied; Reason -1 when none.
struct sPendingChange {
    tarvo::TComponent* Sender = nullptr;
    int Reason = -1;
    std::string ModuleID;
};

class ZelFWInstrument {
public:
    ZelFWInstrument();
    ZelFWInstrument(const std::string& Name, const std::string& Address);
    // Stops the reconnect thread, clears the modules and destroys the server object.
    virtual ~ZelFWInstrument();
    ZelFWInstrument(const ZelFWInstrument&) = delete;
    ZelFWInstrument& operator=(const ZelFWInstrument&) = delete;

    // Connects to Address (Name is not used), creating the server object first when there is none,
    // then connects every module the server reports. A refused connection is 0 with Success false.
    ZelFWResult Connect(const std::string& Name, const std::string& Address, tarvo::VARIANT_BOOL& Success);
    ZelFWResult Connect(tarvo::VARIANT_BOOL& Success);
    // What a person is told of a failed Connect that gave `code` (a failure, or 0 with Success false):
    // the code's message and, when the instrument refused, the cause the server named ("Failed to
    // connect to instrument: connection refused by 10.0.0.5 port 23 (nothing listens there)").
    std::string ConnectFailureText(ZelFWResult code);
    // Stops a pending reconnect, disconnects the modules and the instrument; the server object and
    // the module map stay.
    ZelFWResult Disconnect(tarvo::VARIANT_BOOL& Success);
    // After a server error: releases the modules without closing their channels, disconnects.
    ZelFWResult ReleaseAll();
    // Create / destroy the server instrument object (a server process of its own).
    ZelFWResult ConnectToServer(tarvo::VARIANT_BOOL& Success);
    ZelFWResult DisconnectFromServer(tarvo::VARIANT_BOOL& Success);

    int GetNumModules();
    bool GetInstrumentConnected();
    std::string GetAddress();
    std::string GetInstrumentName();
    // Stores a changed address (disconnecting first) and, with Reconnect, connects when not connected.
    ZelFWResult SetAddress(const std::string& Address, bool Reconnect, tarvo::VARIANT_BOOL& Success);
    void SetInstrumentName(const std::string& Name);
    void SetInstrumentTimeout(int Timeout);
    int GetInstrumentTimeout();
    void SetTraceLevel(int Level);
    int GetTraceLevel();
    void SetTraceFile(const std::string& File);
    std::string GetTraceFile();
    void SetStartOfTransfer(int Ticks);
    int GetStartOfTransfer();

    // Module by index of the server's list, or by identifier; Module is null when there is none.
    ZelFWResult GetModule(int Index, ZelFWModule*& Module);
    ZelFWResult GetModule(const std::string& ModuleID, ZelFWModule*& Module);
    // Every module of the server's list, in its order, each as GetModule(Index) gives it; the list is
    // asked once, where a loop over GetModule asks it again for each module. The first failure, else 0.
    ZelFWResult GetModules(std::vector<ZelFWModule*>& Modules);
    // The server's identifier of module Index; ZELFW_E_MODULE_INDEX (Name unchanged) out of range.
    ZelFWResult GetModuleName(int Index, std::string& Name);
    // Finds or creates the module object for a server module, re-keying it when it comes back under its
    // other system's identifier.
    ZelFWResult ConnectModule(const std::string& ModuleID, ZelFWModule*& Module);
    // Releases the module's channels; the object stays in the map.
    ZelFWResult ReleaseModule(const std::string& ModuleID);
    ZelFWResult ConnectAllModules();
    ZelFWResult DisconnectAllModules();
    ZelFWResult ReleaseAllModules();
    // Disconnects and deletes every module.
    ZelFWResult ClearModules();
    // "X:1" <-> "X-R:1"; false (Out unchanged) for an identifier without ":".
    static bool GetAlternativeSystemName(const std::string& ModuleID, std::string& Out);
    // The CAP, or null. Always 0.
    ZelFWResult GetCAP(ZelFWModule*& Module);
    // Finds the CAP again after the module list changed: the module the access point was before,
    // under either system's identifier or, converted to another type, by its serial. While it is away
    // from the directory it stays the CAP, released. The server's index 0 becomes the CAP only when
    // there is none yet: at the first connect, or the first to another address. Exactly the CAP has
    // IsCAP set.
    ZelFWResult SetCAP();

    void InstrumentConnectionChanged(tarvo::TComponent* Sender, bool Connected);
    // Drops OnConfigChange, OnError and OnConnectionChanged while the reconnect and event threads may be
    // about to call them; a call already under way finishes with the handler it took.
    void ClearEventHandlers();
    // Stops and destroys the reconnect thread. On the main thread it goes on running the thread's
    // pending attempt, so the wait cannot block itself; called from within that attempt it only tells
    // the thread to end.
    void CleanupInstrReconnectThread();
    // Handlers of the proxy's events (broker event thread).
    void TarvoInstrumentConfigChange(tarvo::TTarvoInstrument* Sender, tarvo::ConfigChangeReason Reason,
                                     const std::string& ModuleID);
    void TarvoInstrumentError(tarvo::TTarvoInstrument* Sender, tarvo::TarvoError ErrorCode);
    // Handler of every module's OnModEVData.
    void ModEVData(tarvo::TComponent* Sender, const std::string& ModuleID, TModEVType Type,
                   unsigned long Number, std::chrono::system_clock::time_point DateTime, long Value);
    // Applies the pending change to the model, then calls OnConfigChange under the module's lock.
    void FireConfigChange();
    // Hold the instrument's lock over several calls.
    void EnterCriticalSection();
    void LeaveCriticalSection();
    // One report line per connected module with its revisions and builds ("*" marks the CAP).
    void ReportModules();

    // Callbacks; assign before connecting. Once the instrument's threads may run, change OnConfigChange,
    // OnError and OnConnectionChanged only through ClearEventHandlers.
    TInstrModEVDataEvent OnModEVData;
    TInstrConfigChangeEvent OnConfigChange;
    TInstrErrorEvent OnError;
    TConnectionChangedEvent OnConnectionChanged;

    // Set when the reconnect thread gave up; cleared by the next server error.
    std::atomic<bool> ReconnectFailed{false};
    // Owned and used by the operator program only.
    int UpdateState = 0;

private:
    friend class ZelFWInstrReconnect;

    // Finds a module whose map key or own identifier equals ModuleID (first in key order). Under m_Lock.
    ZelFWModule* FindModule(const std::string& ModuleID, std::string* Key = nullptr);
    // ConnectModule without the SetCAP that follows it.
    ZelFWResult ConnectListedModule(const std::string& ModuleID, ZelFWModule*& Module);
    // The identifiers of the server's list, in its order, up to the first that cannot be asked.
    ZelFWResult ListModuleIDs(std::vector<std::string>& ids);
    // SetCAP on the identifiers of the server's list, asked already.
    void SetCAP(const std::vector<std::string>& ids);
    // Binds a server module to its object (existing, re-keyed or new) as in ConnectModule; Module is
    // null only when the identifier has no alternative and no object matches.
    ZelFWResult BindModule(std::string ModuleID, const tarvo::ITarvoModulePtr& Intf, ZelFWModule*& Module);
    void AdoptModule(ZelFWModule* Module);
    // Routes the module's event records to this instrument's OnModEVData, once per object: set before
    // its first connection, so that no early event goes unheard, and never rewritten, since the event
    // thread reads it.
    void WireModuleEvents(ZelFWModule* Module);
    // Calls Step on every module of the map; the first failure, else 0.
    ZelFWResult ForEachModule(ZelFWResult (ZelFWModule::*Step)());
    void ClearProxyEvents();
    // Server events are handled on a thread of the instrument's own: handling a change can connect a
    // module, which waits for an event on the broker's event thread, so that thread must stay free.
    struct EventQueue;
    void PostServerEvent(std::function<void()> Job);
    // The server Connect with one retry on a fresh server object when the old one is unreachable.
    ZelFWResult ServerConnect(const std::string& Address, tarvo::VARIANT_BOOL& Success);
    ZelFWResult ProxyConnect(const std::string& Address, tarvo::VARIANT_BOOL& Success);

    std::unique_ptr<tarvo::TTarvoInstrument> m_Proxy;
    std::map<std::string, std::unique_ptr<ZelFWModule>> m_Modules;
    std::string m_Name;
    std::string m_Address;
    int m_Timeout = 3;
    bool m_AutoReconnect = true;
    std::unique_ptr<ZelFWInstrReconnect> m_ReconnectThread;
    ZelFWModule* m_CAP = nullptr;
    // Who the CAP is: its server identifier in the main system's form ("X:1" also for "X-R:1"), and
    // the address it was found at.
    std::string m_CAPIdentity;
    std::string m_CAPAddress;
    int m_TraceLevel = 0;
    std::string m_TraceFile;
    // Why the last server Connect was refused, as the server put it; empty after a success.
    std::string m_ConnectCause;
    int m_StartOfTransfer = 0;
    sPendingChange m_PendingChange;
    // Guards the proxy, the module map, the CAP, the pending change and the stored settings.
    std::recursive_mutex m_Lock;
    // Guards the handlers of OnConfigChange, OnError and OnConnectionChanged against being cleared while
    // another thread takes one; never held while a handler runs (handlers may wait for other threads).
    std::mutex m_HandlerLock;
    template <typename Handler> Handler TakeHandler(const Handler& handler);
    // Guards m_ReconnectThread, m_RetiredReconnectThread and m_Disconnects; never held while waiting
    // for the thread.
    std::mutex m_ReconnectLock;
    // A thread told to end from within its own attempt; the next clean-up waits for it.
    std::unique_ptr<ZelFWInstrReconnect> m_RetiredReconnectThread;
    // Counts the operator's disconnects: a server error handled across one starts no reconnect.
    std::uint64_t m_Disconnects = 0;
    std::shared_ptr<ZelFWMainThreadMailbox> m_ReconnectMailbox;
    std::unique_ptr<EventQueue> m_EventQueue;
    // The proxy's event handlers forward to this object only while set.
    std::atomic<bool> m_EventsEnabled{false};
    // The destructor has begun: no new reconnect thread, no further server events.
    std::atomic<bool> m_Closing{false};
    // The proxy's handlers reach this object only through it; closed first in the destructor.
    ZelFWHandlerGate m_HandlerGate;
};
