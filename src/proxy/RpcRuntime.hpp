#pragma once
// Inside the proxy: the RPC threads that own the connections to the servers (each connection belongs
// to one of them), the event queues that run event handlers (one per server connection), and the
// references to server objects that client threads hold.

#include "automation/Broker.hpp"
#include "base/HResult.hpp"
#include "tarvo.capnp.h"

#include <atomic>
#include <capnp/rpc-twoparty.h>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarvo::detail {

// The RPC thread for a new connection, and back from a connection that went. A few threads share the
// connections: each message to or from a server costs its thread wake-ups of both processes, and a lab
// of dozens of instruments connecting at once would otherwise queue all their calls behind one thread.
broker::LoopThread& TakeRpcThread();
void GiveBackRpcThread(broker::LoopThread& thread);

// A thread of its own that runs event handlers one after the other, in the order the events came.
// Every server connection has one, so that a slow handler holds back only the events of its own
// instrument. The thread never waits for the RPC thread while the RPC thread could wait for it:
// results travel back through cross-thread fulfillers, and stopping the queue does not join the
// thread (a handler may be the one that drops the last reference to its own connection).
class EventQueue {
public:
    EventQueue();
    ~EventQueue();
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    // Runs `func` on the queue's thread; the promise belongs to the calling thread's event loop and
    // resolves with the result (or the exception) of `func`.
    template <typename T> kj::Promise<T> Post(std::function<T()> func);
    // Runs `task` on the queue's thread; nobody waits for it.
    void Post(std::function<void()> task);

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<std::function<void()>> tasks;
        bool stop = false;
    };
    static void Run(const std::shared_ptr<State>& state);

    std::shared_ptr<State> m_state;
};

template <typename T> kj::Promise<T> EventQueue::Post(std::function<T()> func) {
    auto paf = kj::newPromiseAndCrossThreadFulfiller<T>();
    auto fulfiller = std::make_shared<kj::Own<kj::CrossThreadPromiseFulfiller<T>>>(kj::mv(paf.fulfiller));
    Post(std::function<void()>([fulfiller, func = std::move(func)] {
        try {
            (*fulfiller)->fulfill(func());
        } catch (const std::exception& e) {
            (*fulfiller)->reject(KJ_EXCEPTION(FAILED, "event handler failed", e.what()));
        } catch (...) {
            (*fulfiller)->reject(KJ_EXCEPTION(FAILED, "event handler failed"));
        }
    }));
    return kj::mv(paf.promise);
}

// One server process and the RPC connection to it; lives on the RPC thread.
class ServerConnection {
public:
    // Activates the class (starting its server) and bootstraps the class factory; throws
    // EOleSysError with the broker's result.
    static std::shared_ptr<ServerConnection> Create(const std::string& clsid);
    ~ServerConnection();

    rpc::ClassFactory::Client& Factory() { return *m_factory; }
    // The thread that owns this connection and every capability that came through it.
    broker::LoopThread& Thread() const { return *m_thread; }
    bool Broken() const { return m_broken.load(); }
    // Marks the connection broken; the first time, runs every break handler still alive on the
    // event queue.
    void MarkBroken();
    int Pid() const { return m_pid; }
    const std::shared_ptr<EventQueue>& Events() const { return m_events; }

    // A handler to run on the event queue when the connection breaks (at once when it is broken
    // already). The connection holds it weakly: whoever registers it keeps it alive.
    using BreakHandler = std::function<void()>;
    void OnBreak(const std::shared_ptr<BreakHandler>& handler);

private:
    ServerConnection() = default;

    int m_pid = -1;
    broker::LoopThread* m_thread = nullptr; // lives as long as the process
    kj::Own<kj::AsyncIoStream> m_stream;
    kj::Own<capnp::TwoPartyVatNetwork> m_network;
    kj::Own<capnp::RpcSystem<capnp::rpc::twoparty::VatId>> m_rpc;
    kj::Own<rpc::ClassFactory::Client> m_factory;
    kj::Own<kj::Promise<void>> m_watch;
    std::shared_ptr<EventQueue> m_events = std::make_shared<EventQueue>();
    std::atomic<bool> m_broken{false};
    std::mutex m_breakMutex;
    std::vector<std::weak_ptr<BreakHandler>> m_breakHandlers;
};

// A reference to one server object: the capability (touched only on its connection's RPC thread) and
// the connection it came through.
struct ObjectRef {
    ObjectRef(std::shared_ptr<ServerConnection> connection, capnp::Capability::Client cap);
    ~ObjectRef();
    ObjectRef(const ObjectRef&) = delete;
    ObjectRef& operator=(const ObjectRef&) = delete;

    std::shared_ptr<ServerConnection> connection;
    kj::Own<capnp::Capability::Client> cap;

    template <typename T> typename T::Client As() { return cap->castAs<T>(); }
};

// Makes a reference from a capability received on the RPC thread; null for a null capability.
std::shared_ptr<ObjectRef> MakeRef(const std::shared_ptr<ServerConnection>& connection,
                                   capnp::Capability::Client cap);

// Runs an RPC on the object's RPC thread and waits for it. A fault the server reported becomes its HRESULT
// (with the error information set for this thread); a broken connection throws EOleSysError.
template <typename Func> HRESULT Call(ObjectRef& ref, Func&& func);

HRESULT HandleCallFailure(ObjectRef& ref, const kj::Exception& e);
// Throws EOleSysError when the object's server is known to be gone (so that a call never waits on
// a dead process).
void CheckAlive(ObjectRef& ref);

template <typename Func> HRESULT Call(ObjectRef& ref, Func&& func) {
    CheckAlive(ref);
    kj::Maybe<kj::Exception> failure;
    ref.connection->Thread().Sync([&]() -> kj::Promise<void> {
        return kj::evalNow([&] { return func(); }).catch_([&](kj::Exception&& e) { failure = kj::mv(e); });
    });
    KJ_IF_MAYBE (e, failure) {
        return HandleCallFailure(ref, *e);
    }
    return S_OK;
}

} // namespace tarvo::detail
