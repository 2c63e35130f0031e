// The four worker threads of an open connection: reader, writer, open thread and event thread.
#pragma once

#include "link/Frame.hpp"
#include "link/LQueue.hpp"
#include "link/Notify.hpp"
#include "link/Sync.hpp"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarvo::link {

class CTarvoInstr;
class CCuIO;

// Receives and dispatches frames and watches for silence.
// Idle waits of the worker threads that stop through their queue being abandoned: long, since the stop
// wakes them at once.
constexpr int IDLE_WAIT = 10000;

class TTarvoRead : public TThread {
public:
    explicit TTarvoRead(CTarvoInstr* instr) : m_pInstr(instr) {}
    ~TTarvoRead() override { Destroy(); }

    // Done with a frame, Timeout, Failed when the transport failed, Abandoned when the thread was told to
    // stop.
    LinkResult NextMessage(PFrame& frame, int wait);
    LinkResult NextRedcard(PFrame& frame, int wait);
    // The same with the reader's own numbers: 0 frame taken, 1 time-out, 2 transport failure, 3 terminated.
    int ReadMessage(PFrame& frame, int wait);
    int ReadRedcard(PFrame& frame, int wait);
    PFrame TakeMessage();
    void SetTimeout(int ms) { m_Timeout = ms; }
    int GetTimeout() const { return m_Timeout.load(); }
    void SetTimeoutReported(bool reported) { m_bTimeoutReported = reported; }
    bool IsTimeoutReported() const { return m_bTimeoutReported.load(); }

    // The steps of receiving, called by whatever drives it: this object's own thread (Execute) or an
    // event loop (TLoopReceiver). Both call the same steps, so the two cannot come to differ in what
    // they do with frames, silence and failures. One driver at a time, on one thread.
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

protected:
    const char* ThreadName() const override { return "tarvo-read"; }
    void Execute() override;
    void OnTerminate() override;

private:
    CTarvoInstr* m_pInstr;
    std::atomic<int> m_Timeout{5000};
    std::atomic<bool> m_bTimeoutReported{false};
    std::int64_t m_LastTick = 0;
    std::int64_t m_Since = 0; // the last frame, or the start of receiving
    bool m_bLost = false;     // the framing broke: no frame boundary in the input can be trusted any more
};

// Sends every frame of the connection; keeps an idle link alive.
//
// A frame request is sent on the requester's own thread while it holds the writers' lock and the send lock,
// which serialise every frame exactly as the writer thread's queue would; the thread itself sends the raw
// bytes of the redcard request and the keep-alive. Handing each frame to another thread and back cost two
// thread switches per message, more than the send itself.
class TTarvoWrite : public TThread {
public:
    static constexpr int KEEP_ALIVE_MS = 5400; // idle time after which the keep-alive trigger goes out

    explicit TTarvoWrite(CTarvoInstr* instr) : m_pInstr(instr) {}
    ~TTarvoWrite() override { Destroy(); }

    // The result of CTarvoInstr::Writeln, or -1 (also once the writer has ended).
    int Write(const std::uint8_t* data, int length, int socket);
    // Bytes appended, or -1.
    int WriteRaw(const std::uint8_t* data, int length);
    void SendKeepAlive();

    // Instead of Start, for a connection that an event loop keeps alive (TLoopReceiver): no thread runs,
    // raw bytes go out on the caller's thread under the send lock, and the loop calls the keep-alive
    // step below when it is due. The stop (Destroy) ends the writer as the thread's end does.
    void StartWithoutThread();
    // Milliseconds until the keep-alive is due (at least 1).
    int KeepAliveDue() const;
    // The keep-alive step, the same for the thread and a loop: once the link has been idle for
    // KEEP_ALIVE_MS the trigger goes out (on an open connection) and the idle time counts anew.
    void OnKeepAliveDue();

protected:
    const char* ThreadName() const override { return "tarvo-write"; }
    void Execute() override;
    void OnTerminate() override;

private:
    // A raw request waiting for the writer thread; the requester waits on it.
    struct TRequest {
        int length = 0;
        const std::uint8_t* data = nullptr;
        std::mutex lock;
        std::condition_variable done;
        bool answered = false;
        int result = -1;
        void Answer(int value) {
            // Under the lock: the requester may destroy the request as soon as it sees the answer.
            std::lock_guard<std::mutex> guard(lock);
            result = value;
            answered = true;
            done.notify_all();
        }
    };

    CTarvoInstr* m_pInstr;
    TLQueue<TRequest*> m_Requests;
    std::mutex m_WritersLock;
    std::mutex m_SendLock; // the send buffer and the transport's sending side; also guards m_bEnded
    bool m_bEnded = false;
    std::atomic<bool> m_bDriven{false};         // started without a thread
    std::atomic<std::int64_t> m_LastTraffic{0}; // tick of the last frame a requester sent
};

// Answers the units waiting for their open and close replies.
class TTarvoOpen : public TThread {
public:
    explicit TTarvoOpen(CTarvoInstr* instr);
    ~TTarvoOpen() override { Destroy(); }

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
    // Handles one frame read from OpnIO (the loop's "open", "close" and "default" steps).
    void HandleFrame(const std::uint8_t* frame, int length);

    // The steps of taking the replies, called by whatever drives them: this object's own thread
    // (Execute) or an event loop (TLoopReceiver, right after it dispatched what it received), so the two
    // cannot come to differ in what they answer or trace. One driver at a time.
    //
    // One reply taken from OpnIO: handled, and an exception traced as the thread traces it. False once
    // a reply failed so: the replies are taken no more, as the thread ends then.
    bool OnReply(const std::uint8_t* frame, int length);
    // Instead of Start, for a connection whose receiving an event loop drives: no thread runs, and the loop
    // calls OnQueued after every dispatch. The first look at the unit grants its read credits now, as
    // the thread's first read does; a reply already queued is handled on the caller's thread.
    void StartWithoutThread();
    // Handles every reply OpnIO holds now, without waiting.
    void OnQueued();

protected:
    const char* ThreadName() const override { return "tarvo-open"; }
    void Execute() override;
    void OnTerminate() override;

private:
    CTarvoInstr* m_pInstr;
    mutable std::mutex m_PendingLock; // also held while a matched unit is answered
    std::vector<CCuIO*> m_Pending;
    bool m_bLinkLost = false;           // under m_PendingLock
    std::atomic<bool> m_bFailed{false}; // a reply's handling threw: no more are taken
};

// Turns the instrument's event messages into errors and configuration changes for the client.
class TTarvoEvent : public TThread {
public:
    TTarvoEvent(CTarvoInstr* instr, CCuIO* evtIO, std::shared_ptr<IInstrumentNotify> notify);
    ~TTarvoEvent() override = default;

    // Reports one configuration change. False when the thread was told to stop meanwhile: the caller
    // must then return at once without touching the connection again.
    bool ConfigChange(int reason, const std::string& moduleId);
    // Tells the thread to stop. Returns true if it may be waited for; false when it is inside a call to
    // the client (which may be the very call that closes the connection): it then ends by itself.
    bool RequestStop();
    // Handles one frame read from EvtIO; false when the thread must end.
    bool HandleFrame(const std::uint8_t* frame, int length);

    // Instead of Start, for a connection whose receiving an event loop drives: no thread sits waiting
    // for events. The first look at EvtIO grants its read credits now, as the thread's first read does;
    // from then on a frame reaching EvtIO starts a short-lived worker (named as the thread) that handles
    // everything queued, in order and with the thread's own steps, and ends once EvtIO is empty. The
    // loop itself must not handle an event: firing one waits for the client (which is served by the
    // loop) and a configuration change re-reads the directory, whose replies the loop receives.
    void StartWithoutThread();
    // After RequestStop: waits for the thread (or a running worker) when mayWait, else lets it end by
    // itself.
    void End(bool mayWait);

protected:
    const char* ThreadName() const override { return "tarvo-event"; }
    void Execute() override;
    void OnTerminate() override;

private:
    class TWorker;
    class TArrival;

    // Enter and leave a call to the client; both fail once the thread was told to stop.
    bool EnterFire();
    bool LeaveFire();
    bool FireError(int code);
    // The "event" step of the thread and of a worker: one frame handled, an exception traced; false when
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

    // Without a thread (StartWithoutThread). m_WorkerLock ranks below m_FireLock (a stop abandons EvtIO,
    // which kicks) and is never held while an event is handled.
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
