#pragma once
// The background reconnect after a server error: tries the instrument again at once, then every 10 s;
// after 10 quiet failures the next one destroys and re-creates the server object (after a 5 s pause),
// and when that fails too the instrument is marked ReconnectFailed and reported disconnected. Each
// attempt runs on the main thread through the library's dispatcher (on the thread itself when none is
// installed), because it touches the same objects as the operator program.

#include "support/ZelFWError.hpp"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class ZelFWInstrument;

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
    ZelFWResult GetLastResult() const;
    bool GetConnected() const;

    // The pause between attempts, ms.
    static constexpr int kInterval = 10000;
    // Failures before the hard reset.
    static constexpr int kQuietRetries = 10;
    // The pause of the hard reset, ms.
    static constexpr int kResetPause = 5000;

private:
    struct Mailbox;
    void Execute();
    void Attempt();
    // Runs work on the main thread and returns after it ran (or was dropped because the thread ended).
    void Synchronize(const std::function<void()>& Work);
    bool SleepInterruptible(int Milliseconds);

    ZelFWInstrument* m_Instrument;
    int m_Interval = kInterval;
    ZelFWResult m_LastResult = 0;
    bool m_Connected = false;
    int m_RetriesLeft = kQuietRetries;
    std::shared_ptr<Mailbox> m_Mailbox;
    std::thread m_Thread;
};
