/*
 * Shares a small pool of RPC threads among the server connections, runs event handlers on one
 * queue thread per connection, and turns failed calls into HRESULTs or exceptions. Create
 * activates a server, takes a pool thread and builds the RPC stack there; the connection's deleter
 * tears it down on that same thread and gives the thread back. A break is noticed by the
 * disconnect watch or by a failing call, and both end in MarkBroken.
 */
#include "proxy/RpcRuntime.hpp"

#include "automation/Broker.hpp"
#include "proxy/OleServer.hpp"

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <unistd.h>

namespace tarvo {

namespace {
thread_local ErrorInfo t_errorInfo;
thread_local bool t_hasErrorInfo = false;
} // namespace

// Reading clears the flag, so a second call returns false until another call fails; info is left
// untouched then.
bool GetErrorInfo(ErrorInfo& info) {
    if (!t_hasErrorInfo) {
        return false;
    }
    info = t_errorInfo;
    t_hasErrorInfo = false;
    return true;
}

namespace detail {

// The RPC threads live as long as the process: components may be destroyed during static
// destruction and must still find theirs. Process exit closes every socket pair, which ends the
// servers. A connection goes to the thread with the fewest connections; a new thread starts only when
// every one has some, up to one per core (at most eight), so a program that talks to one instrument at
// a time keeps one thread.
namespace {
struct RpcPool {
    std::mutex mutex;
    std::vector<std::pair<broker::LoopThread*, int>> threads; // with their connections
};

RpcPool& Pool() {
    static auto* pool = new RpcPool;
    return *pool;
}
} // namespace

broker::LoopThread& TakeRpcThread() {
    auto& pool = Pool();
    // hardware_concurrency may return 0 when the count is unknown, which becomes 1; 16 cores give
    // 8.
    const std::size_t limit = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
    std::lock_guard lock(pool.mutex);
    auto fewest = std::min_element(pool.threads.begin(), pool.threads.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    // With a limit of 4, counts of 1 and 1 start a third thread, while counts of 1 and 0 reuse the
    // idle second one.
    if ((fewest == pool.threads.end() || fewest->second > 0) && pool.threads.size() < limit) {
        pool.threads.emplace_back(new broker::LoopThread("tarvo-rpc"), 0);
        // emplace_back may move the elements, so the old iterator cannot be used any more.
        fewest = pool.threads.end() - 1;
    }
    ++fewest->second;
    return *fewest->first;
}

// The thread stays in the pool, and at a count of 0 it is the first choice for the next
// connection.
void GiveBackRpcThread(broker::LoopThread& thread) {
    auto& pool = Pool();
    std::lock_guard lock(pool.mutex);
    for (auto& [t, count] : pool.threads) {
        if (t == &thread) {
            --count;
        }
    }
}

EventQueue::EventQueue() : m_state(std::make_shared<State>()) {
    // Detached: the thread owns the state with us, and ends by itself once stopped and drained.
    std::thread([state = m_state] { Run(state); }).detach();
}

// Does not join; tasks already posted still run before the thread ends.
EventQueue::~EventQueue() {
    std::lock_guard lock(m_state->mutex);
    m_state->stop = true;
    m_state->changed.notify_all();
}

void EventQueue::Post(std::function<void()> task) {
    std::lock_guard lock(m_state->mutex);
    m_state->tasks.push_back(std::move(task));
    m_state->changed.notify_all();
}

void EventQueue::Run(const std::shared_ptr<State>& state) {
    while (true) {
        std::function<void()> task;
        {
            std::unique_lock lock(state->mutex);
            state->changed.wait(lock, [&] { return state->stop || !state->tasks.empty(); });
            // An empty queue after the wait means stop was set; testing the tasks first is what
            // drains them.
            if (state->tasks.empty()) {
                return;
            }
            task = std::move(state->tasks.front());
            state->tasks.pop_front();
        }
        // Runs without the lock, so a task can post further tasks. The task is also destroyed
        // outside the lock, where it may drop the last reference to this queue's connection.
        try {
            task();
        } catch (...) {
            // A task reports its own failures; the queue goes on with the next event.
        }
    }
}

void ServerConnection::MarkBroken() {
    // Of several callers only the first goes on, so each handler is posted once.
    if (m_broken.exchange(true)) {
        return;
    }
    std::vector<std::shared_ptr<BreakHandler>> handlers;
    {
        std::lock_guard lock(m_breakMutex);
        for (auto& weak : m_breakHandlers) {
            if (auto handler = weak.lock()) {
                handlers.push_back(std::move(handler));
            }
        }
        m_breakHandlers.clear();
    }
    for (auto& handler : handlers) {
        // The task holds the handler strongly, so it can run after its registrar has let go of it.
        m_events->Post([handler] { (*handler)(); });
    }
}

void ServerConnection::OnBreak(const std::shared_ptr<BreakHandler>& handler) {
    {
        std::lock_guard lock(m_breakMutex);
        // The flag is set before MarkBroken takes this mutex: either the handler is in the list
        // when MarkBroken collects it, or the flag is seen here and the handler is posted below.
        if (!m_broken) {
            std::erase_if(m_breakHandlers, [](const auto& weak) { return weak.expired(); });
            m_breakHandlers.push_back(handler);
            return;
        }
    }
    m_events->Post([handler] { (*handler)(); });
}

std::shared_ptr<ServerConnection> ServerConnection::Create(const std::string& clsid) {
    broker::ActivatedServer server;
    std::string error;
    const HRESULT hr = broker::Activate(clsid, server, &error);
    if (FAILED(hr)) {
        throw EOleSysError("cannot create the server object " + clsid + ": " + error, hr);
    }
    broker::LoopThread& thread = TakeRpcThread();
    // The deleter runs on whichever thread drops the last reference. It reads the owner before the
    // delete, because the connection is gone afterwards.
    std::shared_ptr<ServerConnection> conn(new ServerConnection(), [](ServerConnection* c) {
        // Capabilities and the RPC system belong to the connection's RPC thread.
        broker::LoopThread& owner = c->Thread();
        owner.Sync([c] { delete c; });
        GiveBackRpcThread(owner);
    });
    conn->m_pid = server.pid;
    // Set before the setup below, since the deleter needs the thread if that setup throws.
    conn->m_thread = &thread;
    thread.Sync([&] {
        // Each layer refers to the one built before it: stream, network, RPC system, factory.
        conn->m_stream =
            thread.LowLevelIo().wrapSocketFd(server.fd, kj::LowLevelAsyncIoProvider::TAKE_OWNERSHIP);
        conn->m_network = kj::heap<capnp::TwoPartyVatNetwork>(
            *conn->m_stream, capnp::rpc::twoparty::Side::CLIENT, broker::ReaderLimits());
        conn->m_rpc =
            kj::heap<capnp::RpcSystem<capnp::rpc::twoparty::VatId>>(capnp::makeRpcClient(*conn->m_network));
        conn->m_rpc->setFlowLimit(broker::kFlowLimitWords);
        // The message builder requires its first segment to be zeroed.
        capnp::word scratch[4] = {};
        capnp::MallocMessageBuilder message(scratch);
        auto vatId = message.getRoot<capnp::rpc::twoparty::VatId>();
        vatId.setSide(capnp::rpc::twoparty::Side::SERVER);
        conn->m_factory =
            kj::heap<rpc::ClassFactory::Client>(conn->m_rpc->bootstrap(vatId).castAs<rpc::ClassFactory>());
        // A shared pointer here would form a cycle, as the connection owns the watch, and the
        // connection would never be destroyed.
        ServerConnection* raw = conn.get();
        conn->m_watch =
            kj::heap(conn->m_network->onDisconnect()
                         .then([raw] { raw->MarkBroken(); }, [raw](kj::Exception&&) { raw->MarkBroken(); })
                         .eagerlyEvaluate(nullptr));
    });
    return conn;
}

// Tears down in reverse order of construction. The watch goes first, so that closing the network
// cannot call MarkBroken on a half-destroyed connection.
ServerConnection::~ServerConnection() {
    m_watch = nullptr;
    m_factory = nullptr;
    m_rpc = nullptr;
    m_network = nullptr;
    m_stream = nullptr;
    broker::ReapLater(m_pid);
}

ObjectRef::ObjectRef(std::shared_ptr<ServerConnection> conn, capnp::Capability::Client c)
    : connection(std::move(conn)), cap(kj::heap<capnp::Capability::Client>(kj::mv(c))) {}

ObjectRef::~ObjectRef() {
    // Release the capability on its thread before the connection can go.
    connection->Thread().Sync([this] { cap = nullptr; });
}

std::shared_ptr<ObjectRef> MakeRef(const std::shared_ptr<ServerConnection>& connection,
                                   capnp::Capability::Client cap) {
    return std::make_shared<ObjectRef>(connection, kj::mv(cap));
}

void CheckAlive(ObjectRef& ref) {
    if (ref.connection->Broken()) {
        throw EOleSysError("the server process of this object is gone", RPC_S_SERVER_UNAVAILABLE);
    }
}

// Throws when the connection is lost; otherwise stores the error information and returns a failing
// HRESULT, never a success.
HRESULT HandleCallFailure(ObjectRef& ref, const kj::Exception& e) {
    const std::string text = e.getDescription().cStr();
    if (e.getType() == kj::Exception::Type::DISCONNECTED || ref.connection->Broken()) {
        // The call may notice the loss before the watch does; marking it here makes later calls
        // fail in CheckAlive.
        ref.connection->MarkBroken();
        throw EOleSysError("the server process of this object is gone: " + text, RPC_S_SERVER_UNAVAILABLE);
    }
    // A fault the server reported: "hr=0x80020009 source=Tarvo.TarvoChannel iid={...}: text".
    ErrorInfo info;
    info.hr = RPC_E_SERVERFAULT;
    info.description = text;
    if (const auto pos = text.find("hr=0x"); pos != std::string::npos) {
        // Skips the five characters of "hr=0x" and stops at the first character that is not
        // hexadecimal. A code such as 0 counts as success and is replaced below.
        info.hr = static_cast<HRESULT>(std::strtoul(text.c_str() + pos + 5, nullptr, 16));
        if (SUCCEEDED(info.hr)) {
            info.hr = RPC_E_SERVERFAULT;
        }
        const auto src = text.find(" source=", pos);
        const auto iid = text.find(" iid=", pos);
        const auto colon = text.find(": ", pos);
        // Unless all three marks are present in this order, the whole text stays as the
        // description and only the code is used.
        if (src != std::string::npos && iid != std::string::npos && colon != std::string::npos && src < iid &&
            iid < colon) {
            // The 8 and the 5 below are the lengths of " source=" and " iid=". The sample above
            // gives "Tarvo.TarvoChannel", "{...}" and "text".
            info.source = text.substr(src + 8, iid - src - 8);
            info.interfaceId = text.substr(iid + 5, colon - iid - 5);
            info.description = text.substr(colon + 2);
        }
    }
    // Call comes here after Sync has returned, so this is the client's own thread, where
    // GetErrorInfo will look.
    t_errorInfo = info;
    t_hasErrorInfo = true;
    return info.hr;
}

} // namespace detail
} // namespace tarvo
