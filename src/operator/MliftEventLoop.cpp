#include "operator/MliftEventLoop.hpp"

#include <future>

MliftEventLoop::MliftEventLoop() : m_MainThread(std::this_thread::get_id()) {
    ZelFWSetMainThreadDispatcher(this);
}

MliftEventLoop::~MliftEventLoop() {
    if (ZelFWGetMainThreadDispatcher() == this) {
        ZelFWSetMainThreadDispatcher(nullptr);
    }
}

bool MliftEventLoop::IsMainThread() const {
    return std::this_thread::get_id() == m_MainThread;
}

void MliftEventLoop::Synchronize(const std::function<void()>& work) {
    if (IsMainThread()) {
        work();
        return;
    }
    // The caller waits; an exception of the work goes back to it instead of ending the loop.
    std::promise<void> done;
    auto future = done.get_future();
    Post([&work, &done] {
        try {
            work();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    future.get();
}

void MliftEventLoop::Post(std::function<void()> work) {
    {
        std::lock_guard lock(m_Mutex);
        m_Queue.push_back(std::move(work));
    }
    m_Cond.notify_all();
}

void MliftEventLoop::SetTimer(std::chrono::milliseconds interval, std::function<void()> tick) {
    std::lock_guard lock(m_Mutex);
    m_Interval = interval;
    m_Tick = interval.count() > 0 ? std::move(tick) : nullptr;
    m_NextTick = std::chrono::steady_clock::now() + interval;
}

bool MliftEventLoop::RunOne(std::unique_lock<std::mutex>& lock) {
    if (!m_Queue.empty()) {
        auto work = std::move(m_Queue.front());
        m_Queue.pop_front();
        lock.unlock();
        try {
            work();
        } catch (...) {
            // Work that throws is dropped; one faulty piece must not end the program's loop.
        }
        lock.lock();
        return true;
    }
    if (m_Tick && std::chrono::steady_clock::now() >= m_NextTick) {
        m_NextTick = std::chrono::steady_clock::now() + m_Interval;
        auto tick = m_Tick;
        lock.unlock();
        try {
            tick();
        } catch (...) {
        }
        lock.lock();
        return true;
    }
    return false;
}

void MliftEventLoop::RunUntil(const std::function<bool()>& done) {
    std::unique_lock lock(m_Mutex);
    m_Quit = false;
    for (;;) {
        lock.unlock();
        const bool finished = done && done();
        lock.lock();
        if (finished || m_Quit) {
            break;
        }
        if (RunOne(lock)) {
            continue;
        }
        auto wake = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
        if (m_Tick && m_NextTick < wake) {
            wake = m_NextTick;
        }
        m_Cond.wait_until(lock, wake, [this] { return !m_Queue.empty() || m_Quit; });
    }
    m_Quit = false;
}

void MliftEventLoop::RunPending() {
    std::unique_lock lock(m_Mutex);
    while (!m_Queue.empty()) {
        RunOne(lock);
    }
}

void MliftEventLoop::RunFor(std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    RunUntil([end] { return std::chrono::steady_clock::now() >= end; });
}

void MliftEventLoop::Quit() {
    {
        std::lock_guard lock(m_Mutex);
        m_Quit = true;
    }
    m_Cond.notify_all();
}
