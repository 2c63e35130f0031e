// The event loop that receives a connection once its redcard is in.
#pragma once

#include <memory>

namespace tarvo::link {

class TLoopReceiver;

// Implemented by LoopIo (link/loop/LoopIo.hpp), which a process runs on its own event loop (the
// automation server's main loop) or on a TLoopThread. The engine hands it a connection's receiving once
// the redcard is in; from then on the loop watches the transport's descriptor, the silence time and the
// keep-alive and calls the receiver's steps on its own thread.
class IIoLoop {
public:
    virtual ~IIoLoop() = default;
    // Called on the thread that opens the connection, which may hold engine state but no lock. Must not
    // wait for the loop: the loop may itself be waiting for that thread.
    virtual void Drive(std::shared_ptr<TLoopReceiver> receiver) = 0;
};

} // namespace tarvo::link
