#include "link/InstrThreads.hpp"

#include "link/CuDesc.hpp"
#include "link/CuIO.hpp"
#include "link/TarvoInstr.hpp"
#include "link/Tracer.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <unistd.h>

namespace tarvo::link {

void ForceShutdown() {
    ::_exit(0);
}

// ---------------------------------------------------------------------------------------------------
// TTarvoRead

LinkResult TTarvoRead::NextRedcard(PFrame& frame, int wait) {
    std::int64_t start = GetTickCount();
    for (;;) {
        if (m_pInstr->Poll(50) < 0) {
            return LinkResult::Failed;
        }
        if (m_pInstr->FindRedcard()) {
            frame = TakeMessage();
            return LinkResult::Done;
        }
        if (m_bStopped) {
            return LinkResult::Abandoned;
        }
        if (!m_pInstr->IsLan()) {
            SleepMs(50);
        }
        if (GetTickCount() - start >= wait) {
            return LinkResult::Timeout;
        }
    }
}

void TTarvoRead::Stop() {
    m_bStopped = true;
    m_pInstr->WakePoll();
}

PFrame TTarvoRead::TakeMessage() {
    return m_pInstr->TakeMessage();
}

void TTarvoRead::BeginReceiving() {
    m_Since = GetTickCount();
}

int TTarvoRead::SilenceDue() const {
    if (m_bTimeoutReported) {
        return -1;
    }
    return std::max(static_cast<int>(m_Since + m_Timeout - GetTickCount()), 1);
}

void TTarvoRead::OnFrame(PFrame frame) {
    const char* src = "TTarvoRead::Execute";
    std::int64_t now = GetTickCount();
    if (m_LastTick != 0 && now - m_LastTick > 3000) {
        Tracer().Trace(tlWarning, src, "bad network, inter message gap of %d ms",
                       static_cast<int>(now - m_LastTick));
    }
    m_LastTick = now;
    m_Since = now;
    if (m_pInstr->DispatchMsg(std::move(frame)) != 0) {
        m_bLost = true;
        m_bTimeoutReported = true;
    }
}

void TTarvoRead::OnReceived() {
    while (!m_bLost && m_pInstr->HasMessage()) {
        OnFrame(TakeMessage());
    }
    if (m_bLost) {
        // After an out-of-sync frame everything that follows is dropped, so that the broken stream
        // raises its event once and not again for every piece of it.
        m_pInstr->ResetReceiveBuffer();
    }
}

bool TTarvoRead::OnWaitOver() {
    int silence = static_cast<int>(GetTickCount() - m_Since);
    if (m_bTimeoutReported || silence < m_Timeout) {
        return false;
    }
    m_bTimeoutReported = true;
    Tracer().Trace(tlInfo, "TTarvoRead::Execute", "timeout after %d ms", silence);
    m_pInstr->RaiseEvent(teTimeout);
    return true;
}

void TTarvoRead::OnTransportError() {
    Tracer().Trace(tlError, "TTarvoRead::Execute", "socket error");
    m_pInstr->RaiseEvent(teTimeout);
}

void TTarvoRead::OnException(const std::exception& e, const char* step) {
    Tracer().Trace(tlError, "TTarvoRead::Execute", "exception, msg = %s, location = %s", e.what(), step);
}

// ---------------------------------------------------------------------------------------------------
// TTarvoWrite

int TTarvoWrite::Write(const std::uint8_t* data, int length, int socket) {
    if (data == nullptr || length <= 0 || socket < 0 || socket > 0xFFFF) {
        Tracer().Trace(tlError, "TTarvoWrite::Write", "illegal write, socket = %d, len = %d", socket, length);
        return -1;
    }
    // One frame request at a time, so frames leave in the order in which requesters took this lock.
    std::lock_guard<std::mutex> writers(m_WritersLock);
    std::lock_guard<std::mutex> send(m_SendLock);
    if (m_bEnded) {
        return -1;
    }
    m_LastTraffic = GetTickCount();
    return m_pInstr->Writeln(data, length, socket);
}

TTarvoWrite::TTarvoWrite(CTarvoInstr* instr) : m_pInstr(instr), m_LastTraffic(GetTickCount()) {}

void TTarvoWrite::End() {
    std::lock_guard<std::mutex> send(m_SendLock);
    m_bEnded = true;
}

int TTarvoWrite::KeepAliveDue() const {
    return std::max(static_cast<int>(m_LastTraffic.load() + KEEP_ALIVE_MS - GetTickCount()), 1);
}

void TTarvoWrite::OnKeepAliveDue() {
    if (GetTickCount() - m_LastTraffic.load() < KEEP_ALIVE_MS) {
        return;
    }
    if (m_pInstr->IsOpen()) {
        std::lock_guard<std::mutex> send(m_SendLock);
        if (!m_bEnded) {
            SendKeepAlive();
        }
    }
    m_LastTraffic = GetTickCount();
}

int TTarvoWrite::WriteRaw(const std::uint8_t* data, int length) {
    if (data == nullptr || length <= 0) {
        return -1;
    }
    std::lock_guard<std::mutex> send(m_SendLock);
    if (m_bEnded) {
        return -1;
    }
    m_LastTraffic = GetTickCount();
    int result = m_pInstr->AppendRaw(data, length);
    if (result > 0) {
        m_pInstr->Flush();
    }
    return result;
}

void TTarvoWrite::SendKeepAlive() {
    std::uint8_t payload[3] = {0, 0, 0};
    if (CCuIO* cfg = m_pInstr->GetCfgIO()) {
        Put16(payload, cfg->GetSocket());
    }
    m_pInstr->Writeln(payload, 3, SOCKET_CONTROL);
}

// ---------------------------------------------------------------------------------------------------
// TTarvoOpen

TTarvoOpen::TTarvoOpen(CTarvoInstr* instr) : m_pInstr(instr) {
    if (instr == nullptr) {
        Tracer().Trace(tlError, "TTarvoOpen::TTarvoOpen", "no instrument");
    }
}

bool TTarvoOpen::RequestOpen(CCuIO* unit, bool internalBuffering) {
    CCuIO* opnIO = m_pInstr->GetOpnIO();
    if (opnIO == nullptr) {
        return false;
    }
    CCuDesc& desc = unit->GetDesc();
    int t = desc.GetTextLength();
    std::uint8_t request[CCuDesc::MAX_RAW];
    {
        std::lock_guard<std::mutex> lock(m_PendingLock);
        if (m_bLinkLost) {
            return false; // no answer can come: the open fails as one whose wait ran out
        }
        // The descriptor keeps the open type: the reply is matched against it.
        desc.MutableRaw()[0] = MSG_OPEN;
        std::memcpy(request, desc.GetRaw(), static_cast<size_t>(t) + 6);
        m_Pending.push_back(unit);
    }
    if (!internalBuffering && desc.GetOutCount() >= 2) {
        request[t] = 1;
    }
    if (opnIO->Send(request, t + 6) != LinkResult::Done) {
        RemovePending(unit);
        return false;
    }
    return true;
}

LinkResult TTarvoOpen::RequestClose(CCuIO* unit) {
    CCuIO* opnIO = m_pInstr->GetOpnIO();
    if (opnIO == nullptr) {
        return LinkResult::NoAnswer;
    }
    std::uint8_t request[3] = {MSG_CLOSE, 0, 0};
    Put16(request + 1, unit->GetSocket());
    {
        std::lock_guard<std::mutex> lock(m_PendingLock);
        if (m_bLinkLost) {
            return LinkResult::NoAnswer; // no answer can come: closed here, as when the wait for it runs out
        }
        m_Pending.push_back(unit);
    }
    LinkResult res = opnIO->Send(request, 3);
    if (res != LinkResult::Done) {
        RemovePending(unit);
    }
    return res;
}

void TTarvoOpen::AddPending(CCuIO* unit) {
    std::lock_guard<std::mutex> lock(m_PendingLock);
    m_Pending.push_back(unit);
}

void TTarvoOpen::RemovePending(CCuIO* unit) {
    std::lock_guard<std::mutex> lock(m_PendingLock);
    for (auto it = m_Pending.begin(); it != m_Pending.end(); ++it) {
        if (*it == unit) {
            m_Pending.erase(it);
            return;
        }
    }
}

void TTarvoOpen::AbandonPending() {
    // Under the pending list's lock, as a reply is answered: a unit leaves the list before it is destroyed.
    std::lock_guard<std::mutex> lock(m_PendingLock);
    m_bLinkLost = true;
    for (CCuIO* unit : m_Pending) {
        // A completion without a status byte: the waiting open or close gives -1.
        unit->Deliver(MakeFrame(SOCKET_NONE, nullptr, 0));
    }
    m_Pending.clear();
}

int TTarvoOpen::GetPendingCount() const {
    std::lock_guard<std::mutex> lock(m_PendingLock);
    return static_cast<int>(m_Pending.size());
}

CCuIO* TTarvoOpen::FindCuInRequestList(const std::uint8_t* payload, int length) {
    // The caller holds m_PendingLock.
    int count = 0;
    int socket = 0;
    if (length >= 1 && payload[0] == MSG_OPEN) {
        count = static_cast<int>(m_Pending.size());
        for (auto it = m_Pending.begin(); it != m_Pending.end(); ++it) {
            const CCuDesc& desc = (*it)->GetDesc();
            int t = desc.GetTextLength();
            if (length >= t && std::memcmp(desc.GetRaw(), payload, static_cast<size_t>(t)) == 0) {
                CCuIO* unit = *it;
                m_Pending.erase(it);
                return unit;
            }
        }
    } else if (length >= 1 && payload[0] == MSG_CLOSE) {
        count = static_cast<int>(m_Pending.size());
        socket = length >= 3 ? Get16(payload + 1) : -1;
        for (auto it = m_Pending.begin(); it != m_Pending.end(); ++it) {
            if ((*it)->GetSocket() == socket) {
                CCuIO* unit = *it;
                m_Pending.erase(it);
                return unit;
            }
        }
    }
    Tracer().Trace(tlWarning, "TTarvoOpen::FindCuInRequestList", "cannot find cu, count = %d, socket = %d",
                   count, socket);
    return nullptr;
}

void TTarvoOpen::HandleReply(CCuIO* unit, int status) {
    std::uint8_t record = static_cast<std::uint8_t>(status);
    unit->Deliver(MakeFrame(SOCKET_NONE, &record, 1));
}

void TTarvoOpen::HandleFrame(const std::uint8_t* frame, int length) {
    const char* src = "TTarvoOpen::Execute";
    if (length < FRAME_HEADER + 1) {
        Tracer().TraceData(tlError, src, frame, length, "reply for unknown cu, data =");
        return;
    }
    const std::uint8_t* payload = frame + FRAME_HEADER;
    int plen = length - FRAME_HEADER;
    // A matched unit is answered under the pending list's lock, so it cannot be destroyed meanwhile.
    std::lock_guard<std::mutex> lock(m_PendingLock);
    CCuIO* unit = nullptr;
    if (payload[0] == MSG_OPEN) {
        unit = FindCuInRequestList(payload, plen);
        if (unit != nullptr) {
            int t = unit->GetDesc().GetTextLength();
            if (plen < t + 8) {
                // Without the socket the unit cannot be used: the open fails instead of waiting.
                Tracer().TraceData(tlError, src, frame, length, "bad open reply, data =");
                HandleReply(unit, 0xFF);
                return;
            }
            unit->SetSocket(Get16(payload + t + 6));
            unit->SetOutBuffers(payload[t], Get16(payload + t + 1));
            unit->SetInBuffers(payload[t + 3], Get16(payload + t + 4));
            std::uint8_t ok = 0;
            m_pInstr->AddOpenUnit(unit, MakeFrame(SOCKET_NONE, &ok, 1));
            return;
        }
    } else if (payload[0] == MSG_CLOSE) {
        unit = FindCuInRequestList(payload, plen);
        if (unit != nullptr) {
            HandleReply(unit, 0);
            return;
        }
    } else {
        Tracer().TraceData(tlWarning, src, frame, length, "error reply, data =");
        if (plen > 3) {
            unit = FindCuInRequestList(payload + 3, plen - 3);
        }
        if (unit != nullptr) {
            HandleReply(unit, plen >= 3 ? payload[2] : 0xFF);
            return;
        }
    }
    Tracer().TraceData(tlError, src, frame, length, "reply for unknown cu, data =");
}

void TTarvoOpen::Stop() {
    m_bStopped = true;
    if (CCuIO* opnIO = m_pInstr != nullptr ? m_pInstr->GetOpnIO() : nullptr) {
        opnIO->Abandon();
    }
}

bool TTarvoOpen::OnReply(const std::uint8_t* frame, int length) {
    if (m_bFailed) {
        return false;
    }
    int type = length > FRAME_HEADER ? frame[FRAME_HEADER] : -1;
    const char* step = type == MSG_OPEN ? "open" : type == MSG_CLOSE ? "close" : "default";
    try {
        HandleFrame(frame, length);
        return true;
    } catch (const std::exception& e) {
        Tracer().Trace(tlError, "TTarvoOpen::Execute", "exception, msg = %s, location = %s", e.what(), step);
    }
    m_bFailed = true;
    return false;
}

void TTarvoOpen::Begin() {
    OnQueued();
}

void TTarvoOpen::OnQueued() {
    CCuIO* opnIO = m_pInstr != nullptr ? m_pInstr->GetOpnIO() : nullptr;
    if (opnIO == nullptr || m_bStopped) {
        return;
    }
    // Bounded by what is queued now: a frame that fails its check is skipped, and a unit that became
    // unusable must not make this spin. The first look runs even on an
    // empty queue, since it grants the credits.
    int queued = std::max(opnIO->GetQueuedCount(), 1);
    for (int i = 0; i < queued && !m_bFailed; ++i) {
        PFrame frame;
        // A unit read without the wait (credits, frame check).
        LinkResult res = opnIO->PollFrame(frame, nullptr, false);
        if (res == LinkResult::Pending || res == LinkResult::Abandoned || res == LinkResult::Failed) {
            return;
        }
        if (res != LinkResult::Done) {
            continue;
        }
        // As a unit read into a buffer of LINK_BUFFER_SIZE, which keeps a terminating 0.
        int length = std::min(static_cast<int>(frame->size()), LINK_BUFFER_SIZE - 1);
        if (!OnReply(frame->data(), length)) {
            return;
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// TTarvoEvent

TTarvoEvent::TTarvoEvent(CTarvoInstr* instr, CCuIO* evtIO, std::shared_ptr<IInstrumentNotify> notify)
    : m_pInstr(instr), m_pEvtIO(evtIO), m_pNotify(std::move(notify)) {}

bool TTarvoEvent::EnterFire() {
    std::lock_guard<std::mutex> lock(m_FireLock);
    if (m_bStopRequested) {
        return false;
    }
    m_bInFire = true;
    return true;
}

bool TTarvoEvent::LeaveFire() {
    std::lock_guard<std::mutex> lock(m_FireLock);
    m_bInFire = false;
    return !m_bStopRequested;
}

bool TTarvoEvent::RequestStop() {
    std::lock_guard<std::mutex> lock(m_FireLock);
    m_bStopRequested = true;
    m_bStopped = true;
    if (m_pEvtIO != nullptr) {
        m_pEvtIO->Abandon();
    }
    return !m_bInFire;
}

bool TTarvoEvent::FireError(int code) {
    if (!EnterFire()) {
        return false;
    }
    HRESULT hr = m_pNotify ? m_pNotify->FireError(code) : S_OK;
    bool goOn = LeaveFire();
    if (Failed(hr)) {
        Tracer().Trace(tlError, "TTarvoEvent::Execute", "client unavailable, forcing shut down");
        ForceShutdown();
    }
    return goOn;
}

bool TTarvoEvent::ConfigChange(int reason, const std::string& moduleId) {
    if (!EnterFire()) {
        return false;
    }
    HRESULT hr = m_pNotify ? m_pNotify->FireConfigChange(reason, moduleId) : S_OK;
    bool goOn = LeaveFire();
    if (Failed(hr)) {
        Tracer().Trace(tlError, "TTarvoEvent::ConfigChange", "client unavailable, forcing shut down");
        ForceShutdown();
    }
    return goOn;
}

bool TTarvoEvent::HandleFrame(const std::uint8_t* frame, int length) {
    const char* src = "TTarvoEvent::Execute";
    if (length < 7) {
        return true; // no event code: nothing to act on
    }
    int code = Get16(frame + 5);
    switch (code) {
    case 1:
        Tracer().Trace(tlError, src, "unspecified event message");
        return FireError(teUnspecified);
    case 2:
        Tracer().Trace(tlError, src, "event overflow");
        return FireError(teEventOverflow);
    case 3:
        Tracer().TraceData(tlError, src, frame, length, "wrong socket, data =");
        return FireError(teWrongSocket);
    case 4:
        Tracer().TraceData(tlError, src, frame, length, "no buffers, data =");
        return FireError(teNoBuffers);
    case 5:
        Tracer().Trace(tlInfo, src, "config change");
        m_pInstr->ConfigChanged();
        return !m_bStopped;
    case 6:
        Tracer().TraceData(tlError, src, frame, length, "socket failed, data =");
        return FireError(teSocketFailed);
    case teTimeout:
        m_pInstr->SetOpen(false);
        return FireError(teTimeout);
    case teOutOfSync:
        m_pInstr->SetOpen(false);
        if (auto reader = m_pInstr->GetReader()) {
            reader->SetTimeoutReported(true);
        }
        return FireError(teOutOfSync);
    default:
        return true;
    }
}

bool TTarvoEvent::OnEvent(const std::uint8_t* frame, int length) {
    try {
        return HandleFrame(frame, length);
    } catch (const std::exception& e) {
        Tracer().Trace(tlError, "TTarvoEvent::Execute", "exception, msg = %s, location = %s", e.what(),
                       "event");
    }
    return false;
}

void TTarvoEvent::Finish() {
    m_pNotify.reset();
    Tracer().Trace(tlDump, "TTarvoEvent::Execute", "thread terminated");
}

// One run of the event unit: it keeps the unit alive until it has ended.
class TTarvoEvent::TWorker : public TThread {
public:
    explicit TWorker(std::shared_ptr<TTarvoEvent> event) : m_pEvent(std::move(event)) {}
    ~TWorker() override = default;

protected:
    const char* ThreadName() const override { return "tarvo-event"; }
    void Execute() override { m_pEvent->Drain(); }

private:
    std::shared_ptr<TTarvoEvent> m_pEvent;
};

// EvtIO's arrival: a frame (or the abandon) starts a worker. It must not keep the unit alive, since
// EvtIO outlives the unit's end.
class TTarvoEvent::TArrival : public IArrival {
public:
    explicit TArrival(std::weak_ptr<TTarvoEvent> event) : m_pEvent(std::move(event)) {}
    void Signal() override {
        if (auto event = m_pEvent.lock()) {
            event->Kick();
        }
    }

private:
    std::weak_ptr<TTarvoEvent> m_pEvent;
};

void TTarvoEvent::Begin() {
    m_pArrival = std::make_shared<TArrival>(weak_from_this());
    if (m_pEvtIO == nullptr) {
        return;
    }
    // Until this look is over it is the unit's only taker: an arrival it arms may signal before the look
    // is done, and a worker started then would grant credits a second time or take a later frame
    // before the one this look takes.
    {
        std::lock_guard<std::mutex> lock(m_WorkerLock);
        m_bRunning = true;
    }
    // A unit read without the wait (credits, frame check); on an empty unit it arms the arrival.
    PFrame frame;
    LinkResult res = m_pEvtIO->PollFrame(frame, m_pArrival, false);
    bool more = false;
    {
        std::lock_guard<std::mutex> lock(m_WorkerLock);
        m_bRunning = false;
        m_pHeld = std::move(frame);
        more = res == LinkResult::Done || res == LinkResult::InvalidFrame || m_bKicked;
        m_bKicked = false;
    }
    if (more) {
        Kick();
    }
}

void TTarvoEvent::Kick() {
    if (m_bStopped) {
        return;
    }
    std::shared_ptr<TThread> previous;
    {
        std::lock_guard<std::mutex> lock(m_WorkerLock);
        if (m_bDone || m_bStopped) {
            return;
        }
        if (m_bRunning) {
            m_bKicked = true;
            return;
        }
        m_bRunning = true;
        previous = std::move(m_pWorker);
        m_pWorker = std::make_shared<TWorker>(shared_from_this());
        m_pWorker->Start();
    }
    // The previous worker has left Drain already; it frees itself without being waited for.
    if (previous) {
        previous->FreeMode();
    }
}

void TTarvoEvent::Drain() {
    for (;;) {
        PFrame frame;
        {
            std::lock_guard<std::mutex> lock(m_WorkerLock);
            if (m_bStopped) {
                m_bRunning = false;
                m_bDone = true;
                break;
            }
            frame = std::move(m_pHeld);
            m_bKicked = false;
        }
        LinkResult res = LinkResult::Done;
        if (!frame) {
            res = m_pEvtIO->PollFrame(frame, m_pArrival, false);
        }
        // An unusable unit answers so only once it is abandoned: looking again would spin.
        if (res == LinkResult::Pending || res == LinkResult::Abandoned || res == LinkResult::Failed ||
            res == LinkResult::Unusable) {
            // Armed before this look: a frame that came in after it kicked, and is taken now.
            std::lock_guard<std::mutex> lock(m_WorkerLock);
            if (m_bKicked && !m_bStopped) {
                continue;
            }
            m_bRunning = false;
            return;
        }
        if (res != LinkResult::Done) {
            continue; // failed its check: skipped
        }
        // As a unit read into a buffer of LINK_BUFFER_SIZE, which keeps a terminating 0.
        int length = std::min(static_cast<int>(frame->size()), LINK_BUFFER_SIZE - 1);
        if (!OnEvent(frame->data(), length)) {
            std::lock_guard<std::mutex> lock(m_WorkerLock);
            m_bRunning = false;
            m_bDone = true;
            break;
        }
    }
    Finish();
}

void TTarvoEvent::End(bool mayWait) {
    std::shared_ptr<TThread> worker;
    bool idle = false;
    {
        // No worker starts from now on; one that runs ends by itself at its next look (it is stopped).
        std::lock_guard<std::mutex> lock(m_WorkerLock);
        worker = std::move(m_pWorker);
        idle = m_pArrival && !m_bRunning && !m_bDone;
        m_bDone = true;
    }
    if (worker) {
        if (mayWait) {
            worker->Destroy();
        } else {
            worker->FreeMode();
        }
    }
    if (idle) {
        Finish(); // as a worker does when it ends
    }
}

} // namespace tarvo::link
