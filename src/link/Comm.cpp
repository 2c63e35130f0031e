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
constexpr int READ_TOTAL_MS = 10;   // a read returns what arrived within this time
constexpr int READ_INTERVAL_MS = 2; // ... and stops at a gap this long between bytes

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
    (void)inQueue;
    (void)outQueue; // the tty layer sizes its own queues
    Close();
    std::string device = GetSerialDevice(port);
    int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        Tracer().Trace(tlWarning, "CComm::Open", "cannot open COM port, port = %d, err = %d", port, err);
        return err == ENOENT ? 2 : 3;
    }
    // Not shared: a second opener of the same line (here or in another program) is refused.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        ::close(fd);
        Tracer().Trace(tlWarning, "CComm::Open", "cannot open COM port, port = %d, err = %d", port, err);
        return 3;
    }
    ::ioctl(fd, TIOCEXCL);
    if (::tcgetattr(fd, &m_Dcb) != 0) {
        int err = errno;
        ::close(fd);
        Tracer().Trace(tlWarning, "CComm::Open", "cannot open COM port, port = %d, err = %d", port, err);
        return 3;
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
    // DTR and RTS on; a pseudo-terminal has no modem lines, which is no error for the line itself.
    int lines = TIOCM_DTR | TIOCM_RTS;
    ::ioctl(m_Fd, TIOCMBIS, &lines);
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
    int total = 0;
    auto* out = static_cast<unsigned char*>(buffer);
    int wait = READ_TOTAL_MS;
    while (total < size) {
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
        wait = READ_INTERVAL_MS;
    }
    int took = static_cast<int>(GetTickCount() - start);
    if (took > m_LongestRead) {
        m_LongestRead = took;
    }
    return total;
}

int CComm::Write(const void* buffer, int size) {
    if (m_Fd < 0 || buffer == nullptr || size < 0) {
        return -1;
    }
    std::int64_t start = GetTickCount();
    ssize_t n;
    do {
        n = ::write(m_Fd, buffer, static_cast<size_t>(size));
    } while (n < 0 && errno == EINTR);
    int took = static_cast<int>(GetTickCount() - start);
    if (took > m_LongestWrite) {
        m_LongestWrite = took;
    }
    return n < 0 ? -1 : static_cast<int>(n);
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
