#pragma once
// The proxy's RPC thread: a thread that owns a KJ event loop with asynchronous I/O and runs calls that
// the client's threads hand to it. Unlike the broker's loop threads it also gives its event port to the
// connections it carries, whose streams watch their sockets directly (`SocketStream`).

#include "automation/Broker.hpp"

#include <condition_variable>
#include <kj/async-io.h>
#include <kj/async-unix.h>
#include <kj/async.h>
#include <mutex>
#include <string>
#include <thread>

namespace tarvo::detail {

class RpcLoop {
public:
    explicit RpcLoop(std::string name);
    ~RpcLoop();
    RpcLoop(const RpcLoop&) = delete;
    RpcLoop& operator=(const RpcLoop&) = delete;

    const kj::Executor& Executor() const { return *m_executor; }
    // Valid only on the loop thread.
    kj::AsyncIoProvider& Io() const { return *m_io; }
    kj::LowLevelAsyncIoProvider& LowLevelIo() const { return *m_lowLevel; }
    kj::UnixEventPort& EventPort() const { return *m_port; }
    bool OnThisThread() const { return std::this_thread::get_id() == m_id; }

    // Runs `func` on the loop thread and waits for its result (its promise's result, if it returns
    // one); inline when called on the loop thread itself. The caller sleeps on one futex until the
    // loop has the answer; the loop is woken through its event port's eventfd.
    template <typename Func> auto Sync(Func&& func) const {
        if (OnThisThread()) {
            using R = decltype(func());
            if constexpr (broker::IsKjPromise<R>::value) {
                return func().wait(*m_waitScope);
            } else {
                return func();
            }
        }
        return m_executor->executeSync(std::forward<Func>(func));
    }

private:
    void Run();

    std::string m_name;
    std::thread m_thread;
    std::thread::id m_id;
    kj::Own<const kj::Executor> m_executor;
    kj::AsyncIoProvider* m_io = nullptr;
    kj::LowLevelAsyncIoProvider* m_lowLevel = nullptr;
    kj::UnixEventPort* m_port = nullptr;
    kj::WaitScope* m_waitScope = nullptr;
    kj::PromiseFulfiller<void>* m_stop = nullptr;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    bool m_started = false;
};

} // namespace tarvo::detail
