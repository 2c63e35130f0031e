/*
 * Serves simulated instruments over TCP or pseudo-terminals from a single poll() loop. Start()
 * opens the listeners and terminals, and Run() then moves bytes between each station's descriptors
 * and its instrument until a quit command or the end of standard input. Each pass first lets the
 * instruments act on the time and sends their output, then rebuilds the poll list and handles what
 * is ready. A station talks to one data host at a time, while later hosts are held in a queue with
 * the bytes they have already sent. Serial links can be slowed to line speed by two pacers.
 */
#include "simulator/SimServer.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <system_error>
#include <termios.h>
#include <unistd.h>

namespace tarvo::sim {
namespace {

constexpr double kSerialBytesPerSecond = 19200.0 / 10.0; // 8N1: ten bit times per byte
// Sixteen bytes are about 8.3 ms of line time at 1920 bytes per second, which bounds how much an
// idle line can save up and send at once.
constexpr double kPacerBurst = 16.0;
constexpr size_t kMaxPendingOut = 4 * 1024 * 1024;
constexpr size_t kMaxTelnetLine = 4096;
// Applies per station, and separately to the waiting data hosts and to the telnet sessions.
constexpr size_t kMaxWaitingHosts = 8; // further connections are closed at once

const char* const kCardGreeting = "\r\nHP JetDirect\r\n\r\nPassword is not set\r\n\r\n"
                                  "Please type \"?\" for help, or \"/\" for current settings.\r\n> ";
const char* const kPlainGreeting = "\r\nNetwork interface ready\r\n> ";

void SetNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void CloseFd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// Tells which port the system picked after a bind to port 0. Returns 0 on failure.
uint16_t LocalPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        return 0;
    }
    return ntohs(a.sin_port);
}

// Writes what the descriptor takes now; returns false when the peer is gone.
bool WriteSome(int fd, std::string& out, size_t limit) {
    const size_t n = std::min(out.size(), limit);
    if (n == 0) {
        return true;
    }
    const ssize_t w = write(fd, out.data(), n);
    if (w > 0) {
        out.erase(0, static_cast<size_t>(w));
        return true;
    }
    // A full buffer or an interrupted call is not an error; the unsent bytes stay in out for a
    // later try.
    return w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

std::vector<std::string> Words(const std::string& line) {
    std::istringstream ss(line);
    std::vector<std::string> out;
    std::string w;
    while (ss >> w) {
        out.push_back(w);
    }
    return out;
}

} // namespace

// Takes a numeric IPv4 address, since inet_pton() does not resolve host names. Returns a listening
// descriptor that the caller must close, or -1 with error set.
int ListenTcp(const std::string& address, uint16_t port, std::string& error) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("cannot create socket: ") + std::generic_category().message(errno);
        return -1;
    }
    const int one = 1;
    // Lets a restarted simulator bind the same port while old connections are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
        close(fd);
        error = "bad address " + address;
        return -1;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 8) != 0) {
        error = "cannot listen on " + address + ":" + std::to_string(port) + ": " +
                std::generic_category().message(errno);
        close(fd);
        return -1;
    }
    // A client may be gone between poll() and accept4(); a blocking listener could then stall the
    // whole loop.
    SetNonBlocking(fd);
    return fd;
}

size_t SimServer::Pacer::Allow(Clock::time_point now, size_t want) {
    if (last == Clock::time_point{}) {
        last = now;
        tokens = kPacerBurst;
    }
    const double elapsed = std::chrono::duration<double>(now - last).count();
    last = now;
    tokens = std::min(kPacerBurst, tokens + elapsed * kSerialBytesPerSecond);
    const size_t n = std::min(want, static_cast<size_t>(tokens));
    tokens -= static_cast<double>(n);
    return n;
}

SimServer::Clock::time_point SimServer::Pacer::When() const {
    const double missing = std::max(0.0, 1.0 - tokens);
    return last + std::chrono::microseconds(static_cast<int64_t>(missing / kSerialBytesPerSecond * 1e6) + 1);
}

SimServer::SimServer(Scenario scenario, ServerOptions options) : m_Options(options) {
    for (auto& spec : scenario.instruments) {
        Station s;
        s.instrument = std::make_unique<SimInstrument>(std::move(spec), options.verbose);
        m_Stations.push_back(std::move(s));
    }
}

// dataFd is either the TCP connection or the master side of the pseudo-terminal, so closing it
// covers both links. A symbolic link is removed only if this server made it.
SimServer::~SimServer() {
    for (auto& s : m_Stations) {
        CloseFd(s.dataListen);
        CloseFd(s.setupListen);
        CloseFd(s.dataFd);
        CloseFd(s.slaveHold);
        for (int& fd : s.heldFds) {
            CloseFd(fd);
        }
        for (auto& t : s.telnets) {
            CloseFd(t.fd);
        }
        if (!s.linkCreated.empty()) {
            unlink(s.linkCreated.c_str());
        }
    }
}

// Checks all addresses before it opens anything. After a later failure, descriptors already stored
// in the stations stay there until the destructor closes them.
bool SimServer::Start(std::string& error) {
    for (auto& s : m_Stations) {
        const auto& spec = s.instrument->Spec();
        if (spec.link == LinkKind::Lan && !m_Options.listenAny && !IsLoopbackAddress(spec.address)) {
            error = "instrument " + spec.name + ": address " + spec.address +
                    " is not a loopback address (use --listen-any to allow it)";
            return false;
        }
    }
    if (!OpenLan(error)) {
        return false;
    }
    for (auto& s : m_Stations) {
        if (s.instrument->Spec().link == LinkKind::Serial && !OpenSerial(s, error)) {
            return false;
        }
    }
    return true;
}

bool SimServer::OpenLan(std::string& error) {
    std::vector<Station*> lan;
    for (auto& s : m_Stations) {
        if (s.instrument->Spec().link == LinkKind::Lan) {
            lan.push_back(&s);
        }
    }
    if (lan.empty()) {
        return true;
    }
    // Binds one port on every address of the list; port 0 lets the first address choose it.
    auto bindAll = [&](uint16_t port, bool setup, std::string& err) -> uint16_t {
        std::vector<int> fds;
        uint16_t chosen = port;
        for (auto* s : lan) {
            const bool wanted = !setup || s->instrument->Spec().telnet;
            // An address without a set-up listener still takes part in choosing the port, so that the
            // port is free there too and the host's connect is refused.
            const int fd = ListenTcp(s->instrument->Spec().address, chosen, err);
            if (fd < 0) {
                for (int f : fds) {
                    close(f);
                }
                return 0;
            }
            if (chosen == 0) {
                chosen = LocalPort(fd);
            }
            // A descriptor that is not wanted is stored as -fd - 2, so 5 becomes -7. The result is
            // below -1 for any valid descriptor, and the same formula turns it back into 5 below.
            fds.push_back(wanted ? fd : -fd - 2);
        }
        for (size_t i = 0; i < lan.size(); ++i) {
            int fd = fds[i];
            if (fd < -1) {
                close(-fd - 2);
                fd = -1;
            }
            (setup ? lan[i]->setupListen : lan[i]->dataListen) = fd;
        }
        return chosen;
    };
    // The first pass binds the data port, the second the set-up port.
    for (int setup = 0; setup < 2; ++setup) {
        const uint16_t fixed = setup != 0 ? m_Options.setupPort : m_Options.dataPort;
        uint16_t got = 0;
        std::string err;
        for (int attempt = 0; attempt < 50 && got == 0; ++attempt) {
            got = bindAll(m_Options.autoPorts ? 0 : fixed, setup != 0, err);
            if (!m_Options.autoPorts) {
                break;
            }
        }
        if (got == 0) {
            error = err;
            return false;
        }
        (setup != 0 ? m_SetupPort : m_DataPort) = got;
    }
    return true;
}

// Creates the terminal pair, sets the line to raw mode and, if the spec asks for it, puts a
// symbolic link with a fixed name on the device path, which can differ from run to run.
bool SimServer::OpenSerial(Station& s, std::string& error) {
    const auto& spec = s.instrument->Spec();
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        error = std::string("cannot create a pseudo-terminal: ") + std::generic_category().message(errno);
        if (master >= 0) {
            close(master);
        }
        return false;
    }
    char name[256] = {};
    if (ptsname_r(master, name, sizeof(name)) != 0) {
        error = "cannot name the pseudo-terminal";
        close(master);
        return false;
    }
    s.ptyPath = name;
    // The server keeps the host's side open as well. Without this, Linux reports an I/O error on
    // the master whenever the host closes the device, and poll() would return at once each time.
    s.slaveHold = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (s.slaveHold >= 0) {
        // A raw line from the start: no echo, no line editing, until the host sets its own mode.
        termios t{};
        if (tcgetattr(s.slaveHold, &t) == 0) {
            cfmakeraw(&t);
            cfsetispeed(&t, B19200);
            cfsetospeed(&t, B19200);
            tcsetattr(s.slaveHold, TCSANOW, &t);
        }
    }
    SetNonBlocking(master);
    // Stored before the link is made, so that the destructor closes the master if one of the steps
    // below fails.
    s.dataFd = master;
    if (!spec.linkPath.empty()) {
        struct stat st {};
        // lstat() looks at the link itself and not at its target, so a stale link whose device is
        // gone is found and replaced. Anything other than a link is left alone and reported.
        if (lstat(spec.linkPath.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode)) {
                error =
                    "instrument " + spec.name + ": " + spec.linkPath + " exists and is not a symbolic link";
                return false;
            }
            unlink(spec.linkPath.c_str());
        }
        if (symlink(name, spec.linkPath.c_str()) != 0) {
            error = "instrument " + spec.name + ": cannot link " + spec.linkPath + ": " +
                    std::generic_category().message(errno);
            return false;
        }
        s.linkCreated = spec.linkPath;
    }
    // A serial line has no connect event, so the link counts as started as soon as the terminal
    // exists.
    s.instrument->LinkStarted();
    return true;
}

// SimProcess::Start() splits these lines at white space and reads the fields by position, so a
// missing COM name is written as "-" to keep its place.
std::vector<std::string> SimServer::ReadyLines() const {
    std::vector<std::string> lines;
    for (const auto& s : m_Stations) {
        const auto& spec = s.instrument->Spec();
        if (spec.link == LinkKind::Lan) {
            lines.push_back("instrument " + spec.name + " lan " + spec.address + " " +
                            std::to_string(m_DataPort) + " " + std::to_string(m_SetupPort));
        } else {
            lines.push_back("instrument " + spec.name + " serial " + s.ptyPath + " " +
                            (spec.com.empty() ? std::string("-") : spec.com));
        }
    }
    return lines;
}

void SimServer::AcceptData(Station& s) {
    const int fd = accept4(s.dataListen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        return;
    }
    const int one = 1;
    // Sends small answers at once instead of letting the system gather them into larger packets.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (s.dataFd >= 0) {
        // The data port serves one host at a time; the next ones wait, unanswered, up to a few.
        if (s.heldFds.size() >= kMaxWaitingHosts) {
            close(fd);
            return;
        }
        s.heldFds.push_back(fd);
        // heldFds and heldIn run in parallel: the same index means the same host, so entries must
        // be added and removed in both together.
        s.heldIn.emplace_back();
        return;
    }
    s.dataFd = fd;
    s.instrument->LinkStarted();
}

// For a serial link only the instrument is told, since the terminal stays open for the next host.
// For TCP the connection is closed and the host that has waited longest takes its place.
void SimServer::EndDataConnection(Station& s) {
    if (s.instrument->Spec().link == LinkKind::Serial) {
        s.instrument->LinkEnded();
        return;
    }
    CloseFd(s.dataFd);
    s.instrument->LinkEnded();
    if (!s.heldFds.empty()) {
        s.dataFd = s.heldFds.front();
        // Copied because the erase below destroys the queue entry.
        const std::string early = s.heldIn.front();
        s.heldFds.erase(s.heldFds.begin());
        s.heldIn.erase(s.heldIn.begin());
        // The instrument must see the new link start before it gets the bytes this host sent while
        // it was waiting.
        s.instrument->LinkStarted();
        if (!early.empty()) {
            s.instrument->Receive(reinterpret_cast<const uint8_t*>(early.data()), early.size());
        }
    }
}

// Unlike the data port, this one serves several hosts at the same time. The greeting is only
// queued here; the loop sends it.
void SimServer::AcceptSetup(Station& s) {
    const int fd = accept4(s.setupListen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        return;
    }
    if (s.telnets.size() >= kMaxWaitingHosts) {
        close(fd);
        return;
    }
    Telnet t;
    t.fd = fd;
    t.out = s.instrument->Spec().greeting ? kCardGreeting : kPlainGreeting;
    s.telnets.push_back(std::move(t));
}

// Collects bytes into lines and queues the replies. A closed session stays in the list with fd at
// -1 until Run() removes it, so that indexes from the current poll round stay valid.
void SimServer::ServeTelnet(Station& s, Telnet& t) {
    char buf[512];
    const ssize_t n = read(t.fd, buf, sizeof(buf));
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        CloseFd(t.fd);
        return;
    }
    if (n < 0) {
        return;
    }
    for (ssize_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(buf[i]);
        if (c != '\r' && c < 0x80) {
            t.in.push_back(static_cast<char>(c)); // telnet option bytes are not part of a line
        }
    }
    // Checked before the lines are split, so the limit covers everything collected so far and not
    // just an unfinished line.
    if (t.in.size() > kMaxTelnetLine) {
        CloseFd(t.fd);
        return;
    }
    bool answered = false;
    bool refused = false;
    size_t nl = 0;
    while ((nl = t.in.find('\n')) != std::string::npos) {
        const std::string line = t.in.substr(0, nl);
        t.in.erase(0, nl + 1);
        if (line == "quit" || line == "exit") {
            t.out += "\r\nBye\r\n";
            // The session is not closed here, because the farewell is still queued; Run() closes
            // it once that has been written. Lines after the quit are ignored.
            t.closing = true;
            return;
        }
        answered = true;
        const auto& refuse = s.instrument->Spec().refuseSetupLine;
        if (!line.empty() && line == refuse) {
            // One refused line marks the whole batch: three lines that arrive together, one of
            // them refused, get a single "Invalid setting" and one prompt.
            refused = true;
        }
    }
    // One prompt for everything that arrived together: the host sends its lines one at a time and
    // expects exactly one prompt back.
    if (answered) {
        t.out += refused ? "\r\nInvalid setting\r\n> " : "> ";
    }
}

void SimServer::ReadData(Station& s, Clock::time_point now) {
    uint8_t buf[8192];
    size_t want = sizeof(buf);
    if (s.instrument->Pacing()) {
        want = s.inPacer.Allow(now, want);
        // Must return before the read: a read of zero bytes gives 0, which would look below as if
        // the host had closed the connection.
        if (want == 0) {
            return;
        }
    }
    const ssize_t n = read(s.dataFd, buf, want);
    if (n > 0) {
        s.instrument->Receive(buf, static_cast<size_t>(n));
        return;
    }
    if (n == 0 || (errno != EAGAIN && errno != EINTR && errno != EWOULDBLOCK)) {
        // A serial terminal outlives its hosts, so errors on it do not end the link.
        if (s.instrument->Spec().link == LinkKind::Lan) {
            EndDataConnection(s);
        }
    }
}

// Sends what the host and the pacer allow and leaves the rest in the instrument's output. Without
// a host the output is dropped, so that the next one does not get stale data.
void SimServer::WriteData(Station& s, Clock::time_point now) {
    auto& out = s.instrument->Outgoing();
    if (s.dataFd < 0) {
        out.clear();
        return;
    }
    if (out.size() > kMaxPendingOut) {
        // A host that has not read megabytes of output is gone: start afresh rather than tear frames.
        out.clear();
        EndDataConnection(s);
        return;
    }
    size_t limit = out.size();
    if (s.instrument->Pacing()) {
        limit = s.outPacer.Allow(now, limit);
    }
    if (!WriteSome(s.dataFd, out, limit) && s.instrument->Spec().link == LinkKind::Lan) {
        EndDataConnection(s);
    }
}

void SimServer::ReadStdin() {
    char buf[4096];
    const ssize_t n = read(STDIN_FILENO, buf, sizeof(buf));
    if (n <= 0) {
        // End of input stops the server, so the simulator does not outlive a parent that closes
        // the pipe or dies.
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            m_StdinOpen = false;
            m_Stop = true;
        }
        return;
    }
    m_StdinBuffer.append(buf, static_cast<size_t>(n));
    size_t nl = 0;
    // One read may bring several commands or part of one; an incomplete line waits in the buffer
    // for the next read.
    while ((nl = m_StdinBuffer.find('\n')) != std::string::npos) {
        std::string line = m_StdinBuffer.substr(0, nl);
        m_StdinBuffer.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.find_first_not_of(" \t") == std::string::npos) {
            continue;
        }
        // Each command gets exactly one line back, and endl flushes it, since output to a pipe
        // would otherwise stay in the buffer while the parent waits.
        std::cout << Control(line) << std::endl;
    }
    if (m_StdinBuffer.size() > 1024 * 1024) {
        m_StdinBuffer.clear();
        std::cout << "error line too long" << std::endl;
    }
}

// The server's own words are tested before the instrument names. For anything else the first word
// picks the instrument, which gets the remaining words and answers the command itself.
std::string SimServer::Control(const std::string& line) {
    const auto w = Words(line);
    if (w.empty()) {
        return "error empty command";
    }
    if (w[0] == "ping") {
        return "ok pong";
    }
    if (w[0] == "quit") {
        m_Stop = true;
        return "ok quit";
    }
    if (w[0] == "help") {
        return "ok commands: ping, quit, I silence|noredcard|pacing on|off, I drop, I garbage [N], "
               "I outofsync [LEN], I raw HEX, I rawframe SOCKET HEX, I oversize CfgIO|EvtIO|OpnIO, "
               "I oversize M UNIT, I event CODE, I list, I units, I control, I add module|slave {JSON}, "
               "I remove|show|dropunits M, I refuse M HEADER|*|off [N], I loadererror M CODE, "
               "I flashrate M BPS, I loaderidle|loaderhalt M on|off, I noreturn M on|off, I diagdelay M MS, "
               "I replydelay M MS, I xfer M main|resident (I: instrument, M: module)";
    }
    for (auto& s : m_Stations) {
        if (s.instrument->Name() == w[0]) {
            // The rest starts right after the instrument name, so for "A add module {...}" it is "
            // add module {...}". It keeps the spacing inside the JSON, which the word list loses.
            const auto at = line.find(w[0]) + w[0].size();
            // Everything after the command word, for commands that carry JSON.
            std::string rest = line.substr(at);
            return s.instrument->Control(std::vector<std::string>(w.begin() + 1, w.end()), rest);
        }
    }
    return "error unknown instrument or command " + w[0];
}

// Everything happens on this one thread, so the stations need no locks, but a handler that blocks
// would stop all instruments.
void SimServer::Run() {
    if (m_Options.useStdin) {
        SetNonBlocking(STDIN_FILENO);
    }
    enum Kind { kStdin, kDataListen, kSetupListen, kData, kHeld, kTelnet };
    // Each entry in refs describes the pollfd at the same index in fds, so the two lists must be
    // cleared and filled together.
    struct Ref {
        Kind kind;
        size_t station;
        size_t index;
    };
    std::vector<pollfd> fds;
    std::vector<Ref> refs;
    while (!m_Stop) {
        auto now = Clock::now();
        // The loop wakes at least every 50 ms, and sooner when an instrument or a pacer asks for
        // it.
        auto next = now + std::chrono::milliseconds(50);
        for (auto& s : m_Stations) {
            next = std::min(next, s.instrument->Tick(now));
            if (s.instrument->TakeDropRequest() && s.instrument->Spec().link == LinkKind::Lan &&
                s.dataFd >= 0) {
                EndDataConnection(s);
            }
            WriteData(s, now);
            // Finished telnet sessions go once their last words are out.
            for (auto& t : s.telnets) {
                if (t.fd >= 0 && !t.out.empty() && !WriteSome(t.fd, t.out, t.out.size())) {
                    CloseFd(t.fd);
                }
                if (t.fd >= 0 && t.closing && t.out.empty()) {
                    shutdown(t.fd, SHUT_RDWR);
                    CloseFd(t.fd);
                }
            }
            // Sessions are removed here, before the poll list is built, because the entries in
            // refs hold indexes into this vector.
            s.telnets.erase(
                std::remove_if(s.telnets.begin(), s.telnets.end(), [](const Telnet& t) { return t.fd < 0; }),
                s.telnets.end());
        }
        fds.clear();
        refs.clear();
        if (m_Options.useStdin && m_StdinOpen) {
            fds.push_back({STDIN_FILENO, POLLIN, 0});
            refs.push_back({kStdin, 0, 0});
        }
        for (size_t i = 0; i < m_Stations.size(); ++i) {
            auto& s = m_Stations[i];
            if (s.dataListen >= 0) {
                fds.push_back({s.dataListen, POLLIN, 0});
                refs.push_back({kDataListen, i, 0});
            }
            if (s.setupListen >= 0) {
                fds.push_back({s.setupListen, POLLIN, 0});
                refs.push_back({kSetupListen, i, 0});
            }
            if (s.dataFd >= 0) {
                short events = POLLIN;
                if (s.instrument->Pacing()) {
                    // Refills both pacers up to now without spending tokens, so that the test
                    // below and When() work with current values.
                    s.inPacer.Allow(now, 0);
                    s.outPacer.Allow(now, 0);
                    if (s.inPacer.tokens < 1.0) {
                        // Without a whole token no byte may be read, and asking for POLLIN would
                        // make poll() return at once while input is waiting. The loop sleeps until
                        // the next token is due instead.
                        events = 0;
                        next = std::min(next, s.inPacer.When());
                    }
                    if (!s.instrument->Outgoing().empty()) {
                        next = std::min(next, s.outPacer.When());
                    }
                }
                // A paced line is woken by time rather than by POLLOUT, since a terminal that is
                // ready for output would end every wait early.
                if (!s.instrument->Outgoing().empty() && !s.instrument->Pacing()) {
                    events |= POLLOUT;
                }
                fds.push_back({s.dataFd, events, 0});
                refs.push_back({kData, i, 0});
            }
            for (size_t h = 0; h < s.heldFds.size(); ++h) {
                fds.push_back({s.heldFds[h], POLLIN, 0});
                refs.push_back({kHeld, i, h});
            }
            for (size_t t = 0; t < s.telnets.size(); ++t) {
                short events = POLLIN;
                if (!s.telnets[t].out.empty()) {
                    events |= POLLOUT;
                }
                fds.push_back({s.telnets[t].fd, events, 0});
                refs.push_back({kTelnet, i, t});
            }
        }
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
        // A wake time already in the past gives a negative wait, which poll() would take as no
        // time limit at all; the clamp makes it 0.
        const int rc = poll(fds.data(), fds.size(), static_cast<int>(std::clamp<int64_t>(wait, 0, 50)));
        // After a timeout or an interrupting signal there is nothing to handle, but the next pass
        // still gives the instruments their tick.
        if (rc <= 0) {
            continue;
        }
        now = Clock::now();
        std::vector<size_t> heldGone;
        for (size_t k = 0; k < fds.size(); ++k) {
            if (fds[k].revents == 0) {
                continue;
            }
            const Ref& r = refs[k];
            if (r.kind == kStdin) {
                ReadStdin();
                continue;
            }
            auto& s = m_Stations[r.station];
            switch (r.kind) {
            case kDataListen:
                AcceptData(s);
                break;
            case kSetupListen:
                AcceptSetup(s);
                break;
            case kData:
                // An earlier handler in this round may have ended or replaced the connection, so
                // the event counts only if the descriptor is still the one that was polled.
                if (s.dataFd == fds[k].fd) {
                    if (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) {
                        ReadData(s, now);
                    }
                    // ReadData() may have closed the connection. Otherwise answers to the bytes
                    // just received go out now instead of in the next pass.
                    if (s.dataFd >= 0) {
                        WriteData(s, now);
                    }
                }
                break;
            case kHeld: {
                // When the first waiting host is promoted to the data connection, the queue moves
                // up and the indexes in refs no longer fit. The mismatch is noticed here, and the
                // moved entries are polled afresh in the next pass.
                if (r.index >= s.heldFds.size() || s.heldFds[r.index] != fds[k].fd) {
                    break;
                }
                char buf[1024];
                const ssize_t n = read(fds[k].fd, buf, sizeof(buf));
                if (n > 0) {
                    // The size is tested before the append, so up to 66559 bytes can be kept
                    // (65535 plus a read of 1024). Beyond that the bytes are still read but
                    // dropped, so that a host that leaves is noticed.
                    if (s.heldIn[r.index].size() < 65536) {
                        s.heldIn[r.index].append(buf, static_cast<size_t>(n));
                    }
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    // Only marks the slot with -1; removing it now would shift the indexes of the
                    // events still to be handled in this round.
                    CloseFd(s.heldFds[r.index]);
                }
                break;
            }
            case kTelnet:
                if (r.index < s.telnets.size() && s.telnets[r.index].fd == fds[k].fd) {
                    auto& t = s.telnets[r.index];
                    if (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) {
                        ServeTelnet(s, t);
                    }
                    // Tries to send the reply at once; what does not fit stays queued and makes
                    // the next pass ask for POLLOUT.
                    if (t.fd >= 0 && !t.out.empty() && !WriteSome(t.fd, t.out, t.out.size())) {
                        CloseFd(t.fd);
                    }
                }
                break;
            default:
                break;
            }
        }
        // Takes out the marked hosts now that no index from this round is in use. Both lists
        // shrink together, as otherwise a promoted host would be given another host's early bytes.
        for (auto& s : m_Stations) {
            for (size_t h = 0; h < s.heldFds.size();) {
                if (s.heldFds[h] < 0) {
                    s.heldFds.erase(s.heldFds.begin() + static_cast<long>(h));
                    s.heldIn.erase(s.heldIn.begin() + static_cast<long>(h));
                } else {
                    ++h;
                }
            }
        }
    }
}

} // namespace tarvo::sim
