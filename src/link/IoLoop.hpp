// An event loop that can take over the receiving of a connection from its reader thread.
#pragma once

#include <memory>

namespace tarvo::link {

class TLoopReceiver;

// Implemented by a process that runs an event loop (the automation server). The engine hands it a
// connection's receiving once the redcard is in; from then on the loop watches the transport's
// descriptor and the silence time and calls the receiver's steps on its own thread, and no reader
// thread runs.
class IIoLoop {
public:
    virtual ~IIoLoop() = default;
    // Called on the thread that opens the connection, which may hold engine state but no lock. Must not
    // wait for the loop: the loop may itself be waiting for that thread.
    virtual void Drive(std::shared_ptr<TLoopReceiver> receiver) = 0;
};

} // namespace tarvo::link
