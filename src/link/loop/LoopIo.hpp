#pragma once
// A connection's incoming traffic on a KJ event loop: the loop watches the connection's descriptor and
// its silence time and runs the engine's receiving steps itself (TLoopReceiver), so a reply reaches a
// read waiting on the loop in the turn it arrives in.

#include "link/IoLoop.hpp"
#include "link/loop/LoopWait.hpp"

#include <kj/async-unix.h>
#include <kj/mutex.h>
#include <kj/timer.h>
#include <kj/vector.h>
#include <memory>

namespace tarvo::link {

class LoopIo {
public:
    // On the loop's thread, which must outlive the object; dropped on that thread.
    LoopIo(kj::UnixEventPort& port, kj::Timer& timer);
    ~LoopIo() noexcept;
    LoopIo(const LoopIo&) = delete;
    LoopIo& operator=(const LoopIo&) = delete;

    // What the engine is given (CTarvoInstr::SetIoLoop). It only queues and wakes, so it may be called
    // from any thread and outlive this object: a receiver handed over after the loop went is never
    // driven, and its connection's Close does not wait for it.
    std::shared_ptr<IIoLoop> Inbox() const { return m_inbox; }

    // The number of connections the loop watches now.
    int Watched() const { return m_watched; }

private:
    struct Watch;
    class Queue;
    kj::Promise<void> TakeIncoming();
    kj::Promise<void> Run(std::shared_ptr<TLoopReceiver> receiver);
    kj::Promise<void> ReadSteps(Watch& watch, bool more);
    kj::Promise<void> SilenceSteps(Watch& watch, int due);
    kj::Promise<void> KeepAliveSteps(Watch& watch, int due);

    class Errors final : public kj::TaskSet::ErrorHandler {
    public:
        void taskFailed(kj::Exception&& exception) override;
    };

    kj::UnixEventPort& m_port;
    kj::Timer& m_timer;
    std::shared_ptr<Queue> m_queue;
    std::shared_ptr<IIoLoop> m_inbox;
    int m_watched = 0;
    Errors m_errors;
    kj::TaskSet m_tasks{m_errors};
};

} // namespace tarvo::link
