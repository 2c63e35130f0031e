// Unit I/O: one communication unit's socket, receive queue and credit-based flow control.
#pragma once

#include "link/Frame.hpp"
#include "link/LQueue.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace tarvo::link {

class CCuDesc;
class CTarvoInstr;

class CCuIO {
public:
    static constexpr int UNIT_WAIT = 30000;  // trigger, open and close waits
    static constexpr int READ_TRIGGER = 235; // credits granted at once
    static constexpr int READ_TRIGGER_LOW = 20;

    explicit CCuIO(std::shared_ptr<CCuDesc> desc);
    virtual ~CCuIO();
    CCuIO(const CCuIO&) = delete;
    CCuIO& operator=(const CCuIO&) = delete;

    virtual void AddTrigger(int count);
    virtual void SetSocket(int socket);

    void Deliver(PFrame frame);
    // 0 handed to the writer; 1 unit or connection not usable; else the failed trigger wait's result.
    int Write(const std::uint8_t* payload, int length);
    // 0 with the frame (header included, 0-terminated) in buffer and its length in size; 1 time-out or
    // not usable (after the whole wait); 2 or 3 from the queue.
    int Read(std::uint8_t* buffer, int& size, int wait);
    // As Read, but hands over the queued frame itself instead of copying it (channel reads).
    int ReadFrame(PFrame& frame, int wait);
    // The non-waiting forms of Write and ReadFrame, for a caller that waits on an event loop: PENDING while
    // the wait goes on (no credit, no frame yet; `arrival` is signalled when that may have changed, and the
    // caller tries again), else what Write / ReadFrame would have returned. `last` is the try at the end of
    // the caller's wait: a write without credit then gives up as Write's wait would.
    static constexpr int PENDING = -1;
    int PollWrite(const std::uint8_t* payload, int length, const std::shared_ptr<IArrival>& arrival,
                  bool last);
    // `endless`: the caller's wait has no end (a read on an unusable unit then fails at once, as
    // ReadFrame's).
    int PollFrame(PFrame& frame, const std::shared_ptr<IArrival>& arrival, bool endless);
    // 0 opened, the instrument's error status, or -1 (connection not open, no answer).
    int Open(bool internalBuffering);
    // 0 or below when closed, a positive status otherwise.
    int CloseSocket(bool removed);
    // Drops replies that arrived after their request gave up waiting, so that the next request on this
    // unit is not answered by them; returns how many were dropped.
    int DiscardStale();
    // Wakes every wait on this unit for good (the connection is going away).
    void Abandon();

    int GetSocket() const { return m_Socket.load(); }
    const std::string& GetName() const;
    int GetOutCount() const { return m_OutCount.load(); }
    int GetOutSize() const { return m_OutSize.load(); }
    int GetInCount() const { return m_InCount.load(); }
    int GetInSize() const { return m_InSize.load(); }
    void SetOutBuffers(int count, int size);
    void SetInBuffers(int count, int size);
    bool IsOpen() const { return m_bOpen.load(); }
    int GetWriteCredits() const;
    int GetReadCredits() const { return m_ReadCredits.load(); }
    int GetQueuedCount() const { return m_RxQueue.Count(); }
    int GetTriggerCount() const { return m_TriggerQueue.Count(); }
    CCuDesc& GetDesc() const { return *m_pDesc; }
    const std::shared_ptr<CCuDesc>& GetDescPtr() const { return m_pDesc; }
    CTarvoInstr* GetInstr() const;

protected:
    int TakeFrame(PFrame& frame, int wait);
    // Read credits for the next frames, before a read takes one.
    void GrantReadCredits(CTarvoInstr* instr);
    // What a read does with a frame it took: 0, or INVALID_FRAME.
    int CheckFrame(PFrame& frame);

    std::shared_ptr<CCuDesc> m_pDesc;
    std::atomic<int> m_Socket{SOCKET_NONE};
    std::atomic<bool> m_bOpen{false};
    std::atomic<int> m_OutCount{0}, m_OutSize{0}, m_InCount{0}, m_InSize{0};
    mutable std::mutex m_Lock; // write credits
    int m_WriteCredits = 0;
    std::atomic<int> m_ReadCredits{0};
    TLQueue<PFrame> m_RxQueue;
    TLQueue<int> m_TriggerQueue;
};

// The fixed units CfgIO, EvtIO and OpnIO: a new socket always brings 1 write and 0 read credits.
class CCuCtrlIO : public CCuIO {
public:
    using CCuIO::CCuIO;
    void SetSocket(int socket) override;
};

} // namespace tarvo::link
