#pragma once
// The server module of TarvoServer: its three classes, the count of live objects and locks, the
// registration, and the main thread's event loop that serves the one client connection.
//
// Threads: the main thread runs the RPC event loop and owns every automation object. The link
// operations of the process run one at a time, in the order their calls arrived (InOrder), which keeps
// the objects' calls one at a time as in a single-threaded apartment. Those that never wait (getters,
// setters, the module table) run on the loop itself; reads and writes run there too and wait for frames
// and credits as promises (link/loop/LoopWait.hpp). The connection's incoming traffic and its keep-alive
// run on the loop as well (link/loop/LoopIo.hpp), so a reply completes its waiting read there. What blocks
// inside the engine for long (connect and disconnect, opening and closing units) runs on the link
// thread (OnLink) while the loop awaits it and keeps serving calls and events. The link engine's own
// threads reach the objects through the main thread's executor.

#include "automation/Broker.hpp"
#include "automation/ClassRegistry.hpp"
#include "base/HResult.hpp"
#include "link/IoLoop.hpp"

#include <functional>
#include <kj/async.h>
#include <kj/timer.h>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace tarvo::link {
class LoopIo;
}

namespace tarvo::server {

struct Switches {
    bool regServer = false;
    bool unregServer = false;
    bool automation = false;
    bool embedding = false;
    bool help = false;                  // "--help", "-h", "/?"
    bool version = false;               // "--version"
    std::optional<std::string> unknown; // the first argument that is none of these
};

// "REGSERVER", "UNREGSERVER", "AUTOMATION", "EMBEDDING" with a leading "-" or "/", any letter
// case, anywhere on the command line; anything else is kept as unknown.
Switches ParseSwitches(int argc, const char* const* argv);

// What the command line takes, for --help and a wrong command line.
extern const char* const kServerUsage;

// The full path of the running executable.
std::string ExecutablePath();

class ServerModule {
public:
    static ServerModule& Instance();

    void Init(const Switches& switches);
    const Switches& GetSwitches() const { return m_switches; }

    // Registration of the three classes in the per-user class registry; false with the reason traced.
    bool Register(std::string* error = nullptr);
    // The entries of the server's three classes for a start command, and their registration for an
    // executable in a given registry (the system registry of an installation is written this way).
    static std::vector<ClassEntry> ClassEntries(const std::string& command);
    static bool RegisterIn(ClassRegistry& registry, const std::string& executable,
                           std::string* why = nullptr);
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

    // Runs `func` (which may return a promise) on the loop once every link operation that arrived
    // before it has finished; the next one starts when its promise is done or dropped.
    template <typename Func> auto InOrder(Func&& func) {
        auto turn = kj::newPromiseAndFulfiller<void>();
        kj::Promise<void> previous = kj::mv(m_tail);
        m_tail = kj::mv(turn.promise);
        return previous.then(std::forward<Func>(func))
            .attach(kj::defer([next = kj::mv(turn.fulfiller)]() mutable { next->fulfill(); }));
    }
    // Runs `func` on the link thread, in order as InOrder; the promise resolves on the loop.
    template <typename Func> auto OnLink(Func&& func) {
        return InOrder([this, func = std::forward<Func>(func)]() mutable { return LinkNow(kj::mv(func)); });
    }
    // Runs `func` on the link thread at once, for an operation that already has its turn. Once the link
    // thread has ended (which Run allows only after every object and its clean-up are gone) the work
    // fails instead of reaching into a released thread.
    template <typename Func> auto LinkNow(Func&& func) {
        using Result = decltype(m_link->Executor().executeAsync(std::forward<Func>(func)));
        if (!m_link) {
            return Result(KJ_EXCEPTION(DISCONNECTED, "the server's link thread has ended"));
        }
        return Detached(m_link->Executor().executeAsync(std::forward<Func>(func)));
    }
    kj::Timer& Timer() const { return *m_timer; }
    // What a connection is given to receive on this loop instead of on a loop thread of its own (none
    // before Run).
    std::shared_ptr<link::IIoLoop> IoLoop() const;
    const kj::Executor& MainExecutor() const { return *m_mainExecutor; }
    // Keeps work alive that must finish although its requester is gone (object destruction).
    void Track(kj::Promise<void> work);

private:
    ServerModule() = default;
    // Work on the link thread, kept until it ends; the caller may drop the promise it gets at any time.
    // Dropping the link thread's own promise while its work runs would make the loop wait inside the
    // event library until that work ends, turning nothing meanwhile, and that work may itself wait for
    // a reply that only the loop receives (a connect reading the directory, a channel's open or close)
    // or for the loop to let go of the connection (CTarvoInstr::Close): the two would wait for each
    // other until the work's time-out.
    template <typename T> kj::Promise<T> Detached(kj::Promise<T> work) {
        auto paf = kj::newPromiseAndFulfiller<T>();
        auto result = std::make_shared<kj::Own<kj::PromiseFulfiller<T>>>(kj::mv(paf.fulfiller));
        if constexpr (std::is_void_v<T>) {
            Track(work.then([result] { (*result)->fulfill(); },
                            [result](kj::Exception&& e) { (*result)->reject(kj::mv(e)); }));
        } else {
            Track(work.then([result](T value) { (*result)->fulfill(kj::mv(value)); },
                            [result](kj::Exception&& e) { (*result)->reject(kj::mv(e)); }));
        }
        return kj::mv(paf.promise);
    }
    // Resolves once no object is left and every piece of tracked work (the objects' link clean-up
    // among it) has finished.
    kj::Promise<void> Drained();

    Switches m_switches;
    long m_count = 0;
    bool m_instrumentTaken = false;
    std::unique_ptr<broker::LoopThread> m_link;
    std::unique_ptr<link::LoopIo> m_io;
    kj::Own<const kj::Executor> m_mainExecutor;
    kj::Timer* m_timer = nullptr;
    kj::Promise<void> m_tail = kj::READY_NOW; // the end of the link operations in order
    kj::Own<kj::PromiseFulfiller<void>> m_quit;
    kj::Own<kj::PromiseFulfiller<void>> m_idle; // the last object went (see Drained)
    kj::Own<kj::TaskSet> m_tasks;
    kj::Own<kj::TaskSet::ErrorHandler> m_taskErrors;
};

} // namespace tarvo::server
