#pragma once
// A main-thread loop for programs without a UI toolkit (mlift, the operator tests): it is the library's
// main-thread dispatcher, runs work queued from any thread, and calls a periodic timer. The thread that
// constructs it is the main thread.

#include "support/ZelFWUI.hpp"
#include "support/ZelFWWorkQueue.hpp"

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

class MliftEventLoop : public ZelFWMainThreadDispatcher {
public:
    // Installs itself as the library's dispatcher; the destructor uninstalls it.
    MliftEventLoop();
    ~MliftEventLoop() override;
    MliftEventLoop(const MliftEventLoop&) = delete;
    MliftEventLoop& operator=(const MliftEventLoop&) = delete;

    [[nodiscard]] bool IsMainThread() const override;
    // Runs work on the main thread and waits for it. On the main thread it runs at once.
    void Synchronize(const std::function<void()>& work) override;
    // Queues work for the main thread and returns at once.
    void Post(std::function<void()> work) override;

    // Calls tick on the main thread every interval while set; a zero interval stops it.
    void SetTimer(std::chrono::milliseconds interval, std::function<void()> tick);

    // Runs queued work and the timer until done() is true (checked after each piece of work and at
    // least every 50 ms) or until Quit(). Main thread only; may be nested.
    void RunUntil(const std::function<bool()>& done);
    // Runs the work queued so far (and what it queues in turn), then returns.
    void RunPending();
    // Runs for a while.
    void RunFor(std::chrono::milliseconds duration);
    // Makes RunUntil return; safe from any thread and from signal-driven code paths that only Post.
    void Quit();

private:
    // Runs one piece of queued work, or the timer when it is due; false when there was nothing to run.
    bool RunOne();
    // When the loop looks again without new work: the timer's next tick, at most 50 ms away.
    std::chrono::steady_clock::time_point NextWake();

    std::thread::id m_MainThread;
    ZelFWWorkQueue m_Work;
    // Guards the timer and the quit request; the queue has its own lock.
    std::mutex m_Mutex;
    std::chrono::milliseconds m_Interval{0};
    std::function<void()> m_Tick;
    std::chrono::steady_clock::time_point m_NextTick{};
    bool m_Quit = false;
};
