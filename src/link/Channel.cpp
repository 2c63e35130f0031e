/*
 * Carries frames between one instrument unit and a client, and takes the connection up and down.
 * Opening builds the unit and, depending on the settings, a reading thread that fills a buffer,
 * fires events itself or feeds a second thread that fires them; without a reading thread, reads go
 * straight to the unit. The channel's lock guards its state, while a close moves unit and threads
 * out and waits with the lock released, so client code called from an event can still enter the
 * channel. Threads must end or be set free before the unit is destroyed, which fixes the order of
 * the close.
 */
#include "link/Channel.hpp"

#include "link/CodePage.hpp"
#include "link/CuDesc.hpp"
#include "link/CuIO.hpp"
#include "link/Module.hpp"
#include "link/TarvoInstr.hpp"
#include "link/Tracer.hpp"

#include <chrono>
#include <cstring>
#include <exception>

namespace tarvo::link {

// ---------------------------------------------------------------------------------------------------
// TNotifyList

void TNotifyList::Add(PFrame frame) {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_List.push_back(std::move(frame));
    // Every waiter is woken, but the predicate in Next is evaluated again under the lock, so one
    // of them takes the frame and the others go back to waiting.
    m_Cond.notify_all();
}

bool TNotifyList::AddKeepingAtMost(PFrame frame, int limit) {
    std::lock_guard<std::mutex> lock(m_Lock);
    bool dropped = false;
    // A limit of 0 or less means no bound. With limit 3 and three frames held, the oldest goes and
    // the new one makes it three again; with two held, nothing is dropped.
    if (limit > 0 && static_cast<int>(m_List.size()) >= limit) {
        m_List.pop_front();
        dropped = true;
    }
    m_List.push_back(std::move(frame));
    m_Cond.notify_all();
    return dropped;
}

void TNotifyList::Delete(int index) {
    std::lock_guard<std::mutex> lock(m_Lock);
    // An index outside the list is ignored. Erasing moves later frames down by one, so an index
    // taken from an earlier Count may name another frame by the time this runs.
    if (index >= 0 && index < static_cast<int>(m_List.size())) {
        m_List.erase(m_List.begin() + index);
    }
}

LinkResult TNotifyList::Next(PFrame& frame, int wait) {
    std::unique_lock<std::mutex> lock(m_Lock);
    // Tested before sleeping and after each wake-up, so a frame or a stop that came before the
    // wait is not missed and a spurious wake-up does not end it.
    auto ready = [this] { return m_bStopped || !m_List.empty(); };
    // A negative wait has no end; 0 only looks at the present state. On a time-out the caller's
    // frame is emptied, so an old one cannot be taken for a new arrival.
    if (wait < 0) {
        m_Cond.wait(lock, ready);
    } else if (!m_Cond.wait_for(lock, std::chrono::milliseconds(wait), ready)) {
        frame.reset();
        return LinkResult::Timeout;
    }
    // The stop is tested before the list, so frames still queued when Stop is called are not
    // handed out. The stop is also permanent: nothing sets the flag back, and each Open that needs
    // a list makes a new one.
    if (m_bStopped) {
        return LinkResult::Abandoned;
    }
    frame = std::move(m_List.front());
    m_List.pop_front();
    return LinkResult::Done;
}

void TNotifyList::Stop() {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_bStopped = true;
    m_Cond.notify_all();
}

int TNotifyList::Count() const {
    std::lock_guard<std::mutex> lock(m_Lock);
    return static_cast<int>(m_List.size());
}

// ---------------------------------------------------------------------------------------------------
// Delivery

void DeliverOnData(const TFrame& frame, const TDeliveryInfo& info, const char* source) {
    // Progress mark for the traces: 1 while checking the frame, 2 while copying the payload, 7
    // while firing, 8 while clearing the data.
    int pos = 1;
    try {
        int payloadLength = FrameLength(frame) - FRAME_HEADER;
        // The length stated in the frame must leave at least one payload byte, and the bytes must
        // really be there, or the copy below would run past the end of the vector. A frame holding
        // more bytes than it states is accepted and only the stated part is delivered.
        if (payloadLength <= 0 || payloadLength > LINK_BUFFER_SIZE ||
            frame.size() < static_cast<size_t>(payloadLength) + FRAME_HEADER) {
            Tracer().Trace(tlError, source, "invalid data, len = ");
            return;
        }
        pos = 2;
        CVariant data = CVariant::FromBytes(
            TFrame(frame.begin() + FRAME_HEADER, frame.begin() + FRAME_HEADER + payloadLength));
        pos = 7;
        // Without a notification interface the event counts as failed, so the frame is dropped
        // with a warning. A negative result from the client has the same effect; there is no
        // second attempt.
        HRESULT hr = info.notify ? info.notify->FireData(data) : E_FAIL;
        if (hr < 0) {
            // The event did not reach the channel object's clients.
            Tracer().Trace(tlWarning, source, "cannot copy data, pos = %d", pos);
            return;
        }
        pos = 8;
        data.Clear();
    } catch (const std::exception& e) {
        // The exception stops here so that one bad event does not end the delivering thread's
        // loop; the next frame is still delivered.
        Tracer().Trace(tlError, source, "exception, msg = %s, pos = %d, cu = %s, mod = %s", e.what(), pos,
                       info.unitName.c_str(), info.moduleId.c_str());
    }
}

// ---------------------------------------------------------------------------------------------------
// TReadCuThread

TReadCuThread::TReadCuThread(CCuIO* unit, bool externalBuffering, int externalBufferSize, bool useDataEvents,
                             TDeliveryInfo info, std::shared_ptr<TNotifyList> notifyList)
    : m_pUnit(unit), m_bExternal(externalBuffering), m_ExternalSize(externalBufferSize),
      m_bDataEvents(useDataEvents), m_Info(std::move(info)), m_pNotifyList(std::move(notifyList)) {
    // The buffer exists only with data events off. Next, GetBufferCount and the end of Execute all
    // use its absence as the sign that frames go elsewhere.
    if (!m_bDataEvents) {
        m_pBuffer = std::make_shared<TNotifyList>();
    }
}

LinkResult TReadCuThread::Next(PFrame& frame, int wait) {
    if (!m_pBuffer) {
        return LinkResult::Failed;
    }
    return m_pBuffer->Next(frame, wait);
}

void TReadCuThread::OnTerminate() {
    // The unit outlives every first stop of this thread: a close stops it before the unit goes.
    m_pUnit->WakeReader();
}

// The flag is set under the same lock OnData holds when it decides to fire. Either OnData sees the
// flag and drops its frame, or m_bInFire is already set and IsInFire reports the call; no new call
// can start after this returns.
void TReadCuThread::RequestStop() {
    std::lock_guard<std::mutex> lock(m_FireLock);
    m_bStopRequested = true;
    Terminate();
}

// Counts the external buffer only. With data events and external buffering both on, waiting frames
// sit in the notification thread's list and this gives 0.
int TReadCuThread::GetBufferCount() const {
    return m_pBuffer ? m_pBuffer->Count() : 0;
}

bool TReadCuThread::IsInFire() const {
    std::lock_guard<std::mutex> lock(m_FireLock);
    return m_bInFire;
}

// Runs on the reading thread and picks one of three routes: store for a later read, pass to the
// notification thread, or fire the event right here. On the last route no further frame is read
// until the client returns.
void TReadCuThread::OnData(PFrame frame) {
    if (!m_bDataEvents) {
        if (m_pBuffer->AddKeepingAtMost(std::move(frame), m_ExternalSize)) {
            // One warning per run of overflows. With a limit of 2, frame 3 pushes out frame 1 and
            // warns, and frame 4 pushes out frame 2 silently; once a reader has made room, the
            // next frame fits and arms the warning again.
            if (!m_bOverflowReported) {
                m_bOverflowReported = true;
                Tracer().Trace(tlWarning, "TReadCuThread::OnData",
                               "external buffer overflow, cu = %s, count = %d", m_Info.unitName.c_str(),
                               m_ExternalSize);
            }
        } else {
            m_bOverflowReported = false;
        }
    } else if (m_bExternal) {
        m_pNotifyList->Add(std::move(frame));
    } else {
        {
            // The lock covers just the decision and is released before the event is fired. Held
            // during the call, it would block RequestStop and IsInFire for as long as the client
            // takes, and the close could not detect a client that does not return.
            std::lock_guard<std::mutex> lock(m_FireLock);
            if (m_bStopRequested) {
                return;
            }
            m_bInFire = true;
        }
        DeliverOnData(*frame, m_Info, "TReadCuThread::OnData");
        std::lock_guard<std::mutex> lock(m_FireLock);
        m_bInFire = false;
    }
}

void TReadCuThread::Execute() {
    const char* src = "TReadCuThread::Execute";
    const char* step = "init";
    try {
        // One byte more than the largest accepted size, so a read that fills the whole buffer is
        // recognised below as too long.
        std::vector<std::uint8_t> buffer(LINK_BUFFER_SIZE + 1);
        for (;;) {
            step = "terminated";
            if (IsTerminated()) {
                break;
            }
            step = "read";
            // The size goes in as the room available and comes back as the bytes received, so it
            // must be set again before each read.
            int size = static_cast<int>(buffer.size());
            // No end to the wait: a stop wakes it (OnTerminate), so a close need not wait out a poll.
            if (m_pUnit->Receive(buffer.data(), size, INFINITE_WAIT, true) != LinkResult::Done) {
                continue;
            }
            step = "signaled";
            // At least one byte must follow the header. A size outside the range ends the thread
            // instead of skipping the frame.
            if (size < FRAME_HEADER + 1 || size > LINK_BUFFER_SIZE) {
                Tracer().Trace(tlError, src, "invalid data, len = %d", size);
                break;
            }
            ++m_Received;
            // The bytes are copied into a frame of their own, because the buffer is reused by the
            // next read while this frame may still be queued.
            OnData(std::make_unique<TFrame>(buffer.begin(), buffer.begin() + size));
        }
    } catch (const std::exception& e) {
        Tracer().Trace(tlError, src, "exception, msg = %s, location = %s", e.what(), step);
    }
    // Reached after a normal stop and after a caught exception alike. Stopping the buffer wakes a
    // client blocked in Next, which otherwise could wait for a frame that no thread will add.
    if (m_pBuffer) {
        m_pBuffer->Stop();
    }
    // Lets go of the client's interface as soon as the thread is done with it, since the thread
    // object itself may be held longer.
    m_Info.notify.reset();
}

// ---------------------------------------------------------------------------------------------------
// TNotifyThread

TNotifyThread::TNotifyThread(TDeliveryInfo info, std::shared_ptr<TNotifyList> list)
    : m_Info(std::move(info)), m_pList(std::move(list)) {}

// Ends when its list is stopped, not by testing a termination flag. A frame already taken is still
// delivered; those left in the list are discarded with it.
void TNotifyThread::Execute() {
    const char* src = "TNotifyThread::Execute";
    const char* step = "init";
    try {
        for (;;) {
            step = "wait";
            PFrame frame;
            LinkResult res = m_pList->Next(frame, INFINITE_WAIT);
            if (res == LinkResult::Done) {
                step = "signaled";
                DeliverOnData(*frame, m_Info, "TNotifyThread::OnData");
            } else if (res == LinkResult::Abandoned) {
                break;
            }
        }
    } catch (const std::exception& e) {
        Tracer().Trace(tlError, src, "exception, msg = %s, location = %s", e.what(), step);
    }
    step = "abandoned";
    m_Info.notify.reset();
}

// ---------------------------------------------------------------------------------------------------
// CChannel

CChannel::CChannel(std::shared_ptr<CCuDesc> desc, std::weak_ptr<CModule> module)
    : m_pDesc(std::move(desc)), m_pModule(std::move(module)) {
    // Directions are the unit's: what it puts out the client reads, and what it takes in the
    // client writes. Without a descriptor the channel is neither readable nor writable.
    m_bReadable = m_pDesc && m_pDesc->GetOutCount() > 0;
    m_bWritable = m_pDesc && m_pDesc->GetInCount() > 0;
}

CChannel::~CChannel() {
    Destroy();
}

std::string CChannel::GetName() const {
    return m_pDesc ? m_pDesc->GetName() : std::string();
}

std::string CChannel::GetModuleID() const {
    return m_pDesc ? m_pDesc->GetModuleID() : std::string();
}

int CChannel::GetInBufferSize() const {
    std::lock_guard<std::mutex> lock(m_Lock);
    // While a close is under way the unit has already been moved out, so the descriptor's size is
    // given from that moment.
    if (m_pIO) {
        return m_pIO->GetInSize();
    }
    return m_pDesc ? m_pDesc->GetInSize() : 0;
}

int CChannel::GetOutBufferSize() const {
    std::lock_guard<std::mutex> lock(m_Lock);
    if (m_pIO) {
        return m_pIO->GetOutSize();
    }
    return m_pDesc ? m_pDesc->GetOutSize() : 0;
}

int CChannel::GetSocket() const {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_pIO ? m_pIO->GetSocket() : SOCKET_NONE;
}

int CChannel::GetBufferedCount() const {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_pReader ? m_pReader->GetBufferCount() : 0;
}

int CChannel::GetReceivedCount() const {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_pReader ? m_pReader->GetReceivedCount() : 0;
}

void CChannel::SetExternalBuffering(bool on) {
    std::lock_guard<std::mutex> lock(m_Lock);
    // Open passes the settings to the threads by value, so a change while open would leave the
    // channel and its running threads disagreeing.
    if (!m_bOpen) {
        m_bExternalBuffering = on;
    }
}

void CChannel::SetInternalBuffering(bool on) {
    std::lock_guard<std::mutex> lock(m_Lock);
    if (!m_bOpen) {
        m_bInternalBuffering = on;
    }
}

void CChannel::SetExternalBufferSize(int frames) {
    std::lock_guard<std::mutex> lock(m_Lock);
    if (!m_bOpen) {
        m_ExternalBufferSize = frames;
    }
}

void CChannel::SetUseDataEvents(bool on) {
    std::lock_guard<std::mutex> lock(m_Lock);
    if (!m_bOpen) {
        m_bUseDataEvents = on;
    }
}

void CChannel::SetNotify(std::shared_ptr<IChannelNotify> notify) {
    std::lock_guard<std::mutex> lock(m_Lock);
    // May be called while open, but a running delivery thread keeps the interface it was started
    // with; the new one counts from the next Open.
    m_pNotify = std::move(notify);
}

void CChannel::SetChannelObject(IChannelObject* object) {
    std::lock_guard<std::mutex> lock(m_Lock);
    // The pointer is not owned. It must stay valid until it is replaced or Destroy has taken it.
    m_pChannelObject = object;
}

// Succeeds at once if already open. It fails when called from the thread that is closing this
// channel, and once Destroy has begun.
bool CChannel::Open() {
    const char* src = "CChannel::Open";
    std::unique_lock<std::mutex> lock(m_Lock);
    // A close under way finishes first (it waits with the lock released).
    if (!WaitForClose(lock) || !m_pDesc || m_bDestroyed || m_bDestroying) {
        return false;
    }
    if (m_bOpen) {
        return true;
    }
    // The unit stays local until it has opened, so a failure leaves the channel closed with
    // nothing to undo.
    auto io = std::make_unique<CCuIO>(m_pDesc);
    int status = io->Open(m_bInternalBuffering);
    if (status != 0) {
        Tracer().Trace(tlWarning, src, "cannot open cu, cu = %s, mod = %s, err = %d", GetName().c_str(),
                       GetModuleID().c_str(), status);
        return false;
    }
    m_pIO = std::move(io);
    // With both settings off no thread is made, and Read and PollRead ask the unit directly.
    if (m_bReadable && (m_bExternalBuffering || m_bUseDataEvents)) {
        TDeliveryInfo info{GetName(), GetModuleID(), m_bUseDataEvents ? m_pNotify : nullptr};
        std::shared_ptr<TNotifyList> notifyList;
        if (m_bUseDataEvents && m_bExternalBuffering) {
            notifyList = std::make_shared<TNotifyList>();
            // The notifier gets its copy of the delivery data, interface included, before the
            // reader's copy loses the interface. Both threads share the list, so frames reach the
            // client in the order they were read.
            m_pNotifier = std::make_shared<TNotifyThread>(info, notifyList);
            m_pNotifier->Start();
            info.notify.reset(); // the reading thread only hands frames on
        }
        // The reader holds a plain pointer to the unit, so the unit must outlive the thread's use
        // of it; FinishClose keeps that order.
        m_pReader = std::make_shared<TReadCuThread>(m_pIO.get(), m_bExternalBuffering, m_ExternalBufferSize,
                                                    m_bUseDataEvents, info, notifyList);
        m_pReader->Start();
    }
    m_bOpen = true;
    Tracer().Trace(tlInfo, src, "opened cu, cu = %s, mod = %s, socket = %d, uod = %d, buf = %d",
                   GetName().c_str(), GetModuleID().c_str(), m_pIO->GetSocket(), m_bUseDataEvents ? 1 : 0,
                   m_bExternalBuffering ? 1 : 0);
    return true;
}

bool CChannel::Close() {
    std::unique_lock<std::mutex> lock(m_Lock);
    return CloseLocked(lock);
}

bool CChannel::CloseLocked(std::unique_lock<std::mutex>& lock) {
    // One close at a time: a second one waits for the first (with the lock released) and then finds the
    // channel closed, as it would have after waiting for the lock. One that the closing thread makes
    // itself, from a call served while it waits, leaves the close to the outer one.
    if (!WaitForClose(lock) || !m_pIO) {
        m_bOpen = false;
        return true;
    }
    // What the close works on is taken out under the lock. Everything that waits (for the delivery
    // threads, which may be handing an event to the very thread that waits for this channel's lock, and
    // for the instrument's close reply) runs with the lock released; meanwhile the channel is closed to
    // everybody else: writes and reads are refused as on a closed channel.
    TClosing closing;
    // Moving leaves the members null, which is how a later close sees that there is nothing to do
    // and how the counters come to report 0.
    closing.io = std::move(m_pIO);
    closing.reader = std::move(m_pReader);
    closing.notifier = std::move(m_pNotifier);
    // Copied because m_bOpen is about to become false, after which the setter accepts changes
    // while this close is still running.
    closing.externalBuffering = m_bExternalBuffering;
    m_bOpen = false;
    m_bClosing = true;
    // Lets WaitForClose recognise a call made by this same thread from inside the close.
    m_ClosingThread = std::this_thread::get_id();
    lock.unlock();
    bool ok = false;
    try {
        ok = FinishClose(closing);
    } catch (...) {
        // Without this the flag would stay set and every later Open, Close or Destroy from another
        // thread would wait forever. The lock is taken again first because the caller expects to
        // get it back held.
        lock.lock();
        m_bClosing = false;
        m_ClosingDone.notify_all();
        throw;
    }
    lock.lock();
    m_bClosing = false;
    m_ClosingDone.notify_all();
    return ok;
}

bool CChannel::WaitForClose(std::unique_lock<std::mutex>& lock) {
    // Waiting here for its own close would block the thread for good, as only its return to
    // CloseLocked clears the flag.
    if (m_bClosing && m_ClosingThread == std::this_thread::get_id()) {
        return false;
    }
    m_ClosingDone.wait(lock, [this] { return !m_bClosing; });
    return true;
}

// Works in a fixed order: the reader first, since it uses the unit and feeds the notifier's list,
// then the notifier, then the unit. Runs without the channel's lock, on parts no other call can
// reach through the channel's members.
bool CChannel::FinishClose(TClosing& closing) {
    const char* src = "CChannel::Close";
    if (closing.reader) {
        if (!closing.externalBuffering) {
            // The thread may be firing an event into the caller's thread: wait while serving it.
            closing.reader->RequestStop();
            // The thread is set free only if the wait ran out and it is still inside the client.
            // If IsInFire says no, it cannot enter the client any more, because the stop was
            // requested above, so waiting for it in Destroy cannot hang on client code.
            if (MsgWaitFor(closing.reader->EndedEvent(), 1000) != LinkResult::Done &&
                closing.reader->IsInFire()) {
                Tracer().Trace(tlWarning, src, "read switched to free mode, cu = %s, mod = %s",
                               GetName().c_str(), GetModuleID().c_str());
                // Once the client returns, Execute tests for termination before its next read, so
                // the freed thread leaves its loop without using the unit that is destroyed below.
                closing.reader->FreeMode();
            } else {
                // Not calling the client: it ends at its next read, which must finish before the unit goes.
                closing.reader->Destroy();
            }
        } else {
            // With external buffering this thread only stores frames or passes them on and does
            // not call the client, so it can be ended directly.
            closing.reader->Destroy();
        }
        closing.reader.reset();
    }
    if (closing.notifier) {
        // The stop is what wakes the notifier from its endless wait. If it still does not end in
        // time it is held up in the client, and as it uses no unit it can be left to finish alone.
        closing.notifier->GetList()->Stop();
        if (MsgWaitFor(closing.notifier->EndedEvent(), 1000) != LinkResult::Done) {
            Tracer().Trace(tlWarning, src, "notify switched to free mode, cu = %s, mod = %s",
                           GetName().c_str(), GetModuleID().c_str());
            closing.notifier->FreeMode();
        } else {
            closing.notifier->Destroy();
        }
        closing.notifier.reset();
    }
    // A status of 0 or below counts as closed and a positive one as an error. The unit is
    // destroyed either way, so after a false result the channel is closed all the same.
    int status = closing.io->CloseSocket(m_bRemoved);
    closing.io.reset();
    if (status <= 0) {
        Tracer().Trace(tlInfo, src, "closed cu, cu = %s, mod = %s", GetName().c_str(), GetModuleID().c_str());
        return true;
    }
    Tracer().Trace(tlWarning, src, "cannot close cu, cu = %s, mod = %s, err = %d", GetName().c_str(),
                   GetModuleID().c_str(), status);
    return false;
}

// The caller must hold the channel's lock. On success the converted text is in bytes, ready to
// send.
bool CChannel::CheckText(const std::string& text, std::string& bytes) {
    const char* src = "CChannel::Write";
    if (!m_bOpen || !m_pIO) {
        Tracer().Trace(tlWarning, src, "write to closed cu, cu = %s, mod = %s", GetName().c_str(),
                       GetModuleID().c_str());
        return false;
    }
    bytes = Utf8ToWire(text);
    int length = static_cast<int>(bytes.size());
    // The length is measured after conversion, as that is what goes out. With an input size of 10
    // a text may have 1 to 9 bytes, while CheckBinary allows 1 to 10.
    if (m_bWritable && length >= 1 && length <= m_pIO->GetInSize() - 1) {
        return true;
    }
    Tracer().Trace(tlWarning, src, "illegal write, cu = %s, mod = %s, len = %d", GetName().c_str(),
                   GetModuleID().c_str(), length);
    return false;
}

bool CChannel::CheckBinary(const CVariant& data) {
    const char* src = "CChannel::WriteBinary";
    if (!m_bOpen || !m_pIO || !m_bWritable) {
        return false;
    }
    // Only a one-dimensional array of bytes is accepted; a variant holding text is refused, not
    // converted.
    if (data.vt != (VT_ARRAY | VT_UI1) || data.dimensions != 1) {
        Tracer().Trace(tlWarning, src, "wrong format, vt = %d", data.vt);
        return false;
    }
    int inSize = m_pIO->GetInSize();
    // A missing array becomes -1, so it fails the same range test as an empty one and shows up as
    // -1 in the trace.
    int length = data.array ? static_cast<int>(data.array->size()) : -1;
    if (length < 1 || length > inSize) {
        Tracer().Trace(tlError, src, "cannot access data, cu = %s, mod = %s, len = %d, buf = %d, hr = %d",
                       GetName().c_str(), GetModuleID().c_str(), length, inSize, 0);
        return false;
    }
    return true;
}

bool CChannel::Write(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_Lock);
    std::string bytes;
    if (!CheckText(text, bytes)) {
        return false;
    }
    return m_pIO->Send(reinterpret_cast<const std::uint8_t*>(bytes.data()), static_cast<int>(bytes.size())) ==
           LinkResult::Done;
}

bool CChannel::WriteBinary(const CVariant& data) {
    std::lock_guard<std::mutex> lock(m_Lock);
    if (!CheckBinary(data)) {
        return false;
    }
    return m_pIO->Send(data.array->data(), static_cast<int>(data.array->size())) == LinkResult::Done;
}

namespace {
// A unit's try as the channel's callers see it: 1 done, 0 failed, or PENDING.
int PollResult(LinkResult res) {
    // Time-outs, stops and other failures all become 0; the caller cannot tell them apart.
    return res == LinkResult::Pending ? CChannel::PENDING : res == LinkResult::Done ? 1 : 0;
}
} // namespace

int CChannel::PollWrite(const std::string& text, const std::shared_ptr<IArrival>& arrival, bool last) {
    // Only tries the lock, because a blocking write or read may hold it for a long time and would
    // stall the caller's event loop.
    std::unique_lock<std::mutex> lock(m_Lock, std::try_to_lock);
    if (!lock.owns_lock()) {
        return BUSY;
    }
    std::string bytes;
    // The checks and the conversion are repeated on each try, so a channel closed between two
    // tries gives 0 instead of staying pending.
    if (!CheckText(text, bytes)) {
        return 0;
    }
    return PollResult(m_pIO->PollWrite(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                       static_cast<int>(bytes.size()), arrival, last));
}

int CChannel::PollWriteBinary(const CVariant& data, const std::shared_ptr<IArrival>& arrival, bool last) {
    std::unique_lock<std::mutex> lock(m_Lock, std::try_to_lock);
    if (!lock.owns_lock()) {
        return BUSY;
    }
    if (!CheckBinary(data)) {
        return 0;
    }
    return PollResult(
        m_pIO->PollWrite(data.array->data(), static_cast<int>(data.array->size()), arrival, last));
}

int CChannel::PollRead(CVariant& reply, bool binary, const std::shared_ptr<IArrival>& arrival, bool endless) {
    std::unique_lock<std::mutex> lock(m_Lock, std::try_to_lock);
    // The setting is looked at only once the lock is owned. It comes before CanRead, so a channel
    // with external buffering answers BUSY even when it is closed.
    if (!lock.owns_lock() || m_bExternalBuffering) {
        return BUSY;
    }
    if (!CanRead()) {
        return 0;
    }
    PFrame frame;
    const int res = PollResult(m_pIO->PollFrame(frame, arrival, endless));
    // The reply is left as it was unless a frame has arrived.
    if (res != 1) {
        return res;
    }
    reply.Clear();
    if (binary) {
        reply = CVariant::FromBytes(TFrame(frame->begin() + FRAME_HEADER, frame->end()));
    } else {
        ToText(*frame, reply);
    }
    return 1;
}

bool CChannel::ReadFrame(PFrame& frame, int wait) {
    std::unique_lock<std::mutex> lock(m_Lock);
    if (!CanRead()) {
        return false;
    }
    if (m_bExternalBuffering) {
        // The external buffer belongs to the reading thread, so the wait for its next frame needs no
        // channel lock: a close meanwhile stops the thread, which ends the wait, instead of waiting for
        // a read whose time-out may be long or endless.
        std::shared_ptr<TReadCuThread> reader = m_pReader;
        // The shared pointer taken above keeps the reader object and its buffer alive after the
        // unlock, even if a close drops the channel's own reference during the wait.
        lock.unlock();
        return reader && reader->Next(frame, wait) == LinkResult::Done && frame;
    }
    // Here the lock stays held for the whole wait, so other blocking calls on this channel queue
    // behind the read and polls return BUSY.
    return m_pIO->ReadFrame(frame, wait) == LinkResult::Done;
}

bool CChannel::IsSerial() const {
    const CTarvoInstr* instr = m_pDesc ? m_pDesc->GetInstr() : nullptr;
    return instr != nullptr && !instr->IsLan();
}

// The caller must hold the lock. With data events on, explicit reads are refused, since the frames
// go to the client as events.
bool CChannel::CanRead() const {
    return !m_bUseDataEvents && m_bOpen && m_pIO && m_bReadable;
}

void CChannel::ToText(const TFrame& frame, CVariant& reply) {
    // A text ends at the first 0 byte of the payload.
    size_t end = FRAME_HEADER;
    // A payload of 41 42 00 43 stops after two bytes and gives "AB". Without a 0 byte the whole
    // payload is used, and a frame with nothing after its header gives an empty text.
    while (end < frame.size() && frame[end] != 0) {
        ++end;
    }
    reply = CVariant::FromText(WireToUtf8(
        std::string_view(reinterpret_cast<const char*>(frame.data()) + FRAME_HEADER, end - FRAME_HEADER)));
}

bool CChannel::Read(CVariant& reply, int wait) {
    PFrame frame;
    if (!ReadFrame(frame, wait)) {
        return false;
    }
    reply.Clear();
    ToText(*frame, reply);
    return true;
}

bool CChannel::ReadBinary(CVariant* reply, int wait) {
    // Tested before the read, so a call with nowhere to put the data does not use up a frame.
    if (reply == nullptr) {
        return false;
    }
    PFrame frame;
    if (!ReadFrame(frame, wait)) {
        return false;
    }
    reply->Clear();
    *reply = CVariant::FromBytes(TFrame(frame->begin() + FRAME_HEADER, frame->end()));
    return true;
}

// May be called repeatedly and from several threads; the first call does the work. The interface
// is moved to a local declared outside the locked block, so its last reference, if this is it, is
// dropped after the unlock.
void CChannel::Destroy() {
    IChannelObject* object = nullptr;
    std::shared_ptr<IChannelNotify> notify;
    {
        std::unique_lock<std::mutex> lock(m_Lock);
        if (m_bDestroyed || m_bDestroying) {
            // Another thread destroys it: its close is waited for, so the unit is gone when this returns.
            WaitForClose(lock);
            return;
        }
        // From here on no open succeeds, so the close below is the last one.
        m_bDestroying = true;
        // Releases the lock while it waits, which is why m_bDestroying had to be set before. The
        // result is not used: the channel is destroyed even if the unit reports an error on
        // closing.
        CloseLocked(lock);
        object = m_pChannelObject;
        m_pChannelObject = nullptr;
        notify = std::move(m_pNotify);
        m_bDestroyed = true;
    }
    // The object is told outside the lock: it may call the channel back.
    if (object != nullptr) {
        object->DetachChannel();
    }
}

void CChannel::Release() {
    // The module may be gone already, in which case there is no list to leave. Destroy runs in
    // both cases and returns early if the channel has been destroyed by then.
    if (auto module = m_pModule.lock()) {
        module->RemoveChannel(this);
    }
    Destroy();
}

} // namespace tarvo::link
