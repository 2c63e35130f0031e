#include "support/ZelFWDLWorkerThread.hpp"

#include "support/ZelFWDLCtrl.hpp"
#include "support/ZelFWInstrument.hpp"
#include "support/ZelFWModule.hpp"
#include "support/ZelFWReporter.hpp"
#include "support/ZelFWUI.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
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
    ZelFWInstrument* m_Instrument = nullptr;
};

} // namespace

namespace {

double MonotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The steady clock's time point of a monotonic second, a millisecond late: a controller's answer from
// its last values holds up to and including its due second.
std::chrono::steady_clock::time_point SteadyTimeOf(double second) {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(second + 0.001)));
}

constexpr int kNoneDue = -1;
constexpr int kNoneActive = -2;

// The least time between two progress updates of a unit while it sends: about 20 a second, what a
// progress bar can show, where one per block came at the speed of the block stream.
constexpr double kProgressSpacingS = 0.05;
// The longest a unit waiting for its stream's answers goes without a step of its own.
constexpr double kStreamRecheckS = 0.5;

// What an estimate says while work is left, however little: never "nothing left".
constexpr double kLeastRemainingSeconds = 1.0;

// A unit is complete only when it has ended with success: every byte taken is not yet a written flash
// or a slave that is back.
int UnitPerMille(std::uint64_t done, std::uint64_t total, TDLPhase phase) {
    if (phase == dlpDone) {
        return 1000;
    }
    if (total == 0) {
        return 0;
    }
    return static_cast<int>(std::min<std::uint64_t>(999, done * 1000 / total));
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
        // The pauses the unit still has ahead (seconds), as its controller said after its last step.
        double PauseSeconds = 0.0;
    };
    std::map<const ZelFWDLCtrl*, Unit> Units;
    std::uint64_t EndedBytes = 0;
    int EndedUnits = 0;
    double StartSecond = -1.0;
    double FirstAcceptSecond = -1.0;
};

// Progress updates on their way to the main thread. The worker queues them and goes on; a delivery
// posted to the main thread runs what is queued for its unit. Queued updates of one phase in a row are
// folded into the latest, so a main thread that is busy gets one figure per phase, never a backlog,
// and every phase change still arrives. A unit's end is delivered while the worker waits, after what is
// queued for it, so the end's figure is the last and its controller outlives every update of it.
struct ZelFWDLWorkerThread::ProgressMail {
    struct Figure {
        ZelFWDLCtrl* Controller = nullptr;
        // Read on the worker thread: a CAN slave's controller switches its module while it runs.
        ZelFWModule* Module = nullptr;
        std::string Ident;
        eCULoadStatus Status = culsIdle;
        eCULoadError Error = culeNone;
        ZelFWResult Result = 0;
        std::int32_t Progress = 0;
        double Remaining = 0.0;
        TDLProgress Detail;
    };

    explicit ProgressMail(ZelFWDLWorkerThread* owner) : Owner(owner) {}

    // True when the unit had nothing queued: a delivery is to be posted for it.
    bool Queue(Figure figure) {
        std::lock_guard lock(Mutex);
        std::vector<Figure>& queue = Queued[figure.Controller];
        const bool first = queue.empty();
        if (!first && queue.back().Detail.Phase == figure.Detail.Phase) {
            queue.back() = std::move(figure);
        } else {
            queue.push_back(std::move(figure));
        }
        return first;
    }

    // On the main thread (or the worker's without a dispatcher).
    void Deliver(ZelFWDLCtrl* controller) {
        std::lock_guard delivering(Delivering);
        std::vector<Figure> figures;
        {
            std::lock_guard lock(Mutex);
            const auto it = Queued.find(controller);
            if (it == Queued.end()) {
                return;
            }
            figures.swap(it->second);
            Queued.erase(it);
        }
        for (const Figure& f : figures) {
            Run(f);
        }
    }

    // With Delivering held.
    void Run(const Figure& f) {
        if (Owner == nullptr || !Owner->OnUpdate) {
            return;
        }
        ModuleSection section(f.Module);
        try {
            Owner->OnUpdate(Owner, f.Controller, f.Ident, f.Status, f.Error, f.Result, f.Progress,
                            f.Remaining, f.Detail);
        } catch (...) {
            // The handler's failure does not stop the downloads.
        }
    }

    // A unit leaves the worker without its end being delivered (closed when the thread ends, removed by
    // the owner): what is queued for it goes, once no delivery of it runs any more, before its
    // controller may be deleted.
    void Forget(ZelFWDLCtrl* controller) {
        std::lock_guard delivering(Delivering);
        std::lock_guard lock(Mutex);
        Queued.erase(controller);
    }

    // The worker is going: deliveries still posted find nothing.
    void Close() {
        std::lock_guard delivering(Delivering);
        std::lock_guard lock(Mutex);
        Owner = nullptr;
        Queued.clear();
    }

    std::mutex Mutex;
    std::map<ZelFWDLCtrl*, std::vector<Figure>> Queued;
    // Held while updates are delivered; recursive, since a handler may remove a unit.
    std::recursive_mutex Delivering;
    ZelFWDLWorkerThread* Owner;
};

ZelFWDLWorkerThread::ZelFWDLWorkerThread(bool createSuspended, bool /*freeOnTerminate*/)
    : m_Figures(std::make_unique<RunFigures>()), m_Mail(std::make_shared<ProgressMail>(this)),
      m_Bell(std::make_shared<NewsBell>()) {
    m_Bell->Worker = this;
    ZelFWConfig* config = ZelFWConfig::GetOpenInstance();
    std::string text;
    if (config != nullptr &&
        config->ReadIniString(zelfwini::kSecGeneral, zelfwini::kKeyLoaderStallLimit, text) >= 0) {
        char* end = nullptr;
        errno = 0;
        const long v = std::strtol(text.c_str(), &end, 10);
        if (end != text.c_str() && *end == '\0' && errno == 0 && v > 0 && v <= 86400) {
            m_LoaderStallLimit = static_cast<int>(v);
        }
    }
    if (!createSuspended) {
        Resume();
    }
}

ZelFWDLWorkerThread::~ZelFWDLWorkerThread() {
    {
        std::lock_guard bell(m_Bell->Mutex);
        m_Bell->Worker = nullptr;
    }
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
    m_Mail->Close();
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
    std::vector<ZelFWDLCtrl*> added;
    {
        std::lock_guard lock(m_Mutex);
        for (TUOWEntry& e : m_Pending) {
            m_UOWs.push_back(e);
            added.push_back(e.Controller);
        }
        m_Pending.clear();
    }
    StreamUnits(added);
}

void ZelFWDLWorkerThread::StreamUnits(const std::vector<ZelFWDLCtrl*>& added) {
    // Their blocks go without waiting for each answer, so one unit's round trips never hold the others;
    // the stream's news makes the unit due. Set on this thread, before the unit's first step, and
    // outside m_Mutex: the news takes it.
    for (ZelFWDLCtrl* c : added) {
        if (c != nullptr) {
            c->SetBlockStreaming([bell = m_Bell] {
                std::lock_guard lock(bell->Mutex);
                if (bell->Worker != nullptr) {
                    bell->Worker->RingNews();
                }
            });
        }
    }
}

void ZelFWDLWorkerThread::RingNews() {
    std::lock_guard lock(m_Mutex);
    m_bNews = true;
    m_Wake.notify_all();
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
        if (found) {
            m_Mail->Forget(controller);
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
        m_Mail->Forget(e.Controller);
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

void ZelFWDLWorkerThread::SetLoaderStallLimit(int seconds) {
    std::lock_guard lock(m_Mutex);
    if (seconds > 0) {
        m_LoaderStallLimit = seconds;
    }
}

int ZelFWDLWorkerThread::GetLoaderStallLimit() const {
    std::lock_guard lock(m_Mutex);
    return m_LoaderStallLimit;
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

int ZelFWDLWorkerThread::NextDueIndex(double now, double& earliest) {
    std::lock_guard lock(m_Mutex);
    // News that comes after this look wakes the wait that follows it.
    m_bNews = false;
    const int n = static_cast<int>(m_UOWs.size());
    bool active = false;
    for (int i = 1; i <= n; ++i) {
        const int candidate = (m_CurrentIndex + i) % n;
        const TUOWEntry& e = m_UOWs[static_cast<std::size_t>(candidate)];
        if (!e.Active) {
            continue;
        }
        if (e.DueSecond <= now || (e.Controller != nullptr && e.Controller->TakeStreamNews())) {
            m_CurrentIndex = candidate;
            return candidate;
        }
        earliest = active ? std::min(earliest, e.DueSecond) : e.DueSecond;
        active = true;
    }
    return active ? kNoneDue : kNoneActive;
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

TDLProgress ZelFWDLWorkerThread::MakeProgress(ZelFWDLCtrl* controller, TDLPhase phase) const {
    // Called with m_Mutex held.
    TDLProgress p;
    p.Phase = phase;
    const double now = MonotonicSeconds();
    const bool ended = phase == dlpDone || phase == dlpFailed;
    if (controller != nullptr) {
        double pauses = 0.0;
        auto it = m_Figures->Units.find(controller);
        if (it != m_Figures->Units.end()) {
            p.UnitBytesDone = it->second.Done;
            p.UnitBytesTotal = std::max(it->second.Total, it->second.Done);
            pauses = it->second.PauseSeconds;
        }
        p.UnitPerMille = UnitPerMille(p.UnitBytesDone, p.UnitBytesTotal, phase);
        p.UnitElapsedSeconds = controller->GetTransferSeconds();
        p.UnitBytesPerSecond = controller->GetTransferRate();
        if (ended) {
            p.UnitRemainingSeconds = 0.0;
        } else if (p.UnitBytesDone >= p.UnitBytesTotal) {
            p.UnitRemainingSeconds = std::max(pauses, kLeastRemainingSeconds);
        } else if (p.UnitBytesPerSecond > 0.0) {
            p.UnitRemainingSeconds = std::max(
                static_cast<double>(p.UnitBytesTotal - p.UnitBytesDone) / p.UnitBytesPerSecond + pauses,
                kLeastRemainingSeconds);
        }
    }
    p.AllBytesDone = m_Figures->EndedBytes;
    p.AllBytesTotal = m_Figures->EndedBytes;
    p.UnitsEnded = m_Figures->EndedUnits;
    p.UnitsTotal = m_Figures->EndedUnits;
    double pausesAhead = 0.0;
    for (const auto& [key, unit] : m_Figures->Units) {
        p.AllBytesDone += unit.Done;
        p.AllBytesTotal += std::max(unit.Total, unit.Done);
        pausesAhead += unit.PauseSeconds;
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
    // Units that have not ended still have work ahead (pauses, flashing) even with every byte out. The
    // unit that has just ended in this update has not left the figures yet.
    const std::size_t open = m_Figures->Units.size() - (ended && controller != nullptr ? 1 : 0);
    if (p.AllRemainingSeconds >= 0.0 && open > 0) {
        p.AllRemainingSeconds = std::max(p.AllRemainingSeconds + pausesAhead, kLeastRemainingSeconds);
    }
    return p;
}

void ZelFWDLWorkerThread::ThreadMain() {
    std::vector<ZelFWDLCtrl*> added;
    {
        std::lock_guard lock(m_Mutex);
        m_Figures->StartSecond = MonotonicSeconds();
        // Units added before the start went straight into the list.
        for (const TUOWEntry& e : m_UOWs) {
            added.push_back(e.Controller);
        }
    }
    StreamUnits(added);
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
            double earliest = 0.0;
            const int index = NextDueIndex(MonotonicSeconds(), earliest);
            if (index == kNoneActive) {
                FireThreadIdle();
                std::unique_lock lock(m_Mutex);
                // Woken early by a new unit, an abort or the end.
                m_Wake.wait_for(lock, std::chrono::milliseconds(m_IdleInterval),
                                [this] { return m_bTerminated || m_bAbort || !m_Pending.empty(); });
                continue;
            }
            if (index == kNoneDue) {
                // Every unit waits for its loader's next allowed poll or its stream's answers: stepping
                // them before would only ask the controllers for the answers they already gave. Sleep
                // until the first is due, a stream has news, or new work, an abort or the end comes.
                std::unique_lock lock(m_Mutex);
                m_Wake.wait_until(lock, SteadyTimeOf(earliest), [this] {
                    return m_bTerminated || m_bAbort || m_bNews || !m_Pending.empty();
                });
                continue;
            }
            Step(static_cast<std::size_t>(index));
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
    bool halted = false;
    ZelFWResult refused = 0;
    // The loader reported itself busy: nothing changes before its next allowed poll.
    bool busy = false;
    // The unit waits for its module (a CAN slave restarting into its update mode).
    bool paused = false;
    // The unit waits for the answers to blocks on their way.
    bool awaiting = false;
    const bool sending = !entry.AllSent;
    entry.DueSecond = -1.0;

    if (entry.Closing) {
        EndUnit(c, entry, entry.ClosingSucceeded);
        return;
    }
    if (entry.Phase == dlpQueued && !c->GetAborted()) {
        // Shown before the step that takes it: opening a CAN slave switches it and waits for its restart.
        NotePhase(c, entry, c->GetOpeningPhase());
    }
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
                    if (sent == 0 && entry.Result >= 0 && c->GetPauseUntil() > MonotonicSeconds()) {
                        paused = true;
                        sent = -1;
                    } else if (sent == 0 && entry.Result >= 0 && c->GetBytesInFlight() > 0) {
                        awaiting = true;
                        sent = -1;
                    }
                } else if (s == culsBusyA || s == culsBusyB) {
                    // The answers for blocks on their way still count; nothing more goes to a busy
                    // loader.
                    unsigned long accepted = 0;
                    entry.Result = c->TakeBlockAnswers(accepted);
                    sent = -1;
                    busy = true;
                } else if (e == culeNone && c->GetBytesDone() < c->GetFileSize()) {
                    // A loader that stopped without an error takes no more data: waiting for it to become
                    // idle would only end at the busy limit, long after the cause was plain.
                    halted = true;
                    entry.Result = ZELFW_E_DL_BLOCK;
                }
            }
            if (halted || paused || awaiting) {
                // Nothing more to ask: the unit ends below, or waits out its pause, or for its
                // stream's answers (a status asked now would not tell how the loader took the blocks
                // still on their way).
            } else if (entry.Result >= 0) {
                entry.Result = c->ReadStat(s, e);
            } else if (entry.Result == ZELFW_E_DL_BLOCK || entry.Result == ZELFW_E_CM_BLOCK) {
                // A block taken only in part (or not at all by the control module) is sent again while
                // the loader reports no error, within the stall limit below.
                refused = entry.Result;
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

    // Progress figures: the most the module has accepted so far, and the pauses still ahead.
    const double pauses = c->GetPauseSecondsAhead();
    {
        std::lock_guard lock(m_Mutex);
        auto it = m_Figures->Units.find(c);
        if (it != m_Figures->Units.end()) {
            it->second.Total = std::max<std::uint64_t>(c->GetFileSize(), it->second.Done);
            it->second.Done = std::max<std::uint64_t>(it->second.Done, c->GetBytesDone());
            it->second.PauseSeconds = pauses;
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

    // While data is still to be sent, a module that takes nothing (every block or piece refused, a
    // loader that stays busy) would keep the unit going without end.
    bool stalled = false;
    if (paused) {
        // A pause is no stall: the time without a byte counts from its end.
        entry.ProgressSince = -1.0;
    } else if (sending && entry.Result >= 0 && e == culeNone) {
        const double now = MonotonicSeconds();
        if (entry.ProgressSince < 0.0 || c->GetBytesDone() > entry.BytesAtProgress) {
            entry.ProgressSince = now;
            entry.BytesAtProgress = c->GetBytesDone();
        } else if (now - entry.ProgressSince > GetLoaderStallLimit()) {
            stalled = true;
            entry.Result = refused < 0 ? refused : ZelFWSystemError(ETIMEDOUT);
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
            } else if (halted) {
                report->Report("Module " + ident + " stopped its loader without an error after " +
                               std::to_string(c->GetBytesDone()) + " of " + std::to_string(c->GetFileSize()) +
                               " bytes");
            } else if (stalled) {
                const std::string limit = std::to_string(GetLoaderStallLimit());
                report->Report(refused < 0 ? "Module " + ident + " refused " + c->GetBlockCommandText() +
                                                 " for " + limit + " s without taking a byte"
                                           : "Module " + ident + " kept its loader busy for " + limit +
                                                 " s without taking a byte");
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
        if (busy) {
            entry.DueSecond = c->GetNextPollSecond();
        } else if (paused) {
            entry.DueSecond = c->GetPauseUntil();
        } else if (awaiting) {
            // The stream's news makes it due sooner; this only bounds the wait, so that the stall
            // limit still sees a stream that never answers.
            entry.DueSecond = MonotonicSeconds() + kStreamRecheckS;
        }
        if (sent > 0) {
            ShowProgress(c, entry, NotePhase(c, entry, dlpSending));
        } else if (entry.ProgressOwed) {
            ShowProgress(c, entry, false);
        }
        // An owed figure is shown by a step of its own if nothing else comes first.
        const double owedDue = entry.ShownSecond + kProgressSpacingS;
        if (entry.ProgressOwed && entry.DueSecond > owedDue) {
            entry.DueSecond = owedDue;
        }
        Store(c, entry);
        return;
    }
    entry.AllSent = true;
    if (s == culsIdle && c->GetStatusAfterLastBlock()) {
        // The loader, asked after the last block, is idle. Whether the whole file arrived is judged by
        // Close; a download it does not count as a success is no success for the owner either.
        EndUnit(c, entry, true);
        return;
    }
    // An idle answer from before the last block waits for the next allowed poll.
    entry.DueSecond = c->GetNextPollSecond();
    NotePhase(c, entry, dlpFlashing);
    Store(c, entry);
}

bool ZelFWDLWorkerThread::NotePhase(ZelFWDLCtrl* c, TUOWEntry& entry, TDLPhase phase) {
    if (entry.Phase == phase) {
        return false;
    }
    entry.Phase = phase;
    // Sending is shown with the first block's progress; every other phase at once, with the latest
    // figures.
    const bool show = phase != dlpSending;
    if (show) {
        entry.ShownSecond = MonotonicSeconds();
        entry.ProgressOwed = false;
    }
    Store(c, entry);
    if (show) {
        FireUpdateEvent(c, entry.Result, phase);
    }
    return true;
}

void ZelFWDLWorkerThread::ShowProgress(ZelFWDLCtrl* c, TUOWEntry& entry, bool force) {
    const double now = MonotonicSeconds();
    if (!force && entry.ShownSecond >= 0.0 && now - entry.ShownSecond < kProgressSpacingS) {
        entry.ProgressOwed = true;
        return;
    }
    entry.ShownSecond = now;
    entry.ProgressOwed = false;
    FireUpdateEvent(c, entry.Result, entry.Phase);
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
    if (!entry.Closing) {
        if (stepsSucceeded) {
            const TDLPhase closing = c->GetClosingPhase();
            if (closing != dlpDone) {
                NotePhase(c, entry, closing);
            }
        }
        // What the close starts that takes time (a CAN slave switching back) is waited for as a state of
        // the unit: the other units go on meanwhile, and this one is closed once it is due again.
        c->BeginClose();
        if (c->GetPauseUntil() > MonotonicSeconds()) {
            entry.Closing = true;
            entry.ClosingSucceeded = stepsSucceeded;
            entry.DueSecond = c->GetPauseUntil();
            Store(c, entry);
            return;
        }
    }
    entry.Closing = false;
    entry.Active = false;
    Store(c, entry);
    const ZelFWResult closed = c->Close();
    if (stepsSucceeded) {
        c->m_lResult = 0;
        if (closed < 0) {
            // Close has reported its own failure.
            c->m_lResult = closed;
        } else if (!c->GetSucceeded() && !c->GetAborted()) {
            c->m_lResult = ZELFW_E_DL_BLOCK;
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
            it->second.PauseSeconds = 0.0;
        }
    }
    entry.Phase = c->GetSucceeded() ? dlpDone : dlpFailed;
    Store(c, entry);
    FireUpdateEvent(c, c->m_lResult, entry.Phase);
    FireDLCtrlDone(c);
    RemoveUOW(c);
}

void ZelFWDLWorkerThread::DoAllAbort() {
    for (;;) {
        ZelFWDLCtrl* c = nullptr;
        TUOWEntry entry;
        {
            std::lock_guard lock(m_Mutex);
            if (m_UOWs.empty()) {
                break;
            }
            entry = m_UOWs.front();
            c = entry.Controller;
        }
        if (c == nullptr) {
            break;
        }
        if (entry.Closing) {
            // It had ended before the abort: its close is finished (what is left of its pause waited
            // out), not cancelled.
            EndUnit(c, entry, entry.ClosingSucceeded);
            continue;
        }
        try {
            c->Abort();
            c->m_lResult = 0;
            FireUpdateEvent(c, 0, c->GetSucceeded() ? dlpDone : dlpFailed);
            FireDLCtrlDone(c);
        } catch (...) {
            break;
        }
        RemoveUOW(c);
    }
}

void ZelFWDLWorkerThread::FireUpdateEvent(ZelFWDLCtrl* controller, ZelFWResult result, TDLPhase phase) {
    if (!OnUpdate) {
        return;
    }
    TDLProgress detail;
    double pauses = 0.0;
    {
        std::lock_guard lock(m_Mutex);
        detail = MakeProgress(controller, phase);
        auto it = m_Figures->Units.find(controller);
        if (it != m_Figures->Units.end()) {
            pauses = it->second.PauseSeconds;
        }
    }
    const std::int32_t progress = UnitPerMille(controller->GetBytesDone(), controller->GetFileSize(), phase);
    const double elapsed = controller->GetTimeConsumed();
    double remaining = kUnknownRemaining;
    if (phase == dlpDone || phase == dlpFailed) {
        remaining = 0.0;
    } else if (progress != 0) {
        // What the data still needs by the time it took so far, the pauses ahead, and never nothing
        // while the unit runs.
        remaining = std::max(elapsed * 1000.0 / progress - elapsed, 0.0) + pauses / kSecondsPerDay;
        remaining = std::max(remaining, kLeastRemainingSeconds / kSecondsPerDay);
    }
    ProgressMail::Figure figure{controller,
                                controller->GetModule(),
                                controller->GetMTDID(),
                                controller->GetLastStatus(),
                                controller->GetLastError(),
                                result,
                                progress,
                                remaining,
                                detail};
    if (phase == dlpDone || phase == dlpFailed) {
        // The end comes after every update queued for the unit, and before OnDLCtrlDone.
        Synchronize([&] {
            std::lock_guard delivering(m_Mail->Delivering);
            m_Mail->Deliver(controller);
            m_Mail->Run(figure);
        });
        return;
    }
    if (!m_Mail->Queue(std::move(figure))) {
        return; // the delivery posted for the figures before takes this one along
    }
    ZelFWMainThreadDispatcher* dispatcher = ZelFWGetMainThreadDispatcher();
    if (dispatcher == nullptr || dispatcher->IsMainThread()) {
        m_Mail->Deliver(controller);
    } else {
        dispatcher->Post([mail = m_Mail, controller] { mail->Deliver(controller); });
    }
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
    return MakeProgress(nullptr, dlpQueued);
}
