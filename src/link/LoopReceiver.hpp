// A connection's receiving as an event loop drives it (see IIoLoop).
#pragma once

#include "link/Notify.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace tarvo::link {

class CTarvoInstr;
class TTarvoOpen;
class TTarvoRead;
class TTarvoWrite;

// The loop's hold on one connection. The loop calls Start once and then OnReadable whenever the
// descriptor became readable, OnDue when the silence time it was told has passed and OnKeepAlive when
// the keep-alive it was told is due; each answers what the loop is to wait for next. The steps
// themselves are the reader's and the writer's (TTarvoRead, TTarvoWrite).
//
// The engine ends the hold with Detach, from any thread but the loop's. Each step runs under the
// receiver's lock, and Detach wakes the loop and waits until it has let go of its duplicate of the
// descriptor: once Detach has returned the loop does not touch the connection again, and closing the
// transport closes it for good (a serial line is free to be opened again at once, a socket's peer sees the
// close). That wait is short because the loop never waits for the thread that detaches: a step takes only
// the engine's short locks (units, pending opens, queues), Detach is called holding none, and the
// server's loop never waits for its link thread's work (ServerModule::LinkNow).
class TLoopReceiver {
public:
    // What the loop waits for next.
    struct TNext {
        bool ended = false; // receiving is over (time-out or failure raised, or detached): stop watching
        bool watch = true;  // the descriptor can still deliver (false once the peer closed)
        int due = -1;       // milliseconds until OnDue (-1: no silence watch any more)
        int keepAlive = -1; // milliseconds until OnKeepAlive (-1: none)
    };

    TLoopReceiver(CTarvoInstr* instr, std::shared_ptr<TTarvoRead> reader,
                  std::shared_ptr<TTarvoWrite> writer);
    TLoopReceiver(const TLoopReceiver&) = delete;
    TLoopReceiver& operator=(const TLoopReceiver&) = delete;

    // --- the loop's side (its own thread) ----------------------------------------------------------
    // Who is told of the Detach (it must not block); set before Start.
    void SetWake(std::shared_ptr<IArrival> wake);
    // A duplicate of the transport's descriptor that the loop owns and watches (it closes it when it lets
    // go, so the engine's close never leaves a closed number registered with the loop); -1 when the
    // receiver was detached meanwhile.
    int DuplicateDescriptor();
    TNext Start();
    TNext OnReadable();
    TNext OnDue();
    TNext OnKeepAlive();
    bool IsDetached() const;
    // The loop has closed its duplicate and stopped watching (also when it ends without Detach).
    void Released();
    // The loop itself failed to watch the connection: receiving ends as on a transport failure (traced,
    // event 100), so the connection is not left silently without a receiver.
    void OnLoopFailure();

    // --- the engine's side (any thread, no lock held) ------------------------------------------------
    // From now on the open and close replies are taken on the loop as well: right after each dispatch
    // (TTarvoOpen::OnQueued), so a reply reaches the unit waiting for it in the turn it arrives in.
    // Begins the opener.
    void SetOpener(std::shared_ptr<TTarvoOpen> opener);
    // Also lets go of the reader and writer, so that they end with the connection that owns them.
    void Detach();

private:
    TNext Next();       // under m_Lock
    void TakeReplies(); // under m_Lock, after a dispatch

    CTarvoInstr* m_pInstr;
    std::shared_ptr<TTarvoRead> m_pReader;
    std::shared_ptr<TTarvoWrite> m_pWriter;
    std::shared_ptr<TTarvoOpen> m_pOpener;
    mutable std::mutex m_Lock; // every step, and the fields below
    std::condition_variable m_Released;
    bool m_bDetached = false;
    bool m_bEnded = false;
    bool m_bWatched = false; // the loop holds a duplicate of the descriptor
    std::thread::id m_LoopThread;
    std::shared_ptr<IArrival> m_pWake;
};

} // namespace tarvo::link
