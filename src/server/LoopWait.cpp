#include "server/LoopWait.hpp"

#include "link/CuIO.hpp"

namespace tarvo::server {

kj::Promise<void> LoopSignal::Arm() {
    auto paf = kj::newPromiseAndCrossThreadFulfiller<void>();
    // Replacing an earlier waiter drops it: its promise was given up already.
    *m_waiter.lockExclusive() = kj::mv(paf.fulfiller);
    return kj::mv(paf.promise);
}

void LoopSignal::Signal() {
    auto waiter = m_waiter.lockExclusive();
    KJ_IF_MAYBE (fulfiller, *waiter) {
        (*fulfiller)->fulfill();
        *waiter = nullptr;
    }
}

namespace {

struct Poll {
    std::shared_ptr<LoopSignal> signal;
    kj::Timer& timer;
    kj::Maybe<kj::TimePoint> deadline;
    kj::Function<int(bool)> attempt;
};

kj::Promise<int> Step(kj::Own<Poll> poll) {
    // Armed before the try: a signal that comes between the try and the wait is not lost.
    kj::Promise<void> arrived = poll->signal->Arm();
    const int res = poll->attempt(false);
    if (res != link::CCuIO::PENDING) {
        return res;
    }
    kj::Promise<bool> woken = arrived.then([] { return true; });
    KJ_IF_MAYBE (deadline, poll->deadline) {
        woken = woken.exclusiveJoin(poll->timer.atTime(*deadline).then([] { return false; }));
    }
    return woken.then([poll = kj::mv(poll)](bool signalled) mutable -> kj::Promise<int> {
        if (signalled) {
            return Step(kj::mv(poll));
        }
        const int last = poll->attempt(true);
        return last == link::CCuIO::PENDING ? 0 : last;
    });
}

} // namespace

kj::Promise<int> PollOnLoop(std::shared_ptr<LoopSignal> signal, kj::Timer& timer,
                            kj::Maybe<kj::TimePoint> deadline, kj::Function<int(bool last)> attempt) {
    return Step(kj::heap<Poll>(Poll{std::move(signal), timer, deadline, kj::mv(attempt)}));
}

} // namespace tarvo::server
