// Hand-scripted peers on loopback sockets and pseudo-terminals for the transport tests.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace linktest {

// A listening TCP socket on 127.0.0.1 with a port of the system's choice.
class Listener {
public:
    explicit Listener(int backlog = 4) {
        m_Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(m_Fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_Fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        ::listen(m_Fd, backlog);
        // The address left the port at 0, so bind took a free one; only the socket can tell which,
        // and ntohs turns the number to host order for Port().
        socklen_t len = sizeof(a);
        ::getsockname(m_Fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_Port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(m_Fd); }
    // A copy would close the same descriptor a second time.
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    int Port() const { return m_Port; }
    // The next connection, or -1 after timeoutMs.
    int Accept(int timeoutMs) {
        // A failed poll gives -1 just as a time-out does. The descriptor returned belongs to the
        // caller, who closes it.
        pollfd p{m_Fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) {
            return -1;
        }
        return ::accept4(m_Fd, nullptr, nullptr, SOCK_CLOEXEC);
    }

private:
    int m_Fd = -1;
    int m_Port = 0;
};

// A port on which nothing listens (bound and closed again).
inline int ClosedPort() {
    Listener l;
    return l.Port();
}

enum class LineResult { Line, Timeout, Closed };

// Reads one line ending in '\n' (without it).
inline LineResult ReadLine(int fd, std::string& line, int timeoutMs) {
    // Bytes are taken one at a time so that nothing behind the newline leaves fd before the next
    // call. The wait starts anew for each byte: timeoutMs limits the gap between bytes, not the
    // time for the whole line.
    line.clear();
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) {
            return LineResult::Timeout;
        }
        char c;
        // 0 is the peer's close and -1 an error; both end as Closed.
        if (::read(fd, &c, 1) != 1) {
            return LineResult::Closed;
        }
        if (c == '\n') {
            return LineResult::Line;
        }
        line += c;
    }
}

inline void WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        // write() may take only part of the text, so the loop goes on behind what was taken. An
        // error ends it without a report to the caller.
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            return;
        }
        done += static_cast<size_t>(n);
    }
}

// The telnet side of an interface card: a greeting, then one answer per received line, until "quit".
class TelnetPeer {
public:
    TelnetPeer(std::string greeting, std::function<std::string(const std::string&)> answer)
        : m_Greeting(std::move(greeting)), m_Answer(std::move(answer)) {
        // Started in the body, when the members that Run() uses are already built.
        m_Thread = std::thread([this] { Run(); });
    }
    ~TelnetPeer() {
        // While nothing arrives, Run() looks at the flag about every 100 ms. The join has to end
        // before the members the thread uses are destroyed.
        m_bStop = true;
        m_Thread.join();
    }
    int Port() const { return m_Listener.Port(); }
    std::vector<std::string> Lines() {
        // Run() may be adding a line meanwhile, so the caller gets a copy made under the lock.
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Lines;
    }

private:
    void Run() {
        int fd = -1;
        while (!m_bStop && fd < 0) {
            fd = m_Listener.Accept(100);
        }
        if (fd < 0) {
            return;
        }
        WriteAll(fd, m_Greeting);
        std::string line;
        while (!m_bStop) {
            LineResult r = ReadLine(fd, line, 100);
            if (r == LineResult::Closed) {
                break;
            }
            if (r == LineResult::Timeout) {
                continue;
            }
            {
                std::lock_guard<std::mutex> lock(m_Lock);
                m_Lines.push_back(line);
            }
            // This line is recorded like the others but gets no answer; the connection just
            // closes.
            if (line == "quit") {
                break;
            }
            // The answer function runs on the peer's thread, so what it captures must bear use
            // from there.
            WriteAll(fd, m_Answer(line));
        }
        ::close(fd);
    }

    Listener m_Listener;
    std::string m_Greeting;
    std::function<std::string(const std::string&)> m_Answer;
    std::atomic<bool> m_bStop{false};
    std::mutex m_Lock;
    std::vector<std::string> m_Lines;
    std::thread m_Thread;
};

// A pseudo-terminal: the test holds the master, the engine opens the slave path.
class Pty {
public:
    Pty() {
        // O_NOCTTY keeps the terminal from becoming the test's controlling one. The slave can be
        // opened only after grantpt and unlockpt.
        m_Master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ::grantpt(m_Master);
        ::unlockpt(m_Master);
        // ptsname() returns a buffer that a later call may overwrite, hence the copy.
        m_Path = ::ptsname(m_Master);
    }
    ~Pty() { ::close(m_Master); }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
    int Master() const { return m_Master; }
    const std::string& Path() const { return m_Path; }

private:
    int m_Master = -1;
    std::string m_Path;
};

} // namespace linktest
