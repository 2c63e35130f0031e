// The steps of an open connection that its event loop drives (TLoopReceiver): receiving, sending and the
// keep-alive, the open and close replies, and the events, which run on a short-lived worker.
#pragma once

#include "link/Frame.hpp"
#include "link/Notify.hpp"
#include "link/Sync.hpp"

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarvo::link {

class CTarvoInstr;
class CCuIO;

// Receives and dispatches frames and watches for silence.
class TTarvoRead {
public:
    explicit TTarvoRead(CTarvoInstr* instr) : m_pInstr(instr) {}
    TTarvoRead(const TTarvoRead&) = delete;
    TTarvoRead& operator=(const TTarvoRead&) = delete;

    // The connect's wait for the redcard, on the opening thread before the loop receives: Done with the
    // frame, Timeout, Failed when the transport failed, Abandoned after Stop.
    LinkResult NextRedcard(PFrame& frame, int wait);
    // Ends a redcard wait at once (and every later one).
    void Stop();
    PFrame TakeMessage();
    void SetTimeout(int ms) { m_Timeout = ms; }
    int GetTimeout() const { return m_Timeout.load(); }
    void SetTimeoutReported(bool reported) { m_bTimeoutReported = reported; }
    bool IsTimeoutReported() const { return m_bTimeoutReported.load(); }

    // The steps of receiving, which the connection's event loop calls (TLoopReceiver), one at a time.
    //
    // Receiving starts now: the silence time counts from here.
    void BeginReceiving();
    // Milliseconds until the silence time-out is due (at least 1); -1 once it was reported.
    int SilenceDue() const;
    // One frame was taken from the input: traced, dispatched; a frame out of sync loses the framing.
    void OnFrame(PFrame frame);
    // Dispatches every complete frame in the receive buffer; in the "lost framing" mode it drops the
    // input instead.
    void OnReceived();
    // The wait for input is over without a frame: true when the silence time-out has now run out (traced
    // and raised as the time-out event); receiving ends then.
    bool OnWaitOver();
    // The transport failed: traced and raised as the time-out event; receiving ends.
    void OnTransportError();
    // An exception inside a step: traced; receiving ends.
    void OnException(const std::exception& e, const char* step);

private:
    CTarvoInstr* m_pInstr;
    std::atomic<bool> m_bStopped{false};
    std::atomic<int> m_Timeout{5000};
    std::atomic<bool> m_bTimeoutReported{false};
    std::int64_t m_LastTick = 0;
    std::int64_t m_Since = 0; // the last frame, or the start of receiving
    bool m_bLost = false;     // the framing broke: no frame boundary in the input can be trusted any more
};

// Sends every frame of the connection; keeps an idle link alive.
//
// Everything is sent on the requester's own thread: a frame while it holds the writers' lock and the send
// lock, which serialise the frames in the order the requesters took the writers' lock, raw bytes (the
// redcard request) and the keep-alive under the send lock. No thread of its own is handed the bytes: that
// cost two thread switches per message, more than the send itself.
class TTarvoWrite {
public:
    static constexpr int KEEP_ALIVE_MS = 5400; // idle time after which the keep-alive trigger goes out

    // The idle time counts from here.
    explicit TTarvoWrite(CTarvoInstr* instr);
    TTarvoWrite(const TTarvoWrite&) = delete;
    TTarvoWrite& operator=(const TTarvoWrite&) = delete;

    // The result of CTarvoInstr::Writeln, or -1 (also once the writer has ended).
    int Write(const std::uint8_t* data, int length, int socket);
    // Bytes appended, or -1.
    int WriteRaw(const std::uint8_t* data, int length);
    void SendKeepAlive();
    // Nothing is sent any more (the connection closes); waits for a send under way.
    void End();

    // Milliseconds until the keep-alive is due (at least 1).
    int KeepAliveDue() const;
    // The keep-alive step, which the connection's event loop calls when it is due: once the link has
    // been idle for KEEP_ALIVE_MS the trigger goes out (on an open connection) and the idle time counts
    // anew.
    void OnKeepAliveDue();

private:
    CTarvoInstr* m_pInstr;
    std::mutex m_WritersLock;
    std::mutex m_SendLock; // the send buffer and the transport's sending side; also guards m_bEnded
    bool m_bEnded = false;
    std::atomic<std::int64_t> m_LastTraffic{0}; // tick of the last frame a requester sent
};

// Answers the units waiting for their open and close replies.
class TTarvoOpen {
public:
    explicit TTarvoOpen(CTarvoInstr* instr);
    TTarvoOpen(const TTarvoOpen&) = delete;
    TTarvoOpen& operator=(const TTarvoOpen&) = delete;

    // Adds the unit to the pending list and sends its open request; false if the request was not sent.
    bool RequestOpen(CCuIO* unit, bool internalBuffering);
    // Adds the unit to the pending list and sends the close request: CCuIO::Send's result, or NoAnswer
    // when no answer can come (no open unit, the link is lost).
    LinkResult RequestClose(CCuIO* unit);
    // The pending unit a reply payload answers (removed from the list), or none.
    CCuIO* FindCuInRequestList(const std::uint8_t* payload, int length);
    void HandleReply(CCuIO* unit, int status);
    void AddPending(CCuIO* unit);
    // The connection is lost (silence, a broken stream): no open or close reply can come any more. Every
    // pending unit is answered at once as if its wait had run out, and later requests fail at once.
    void AbandonPending();
    void RemovePending(CCuIO* unit);
    int GetPendingCount() const;
    // Handles one frame read from OpnIO (the "open", "close" and "default" steps).
    void HandleFrame(const std::uint8_t* frame, int length);

    // The steps of taking the replies, which the connection's event loop calls right after each dispatch
    // (TLoopReceiver), one at a time.
    //
    // One reply taken from OpnIO: handled, and an exception traced. False once a reply failed so: the
    // replies are taken no more.
    bool OnReply(const std::uint8_t* frame, int length);
    // The replies are taken from now on. The first look at the unit grants its read credits now; a
    // reply already queued is handled on the caller's thread.
    void Begin();
    // Handles every reply OpnIO holds now, without waiting.
    void OnQueued();
    // No reply is taken any more, and OpnIO is abandoned (a unit waiting on it stops waiting).
    void Stop();

private:
    CTarvoInstr* m_pInstr;
    std::atomic<bool> m_bStopped{false};
    mutable std::mutex m_PendingLock; // also held while a matched unit is answered
    std::vector<CCuIO*> m_Pending;
    bool m_bLinkLost = false;           // under m_PendingLock
    std::atomic<bool> m_bFailed{false}; // a reply's handling threw: no more are taken
};

// Turns the instrument's event messages into errors and configuration changes for the client.
//
// No thread sits waiting for events: a frame reaching EvtIO starts a short-lived worker ("tarvo-event")
// that handles everything queued, in order, and ends once EvtIO is empty. The loop itself must not handle
// an event: firing one waits for the client (which a server serves on that loop) and a configuration
// change re-reads the directory, whose replies the loop receives.
class TTarvoEvent : public std::enable_shared_from_this<TTarvoEvent> {
public:
    TTarvoEvent(CTarvoInstr* instr, CCuIO* evtIO, std::shared_ptr<IInstrumentNotify> notify);
    TTarvoEvent(const TTarvoEvent&) = delete;
    TTarvoEvent& operator=(const TTarvoEvent&) = delete;

    // Reports one configuration change. False when the events were told to stop meanwhile: the caller
    // must then return at once without touching the connection again.
    bool ConfigChange(int reason, const std::string& moduleId);
    // Tells the events to stop. Returns true if a running worker may be waited for; false when it is
    // inside a call to the client (which may be the very call that closes the connection): it then ends
    // by itself.
    bool RequestStop();
    bool IsStopped() const { return m_bStopped.load(); }
    // Handles one frame read from EvtIO; false when no further event may be handled.
    bool HandleFrame(const std::uint8_t* frame, int length);

    // The events are handled from now on (held by a std::shared_ptr). The first look at EvtIO grants
    // its read credits now and arms the unit's arrival, which starts a worker for each burst of frames.
    void Begin();
    // After RequestStop: waits for a running worker when mayWait, else lets it end by itself.
    void End(bool mayWait);

private:
    class TWorker;
    class TArrival;

    // Enter and leave a call to the client; both fail once the events were told to stop.
    bool EnterFire();
    bool LeaveFire();
    bool FireError(int code);
    // The "event" step of a worker: one frame handled, an exception traced; false when
    // no further event may be handled.
    bool OnEvent(const std::uint8_t* frame, int length);
    // A frame reached EvtIO (or it was abandoned): a worker runs unless one runs already. Called from
    // any thread, possibly under engine locks and m_FireLock, so it never waits.
    void Kick();
    // A worker's body: every queued frame, then it arms the arrival and ends.
    void Drain();
    void Finish(); // no further events: lets go of the client

    CTarvoInstr* m_pInstr;
    CCuIO* m_pEvtIO;
    std::shared_ptr<IInstrumentNotify> m_pNotify;
    std::mutex m_FireLock;
    bool m_bInFire = false;
    bool m_bStopRequested = false;
    std::atomic<bool> m_bStopped{false}; // set with m_bStopRequested, read without the lock

    // m_WorkerLock ranks below m_FireLock (a stop abandons EvtIO, which kicks) and is never held while an
    // event is handled.
    std::shared_ptr<IArrival> m_pArrival; // set before the first look, then only read
    std::mutex m_WorkerLock;
    std::shared_ptr<TThread> m_pWorker; // the latest worker (it keeps this object alive while it runs)
    PFrame m_pHeld;                     // a frame the first look took, for the first worker
    bool m_bRunning = false;            // a worker is draining
    bool m_bKicked = false;             // a frame arrived while it was draining
    bool m_bDone = false;               // an event ended the handling for good
};

// Ends the server process at once (exit code 0) because no client can be told about the instrument.
[[noreturn]] void ForceShutdown();

} // namespace tarvo::link
