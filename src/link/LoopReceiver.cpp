#include "link/LoopReceiver.hpp"

#include "link/InstrThreads.hpp"
#include "link/TarvoInstr.hpp"
#include "link/Tracer.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace tarvo::link {

TLoopReceiver::TLoopReceiver(CTarvoInstr* instr, std::shared_ptr<TTarvoRead> reader,
                             std::shared_ptr<TTarvoWrite> writer)
    : m_pInstr(instr), m_pReader(std::move(reader)), m_pWriter(std::move(writer)) {}

void TLoopReceiver::SetWake(std::shared_ptr<IArrival> wake) {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_pWake = std::move(wake);
    m_LoopThread = std::this_thread::get_id();
}

int TLoopReceiver::DuplicateDescriptor() {
    std::lock_guard<std::mutex> lock(m_Lock);
    if (m_bDetached) {
        return -1;
    }
    int fd = m_pInstr->GetDescriptor();
    int copy = fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    m_bWatched = copy >= 0;
    return copy;
}

void TLoopReceiver::Released() {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_bWatched = false;
    m_Released.notify_all();
}

bool TLoopReceiver::IsDetached() const {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_bDetached;
}

TLoopReceiver::TNext TLoopReceiver::Next() {
    TNext next;
    next.ended = m_bEnded || m_bDetached;
    if (!next.ended) {
        next.watch = !m_pInstr->IsPeerClosed();
        next.due = m_pReader->SilenceDue();
        next.keepAlive = m_pWriter ? m_pWriter->KeepAliveDue() : -1;
    }
    return next;
}

TLoopReceiver::TNext TLoopReceiver::Start() {
    std::lock_guard<std::mutex> lock(m_Lock);
    if (!m_bDetached) {
        m_pReader->BeginReceiving();
        // Bytes that came with the redcard are in the buffer already and the descriptor will not report
        // them again.
        try {
            m_pReader->OnReceived();
            TakeReplies();
        } catch (const std::exception& e) {
            m_pReader->OnException(e, "dispatch");
            m_bEnded = true;
        }
    }
    return Next();
}

TLoopReceiver::TNext TLoopReceiver::OnReadable() {
    std::lock_guard<std::mutex> lock(m_Lock);
    if (m_bEnded || m_bDetached) {
        return Next();
    }
    const char* step = "read";
    try {
        // The loop is told of a change to readable only: everything there is taken, until the
        // transport has no more (for a socket: a receive that left room). The buffer is emptied of
        // frames between receives, so a burst larger than it still fits. Only a failure ends the
        // receiving here: after the peer's close the watch ends (Next) and the silence time-out follows.
        for (bool more = true; more;) {
            step = "read";
            int received = 0;
            if (m_pInstr->ReceiveNow(received, more) == LinkResult::Failed) {
                step = "error";
                m_pReader->OnTransportError();
                m_bEnded = true;
                break;
            }
            step = "dispatch";
            m_pReader->OnReceived();
            TakeReplies();
        }
    } catch (const std::exception& e) {
        m_pReader->OnException(e, step);
        m_bEnded = true;
    }
    return Next();
}

TLoopReceiver::TNext TLoopReceiver::OnDue() {
    std::lock_guard<std::mutex> lock(m_Lock);
    if (m_bEnded || m_bDetached) {
        return Next();
    }
    try {
        if (m_pReader->OnWaitOver()) {
            m_bEnded = true;
        }
    } catch (const std::exception& e) {
        m_pReader->OnException(e, "timeout");
        m_bEnded = true;
    }
    return Next();
}

TLoopReceiver::TNext TLoopReceiver::OnKeepAlive() {
    std::lock_guard<std::mutex> lock(m_Lock);
    if (m_bEnded || m_bDetached || !m_pWriter) {
        return Next();
    }
    try {
        m_pWriter->OnKeepAliveDue();
    } catch (const std::exception& e) {
        Tracer().Trace(tlError, "TTarvoWrite::Execute", "exception, msg = %s, location = %s", e.what(),
                       "timeout");
    }
    return Next();
}

void TLoopReceiver::OnLoopFailure() {
    std::lock_guard<std::mutex> lock(m_Lock);
    if (m_bEnded || m_bDetached) {
        return;
    }
    m_bEnded = true;
    try {
        m_pReader->OnTransportError();
    } catch (const std::exception& e) {
        m_pReader->OnException(e, "error");
    }
}

void TLoopReceiver::TakeReplies() {
    if (m_pOpener) {
        m_pOpener->OnQueued();
    }
}

void TLoopReceiver::SetOpener(std::shared_ptr<TTarvoOpen> opener) {
    std::lock_guard<std::mutex> lock(m_Lock);
    if (m_bDetached || !opener) {
        return;
    }
    // Under the lock: the loop's steps take replies one driver at a time.
    m_pOpener = std::move(opener);
    m_pOpener->Begin();
}

void TLoopReceiver::Detach() {
    std::unique_lock<std::mutex> lock(m_Lock);
    if (!m_bDetached) {
        m_bDetached = true;
        if (m_pWake) {
            m_pWake->Signal();
        }
    }
    // On the loop's own thread nothing can be waited for; the loop lets go when this turn is over.
    if (std::this_thread::get_id() != m_LoopThread) {
        m_Released.wait(lock, [this] { return !m_bWatched; });
    }
    // The loop may hold the receiver a little longer than the connection lives; it must not be the one
    // to end the reader and writer, whose stop reaches into the connection.
    m_pReader.reset();
    m_pWriter.reset();
    m_pOpener.reset();
}

} // namespace tarvo::link
