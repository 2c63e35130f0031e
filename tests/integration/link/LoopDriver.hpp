// An event loop on a thread of its own that drives a connection's receiving, as the server's loop does.
#pragma once

#include "link/loop/LoopIo.hpp"

#include <condition_variable>
#include <kj/async-io.h>
#include <memory>
#include <mutex>
#include <thread>

namespace linktest {

// Runs a kj event loop on its own thread: the constructor returns only once that thread has
// published its inbox, and the destructor ends the loop and joins.
class LoopDriver {
public:
    LoopDriver() {
        m_thread = std::thread([this] {
            auto io = kj::setupAsyncIo();
            tarvo::link::LoopIo loop(io.unixEventPort, io.provider->getTimer());
            auto quit = kj::newPromiseAndCrossThreadFulfiller<void>();
            {
                // Both members are set under one lock, so a constructor that sees m_inbox also
                // finds m_quit ready for the destructor.
                std::lock_guard<std::mutex> lock(m_lock);
                m_inbox = loop.Inbox();
                m_quit = kj::mv(quit.fulfiller);
            }
            m_ready.notify_all();
            // Turns the event loop until the destructor fulfils the promise; loop and io are then
            // destroyed on the thread that made them.
            quit.promise.wait(io.waitScope);
        });
        std::unique_lock<std::mutex> lock(m_lock);
        m_ready.wait(lock, [this] { return m_inbox != nullptr; });
    }
    ~LoopDriver() noexcept {
        // Must come before the join, which would otherwise wait forever.
        m_quit->fulfill();
        m_thread.join();
    }
    LoopDriver(const LoopDriver&) = delete;
    LoopDriver& operator=(const LoopDriver&) = delete;

    std::shared_ptr<tarvo::link::IIoLoop> Inbox() const { return m_inbox; }

private:
    std::mutex m_lock;
    std::condition_variable m_ready;
    std::shared_ptr<tarvo::link::IIoLoop> m_inbox;
    kj::Own<kj::CrossThreadPromiseFulfiller<void>> m_quit;
    std::thread m_thread;
};

} // namespace linktest
