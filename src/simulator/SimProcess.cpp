/*
 * Runs the simulator as a child process and talks to it in text lines over two pipes. Start()
 * launches it and collects the instrument lines up to "ready"; after that Control() sends one
 * command at a time and waits for its answer. Both read through ReadLine(), which keeps surplus
 * bytes in a shared buffer. The object owns the child, both pipe ends and any temporary scenario
 * file, and the destructor releases them through Stop().
 */
#include "simulator/SimProcess.hpp"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace tarvo::sim {
namespace {

using Clock = std::chrono::steady_clock;

// Tries TARVO_BIN_DIR first, then the directory of the running program. The last resort is a bare
// name, which execv() looks up in the current directory because it does not search PATH.
std::string FindExecutable() {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): read while the test starts its child, before it has threads
    const char* dir =
        std::getenv("TARVO_BIN_DIR"); // NOLINT(concurrency-mt-unsafe): read before any thread starts
    if (dir != nullptr && *dir != '\0') {
        return std::string(dir) + "/tarvo-sim";
    }
    // Beside the running program, where every executable of the build lands.
    char self[4096] = {};
    // readlink() adds no terminating NUL, so the length it returns sets the end of the path. For
    // "/opt/b/test" the result is "/opt/b/tarvo-sim".
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n > 0) {
        std::string path(self, static_cast<size_t>(n));
        return path.substr(0, path.rfind('/')) + "/tarvo-sim";
    }
    return "tarvo-sim";
}

// Loops because write() may take only part of the data. An interrupted call is repeated; a result
// of zero counts as failure, so the loop cannot spin without progress.
bool WriteAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t w = write(fd, data.data() + done, data.size() - done);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            return false;
        }
        done += static_cast<size_t>(w);
    }
    return true;
}

} // namespace

std::unique_ptr<SimProcess> SimProcess::Start(const std::string& scenario, std::string& error,
                                              int readyTimeoutMs, const std::vector<std::string>& extraArgs) {
    std::unique_ptr<SimProcess> p(new SimProcess());
    std::string path = scenario;
    const auto first = scenario.find_first_not_of(" \t\r\n");
    if (first != std::string::npos && scenario[first] == '{') {
        char name[] = "/tmp/tarvo-sim-scenario-XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0 || !WriteAll(fd, scenario)) {
            // The message is built before close() and unlink(), which may overwrite errno. The
            // file is removed by hand here because m_TempFile is not set yet.
            error = std::string("cannot write a scenario file: ") + std::generic_category().message(errno);
            if (fd >= 0) {
                close(fd);
                unlink(name);
            }
            return nullptr;
        }
        close(fd);
        // From here on the destructor removes the file, on each failure return below as well.
        p->m_TempFile = name;
        path = name;
    }
    int in[2];
    int out[2];
    // Close-on-exec keeps these descriptors out of the new program, except for the copies dup2()
    // makes. If the child kept the write end of its own input, closing m_In would not give it an
    // end of file.
    if (pipe2(in, O_CLOEXEC) != 0) {
        error = "cannot create a pipe";
        return nullptr;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        error = "cannot create a pipe";
        return nullptr;
    }
    const std::string exe = FindExecutable();
    std::vector<std::string> args = {exe, path, "--ports", "auto"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    // The argument array is built before fork(), since the child should not allocate memory if the
    // parent has other threads. It points into the strings of args, so args must stay unchanged
    // until execv().
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        error = "cannot fork";
        for (int fd : {in[0], in[1], out[0], out[1]}) {
            close(fd);
        }
        return nullptr;
    }
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        execv(exe.c_str(), argv.data());
        // When execv() fails the child leaves without running the parent's exit handlers. Its end
        // of the output pipe closes with it, so the wait below ends early instead of using up the
        // timeout.
        _exit(127);
    }
    // The parent gives up the child's ends; with out[1] still open here, ReadLine() would not see
    // the end of file when the child dies.
    close(in[0]);
    close(out[1]);
    // Stored before the wait, so that a failed start destroys p and thereby stops and reaps the
    // child.
    p->m_Pid = pid;
    p->m_In = in[1];
    p->m_Out = out[0];
    // Keep a parent killed by a test's failure from dying on a write to an ended child.
    signal(SIGPIPE, SIG_IGN);
    // One deadline covers all the lines together, not each line separately.
    const auto deadline = Clock::now() + std::chrono::milliseconds(readyTimeoutMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        std::string line;
        if (left <= 0 || !p->ReadLine(line, static_cast<int>(left))) {
            error = "tarvo-sim (" + exe + ") did not become ready";
            return nullptr;
        }
        if (line == "ready") {
            break;
        }
        std::istringstream ss(line);
        std::string word;
        SimEndpoint e;
        std::string kind;
        ss >> word >> e.name >> kind;
        if (word != "instrument") {
            continue;
        }
        if (kind == "lan") {
            e.lan = true;
            ss >> e.address >> e.dataPort >> e.setupPort;
        } else {
            // A line such as "instrument A serial /dev/pts/4 COM3" fills ptyPath and com; "-"
            // stands for no COM port and becomes an empty string.
            ss >> e.ptyPath >> e.com;
            if (e.com == "-") {
                e.com.clear();
            }
        }
        p->m_Instruments.push_back(e);
    }
    return p;
}

SimProcess::~SimProcess() {
    Stop();
    if (!m_TempFile.empty()) {
        unlink(m_TempFile.c_str());
    }
}

// Looks in the buffer before it waits, so a second line that came with an earlier read is returned
// without another poll(). Returns false on timeout, end of file or error, and leaves an unfinished
// line in the buffer.
bool SimProcess::ReadLine(std::string& line, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto nl = m_Buffer.find('\n');
        if (nl != std::string::npos) {
            line = m_Buffer.substr(0, nl);
            m_Buffer.erase(0, nl + 1);
            return true;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || m_Out < 0) {
            return false;
        }
        pollfd pfd{m_Out, POLLIN, 0};
        const int rc = poll(&pfd, 1, static_cast<int>(left));
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        if (rc <= 0) {
            return false;
        }
        char buf[4096];
        const ssize_t n = read(m_Out, buf, sizeof(buf));
        if (n <= 0) {
            return false;
        }
        m_Buffer.append(buf, static_cast<size_t>(n));
    }
}

const SimEndpoint* SimProcess::Find(const std::string& name) const {
    for (const auto& e : m_Instruments) {
        if (e.name == name) {
            return &e;
        }
    }
    return nullptr;
}

// The lock is held from the write until the answer, so that two threads cannot take each other's
// answers. The simulator does not answer a blank line, so sending one waits out the whole timeout.
std::string SimProcess::Control(const std::string& line, int timeoutMs) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_In < 0 || !WriteAll(m_In, line + "\n")) {
        return "";
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        std::string answer;
        if (left <= 0 || !ReadLine(answer, static_cast<int>(left))) {
            return "";
        }
        // Other output lines are skipped until one starts like an answer.
        if (answer.rfind("ok", 0) == 0 || answer.rfind("error", 0) == 0) {
            return answer;
        }
    }
}

bool SimProcess::ControlOk(const std::string& line, int timeoutMs) {
    return Control(line, timeoutMs).rfind("ok", 0) == 0;
}

// Gives, for example, "COM3=/dev/pts/4,COM5=/dev/pts/5", or an empty string when no serial
// instrument names a COM port.
std::string SimProcess::SerialMap() const {
    std::string map;
    for (const auto& e : m_Instruments) {
        if (!e.lan && !e.com.empty()) {
            map += (map.empty() ? "" : ",") + e.com + "=" + e.ptyPath;
        }
    }
    return map;
}

void SimProcess::ExportEnvironment() const {
    for (const auto& e : m_Instruments) {
        if (e.lan) {
            // NOLINTNEXTLINE(concurrency-mt-unsafe): setting the engine's environment is this call's purpose
            setenv("TARVO_DATA_PORT", std::to_string(e.dataPort).c_str(), 1);
            // NOLINTNEXTLINE(concurrency-mt-unsafe)
            setenv("TARVO_SETUP_PORT", std::to_string(e.setupPort).c_str(), 1);
            // The first LAN instrument is enough, because the server binds the same data and
            // set-up port on every LAN address.
            break;
        }
    }
    const std::string map = SerialMap();
    if (!map.empty()) {
        // NOLINTNEXTLINE(concurrency-mt-unsafe)
        setenv("TARVO_SERIAL_MAP", map.c_str(), 1);
    }
}

// Reaps the child if it has ended and then forgets its pid, so that Stop() cannot signal another
// process that has been given the same number.
bool SimProcess::Running() {
    if (m_Pid <= 0) {
        return false;
    }
    int status = 0;
    const pid_t r = waitpid(m_Pid, &status, WNOHANG);
    if (r == m_Pid) {
        m_Pid = -1;
        return false;
    }
    return true;
}

// Can be called repeatedly: each step is guarded and resets its field, so the destructor may
// follow an explicit call. The input pipe closes first, which the simulator also takes as a
// request to stop.
void SimProcess::Stop() {
    if (m_In >= 0) {
        close(m_In);
        m_In = -1;
    }
    if (m_Pid > 0) {
        kill(m_Pid, SIGTERM);
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        int status = 0;
        // Polls every 10 ms for up to 5 seconds. After SIGKILL the wait blocks, so that no zombie
        // is left behind.
        while (waitpid(m_Pid, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                kill(m_Pid, SIGKILL);
                waitpid(m_Pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        m_Pid = -1;
    }
    // The output end closes last, so the child still has a reader while it shuts down.
    if (m_Out >= 0) {
        close(m_Out);
        m_Out = -1;
    }
}

} // namespace tarvo::sim
