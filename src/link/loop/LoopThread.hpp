// A KJ event loop on a thread of its own that drives the receiving of connections, for a process that
// runs no event loop of its own (a program using the engine directly, its tests, the benchmarks).
#pragma once

#include "link/IoLoop.hpp"

#include <condition_variable>
#include <kj/async.h>
#include <memory>
#include <mutex>
#include <thread>

namespace tarvo::link {

// The same LoopIo as the server's main loop runs, so a connection is received one way, whoever drives
// it. Blocking engine calls (connect, opening and closing units, the channels' waiting reads and writes)
// are made on other threads: the loop only receives, keeps the link alive and takes the open and close
// replies. The thread is named "tarvo-loop".
class TLoopThread {
public:
    // The loop runs when the constructor returns, unless it could not be set up (traced; IsRunning).
    TLoopThread();
    // Ends the loop and waits for its thread; the connections it drove must be closed (or detached)
    // first. Not on the loop's own thread.
    ~TLoopThread() noexcept;
    TLoopThread(const TLoopThread&) = delete;
    TLoopThread& operator=(const TLoopThread&) = delete;

    bool IsRunning() const;
    // What a connection is given (CTarvoInstr::SetIoLoop); none when the loop is not running. It stays
    // valid after the loop ended: a receiver handed over then is never driven, and its connection's
    // Close does not wait for it.
    std::shared_ptr<IIoLoop> Inbox() const;

private:
    void Run();

    mutable std::mutex m_Lock; // the fields below
    std::condition_variable m_ReadyCond;
    bool m_bReady = false; // set up (or failed to)
    std::shared_ptr<IIoLoop> m_pInbox;
    kj::Own<kj::CrossThreadPromiseFulfiller<void>> m_pQuit; // ends the loop while it runs
    std::thread m_Thread;
};

} // namespace tarvo::link
