// The link protocol on the byte stream: send and receive buffers, frame taking and dispatch.
#include "link/CuDesc.hpp"
#include "link/CuIO.hpp"
#include "link/InstrThreads.hpp"
#include "link/TarvoInstr.hpp"
#include "link/Tracer.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

namespace tarvo::link {

// --- sending -------------------------------------------------------------------------------------------

int CTarvoInstr::Write(const std::uint8_t* data, int length, int socket) {
    const char* src = "CTarvoInstr::Write";
    if (data == nullptr || length < 1 || length > 32767 || socket < 0 || socket > 0xFFFF) {
        Tracer().Trace(tlWarning, src, "illegal write, len = %d, socket = %d", length, socket);
        return -1;
    }
    Tracer().TraceData(tlDump, src, data, length, "data to instrument, len = %d, socket = %d, data =", length,
                       socket);
    int total = length + FRAME_HEADER;
    if (total > LINK_BUFFER_SIZE - m_TxWrite) {
        Tracer().Trace(tlError, src, "cannot write data to out-buffer, socket = %d, len = %d, total = %d",
                       socket, length, 0);
        return -1;
    }
    Put16(m_TxBuf + m_TxWrite, total);
    Put16(m_TxBuf + m_TxWrite + 2, socket);
    std::memcpy(m_TxBuf + m_TxWrite + FRAME_HEADER, data, static_cast<size_t>(length));
    m_TxWrite += total;
    return total;
}

int CTarvoInstr::AppendRaw(const std::uint8_t* data, int length) {
    if (data == nullptr || length < 1 || length > LINK_BUFFER_SIZE - m_TxWrite) {
        return -1;
    }
    std::memcpy(m_TxBuf + m_TxWrite, data, static_cast<size_t>(length));
    m_TxWrite += length;
    return length;
}

int CTarvoInstr::Flush() {
    const char* src = "CTarvoInstr::Flush";
    int bytes = m_TxWrite - m_TxStart;
    if (bytes <= 0) {
        Tracer().Trace(tlError, src, "no bytes to flush, bytes = %d", bytes);
        return -1;
    }
    int sent;
    if (m_Transport == 1) {
        ssize_t n = m_Socket >= 0
                        ? ::send(m_Socket, m_TxBuf + m_TxStart, static_cast<size_t>(bytes), MSG_NOSIGNAL)
                        : -1;
        if (n < 0) {
            Tracer().Trace(tlError, src, "socket send error, err = %d", m_Socket >= 0 ? errno : EBADF);
        }
        sent = static_cast<int>(n);
    } else {
        sent = m_Comm.Write(m_TxBuf + m_TxStart, bytes);
    }
    if (sent < 0) {
        Tracer().Trace(tlWarning, src, "cannot write data");
        return -1;
    }
    m_TxStart = 0;
    m_TxWrite = 0;
    return sent;
}

int CTarvoInstr::Writeln(const std::uint8_t* data, int length, int socket) {
    if (data == nullptr || length < 1 || length > 32767 || socket < 0 || socket > 0xFFFF) {
        Tracer().Trace(tlWarning, "CTarvoInstr::Writeln", "illegal write, socket = %d, len = %d", socket,
                       length);
        return -1;
    }
    int written = Write(data, length, socket);
    if (written < 0) {
        return -1;
    }
    int first = Flush();
    if (first < written) {
        Flush();
    }
    return first;
}

// --- receiving -----------------------------------------------------------------------------------------

void CTarvoInstr::ResetReceiveBuffer() {
    m_RxRead = 0;
    m_RxWrite = 0;
}

int CTarvoInstr::InjectReceived(const std::uint8_t* data, int length) {
    if (m_RxRead >= m_RxWrite) {
        m_RxRead = m_RxWrite = 0;
    } else if (m_RxRead > 0) {
        std::memmove(m_RxBuf, m_RxBuf + m_RxRead, static_cast<size_t>(m_RxWrite - m_RxRead));
        m_RxWrite -= m_RxRead;
        m_RxRead = 0;
    }
    int n = std::min(length, LINK_BUFFER_SIZE - m_RxWrite);
    if (n > 0) {
        std::memcpy(m_RxBuf + m_RxWrite, data, static_cast<size_t>(n));
        m_RxWrite += n;
    }
    return n;
}

void CTarvoInstr::WakePoll() {
    if (m_WakeFd >= 0) {
        std::uint64_t one = 1;
        (void)!::write(m_WakeFd, &one, sizeof(one));
    }
}

// Makes room at the end of the receive buffer; the free space, or -1 (traced) when there is none.
int CTarvoInstr::CompactReceiveBuffer(const char* src) {
    if (m_RxRead >= m_RxWrite) {
        m_RxRead = m_RxWrite = 0;
    } else if (m_RxRead > 0) {
        std::memmove(m_RxBuf, m_RxBuf + m_RxRead, static_cast<size_t>(m_RxWrite - m_RxRead));
        m_RxWrite -= m_RxRead;
        m_RxRead = 0;
    }
    int free = LINK_BUFFER_SIZE - m_RxWrite;
    if (free <= 0) {
        Tracer().Trace(tlError, src, "buffer overflow, free = %d", free);
        return -1;
    }
    return free;
}

// One receive from the socket that is known to be readable (or non-blocking). Done: `received` bytes
// taken; Pending: none there now; Closed: the peer closed the connection; Failed: traced.
LinkResult CTarvoInstr::ReceiveSocket(int free, const char* src, int& received) {
    received = 0;
    ssize_t n = ::recv(m_Socket, m_RxBuf + m_RxWrite, static_cast<size_t>(free), MSG_DONTWAIT);
    if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) {
            return LinkResult::Pending;
        }
        Tracer().Trace(tlError, src, "socket receive error, err = %d", errno);
        return LinkResult::Failed;
    }
    if (n == 0) {
        m_bPeerClosed = true;
        return LinkResult::Closed;
    }
    received = static_cast<int>(n);
    m_RxWrite += received;
    return LinkResult::Done;
}

int CTarvoInstr::Poll(int ms) {
    const char* src = "CTarvoInstr::Poll";
    int free = CompactReceiveBuffer(src);
    if (free < 0) {
        return -1;
    }
    if (m_Transport == 1) {
        // poll, not select: a descriptor number above FD_SETSIZE must work too. The wake descriptor
        // lets the reader wait as long as its time-out allows and still stop at once.
        // After the peer closed, nothing more can come; waiting keeps the reader from spinning until its
        // time-out.
        bool closed = m_bPeerClosed || m_Socket < 0;
        pollfd fds[2] = {{m_WakeFd, POLLIN, 0}, {closed ? -1 : m_Socket, POLLIN, 0}};
        int r = ::poll(fds, 2, ms);
        if (r > 0 && (fds[0].revents & POLLIN) != 0) {
            std::uint64_t count = 0;
            (void)!::read(m_WakeFd, &count, sizeof(count));
            return 0;
        }
        if (closed) {
            return 0;
        }
        if (r < 0) {
            if (errno == EINTR) {
                return 0;
            }
            Tracer().Trace(tlError, src, "socket select error, err = %d", errno);
            return -1;
        }
        if (r == 0) {
            return 0;
        }
        // Nothing there and the peer's close both read as 0 here; the close is kept in IsPeerClosed.
        int received = 0;
        return ReceiveSocket(free, src, received) == LinkResult::Failed ? -1 : received;
    }
    // Waits for the line's first byte (or the stop) as long as allowed; the read then takes what
    // arrives within its own 10 ms window.
    pollfd fds[2] = {{m_WakeFd, POLLIN, 0}, {m_Comm.GetHandle(), POLLIN, 0}};
    int r = ::poll(fds, 2, ms);
    if (r > 0 && (fds[0].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        (void)!::read(m_WakeFd, &count, sizeof(count));
        return 0;
    }
    if (r == 0 || (r < 0 && errno == EINTR)) {
        return 0;
    }
    int received = m_Comm.Read(m_RxBuf + m_RxWrite, free);
    if (received < 0) {
        Tracer().Trace(tlError, src, "socket receive error, err = %d", errno);
        return -1;
    }
    m_RxWrite += received;
    return received;
}

LinkResult CTarvoInstr::ReceiveNow(int& received, bool& more) {
    // Traced under the same name as the receive of the connect's redcard wait (Poll): a receive failure
    // reads the same whenever it happens.
    const char* src = "CTarvoInstr::Poll";
    received = 0;
    more = false;
    int free = CompactReceiveBuffer(src);
    if (free < 0) {
        return LinkResult::Failed;
    }
    if (m_Transport == 1) {
        if (m_bPeerClosed) {
            return LinkResult::Closed;
        }
        if (m_Socket < 0) {
            return LinkResult::Unusable;
        }
        const LinkResult res = ReceiveSocket(free, src, received);
        // A stream socket hands over all it holds up to the room given.
        more = res == LinkResult::Done && received >= free;
        return res;
    }
    // A serial line's driver may pass on what it holds in pieces: it is asked until it has nothing.
    const int taken = m_Comm.ReadAvailable(m_RxBuf + m_RxWrite, free);
    if (taken < 0) {
        Tracer().Trace(tlError, src, "socket receive error, err = %d", errno);
        return LinkResult::Failed;
    }
    if (taken == 0) {
        return LinkResult::Pending;
    }
    received = taken;
    m_RxWrite += taken;
    more = true;
    return LinkResult::Done;
}

int CTarvoInstr::GetDescriptor() const {
    return m_Transport == 1 ? m_Socket : m_Comm.GetHandle();
}

bool CTarvoInstr::HasMessage() const {
    int buffered = m_RxWrite - m_RxRead;
    if (buffered < 2) {
        return false;
    }
    int length = Get16(m_RxBuf + m_RxRead);
    // A length below the header or beyond the buffer can never be completed: it is taken at once, so that
    // dispatch reports it instead of the reader waiting for bytes that cannot come.
    if (length < FRAME_HEADER || length > LINK_BUFFER_SIZE) {
        return true;
    }
    return buffered >= length;
}

PFrame CTarvoInstr::TakeMessage() {
    int buffered = m_RxWrite - m_RxRead;
    if (buffered < 2) {
        return nullptr;
    }
    int length = Get16(m_RxBuf + m_RxRead);
    if (length < FRAME_HEADER || length > LINK_BUFFER_SIZE) {
        // The stream is lost: the header goes to dispatch (which reports it) and the rest is dropped.
        int keep = std::min(buffered, FRAME_HEADER);
        auto frame = std::make_unique<TFrame>(m_RxBuf + m_RxRead, m_RxBuf + m_RxRead + keep);
        m_RxRead = m_RxWrite = 0;
        return frame;
    }
    if (buffered < length) {
        return nullptr;
    }
    auto frame = std::make_unique<TFrame>(m_RxBuf + m_RxRead, m_RxBuf + m_RxRead + length);
    m_RxRead += length;
    return frame;
}

bool CTarvoInstr::FindRedcard() {
    int buffered = m_RxWrite - m_RxRead;
    if (buffered < 6) {
        return false;
    }
    const std::uint8_t* base = m_RxBuf + m_RxRead;
    int match = -1;
    int pos = 2;
    for (; pos + 4 <= buffered; ++pos) {
        if (base[pos] == 0xFF && base[pos + 1] == 0xFF && base[pos + 2] == 0xFF && base[pos + 3] == 0xFF) {
            int length = Get16(base + pos - 2);
            if (length == 6 || length == 12) {
                match = pos;
                break;
            }
        }
    }
    int from = (match >= 0 ? match : pos) - 2;
    if (from > 0) {
        std::memmove(m_RxBuf, base + from, static_cast<size_t>(buffered - from));
        m_RxWrite = buffered - from;
        m_RxRead = 0;
    } else if (m_RxRead > 0) {
        std::memmove(m_RxBuf, base, static_cast<size_t>(buffered));
        m_RxWrite = buffered;
        m_RxRead = 0;
    }
    if (match < 0) {
        return false;
    }
    return m_RxWrite - m_RxRead >= Get16(m_RxBuf + m_RxRead);
}

// --- dispatch ------------------------------------------------------------------------------------------

int CTarvoInstr::DispatchMsg(PFrame frame) {
    const char* src = "CTarvoInstr::DispatchMsg";
    if (!frame) {
        return 0;
    }
    int length = FrameLength(*frame);
    if (frame->size() < static_cast<size_t>(FRAME_HEADER) + 1 || length < FRAME_HEADER + 1 ||
        length > LINK_BUFFER_SIZE || static_cast<size_t>(length) != frame->size()) {
        Tracer().TraceData(tlError, src, frame->data(), static_cast<int>(std::min<size_t>(frame->size(), 4)),
                           "illegal message length, len = %d, data =", length);
        frame.reset();
        RaiseEvent(teOutOfSync);
        return 1;
    }
    int socket = FrameSocket(*frame);
    int payloadLength = length - FRAME_HEADER;
    const std::uint8_t* payload = frame->data() + FRAME_HEADER;
    Tracer().TraceData(tlDump, src, payload, payloadLength,
                       "data from instrument, len = %d, socket = %d, data =", payloadLength, socket);
    if (socket == SOCKET_CONTROL) {
        if (payloadLength >= 2 && payload[0] == 0xFF && payload[1] == 0xFF) {
            HandleRedcard(*frame);
        } else {
            HandleTriggers(*frame);
        }
        return 0;
    }
    if (DeliverToUnit(frame, socket, payloadLength)) {
        return 0;
    }
    if (!frame) {
        // Delivery found the unit but the payload broke its buffer.
        RaiseEvent(teOutOfSync);
        return 1;
    }
    Tracer().Trace(tlWarning, src, "cannot dispatch message, socket = %d", socket);
    return 0;
}

// Puts the frame into the queue of the unit that holds socket. True when delivered; false with the frame
// still held when no unit has the socket; false with the frame freed when the payload is too long.
bool CTarvoInstr::DeliverToUnit(PFrame& frame, int socket, int payloadLength) {
    const char* src = "CTarvoInstr::DispatchMsg";
    // Found and used under the open-unit lock: a unit that closes meanwhile waits until the frame is in.
    std::lock_guard<std::mutex> lock(m_UnitLock);
    CCuIO* unit = nullptr;
    if (m_pCfgIO && socket == m_pCfgIO->GetSocket()) {
        unit = m_pCfgIO.get();
    } else if (m_pEvtIO && socket == m_pEvtIO->GetSocket()) {
        unit = m_pEvtIO.get();
    } else if (m_pOpnIO && socket == m_pOpnIO->GetSocket()) {
        unit = m_pOpnIO.get();
    } else if (socket <= SOCKET_MAX_UNIT) {
        for (CCuIO* open : m_OpenUnits) {
            if (open->GetSocket() == socket) {
                unit = open;
                break;
            }
        }
    } else {
        Tracer().Trace(tlWarning, "CTarvoInstr::GetCuBySocket", "invalid socket, socket = %d", socket);
    }
    if (unit == nullptr) {
        return false;
    }
    int bufferSize = unit->GetOutSize();
    if (payloadLength > bufferSize) {
        if (unit == m_pOpnIO.get()) {
            Tracer().Trace(tlError, src, "illegal message length, len = %d, buf = %d, cu = %s", payloadLength,
                           bufferSize, unit->GetName().c_str());
        }
        Tracer().TraceData(tlError, src, frame->data() + FRAME_HEADER, bufferSize,
                           "illegal message length, len = %d, buf = %d, cu = %s, data =", payloadLength,
                           bufferSize, unit->GetName().c_str());
        frame.reset();
        return false;
    }
    unit->Deliver(std::move(frame));
    return true;
}

CCuIO* CTarvoInstr::GetCuBySocket(int socket) {
    if (socket < 0 || socket > SOCKET_MAX_UNIT) {
        Tracer().Trace(tlWarning, "CTarvoInstr::GetCuBySocket", "invalid socket, socket = %d", socket);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(m_UnitLock);
    for (CCuIO* unit : m_OpenUnits) {
        if (unit->GetSocket() == socket) {
            return unit;
        }
    }
    return nullptr;
}

void CTarvoInstr::AddOpenUnit(CCuIO* unit, PFrame completion) {
    std::lock_guard<std::mutex> lock(m_UnitLock);
    m_OpenUnits.push_back(unit);
    if (completion) {
        unit->Deliver(std::move(completion));
    }
}

void CTarvoInstr::RemoveOpenUnit(CCuIO* unit) {
    std::lock_guard<std::mutex> lock(m_UnitLock);
    m_OpenUnits.erase(std::remove(m_OpenUnits.begin(), m_OpenUnits.end(), unit), m_OpenUnits.end());
}

int CTarvoInstr::GetOpenUnitCount() const {
    std::lock_guard<std::mutex> lock(m_UnitLock);
    return static_cast<int>(m_OpenUnits.size());
}

void CTarvoInstr::SendReadTrigger(CCuIO* unit, int count) {
    std::uint8_t payload[3];
    Put16(payload, unit->GetSocket());
    payload[2] = static_cast<std::uint8_t>(count);
    if (auto writer = GetWriter()) {
        writer->Write(payload, 3, SOCKET_CONTROL);
    }
}

void CTarvoInstr::HandleTriggers(const TFrame& frame) {
    int length = std::min<int>(FrameLength(frame), static_cast<int>(frame.size()));
    std::lock_guard<std::mutex> lock(m_UnitLock);
    for (int pos = FRAME_HEADER; pos + 3 <= length; pos += 3) {
        int socket = Get16(frame.data() + pos);
        int count = frame[static_cast<size_t>(pos) + 2];
        if (count == 0) {
            continue;
        }
        CCuIO* unit = nullptr;
        if (m_pCfgIO && socket == m_pCfgIO->GetSocket()) {
            unit = m_pCfgIO.get();
        } else if (m_pOpnIO && socket == m_pOpnIO->GetSocket()) {
            unit = m_pOpnIO.get();
        } else if (socket <= SOCKET_MAX_UNIT) {
            for (CCuIO* open : m_OpenUnits) {
                if (open->GetSocket() == socket) {
                    unit = open;
                    break;
                }
            }
        }
        if (unit != nullptr) {
            unit->AddTrigger(count);
        }
    }
}

void CTarvoInstr::RaiseEvent(int code) {
    std::uint8_t payload[3] = {MSG_EVENT, 0, 0};
    Put16(payload + 1, code);
    if (code == teTimeout || code == teOutOfSync) {
        // The connection is gone: a unit waiting for its open or close reply must not wait out its 30 s
        // for an answer that cannot come (a channel released while the instrument went away would
        // otherwise hold its closing thread, and with it the server's orderly end, that long). Done
        // before the unit list's lock is taken, which ranks below the pending list's lock.
        if (auto opener = GetOpener()) {
            opener->AbandonPending();
        }
    }
    std::lock_guard<std::mutex> lock(m_UnitLock);
    if (m_pEvtIO) {
        m_pEvtIO->Deliver(MakeFrame(m_pEvtIO->GetSocket(), payload, 3));
    }
}

} // namespace tarvo::link
