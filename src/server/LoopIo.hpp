#pragma once
// The instrument's incoming traffic on the server's event loop: the loop watches the connection's
// descriptor and its silence time and runs the engine's receiving steps itself (link::TLoopReceiver),
// so no reader thread runs in the server and a reply reaches a read waiting on the loop in the turn it
// arrives in.

#include "link/IoLoop.hpp"
#include "server/LoopWait.hpp"

#include <kj/async-unix.h>
#include <kj/mutex.h>
#include <kj/timer.h>
#include <kj/vector.h>
#include <memory>

namespace tarvo::server {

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
    std::shared_ptr<link::IIoLoop> Inbox() const { return m_inbox; }

    // The number of connections the loop watches now.
    int Watched() const { return m_watched; }

private:
    struct Watch;
    class Queue;
    kj::Promise<void> TakeIncoming();
    kj::Promise<void> Run(std::shared_ptr<link::TLoopReceiver> receiver);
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
    std::shared_ptr<link::IIoLoop> m_inbox;
    int m_watched = 0;
    Errors m_errors;
    kj::TaskSet m_tasks{m_errors};
};

} // namespace tarvo::server
