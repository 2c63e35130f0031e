// Channels: what a client opens to talk to one unit, with their four ways of delivering data.
#pragma once

#include "link/Frame.hpp"
#include "link/Notify.hpp"
#include "link/Result.hpp"
#include "link/Sync.hpp"
#include "link/Variant.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tarvo::link {

class CCuDesc;
class CCuIO;
class CModule;

// Frames handed between threads: a locked list with a data signal and a stop signal.
class TNotifyList {
public:
    TNotifyList() = default;
    TNotifyList(const TNotifyList&) = delete;
    TNotifyList& operator=(const TNotifyList&) = delete;

    void Add(PFrame frame);
    // Appends, first dropping the oldest frame if the list already holds limit frames; one locked step,
    // so a frame taken meanwhile by a reader makes room instead of being followed by a needless drop.
    // True if a frame was dropped.
    bool AddKeepingAtMost(PFrame frame, int limit);
    void Delete(int index);
    // Done with the oldest frame, Timeout, or Abandoned once stopped.
    LinkResult Next(PFrame& frame, int wait);
    // Next with the wait's number: 0 frame, 1 time-out, 2 stopped.
    int Take(PFrame& frame, int wait) { return ResultCode(Next(frame, wait)); }
    void Stop();
    int Count() const;

private:
    mutable std::mutex m_Lock;
    std::condition_variable m_Cond;
    std::deque<PFrame> m_List;
    bool m_bStopped = false;
};

// What both delivery threads need to fire OnData, copied so that a thread in free mode needs no channel.
struct TDeliveryInfo {
    std::string unitName;
    std::string moduleId;
    std::shared_ptr<IChannelNotify> notify;
};

// Reads a channel's unit continuously: into the external buffer, to the notification thread, or
// straight into OnData events.
class TReadCuThread : public TThread {
public:
    TReadCuThread(CCuIO* unit, bool externalBuffering, int externalBufferSize, bool useDataEvents,
                  TDeliveryInfo info, std::shared_ptr<TNotifyList> notifyList);
    ~TReadCuThread() override { Destroy(); }

    // The oldest frame of the external buffer (TNotifyList::Next results; Failed without one).
    LinkResult Next(PFrame& frame, int wait);
    // Next with the wait's number (TNotifyList::Take results, 3 without an external buffer).
    int Take(PFrame& frame, int wait) { return ResultCode(Next(frame, wait)); }
    void OnData(PFrame frame);
    int GetBufferCount() const;
    // Frames this thread has taken from the unit.
    int GetReceivedCount() const { return m_Received.load(); }
    // Tells the thread to stop. It will not call the client again; one call may still be under way.
    void RequestStop();
    // True if the thread is inside a call to the client (and so cannot be waited for).
    bool IsInFire() const;

protected:
    const char* ThreadName() const override { return "tarvo-cu-read"; }
    void Execute() override;
    void OnTerminate() override;

private:
    CCuIO* m_pUnit;
    bool m_bExternal;
    int m_ExternalSize;
    bool m_bDataEvents;
    bool m_bOverflowReported = false;
    TDeliveryInfo m_Info;
    std::shared_ptr<TNotifyList> m_pBuffer;     // external buffer (data events off)
    std::shared_ptr<TNotifyList> m_pNotifyList; // the notification thread's list (both on)
    mutable std::mutex m_FireLock;
    bool m_bInFire = false;
    bool m_bStopRequested = false;
    std::atomic<int> m_Received{0};
};

// Fires OnData for every frame of its list, in order (data events with external buffering).
class TNotifyThread : public TThread {
public:
    TNotifyThread(TDeliveryInfo info, std::shared_ptr<TNotifyList> list);
    ~TNotifyThread() override { Destroy(); }
    const std::shared_ptr<TNotifyList>& GetList() const { return m_pList; }

protected:
    const char* ThreadName() const override { return "tarvo-notify"; }
    void Execute() override;

private:
    TDeliveryInfo m_Info;
    std::shared_ptr<TNotifyList> m_pList;
};

// Delivers one frame as an OnData event (trace source names the delivering thread).
void DeliverOnData(const TFrame& frame, const TDeliveryInfo& info, const char* source);

class CChannel : public std::enable_shared_from_this<CChannel> {
public:
    static constexpr int READ_BUFFER = 4500;

    CChannel(std::shared_ptr<CCuDesc> desc, std::weak_ptr<CModule> module);
    ~CChannel();
    CChannel(const CChannel&) = delete;
    CChannel& operator=(const CChannel&) = delete;

    bool Open();
    // True when closed without error (also when it was not open).
    bool Close();
    bool Write(const std::string& text);
    bool WriteBinary(const CVariant& data);
    bool Read(CVariant& reply, int wait);
    bool ReadBinary(CVariant* reply, int wait);

    // Write, WriteBinary, Read and ReadBinary for a caller that waits on an event loop instead of blocking:
    // each try returns 1 (success) or 0 (failure) as the blocking form would, or
    // - PENDING: nothing could be done yet; `arrival` is signalled when a credit or frame may have
    //   come (or the unit went), then try again; `last` is the try when the caller's wait is over;
    // - BUSY: another thread holds the channel (closing it, which may wait for the caller's own thread):
    //   the caller must use the blocking form on a thread of its own instead.
    // Channels with external buffering are read by their reading thread; PollRead answers BUSY for them.
    static constexpr int PENDING = -1;
    static constexpr int BUSY = -2;
    // True when the unit is reached over a serial line, where sending a frame takes milliseconds per byte.
    bool IsSerial() const;
    int PollWrite(const std::string& text, const std::shared_ptr<IArrival>& arrival, bool last);
    int PollWriteBinary(const CVariant& data, const std::shared_ptr<IArrival>& arrival, bool last);
    int PollRead(CVariant& reply, bool binary, const std::shared_ptr<IArrival>& arrival, bool endless);

    std::string GetName() const;
    std::string GetModuleID() const;
    bool IsReadable() const { return m_bReadable; }
    bool IsWritable() const { return m_bWritable; }
    bool IsOpen() const { return m_bOpen.load(); }
    // Granted sizes while open, offered sizes otherwise.
    int GetInBufferSize() const;
    int GetOutBufferSize() const;
    int GetSocket() const;

    // Settings: changes while open are ignored.
    bool GetExternalBuffering() const { return m_bExternalBuffering; }
    void SetExternalBuffering(bool on);
    bool GetInternalBuffering() const { return m_bInternalBuffering; }
    void SetInternalBuffering(bool on);
    int GetExternalBufferSize() const { return m_ExternalBufferSize; }
    void SetExternalBufferSize(int frames);
    bool GetUseDataEvents() const { return m_bUseDataEvents; }
    void SetUseDataEvents(bool on);

    // The channel object's notification interface for OnData (kept by the delivery thread while open).
    void SetNotify(std::shared_ptr<IChannelNotify> notify);
    void SetChannelObject(IChannelObject* object);
    void SetRemoved(bool removed) { m_bRemoved = removed; }
    bool IsRemoved() const { return m_bRemoved.load(); }
    // Closes the channel if open and detaches its object; the channel is gone from then on.
    void Destroy();
    bool IsDestroyed() const { return m_bDestroyed.load(); }
    // What releasing the channel object does: the module drops and destroys the channel.
    void Release();
    std::shared_ptr<CModule> GetModule() const { return m_pModule.lock(); }
    // Frames waiting in the external buffer (0 without one), and frames its reading thread has taken.
    int GetBufferedCount() const;
    int GetReceivedCount() const;

private:
    // What a close takes out of the channel under its lock and then closes with the lock released.
    struct TClosing {
        std::unique_ptr<CCuIO> io;
        std::shared_ptr<TReadCuThread> reader;
        std::shared_ptr<TNotifyThread> notifier;
        bool externalBuffering = false;
    };
    // Called and returns with the lock held; releases it while the close waits.
    bool CloseLocked(std::unique_lock<std::mutex>& lock);
    bool FinishClose(TClosing& closing);
    // Waits (lock released) until no close is under way; false at once when the close under way is this
    // thread's own, which cannot be waited for.
    bool WaitForClose(std::unique_lock<std::mutex>& lock);
    // The checks and the wait of Read and ReadBinary; takes the channel's lock itself.
    bool ReadFrame(PFrame& frame, int wait);
    // The checks of Write and WriteBinary (traced as they are); false refuses the write.
    bool CheckText(const std::string& text, std::string& bytes);
    bool CheckBinary(const CVariant& data);
    bool CanRead() const;
    static void ToText(const TFrame& frame, CVariant& reply);

    std::shared_ptr<CCuDesc> m_pDesc;
    std::weak_ptr<CModule> m_pModule;
    // Guards the unit, the settings, the threads, the notification interface and the channel object.
    // Never held while waiting for another thread: a close takes what it closes out under it and waits
    // with it released (m_bClosing, m_ClosingDone). A blocking open, write, or read of the unit itself
    // holds it while the unit waits for a reply, a credit or a frame from the instrument; a read of the
    // external buffer waits without it.
    mutable std::mutex m_Lock;
    std::condition_variable m_ClosingDone;
    bool m_bClosing = false; // a close is under way with the lock released
    std::thread::id m_ClosingThread;
    bool m_bDestroying = false; // Destroy began: no open succeeds any more
    std::unique_ptr<CCuIO> m_pIO;
    std::atomic<bool> m_bOpen{false};
    bool m_bReadable;
    bool m_bWritable;
    bool m_bExternalBuffering = false;
    bool m_bInternalBuffering = true;
    int m_ExternalBufferSize = 0;
    bool m_bUseDataEvents = false;
    std::atomic<bool> m_bRemoved{false};
    std::atomic<bool> m_bDestroyed{false};
    std::shared_ptr<TReadCuThread> m_pReader;
    std::shared_ptr<TNotifyThread> m_pNotifier;
    std::shared_ptr<IChannelNotify> m_pNotify;
    IChannelObject* m_pChannelObject = nullptr;
};

} // namespace tarvo::link
