#include "link/loop/LoopWait.hpp"

#include "link/Channel.hpp"

namespace tarvo::link {

namespace {

// An armed wait. Giving up a cross-thread promise while another thread is fulfilling it makes the loop
// wait inside the event library for that thread, on a state it reads without a barrier. So the wait
// first takes its fulfillers back under the lock Signal fulfills under: after that nobody is fulfilling
// them. Then the promise goes, and only after it the fulfillers: a cross-thread fulfiller dropped while
// its promise still waits would reject it through the loop's event port, a wake-up for nothing.
struct Armed {
    Armed(std::shared_ptr<LoopSignal::Waiter> w, std::uint64_t a, kj::ForkedPromise<void> p)
        : waiter(std::move(w)), arming(a), promise(kj::mv(p)) {}
    Armed(const Armed&) = delete;
    Armed& operator=(const Armed&) = delete;

    std::shared_ptr<LoopSignal::Waiter> waiter;
    std::uint64_t arming;
    kj::Maybe<kj::ForkedPromise<void>> promise;

    ~Armed() noexcept(false) {
        kj::Maybe<kj::Own<kj::CrossThreadPromiseFulfiller<void>>> fulfiller;
        kj::Maybe<kj::Own<kj::PromiseFulfiller<void>>> local;
        {
            auto slot = waiter->lockExclusive();
            if (slot->arming == arming) {
                fulfiller = kj::mv(slot->fulfiller);
                local = kj::mv(slot->local);
                slot->fulfiller = nullptr;
                slot->local = nullptr;
            }
        }
        promise = nullptr;
    }
};

} // namespace

kj::Promise<void> LoopSignal::Arm() {
    auto paf = kj::newPromiseAndCrossThreadFulfiller<void>();
    auto local = kj::newPromiseAndFulfiller<void>();
    std::uint64_t arming = 0;
    {
        // Replacing an earlier waiter drops it: its promise was given up already.
        auto slot = m_waiter->lockExclusive();
        slot->fulfiller = kj::mv(paf.fulfiller);
        slot->local = kj::mv(local.fulfiller);
        slot->loop = std::this_thread::get_id();
        slot->fired = false;
        arming = ++slot->arming;
    }
    auto armed = kj::heap<Armed>(m_waiter, arming, local.promise.exclusiveJoin(kj::mv(paf.promise)).fork());
    // The branch goes before the attachment: Armed's destructor lets go of the promise last.
    KJ_IF_MAYBE (forked, armed->promise) {
        auto branch = forked->addBranch();
        return branch.attach(kj::mv(armed));
    }
    KJ_UNREACHABLE;
}

void LoopSignal::Signal() {
    auto slot = m_waiter->lockExclusive();
    if (slot->fired) {
        // The wait goes on already. Fulfilling the cross-thread side as well (several frames
        // dispatched in one receive each signal) would only wake the loop's event port for nothing.
        return;
    }
    if (std::this_thread::get_id() == slot->loop) {
        KJ_IF_MAYBE (local, slot->local) {
            (*local)->fulfill();
            // The cross-thread side stays until the wait lets go of its promise (Armed).
            slot->local = nullptr;
            slot->fired = true;
            return;
        }
    }
    KJ_IF_MAYBE (fulfiller, slot->fulfiller) {
        (*fulfiller)->fulfill();
        slot->fulfiller = nullptr;
        slot->fired = true;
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
    // Most tries succeed at once (a credit is left, or the signal that woke the wait came with the
    // frame): they need no wait, and arming one costs several promises and a lock.
    const int first = poll->attempt(false);
    if (first != CChannel::PENDING) {
        return first;
    }
    // Armed before the second try: a signal that comes between that try and the wait is not lost.
    kj::Promise<void> arrived = poll->signal->Arm();
    const int res = poll->attempt(false);
    if (res != CChannel::PENDING) {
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
        return last == CChannel::PENDING ? 0 : last;
    });
}

} // namespace

kj::Promise<int> PollOnLoop(std::shared_ptr<LoopSignal> signal, kj::Timer& timer,
                            kj::Maybe<kj::TimePoint> deadline, kj::Function<int(bool last)> attempt) {
    return Step(kj::heap<Poll>(Poll{std::move(signal), timer, deadline, kj::mv(attempt)}));
}

} // namespace tarvo::link
