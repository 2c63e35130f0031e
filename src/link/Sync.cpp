/*
 * Implements the engine's clock, event, worker thread and message-aware wait. A TThread runs
 * Execute once between Start and the setting of its ended event; Terminate only raises the flag
 * and calls OnTerminate, so Execute has to return by itself. Whoever moves m_Thread out under the
 * lock is the one who joins or detaches it.
 */
#include "link/Sync.hpp"

#include <chrono>
#include <pthread.h>

namespace tarvo::link {

std::int64_t GetTickCount() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void SleepMs(int ms) {
    // A negative time returns at once; INFINITE_WAIT has no special meaning here.
    if (ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
}

void CEvent::Set() {
    // Notified under the lock: a waiter may destroy the event as soon as it sees it set.
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_bSet = true;
    m_Cond.notify_all();
}

void CEvent::Reset() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_bSet = false;
}

bool CEvent::IsSet() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_bSet;
}

LinkResult CEvent::Wait(int ms) {
    std::unique_lock<std::mutex> lock(m_Mutex);
    if (ms < 0) {
        m_Cond.wait(lock, [this] { return m_bSet; });
        return LinkResult::Done;
    }
    // The predicate is tested first, so an event already set gives Done even with ms 0, and a
    // spurious wake-up does not end the wait.
    return m_Cond.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_bSet; })
               ? LinkResult::Done
               : LinkResult::Timeout;
}

TThread::~TThread() {
    // Owners call Destroy or FreeMode; a thread still joinable here would end the process.
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(m_ThreadLock);
        thread = std::move(m_Thread);
    }
    if (thread.joinable()) {
        // The running thread may hold the last reference, so the destructor can run on it, and a
        // thread cannot join itself.
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }
}

void TThread::Start() {
    std::lock_guard<std::mutex> lock(m_ThreadLock);
    if (m_bStarted) {
        return;
    }
    m_bStarted = true;
    // This reference keeps the object alive until the lambda is gone, also after FreeMode.
    std::shared_ptr<TThread> self = shared_from_this();
    m_Thread = std::thread([self]() {
        ::pthread_setname_np(::pthread_self(), self->ThreadName());
        self->Execute();
        self->m_Ended.Set();
    });
}

bool TThread::IsStarted() const {
    std::lock_guard<std::mutex> lock(m_ThreadLock);
    return m_bStarted;
}

void TThread::Terminate() {
    if (!m_bTerminated.exchange(true)) {
        OnTerminate();
    }
}

void TThread::Destroy() {
    Terminate();
    std::thread thread;
    {
        // The thread object is taken out under the lock: Start, Destroy and FreeMode may run on different
        // threads (a connection closed from inside an event, for example).
        std::lock_guard<std::mutex> lock(m_ThreadLock);
        thread = std::move(m_Thread);
    }
    if (!thread.joinable()) {
        // Without a start nobody else would set the event, and waiters on EndedEvent would hang.
        // If it was started, another call has already taken the thread, and this one returns
        // without waiting.
        if (!IsStarted()) {
            m_Ended.Set();
        }
        return;
    }
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
        return;
    }
    // Joined without the lock, since the ending thread may still call IsStarted or Destroy.
    thread.join();
}

void TThread::FreeMode() {
    Terminate();
    std::lock_guard<std::mutex> lock(m_ThreadLock);
    if (m_Thread.joinable()) {
        m_Thread.detach();
    }
}

namespace {
std::mutex g_MsgWaitLock;
TMsgWaitHandler g_MsgWaitHandler;
std::thread::id g_MsgWaitThread;
} // namespace

void SetMsgWaitHandler(TMsgWaitHandler handler, std::thread::id thread) {
    std::lock_guard<std::mutex> lock(g_MsgWaitLock);
    g_MsgWaitHandler = std::move(handler);
    g_MsgWaitThread = thread;
}

LinkResult MsgWaitFor(CEvent& event, int ms) {
    TMsgWaitHandler handler;
    {
        std::lock_guard<std::mutex> lock(g_MsgWaitLock);
        if (g_MsgWaitHandler && g_MsgWaitThread == std::this_thread::get_id()) {
            // Copied so that the handler runs without the lock: it may serve calls that wait here
            // again.
            handler = g_MsgWaitHandler;
        }
    }
    if (handler) {
        return handler(event, ms);
    }
    return event.Wait(ms);
}

} // namespace tarvo::link
