/*
 * Starts and stops the loop thread: the constructor returns once Run has published its event loop,
 * and the destructor ends the wait in Run, then joins.
 */
#include "proxy/RpcLoop.hpp"

namespace tarvo::detail {

RpcLoop::RpcLoop(std::string name) : m_name(std::move(name)) {
    m_thread = std::thread([this] { Run(); });
    std::unique_lock lock(m_mutex);
    m_ready.wait(lock, [this] { return m_started; });
}

RpcLoop::~RpcLoop() {
    if (m_thread.joinable()) {
        // The fulfiller belongs to the loop, so it is fulfilled on the loop's thread.
        m_executor->executeSync([this] { m_stop->fulfill(); });
        m_thread.join();
    }
}

void RpcLoop::Run() {
    auto io = kj::setupAsyncIo();
    auto stop = kj::newPromiseAndFulfiller<void>();
    {
        std::lock_guard lock(m_mutex);
        m_id = std::this_thread::get_id();
        m_executor = kj::getCurrentThreadExecutor().addRef();
        // These point at Run's locals and are valid only until its wait ends.
        m_io = io.provider.get();
        m_lowLevel = io.lowLevelProvider.get();
        m_port = &io.unixEventPort;
        m_waitScope = &io.waitScope;
        m_stop = stop.fulfiller.get();
        m_started = true;
    }
    m_ready.notify_all();
    stop.promise.wait(io.waitScope);
}

} // namespace tarvo::detail
