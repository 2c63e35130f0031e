/*
 * Turns handler bodies away once the gate is closed and holds Close back until bodies on other
 * threads have left, both sides meeting in the shared State under its mutex.
 */
#include "support/ZelFWHandlerGate.hpp"

#include <algorithm>

ZelFWHandlerGate::~ZelFWHandlerGate() {
    Close();
}

bool ZelFWHandlerGate::Run(const Ticket& Gate, const std::function<void()>& Body) {
    const auto self = std::this_thread::get_id();
    {
        std::lock_guard lock(Gate->Mutex);
        if (!Gate->Open) {
            return false;
        }
        Gate->Inside.push_back(self);
    }
    // Being a destructor, this also runs when Body throws, so Close is not left waiting.
    struct Leave {
        State& S;
        std::thread::id Self;
        ~Leave() {
            {
                std::lock_guard lock(S.Mutex);
                // Removes one entry only, so a nested Run on this thread keeps its outer entry.
                S.Inside.erase(std::find(S.Inside.begin(), S.Inside.end(), Self));
            }
            S.Left.notify_all();
        }
    } leave{*Gate, self};
    Body();
    return true;
}

void ZelFWHandlerGate::Close() {
    const auto self = std::this_thread::get_id();
    std::unique_lock lock(m_State->Mutex);
    m_State->Open = false;
    m_State->Left.wait(lock, [&] {
        return std::all_of(m_State->Inside.begin(), m_State->Inside.end(),
                           [&](std::thread::id id) { return id == self; });
    });
}
