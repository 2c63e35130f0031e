#pragma once
// The download worker: one thread per update run that steps every active unit of work (one download
// controller each) in turn, so that modules are updated side by side, decides success and failure
// from the controllers' results and the loaders' status, writes failures to the report, and tells
// its owner about progress, finished units, idleness and its own end. The four events run on the
// main thread (through the library's main-thread dispatcher) while the worker waits for them; without
// a dispatcher they run on the worker thread.

#include "support/ZelFWConfig.hpp"
#include "support/ZelFWDLCtrl.hpp"
#include "support/ZelFWError.hpp"
#include "support/ZelFWLoadStatus.hpp"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ZelFWDLWorkerThread;

// One unit of work.
struct TUOWEntry {
    bool OwnsController = false;
    bool Active = true;
    bool AllSent = false;
    ZelFWResult Result = 0;
    ZelFWDLCtrl* Controller = nullptr;
    // Monotonic second since which the loader reports itself busy after the last block (negative:
    // not waiting).
    double BusySince = -1.0;
    // Monotonic second since which the loader still asks for data after the last block was sent
    // (negative: not waiting).
    double StarvedSince = -1.0;
    // Monotonic second of the last step in which the module took bytes, and how many it had then
    // (negative: the unit has not stepped yet).
    double ProgressSince = -1.0;
    std::uint32_t BytesAtProgress = 0;
    // The phase last reported for the unit.
    TDLPhase Phase = dlpQueued;
    // Monotonic second before which a step of the unit would change nothing: its loader is asked again
    // only then (negative: the unit can move now). The worker sleeps while every unit waits.
    double DueSecond = -1.0;
    // The unit has ended and waits for what its close started (a CAN slave's switch back) to settle
    // before it is closed, as a success or not.
    bool Closing = false;
    bool ClosingSucceeded = false;
    // Monotonic second of the unit's last progress update (negative: none yet), and whether a later
    // figure is still to be shown: updates come at most every 50 ms per unit while it sends.
    double ShownSecond = -1.0;
    bool ProgressOwed = false;
};
using TConUOWs = std::vector<TUOWEntry>;

// What a progress bar and an estimate need, for one unit and for the whole run. Byte figures never go
// down: a unit's figure is what its module has accepted; the run's figure counts every unit that has
// ended (successfully or not) as complete, so that the overall bar reaches its end with the last unit.
struct TDLProgress {
    // The unit's phase; dlpDone or dlpFailed in the update that comes when the unit has ended.
    TDLPhase Phase = dlpQueued;
    std::uint64_t UnitBytesDone = 0;
    std::uint64_t UnitBytesTotal = 0;
    // Per mille of the unit (0 to 1000); 1000 only once the unit has ended with success, since a module
    // that took every byte may still be writing its flash or restarting.
    int UnitPerMille = 0;
    // Seconds the unit has been transferring, and the estimate of what is left (negative: not known
    // yet). The estimate is taken from the unit's own transfer rate, not from its set-up time, and adds
    // the pauses the unit still has ahead; it is at least a second until the unit has ended.
    double UnitElapsedSeconds = 0.0;
    double UnitRemainingSeconds = -1.0;
    double UnitBytesPerSecond = 0.0;

    std::uint64_t AllBytesDone = 0;
    std::uint64_t AllBytesTotal = 0;
    int AllPerMille = 0;
    int UnitsTotal = 0;
    int UnitsEnded = 0;
    // Seconds since the run's first unit started, and the estimate for the whole run (negative: not
    // known yet), from the run's overall transfer rate and the pauses still ahead; at least a second
    // while a unit has not ended.
    double AllElapsedSeconds = 0.0;
    double AllRemainingSeconds = -1.0;
};

// sender, controller, identification, status, error, the unit's result, per mille of the file accepted,
// remaining time (days; 0.99999 while unknown), and the detail above.
using TDLUpdateEvent =
    std::function<void(ZelFWDLWorkerThread* sender, ZelFWDLCtrl* controller, const std::string& ident,
                       eCULoadStatus status, eCULoadError error, ZelFWResult result, std::int32_t progress,
                       double remaining, const TDLProgress& detail)>;
using TDLCtrlDoneEvent = std::function<void(ZelFWDLWorkerThread* sender, ZelFWDLCtrl* controller)>;
using TDLNotifyEvent = std::function<void(ZelFWDLWorkerThread* sender)>;

class ZelFWDLWorkerThread {
public:
    static constexpr int kDefaultIdleIntervalMs = 200;
    static constexpr int kDefaultLoaderBusyLimitS = 600;
    static constexpr int kDefaultLoaderStarvedLimitS = 30;
    // The remaining time reported while nothing is known yet: just under a day.
    static constexpr double kUnknownRemaining = 0.99999;

    // A thread made suspended starts running at Resume (the first one); freeOnTerminate is accepted
    // for the owner's sake but the owner always deletes the object.
    ZelFWDLWorkerThread(bool createSuspended, bool freeOnTerminate);
    // Asks the thread to end (closing the remaining units without abort) and waits for it. Not from one of
    // the worker's own event handlers: the thread is still inside them. Delete it once GetFinished is true
    // (after OnThreadDone has returned) or from outside the handlers.
    virtual ~ZelFWDLWorkerThread();
    ZelFWDLWorkerThread(const ZelFWDLWorkerThread&) = delete;
    ZelFWDLWorkerThread& operator=(const ZelFWDLWorkerThread&) = delete;

    // Safe from any thread: a unit added while the thread runs joins at the next pass.
    ZelFWResult AddUnitOfWork(ZelFWDLCtrl* controller, bool ownsController);
    ZelFWDLCtrl* FindUnitOfWork(ZelFWDLCtrl* controller);
    ZelFWResult RemoveUOW(ZelFWDLCtrl* controller);
    void ClearUOWs();
    // Ends every unit with an abort and then the thread; seen at the start of the next pass.
    ZelFWResult Abort();
    void DoAllAbort();
    bool NextIndex();
    // The controller of the current unit, null when the list is empty.
    [[nodiscard]] ZelFWDLCtrl* GetCurrentController() const;
    void SetIdleInterval(int ms);
    [[nodiscard]] int GetIdleInterval() const;
    // How long a loader may keep reporting itself busy after the last block before its unit ends as
    // hung (seconds, default 600: flashing the largest images takes well under that); values below 1
    // are ignored.
    void SetLoaderBusyLimit(int seconds);
    [[nodiscard]] int GetLoaderBusyLimit() const;
    // How long a loader may keep asking for data after every byte of its file was sent before its unit
    // ends as incomplete (seconds, default 30: long enough for a slow serial line to drain its last
    // buffers; the bytes it still waits for were lost on the way, as when a link breaks). Values below
    // 1 are ignored.
    void SetLoaderStarvedLimit(int seconds);
    [[nodiscard]] int GetLoaderStarvedLimit() const;
    // How long a unit may go on without its module taking a byte while data is still to be sent (every
    // block or piece refused, a loader that stays busy) before it ends (seconds; from "LoaderStallS"
    // of the settings' section "General", default 120). Values below 1 are ignored.
    void SetLoaderStallLimit(int seconds);
    [[nodiscard]] int GetLoaderStallLimit() const;

    // Thread control in place of the platform's thread class.
    void Resume();
    // Asks the thread to end after the step under way; the remaining units are closed, not aborted.
    void Terminate();
    [[nodiscard]] bool GetTerminated() const;
    // Waits for the thread to end. On the main thread it delivers the events the worker is waiting
    // to have delivered meanwhile, so an owner may wait from its event loop's thread.
    void WaitFor();
    [[nodiscard]] bool GetFinished() const;
    [[nodiscard]] bool GetAbortRequested() const;
    [[nodiscard]] int GetUnitCount() const;
    // A snapshot of the run's progress (any thread).
    [[nodiscard]] TDLProgress GetProgress() const;
    void BeforeDestruction();

    TDLUpdateEvent OnUpdate;
    TDLNotifyEvent OnThreadDone;
    TDLNotifyEvent OnThreadIdle;
    TDLCtrlDoneEvent OnDLCtrlDone;

protected:
    virtual void Execute();

private:
    struct SyncCall;
    struct RunFigures;
    struct ProgressMail;

    // The next active unit in turn whose due time has come (the current index moves to it); -1 when
    // every active unit waits, with the earliest due second in earliest; -2 when no unit is active.
    int NextDueIndex(double now, double& earliest);
    void Step(std::size_t index);
    void Store(ZelFWDLCtrl* controller, const TUOWEntry& entry);
    void EndUnit(ZelFWDLCtrl* controller, TUOWEntry& entry, bool stepsSucceeded);
    // Reports a unit whose phase changed (true); nothing when it did not.
    bool NotePhase(ZelFWDLCtrl* controller, TUOWEntry& entry, TDLPhase phase);
    // The unit's progress update, unless one came less than 50 ms ago and force is false: the figure is
    // then owed, and shown by a later step.
    void ShowProgress(ZelFWDLCtrl* controller, TUOWEntry& entry, bool force);
    void FireUpdateEvent(ZelFWDLCtrl* controller, ZelFWResult result, TDLPhase phase);
    void FireDLCtrlDone(ZelFWDLCtrl* controller);
    void FireThreadIdle();
    void FireThreadDone();
    // Runs work on the main thread and waits for it.
    void Synchronize(const std::function<void()>& work);
    void TakePending();
    void NoteUnitEnded(ZelFWDLCtrl* controller);
    TDLProgress MakeProgress(ZelFWDLCtrl* controller, TDLPhase phase) const;
    void ThreadMain();

    TConUOWs m_UOWs;
    int m_CurrentIndex = 0;
    bool m_bAbort = false;
    bool m_bFinished = false;
    bool m_bTerminated = false;
    int m_IdleInterval = kDefaultIdleIntervalMs;
    int m_LoaderBusyLimit = kDefaultLoaderBusyLimitS;
    int m_LoaderStarvedLimit = kDefaultLoaderStarvedLimitS;
    int m_LoaderStallLimit = zelfwini::kDefLoaderStallLimit;
    // Units added while the thread runs wait here until the next pass takes them.
    TConUOWs m_Pending;
    eCULoadStatus m_Status = culsIdle;
    eCULoadError m_Error = culeNone;

    mutable std::mutex m_Mutex;
    std::condition_variable m_Wake;
    bool m_bStarted = false;
    std::thread m_Thread;
    std::shared_ptr<SyncCall> m_PendingCall;
    std::unique_ptr<RunFigures> m_Figures;
    // Progress updates on their way to the main thread; shared with the deliveries posted there.
    std::shared_ptr<ProgressMail> m_Mail;
    // How a unit's block stream wakes the thread when an answer comes or room frees up; it may call
    // after the worker is gone, which Worker (cleared by the destructor) tells.
    struct NewsBell {
        std::mutex Mutex;
        ZelFWDLWorkerThread* Worker = nullptr; // guarded by Mutex
    };
    std::shared_ptr<NewsBell> m_Bell;
    bool m_bNews = false; // guarded by m_Mutex; a unit's stream had news since the last look
    void RingNews();
    void StreamUnits(const std::vector<ZelFWDLCtrl*>& added);
};
