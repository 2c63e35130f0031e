#include "link/Comm.hpp"

#include "link/Env.hpp"
#include "link/Sync.hpp"
#include "link/Tracer.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace tarvo::link {

namespace {
constexpr int READ_TOTAL_MS = 10;     // a read returns what arrived within this time
constexpr int READ_INTERVAL_MS = 2;   // ... and stops at a gap this long between bytes
constexpr int WRITE_MS_PER_BYTE = 10; // a write gives up after this per byte ...
constexpr int WRITE_CONSTANT_MS = 1;  // ... plus this, returning what went out

// Opening a node with no line behind it (an unplugged adapter, a pseudo-terminal nobody unlocked) fails
// with these: the port is as absent as one without a node.
bool PortIsAbsent(int err) {
    return err == ENOENT || err == ENODEV || err == ENXIO || err == EIO;
}

speed_t BaudConstant(long baud) {
    switch (baud) {
    case 1200:
        return B1200;
    case 2400:
        return B2400;
    case 4800:
        return B4800;
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    default:
        return 0;
    }
}
} // namespace

CComm::~CComm() {
    Close();
}

int CComm::Open(int port, int inQueue, int outQueue) {
    (void)outQueue; // the tty layer sizes its own queues
    m_InQueue = inQueue > 0 ? inQueue : 5000;
    Close();
    std::string device = GetSerialDevice(port);
    m_OpenDevice = device;
    m_OpenErrno = 0;
    // Non-blocking so that a line that stops draining cannot hold a write past its time-out.
    int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        int err = errno;
        m_OpenErrno = err;
        Tracer().Trace(tlWarning, "CComm::Open", "cannot open COM port, port = %d, err = %d", port, err);
        return PortIsAbsent(err) ? 2 : 3;
    }
    // Not shared: a second opener of the same line (here or in another program) is refused.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        m_OpenErrno = err;
        ::close(fd);
        Tracer().Trace(tlWarning, "CComm::Open", "cannot open COM port, port = %d, err = %d", port, err);
        return 3;
    }
    ::ioctl(fd, TIOCEXCL);
    if (::tcgetattr(fd, &m_Dcb) != 0) {
        int err = errno;
        m_OpenErrno = err;
        ::close(fd);
        Tracer().Trace(tlWarning, "CComm::Open", "cannot open COM port, port = %d, err = %d", port, err);
        return PortIsAbsent(err) ? 2 : 3;
    }
    m_Fd = fd;
    return 1;
}

bool CComm::Configure(const std::string& definition) {
    if (m_Fd < 0) {
        return false;
    }
    // baud,parity,data,stop
    std::string parts[4];
    size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        size_t comma = definition.find(',', start);
        if (comma == std::string::npos && i < 3) {
            return false;
        }
        parts[i] = definition.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        start = comma == std::string::npos ? definition.size() : comma + 1;
    }
    char* end = nullptr;
    long baud = std::strtol(parts[0].c_str(), &end, 10);
    speed_t speed = (end != nullptr && *end == 0) ? BaudConstant(baud) : 0;
    if (speed == 0 || parts[1].size() != 1 || parts[2].size() != 1 || parts[3].size() != 1) {
        return false;
    }
    termios t{};
    if (::tcgetattr(m_Fd, &t) != 0) {
        return false;
    }
    ::cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    switch (parts[2][0]) {
    case '5':
        t.c_cflag |= CS5;
        break;
    case '6':
        t.c_cflag |= CS6;
        break;
    case '7':
        t.c_cflag |= CS7;
        break;
    case '8':
        t.c_cflag |= CS8;
        break;
    default:
        return false;
    }
    switch (parts[1][0]) {
    case 'n':
    case 'N':
        break;
    case 'e':
    case 'E':
        t.c_cflag |= PARENB;
        break;
    case 'o':
    case 'O':
        t.c_cflag |= PARENB | PARODD;
        break;
    default:
        return false;
    }
    if (parts[3] == "2") {
        t.c_cflag |= CSTOPB;
    } else if (parts[3] != "1") {
        return false;
    }
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    // Reads never block in the driver; Read waits with poll instead.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    ::cfsetispeed(&t, speed);
    ::cfsetospeed(&t, speed);
    if (::tcsetattr(m_Fd, TCSANOW, &t) != 0) {
        return false;
    }
    m_Dcb = t;
    // RTS on; DTR is the input handshake (see UpdateDtr). A pseudo-terminal has no modem lines, which is
    // no error for the line itself.
    int lines = TIOCM_DTR | TIOCM_RTS;
    ::ioctl(m_Fd, TIOCMBIS, &lines);
    m_DtrLowered = false;
    m_LongestRead = 0;
    m_LongestWrite = 0;
    ::tcflush(m_Fd, TCIFLUSH);
    return true;
}

int CComm::Read(void* buffer, int size) {
    if (m_Fd < 0 || buffer == nullptr || size < 0) {
        return -1;
    }
    std::int64_t start = GetTickCount();
    std::int64_t deadline = start + READ_TOTAL_MS;
    int total = 0;
    auto* out = static_cast<unsigned char*>(buffer);
    // A busy line never leaves a gap between bytes: the total bound ends the read all the same, so the
    // caller sees what arrived within about 10 ms and not seconds of traffic at once.
    while (total < size) {
        std::int64_t now = GetTickCount();
        if (now >= deadline) {
            break;
        }
        int wait = static_cast<int>(deadline - now);
        if (total > 0 && wait > READ_INTERVAL_MS) {
            wait = READ_INTERVAL_MS;
        }
        pollfd p{m_Fd, POLLIN, 0};
        int r = ::poll(&p, 1, wait);
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            total = -1;
            break;
        }
        if (r == 0) {
            break;
        }
        if ((p.revents & (POLLERR | POLLNVAL)) != 0 ||
            ((p.revents & POLLHUP) != 0 && (p.revents & POLLIN) == 0)) {
            total = total > 0 ? total : -1;
            break;
        }
        ssize_t n = ::read(m_Fd, out + total, static_cast<size_t>(size - total));
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            total = total > 0 ? total : -1;
            break;
        }
        if (n == 0) {
            break;
        }
        total += static_cast<int>(n);
    }
    UpdateDtr();
    int took = static_cast<int>(GetTickCount() - start);
    if (took > m_LongestRead) {
        m_LongestRead = took;
    }
    return total;
}

int CComm::ReadAvailable(void* buffer, int size) {
    if (m_Fd < 0 || buffer == nullptr || size < 0) {
        return -1;
    }
    auto* out = static_cast<unsigned char*>(buffer);
    int total = 0;
    while (total < size) {
        ssize_t n = ::read(m_Fd, out + total, static_cast<size_t>(size - total));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN) {
                // As Read: a line that went away fails, unless this call still has bytes to hand over.
                total = total > 0 ? total : -1;
            }
            break;
        }
        if (n == 0) {
            break;
        }
        total += static_cast<int>(n);
    }
    UpdateDtr();
    return total;
}

int CComm::Write(const void* buffer, int size) {
    if (m_Fd < 0 || buffer == nullptr || size < 0) {
        return -1;
    }
    std::int64_t start = GetTickCount();
    // A line that stops draining (flow-controlled or dead) must not hold the writer for ever: after
    // 10 ms per byte plus 1 ms the write returns what went out so far.
    std::int64_t deadline = start + static_cast<std::int64_t>(size) * WRITE_MS_PER_BYTE + WRITE_CONSTANT_MS;
    const auto* in = static_cast<const unsigned char*>(buffer);
    int total = 0;
    while (total < size) {
        ssize_t n = ::write(m_Fd, in + total, static_cast<size_t>(size - total));
        if (n > 0) {
            total += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN) {
            total = total > 0 ? total : -1;
            break;
        }
        std::int64_t now = GetTickCount();
        if (now >= deadline) {
            break;
        }
        pollfd p{m_Fd, POLLOUT, 0};
        int r = ::poll(&p, 1, static_cast<int>(deadline - now));
        if (r < 0 && errno != EINTR) {
            total = total > 0 ? total : -1;
            break;
        }
        if (r > 0 && (p.revents & (POLLERR | POLLNVAL | POLLHUP)) != 0) {
            total = total > 0 ? total : -1;
            break;
        }
    }
    int took = static_cast<int>(GetTickCount() - start);
    if (took > m_LongestWrite) {
        m_LongestWrite = took;
    }
    return total;
}

void CComm::UpdateDtr() {
    // The tty layer has no DTR handshake of its own: DTR drops while the unread input fills three
    // quarters of the input queue and rises again once it is down to a quarter, so an instrument that
    // watches DSR pauses instead of overrunning the queue.
    int queued = 0;
    if (::ioctl(m_Fd, TIOCINQ, &queued) != 0) {
        return;
    }
    int line = TIOCM_DTR;
    if (!m_DtrLowered && queued >= m_InQueue * 3 / 4) {
        ::ioctl(m_Fd, TIOCMBIC, &line);
        m_DtrLowered = true;
    } else if (m_DtrLowered && queued <= m_InQueue / 4) {
        ::ioctl(m_Fd, TIOCMBIS, &line);
        m_DtrLowered = false;
    }
}

bool CComm::Close() {
    if (m_Fd < 0) {
        return true;
    }
    int r = ::close(m_Fd);
    m_Fd = -1;
    return r == 0;
}

} // namespace tarvo::link
