#pragma once
// Inside the proxy: the RPC thread that owns every connection to a server, the broker thread that
// runs event handlers, and the references to server objects that client threads hold.

#include "automation/Broker.hpp"
#include "automation/HResult.hpp"
#include "tarvo.capnp.h"

#include <atomic>
#include <capnp/rpc-twoparty.h>
#include <memory>
#include <string>

namespace tarvo::detail {

broker::LoopThread& RpcThread();
broker::LoopThread& EventThread();

// One server process and the RPC connection to it; lives on the RPC thread.
class ServerConnection {
public:
    // Activates the class (starting its server) and bootstraps the class factory; throws
    // EOleSysError with the broker's result.
    static std::shared_ptr<ServerConnection> Create(const std::string& clsid);
    ~ServerConnection();

    rpc::ClassFactory::Client& Factory() { return *m_factory; }
    bool Broken() const { return m_broken.load(); }
    void MarkBroken() { m_broken = true; }
    int Pid() const { return m_pid; }

private:
    ServerConnection() = default;

    int m_pid = -1;
    kj::Own<kj::AsyncIoStream> m_stream;
    kj::Own<capnp::TwoPartyVatNetwork> m_network;
    kj::Own<capnp::RpcSystem<capnp::rpc::twoparty::VatId>> m_rpc;
    kj::Own<rpc::ClassFactory::Client> m_factory;
    kj::Own<kj::Promise<void>> m_watch;
    std::atomic<bool> m_broken{false};
};

// A reference to one server object: the capability (touched only on the RPC thread) and the
// connection it came through.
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

// Runs an RPC on the RPC thread and waits for it. A fault the server reported becomes its HRESULT
// (with the error information set for this thread); a broken connection throws EOleSysError.
template <typename Func> HRESULT Call(ObjectRef& ref, Func&& func);

HRESULT HandleCallFailure(ObjectRef& ref, const kj::Exception& e);
// Throws EOleSysError when the object's server is known to be gone (so that a call never waits on
// a dead process).
void CheckAlive(ObjectRef& ref);

template <typename Func> HRESULT Call(ObjectRef& ref, Func&& func) {
    CheckAlive(ref);
    kj::Maybe<kj::Exception> failure;
    RpcThread().Sync([&]() -> kj::Promise<void> {
        return kj::evalNow([&] { return func(); }).catch_([&](kj::Exception&& e) { failure = kj::mv(e); });
    });
    KJ_IF_MAYBE (e, failure) {
        return HandleCallFailure(ref, *e);
    }
    return S_OK;
}

} // namespace tarvo::detail
