#include "support/ZelFWWorkQueue.hpp"

#include <utility>

bool ZelFWWorkQueue::Post(std::function<void()> Work) {
    {
        std::lock_guard lock(m_Mutex);
        if (m_Closed) {
            return false;
        }
        m_Work.push_back(std::move(Work));
    }
    m_Changed.notify_all();
    return true;
}

bool ZelFWWorkQueue::RunOne() {
    std::function<void()> work;
    {
        std::lock_guard lock(m_Mutex);
        if (m_Closed || m_Work.empty()) {
            return false;
        }
        work = std::move(m_Work.front());
        m_Work.pop_front();
    }
    try {
        work();
    } catch (...) {
        // One faulty piece must not end the thread that runs them all; the work reports its own failures.
    }
    return true;
}

bool ZelFWWorkQueue::Wait() {
    std::unique_lock lock(m_Mutex);
    m_Changed.wait(lock, [this] { return m_Closed || m_Woken || !m_Work.empty(); });
    m_Woken = false;
    return !m_Closed;
}

bool ZelFWWorkQueue::WaitUntil(Clock::time_point Until) {
    std::unique_lock lock(m_Mutex);
    m_Changed.wait_until(lock, Until, [this] { return m_Closed || m_Woken || !m_Work.empty(); });
    m_Woken = false;
    return !m_Closed && !m_Work.empty();
}

void ZelFWWorkQueue::Wake() {
    {
        std::lock_guard lock(m_Mutex);
        m_Woken = true;
    }
    m_Changed.notify_all();
}

void ZelFWWorkQueue::Close() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(m_Mutex);
        m_Closed = true;
        dropped.swap(m_Work);
    }
    m_Changed.notify_all();
    // The dropped work is destroyed outside the lock: what it captured may post in its destructor.
}

bool ZelFWWorkQueue::IsEmpty() const {
    std::lock_guard lock(m_Mutex);
    return m_Work.empty();
}
