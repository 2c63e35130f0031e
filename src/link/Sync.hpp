// Threads, events and ticks of the link engine.
#pragma once

#include "link/Result.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace tarvo::link {

// A wait of this many milliseconds never expires.
constexpr int INFINITE_WAIT = -1;

// Milliseconds of a monotonic clock; only differences are meaningful.
std::int64_t GetTickCount();
void SleepMs(int ms);

// Manual-reset event: stays set until Reset, releases every waiter.
class CEvent {
public:
    explicit CEvent(bool initiallySet = false) : m_bSet(initiallySet) {}
    CEvent(const CEvent&) = delete;
    CEvent& operator=(const CEvent&) = delete;

    void Set();
    void Reset();
    bool IsSet() const;
    // Done or Timeout; ms < 0 waits without limit.
    LinkResult Wait(int ms);

private:
    mutable std::mutex m_Mutex;
    std::condition_variable m_Cond;
    bool m_bSet;
};

// A worker thread with a terminate flag, created suspended and started explicitly.
//
// Objects are always held by std::shared_ptr: the running thread keeps its own reference, so a thread
// switched to free mode (FreeMode) stays alive until its loop ends and then frees itself.
class TThread : public std::enable_shared_from_this<TThread> {
public:
    TThread() = default;
    virtual ~TThread();
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    void Start();
    void Terminate();
    bool IsTerminated() const { return m_bTerminated.load(); }
    bool IsStarted() const;
    bool IsFinished() const { return m_Ended.IsSet(); }
    // Signalled when Execute has returned (or at once when the thread never started).
    CEvent& EndedEvent() { return m_Ended; }
    // Terminate and wait for the end. Called on the thread itself it only detaches.
    void Destroy();
    // Terminate and let the thread free itself when its loop ends; nobody waits for it.
    void FreeMode();

protected:
    virtual void Execute() = 0;
    // The thread's name in the process's thread list (at most 15 characters), so that a look at a
    // running server tells which of the engine's threads are there.
    virtual const char* ThreadName() const { return "tarvo-worker"; }
    // Wakes a loop that is blocked on something of its own (called once, after the flag is first set:
    // what it wakes may be gone by a later Terminate, such as the destructor's).
    virtual void OnTerminate() {}

private:
    mutable std::mutex m_ThreadLock; // m_Thread and m_bStarted
    std::thread m_Thread;
    std::atomic<bool> m_bTerminated{false};
    bool m_bStarted = false;
    CEvent m_Ended;
};

// Wait for an event that a worker signals while it may be calling into the waiting thread.
// On the thread registered with SetMsgWaitHandler the handler waits (and keeps serving that thread's
// calls); on any other thread it is a plain wait. Returns Done or Timeout.
using TMsgWaitHandler = std::function<LinkResult(CEvent& event, int ms)>;
void SetMsgWaitHandler(TMsgWaitHandler handler, std::thread::id thread);
LinkResult MsgWaitFor(CEvent& event, int ms);

} // namespace tarvo::link
