#pragma once
// The one hand-over of work between threads: a small serial queue that any thread posts to and one
// thread runs, piece by piece in the order posted. The instrument's server-event thread, the event loop
// of the terminal program and the tests' main thread all run their work from one of these, so that they
// share its rules: work that throws is dropped without ending the runner, and work still queued when
// the queue is closed is dropped unrun.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

class ZelFWWorkQueue {
public:
    using Clock = std::chrono::steady_clock;

    ZelFWWorkQueue() = default;
    ZelFWWorkQueue(const ZelFWWorkQueue&) = delete;
    ZelFWWorkQueue& operator=(const ZelFWWorkQueue&) = delete;

    // Queues work and returns at once; false (the work dropped) once the queue is closed.
    bool Post(std::function<void()> Work);
    // Runs the oldest piece on the calling thread; false when there was none (or the queue is closed).
    bool RunOne();
    // Waits until work is queued, Wake is called or the queue is closed; false only when closed.
    bool Wait();
    // As Wait, but returns at Until at the latest; true when work is queued.
    bool WaitUntil(Clock::time_point Until);
    // Makes the next (or the current) wait return, also when nothing is queued.
    void Wake();
    // Drops what is queued and refuses new work; waits return. Work running meanwhile goes on.
    void Close();
    [[nodiscard]] bool IsEmpty() const;

private:
    mutable std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::deque<std::function<void()>> m_Work;
    bool m_Woken = false;
    bool m_Closed = false;
};
