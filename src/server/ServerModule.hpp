#pragma once
// The server module of TarvoServer: its three classes, the count of live objects and locks, the
// registration, and the main thread's event loop that serves the one client connection.
//
// Threads: the main thread runs the RPC event loop and owns every automation object. Link engine
// operations may block (connect, reads with a time-out, closing a channel whose delivery thread is
// firing an event into the main thread), so the objects run them on the link thread and await the
// result; the main thread keeps serving calls and events meanwhile. All link operations of a process
// run on that one thread, in the order the calls arrived, which keeps the objects' calls one at a
// time as in a single-threaded apartment. The link engine's own threads reach the objects through
// the main thread's executor.

#include "automation/Broker.hpp"
#include "automation/HResult.hpp"

#include <functional>
#include <kj/async.h>
#include <memory>
#include <string>

namespace tarvo::server {

struct Switches {
    bool regServer = false;
    bool unregServer = false;
    bool automation = false;
    bool embedding = false;
};

// "REGSERVER", "UNREGSERVER", "AUTOMATION", "EMBEDDING" with a leading "-" or "/", any letter
// case, anywhere on the command line.
Switches ParseSwitches(int argc, const char* const* argv);

// The application directory: $MLIFT_HOME, else ~/.local/share/mlift (created on first use).
std::string ApplicationDirectory();
// The full path of the running executable.
std::string ExecutablePath();

class ServerModule {
public:
    static ServerModule& Instance();

    void Init(const Switches& switches);
    const Switches& GetSwitches() const { return m_switches; }

    // Registration of the three classes in the per-user class registry; false with the reason traced.
    bool Register(std::string* error = nullptr);
    bool Unregister(std::string* error = nullptr);

    // Serves the client on the descriptor the broker handed over until the last object is released
    // (with "AUTOMATION") or the client's connection breaks. False when there is no client connection.
    bool Run();

    // Object and lock counting: the last release ends the loop when started with "AUTOMATION".
    void Lock();
    void Unlock();
    long Count() const { return m_count; }

    // The instrument class is published for single use: true for the first activation only.
    bool TakeInstrumentActivation();

    // Runs `func` on the link thread; the promise resolves on the main thread with its result.
    template <typename Func> auto OnLink(Func&& func) {
        return m_link->Executor().executeAsync(std::forward<Func>(func));
    }
    const kj::Executor& MainExecutor() const { return *m_mainExecutor; }
    // Keeps work alive that must finish although its requester is gone (object destruction).
    void Track(kj::Promise<void> work);

private:
    ServerModule() = default;

    Switches m_switches;
    long m_count = 0;
    bool m_instrumentTaken = false;
    std::unique_ptr<broker::LoopThread> m_link;
    kj::Own<const kj::Executor> m_mainExecutor;
    kj::Own<kj::PromiseFulfiller<void>> m_quit;
    kj::Own<kj::TaskSet> m_tasks;
    kj::Own<kj::TaskSet::ErrorHandler> m_taskErrors;
};

} // namespace tarvo::server
