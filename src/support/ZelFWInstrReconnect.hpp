#pragma once
// The background reconnect after a server error: tries the instrument again at once, then every 10 s;
// after 10 quiet failures the next one destroys and re-creates the server object (after a 5 s pause),
// and when that fails too the instrument is marked ReconnectFailed and reported disconnected. Each
// attempt runs on the main thread through the library's dispatcher (on the thread itself when none is
// installed), because it touches the same objects as the operator program.

#include "support/ZelFWError.hpp"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class ZelFWInstrument;

// Carries work from a background thread to the main thread so that the main thread can also run it
// itself while it waits for that background thread (a plain synchronous dispatch would then wait for
// the waiting main thread). One per instrument; cancelling it (the instrument is going away) makes
// every later or pending hand-over return at once without running its work.
class ZelFWMainThreadMailbox : public std::enable_shared_from_this<ZelFWMainThreadMailbox> {
public:
    // Runs Work on the main thread and returns after it ran: through the dispatcher, or by a main
    // thread that pumps this mailbox, whichever comes first. Without a dispatcher Work runs on the
    // calling thread. False when the mailbox was cancelled before Work could start.
    bool Run(const std::function<void()>& Work);
    // On the main thread: runs handed-over work until Done() holds. Done is checked after every
    // Notify.
    void PumpUntil(const std::function<bool()>& Done);
    // Sleeps up to Milliseconds, or less when Wake() holds after a Notify.
    void SleepFor(int Milliseconds, const std::function<bool()>& Wake);
    void Notify();
    void Cancel();
    bool Cancelled();

private:
    enum class State { Idle, Pending, Running, Done };
    // Runs the pending work of hand-over Round, if it is still pending; on the main thread. A posted
    // copy left over from an earlier hand-over therefore never runs a later one's work.
    void RunPending(unsigned Round);

    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    State m_State = State::Idle;
    std::function<void()> m_Work;
    bool m_Cancelled = false;
    unsigned m_Round = 0;
};

class ZelFWInstrReconnect {
public:
    // Starts running at once.
    explicit ZelFWInstrReconnect(ZelFWInstrument* Instrument);
    // Terminates and waits (see WaitFor).
    ~ZelFWInstrReconnect();
    ZelFWInstrReconnect(const ZelFWInstrReconnect&) = delete;
    ZelFWInstrReconnect& operator=(const ZelFWInstrReconnect&) = delete;

    // Asks the thread to end; it ends after the attempt in progress (the interval sleep ends at once).
    void Terminate();
    bool Terminated() const;
    // Waits for the thread to end. On the main thread, an attempt the thread is waiting to run is run
    // here instead, so the wait never blocks itself.
    void WaitFor();
    // True on the thread that runs this thread's attempt, while it runs it.
    bool InAttemptOnThisThread() const;
    ZelFWResult GetLastResult() const;
    bool GetConnected() const;

    // The pause between attempts, ms.
    static constexpr int kInterval = 10000;
    // Failures before the hard reset.
    static constexpr int kQuietRetries = 10;
    // The pause of the hard reset, ms.
    static constexpr int kResetPause = 5000;
    // Names a percentage (1-100) that scales both waits above, read when a reconnect starts. Only for
    // tests, which would otherwise wait out two minutes to see the give-up; unset or invalid, the waits
    // are the ones above.
    static constexpr const char* kWaitPercentVariable = "TARVO_RECONNECT_WAIT_PERCENT";

private:
    void Execute();
    void Attempt();

    ZelFWInstrument* m_Instrument;
    std::shared_ptr<ZelFWMainThreadMailbox> m_Mailbox;
    int m_Interval = kInterval;
    int m_ResetPause = kResetPause;
    std::atomic<ZelFWResult> m_LastResult{0};
    std::atomic<bool> m_Connected{false};
    int m_RetriesLeft = kQuietRetries;
    std::atomic<bool> m_Terminated{false};
    std::atomic<bool> m_Finished{false};
    std::atomic<std::thread::id> m_AttemptThread{};
    std::thread m_Thread;
};
