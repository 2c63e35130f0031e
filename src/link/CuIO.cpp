/*
 * Moves frames between callers and one unit of an instrument connection under credit-based flow
 * control. A write spends a write credit, refilled from the triggers that AddTrigger queues; a
 * read takes a frame that Deliver queued, after granting the instrument read credits when few are
 * left. Opening and closing go through the connection's opener, and their completion records come
 * back through the same receive queue as data. Blocking calls wait on the queues, while the
 * polling calls arm an arrival and return Pending.
 */
#include "link/CuIO.hpp"

#include "link/CuDesc.hpp"
#include "link/InstrThreads.hpp"
#include "link/TarvoInstr.hpp"
#include "link/Tracer.hpp"

#include <cstring>

namespace tarvo::link {

// The figures are copied, so SetOutBuffers and SetInBuffers later change this unit alone and not
// the shared descriptor.
CCuIO::CCuIO(std::shared_ptr<CCuDesc> desc) : m_pDesc(std::move(desc)) {
    m_OutCount = m_pDesc->GetOutCount();
    m_OutSize = m_pDesc->GetOutSize();
    m_InCount = m_pDesc->GetInCount();
    m_InSize = m_pDesc->GetInSize();
}

CCuIO::~CCuIO() {
    // A unit leaves every list of the connection before it goes, so nobody can find it afterwards.
    CTarvoInstr* instr = GetInstr();
    if (instr != nullptr) {
        instr->RemoveOpenUnit(this);
        if (auto opener = instr->GetOpener()) {
            opener->RemovePending(this);
        }
    }
}

CTarvoInstr* CCuIO::GetInstr() const {
    return m_pDesc->GetInstr();
}

const std::string& CCuIO::GetName() const {
    return m_pDesc->GetName();
}

void CCuIO::SetOutBuffers(int count, int size) {
    m_OutCount = count;
    m_OutSize = size;
}

void CCuIO::SetInBuffers(int count, int size) {
    m_InCount = count;
    m_InSize = size;
}

int CCuIO::GetWriteCredits() const {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_WriteCredits;
}

// The count is only queued; m_WriteCredits grows when a writer without credit takes it, so
// GetWriteCredits does not show waiting triggers.
void CCuIO::AddTrigger(int count) {
    m_TriggerQueue.Add(count);
}

void CCuIO::SetSocket(int socket) {
    m_Socket = socket;
    m_bOpen = true;
    // With input buffers the first write needs no trigger; without them the credits stay as they
    // were, 0 after OpenUnit.
    if (m_pDesc->GetInCount() > 0) {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_WriteCredits = 1;
    }
}

void CCuCtrlIO::SetSocket(int socket) {
    m_Socket = socket;
    m_bOpen = true;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_WriteCredits = 1;
    }
    m_ReadCredits = 0;
    // Triggers of the socket before belong to the old link.
    m_TriggerQueue.TakeAll();
}

void CCuIO::Deliver(PFrame frame) {
    m_RxQueue.Add(std::move(frame));
}

// Takes what is queued now without waiting: three queued frames lower the read credits by 3 and
// return 3.
int CCuIO::DiscardStale() {
    std::vector<PFrame> stale = m_RxQueue.TakeAll();
    for (const PFrame& frame : stale) {
        // Each of them used up a read credit, as if read.
        --m_ReadCredits;
        Tracer().TraceData(tlDump, "CCuIO::DiscardStale", frame->data(), static_cast<int>(frame->size()),
                           "late reply dropped, cu = %s, data =", GetName().c_str());
    }
    return static_cast<int>(stale.size());
}

void CCuIO::Abandon() {
    m_RxQueue.Abandon();
    m_TriggerQueue.Abandon();
}

int CCuIO::Write(const std::uint8_t* payload, int length) {
    return ResultCode(Send(payload, length));
}

// Spends one write credit, or waits up to UNIT_WAIT for a trigger when there is none, then passes
// the payload to the writer. Done says nothing about an answer from the instrument.
LinkResult CCuIO::Send(const std::uint8_t* payload, int length) {
    CTarvoInstr* instr = GetInstr();
    if (m_Socket.load() > SOCKET_MAX_UNIT || instr == nullptr || !instr->IsOpen()) {
        return LinkResult::Unusable;
    }
    bool haveCredit = false;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        if (m_WriteCredits >= 1) {
            --m_WriteCredits;
            haveCredit = true;
        }
    }
    if (!haveCredit) {
        int trigger = 0;
        LinkResult res = m_TriggerQueue.Take(UNIT_WAIT, trigger);
        if (res != LinkResult::Done) {
            Tracer().Trace(tlWarning, "CCuIO::Write", "cannot get write trigger, cu = %s, res = %d",
                           GetName().c_str(), ResultCode(res));
            return res;
        }
        std::lock_guard<std::mutex> lock(m_Lock);
        // One credit of the trigger pays for this write: a trigger of 3 on 0 credits leaves 2. It
        // adds rather than assigns, as the count may have changed during the wait.
        m_WriteCredits += trigger - 1;
    }
    if (auto writer = instr->GetWriter()) {
        writer->Write(payload, length, m_Socket.load());
    }
    return LinkResult::Done;
}

// The form of Send that does not wait. Pending means nothing was written, no credit was spent and
// the arrival stays armed, so the caller comes again with the same payload. With last set, a
// missing trigger becomes the final Timeout.
LinkResult CCuIO::PollWrite(const std::uint8_t* payload, int length, const std::shared_ptr<IArrival>& arrival,
                            bool last) {
    CTarvoInstr* instr = GetInstr();
    if (m_Socket.load() > SOCKET_MAX_UNIT || instr == nullptr || !instr->IsOpen()) {
        return LinkResult::Unusable;
    }
    bool haveCredit = false;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        if (m_WriteCredits >= 1) {
            --m_WriteCredits;
            haveCredit = true;
        }
    }
    if (!haveCredit) {
        // Armed before the look, so a trigger that comes in between is not missed.
        m_TriggerQueue.SetArrival(arrival);
        int trigger = 0;
        LinkResult res = m_TriggerQueue.TryTake(trigger);
        if (res == LinkResult::Timeout && !last) {
            return LinkResult::Pending;
        }
        m_TriggerQueue.SetArrival(nullptr);
        if (res != LinkResult::Done) {
            Tracer().Trace(tlWarning, "CCuIO::Write", "cannot get write trigger, cu = %s, res = %d",
                           GetName().c_str(), ResultCode(res));
            return res;
        }
        std::lock_guard<std::mutex> lock(m_Lock);
        m_WriteCredits += trigger - 1;
    }
    if (auto writer = instr->GetWriter()) {
        writer->Write(payload, length, m_Socket.load());
    }
    return LinkResult::Done;
}

LinkResult CCuIO::ReadFrame(PFrame& frame, int wait) {
    return TakeFrame(frame, wait);
}

// Tops up at a low mark instead of per frame. Both read paths call it before they look for a
// frame, so the credit is out before anyone waits.
void CCuIO::GrantReadCredits(CTarvoInstr* instr) {
    if (m_ReadCredits.load() <= READ_TRIGGER_LOW) {
        instr->SendReadTrigger(this, READ_TRIGGER);
        m_ReadCredits += READ_TRIGGER;
    }
}

LinkResult CCuIO::PollFrame(PFrame& frame, const std::shared_ptr<IArrival>& arrival, bool endless) {
    // Armed before the queue is tried, so a frame that lands in between is not missed. Pending
    // leaves it armed; the other returns clear it.
    m_RxQueue.SetArrival(arrival);
    CTarvoInstr* instr = GetInstr();
    if (m_Socket.load() > SOCKET_MAX_UNIT || instr == nullptr || !instr->IsOpen()) {
        // As TakeFrame: an unusable unit holds the reader until its wait ends or the unit is abandoned.
        if (!endless && !m_RxQueue.IsAbandoned()) {
            return LinkResult::Pending;
        }
        m_RxQueue.SetArrival(nullptr);
        return LinkResult::Unusable;
    }
    GrantReadCredits(instr);
    LinkResult res = m_RxQueue.TryTake(frame);
    if (res == LinkResult::Timeout) {
        return LinkResult::Pending;
    }
    m_RxQueue.SetArrival(nullptr);
    if (res != LinkResult::Done) {
        return res;
    }
    return CheckFrame(frame);
}

LinkResult CCuIO::TakeFrame(PFrame& frame, int wait, bool wakeable) {
    CTarvoInstr* instr = GetInstr();
    if (m_Socket.load() > SOCKET_MAX_UNIT || instr == nullptr || !instr->IsOpen()) {
        // Callers loop on reads: an unusable unit must not make them spin. A close abandons the queue and
        // ends the wait, so a read that raced with it cannot hold the closing thread for the whole wait.
        m_RxQueue.WaitAbandoned(wait, wakeable);
        return LinkResult::Unusable;
    }
    GrantReadCredits(instr);
    LinkResult res = m_RxQueue.Take(wait, frame, wakeable);
    if (res != LinkResult::Done) {
        return res;
    }
    return CheckFrame(frame);
}

// Each frame taken for a read costs one credit, even a malformed one. The declared length must fit
// the bytes present: 12 declared in 16 bytes trims the frame to 12, while 20 declared in 16 gives
// InvalidFrame and no frame.
LinkResult CCuIO::CheckFrame(PFrame& frame) {
    --m_ReadCredits;
    int length = FrameLength(*frame);
    if (length < 1 || length > LINK_BUFFER_SIZE || static_cast<size_t>(length) > frame->size()) {
        Tracer().Trace(tlError, "CCuIO::Read", "invalid data, len = ");
        frame.reset();
        return LinkResult::InvalidFrame;
    }
    frame->resize(static_cast<size_t>(length));
    return LinkResult::Done;
}

int CCuIO::Read(std::uint8_t* buffer, int& size, int wait) {
    return ResultCode(Receive(buffer, size, wait));
}

// size goes in as the capacity and comes out as the bytes copied. It turns 0 for a bad buffer or
// an invalid frame and stays untouched on other failures.
LinkResult CCuIO::Receive(std::uint8_t* buffer, int& size, int wait, bool wakeable) {
    if (buffer == nullptr || size < 1) {
        Tracer().Trace(tlError, "CCuIO::Read", "exception, msg = %s, Pos = %d", "no buffer", 1);
        size = 0;
        return LinkResult::Unusable;
    }
    PFrame frame;
    LinkResult res = TakeFrame(frame, wait, wakeable);
    if (res == LinkResult::InvalidFrame) {
        size = 0;
        return res;
    }
    if (res != LinkResult::Done) {
        return res;
    }
    int length = static_cast<int>(frame->size());
    // One byte is kept for the terminator: a 12-byte frame into size 10 gives 9 bytes and a zero,
    // and the other 3 are dropped.
    int copy = length < size - 1 ? length : size - 1;
    std::memcpy(buffer, frame->data(), static_cast<size_t>(copy));
    buffer[copy] = 0;
    size = copy;
    return LinkResult::Done;
}

namespace {
// The completion record's status byte: Done for 0, Refused for an instrument error; a record without one
// (the link went while the request waited) is no answer.
LinkResult CompletionStatus(const TFrame& frame, int& status) {
    if (frame.size() <= FRAME_HEADER) {
        return LinkResult::NoAnswer;
    }
    status = frame[FRAME_HEADER];
    return status == 0 ? LinkResult::Done : LinkResult::Refused;
}
} // namespace

// Returns the status byte of the completion record, 0 for success; -1 stands for the cases without
// such a record.
int CCuIO::Open(bool internalBuffering) {
    int status = 0;
    LinkResult res = OpenUnit(internalBuffering, status);
    return res == LinkResult::Done || res == LinkResult::Refused ? status : -1;
}

LinkResult CCuIO::OpenUnit(bool internalBuffering, int& status) {
    status = 0;
    CTarvoInstr* instr = GetInstr();
    if (instr == nullptr || !instr->IsOpen()) {
        return LinkResult::Unusable;
    }
    {
        // Cleared before the request goes out, so a credit that SetSocket gives while the open is
        // under way is not wiped.
        std::lock_guard<std::mutex> lock(m_Lock);
        m_WriteCredits = 0;
    }
    m_ReadCredits = 0;
    auto opener = instr->GetOpener();
    if (!opener || !opener->RequestOpen(this, internalBuffering)) {
        return LinkResult::NoAnswer;
    }
    PFrame frame;
    // The completion record arrives in the receive queue. If it does not come in time the request
    // is withdrawn, because the opener was handed a pointer to this unit.
    if (m_RxQueue.Take(UNIT_WAIT, frame) != LinkResult::Done) {
        opener->RemovePending(this);
        return LinkResult::NoAnswer;
    }
    return CompletionStatus(*frame, status);
}

int CCuIO::CloseSocket(bool removed) {
    int status = 0;
    LinkResult res = CloseUnit(removed, status);
    return res == LinkResult::Done || res == LinkResult::Refused ? status : ResultCode(res);
}

// Drops queued frames, leaves the open list and only then requests the close, so old frames are
// not waded through while waiting for the answer. The instrument is asked only if the connection
// is open and removed is false.
LinkResult CCuIO::CloseUnit(bool removed, int& status) {
    const char* src = "CCuIO::CloseSocket";
    status = 0;
    int socket = m_Socket.load();
    if (socket > SOCKET_MAX_UNIT) {
        return LinkResult::Done;
    }
    if (m_RxQueue.Count() > 0) {
        Tracer().Trace(tlInfo, src, "discarded pending message(s), cu = %s, socket = %d", GetName().c_str(),
                       socket);
        m_RxQueue.TakeAll();
    }
    CTarvoInstr* instr = GetInstr();
    LinkResult result = LinkResult::Done;
    if (instr != nullptr) {
        instr->RemoveOpenUnit(this);
        bool talk = instr->IsOpen() && !removed;
        std::shared_ptr<TTarvoOpen> opener = talk ? instr->GetOpener() : nullptr;
        if (opener) {
            result = opener->RequestClose(this);
            if (result == LinkResult::Done) {
                // The answer is the completion record; frames that still come in are dropped.
                for (;;) {
                    PFrame frame;
                    if (m_RxQueue.Take(UNIT_WAIT, frame) != LinkResult::Done) {
                        opener->RemovePending(this);
                        result = LinkResult::NoAnswer;
                        break;
                    }
                    // A socket number above SOCKET_MAX_UNIT marks the completion record; after a
                    // data frame the wait begins anew.
                    if (FrameSocket(*frame) > SOCKET_MAX_UNIT) {
                        result = CompletionStatus(*frame, status);
                        break;
                    }
                }
            }
        }
    }
    // Reset even when the instrument refused or gave no answer, so the unit counts as closed on
    // this side.
    m_Socket = SOCKET_NONE;
    m_bOpen = false;
    return result;
}

} // namespace tarvo::link
