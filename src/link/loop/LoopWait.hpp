#pragma once
// Waits of link operations that run on an event loop: instead of blocking a thread in a unit's
// queue, the loop tries the operation, and tries again when the thread that fills the queue signals it
// or when the operation's wait is over.

#include "link/Notify.hpp"

#include <cstdint>
#include <kj/async.h>
#include <kj/function.h>
#include <kj/mutex.h>
#include <kj/time.h>
#include <kj/timer.h>
#include <memory>
#include <thread>

namespace tarvo::link {

// The loop's side of IArrival. Arm (loop thread) gives the promise of the next signal; Signal
// (any thread, for instance an engine thread after it queued a frame) fulfills it without waiting for
// the loop. A signal on the loop's own thread (a frame received and dispatched there) fulfills it
// directly, so the waiting promise goes on in the same turn without waking the loop through its event
// port. The waiter is shared between those threads, so it sits under a visible lock.
class LoopSignal final : public IArrival {
public:
    ~LoopSignal() noexcept override = default;
    kj::Promise<void> Arm();
    void Signal() override;

    struct Slot {
        kj::Maybe<kj::Own<kj::CrossThreadPromiseFulfiller<void>>> fulfiller;
        kj::Maybe<kj::Own<kj::PromiseFulfiller<void>>> local; // used and dropped on the loop's thread only
        std::uint64_t arming = 0;                             // which Arm put them there
        bool fired = false;                                   // one of them was fulfilled since that Arm
        std::thread::id loop;                                 // the thread that armed
    };
    using Waiter = kj::MutexGuarded<Slot>;

private:
    // Shared with each armed promise, which takes its fulfiller back before it lets go of the promise.
    std::shared_ptr<Waiter> m_waiter = std::make_shared<Waiter>();
};

// Tries `attempt` until it answers other than CChannel::PENDING, waiting on the loop for `signal`
// between tries. At `deadline` (none: no end) it tries once more with last = true and answers what
// that gives (0 if still pending).
kj::Promise<int> PollOnLoop(std::shared_ptr<LoopSignal> signal, kj::Timer& timer,
                            kj::Maybe<kj::TimePoint> deadline, kj::Function<int(bool last)> attempt);

} // namespace tarvo::link
