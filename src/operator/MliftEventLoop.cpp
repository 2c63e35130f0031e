/*
 * Runs queued work and one periodic timer on the thread that constructed the object. Other threads
 * add work through Post, or through Synchronize, which posts a wrapper and blocks on its future.
 * RunUntil checks its condition and the quit request, runs one piece through RunOne, and sleeps
 * until NextWake when there was nothing to run.
 */
#include "operator/MliftEventLoop.hpp"

#include <future>

MliftEventLoop::MliftEventLoop() : m_MainThread(std::this_thread::get_id()) {
    ZelFWSetMainThreadDispatcher(this);
}

MliftEventLoop::~MliftEventLoop() {
    // A dispatcher installed after this one stays in place.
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
    m_Work.Post(std::move(work));
}

void MliftEventLoop::SetTimer(std::chrono::milliseconds interval, std::function<void()> tick) {
    std::lock_guard lock(m_Mutex);
    m_Interval = interval;
    m_Tick = interval.count() > 0 ? std::move(tick) : nullptr;
    m_NextTick = std::chrono::steady_clock::now() + interval;
}

bool MliftEventLoop::RunOne() {
    // Queued work goes first, so the timer gets its turn only when the queue is empty.
    if (m_Work.RunOne()) {
        return true;
    }
    std::function<void()> tick;
    {
        std::lock_guard lock(m_Mutex);
        if (!m_Tick || std::chrono::steady_clock::now() < m_NextTick) {
            return false;
        }
        // Counted from now, so missed ticks are not made up: with a 100 ms interval, a tick due at
        // 1000 that runs at 1350 is followed by one at 1450.
        m_NextTick = std::chrono::steady_clock::now() + m_Interval;
        // Called as a copy outside the lock, so the tick may itself call SetTimer or Quit.
        tick = m_Tick;
    }
    try {
        tick();
    } catch (...) {
    }
    return true;
}

std::chrono::steady_clock::time_point MliftEventLoop::NextWake() {
    std::lock_guard lock(m_Mutex);
    auto wake = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    if (m_Tick && m_NextTick < wake) {
        wake = m_NextTick;
    }
    return wake;
}

void MliftEventLoop::RunUntil(const std::function<bool()>& done) {
    {
        std::lock_guard lock(m_Mutex);
        m_Quit = false;
    }
    for (;;) {
        const bool finished = done && done();
        {
            std::lock_guard lock(m_Mutex);
            if (finished || m_Quit) {
                break;
            }
        }
        if (RunOne()) {
            continue;
        }
        m_Work.WaitUntil(NextWake());
    }
    std::lock_guard lock(m_Mutex);
    // The request is used up here: in nested calls a Quit ends the inner RunUntil and the outer
    // one runs on.
    m_Quit = false;
}

void MliftEventLoop::RunPending() {
    while (m_Work.RunOne()) {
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
    m_Work.Wake();
}
