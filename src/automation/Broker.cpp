#include "automation/Broker.hpp"

#include "automation/ClassRegistry.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <optional>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tarvo::broker {

capnp::ReaderOptions ReaderLimits() {
    capnp::ReaderOptions options;
    options.traversalLimitInWords = kTraversalLimitWords;
    options.nestingLimit = kNestingLimit;
    return options;
}

LoopThread::LoopThread(std::string name) : m_name(std::move(name)) {
    m_thread = std::thread([this] { Run(); });
    std::unique_lock lock(m_mutex);
    m_ready.wait(lock, [this] { return m_started; });
}

LoopThread::~LoopThread() {
    if (m_thread.joinable()) {
        m_executor->executeSync([this] { m_stop->fulfill(); });
        m_thread.join();
    }
}

void LoopThread::Run() {
    // Named, so that a look at the process's thread list tells what its threads are.
    ::pthread_setname_np(::pthread_self(), m_name.substr(0, 15).c_str());
    auto io = kj::setupAsyncIo();
    auto stop = kj::newPromiseAndFulfiller<void>();
    {
        std::lock_guard lock(m_mutex);
        m_id = std::this_thread::get_id();
        m_executor = kj::getCurrentThreadExecutor().addRef();
        m_io = io.provider.get();
        m_lowLevel = io.lowLevelProvider.get();
        m_waitScope = &io.waitScope;
        m_stop = stop.fulfiller.get();
        m_started = true;
    }
    m_ready.notify_all();
    stop.promise.wait(io.waitScope);
}

namespace {

void SetError(std::string* error, std::string text) {
    if (error != nullptr) {
        *error = std::move(text);
    }
}

// A path's components, empty ones and "." left out.
std::deque<std::string> Components(const std::string& path) {
    std::deque<std::string> parts;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        const std::size_t end = std::min(path.find('/', pos), path.size());
        std::string part = path.substr(pos, end - pos);
        if (!part.empty() && part != ".") {
            parts.push_back(std::move(part));
        }
        pos = end + 1;
    }
    return parts;
}

// The directories walked so far, each open (O_PATH) and checked; the last one is where the walk is.
class DirectoryStack {
public:
    ~DirectoryStack() { Reset(); }
    void Reset() {
        for (const auto& [fd, path] : m_dirs) {
            ::close(fd);
        }
        m_dirs.clear();
    }
    void Push(int fd, std::string path) { m_dirs.emplace_back(fd, std::move(path)); }
    void Pop() {
        if (m_dirs.size() > 1) { // ".." of the root is the root
            ::close(m_dirs.back().first);
            m_dirs.pop_back();
        }
    }
    int Fd() const { return m_dirs.back().first; }
    std::string Child(const std::string& name) const {
        const std::string& dir = m_dirs.back().second;
        return (dir == "/" ? "" : dir) + "/" + name;
    }

private:
    std::vector<std::pair<int, std::string>> m_dirs;
};

constexpr int kMaxSymbolicLinks = 40; // as the kernel allows

// Why a node (`last`: the executable itself) may not stand on the way to what we start, or nothing
// when it may. Another user who could replace the node, or an entry of a directory, could
// run a program of their own with our rights.
std::optional<std::string> Untrusted(const struct stat& st, bool last) {
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        return "owned by another user (uid " + std::to_string(st.st_uid) + ")";
    }
    if (S_ISLNK(st.st_mode)) {
        return std::nullopt; // followed; its target is walked and checked in turn
    }
    const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (last) {
        if (!S_ISREG(st.st_mode)) {
            return std::string("not a regular file");
        }
        if (othersWrite) {
            return std::string("writable by group or others");
        }
        return std::nullopt;
    }
    if (!S_ISDIR(st.st_mode)) {
        return std::string("not a directory");
    }
    // In a sticky directory others may add entries but never rename or remove ours (or root's),
    // and every entry on the way is checked to be ours or root's.
    if (othersWrite && (st.st_mode & S_ISVTX) == 0) {
        return std::string("a directory writable by group or others and not sticky");
    }
    return std::nullopt;
}

} // namespace

int OpenTrustedExecutable(const std::string& path, std::string* error) {
    const std::string refused = path + ": not a trustworthy executable: ";
    if (path.empty() || path[0] != '/') {
        SetError(error, refused + "not an absolute path");
        return -1;
    }
    DirectoryStack dirs;
    auto openRoot = [&]() {
        dirs.Reset();
        const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        struct stat st {};
        if (root < 0 || ::fstat(root, &st) != 0) {
            SetError(error, refused + "/: " + ErrnoText(errno));
            if (root >= 0) {
                ::close(root);
            }
            return false;
        }
        dirs.Push(root, "/");
        if (auto why = Untrusted(st, false)) {
            SetError(error, refused + "/: " + *why);
            return false;
        }
        return true;
    };
    if (!openRoot()) {
        return -1;
    }
    std::deque<std::string> parts = Components(path);
    int links = 0;
    while (!parts.empty()) {
        const std::string name = parts.front();
        parts.pop_front();
        if (name == "..") {
            dirs.Pop();
            continue;
        }
        const std::string shown = dirs.Child(name);
        const int fd = ::openat(dirs.Fd(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            SetError(error, refused + shown + ": " + ErrnoText(errno));
            if (fd >= 0) {
                ::close(fd);
            }
            return -1;
        }
        const bool last = parts.empty();
        if (auto why = Untrusted(st, last)) {
            SetError(error, refused + shown + ": " + *why);
            ::close(fd);
            return -1;
        }
        if (S_ISLNK(st.st_mode)) {
            // A link in a checked directory was made by us or root: follow it, checking its target.
            char target[PATH_MAX];
            const ssize_t n = ::readlinkat(fd, "", target, sizeof target);
            ::close(fd);
            if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target || ++links > kMaxSymbolicLinks) {
                SetError(error, refused + shown + ": " + (n <= 0 ? ErrnoText(errno) : ErrnoText(ELOOP)));
                return -1;
            }
            const std::string to(target, static_cast<std::size_t>(n));
            auto more = Components(to);
            parts.insert(parts.begin(), more.begin(), more.end());
            if (to[0] == '/' && !openRoot()) {
                return -1;
            }
            continue;
        }
        if (last) {
            return fd;
        }
        dirs.Push(fd, shown);
    }
    SetError(error, refused + "not a regular file");
    return -1;
}

HRESULT StartServer(int executable, const std::vector<std::string>& args, ActivatedServer& out,
                    std::string* error) {
    const std::string shown = args.empty() ? std::string("server") : args[0];
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        SetError(error, std::string("socketpair: ") + ErrnoText(errno));
        return CO_E_SERVER_EXEC_FAILURE;
    }
    // The child tells a failed exec through this pipe; a successful one closes it unwritten.
    int status[2];
    if (::pipe2(status, O_CLOEXEC) != 0) {
        SetError(error, std::string("pipe: ") + ErrnoText(errno));
        ::close(pair[0]);
        ::close(pair[1]);
        return CO_E_SERVER_EXEC_FAILURE;
    }

    // Everything the child needs is made here: after fork it may only make system calls.
    std::vector<std::string> env;
    const std::string prefix = std::string(kBrokerFdVariable) + "=";
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) {
            env.emplace_back(*e);
        }
    }
    // The server gets its end as descriptor 3.
    constexpr int kServerFd = 3;
    constexpr int kExecutableFd = 4;
    constexpr int kStatusFd = 5;
    constexpr int kFirstFree = 10;
    env.push_back(prefix + std::to_string(kServerFd));
    std::vector<char*> envp;
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> argStore(args);
    std::vector<char*> argv;
    for (auto& a : argStore) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid == 0) {
        // Out of the way of the numbers they go to, then to their places (dup2 clears
        // close-on-exec). Standard input and output on /dev/null, so that the server never mixes
        // into the client's terminal output. Only these descriptors reach the server: whatever
        // else the client holds open without close-on-exec (its files, sockets, other servers'
        // ends) is none of its business.
        const int sock = ::fcntl(pair[1], F_DUPFD, kFirstFree);
        const int exe = ::fcntl(executable, F_DUPFD, kFirstFree);
        const int report = ::fcntl(status[1], F_DUPFD_CLOEXEC, kFirstFree);
        int failure = 0;
        if (sock < 0 || exe < 0 || report < 0 || ::dup2(sock, kServerFd) < 0 ||
            ::dup2(exe, kExecutableFd) < 0 || ::dup3(report, kStatusFd, O_CLOEXEC) < 0) {
            failure = errno;
            [[maybe_unused]] const ssize_t told = ::write(status[1], &failure, sizeof failure);
            ::_exit(127);
        }
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
        }
        ::close_range(kStatusFd + 1, ~0U, 0);
        // Start exactly the file that was checked, never whatever its path names by now.
        ::fcntl(kExecutableFd, F_SETFD, FD_CLOEXEC);
        ::fexecve(kExecutableFd, argv.data(), envp.data());
        if (errno == ENOENT) {
            // An interpreter script: the interpreter reads it through /dev/fd/4, which must stay open.
            ::fcntl(kExecutableFd, F_SETFD, 0);
            ::fexecve(kExecutableFd, argv.data(), envp.data());
        }
        failure = errno;
        [[maybe_unused]] const ssize_t told = ::write(kStatusFd, &failure, sizeof failure);
        ::_exit(127);
    }
    const int forkError = errno;
    ::close(pair[1]);
    ::close(status[1]);
    if (pid < 0) {
        ::close(status[0]);
        ::close(pair[0]);
        SetError(error, shown + ": fork: " + ErrnoText(forkError));
        return CO_E_SERVER_EXEC_FAILURE;
    }
    int failure = 0;
    ssize_t n = 0;
    do {
        n = ::read(status[0], &failure, sizeof failure);
    } while (n < 0 && errno == EINTR);
    ::close(status[0]);
    if (n != 0) {
        ::close(pair[0]);
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        SetError(error, shown + ": " + ErrnoText(n == sizeof failure ? failure : EIO));
        return CO_E_SERVER_EXEC_FAILURE;
    }
    out.pid = pid;
    out.fd = pair[0];
    return S_OK;
}

HRESULT Activate(const std::string& clsidOrProgId, ActivatedServer& out, std::string* error) {
    ClassRegistry registry;
    auto entry = registry.Lookup(clsidOrProgId, error);
    if (!entry) {
        return REGDB_E_CLASSNOTREG;
    }
    std::vector<std::string> args = ClassRegistry::SplitCommand(entry->localServer32);
    if (args.empty() || args[0].empty() || args[0][0] != '/') {
        SetError(error, "local server is not an absolute path");
        return REGDB_E_CLASSNOTREG;
    }
    // What we start runs with our rights: it is opened once, checked on that descriptor with every
    // directory on its way, and that very file is started.
    const int executable = OpenTrustedExecutable(args[0], error);
    if (executable < 0) {
        return CO_E_SERVER_EXEC_FAILURE;
    }
    const HRESULT hr = StartServer(executable, args, out, error);
    ::close(executable);
    return hr;
}

void ReapLater(pid_t pid) {
    if (pid <= 0) {
        return;
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) != 0) {
        return;
    }
    std::thread([pid] {
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

int ActivationTimeoutSeconds() {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in the programs sets it
    const char* text = std::getenv(kActivationTimeoutVariable);
    if (text == nullptr || *text == '\0') {
        return kActivationTimeoutSeconds;
    }
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return *end == '\0' && value >= 1 && value <= kActivationTimeoutSeconds ? static_cast<int>(value)
                                                                            : kActivationTimeoutSeconds;
}

} // namespace tarvo::broker
