#pragma once
// Keeps an object's event handlers from reaching it once it is going away. The proxy delivers an event
// through a handler it took while the component was advised and does not wait for it when the
// component is unadvised or destroyed (the handler may be waiting for the very thread that
// disconnects), so a handler that captured its owner's `this` can still start, or still be running,
// after the owner closed the channel. The handler captures a ticket instead and runs its body through
// it; the owner closes the gate before its members go.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class ZelFWHandlerGate {
public:
    struct State {
        std::mutex Mutex;
        std::condition_variable Left;
        bool Open = true;
        // The threads inside a body (a thread may enter more than once).
        std::vector<std::thread::id> Inside;
    };
    using Ticket = std::shared_ptr<State>;

    ZelFWHandlerGate() : m_State(std::make_shared<State>()) {}
    // Closes.
    ~ZelFWHandlerGate();
    ZelFWHandlerGate(const ZelFWHandlerGate&) = delete;
    ZelFWHandlerGate& operator=(const ZelFWHandlerGate&) = delete;

    // What a handler captures; it outlives the gate.
    [[nodiscard]] Ticket Share() const { return m_State; }
    // Runs Body while the gate is open, and keeps Close waiting until it has returned; false (Body not
    // run) once the gate is closed.
    static bool Run(const Ticket& Gate, const std::function<void()>& Body);
    // No body starts any more; waits for the bodies running on other threads. A body running on this
    // thread (a handler that ends its own owner) is not waited for: it is the caller.
    void Close();

private:
    Ticket m_State;
};
