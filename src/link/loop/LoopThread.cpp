/*
 * Runs a KJ event loop with a LoopIo on its own thread and gives other threads the inbox to it.
 * The constructor starts Run and blocks until Run has published the inbox and the quit fulfiller,
 * or has failed. Run then waits on the quit promise, which the destructor fulfills before it joins
 * the thread. The fields both threads touch are guarded by m_Lock.
 */
#include "link/loop/LoopThread.hpp"

#include "link/Tracer.hpp"
#include "link/loop/LoopIo.hpp"

#include <kj/async-io.h>
#include <pthread.h>

namespace tarvo::link {

TLoopThread::TLoopThread() {
    m_Thread = std::thread([this] { Run(); });
    std::unique_lock<std::mutex> lock(m_Lock);
    m_ReadyCond.wait(lock, [this] { return m_bReady; });
}

TLoopThread::~TLoopThread() noexcept {
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        if (m_pQuit) {
            m_pQuit->fulfill();
            m_pQuit = nullptr;
        }
    }
    if (m_Thread.get_id() == std::this_thread::get_id()) {
        m_Thread.detach(); // the loop's own thread cannot wait for itself; it ends after this turn
    } else if (m_Thread.joinable()) {
        m_Thread.join();
    }
}

bool TLoopThread::IsRunning() const {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_pInbox != nullptr;
}

std::shared_ptr<IIoLoop> TLoopThread::Inbox() const {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_pInbox;
}

void TLoopThread::Run() {
    ::pthread_setname_np(::pthread_self(), "tarvo-loop");
    try {
        auto io = kj::setupAsyncIo();
        // Declared after io, so it is destroyed before the event port and the timer it refers to.
        LoopIo loop(io.unixEventPort, io.provider->getTimer());
        auto quit = kj::newPromiseAndCrossThreadFulfiller<void>();
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            m_pInbox = loop.Inbox();
            m_pQuit = kj::mv(quit.fulfiller);
            m_bReady = true;
        }
        m_ReadyCond.notify_all();
        quit.promise.wait(io.waitScope);
    } catch (const kj::Exception& e) {
        Tracer().Trace(tlError, "TLoopThread::Run", "event loop failed: %s", e.getDescription().cStr());
    }
    std::lock_guard<std::mutex> lock(m_Lock);
    m_pQuit = nullptr;
    // Still unset only if the set-up threw: without this the constructor would wait forever. The
    // inbox stays null then.
    if (!m_bReady) {
        m_bReady = true;
        m_ReadyCond.notify_all();
    }
}

} // namespace tarvo::link
