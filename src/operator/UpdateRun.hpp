#pragma once
// The update run: every instrument with a row in the update list runs its own state machine
// (ZelFWInstrument::UpdateState); Drive moves each one step at a time. The steps are driven by the
// download worker's events (progress, a finished download, its idle beat, its end), by configuration
// changes (a module came back) and by Tick().
//
// The run owns what only it uses (its flags, the modules on their way between systems, the summary) and
// reaches everything else through two narrow interfaces: UpdateRunHost, the operator core that keeps the
// instruments, the update list and the report, and UpdateRunWorker, the download worker. Every member is
// called on the main thread, and so are the worker's events.
//
// The commands a step sends at a change of phase (the revision a download replaces, the switches between
// systems, the return to main, the control module's restart) wait for their module's answer. Each
// instrument's go out on a thread of its own, one after the other as before, and their answers come back
// to the main thread through the host's Post; meanwhile the instrument's steps wait and every other
// instrument goes on. The threads touch nothing but the module objects.

#include "operator/MliftTypes.hpp"
#include "support/ZelFWError.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

class ZelFWDLCtrl;
class ZelFWInstrument;
class ZelFWModule;
struct TDLProgress;

// What the run needs of the operator core.
class UpdateRunHost {
public:
    virtual ~UpdateRunHost() = default;
    // The update list; the run changes the rows' results, never which rows there are.
    virtual std::vector<TUpdateRow>& RunRows() = 0;
    // The configured instruments in the order the run steps them.
    virtual std::vector<ZelFWInstrument*> RunInstrumentOrder() = 0;
    virtual MliftOperatorListener* RunListener() = 0;
    // What the run asks of an instrument beyond its name, address, UpdateState, ReconnectFailed and
    // start of transfer: whether its link is up, its modules in the server's order, its access point
    // (none when it has none). IsConnected and
    // ServerModules ask only the instrument and are also called on threads of the run while the main
    // thread waits for them.
    virtual bool IsConnected(ZelFWInstrument* instrument) = 0;
    virtual std::vector<ZelFWModule*> ServerModules(ZelFWInstrument* instrument) = 0;
    virtual ZelFWModule* AccessPoint(ZelFWInstrument* instrument) = 0;
    // The report lines that describe the instrument's modules, asked anew; asks only the instrument and
    // its modules, on a thread of the run.
    virtual std::vector<std::string> ModuleLines(ZelFWInstrument* instrument) = 0;
    // Runs work on the main thread once the current event is over.
    virtual void Post(std::function<void()> work) = 0;
    // Whether work posted from another thread runs on the main thread later (and not at once on the
    // poster's); without that the run sends its commands on the main thread, one after the other.
    virtual bool PostsToMainThread() const = 0;
    virtual void Status(const std::string& text) = 0;
    virtual void Report(const std::string& text) = 0;
    virtual void ReportError(const std::string& module, ZelFWResult code) = 0;
    virtual ZelFWResult OpenReport() = 0;
    // The firmware check of each instrument (revisions asked anew, warnings), side by side.
    virtual void CheckFirmwareOf(const std::vector<ZelFWInstrument*>& instruments) = 0;
    virtual void BuildUpdateList() = 0;
    // The CAN slave that a boot module became once its firmware was loaded; none while it is not back.
    virtual ZelFWModule* BootModuleSuccessor(ZelFWModule* bootModule) = 0;
    virtual bool SimulateDownloads() const = 0;
    virtual bool SupportControlModule() const = 0;
    // Milliseconds of a monotonic clock, wrapping; the run's waits are measured with it.
    virtual int TickCount() const = 0;
};

// What the run needs of the download worker. Its events run on the main thread: a download's progress
// queued (about 20 a second, every change of phase), its last progress, Done, Idle and Finished while the
// worker waits for them to return.
class UpdateRunWorker {
public:
    struct Events {
        std::function<void(ZelFWDLCtrl*, int perMille, const TDLProgress&)> Progress;
        std::function<void(ZelFWDLCtrl*)> Done;
        std::function<void()> Idle;
        std::function<void()> Finished;
    };
    virtual ~UpdateRunWorker() = default;
    // Starts a worker with these events unless one is at work already; one that has finished is
    // replaced.
    virtual ZelFWResult Start(const Events& events) = 0;
    // Hands a download over; on success the worker owns it, on failure the caller still does.
    virtual ZelFWResult Add(ZelFWDLCtrl* controller) = 0;
    // Whether a worker has been started and has not finished.
    virtual bool Running() const = 0;
    // Aborts every download; Finished follows.
    virtual void Abort() = 0;
    // Ends the worker and waits for its thread.
    virtual void Stop() = 0;
};

// The worker of the program: ZelFWDLWorkerThread.
std::unique_ptr<UpdateRunWorker> MakeDownloadWorker();

// Which way a transfer switches modules.
enum class TTransferDirection { ToResident, ToMain };
// The two forms of the switching command: one for modules of mode 3 and Varnel modules, one for every
// other module and the access point.
enum class TXferForm { Mode3, Standard };

class UpdateRun {
public:
    explicit UpdateRun(UpdateRunHost& host, std::unique_ptr<UpdateRunWorker> worker = MakeDownloadWorker());
    ~UpdateRun();
    UpdateRun(const UpdateRun&) = delete;
    UpdateRun& operator=(const UpdateRun&) = delete;

    // The waits of the run in milliseconds; a value below 1 keeps the default.
    void SetWaitLimitsMs(int transferReturnMs, int controlModuleWaitMs);
    // Starts the run over the update list. 0xA0071018 when the list is empty; E_FAIL while one runs; the
    // report's failure when it cannot be opened.
    ZelFWResult Run();
    void Drive();
    void Tick();
    bool Cancel(bool confirm);
    bool CanCancel() const;
    // Ends the worker; no event of it reaches the run afterwards.
    void Shutdown();
    // Forgets the instruments and modules of the last run (their objects are about to go).
    void ForgetInstruments();
    // The instrument's link came back or went during the run.
    void ConnectionChanged(ZelFWInstrument* instrument, bool connected);

    bool IsUpdating() const { return m_bUpdating; }
    // How many instruments have commands out on a thread of their own whose answers have not yet been
    // taken on the main thread.
    std::size_t CommandsOut() const { return m_Aside.size(); }
    bool IsCancelled() const { return m_bCancelled; }
    const std::vector<TSummaryRow>& Summary() const { return m_Summary; }
    double OverallProgress() const { return m_OverallProgress; }
    std::chrono::steady_clock::time_point StartTime() const { return m_StartTime; }

private:
    MliftOperatorListener* Listener() const { return m_Host.RunListener(); }
    ZelFWResult StartWorker();
    // Drive once the current event is over: the worker's events arrive holding their module's
    // instrument lock, and stepping every instrument from there would take the other instruments'
    // locks after that one, the reverse of another event's order.
    void DriveLater();
    void StepInstrument(ZelFWInstrument* instrument);
    void SetState(ZelFWInstrument* instrument, TUpdateState state);
    bool HasPendingDownloads(ZelFWInstrument* instrument) const;
    static bool Belongs(const TUpdateRow& row, ZelFWInstrument* instrument);
    // The reconnect rule for a module that is not connected: false when the instrument may not advance.
    bool ModuleReady(ZelFWInstrument* instrument, ZelFWModule* module, bool& blocked);
    bool StepControlCheck(ZelFWInstrument* instrument);
    bool StepQueueControl(ZelFWInstrument* instrument);
    bool StepQueueCanSlave(ZelFWInstrument* instrument);
    bool QueueOneAtATime(TUpdateRow& row, bool& queuedOne);
    bool StepQueue(ZelFWInstrument* instrument, TUpdateSystem system);
    ZelFWResult Queue(TUpdateRow& row);
    bool HandleQueueResult(TUpdateRow& row, ZelFWResult result, ZelFWDLCtrl* controller);
    // Gives every row of the module that has no message yet one that names the module and the cause.
    void NoteRowFailure(ZelFWInstrument* instrument, ZelFWModule* module, const std::string& id,
                        ZelFWResult code);
    // One switching command of a step: the module, its identifier and system when the step began.
    struct TSwitch {
        ZelFWModule* Module = nullptr;
        std::string Id;
        bool WasResident = false;
        std::string Command;
    };
    // What a series of switches does on the main thread: Before each command, After its answer (false
    // ends the series there), Done once the last was answered.
    struct TSwitchTurn {
        std::function<void(const TSwitch&)> Before;
        std::function<bool(const TSwitch&, bool ok, ZelFWResult code)> After;
        std::function<void()> Done;
    };
    // Sends the switches from `next` on one after the other, each once the one before was answered.
    void SendInTurn(ZelFWInstrument* instrument, std::shared_ptr<const std::vector<TSwitch>> plan,
                    std::size_t next, std::shared_ptr<const TSwitchTurn> turn);
    // Runs work, which touches only module objects, on a thread of its own for the instrument; what it
    // returns then runs on the main thread, and the instrument's steps wait for it. Without a main thread
    // to hand back to, both run here at once.
    void Aside(ZelFWInstrument* instrument, std::function<std::function<void()>()> work);
    bool IsAside(ZelFWInstrument* instrument) const { return m_Aside.count(instrument) != 0; }
    // Waits for every thread that Aside started; their answers are dropped.
    void EndAside();
    // Sends a transfer step's switches and moves the instrument to `wait` once all were accepted, to
    // `none` at once when there are none.
    void SwitchModules(ZelFWInstrument* instrument, std::vector<TSwitch> plan, TTransferDirection direction,
                       TUpdateState wait, TUpdateState none);
    // The answer to one switch of a transfer step; false (and the instrument failed) when it failed.
    bool Transferred(ZelFWInstrument* instrument, const TSwitch& sent, TTransferDirection direction, bool ok,
                     ZelFWResult code);
    static TSwitch SwitchOf(ZelFWModule* module, TXferForm form, TTransferDirection direction);
    std::vector<TSwitch> PlanTransfer(ZelFWInstrument* instrument, TTransferDirection direction);
    std::vector<TSwitch> PlanTransferVarnel(ZelFWInstrument* instrument);
    // True when the revisions that the rows' downloads replace have been read; otherwise starts reading
    // those not read yet and the step waits for them.
    bool ReplacedRevisionsRead(ZelFWInstrument* instrument, const std::vector<TUpdateRow*>& rows);
    // Wait states: true when nothing holds the instrument back any more.
    bool StepWait(ZelFWInstrument* instrument, int state);
    void RebootControlModule(ZelFWInstrument* instrument);
    // Reads anew the revision and build that a download of the row replaces, so that its start line
    // names them whatever was read before; asks the module only.
    static void ReadReplacedRevision(const TUpdateRow& row);
    static bool HasReplacedRevision(const TUpdateRow& row);
    // Why a row's module is not back in its main system at the end of the run; empty when it is.
    std::string NotBackInMain(const TUpdateRow& row);
    void WorkerProgress(ZelFWDLCtrl* controller, int perMille, const TDLProgress& detail);
    void WorkerDLCtrlDone(ZelFWDLCtrl* controller);
    void WorkerThreadDone();
    static void UpdateRowResult(TUpdateRow& row);
    void FinishUpdate();
    // Whether each instrument's link is up, and its modules in the server's order while it is.
    struct TModuleList {
        bool Connected = false;
        std::vector<ZelFWModule*> Modules;
    };
    // The lists of the instruments, asked side by side while the main thread waits: each list is round
    // trips to the instrument's server, which need nothing of the main thread.
    std::map<ZelFWInstrument*, TModuleList> ModuleLists(const std::set<ZelFWInstrument*>& instruments);
    // Sends every module that runs its resident system back to main, of each instrument whose link is up
    // and whose commands are not out already.
    void ReturnModulesToMain(const std::map<ZelFWInstrument*, TModuleList>& lists);
    void ReturnModulesToMain(ZelFWInstrument* instrument, const std::vector<ZelFWModule*>& modules);
    // True once every module is back in its main system, or when the wait for them is over.
    bool ModulesBackInMain();
    bool AllBackInMain();
    void CompleteRun();
    void VerifyRows();
    void EmitOverall();
    // The run's share done, by the rows' bytes and phases; below 100 until the run has ended.
    double WorkDone() const;
    // Gives each row whose module is on its way between its systems the time left of that wait, and
    // takes it from rows whose module has arrived; with runEnded from every row.
    void NoteReturnWaits(bool runEnded = false);

    UpdateRunHost& m_Host;
    std::vector<TUpdateRow>& m_Rows;
    std::unique_ptr<UpdateRunWorker> m_Worker;
    // Lets work posted to the main thread and the worker's events see whether the run still exists.
    std::shared_ptr<std::atomic<bool>> m_Alive = std::make_shared<std::atomic<bool>>(true);
    int m_TransferReturnMs;
    int m_ControlModuleWaitMs;

    bool m_bUpdating = false;
    bool m_bFinishing = false; // every instrument done; modules are on their way back to main
    bool m_bCancelled = false;
    // The end of the run stopped waiting for modules to return to main before all were seen back.
    bool m_bReturnUnconfirmed = false;
    bool m_bInDrive = false;
    bool m_bDriveAgain = false;
    std::chrono::steady_clock::time_point m_StartTime{};
    std::string m_RunStarted; // UTC text, ties history records to their run
    double m_OverallProgress = 0.0;
    // The estimate of the time left as last given, and when (seconds since the start).
    double m_EtaSeconds = -1.0;
    double m_EtaAt = 0.0;
    int m_FinishStart = 0;
    std::set<ZelFWInstrument*> m_RunInstruments;
    // Modules that did not come back after a transfer in time: the end of the run does not wait for them.
    std::set<ZelFWModule*> m_Lost;
    // Modules sent to the other system, with the system they ran then (true: resident). A module has
    // arrived when it is connected again and runs the other one; until then it may still answer under
    // its old identity for a moment, and nothing may be concluded from that.
    std::map<ZelFWModule*, bool> m_Transit;
    // Modules sent to their resident system in this run: each is switched once per direction, however
    // many of the switching rules name it (the access point that is also of the kind switched later).
    std::set<ZelFWModule*> m_SwitchedToResident;
    // Modules whose command to return to their main system was refused, with the refusal. The return is
    // tried again at every beat of the run's end, but the refusal is written down once.
    std::map<ZelFWModule*, ZelFWResult> m_ReturnRefused;
    // When each instrument began to look for its control modules (tick count); the start lines are
    // written once, on entry.
    std::map<ZelFWInstrument*, int> m_StartSince;
    // Rows whose replaced revision was read for the download about to be queued.
    std::set<const TUpdateRow*> m_ReplacedRead;
    std::vector<TSummaryRow> m_Summary;
    // Instruments whose commands are out on a thread of their own, and those of them that a pass of
    // Drive went by meanwhile.
    std::set<ZelFWInstrument*> m_Aside;
    std::set<ZelFWInstrument*> m_MissedPass;
    struct TAsideThread {
        std::thread Thread;
        std::shared_ptr<std::atomic<bool>> Ended;
    };
    std::vector<TAsideThread> m_AsideThreads;
    // Answers of threads that EndAside waited for find it false and are dropped.
    std::shared_ptr<std::atomic<bool>> m_AsideValid = std::make_shared<std::atomic<bool>>(true);
};
