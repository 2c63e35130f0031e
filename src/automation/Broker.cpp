#include "automation/Broker.hpp"

#include "automation/ClassRegistry.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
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

HRESULT Activate(const std::string& clsidOrProgId, ActivatedServer& out, std::string* error) {
    ClassRegistry registry;
    auto entry = registry.Lookup(clsidOrProgId, error);
    if (!entry) {
        return REGDB_E_CLASSNOTREG;
    }
    std::vector<std::string> args = ClassRegistry::SplitCommand(entry->localServer32);
    if (args.empty() || args[0].empty() || args[0][0] != '/') {
        if (error != nullptr) {
            *error = "local server is not an absolute path";
        }
        return REGDB_E_CLASSNOTREG;
    }
    // What we start runs with our rights: it must be ours (or the system's) and nobody else may be
    // able to change it.
    struct stat st {};
    if (::stat(args[0].c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_uid != ::geteuid() && st.st_uid != 0) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
        ::access(args[0].c_str(), X_OK) != 0) {
        if (error != nullptr) {
            *error = args[0] + ": not a trustworthy executable";
        }
        return CO_E_SERVER_EXEC_FAILURE;
    }

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        if (error != nullptr) {
            *error = std::string("socketpair: ") + ErrnoText(errno);
        }
        return CO_E_SERVER_EXEC_FAILURE;
    }
    // The server gets its end as descriptor 3 (dup2 clears close-on-exec), standard input and
    // output on /dev/null so that it never mixes into the client's terminal output.
    constexpr int kServerFd = 3;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pair[1], kServerFd);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // Only the broker's descriptor reaches the server: whatever else the client holds open without
    // close-on-exec (its files, sockets, other servers' ends) is none of the server's business.
    posix_spawn_file_actions_addclosefrom_np(&actions, kServerFd + 1);

    std::vector<std::string> env;
    const std::string prefix = std::string(kBrokerFdVariable) + "=";
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) {
            env.emplace_back(*e);
        }
    }
    env.push_back(prefix + std::to_string(kServerFd));
    std::vector<char*> envp;
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pair[1]);
    if (rc != 0) {
        ::close(pair[0]);
        if (error != nullptr) {
            *error = args[0] + ": " + ErrnoText(rc);
        }
        return CO_E_SERVER_EXEC_FAILURE;
    }
    out.pid = pid;
    out.fd = pair[0];
    return S_OK;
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

} // namespace tarvo::broker
