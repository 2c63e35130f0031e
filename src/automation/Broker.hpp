#pragma once
// The broker layer that stands where the platform's object broker stood: limits every RPC
// connection runs with, threads that own an event loop and take calls from other threads, and the
// activation of a registered server over a socket pair.

#include "base/HResult.hpp"

#include <capnp/message.h>
#include <condition_variable>
#include <kj/async-io.h>
#include <kj/async.h>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <type_traits>
#include <vector>

namespace tarvo::broker {

template <typename T> struct IsKjPromise : std::false_type {};
template <typename T> struct IsKjPromise<kj::Promise<T>> : std::true_type {};

// Every message that crosses the socket pair is untrusted. Both sides read with these limits: a
// message beyond them fails to decode and ends that connection, never the process.
constexpr std::uint64_t kTraversalLimitWords = 4u << 20; // 32 MiB of message data
constexpr int kNestingLimit = 32;
// Calls in flight that one side accepts before it stops reading (the library default is unlimited).
constexpr std::size_t kFlowLimitWords = 2u << 20; // 16 MiB

capnp::ReaderOptions ReaderLimits();

// The environment variable through which a started server learns the descriptor of its end of the
// socket pair.
constexpr const char* kBrokerFdVariable = "TARVO_BROKER_FD";

// A thread that owns a KJ event loop with asynchronous I/O and runs functions posted to it from
// other threads (its executor). The thread stops in the destructor; work that must end on the
// thread (capabilities, RPC systems) is dropped there by the code that made it, before.
class LoopThread {
public:
    explicit LoopThread(std::string name);
    ~LoopThread();
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    const kj::Executor& Executor() const { return *m_executor; }
    // Valid only on the loop thread.
    kj::AsyncIoProvider& Io() const { return *m_io; }
    kj::LowLevelAsyncIoProvider& LowLevelIo() const { return *m_lowLevel; }
    bool OnThisThread() const { return std::this_thread::get_id() == m_id; }

    // Runs `func` on the loop thread and waits for its result (its promise's result, if it returns
    // one). Runs it inline when called on the loop thread itself.
    template <typename Func> auto Sync(Func&& func) const {
        if (OnThisThread()) {
            return RunInline(std::forward<Func>(func));
        }
        return m_executor->executeSync(std::forward<Func>(func));
    }

private:
    template <typename Func> auto RunInline(Func&& func) const {
        using R = decltype(func());
        if constexpr (IsKjPromise<R>::value) {
            return func().wait(*m_waitScope);
        } else {
            return func();
        }
    }

    void Run();

    std::string m_name;
    std::thread m_thread;
    std::thread::id m_id;
    kj::Own<const kj::Executor> m_executor;
    kj::AsyncIoProvider* m_io = nullptr;
    kj::LowLevelAsyncIoProvider* m_lowLevel = nullptr;
    kj::WaitScope* m_waitScope = nullptr;
    kj::PromiseFulfiller<void>* m_stop = nullptr;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    bool m_started = false;
};

// A started server: its process and the client's end of the socket pair.
struct ActivatedServer {
    pid_t pid = -1;
    int fd = -1;
};

// Opens the executable at the absolute `path` once (O_PATH, close-on-exec) and checks it on that
// descriptor: a regular file owned by us or root that group and others cannot write, reached through
// directories each owned by us or root and not writable by group or others unless sticky (symbolic
// links on the way are followed, each checked the same way). The descriptor, or -1 with the path and
// the reason in `error`.
int OpenTrustedExecutable(const std::string& path, std::string* error = nullptr);

// Starts the program open on `executable` (fexecve: exactly that file, whatever its path names by
// now) with `args` and one end of a new socket pair. CO_E_SERVER_EXEC_FAILURE, with the reason,
// when it cannot be started.
HRESULT StartServer(int executable, const std::vector<std::string>& args, ActivatedServer& out,
                    std::string* error = nullptr);

// Looks the class up in the per-user registry and starts its local server with its registered
// command, handing it one end of a new socket pair. REGDB_E_CLASSNOTREG for a class that is not
// (trustworthily) registered, CO_E_SERVER_EXEC_FAILURE when the server cannot be started.
HRESULT Activate(const std::string& clsidOrProgId, ActivatedServer& out, std::string* error = nullptr);

// How long a started server has to answer its first request; a program that never answers fails the
// activation with CO_E_SERVER_EXEC_FAILURE instead of blocking the client for ever.
constexpr int kActivationTimeoutSeconds = 30;
// Names a shorter wait (1 to kActivationTimeoutSeconds seconds) for that first answer. Only for tests,
// which would otherwise wait out the full time to see a program that never answers; unset or invalid, the
// wait is the full one.
constexpr const char* kActivationTimeoutVariable = "TARVO_ACTIVATION_TIMEOUT_S";
// The wait for a started server's first answer, in seconds, read from the variable above at each call.
int ActivationTimeoutSeconds();

// Reaps a server process without blocking the caller (a short-lived thread waits for it).
void ReapLater(pid_t pid);

} // namespace tarvo::broker
