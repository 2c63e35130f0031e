// Unit I/O: one communication unit's socket, receive queue and credit-based flow control.
#pragma once

#include "link/Frame.hpp"
#include "link/LQueue.hpp"
#include "link/Result.hpp"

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
    // The unit's operations as the engine uses them, in its one result convention:
    // Send: Done handed to the writer; Unusable; or the failed trigger wait's Timeout or Abandoned.
    LinkResult Send(const std::uint8_t* payload, int length);
    // Receive: Done with the frame (header included, 0-terminated) in buffer and its length in size;
    // Unusable after the whole wait (also for a call without room); Timeout or Abandoned from the queue;
    // InvalidFrame with size 0 when the frame taken had a wrong length field.
    // `wakeable`: the wait also ends, as on its time-out, at WakeReader (and one below 0 then waits for
    // nothing else, also on an unusable unit).
    LinkResult Receive(std::uint8_t* buffer, int& size, int wait, bool wakeable = false);
    // As Receive, but hands over the queued frame itself instead of copying it (channel reads).
    LinkResult ReadFrame(PFrame& frame, int wait);
    // The non-waiting forms of Send and ReadFrame, for a caller that waits on an event loop: Pending while
    // the wait goes on (no credit, no frame yet; `arrival` is signalled when that may have changed, and the
    // caller tries again), else what Send / ReadFrame would have returned. `last` is the try at the end of
    // the caller's wait: a write without credit then gives up as Send's wait would.
    LinkResult PollWrite(const std::uint8_t* payload, int length, const std::shared_ptr<IArrival>& arrival,
                         bool last);
    // `endless`: the caller's wait has no end (a read on an unusable unit then fails at once, as
    // ReadFrame's).
    LinkResult PollFrame(PFrame& frame, const std::shared_ptr<IArrival>& arrival, bool endless);
    // OpenUnit / CloseUnit: Done or Refused when the instrument answered, with its status byte in status
    // (0 for Done, else the low byte of its error code); Unusable when the connection is not open;
    // NoAnswer when the request could not go out or no answer came in time. CloseUnit also gives Send's
    // result when the close request could not be handed over, and Done for a unit it closes locally.
    LinkResult OpenUnit(bool internalBuffering, int& status);
    LinkResult CloseUnit(bool removed, int& status);

    // The same operations with the numbers their callers have always seen (ResultCode):
    // 0 handed to the writer; 1 unit or connection not usable; else the failed trigger wait's result.
    int Write(const std::uint8_t* payload, int length);
    // 0 with the frame; 1 time-out, not usable or invalid frame; 2 or 3 from the queue.
    int Read(std::uint8_t* buffer, int& size, int wait);
    // 0 opened, the instrument's error status, or -1 (connection not open, no answer).
    int Open(bool internalBuffering);
    // 0 or below when closed, a positive status otherwise.
    int CloseSocket(bool removed);
    // Drops replies that arrived after their request gave up waiting, so that the next request on this
    // unit is not answered by them; returns how many were dropped.
    int DiscardStale();
    // Wakes every wait on this unit for good (the connection is going away).
    void Abandon();
    // Ends the wakeable Receive under way, or the next one: its reading thread is to stop.
    void WakeReader() { m_RxQueue.Wake(); }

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
    LinkResult TakeFrame(PFrame& frame, int wait, bool wakeable = false);
    // Read credits for the next frames, before a read takes one.
    void GrantReadCredits(CTarvoInstr* instr);
    // What a read does with a frame it took: Done, or InvalidFrame (the frame is dropped).
    LinkResult CheckFrame(PFrame& frame);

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
