#include "support/ZelFWInstrReconnect.hpp"

#include "support/ZelFWInstrument.hpp"
#include "support/ZelFWUI.hpp"

#include <chrono>
#include <cstdlib>

// ---- ZelFWMainThreadMailbox ----------------------------------------------------------------------

bool ZelFWMainThreadMailbox::Run(const std::function<void()>& Work) {
    ZelFWMainThreadDispatcher* dispatcher = ZelFWGetMainThreadDispatcher();
    if (dispatcher == nullptr || dispatcher->IsMainThread()) {
        if (Cancelled()) {
            return false;
        }
        Work();
        return true;
    }
    unsigned round = 0;
    {
        std::lock_guard lock(m_Mutex);
        if (m_Cancelled) {
            return false;
        }
        m_Work = Work;
        m_State = State::Pending;
        round = ++m_Round;
    }
    // Posted, not synchronised: this thread can then also be released by a main thread that pumps the
    // mailbox while it waits for this thread, or by a cancel, and nothing is left waiting in the
    // dispatcher once the main loop has gone. Whoever gets to the work first runs it; the posted copy
    // then finds its round over and does nothing.
    dispatcher->Post([self = shared_from_this(), round] { self->RunPending(round); });
    bool ran = false;
    {
        std::unique_lock lock(m_Mutex);
        m_Changed.wait(
            lock, [this] { return m_State == State::Done || (m_Cancelled && m_State != State::Running); });
        ran = m_State == State::Done;
        m_Work = nullptr;
        m_State = State::Idle;
    }
    return ran;
}

void ZelFWMainThreadMailbox::RunPending(unsigned Round) {
    std::function<void()> work;
    {
        std::lock_guard lock(m_Mutex);
        if (m_State != State::Pending || m_Round != Round) {
            return;
        }
        work = std::move(m_Work);
        m_State = State::Running;
    }
    work();
    {
        std::lock_guard lock(m_Mutex);
        m_State = State::Done;
    }
    m_Changed.notify_all();
}

void ZelFWMainThreadMailbox::PumpUntil(const std::function<bool()>& Done) {
    std::unique_lock lock(m_Mutex);
    for (;;) {
        if (Done()) {
            return;
        }
        if (m_State == State::Pending) {
            auto work = std::move(m_Work);
            m_State = State::Running;
            lock.unlock();
            work();
            lock.lock();
            m_State = State::Done;
            m_Changed.notify_all();
            continue;
        }
        m_Changed.wait(lock);
    }
}

void ZelFWMainThreadMailbox::SleepFor(int Milliseconds, const std::function<bool()>& Wake) {
    std::unique_lock lock(m_Mutex);
    m_Changed.wait_for(lock, std::chrono::milliseconds(Milliseconds), [&] { return m_Cancelled || Wake(); });
}

void ZelFWMainThreadMailbox::Notify() {
    // Taking the mutex orders the notification after a waiter's check of its condition.
    { std::lock_guard lock(m_Mutex); }
    m_Changed.notify_all();
}

void ZelFWMainThreadMailbox::Cancel() {
    {
        std::lock_guard lock(m_Mutex);
        m_Cancelled = true;
    }
    m_Changed.notify_all();
}

bool ZelFWMainThreadMailbox::Cancelled() {
    std::lock_guard lock(m_Mutex);
    return m_Cancelled;
}

// ---- ZelFWInstrReconnect -------------------------------------------------------------------------

namespace {

// The share of the reconnect waits a test asked for, in percent; 100 unless it asked.
int WaitPercent() {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in the program sets it
    const char* text = std::getenv(ZelFWInstrReconnect::kWaitPercentVariable);
    if (text == nullptr || *text == '\0') {
        return 100;
    }
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return *end == '\0' && value >= 1 && value <= 100 ? static_cast<int>(value) : 100;
}

} // namespace

ZelFWInstrReconnect::ZelFWInstrReconnect(ZelFWInstrument* Instrument)
    : m_Instrument(Instrument), m_Mailbox(Instrument->m_ReconnectMailbox) {
    const int percent = WaitPercent();
    m_Interval = kInterval * percent / 100;
    m_ResetPause = kResetPause * percent / 100;
    m_Thread = std::thread([this] { Execute(); });
}

ZelFWInstrReconnect::~ZelFWInstrReconnect() {
    Terminate();
    WaitFor();
}

void ZelFWInstrReconnect::Terminate() {
    m_Terminated = true;
    m_Mailbox->Notify();
}

bool ZelFWInstrReconnect::Terminated() const {
    return m_Terminated;
}

void ZelFWInstrReconnect::WaitFor() {
    if (!m_Thread.joinable()) {
        return;
    }
    if (ZelFWGetMainThreadDispatcher() != nullptr && ZelFWIsMainThread()) {
        m_Mailbox->PumpUntil([this] { return m_Finished.load(); });
    }
    m_Thread.join();
}

bool ZelFWInstrReconnect::InAttemptOnThisThread() const {
    return m_AttemptThread.load() == std::this_thread::get_id();
}

ZelFWResult ZelFWInstrReconnect::GetLastResult() const {
    return m_LastResult;
}

bool ZelFWInstrReconnect::GetConnected() const {
    return m_Connected;
}

void ZelFWInstrReconnect::Execute() {
    while (!m_Connected && !m_Terminated) {
        if (!m_Mailbox->Run([this] { Attempt(); })) {
            break;
        }
        // A failure of the broker or the server (as opposed to a refused connection) is not retried.
        if (ZelFWFailed(m_LastResult) || m_Connected || m_Terminated) {
            break;
        }
        m_Mailbox->SleepFor(m_Interval, [this] { return m_Terminated.load(); });
    }
    m_Finished = true;
    m_Mailbox->Notify();
}

void ZelFWInstrReconnect::Attempt() {
    // An attempt that was still waiting for the main thread when the thread was told to end (the
    // operator disconnected) must not connect the instrument again.
    if (m_Terminated) {
        return;
    }
    m_AttemptThread = std::this_thread::get_id();
    struct Leave {
        std::atomic<std::thread::id>& Thread;
        ~Leave() { Thread = std::thread::id{}; }
    } leave{m_AttemptThread};
    tarvo::VARIANT_BOOL success = tarvo::VARIANT_FALSE;
    m_LastResult = m_Instrument->Connect(success);
    if (success == tarvo::VARIANT_FALSE) {
        if (m_RetriesLeft > 0) {
            --m_RetriesLeft;
            return;
        }
        // The hard reset: a new server object, in case the old one is stuck.
        m_LastResult = m_Instrument->DisconnectFromServer(success);
        std::this_thread::sleep_for(std::chrono::milliseconds(m_ResetPause));
        success = tarvo::VARIANT_FALSE;
        m_LastResult = m_Instrument->Connect(success);
        if (ZelFWFailed(m_LastResult) || success == tarvo::VARIANT_FALSE) {
            m_Instrument->ReconnectFailed = true;
            m_Instrument->InstrumentConnectionChanged(nullptr, false);
            Terminate();
            return;
        }
    }
    m_Connected = m_Instrument->GetInstrumentConnected();
}
