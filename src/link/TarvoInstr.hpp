// The connection to one instrument: transport, link framing, directory, and the steps its event loop drives.
#pragma once

#include "link/Comm.hpp"
#include "link/Frame.hpp"
#include "link/Notify.hpp"
#include "link/Result.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarvo::link {

class CCuIO;
class CCuCtrlIO;
class CCuDesc;
class CModule;
class TTarvoRead;
class TTarvoWrite;
class TTarvoOpen;
class TTarvoEvent;
class TLoopReceiver;
class TLoopThread;
class IIoLoop;

using TModuleTable = std::vector<std::shared_ptr<CModule>>;

class CTarvoInstr {
public:
    static constexpr int MAX_MODULES = 32;
    static constexpr int DEFAULT_TIMEOUT = 5000;
    static constexpr int MIN_TIMEOUT = 3000;
    static constexpr int DIRECTORY_WAIT = 30000;

    CTarvoInstr();
    ~CTarvoInstr();
    CTarvoInstr(const CTarvoInstr&) = delete;
    CTarvoInstr& operator=(const CTarvoInstr&) = delete;

    // --- opening and closing -------------------------------------------------------------------------
    // The instrument object's notification interface, used by the event workers of the next Open.
    void SetNotify(std::shared_ptr<IInstrumentNotify> notify);
    // The event loop that drives the receiving of the next Open once the redcard is in (none: the
    // connection runs a loop on a thread of its own while it is open, TLoopThread). Close must not be
    // called on that loop's thread.
    void SetIoLoop(std::shared_ptr<IIoLoop> loop);
    // Port 0: LAN with the address; port > 0: that COM port. Returns a ConnectError value (1 = connected).
    int Open(int port, const std::string& address);
    bool Close();
    void SetTimeout(int ms);
    int GetTimeout() const { return m_Timeout.load(); }
    bool IsOpen() const { return m_bOpen.load(); }
    void SetOpen(bool open) { m_bOpen = open; }
    int GetLinkState() const { return m_LinkState.load(); }
    bool IsLan() const { return m_Transport == 1; }
    // Why the last Open failed, in words a person knows ("connection refused by 10.0.0.5 port 23"),
    // from its connect result and the error number of the step that failed; empty after a success.
    std::string GetOpenFailure(int result) const;

    int SetMioParams(const std::string& address);
    int LanOpen(const std::string& address);
    bool LanClose(int socket, bool hard);
    int SerialOpen(int port);
    int HandleRedcard(const TFrame& frame);
    bool SetHeartbeat(int value);
    void ClearInstrument();
    void SendRedcardRequest();
    void SendLogout();

    // --- directory ---------------------------------------------------------------------------------
    int ReadModules(TModuleTable& table);
    int ReadModuleDescription(bool slave, TModuleTable& table);
    int ReadAllCuDesc();
    int GetModCuDesc(CModule* module);
    int HandleCuDesc(const TFrame& reply, CModule* module);
    int ReadOpenSockets(std::vector<int>& list);
    int GetBrokenModules(std::vector<CModule*>& list);
    void ConfigChanged();
    void DeleteModules();
    int GetModuleCount() const;
    // The module at index, or none. The record stays valid while held, also after it left the directory.
    std::shared_ptr<CModule> GetModuleAt(int index) const;
    std::shared_ptr<CModule> FindModuleByDescriptor(const std::uint8_t* descriptor, int length) const;
    // The module table as it is now, for a caller that walks it: a configuration change meanwhile
    // changes the table, not the copy (records that left it say so with CModule::IsDestroyed).
    TModuleTable GetModules() const;

    // --- framing (under the writer's send lock) ------------------------------------------------------
    int Write(const std::uint8_t* data, int length, int socket);
    int Flush();
    int Writeln(const std::uint8_t* data, int length, int socket);
    int AppendRaw(const std::uint8_t* data, int length);

    // --- receiving (the loop, or the opening thread before the loop receives) --------------------------
    int Poll(int ms);
    // Takes what the transport holds already, without waiting. Done: `received` bytes were taken, and
    // `more` is false when the transport surely held no more at the time (a socket receive that did not
    // fill the room it was given); what arrives later makes the descriptor readable again, so a loop
    // need not ask once more only to hear that nothing is there. Pending: nothing there now. Closed: the
    // peer closed the connection (IsPeerClosed from now on). Unusable: no socket is open. Failed: the
    // transport failed (traced as Poll does; a serial line that is not open fails too). `more` is false
    // whenever the result is not Done.
    LinkResult ReceiveNow(int& received, bool& more);
    // The transport's descriptor (socket or serial line), -1 when none is open.
    int GetDescriptor() const;
    // Over LAN: the peer closed the connection, so nothing more can be received.
    bool IsPeerClosed() const { return m_bPeerClosed; }
    // Ends a Poll that is waiting (and the next one, if none is): the reader's stop.
    void WakePoll();
    bool HasMessage() const;
    bool FindRedcard();
    // The next buffered frame (see HasMessage); a header that can never make a frame takes all input.
    PFrame TakeMessage();
    int DispatchMsg(PFrame frame);
    // Feeds received bytes as if the transport had delivered them (used by the receive path's tests).
    int InjectReceived(const std::uint8_t* data, int length);
    void ResetReceiveBuffer();

    // --- units --------------------------------------------------------------------------------------
    CCuIO* GetCuBySocket(int socket);
    void SendReadTrigger(CCuIO* unit, int count);
    void HandleTriggers(const TFrame& frame);
    void RaiseEvent(int code);
    // Adds a unit that got its socket; the completion record (if any) is queued to it in the same step,
    // so no frame for the new socket can overtake it.
    void AddOpenUnit(CCuIO* unit, PFrame completion = nullptr);
    void RemoveOpenUnit(CCuIO* unit);
    int GetOpenUnitCount() const;
    CCuCtrlIO* GetCfgIO() const { return m_pCfgIO.get(); }
    CCuCtrlIO* GetEvtIO() const { return m_pEvtIO.get(); }
    CCuCtrlIO* GetOpnIO() const { return m_pOpnIO.get(); }
    // Creates the fixed units without a redcard (receive-path tests drive dispatch without a peer).
    void CreateFixedUnits();

    std::shared_ptr<TTarvoWrite> GetWriter() const;
    std::shared_ptr<TTarvoOpen> GetOpener() const;
    std::shared_ptr<TTarvoRead> GetReader() const;
    std::shared_ptr<TTarvoEvent> GetEvents() const;
    // The loop's hold on the receiving while the connection is open, else none.
    std::shared_ptr<TLoopReceiver> GetLoopReceiver() const;

private:
    friend class TTarvoRead;
    void StopThreads();
    void RemoveModule(size_t index, std::vector<std::string>& removedIds);
    bool DeliverToUnit(PFrame& frame, int socket, int payloadLength);
    int CompactReceiveBuffer(const char* src);
    LinkResult ReceiveSocket(int free, const char* src, int& received);

    // transport
    int m_Transport = 1; // 1 LAN, 0 serial
    // The failing step of the last Open: its error number (0: none known) and what it tried to reach.
    int m_OpenErrno = 0;
    std::string m_OpenTarget;
    int m_Socket = -1;
    CComm m_Comm;
    bool m_bPeerClosed = false;
    int m_WakeFd = -1; // eventfd that WakePoll signals; lives as long as the object

    std::atomic<bool> m_bOpen{false};
    std::atomic<int> m_LinkState{0};
    std::atomic<int> m_Timeout{DEFAULT_TIMEOUT};

    // receive buffer: the loop's receiving steps only (the opening thread before they start)
    std::uint8_t m_RxBuf[LINK_BUFFER_SIZE] = {};
    int m_RxRead = 0;
    int m_RxWrite = 0;
    // send buffer: under the writer's send lock only
    std::uint8_t m_TxBuf[LINK_BUFFER_SIZE] = {};
    int m_TxStart = 0;
    int m_TxWrite = 0;

    std::shared_ptr<CCuDesc> m_pCfgDesc, m_pEvtDesc, m_pOpnDesc;
    std::unique_ptr<CCuCtrlIO> m_pCfgIO, m_pEvtIO, m_pOpnIO;

    mutable std::mutex m_ModLock; // the module table only; nothing is called while it is held
    TModuleTable m_Modules;

    mutable std::mutex m_UnitLock; // open-unit list, and every use of a unit found in it
    std::vector<CCuIO*> m_OpenUnits;

    mutable std::mutex m_ThreadLock;
    std::shared_ptr<TTarvoWrite> m_pWriter;
    std::shared_ptr<TTarvoRead> m_pReader;
    std::shared_ptr<TTarvoOpen> m_pOpener;
    std::shared_ptr<TTarvoEvent> m_pEvent;
    std::shared_ptr<TLoopReceiver> m_pReceiver;
    std::shared_ptr<IIoLoop> m_pIoLoop;
    std::unique_ptr<TLoopThread> m_pOwnLoop; // while open, when no loop was given
    std::shared_ptr<IInstrumentNotify> m_pNotify;
};

} // namespace tarvo::link
