#include "support/ZelFWDLWorkerThread.hpp"

#include "support/ZelFWDLCtrl.hpp"
#include "support/ZelFWInstrument.hpp"
#include "support/ZelFWModule.hpp"
#include "support/ZelFWReporter.hpp"
#include "support/ZelFWUI.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>

namespace {

// The owner's handlers run with the module held, so that it is not released under them. They may ask the
// instrument for anything, and the instrument's own event thread takes the instrument first and then its
// modules when the link fails: taking the instrument first here too keeps one order, where the other
// order deadlocked the owner's thread against the event thread in the middle of a download.
class ModuleSection {
public:
    explicit ModuleSection(ZelFWModule* module) : m_Module(module) {
        if (m_Module == nullptr) {
            return;
        }
        // The owner changes under the module's lock when the module moves to another connection (the
        // instrument's event thread does that while a download runs): read it under that lock, take both
        // in the order above, and start again if the module moved in between.
        for (;;) {
            m_Module->EnterCriticalSection();
            ZelFWInstrument* owner = m_Module->Instrument;
            m_Module->LeaveCriticalSection();
            if (owner != nullptr) {
                owner->EnterCriticalSection();
            }
            m_Module->EnterCriticalSection();
            if (m_Module->Instrument == owner) {
                m_Instrument = owner;
                return;
            }
            m_Module->LeaveCriticalSection();
            if (owner != nullptr) {
                owner->LeaveCriticalSection();
            }
        }
    }
    ~ModuleSection() {
        if (m_Module != nullptr) {
            m_Module->LeaveCriticalSection();
        }
        if (m_Instrument != nullptr) {
            m_Instrument->LeaveCriticalSection();
        }
    }
    ModuleSection(const ModuleSection&) = delete;
    ModuleSection& operator=(const ModuleSection&) = delete;

private:
    ZelFWModule* m_Module;
    ZelFWInstrument* m_Instrument;
};

} // namespace

namespace {

double MonotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

ZelFWReporter* OpenReport() {
    ZelFWReporter* report = ZelFWReporter::Instance();
    return report != nullptr && report->GetIsReportOpen() ? report : nullptr;
}

} // namespace

// One call carried to the main thread. Whoever claims it first runs it: the dispatcher's loop, or the
// owner waiting for the thread on the main thread.
struct ZelFWDLWorkerThread::SyncCall {
    std::function<void()> Work;
    std::mutex Mutex;
    std::condition_variable Done;
    bool Claimed = false;
    bool Finished = false;

    void RunOnce() {
        {
            std::lock_guard lock(Mutex);
            if (Claimed) {
                return;
            }
            Claimed = true;
        }
        try {
            Work();
        } catch (...) {
            // A handler's exception stays with the handler; the worker goes on.
        }
        std::lock_guard lock(Mutex);
        Finished = true;
        Done.notify_all();
    }
};

// What the overall progress is made of: every unit the run has seen, with the most its module has
// accepted so far.
struct ZelFWDLWorkerThread::RunFigures {
    struct Unit {
        std::uint64_t Total = 0;
        std::uint64_t Done = 0;
    };
    std::map<const ZelFWDLCtrl*, Unit> Units;
    std::uint64_t EndedBytes = 0;
    int EndedUnits = 0;
    double StartSecond = -1.0;
    double FirstAcceptSecond = -1.0;
};

ZelFWDLWorkerThread::ZelFWDLWorkerThread(bool createSuspended, bool /*freeOnTerminate*/)
    : m_Figures(std::make_unique<RunFigures>()) {
    if (!createSuspended) {
        Resume();
    }
}

ZelFWDLWorkerThread::~ZelFWDLWorkerThread() {
    Terminate();
    bool started = false;
    {
        std::lock_guard lock(m_Mutex);
        started = m_bStarted;
    }
    if (started) {
        WaitFor();
    }
    BeforeDestruction();
}

void ZelFWDLWorkerThread::BeforeDestruction() {
    ClearUOWs();
}

void ZelFWDLWorkerThread::Resume() {
    std::lock_guard lock(m_Mutex);
    if (m_bStarted) {
        return;
    }
    m_bStarted = true;
    m_Thread = std::thread([this] { ThreadMain(); });
}

void ZelFWDLWorkerThread::Terminate() {
    std::lock_guard lock(m_Mutex);
    m_bTerminated = true;
    m_Wake.notify_all();
}

bool ZelFWDLWorkerThread::GetTerminated() const {
    std::lock_guard lock(m_Mutex);
    return m_bTerminated;
}

bool ZelFWDLWorkerThread::GetFinished() const {
    std::lock_guard lock(m_Mutex);
    return m_bFinished;
}

bool ZelFWDLWorkerThread::GetAbortRequested() const {
    std::lock_guard lock(m_Mutex);
    return m_bAbort;
}

int ZelFWDLWorkerThread::GetUnitCount() const {
    std::lock_guard lock(m_Mutex);
    return static_cast<int>(m_UOWs.size() + m_Pending.size());
}

void ZelFWDLWorkerThread::WaitFor() {
    if (!m_Thread.joinable() || m_Thread.get_id() == std::this_thread::get_id()) {
        return;
    }
    // The worker may be waiting for the main thread to run one of its events; a main thread that waits
    // here runs them itself, as the platform's thread class does.
    const bool onMain = ZelFWIsMainThread() && ZelFWGetMainThreadDispatcher() != nullptr;
    while (onMain) {
        std::shared_ptr<SyncCall> call;
        {
            std::unique_lock lock(m_Mutex);
            if (m_bFinished) {
                break;
            }
            if (!m_PendingCall) {
                m_Wake.wait_for(lock, std::chrono::milliseconds(20));
            }
            call = m_PendingCall;
        }
        if (call) {
            call->RunOnce();
        }
    }
    m_Thread.join();
}

void ZelFWDLWorkerThread::Synchronize(const std::function<void()>& work) {
    ZelFWMainThreadDispatcher* dispatcher = ZelFWGetMainThreadDispatcher();
    if (dispatcher == nullptr || dispatcher->IsMainThread()) {
        try {
            work();
        } catch (...) {
            // As above: a handler's exception stays with the handler.
        }
        return;
    }
    auto call = std::make_shared<SyncCall>();
    call->Work = work;
    {
        std::lock_guard lock(m_Mutex);
        m_PendingCall = call;
        m_Wake.notify_all();
    }
    // Posted, not synchronised: an owner waiting for this thread on the main thread runs the call
    // itself, and the worker must not leave anything behind that still uses the dispatcher once it is
    // gone (a helper thread blocked in the dispatcher would outlive the main loop and touch it after its
    // destruction). Whoever gets to the call first runs it; the posted copy then finds it claimed.
    dispatcher->Post([call] { call->RunOnce(); });
    {
        std::unique_lock lock(call->Mutex);
        call->Done.wait(lock, [&] { return call->Finished; });
    }
    std::lock_guard lock(m_Mutex);
    if (m_PendingCall == call) {
        m_PendingCall.reset();
    }
}

ZelFWResult ZelFWDLWorkerThread::AddUnitOfWork(ZelFWDLCtrl* controller, bool ownsController) {
    std::lock_guard lock(m_Mutex);
    // A thread that is ending would never step the unit.
    if (m_bAbort || m_bTerminated || m_bFinished || controller == nullptr) {
        return ZELFW_E_UOW_REFUSED;
    }
    const std::string id = controller->GetModuleID();
    for (const TConUOWs* list : {&m_UOWs, &m_Pending}) {
        for (const TUOWEntry& e : *list) {
            if (e.Controller == controller ||
                (e.Controller != nullptr && e.Controller->GetModuleID() == id)) {
                return ZELFW_E_UOW_DUPLICATE;
            }
        }
    }
    TUOWEntry entry;
    entry.OwnsController = ownsController;
    entry.Controller = controller;
    // A thread that has not started yet takes the unit at once, so the owner sees it in the list.
    (m_bStarted ? m_Pending : m_UOWs).push_back(entry);
    RunFigures::Unit& unit = m_Figures->Units[controller];
    unit.Total = controller->GetFileSize();
    m_Wake.notify_all();
    return 0;
}

void ZelFWDLWorkerThread::TakePending() {
    std::lock_guard lock(m_Mutex);
    for (TUOWEntry& e : m_Pending) {
        m_UOWs.push_back(e);
    }
    m_Pending.clear();
}

ZelFWDLCtrl* ZelFWDLWorkerThread::FindUnitOfWork(ZelFWDLCtrl* controller) {
    if (controller == nullptr) {
        return nullptr;
    }
    std::lock_guard lock(m_Mutex);
    const std::string id = controller->GetModuleID();
    for (const TConUOWs* list : {&m_UOWs, &m_Pending}) {
        for (const TUOWEntry& e : *list) {
            if (e.Controller == controller ||
                (e.Controller != nullptr && e.Controller->GetModuleID() == id)) {
                return e.Controller;
            }
        }
    }
    return nullptr;
}

ZelFWResult ZelFWDLWorkerThread::RemoveUOW(ZelFWDLCtrl* controller) {
    try {
        TUOWEntry removed;
        bool found = false;
        {
            std::lock_guard lock(m_Mutex);
            for (TConUOWs* list : {&m_UOWs, &m_Pending}) {
                const auto it = std::find_if(list->begin(), list->end(),
                                             [&](const TUOWEntry& e) { return e.Controller == controller; });
                if (it != list->end()) {
                    removed = *it;
                    found = true;
                    const auto index = static_cast<int>(it - list->begin());
                    list->erase(it);
                    // Keep the turn order: the unit after the removed one comes next.
                    if (list == &m_UOWs && index <= m_CurrentIndex && m_CurrentIndex > 0) {
                        --m_CurrentIndex;
                    }
                    break;
                }
            }
            if (found) {
                NoteUnitEnded(controller);
            }
        }
        if (found && removed.OwnsController) {
            delete removed.Controller;
        }
        return 0;
    } catch (...) {
        return ZELFW_E_UOW_EXCEPTION;
    }
}

void ZelFWDLWorkerThread::ClearUOWs() {
    TConUOWs all;
    {
        std::lock_guard lock(m_Mutex);
        all.swap(m_UOWs);
        for (TUOWEntry& e : m_Pending) {
            all.push_back(e);
        }
        m_Pending.clear();
        m_CurrentIndex = 0;
    }
    for (TUOWEntry& e : all) {
        if (e.Controller == nullptr) {
            continue;
        }
        try {
            e.Controller->Close();
        } catch (...) {
            // Closing must go on for the other units.
        }
        if (e.OwnsController) {
            delete e.Controller;
        }
    }
}

ZelFWResult ZelFWDLWorkerThread::Abort() {
    std::lock_guard lock(m_Mutex);
    m_bAbort = true;
    m_Wake.notify_all();
    return 0;
}

void ZelFWDLWorkerThread::SetIdleInterval(int ms) {
    std::lock_guard lock(m_Mutex);
    if (ms >= 0 && ms != m_IdleInterval) {
        m_IdleInterval = ms;
    }
}

void ZelFWDLWorkerThread::SetLoaderBusyLimit(int seconds) {
    std::lock_guard lock(m_Mutex);
    if (seconds > 0) {
        m_LoaderBusyLimit = seconds;
    }
}

int ZelFWDLWorkerThread::GetLoaderBusyLimit() const {
    std::lock_guard lock(m_Mutex);
    return m_LoaderBusyLimit;
}

void ZelFWDLWorkerThread::SetLoaderStarvedLimit(int seconds) {
    std::lock_guard lock(m_Mutex);
    if (seconds > 0) {
        m_LoaderStarvedLimit = seconds;
    }
}

int ZelFWDLWorkerThread::GetLoaderStarvedLimit() const {
    std::lock_guard lock(m_Mutex);
    return m_LoaderStarvedLimit;
}

int ZelFWDLWorkerThread::GetIdleInterval() const {
    std::lock_guard lock(m_Mutex);
    return m_IdleInterval;
}

bool ZelFWDLWorkerThread::NextIndex() {
    std::lock_guard lock(m_Mutex);
    const int n = static_cast<int>(m_UOWs.size());
    for (int i = 1; i <= n; ++i) {
        const int candidate = (m_CurrentIndex + i) % n;
        if (m_UOWs[static_cast<std::size_t>(candidate)].Active) {
            m_CurrentIndex = candidate;
            return true;
        }
    }
    return false;
}

ZelFWDLCtrl* ZelFWDLWorkerThread::GetCurrentController() const {
    std::lock_guard lock(m_Mutex);
    if (m_CurrentIndex < 0 || static_cast<std::size_t>(m_CurrentIndex) >= m_UOWs.size()) {
        return nullptr;
    }
    return m_UOWs[static_cast<std::size_t>(m_CurrentIndex)].Controller;
}

void ZelFWDLWorkerThread::NoteUnitEnded(ZelFWDLCtrl* controller) {
    // Called with m_Mutex held. An ended unit counts as complete in the run's figure, whatever its
    // outcome, so the overall bar never stops short of its end. It leaves the map: its controller may
    // be deleted and the address taken by a new one.
    auto it = m_Figures->Units.find(controller);
    if (it == m_Figures->Units.end()) {
        return;
    }
    m_Figures->EndedBytes += std::max(it->second.Total, it->second.Done);
    ++m_Figures->EndedUnits;
    m_Figures->Units.erase(it);
}

TDLProgress ZelFWDLWorkerThread::MakeProgress(ZelFWDLCtrl* controller) const {
    // Called with m_Mutex held.
    TDLProgress p;
    const double now = MonotonicSeconds();
    if (controller != nullptr) {
        auto it = m_Figures->Units.find(controller);
        if (it != m_Figures->Units.end()) {
            p.UnitBytesDone = it->second.Done;
            p.UnitBytesTotal = std::max(it->second.Total, it->second.Done);
        }
        if (p.UnitBytesTotal > 0) {
            p.UnitPerMille =
                static_cast<int>(std::min<std::uint64_t>(1000, p.UnitBytesDone * 1000 / p.UnitBytesTotal));
        }
        p.UnitElapsedSeconds = controller->GetTransferSeconds();
        p.UnitBytesPerSecond = controller->GetTransferRate();
        if (p.UnitBytesDone >= p.UnitBytesTotal) {
            p.UnitRemainingSeconds = 0.0;
        } else if (p.UnitBytesPerSecond > 0.0) {
            p.UnitRemainingSeconds =
                static_cast<double>(p.UnitBytesTotal - p.UnitBytesDone) / p.UnitBytesPerSecond;
        }
    }
    p.AllBytesDone = m_Figures->EndedBytes;
    p.AllBytesTotal = m_Figures->EndedBytes;
    p.UnitsEnded = m_Figures->EndedUnits;
    p.UnitsTotal = m_Figures->EndedUnits;
    for (const auto& [key, unit] : m_Figures->Units) {
        p.AllBytesDone += unit.Done;
        p.AllBytesTotal += std::max(unit.Total, unit.Done);
        ++p.UnitsTotal;
    }
    if (p.AllBytesTotal > 0) {
        p.AllPerMille =
            static_cast<int>(std::min<std::uint64_t>(1000, p.AllBytesDone * 1000 / p.AllBytesTotal));
    } else if (p.UnitsTotal > 0 && p.UnitsEnded == p.UnitsTotal) {
        p.AllPerMille = 1000;
    }
    if (m_Figures->StartSecond >= 0.0) {
        p.AllElapsedSeconds = now - m_Figures->StartSecond;
    }
    // The run's rate is taken over the bytes that really moved since the first byte was accepted.
    if (m_Figures->FirstAcceptSecond >= 0.0 && p.AllBytesDone > 0) {
        const double moving = now - m_Figures->FirstAcceptSecond;
        if (moving > 0.0) {
            const double rate = static_cast<double>(p.AllBytesDone) / moving;
            if (rate > 0.0) {
                p.AllRemainingSeconds = static_cast<double>(p.AllBytesTotal - p.AllBytesDone) / rate;
            }
        }
    }
    return p;
}

void ZelFWDLWorkerThread::ThreadMain() {
    {
        std::lock_guard lock(m_Mutex);
        m_Figures->StartSecond = MonotonicSeconds();
    }
    Execute();
}

void ZelFWDLWorkerThread::Execute() {
    bool clean = true;
    try {
        for (;;) {
            {
                std::lock_guard lock(m_Mutex);
                if (m_bTerminated) {
                    break;
                }
            }
            TakePending();
            if (GetAbortRequested()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                DoAllAbort();
                break;
            }
            if (!NextIndex()) {
                FireThreadIdle();
                std::unique_lock lock(m_Mutex);
                // Woken early by a new unit, an abort or the end.
                m_Wake.wait_for(lock, std::chrono::milliseconds(m_IdleInterval),
                                [this] { return m_bTerminated || m_bAbort || !m_Pending.empty(); });
                continue;
            }
            Step(static_cast<std::size_t>(m_CurrentIndex));
        }
    } catch (...) {
        clean = false;
    }
    if (clean) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ClearUOWs();
    FireThreadDone();
    std::lock_guard lock(m_Mutex);
    m_bFinished = true;
    m_Wake.notify_all();
}

void ZelFWDLWorkerThread::Step(std::size_t index) {
    TUOWEntry entry;
    {
        std::lock_guard lock(m_Mutex);
        if (index >= m_UOWs.size()) {
            return;
        }
        entry = m_UOWs[index];
    }
    ZelFWDLCtrl* c = entry.Controller;
    if (c == nullptr) {
        std::lock_guard lock(m_Mutex);
        m_UOWs[index].Active = false;
        return;
    }
    eCULoadStatus s = culsIdle;
    eCULoadError e = culeNone;
    long sent = 0;
    bool hung = false;

    if (c->GetAborted() && !entry.AllSent) {
        // A controller that could not even start (a control module that did not answer) has nothing
        // to send and would wait for ever: its unit ends with the reason it aborted.
        entry.Result = c->m_lResult < 0 ? c->m_lResult : ZELFW_E_ABORT;
    } else if (!entry.AllSent) {
        try {
            if (c->GetBytesDone() > 0) {
                entry.Result = c->ReadStat(s, e);
            }
            if (entry.Result >= 0) {
                if (s == culsIdle || s == culsReceiving) {
                    unsigned long accepted = 0;
                    entry.Result = c->WriteBlock(accepted);
                    sent = static_cast<long>(accepted);
                } else if (s == culsBusyA || s == culsBusyB) {
                    sent = -1;
                }
            }
            if (entry.Result >= 0) {
                entry.Result = c->ReadStat(s, e);
            } else if (entry.Result == ZELFW_E_DL_BLOCK || entry.Result == ZELFW_E_CM_BLOCK) {
                // A block taken only in part (or not at all by the control module) is sent again while
                // the loader reports no error.
                if (c->ReadStat(s, e) >= 0 && e == culeNone) {
                    entry.Result = 0;
                    sent = -1;
                }
            }
        } catch (...) {
            entry.Result = ZELFW_E_UOW_EXCEPTION;
        }
    } else {
        const ZelFWResult r = c->ReadStat(s, e);
        if (r < 0) {
            entry.Result = r;
        } else if (s != culsHalted && e == culeNone) {
            entry.Result = 0;
        }
    }

    // Progress figures: the most the module has accepted so far.
    {
        std::lock_guard lock(m_Mutex);
        auto it = m_Figures->Units.find(c);
        if (it != m_Figures->Units.end()) {
            it->second.Total = std::max<std::uint64_t>(c->GetFileSize(), it->second.Done);
            it->second.Done = std::max<std::uint64_t>(it->second.Done, c->GetBytesDone());
            if (it->second.Done > 0 && m_Figures->FirstAcceptSecond < 0.0) {
                m_Figures->FirstAcceptSecond = MonotonicSeconds();
            }
        }
    }

    bool starved = false;
    if (entry.AllSent && entry.Result >= 0 && e == culeNone && s != culsIdle) {
        const double now = MonotonicSeconds();
        if (entry.BusySince < 0.0) {
            entry.BusySince = now;
        } else if (now - entry.BusySince > GetLoaderBusyLimit()) {
            hung = true;
            entry.Result = ZelFWSystemError(ETIMEDOUT);
        }
        // A loader that still asks for data once the whole file was sent lost some of it on the way
        // (a link that broke and came back drops what was in flight); it would wait for ever.
        if (s == culsReceiving && !hung) {
            if (entry.StarvedSince < 0.0) {
                entry.StarvedSince = now;
            } else if (now - entry.StarvedSince > GetLoaderStarvedLimit()) {
                starved = true;
                entry.Result = ZelFWSystemError(ETIMEDOUT);
            }
        } else {
            entry.StarvedSince = -1.0;
        }
    }

    const std::string ident = c->GetMTDID();
    if (entry.Result < 0 || e != culeNone) {
        c->m_lResult = e != culeNone ? ZELFW_E_DL_BLOCK : entry.Result;
        if (ZelFWReporter* report = OpenReport()) {
            if (hung) {
                report->Report("Module " + ident + " did not finish loading the firmware");
            } else if (starved) {
                report->Report("Module " + ident + " did not receive the whole firmware file");
            }
            if (e != culeNone) {
                report->ReportStatusError(ident, e);
            } else {
                report->ReportError(ident, entry.Result);
            }
        }
        EndUnit(c, entry, false);
        return;
    }
    if (sent != 0) {
        Store(c, entry);
        FireUpdateEvent(c, entry.Result);
        return;
    }
    entry.AllSent = true;
    if (s == culsIdle) {
        // The loader is idle after the last block. Whether the whole file arrived is judged by Close;
        // a download it does not count as a success is no success for the owner either.
        EndUnit(c, entry, true);
        return;
    }
    Store(c, entry);
}

void ZelFWDLWorkerThread::Store(ZelFWDLCtrl* controller, const TUOWEntry& entry) {
    std::lock_guard lock(m_Mutex);
    for (TUOWEntry& e : m_UOWs) {
        if (e.Controller == controller) {
            e = entry;
            return;
        }
    }
}

void ZelFWDLWorkerThread::EndUnit(ZelFWDLCtrl* c, TUOWEntry& entry, bool stepsSucceeded) {
    entry.Active = false;
    Store(c, entry);
    const ZelFWResult closed = c->Close();
    if (stepsSucceeded) {
        c->m_lResult = 0;
        if (closed < 0) {
            c->m_lResult = closed;
        } else if (!c->GetSucceeded() && !c->GetAborted()) {
            c->m_lResult = ZELFW_E_DL_BLOCK;
        }
        if (c->m_lResult < 0) {
            if (ZelFWReporter* report = OpenReport()) {
                report->ReportError(c->GetMTDID(), c->m_lResult);
            }
        }
    }
    {
        std::lock_guard lock(m_Mutex);
        auto it = m_Figures->Units.find(c);
        if (it != m_Figures->Units.end()) {
            it->second.Done = std::max<std::uint64_t>(it->second.Done, c->GetBytesDone());
        }
    }
    FireDLCtrlDone(c);
    RemoveUOW(c);
}

void ZelFWDLWorkerThread::DoAllAbort() {
    for (;;) {
        ZelFWDLCtrl* c = nullptr;
        {
            std::lock_guard lock(m_Mutex);
            if (m_UOWs.empty()) {
                break;
            }
            c = m_UOWs.front().Controller;
        }
        if (c == nullptr) {
            break;
        }
        try {
            c->Abort();
            c->m_lResult = 0;
            FireDLCtrlDone(c);
        } catch (...) {
            break;
        }
        RemoveUOW(c);
    }
}

void ZelFWDLWorkerThread::FireUpdateEvent(ZelFWDLCtrl* controller, ZelFWResult result) {
    if (!OnUpdate) {
        return;
    }
    TDLProgress detail;
    {
        std::lock_guard lock(m_Mutex);
        detail = MakeProgress(controller);
    }
    std::int32_t progress = 0;
    if (controller->GetFileSize() != 0) {
        progress = static_cast<std::int32_t>(static_cast<std::uint64_t>(controller->GetBytesDone()) * 1000U /
                                             controller->GetFileSize());
    }
    const double elapsed = controller->GetTimeConsumed();
    const double remaining = progress != 0 ? elapsed * 1000.0 / progress - elapsed : kUnknownRemaining;
    const std::string ident = controller->GetMTDID();
    const eCULoadStatus status = controller->GetLastStatus();
    const eCULoadError error = controller->GetLastError();
    Synchronize([&] {
        ModuleSection section(controller->GetModule());
        try {
            OnUpdate(this, controller, ident, status, error, result, progress, remaining, detail);
        } catch (...) {
            // The handler's failure does not stop the downloads.
        }
    });
}

void ZelFWDLWorkerThread::FireDLCtrlDone(ZelFWDLCtrl* controller) {
    if (!OnDLCtrlDone || controller == nullptr) {
        return;
    }
    Synchronize([&] {
        ModuleSection section(controller->GetModule());
        try {
            OnDLCtrlDone(this, controller);
        } catch (...) {
            // As above.
        }
    });
}

void ZelFWDLWorkerThread::FireThreadIdle() {
    if (OnThreadIdle) {
        Synchronize([this] { OnThreadIdle(this); });
    }
}

void ZelFWDLWorkerThread::FireThreadDone() {
    if (OnThreadDone) {
        Synchronize([this] { OnThreadDone(this); });
    }
}

TDLProgress ZelFWDLWorkerThread::GetProgress() const {
    std::lock_guard lock(m_Mutex);
    return MakeProgress(nullptr);
}
