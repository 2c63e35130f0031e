#include "link/loop/LoopIo.hpp"

#include "link/LoopReceiver.hpp"
#include "link/Tracer.hpp"

#include <kj/io.h>

namespace tarvo::link {

// The receivers handed over by connecting threads, until the loop takes them. Shared between those
// threads and the loop, so under a visible lock; the loop is woken through a LoopSignal.
class LoopIo::Queue final : public IIoLoop {
public:
    ~Queue() noexcept override = default;
    void Drive(std::shared_ptr<TLoopReceiver> receiver) override {
        m_pending.lockExclusive()->add(std::move(receiver));
        signal->Signal();
    }
    kj::Vector<std::shared_ptr<TLoopReceiver>> Take() {
        auto pending = m_pending.lockExclusive();
        return kj::mv(*pending);
    }

    std::shared_ptr<LoopSignal> signal = std::make_shared<LoopSignal>();

private:
    kj::MutexGuarded<kj::Vector<std::shared_ptr<TLoopReceiver>>> m_pending;
};

// One connection the loop watches. The observer goes before the descriptor it watches, and the engine
// learns when both are gone (its Detach waits for that before it closes the transport).
struct LoopIo::Watch {
    std::shared_ptr<TLoopReceiver> receiver;
    kj::AutoCloseFd fd;
    kj::Own<kj::UnixEventPort::FdObserver> observer;

    Watch() = default;
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch() noexcept(false) {
        observer = nullptr;
        fd = nullptr;
        if (receiver) {
            receiver->Released();
        }
    }
};

namespace {
// Whether the event port has seen the peer's end of the stream (not knowing counts as yes).
bool MayBeAtEnd(kj::UnixEventPort::FdObserver& observer) {
    KJ_IF_MAYBE (end, observer.atEndHint()) {
        return *end;
    }
    return true;
}
} // namespace

void LoopIo::Errors::taskFailed(kj::Exception&& exception) {
    Tracer().Trace(tlError, "LoopIo", "receiving on the loop failed: %s", exception.getDescription().cStr());
}

LoopIo::LoopIo(kj::UnixEventPort& port, kj::Timer& timer)
    : m_port(port), m_timer(timer), m_queue(std::make_shared<Queue>()), m_inbox(m_queue) {
    m_tasks.add(TakeIncoming());
}

LoopIo::~LoopIo() noexcept = default;

kj::Promise<void> LoopIo::TakeIncoming() {
    // Armed before the look, so a hand-over that comes in between is not missed.
    auto arrived = m_queue->signal->Arm();
    for (auto& receiver : m_queue->Take()) {
        // A watch the loop cannot keep (the event port refusing the descriptor, say) ends the receiving
        // as a transport failure would, so the connection reports it instead of going quiet.
        m_tasks.add(kj::evalNow([&] { return Run(receiver); }).catch_([receiver](kj::Exception&& e) {
            Tracer().Trace(tlError, "LoopIo", "cannot receive on the loop: %s", e.getDescription().cStr());
            receiver->OnLoopFailure();
        }));
    }
    return arrived.then([this] { return TakeIncoming(); });
}

kj::Promise<void> LoopIo::Run(std::shared_ptr<TLoopReceiver> receiver) {
    auto wake = std::make_shared<LoopSignal>();
    receiver->SetWake(wake);
    // Armed before the first step: a Detach from now on ends the watch.
    auto detached = wake->Arm();
    auto watch = kj::heap<Watch>();
    const int fd = receiver->DuplicateDescriptor();
    if (fd < 0) {
        return kj::READY_NOW; // detached already (or no transport): nothing to watch
    }
    watch->receiver = std::move(receiver);
    watch->fd = kj::AutoCloseFd(fd);
    watch->observer =
        kj::heap<kj::UnixEventPort::FdObserver>(m_port, fd, kj::UnixEventPort::FdObserver::OBSERVE_READ);
    // The observer reports changes to readable: what the descriptor holds already is taken first.
    auto start = watch->receiver->Start();
    if (start.ended) {
        return kj::READY_NOW;
    }
    auto first = watch->receiver->OnReadable();
    if (first.ended) {
        return kj::READY_NOW;
    }
    ++m_watched;
    auto& w = *watch;
    return ReadSteps(w, first.watch)
        .exclusiveJoin(SilenceSteps(w, first.due))
        .exclusiveJoin(KeepAliveSteps(w, first.keepAlive))
        .exclusiveJoin(kj::mv(detached))
        .attach(kj::mv(watch), kj::defer([this] { --m_watched; }));
}

kj::Promise<void> LoopIo::ReadSteps(Watch& watch, bool more) {
    if (!more) {
        return kj::NEVER_DONE; // the peer closed: only the silence time or the engine ends the watch
    }
    return watch.observer->whenBecomesReadable().then([this, &watch]() -> kj::Promise<void> {
        auto next = watch.receiver->OnReadable();
        // A socket receive that leaves room ends a step, and the observer reports the next arrival. But
        // once the peer's end came with this readiness, no later change reports what is left or the end
        // itself: the receiver is asked again until it has seen the close (few rounds: the peer sends
        // nothing more).
        for (int round = 0; round < 16 && !next.ended && next.watch && MayBeAtEnd(*watch.observer); ++round) {
            next = watch.receiver->OnReadable();
        }
        if (next.ended) {
            return kj::READY_NOW;
        }
        return ReadSteps(watch, next.watch);
    });
}

kj::Promise<void> LoopIo::SilenceSteps(Watch& watch, int due) {
    if (due < 0) {
        return kj::NEVER_DONE; // reported once: the silence is watched no more
    }
    // Not moved by every frame: when it comes due, the step looks at the time of the last frame and
    // answers the time that is left.
    return m_timer.afterDelay(due * kj::MILLISECONDS).then([this, &watch]() -> kj::Promise<void> {
        auto next = watch.receiver->OnDue();
        if (next.ended) {
            return kj::READY_NOW;
        }
        return SilenceSteps(watch, next.due);
    });
}

kj::Promise<void> LoopIo::KeepAliveSteps(Watch& watch, int due) {
    if (due < 0) {
        return kj::NEVER_DONE;
    }
    // As the silence: when it comes due, the step looks at the time of the last frame sent.
    return m_timer.afterDelay(due * kj::MILLISECONDS).then([this, &watch]() -> kj::Promise<void> {
        auto next = watch.receiver->OnKeepAlive();
        if (next.ended) {
            return kj::READY_NOW;
        }
        return KeepAliveSteps(watch, next.keepAlive);
    });
}

} // namespace tarvo::link
