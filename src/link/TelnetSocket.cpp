#include "link/TelnetSocket.hpp"

#include "link/Env.hpp"
#include "link/Sync.hpp"
#include "link/Tracer.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarvo::link {

bool ResolveIPv4(const std::string& address, unsigned int& addressNetworkOrder) {
    if (address.empty()) {
        return false;
    }
    in_addr direct{};
    if (::inet_pton(AF_INET, address.c_str(), &direct) == 1) {
        addressNetworkOrder = direct.s_addr;
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (::getaddrinfo(address.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) {
        return false;
    }
    addressNetworkOrder = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(result);
    return true;
}

bool CloseSocket(int socket, bool hard) {
    if (socket < 0) {
        return false;
    }
    if (hard) {
        linger l{};
        l.l_onoff = 1;
        l.l_linger = 0;
        ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    } else {
        ::shutdown(socket, SHUT_RDWR);
    }
    return ::close(socket) == 0;
}

CTelnetSocket::~CTelnetSocket() {
    Close();
}

int CTelnetSocket::Open(const std::string& address, int timeoutSeconds) {
    const char* src = "CTelnetSocket::Open";
    Close();
    m_OpenErrno = 0;
    unsigned int ip = 0;
    if (!ResolveIPv4(address, ip)) {
        Tracer().Trace(tlWarning, src, "cannot resolve host, address = %s", address.c_str());
        return 2;
    }
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s < 0) {
        m_OpenErrno = errno;
        Tracer().Trace(tlWarning, src, "cannot create socket");
        return 4;
    }
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_addr.s_addr = ip;
    remote.sin_port = htons(static_cast<uint16_t>(GetSetupPort()));
    ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) == 0 || errno != EINPROGRESS) {
        m_OpenErrno = errno;
        Tracer().Trace(tlWarning, src, "socket connection failed");
        CloseSocket(s, true);
        return 4;
    }
    pollfd writable{s, POLLOUT, 0};
    int r = ::poll(&writable, 1, timeoutSeconds > 0 ? timeoutSeconds * 1000 : 0);
    if (r <= 0) {
        m_OpenErrno = r < 0 ? errno : ETIMEDOUT;
        Tracer().Trace(tlWarning, src, "socket connection timed out");
        CloseSocket(s, true);
        return 5;
    }
    // Writable also reports a refused connection; only a connected socket counts.
    int err = 0;
    socklen_t len = sizeof(err);
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        m_OpenErrno = err != 0 ? err : errno;
        Tracer().Trace(tlWarning, src, "socket connection failed");
        CloseSocket(s, true);
        return 4;
    }
    m_Socket = s;
    m_bConnected = true;
    m_bPeerOpen = true;
    return 1;
}

int CTelnetSocket::SendLine(const std::string& text) {
    if (!m_bConnected || text.empty() || text.size() > SEND_SIZE - 1) {
        return 0;
    }
    std::string line = text + "\n";
    ssize_t n = ::send(m_Socket, line.data(), line.size(), MSG_NOSIGNAL);
    return n > 0 ? static_cast<int>(n) - 1 : 0;
}

int CTelnetSocket::ReadReply(std::string& reply, int timeoutMs) {
    if (!m_bConnected) {
        return 0;
    }
    reply.clear();
    char buffer[RECEIVE_SIZE];
    int total = 0;
    std::int64_t start = GetTickCount();
    for (;;) {
        ssize_t n = ::recv(m_Socket, buffer, sizeof(buffer), 0);
        // Only a closed connection or the time-out ends the reply; a receive error is waited out like
        // an empty receive.
        if (n == 0) {
            m_bPeerOpen = false;
            return total;
        }
        if (n > 0) {
            if (static_cast<size_t>(n) == sizeof(buffer)) {
                buffer[sizeof(buffer) - 1] = 0;
            }
            // The reply is text: it ends at the first 0 byte of the chunk.
            size_t textLen =
                ::strnlen(buffer, static_cast<size_t>(n) < sizeof(buffer) ? static_cast<size_t>(n)
                                                                          : sizeof(buffer) - 1);
            reply.append(buffer, textLen);
            total += static_cast<int>(n);
            // Waiting only as long as a chunk takes to arrive can split the prompt over two receives.
            if ((n >= 2 && buffer[n - 2] == '>' && buffer[n - 1] == ' ') ||
                (reply.size() >= 2 && reply.compare(reply.size() - 2, 2, "> ") == 0)) {
                return total;
            }
        }
        // Up to 50 ms for the next chunk, but no longer than it takes to arrive: the card answers each
        // line within a millisecond or two, and a fixed pause per exchange made the set-up slow.
        pollfd p{m_Socket, POLLIN, 0};
        ::poll(&p, 1, 50);
        if (GetTickCount() - start >= timeoutMs) {
            return total;
        }
    }
}

void CTelnetSocket::Close() {
    if (m_Socket < 0) {
        m_bConnected = false;
        return;
    }
    if (m_bConnected && m_bPeerOpen) {
        std::string rest;
        ReadReply(rest, 200);
    }
    ::close(m_Socket);
    m_Socket = -1;
    m_bConnected = false;
}

} // namespace tarvo::link
