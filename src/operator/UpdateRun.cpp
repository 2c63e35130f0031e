// The update run's state machine; see UpdateRun.hpp.

#include "operator/UpdateRun.hpp"

#include "operator/MliftHistory.hpp"
#include "operator/MliftOperator.hpp"
#include "support/ZelFWBootModule.hpp"
#include "support/ZelFWConfig.hpp"
#include "support/ZelFWDLCtrl.hpp"
#include "support/ZelFWDLWorkerThread.hpp"
#include "support/ZelFWInstrument.hpp"
#include "support/ZelFWMessages.hpp"
#include "support/ZelFWModule.hpp"
#include "support/ZelFWReporter.hpp"
#include "support/ZelFWSupportPackage.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <thread>

namespace {

struct SystemKind {
    TFWFileSystem System;
    TFWFileType Type;
};

SystemKind KindOf(TUpdateSystem s) {
    switch (s) {
    case TUpdateSystem::Main:
        return {fwsMain, fwtModule};
    case TUpdateSystem::Resident:
        return {fwsResident, fwtModule};
    case TUpdateSystem::CanSlave:
        return {fwsCanSlave, fwtModule};
    case TUpdateSystem::ControlModule:
        return {fwsMain, fwtControlModule};
    }
    return {fwsMain, fwtModule};
}

std::string UtcNow() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// "BOOT:XFER <form>,<system>": <system> 1 is the resident system, 0 the main one.
std::string XferCommand(TXferForm form, TTransferDirection direction) {
    return std::string("BOOT:XFER ") + (form == TXferForm::Mode3 ? "0" : "2") + "," +
           (direction == TTransferDirection::ToResident ? "1" : "0");
}

// Whether a row's module still answers to the identifier the row was made under. A module's identifier
// changes when it switches systems: the resident system marks the name part ("-R"), and only the first
// six characters, the type code, stay the same. Whole holds only while the module runs the system it
// ran when the row was made; TypeCode holds under either system's identifier, as long as the module is
// of the type the row was made for.
enum class TIdMatch { Whole, TypeCode };

bool NamesModule(const TUpdateRow& row, ZelFWModule* module, TIdMatch match) {
    const std::string id = module->GetModuleID();
    return match == TIdMatch::Whole ? id == row.ModuleText : id.substr(0, 6) == row.ModuleText.substr(0, 6);
}

std::string ErrorTextOf(ZelFWResult code) {
    std::string text;
    ZelFWReporter::ErrorText(code, text);
    return text;
}

// The program's worker: one ZelFWDLWorkerThread at a time, a new one once the last has finished.
class TDownloadWorker : public UpdateRunWorker {
public:
    ~TDownloadWorker() override { Stop(); }

    ZelFWResult Start(const Events& events) override {
        if (m_Thread && m_Thread->GetFinished()) {
            m_Thread.reset();
        }
        if (m_Thread) {
            return 0;
        }
        m_Thread = std::make_unique<ZelFWDLWorkerThread>(true, false);
        m_Thread->OnUpdate = [progress = events.Progress](
                                 ZelFWDLWorkerThread*, ZelFWDLCtrl* controller, const std::string&,
                                 eCULoadStatus, eCULoadError, ZelFWResult, std::int32_t perMille, double,
                                 const TDLProgress& detail) { progress(controller, perMille, detail); };
        m_Thread->OnDLCtrlDone = [done = events.Done](ZelFWDLWorkerThread*, ZelFWDLCtrl* controller) {
            done(controller);
        };
        m_Thread->OnThreadIdle = [idle = events.Idle](ZelFWDLWorkerThread*) { idle(); };
        m_Thread->OnThreadDone = [finished = events.Finished](ZelFWDLWorkerThread*) { finished(); };
        m_Thread->Resume();
        return 0;
    }

    ZelFWResult Add(ZelFWDLCtrl* controller) override {
        return m_Thread ? m_Thread->AddUnitOfWork(controller, true) : ZELFW_E_FAIL;
    }

    bool Running() const override { return m_Thread && !m_Thread->GetFinished(); }

    void Abort() override {
        if (m_Thread) {
            m_Thread->Abort();
        }
    }

    void Stop() override {
        if (m_Thread) {
            m_Thread->Terminate();
            m_Thread->WaitFor();
            m_Thread.reset();
        }
    }

private:
    std::unique_ptr<ZelFWDLWorkerThread> m_Thread;
};

} // namespace

std::unique_ptr<UpdateRunWorker> MakeDownloadWorker() {
    return std::make_unique<TDownloadWorker>();
}

UpdateRun::UpdateRun(UpdateRunHost& host, std::unique_ptr<UpdateRunWorker> worker)
    : m_Host(host), m_Rows(host.RunRows()), m_Worker(std::move(worker)),
      m_TransferReturnMs(MliftOperator::kTransferReturnMs),
      m_ControlModuleWaitMs(MliftOperator::kControlModuleWaitMs) {}

UpdateRun::~UpdateRun() {
    Shutdown();
}

void UpdateRun::Shutdown() {
    *m_Alive = false;
    EndAside();
    m_Worker->Stop();
}

void UpdateRun::ForgetInstruments() {
    // A thread still asking a module would outlive the module's instrument.
    EndAside();
    m_RunInstruments.clear();
    m_Lost.clear();
    m_Transit.clear();
}

void UpdateRun::Aside(ZelFWInstrument* instrument, std::function<std::function<void()>()> work) {
    if (!m_Host.PostsToMainThread()) {
        work()();
        return;
    }
    std::erase_if(m_AsideThreads, [](TAsideThread& t) {
        if (!*t.Ended) {
            return false;
        }
        t.Thread.join();
        return true;
    });
    m_Aside.insert(instrument);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto handOver = [this, alive = m_Alive, valid = m_AsideValid, instrument](std::function<void()> result) {
        m_Host.Post([this, alive, valid, instrument, result = std::move(result)] {
            if (!*alive || !*valid) {
                return;
            }
            m_Aside.erase(instrument);
            result();
            Drive();
            // A pass that came while the commands were out is made up once: the instrument keeps the
            // pace of the passes it would have had with its commands sent in place.
            if (m_MissedPass.erase(instrument) != 0) {
                DriveLater();
            }
        });
    };
    m_AsideThreads.push_back({std::thread([work = std::move(work), handOver, ended] {
                                  handOver(work());
                                  *ended = true;
                              }),
                              ended});
}

void UpdateRun::EndAside() {
    for (TAsideThread& t : m_AsideThreads) {
        t.Thread.join();
    }
    m_AsideThreads.clear();
    *m_AsideValid = false;
    m_AsideValid = std::make_shared<std::atomic<bool>>(true);
    m_Aside.clear();
    m_MissedPass.clear();
}

void UpdateRun::ConnectionChanged(ZelFWInstrument* instrument, bool connected) {
    if (!m_bUpdating) {
        return;
    }
    if (connected) {
        m_Host.Report("Instrument " + instrument->GetInstrumentName() + " (" + instrument->GetAddress() +
                      ") connected:");
        for (const std::string& line : m_Host.ModuleLines(instrument)) {
            ZelFWReporter::Instance()->Report(line);
        }
        Drive();
    } else if ((instrument->UpdateState == usWaitResidentSystem ||
                instrument->UpdateState == usWaitVarnelResident ||
                instrument->UpdateState == usWaitMainSystem) &&
               instrument->ReconnectFailed) {
        m_Host.Report(ErrorTextOf(ZELFW_E_CONNECT));
        SetState(instrument, usFailed);
        Drive();
    }
}

bool UpdateRun::Belongs(const TUpdateRow& row, ZelFWInstrument* instrument) {
    return row.Instrument == instrument;
}

bool UpdateRun::HasPendingDownloads(ZelFWInstrument* instrument) const {
    return std::any_of(m_Rows.begin(), m_Rows.end(), [&](const TUpdateRow& r) {
        return r.Instrument == instrument && r.Controller != nullptr;
    });
}

void UpdateRun::SetState(ZelFWInstrument* instrument, TUpdateState state) {
    if (instrument->UpdateState == state) {
        return;
    }
    instrument->UpdateState = state;
    if (Listener() != nullptr) {
        Listener()->OnInstrumentStateChanged(instrument->GetInstrumentName(), state);
    }
}

bool UpdateRun::ModuleReady(ZelFWInstrument* instrument, ZelFWModule* module, bool& blocked) {
    if (module != nullptr && module->GetIsConnected()) {
        return true;
    }
    if (instrument->ReconnectFailed) {
        // The instrument is gone for good. Waiting on would write this line at every beat and never end
        // the run, so the instrument's update ends here.
        m_Host.Report(ErrorTextOf(ZELFW_E_CONNECT));
        for (auto& row : m_Rows) {
            if (row.Instrument == instrument && row.Message.empty() && row.Result != TRowResult::Succeeded) {
                row.Message = "instrument " + instrument->GetInstrumentName() + " could not be reconnected";
                // A module on its way between its systems is the likely reason: the row says so.
                const int state = instrument->UpdateState;
                const bool waiting = state == usWaitResidentSystem || state == usWaitVarnelResident ||
                                     state == usWaitMainSystem;
                if (const auto transit = m_Transit.find(row.Module); waiting && transit != m_Transit.end()) {
                    row.Message += std::string(" while module ") + row.ModuleText +
                                   " was on its way to its " + (transit->second ? "main" : "resident") +
                                   " system";
                }
            }
        }
        SetState(instrument, usFailed);
        blocked = true;
    }
    return false;
}

ZelFWResult UpdateRun::StartWorker() {
    UpdateRunWorker::Events events;
    // The events of a worker that outlives the run find it gone and are dropped.
    events.Progress = [this, alive = m_Alive](ZelFWDLCtrl* controller, int perMille,
                                              const TDLProgress& detail) {
        if (*alive) {
            WorkerProgress(controller, perMille, detail);
        }
    };
    events.Done = [this, alive = m_Alive](ZelFWDLCtrl* controller) {
        if (*alive) {
            WorkerDLCtrlDone(controller);
        }
    };
    events.Idle = [this, alive = m_Alive] {
        if (*alive) {
            Drive();
        }
    };
    events.Finished = [this, alive = m_Alive] {
        if (*alive) {
            WorkerThreadDone();
        }
    };
    return m_Worker->Start(events);
}

void UpdateRun::SetWaitLimitsMs(int transferReturnMs, int controlModuleWaitMs) {
    m_TransferReturnMs = transferReturnMs > 0 ? transferReturnMs : MliftOperator::kTransferReturnMs;
    m_ControlModuleWaitMs =
        controlModuleWaitMs > 0 ? controlModuleWaitMs : MliftOperator::kControlModuleWaitMs;
}

ZelFWResult UpdateRun::Run() {
    if (m_bUpdating) {
        return ZELFW_E_FAIL;
    }
    if (m_Rows.empty()) {
        return ZELFW_E_NO_FW_FILE;
    }
    // No run without its report: it would be recorded nowhere.
    if (const ZelFWResult opened = m_Host.OpenReport(); opened < 0) {
        return opened;
    }
    const ZelFWResult r = StartWorker();
    if (r < 0) {
        return r;
    }
    m_bUpdating = true;
    m_bFinishing = false;
    m_bCancelled = false;
    m_Summary.clear();
    m_StartTime = std::chrono::steady_clock::now();
    m_RunStarted = UtcNow();
    m_OverallProgress = 0.0;
    m_EtaSeconds = -1.0;
    m_EtaAt = 0.0;
    m_RunInstruments.clear();
    m_Lost.clear();
    m_Transit.clear();
    m_SwitchedToResident.clear();
    m_ReturnRefused.clear();
    m_StartSince.clear();
    m_ReplacedRead.clear();
    for (auto& row : m_Rows) {
        row.Result = TRowResult::NotStarted;
        row.Progress = 0.0;
        row.Phase = dlpQueued;
        row.ReturnSecondsLeft = -1;
        std::error_code sizeError;
        const auto bytes = std::filesystem::file_size(row.File, sizeError);
        row.FileBytes = sizeError ? 0 : static_cast<std::uint64_t>(bytes);
        row.Controller = nullptr;
        row.NewRev.clear();
        row.Verified = false;
        row.Message.clear();
        m_RunInstruments.insert(row.Instrument);
    }
    if (Listener() != nullptr) {
        Listener()->OnUpdateStarted();
    }
    for (ZelFWInstrument* instrument : m_Host.RunInstrumentOrder()) {
        if (m_RunInstruments.count(instrument) != 0 && instrument->UpdateState == usIdle) {
            SetState(instrument, usStart);
        }
    }
    Drive();
    return 0;
}

void UpdateRun::Drive() {
    if (m_bInDrive) {
        // A step that waits (a transfer command) may let events in; they ask for another pass instead
        // of running one inside this one.
        m_bDriveAgain = true;
        return;
    }
    m_bInDrive = true;
    do {
        m_bDriveAgain = false;
        if (!m_bUpdating) {
            break;
        }
        if (m_bFinishing) {
            // A module whose return is still being asked for is not back yet.
            if (CommandsOut() == 0 && ModulesBackInMain()) {
                CompleteRun();
            }
            break;
        }
        m_Host.Status(std::string(ZelFWMessageText(msgStatusUpdating)));
        for (ZelFWInstrument* instrument : m_Host.RunInstrumentOrder()) {
            if (!m_bUpdating || m_bFinishing) {
                break;
            }
            StepInstrument(instrument);
        }
    } while (m_bDriveAgain && m_bUpdating);
    m_bInDrive = false;
    if (m_bUpdating) {
        NoteReturnWaits();
    }
}

void UpdateRun::StepInstrument(ZelFWInstrument* instrument) {
    if (IsAside(instrument)) {
        m_MissedPass.insert(instrument);
        return; // its step goes on when the answers of its commands are in
    }
    const int state = instrument->UpdateState;
    // An instrument that waits for its modules to return to main has nothing left that a cancel could
    // stop: its wait goes on as in any run, so that a module that does not come back is reported and
    // the control module still restarts into its new firmware.
    if (m_bCancelled && state != usIdle && state != usDone && state != usWaitMainSystem) {
        // After a cancel nothing new starts: the instrument ends once its aborted downloads are gone.
        if (!HasPendingDownloads(instrument)) {
            SetState(instrument, usDone);
        }
        if (state != usFailed) {
            return;
        }
    }
    // A step that has done its work moves the instrument on.
    const auto moveOnIf = [&](bool done, TUpdateState next) {
        if (done) {
            SetState(instrument, next);
        }
    };
    switch (state) {
    case usStart:
        // The instrument may stay here for many beats while it looks for its control module; the start
        // lines describe the instrument as the run found it, once.
        // Its modules are asked on the instrument's thread, and the lines written together once in.
        if (m_StartSince.count(instrument) == 0) {
            Aside(instrument, [this, instrument]() -> std::function<void()> {
                return [this, instrument, lines = m_Host.ModuleLines(instrument)] {
                    m_StartSince[instrument] = m_Host.TickCount();
                    m_Host.Report("========================= Start of update =========================");
                    m_Host.Report("Instrument " + instrument->GetInstrumentName() + " (" +
                                  instrument->GetAddress() + ") connected:");
                    for (const std::string& line : lines) {
                        ZelFWReporter::Instance()->Report(line);
                    }
                };
            });
            break;
        }
        moveOnIf(StepControlCheck(instrument), usQueueTessaro);
        break;
    case usQueueTessaro:
        moveOnIf(StepQueueControl(instrument), usWaitTessaroDownloads);
        break;
    case usWaitTessaroDownloads:
        moveOnIf(!HasPendingDownloads(instrument), usQueueCanSlave);
        break;
    case usQueueCanSlave:
        moveOnIf(StepQueueCanSlave(instrument), usWaitCanSlaveDownloads);
        break;
    case usWaitCanSlaveDownloads:
        moveOnIf(!HasPendingDownloads(instrument), usQueueResident);
        break;
    case usQueueResident:
        moveOnIf(StepQueue(instrument, TUpdateSystem::Resident), usWaitResidentDownloads);
        break;
    case usWaitResidentDownloads:
        moveOnIf(!HasPendingDownloads(instrument), usTransferToResident);
        break;
    case usTransferToResident:
        SwitchModules(instrument, PlanTransfer(instrument, TTransferDirection::ToResident),
                      TTransferDirection::ToResident, usWaitResidentSystem, usTransferVarnelToResident);
        break;
    case usWaitResidentSystem:
        moveOnIf(StepWait(instrument, state), usTransferVarnelToResident);
        break;
    case usTransferVarnelToResident:
        SwitchModules(instrument, PlanTransferVarnel(instrument), TTransferDirection::ToResident,
                      usWaitVarnelResident, usQueueMain);
        break;
    case usWaitVarnelResident:
        moveOnIf(StepWait(instrument, state), usQueueMain);
        break;
    case usQueueMain:
        moveOnIf(StepQueue(instrument, TUpdateSystem::Main), usWaitMainDownloads);
        break;
    case usWaitMainDownloads:
        moveOnIf(!HasPendingDownloads(instrument), usTransferToMain);
        break;
    case usTransferToMain:
        SwitchModules(instrument, PlanTransfer(instrument, TTransferDirection::ToMain),
                      TTransferDirection::ToMain, usWaitMainSystem, usDone);
        break;
    case usWaitMainSystem:
        if (StepWait(instrument, state)) {
            SetState(instrument, usDone);
        }
        // The control module restarts into its new firmware however the wait ended: a module that did
        // not come back in time is no reason to leave the control module on its old one.
        if (instrument->UpdateState != usWaitMainSystem && m_Host.SupportControlModule()) {
            RebootControlModule(instrument);
        }
        break;
    case usDone:
        if (!HasPendingDownloads(instrument)) {
            FinishUpdate();
        }
        break;
    case usFailed:
        SetState(instrument, usDone);
        break;
    default:
        break;
    }
}

// State 1: every control module to be updated must be there.
bool UpdateRun::StepControlCheck(ZelFWInstrument* instrument) {
    bool ready = true;
    for (auto& row : m_Rows) {
        if (!Belongs(row, instrument) || row.System != TUpdateSystem::ControlModule || !row.Module->IsCAP ||
            !row.Module->DoTessaroUpdate) {
            continue;
        }
        bool blocked = false;
        if (!ModuleReady(instrument, row.Module, blocked)) {
            if (blocked) {
                return false;
            }
            continue;
        }
        m_Host.Status(std::string(ZelFWMessageText(msgStatusSearchingCM)));
        bool has = false;
        const ZelFWResult r = row.Module->HasTessaro(MliftOperator::kControlModuleQueryMs, has, true);
        if (r < 0) {
            m_Host.Report(ErrorTextOf(r));
            ready = false;
        } else if (!has) {
            ready = false;
        }
    }
    const auto since = m_StartSince.find(instrument);
    if (!ready && since != m_StartSince.end() &&
        static_cast<std::uint32_t>(m_Host.TickCount()) - static_cast<std::uint32_t>(since->second) >
            static_cast<std::uint32_t>(m_ControlModuleWaitMs)) {
        // A control module that has gone away does not come back by itself; waiting on would hold the
        // whole run.
        for (auto& row : m_Rows) {
            if (Belongs(row, instrument) && row.System == TUpdateSystem::ControlModule &&
                row.Message.empty()) {
                const std::string text = "the control module behind " + row.Module->GetModuleID() +
                                         " did not answer within " +
                                         std::to_string(m_ControlModuleWaitMs / 1000) + " s";
                m_Host.Report("Instrument " + instrument->GetInstrumentName() + ": " + text);
                row.Message = "instrument " + instrument->GetInstrumentName() + ": " + text;
            }
        }
        SetState(instrument, usFailed);
    }
    return ready;
}

// State 15: one control-module download at a time.
bool UpdateRun::StepQueueControl(ZelFWInstrument* instrument) {
    bool queuedOne = std::any_of(m_Rows.begin(), m_Rows.end(), [&](const TUpdateRow& r) {
        return Belongs(r, instrument) && r.System == TUpdateSystem::ControlModule && r.Controller != nullptr;
    });
    for (auto& row : m_Rows) {
        if (!Belongs(row, instrument) || row.System != TUpdateSystem::ControlModule || !row.Module->IsCAP) {
            continue;
        }
        std::string id;
        bool ok = false;
        if (row.Module->TessaroID(MliftOperator::kControlModuleQueryMs, id, false, ok) < 0) {
            return false;
        }
        if (id != row.ModuleText) {
            continue;
        }
        bool blocked = false;
        if (!ModuleReady(instrument, row.Module, blocked)) {
            if (blocked) {
                return false;
            }
            continue;
        }
        if (row.Module->DoTessaroUpdate && row.Controller == nullptr) {
            if (!QueueOneAtATime(row, queuedOne)) {
                return false;
            }
        }
    }
    return true;
}

// Queues the row's download unless one of its kind is under way already; false when the step must wait
// for the next one (another is under way, or the queueing failed and is tried again then).
bool UpdateRun::QueueOneAtATime(TUpdateRow& row, bool& queuedOne) {
    if (queuedOne || !ReplacedRevisionsRead(row.Instrument, {&row}) || Queue(row) < 0) {
        return false;
    }
    queuedOne = true;
    return true;
}

// State 12: CAN slaves one at a time, as they share the access point's loader.
bool UpdateRun::StepQueueCanSlave(ZelFWInstrument* instrument) {
    // A slave still at work (or on its way back from its update mode) keeps the next one waiting; two
    // slaves in update mode at once are refused by the access point.
    bool queuedOne = std::any_of(m_Rows.begin(), m_Rows.end(), [&](const TUpdateRow& r) {
        return Belongs(r, instrument) && r.System == TUpdateSystem::CanSlave && r.Controller != nullptr;
    });
    // A slave waiting in its boot system goes first: while it waits, the access point refuses to put
    // another slave into its update mode.
    std::vector<TUpdateRow*> order;
    for (auto& row : m_Rows) {
        if (Belongs(row, instrument) && row.System == TUpdateSystem::CanSlave) {
            order.push_back(&row);
        }
    }
    std::stable_partition(order.begin(), order.end(),
                          [](const TUpdateRow* r) { return r->Module->GetIsBootModule(); });
    for (TUpdateRow* next : order) {
        TUpdateRow& row = *next;
        bool blocked = false;
        if (!ModuleReady(instrument, row.Module, blocked)) {
            if (blocked) {
                return false;
            }
            continue;
        }
        if (row.Module->GetIsCanSlave() && row.Module->GetDoMainUpdate() && row.Controller == nullptr) {
            if (!QueueOneAtATime(row, queuedOne)) {
                return false;
            }
        }
    }
    return true;
}

// States 2 and 8: every resident (main) download at once.
bool UpdateRun::StepQueue(ZelFWInstrument* instrument, TUpdateSystem system) {
    bool done = true;
    std::vector<TUpdateRow*> due;
    for (auto& row : m_Rows) {
        if (!Belongs(row, instrument) || row.System != system || row.Module->GetIsCanSlave()) {
            continue;
        }
        const bool flag = system == TUpdateSystem::Resident ? row.Module->GetDoResidentUpdate()
                                                            : row.Module->GetDoMainUpdate();
        if (!flag) {
            continue;
        }
        bool blocked = false;
        if (!ModuleReady(instrument, row.Module, blocked)) {
            if (blocked) {
                return false;
            }
            done = false;
            continue;
        }
        if (row.Module->IsCAP && !NamesModule(row, row.Module, TIdMatch::TypeCode)) {
            continue;
        }
        if (row.Controller == nullptr) {
            due.push_back(&row);
        }
    }
    // The revisions the downloads replace are read for all of them first, on the instrument's own
    // thread; the downloads are queued once they are in.
    if (!ReplacedRevisionsRead(instrument, due)) {
        return false;
    }
    for (TUpdateRow* row : due) {
        const ZelFWResult r = Queue(*row);
        if (r < 0 && r != ZELFW_E_UOW_DUPLICATE) {
            return false;
        }
        if (r == ZELFW_E_UOW_DUPLICATE) {
            done = false;
        }
    }
    return done;
}

bool UpdateRun::HasReplacedRevision(const TUpdateRow& row) {
    // The control module's controller asks itself; a boot module has nothing to tell.
    return row.System != TUpdateSystem::ControlModule && !row.Module->GetIsBootModule();
}

bool UpdateRun::ReplacedRevisionsRead(ZelFWInstrument* instrument, const std::vector<TUpdateRow*>& rows) {
    std::vector<const TUpdateRow*> unread;
    for (const TUpdateRow* row : rows) {
        if (HasReplacedRevision(*row) && m_ReplacedRead.count(row) == 0) {
            unread.push_back(row);
        }
    }
    if (unread.empty()) {
        return true;
    }
    Aside(instrument, [this, unread]() -> std::function<void()> {
        for (const TUpdateRow* row : unread) {
            ReadReplacedRevision(*row);
        }
        return [this, unread] { m_ReplacedRead.insert(unread.begin(), unread.end()); };
    });
    // Without a thread of its own the revisions are in already.
    return std::all_of(rows.begin(), rows.end(), [&](const TUpdateRow* row) {
        return !HasReplacedRevision(*row) || m_ReplacedRead.count(row) != 0;
    });
}

void UpdateRun::ReadReplacedRevision(const TUpdateRow& row) {
    ZelFWModule* module = row.Module;
    std::string ignored;
    // The system a download writes is the one that does not run (a CAN slave's is always its main).
    if (module->GetIsCanSlave() || module->GetRunsResident()) {
        module->GetMainRev(ignored, true);
        module->GetMainBuild(ignored, true);
    } else {
        module->GetResidentRev(ignored, true);
        module->GetResidentBuild(ignored, true);
    }
}

ZelFWResult UpdateRun::Queue(TUpdateRow& row) {
    ZelFWModule* module = row.Module;
    // A download queued again (after the worker refused it) reads its revision anew.
    m_ReplacedRead.erase(&row);
    ZelFWDLCtrl* controller = nullptr;
    ZelFWResult result = 0;
    switch (row.System) {
    case TUpdateSystem::Resident:
        controller = new ZelFWDLCtrl(module, row.File, ZelFWDLCtrl::kBlockResident);
        break;
    case TUpdateSystem::Main:
        controller = new ZelFWDLCtrl(module, row.File, ZelFWDLCtrl::kBlockMain);
        break;
    case TUpdateSystem::CanSlave: {
        ZelFWModule* cap = nullptr;
        cap = m_Host.AccessPoint(row.Instrument);
        if (cap == nullptr) {
            result = ZELFW_E_MODULE_ID;
            break;
        }
        controller = new ZelFWDLCtrlCAN(module, cap, row.File, ZelFWDLCtrl::kBlockCanSlave);
        break;
    }
    case TUpdateSystem::ControlModule:
        controller = new ZelFWDLCtrlTessaro(module, row.File, ZelFWDLCtrl::kBlockControl);
        break;
    }
    if (controller != nullptr) {
        controller->m_bSimulate = m_Host.SimulateDownloads();
        result = StartWorker();
        if (result >= 0) {
            result = m_Worker->Add(controller);
        }
        if (result < 0) {
            // The worker did not take it, so it is still ours.
            delete controller;
            controller = nullptr;
        }
    }
    HandleQueueResult(row, result, controller);
    return result;
}

bool UpdateRun::HandleQueueResult(TUpdateRow& row, ZelFWResult result, ZelFWDLCtrl* controller) {
    if (result == ZELFW_E_UOW_DUPLICATE) {
        return false;
    }
    if (result < 0) {
        m_Host.Report(ErrorTextOf(result));
        return false;
    }
    switch (row.System) {
    case TUpdateSystem::Resident:
        row.Module->SetDoResidentUpdate(false);
        break;
    case TUpdateSystem::Main:
    case TUpdateSystem::CanSlave:
        row.Module->SetDoMainUpdate(false);
        break;
    case TUpdateSystem::ControlModule:
        row.Module->DoTessaroUpdate = false;
        break;
    }
    row.Controller = controller;
    row.Result = TRowResult::Running;
    row.Started = std::chrono::steady_clock::now();
    if (Listener() != nullptr) {
        Listener()->OnRowChanged(row);
    }
    return true;
}

void UpdateRun::NoteRowFailure(ZelFWInstrument* instrument, ZelFWModule* module, const std::string& id,
                               ZelFWResult code) {
    for (auto& row : m_Rows) {
        if (row.Module == module && row.Message.empty()) {
            row.Message =
                "instrument " + instrument->GetInstrumentName() + ", module " + id + ": " + ErrorTextOf(code);
        }
    }
}

void UpdateRun::SendInTurn(ZelFWInstrument* instrument, std::shared_ptr<const std::vector<TSwitch>> plan,
                           std::size_t next, std::shared_ptr<const TSwitchTurn> turn) {
    if (next >= plan->size()) {
        turn->Done();
        return;
    }
    const TSwitch& sent = (*plan)[next];
    turn->Before(sent);
    Aside(instrument, [this, instrument, plan, next, turn]() -> std::function<void()> {
        const TSwitch& s = (*plan)[next];
        std::string reply;
        sRC rc;
        const bool ok = s.Module->InCommand(s.Command, reply, rc, MliftOperator::kTransferCommandMs, true);
        return [this, instrument, plan, next, turn, ok, code = rc.Result] {
            if (turn->After((*plan)[next], ok, code)) {
                SendInTurn(instrument, plan, next + 1, turn);
            }
        };
    });
}

void UpdateRun::SwitchModules(ZelFWInstrument* instrument, std::vector<TSwitch> plan,
                              TTransferDirection direction, TUpdateState wait, TUpdateState none) {
    if (plan.empty()) {
        SetState(instrument, none);
        return;
    }
    const bool toResident = direction == TTransferDirection::ToResident;
    const int from = instrument->UpdateState;
    auto turn = std::make_shared<TSwitchTurn>();
    turn->Before = [this, toResident](const TSwitch& s) {
        m_Host.Report("Transferring " + s.Id + (toResident ? " to resident" : " to main"));
    };
    turn->After = [this, instrument, direction, from](const TSwitch& s, bool ok, ZelFWResult code) {
        // A cancel, the worker's end or a lost link moved the instrument on while the command was out:
        // what was switched is written down (the end of the run brings it back), nothing more is sent.
        return Transferred(instrument, s, direction, ok, code) && instrument->UpdateState == from &&
               !m_bCancelled;
    };
    // The wait for the switched modules starts once the last switch was accepted.
    turn->Done = [this, instrument, wait] {
        instrument->SetStartOfTransfer(m_Host.TickCount());
        SetState(instrument, wait);
    };
    SendInTurn(instrument, std::make_shared<const std::vector<TSwitch>>(std::move(plan)), 0, turn);
}

bool UpdateRun::Transferred(ZelFWInstrument* instrument, const TSwitch& sent, TTransferDirection direction,
                            bool ok, ZelFWResult code) {
    const bool toResident = direction == TTransferDirection::ToResident;
    ZelFWModule* module = sent.Module;
    if (ok && code >= 0) {
        m_Transit[module] = sent.WasResident;
        if (toResident) {
            m_SwitchedToResident.insert(module);
        }
        return true;
    }
    if (code >= 0) {
        code = toResident ? ZELFW_E_XFER_RESIDENT : ZELFW_E_XFER_MAIN;
    }
    if (!toResident) {
        m_ReturnRefused[module] = code;
    }
    NoteRowFailure(instrument, module, sent.Id, code);
    ZelFWReporter::Instance()->ErrorMessageForModule(sent.Id, code);
    m_Host.ReportError(sent.Id, code);
    SetState(instrument, usFailed);
    return false;
}

UpdateRun::TSwitch UpdateRun::SwitchOf(ZelFWModule* module, TXferForm form, TTransferDirection direction) {
    return {module, module->GetModuleID(), module->GetRunsResident(), XferCommand(form, direction)};
}

// States 4 and 10: the modules of main rows, those of mode 3 first, then the access point, which the
// others reach the instrument through.
std::vector<UpdateRun::TSwitch> UpdateRun::PlanTransfer(ZelFWInstrument* instrument,
                                                        TTransferDirection direction) {
    const bool toResident = direction == TTransferDirection::ToResident;
    // The access point, identified by this rule: the switch to resident takes it only while it runs the
    // system its rows were made under; the switch back meets it under its resident identifier, which
    // shares only the type code with them.
    const TIdMatch capMatch = toResident ? TIdMatch::Whole : TIdMatch::TypeCode;
    std::vector<TSwitch> plan;
    ZelFWModule* cap = nullptr;
    std::set<ZelFWModule*> done;
    for (int pass = 0; pass < 2; ++pass) {
        for (auto& row : m_Rows) {
            ZelFWModule* module = row.Module;
            if (!Belongs(row, instrument) || done.count(module) != 0) {
                continue;
            }
            if (module->IsCAP) {
                if (NamesModule(row, module, capMatch)) {
                    cap = module;
                }
                continue;
            }
            if (row.System != TUpdateSystem::Main || !module->GetIsConnected() ||
                module->GetRunsResident() == toResident) {
                continue;
            }
            // CAN slaves are loaded through the access point and Varnel modules have a step of their
            // own; a module goes to resident only for a main download still to come.
            if (toResident &&
                (module->GetIsCanSlave() || module->GetIsVarnel() || !module->GetDoMainUpdate())) {
                continue;
            }
            const bool mode3 = module->GetMode() == mmDirectTransfer;
            if ((pass == 0) != mode3) {
                continue;
            }
            plan.push_back(SwitchOf(module, mode3 ? TXferForm::Mode3 : TXferForm::Standard, direction));
            done.insert(module);
        }
    }
    if (cap == nullptr || !cap->GetIsConnected() || cap->GetRunsResident() == toResident) {
        return plan;
    }
    if (toResident) {
        const bool hasMainRow = std::any_of(m_Rows.begin(), m_Rows.end(), [&](const TUpdateRow& r) {
            return r.Module == cap && r.System == TUpdateSystem::Main;
        });
        if (cap->GetIsCanSlave() || !cap->GetDoMainUpdate() || !hasMainRow) {
            return plan;
        }
    }
    plan.push_back(SwitchOf(cap, TXferForm::Standard, direction));
    return plan;
}

// State 6.
std::vector<UpdateRun::TSwitch> UpdateRun::PlanTransferVarnel(ZelFWInstrument* instrument) {
    std::vector<TSwitch> plan;
    std::set<ZelFWModule*> planned;
    for (auto& row : m_Rows) {
        ZelFWModule* module = row.Module;
        if (!Belongs(row, instrument) || !module->GetIsVarnel() || !module->GetIsConnected() ||
            module->GetRunsResident() || !module->GetDoMainUpdate() || row.System != TUpdateSystem::Main ||
            m_SwitchedToResident.count(module) != 0 || !planned.insert(module).second) {
            continue;
        }
        plan.push_back(SwitchOf(module, TXferForm::Mode3, TTransferDirection::ToResident));
    }
    return plan;
}

// States 5, 7 and 11.
bool UpdateRun::StepWait(ZelFWInstrument* instrument, int state) {
    const bool toMain = state == usWaitMainSystem;
    const ZelFWResult timeoutCode = toMain ? ZELFW_E_XFER_MAIN_TIMEOUT : ZELFW_E_XFER_RESIDENT_TIMEOUT;
    const auto elapsed = static_cast<std::uint32_t>(m_Host.TickCount()) -
                         static_cast<std::uint32_t>(instrument->GetStartOfTransfer());
    bool clear = true;
    for (auto& row : m_Rows) {
        ZelFWModule* module = row.Module;
        if (!Belongs(row, instrument)) {
            continue;
        }
        if (state == usWaitResidentSystem && module->GetIsCanSlave()) {
            continue;
        }
        if (state == usWaitVarnelResident && !module->GetIsVarnel()) {
            continue;
        }
        if (toMain && module->GetIsCanSlave()) {
            // CAN slaves are never switched by the run; their controller brings them back itself.
            continue;
        }
        bool holds = false;
        if (module->GetIsConnected()) {
            const bool inResident = module->GetRunsResident();
            if (toMain) {
                holds = inResident;
            } else if (state == usWaitResidentSystem) {
                // Every module switched so far holds, also one of the kind that is switched later: it
                // may still answer from its main system for a moment, and must not be switched again.
                holds = !inResident && (m_SwitchedToResident.count(module) != 0 ||
                                        (module->GetDoMainUpdate() && !module->GetIsVarnel() &&
                                         row.System == TUpdateSystem::Main));
            } else {
                holds = !inResident && module->GetDoMainUpdate() && row.System == TUpdateSystem::Main;
            }
        } else {
            bool blocked = false;
            ModuleReady(instrument, module, blocked);
            if (blocked) {
                return false;
            }
            holds = true;
        }
        if (!holds) {
            continue;
        }
        if (elapsed > static_cast<std::uint32_t>(m_TransferReturnMs)) {
            const std::string id = module->GetModuleID();
            m_Lost.insert(module);
            m_Host.ReportError(id, timeoutCode);
            NoteRowFailure(instrument, module, id, timeoutCode);
            ZelFWReporter::Instance()->ErrorMessageForModule(id, timeoutCode);
            SetState(instrument, usFailed);
            return false;
        }
        clear = false;
    }
    return clear;
}

void UpdateRun::RebootControlModule(ZelFWInstrument* instrument) {
    Aside(instrument, [this, instrument]() -> std::function<void()> {
        for (ZelFWModule* module : m_Host.ServerModules(instrument)) {
            if (!module->GetIsCanSlave()) {
                bool ok = false;
                module->TessaroFastReboot(ok);
            }
        }
        return [] {};
    });
}

namespace {
// A row's download takes this share of its work; the rest is what follows it (the module's return to
// its main system, the revision read back).
constexpr double kDownloadShare = 0.95;
// How many seconds the estimate of the time left takes to follow a new figure: a pause (a module on its
// way between its systems) or a fast stretch moves it gently instead of making it jump.
constexpr double kEtaFollowSeconds = 4.0;
// An estimate from less than this is a guess.
constexpr double kEtaLeastSeconds = 3.0;
constexpr double kEtaLeastPercent = 1.0;
} // namespace

double UpdateRun::WorkDone() const {
    // Each row weighs its file's bytes (one of unknown size the mean of the others), so that a large
    // file counts for more than a small one; a row that has ended counts whole.
    std::uint64_t known = 0;
    int sized = 0;
    for (const auto& r : m_Rows) {
        if (r.FileBytes > 0) {
            known += r.FileBytes;
            ++sized;
        }
    }
    const double fallback = sized > 0 ? static_cast<double>(known) / sized : 1.0;
    double total = 0.0;
    double done = 0.0;
    for (const auto& r : m_Rows) {
        const double weight = r.FileBytes > 0 ? static_cast<double>(r.FileBytes) : fallback;
        total += weight;
        const TRowPhase phase = MliftRowPhase(r, m_bCancelled);
        double share = 0.0;
        if (MliftRowPhaseEnded(phase) && r.ReturnSecondsLeft < 0) {
            share = 1.0;
        } else {
            share = kDownloadShare * std::clamp(r.Progress, 0.0, 100.0) / 100.0;
        }
        done += weight * share;
    }
    if (total <= 0.0) {
        return 0.0;
    }
    // Until the run has ended there is something left: the end of the run still reads revisions back.
    return std::min(100.0 * done / total, 99.0);
}

void UpdateRun::EmitOverall() {
    if (m_Rows.empty()) {
        return;
    }
    m_OverallProgress = std::max(m_OverallProgress, WorkDone());
    const double elapsedS =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - m_StartTime).count();
    // One estimate for the whole run, from the time so far and the share done: the downloads' own
    // estimates know nothing of the switches and waits between them, and mixing the two made the figure
    // leap between seconds and minutes. It follows a new figure over some seconds.
    if (elapsedS >= kEtaLeastSeconds && m_OverallProgress >= kEtaLeastPercent) {
        const double raw = elapsedS * (100.0 - m_OverallProgress) / m_OverallProgress;
        if (m_EtaSeconds < 0.0) {
            m_EtaSeconds = raw;
        } else {
            const double since = std::max(elapsedS - m_EtaAt, 0.0);
            const double predicted = std::max(m_EtaSeconds - since, 0.0);
            const double follow = std::min(since / kEtaFollowSeconds, 1.0);
            m_EtaSeconds = predicted + follow * (raw - predicted);
        }
        m_EtaAt = elapsedS;
    }
    if (Listener() != nullptr) {
        const auto elapsed = std::chrono::seconds(static_cast<long long>(elapsedS));
        // Never nothing left while the run goes on: at least a second until it has ended.
        const auto eta = std::chrono::seconds(
            m_EtaSeconds < 0.0 ? -1 : std::max<long long>(std::llround(m_EtaSeconds), 1));
        Listener()->OnOverallProgress(m_OverallProgress, elapsed, eta);
    }
}

void UpdateRun::NoteReturnWaits(bool runEnded) {
    for (auto& row : m_Rows) {
        int left = -1;
        bool toMain = false;
        const auto transit = m_Transit.find(row.Module);
        // The wait shows on the row the switch is made for: the module's main row, or its only row.
        const bool shows = row.System == TUpdateSystem::Main ||
                           (row.System == TUpdateSystem::Resident &&
                            std::none_of(m_Rows.begin(), m_Rows.end(), [&](const TUpdateRow& r) {
                                return r.Module == row.Module && r.System == TUpdateSystem::Main;
                            }));
        if (!runEnded && shows && transit != m_Transit.end() && m_Lost.count(row.Module) == 0 &&
            row.Instrument != nullptr && !row.Instrument->ReconnectFailed) {
            ZelFWModule* module = transit->first;
            const bool arrived = module->GetIsConnected() && module->GetRunsResident() != transit->second;
            if (!arrived) {
                // The end of the run gives every module the same time from its own start; during the
                // run the instrument's wait started with its last switch.
                const int since = m_bFinishing ? m_FinishStart : row.Instrument->GetStartOfTransfer();
                const auto waited =
                    static_cast<std::uint32_t>(m_Host.TickCount()) - static_cast<std::uint32_t>(since);
                const long long rest = static_cast<long long>(m_TransferReturnMs) - waited;
                left = static_cast<int>(std::max<long long>((rest + 999) / 1000, 0));
                toMain = transit->second;
            }
        }
        if (left != row.ReturnSecondsLeft || toMain != row.ReturnToMain) {
            row.ReturnSecondsLeft = left;
            row.ReturnToMain = toMain;
            if (Listener() != nullptr) {
                Listener()->OnRowChanged(row);
            }
        }
    }
}

void UpdateRun::WorkerProgress(ZelFWDLCtrl* controller, int perMille, const TDLProgress& detail) {
    for (auto& row : m_Rows) {
        if (row.Controller == controller) {
            row.Progress = perMille * 0.1;
            row.Phase = detail.Phase;
            if (Listener() != nullptr) {
                Listener()->OnRowChanged(row);
            }
        }
    }
    EmitOverall();
    if (perMille == 1000 || perMille % 50 < 10) {
        DriveLater();
    }
}

void UpdateRun::UpdateRowResult(TUpdateRow& row) {
    const SystemKind kind = KindOf(row.System);
    const auto bits = ZelFWDLCtrl::ModInfoBitsFor(kind.System, kind.Type);
    const std::int32_t info = row.Module->ModInfo;
    if ((info & bits.Started) == 0) {
        row.Result = TRowResult::NotStarted;
    } else if ((info & bits.Succeeded) != 0) {
        row.Result = TRowResult::Succeeded;
    } else if ((info & bits.Aborted) != 0) {
        row.Result = TRowResult::Canceled;
    } else {
        row.Result = TRowResult::Failed;
    }
}

void UpdateRun::WorkerDLCtrlDone(ZelFWDLCtrl* controller) {
    auto it = std::find_if(m_Rows.begin(), m_Rows.end(),
                           [&](const TUpdateRow& r) { return r.Controller == controller; });
    if (it == m_Rows.end()) {
        return;
    }
    TUpdateRow& row = *it;
    ZelFWInstrument* instrument = row.Instrument;
    const int state = instrument->UpdateState;
    const TFWFileSystem fs = controller->GetFWS();
    const TFWFileType ft = controller->GetFWT();
    if (controller->GetAborted()) {
        if (state == usQueueMain && fs == fwsMain && ft == fwtModule) {
            SetState(instrument, usFailed);
        } else if (state == usQueueCanSlave && fs == fwsCanSlave) {
            SetState(instrument, usWaitCanSlaveDownloads);
        } else if (state == usQueueTessaro) {
            SetState(instrument, ft == fwtControlModule ? usWaitTessaroDownloads : usFailed);
        }
    } else if (fs == fwsResident && ft == fwtModule && row.Module->GetDoMainUpdate() &&
               controller->m_lResult < 0) {
        // A module whose resident system could not be written gets no main update.
        SetState(instrument, usFailed);
    }
    row.Ended = std::chrono::steady_clock::now();
    UpdateRowResult(row);
    if (row.Result == TRowResult::Succeeded) {
        row.Progress = 100.0;
    } else if (row.Result != TRowResult::Canceled && row.Message.empty()) {
        std::string text;
        if (controller->m_lResult < 0) {
            text = ErrorTextOf(controller->m_lResult);
        } else if (controller->GetLastError() != culeNone) {
            text = std::string(ZelFWLoadErrorText(controller->GetLastError()));
        } else {
            text = "the download did not complete";
        }
        if (controller->GetLastError() != culeNone && controller->m_lResult < 0) {
            text += " (" + std::string(ZelFWLoadErrorText(controller->GetLastError())) + ")";
        }
        row.Message = "instrument " + row.InstrumentName + ", module " + row.ModuleText + ", file " +
                      row.File + ": " + text;
    }
    row.Controller = nullptr;
    if (Listener() != nullptr) {
        Listener()->OnRowChanged(row);
    }
    EmitOverall();
    DriveLater();
}

void UpdateRun::DriveLater() {
    m_Host.Post([this, alive = m_Alive] {
        if (*alive) {
            Drive();
        }
    });
}

void UpdateRun::WorkerThreadDone() {
    for (auto& row : m_Rows) {
        if (row.Controller != nullptr) {
            row.Controller = nullptr;
            UpdateRowResult(row);
            if (Listener() != nullptr) {
                Listener()->OnRowChanged(row);
            }
        }
    }
    for (ZelFWInstrument* instrument : m_RunInstruments) {
        // One waiting for its modules to return to main needs no worker; the beat moves it on.
        if (instrument->UpdateState != usFailed && instrument->UpdateState != usIdle &&
            instrument->UpdateState != usWaitMainSystem) {
            SetState(instrument, usDone);
        }
    }
    Drive();
}

void UpdateRun::Tick() {
    if (!m_bUpdating) {
        return;
    }
    NoteReturnWaits();
    EmitOverall();
    if (m_bFinishing) {
        // Modules that came back still in their resident system are sent on; the wait has an end.
        std::set<ZelFWInstrument*> idle;
        for (ZelFWInstrument* instrument : m_RunInstruments) {
            if (!IsAside(instrument)) {
                idle.insert(instrument);
            }
        }
        ReturnModulesToMain(ModuleLists(idle));
    }
    Drive();
    // Without a worker (it ended after a cancel) nothing else beats: instruments that wait still advance.
}

bool UpdateRun::CanCancel() const {
    // Once every instrument is done there is nothing left to cancel; the modules are on their way back.
    if (!m_bUpdating || m_bCancelled || m_bFinishing) {
        return false;
    }
    // Past the last download every instrument only waits for its modules to come back to main: an
    // interrupt then stops nothing, and the run ends as it would have.
    const bool pastDownloads = std::all_of(m_RunInstruments.begin(), m_RunInstruments.end(), [&](auto* i) {
        const int state = i->UpdateState;
        return (state == usWaitMainSystem || state == usDone || state == usIdle) && !HasPendingDownloads(i);
    });
    return !pastDownloads;
}

bool UpdateRun::Cancel(bool confirm) {
    if (!CanCancel()) {
        return false;
    }
    if (confirm) {
        const int answer =
            MessageDialog(std::string(ZelFWMessageText(msgCancelConfirm)),
                          std::string(ZelFWMessageText(msgCaptionWarning)), mtWarning, {mbYes, mbNo});
        if (answer != mrYes) {
            return false;
        }
    }
    m_bCancelled = true;
    m_Host.Report("Update canceled by the operator");
    if (m_Worker->Running()) {
        m_Worker->Abort();
    } else {
        WorkerThreadDone();
    }
    return true;
}

std::map<ZelFWInstrument*, UpdateRun::TModuleList>
UpdateRun::ModuleLists(const std::set<ZelFWInstrument*>& instruments) {
    std::vector<ZelFWInstrument*> asked(instruments.begin(), instruments.end());
    std::vector<TModuleList> lists(asked.size());
    std::atomic<std::size_t> next{0};
    auto ask = [&] {
        for (std::size_t j = next++; j < asked.size(); j = next++) {
            lists[j].Connected = m_Host.IsConnected(asked[j]);
            if (lists[j].Connected) {
                lists[j].Modules = m_Host.ServerModules(asked[j]);
            }
        }
    };
    std::vector<std::thread> threads;
    const std::size_t workers = std::min<std::size_t>(asked.size(), 32);
    for (std::size_t w = 1; w < workers; ++w) {
        threads.emplace_back(ask);
    }
    ask();
    for (std::thread& t : threads) {
        t.join();
    }
    std::map<ZelFWInstrument*, TModuleList> out;
    for (std::size_t j = 0; j < asked.size(); ++j) {
        out[asked[j]] = std::move(lists[j]);
    }
    return out;
}

void UpdateRun::ReturnModulesToMain(const std::map<ZelFWInstrument*, TModuleList>& lists) {
    for (const auto& [instrument, list] : lists) {
        if (!IsAside(instrument) && list.Connected) {
            ReturnModulesToMain(instrument, list.Modules);
        }
    }
}

void UpdateRun::ReturnModulesToMain(ZelFWInstrument* instrument, const std::vector<ZelFWModule*>& modules) {
    std::vector<TSwitch> plan;
    for (int pass = 0; pass < 3; ++pass) {
        for (ZelFWModule* module : modules) {
            if (module->GetIsCanSlave() || !module->GetIsConnected()) {
                continue;
            }
            if (!module->GetRunsResident() || m_Transit.count(module) != 0) {
                continue;
            }
            const bool mode3 = module->GetMode() == mmDirectTransfer;
            const int wanted = module->IsCAP ? 2 : (mode3 ? 0 : 1);
            if (wanted != pass) {
                continue;
            }
            plan.push_back(
                SwitchOf(module, mode3 ? TXferForm::Mode3 : TXferForm::Standard, TTransferDirection::ToMain));
        }
    }
    if (plan.empty()) {
        return;
    }
    auto turn = std::make_shared<TSwitchTurn>();
    // A module that refused before is asked again at every beat; the report says what was tried once,
    // and again only when it worked.
    turn->Before = [this](const TSwitch& s) {
        if (m_ReturnRefused.count(s.Module) == 0) {
            m_Host.Report("Transferring " + s.Id + " to main");
        }
    };
    turn->After = [this, instrument](const TSwitch& s, bool ok, ZelFWResult code) {
        const bool again = m_ReturnRefused.count(s.Module) != 0;
        const ZelFWResult result = ok ? code : (code < 0 ? code : ZELFW_E_XFER_MAIN);
        if (result >= 0) {
            m_Transit[s.Module] = true;
            if (again) {
                m_Host.Report("Transferring " + s.Id + " to main");
                m_ReturnRefused.erase(s.Module);
            }
        } else if (!again) {
            m_ReturnRefused[s.Module] = result;
            m_Host.ReportError(s.Id, result);
            NoteRowFailure(instrument, s.Module, s.Id, result);
        }
        return true;
    };
    turn->Done = [] {};
    SendInTurn(instrument, std::make_shared<const std::vector<TSwitch>>(std::move(plan)), 0, turn);
}

bool UpdateRun::ModulesBackInMain() {
    if (AllBackInMain()) {
        return true;
    }
    const auto elapsed =
        static_cast<std::uint32_t>(m_Host.TickCount()) - static_cast<std::uint32_t>(m_FinishStart);
    if (elapsed > static_cast<std::uint32_t>(m_TransferReturnMs)) {
        m_bReturnUnconfirmed = true;
        // A module that has not arrived by now is written down as such: the revision check that follows
        // would otherwise find it unreachable and blame the link.
        for (const auto& [module, wasResident] : m_Transit) {
            ZelFWInstrument* instrument = module->GetInstrument();
            if (m_Lost.count(module) != 0 || instrument == nullptr || instrument->ReconnectFailed ||
                (module->GetIsConnected() && module->GetRunsResident() != wasResident)) {
                continue;
            }
            const ZelFWResult code = wasResident ? ZELFW_E_XFER_MAIN_TIMEOUT : ZELFW_E_XFER_RESIDENT_TIMEOUT;
            const std::string id = module->GetModuleID();
            m_Lost.insert(module);
            m_Host.ReportError(id, code);
            NoteRowFailure(instrument, module, id, code);
        }
        return true;
    }
    return false;
}

bool UpdateRun::AllBackInMain() {
    for (auto it = m_Transit.begin(); it != m_Transit.end();) {
        ZelFWModule* module = it->first;
        ZelFWInstrument* instrument = module->GetInstrument();
        if (instrument != nullptr && !m_Host.IsConnected(instrument)) {
            if (!instrument->ReconnectFailed) {
                return false; // reconnecting: the module's return shows once the link is back
            }
            it = m_Transit.erase(it); // a lost instrument: nothing arrives there any more
            continue;
        }
        if (m_Lost.count(module) == 0 &&
            (!module->GetIsConnected() || module->GetRunsResident() == it->second)) {
            return false;
        }
        it = m_Transit.erase(it);
    }
    std::set<ZelFWInstrument*> listed;
    for (ZelFWInstrument* instrument : m_RunInstruments) {
        if (!m_Host.IsConnected(instrument)) {
            // The link drops and comes back around a system switch; reading revisions before it is back
            // would fail rows whose firmware was written. Only an instrument given up for good is skipped.
            if (!instrument->ReconnectFailed) {
                return false;
            }
            continue;
        }
        for (const auto& row : m_Rows) {
            if (row.Instrument == instrument && row.Module->GetIsBootModule() &&
                row.Result == TRowResult::Succeeded && m_Host.BootModuleSuccessor(row.Module) == nullptr) {
                return false; // restarting from its boot system with the new firmware
            }
            if (row.Instrument != instrument || row.Module->GetIsCanSlave() ||
                m_Lost.count(row.Module) != 0) {
                continue;
            }
            if (!row.Module->GetIsConnected() || row.Module->GetRunsResident()) {
                return false;
            }
        }
        listed.insert(instrument);
    }
    // Last, once everything else is back: the server's lists may still name a module under its resident
    // identifier for a moment.
    for (const auto& [instrument, list] : ModuleLists(listed)) {
        for (ZelFWModule* module : list.Modules) {
            if (!module->GetIsCanSlave() && module->GetRunsResident()) {
                return false;
            }
        }
    }
    return true;
}

void UpdateRun::FinishUpdate() {
    for (ZelFWInstrument* instrument : m_RunInstruments) {
        if (instrument->UpdateState != usIdle && instrument->UpdateState != usDone) {
            return;
        }
        if (HasPendingDownloads(instrument)) {
            return;
        }
    }
    // An instrument whose commands are out has not finished its step.
    if (m_bFinishing || CommandsOut() != 0) {
        return;
    }
    m_bFinishing = true;
    m_bReturnUnconfirmed = false;
    m_Host.Status(std::string(ZelFWMessageText(msgStatusFinished)));
    // Every module goes back to its main system before the summary, so that what the summary says is
    // what the instrument runs and an interrupted run leaves no module in its resident system.
    m_FinishStart = m_Host.TickCount();
    ReturnModulesToMain(ModuleLists(m_RunInstruments));
    m_bDriveAgain = true;
}

std::string UpdateRun::NotBackInMain(const TUpdateRow& row) {
    ZelFWModule* module = row.Module;
    if (row.System == TUpdateSystem::ControlModule || module->GetIsCanSlave() || module->GetIsBootModule()) {
        return {}; // not switched by the run
    }
    std::string cause;
    if (const auto refused = m_ReturnRefused.find(module); refused != m_ReturnRefused.end()) {
        cause = " (" + ErrorTextOf(refused->second) + ")";
    }
    if (module->GetIsConnected() && module->GetRunsResident()) {
        return "it still runs its resident system" + cause;
    }
    if (!module->GetIsConnected() && (!cause.empty() || m_Lost.count(module) != 0)) {
        return "it did not come back to its main system" + cause;
    }
    return {};
}

namespace {

// A row's revision as its module reports it after the run.
struct TReadBack {
    ZelFWModule* Module = nullptr;
    ZelFWResult Code = 0;
    std::string Rev;
};

// Asks the module only; safe on a thread of its own while the main thread waits.
void ReadBack(const TUpdateRow& row, TReadBack& read) {
    ZelFWModule* module = read.Module;
    if (module == nullptr || !module->GetIsConnected()) {
        read.Code = ZELFW_E_CONNECT;
    } else if (row.System == TUpdateSystem::Resident) {
        read.Code = module->GetResidentRev(read.Rev, true);
    } else if (row.System == TUpdateSystem::ControlModule) {
        // The control module was rebooted into its new firmware at the end of its instrument's run;
        // it answers again once the reboot is over.
        bool has = false;
        for (int attempt = 0; attempt < 12 && !has; ++attempt) {
            if (attempt > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            }
            module->HasTessaro(MliftOperator::kControlModuleQueryMs, has, true);
        }
        bool ok = false;
        read.Code = module->TessaroRevision(MliftOperator::kControlModuleQueryMs, read.Rev, true, ok);
        if (!ok) {
            read.Rev.clear();
        }
    } else {
        read.Code = module->GetMainRev(read.Rev, true);
    }
}

} // namespace

void UpdateRun::VerifyRows() {
    // What is known on the main thread first: which rows are checked, and against which module.
    std::vector<std::string> away(m_Rows.size());
    std::vector<TReadBack> reads(m_Rows.size());
    std::map<ZelFWInstrument*, std::vector<std::size_t>> byInstrument;
    for (std::size_t i = 0; i < m_Rows.size(); ++i) {
        const TUpdateRow& row = m_Rows[i];
        if (row.Result != TRowResult::Succeeded) {
            continue;
        }
        away[i] = NotBackInMain(row);
        if (!away[i].empty()) {
            continue;
        }
        // A boot module has restarted from its boot system as a CAN slave of its own; that one answers.
        reads[i].Module = row.Module->GetIsBootModule() ? m_Host.BootModuleSuccessor(row.Module) : row.Module;
        byInstrument[row.Instrument].push_back(i);
    }
    // The instruments are asked side by side, each one's modules in turn: every query waits for its
    // module's answer, and a lab of many instruments would otherwise wait for each of them in turn.
    {
        std::vector<std::thread> threads;
        for (const auto& [instrument, rows] : byInstrument) {
            threads.emplace_back([this, &reads, rows = rows] {
                for (const std::size_t i : rows) {
                    ReadBack(m_Rows[i], reads[i]);
                }
            });
        }
        for (std::thread& t : threads) {
            t.join();
        }
    }
    for (std::size_t i = 0; i < m_Rows.size(); ++i) {
        TUpdateRow& row = m_Rows[i];
        if (row.Result != TRowResult::Succeeded) {
            continue;
        }
        const std::string what =
            "Revision check of " + MliftSystemText(row.System) + " firmware on " + row.ModuleText;
        // A module left in its resident system may well report the new revision of its main system,
        // but it does not run it: the row has not done what it was for.
        if (!away[i].empty()) {
            row.Result = TRowResult::Failed;
            if (row.Message.empty()) {
                row.Message =
                    "instrument " + row.InstrumentName + ", module " + row.ModuleText + ": " + away[i];
            }
            m_Host.Report(what + " failed: " + away[i]);
            if (Listener() != nullptr) {
                Listener()->OnRowChanged(row);
            }
            continue;
        }
        const std::string& rev = reads[i].Rev;
        const ZelFWResult r = reads[i].Code;
        row.NewRev = rev;
        if (r < 0 || rev.empty()) {
            row.Result = TRowResult::Failed;
            row.Message = "instrument " + row.InstrumentName + ", module " + row.ModuleText +
                          ": the revision could not be read back" +
                          (r < 0 ? ": " + ErrorTextOf(r) : std::string());
            m_Host.Report(what + " failed: the revision could not be read back");
        } else if (rev != row.FileRev) {
            row.Result = TRowResult::Failed;
            row.Message = "instrument " + row.InstrumentName + ", module " + row.ModuleText +
                          ": runs revision " + rev + " after the update, file " + row.File +
                          " has revision " + row.FileRev;
            m_Host.Report(what + " failed: module reports " + rev + ", file \"" + row.File + "\" has " +
                          row.FileRev);
        } else {
            row.Verified = true;
            m_Host.Report(what + ": " + rev);
        }
        if (Listener() != nullptr) {
            Listener()->OnRowChanged(row);
        }
    }
}

void UpdateRun::CompleteRun() {
    // A module selected while it ran its resident system is back under its main identifier now: the
    // revision check, the summary, the report and the history name it as it is at the end of the run.
    // Only a module that its instrument still holds is asked; each instrument's list is asked for once,
    // not once for each of its rows, and the instruments side by side.
    std::set<ZelFWInstrument*> asked;
    for (const auto& row : m_Rows) {
        if (row.System != TUpdateSystem::ControlModule && row.Instrument != nullptr &&
            !row.Module->GetIsBootModule()) {
            asked.insert(row.Instrument);
        }
    }
    const std::map<ZelFWInstrument*, TModuleList> held = ModuleLists(asked);
    for (auto& row : m_Rows) {
        if (row.System == TUpdateSystem::ControlModule || row.Instrument == nullptr) {
            continue;
        }
        if (row.Module->GetIsBootModule()) {
            if (ZelFWModule* successor = m_Host.BootModuleSuccessor(row.Module)) {
                row.ModuleText = successor->GetModuleID();
            }
            continue;
        }
        for (ZelFWModule* module : held.at(row.Instrument).Modules) {
            if (module == row.Module) {
                const std::string id = module->GetModuleID();
                if (!id.empty()) {
                    row.ModuleText = id;
                }
                break;
            }
        }
    }
    NoteReturnWaits(true);
    VerifyRows();
    // A cancel that came too late to stop anything (every row done and verified, every module seen back
    // in its main system) has cancelled nothing, and the run does not say it was cancelled. A module
    // whose return the end of the run gave up waiting for keeps it cancelled.
    if (m_bCancelled && !m_bReturnUnconfirmed && !m_Rows.empty() &&
        std::all_of(m_Rows.begin(), m_Rows.end(),
                    [](const TUpdateRow& r) { return r.Result == TRowResult::Succeeded && r.Verified; })) {
        m_bCancelled = false;
        m_Host.Report("Nothing was left to cancel: every row was done and verified");
    }
    m_Summary.clear();
    MliftHistory history(MliftHistory::PathForReport(ZelFWReporter::Instance()->GetReportFName()));
    for (const auto& row : m_Rows) {
        TSummaryRow s;
        s.Instrument = row.InstrumentName;
        s.Module = row.ModuleText;
        s.System = MliftSystemText(row.System);
        s.Result = MliftRowResultText(row.Result == TRowResult::Running ? TRowResult::Failed : row.Result);
        s.File = row.File;
        s.OldRev = row.OldRev;
        s.NewRev = row.NewRev;
        s.Verified = row.Verified;
        s.Message = row.Message;
        if (row.Started != std::chrono::steady_clock::time_point{} && row.Ended >= row.Started) {
            s.Seconds = std::chrono::duration<double>(row.Ended - row.Started).count();
        }
        if (!ZelFWReporter::Instance()->GetReportFName().empty()) {
            history.Append(s, m_RunStarted);
        }
        m_Summary.push_back(std::move(s));
    }
    m_Host.Report("========================= End of update =========================");
    for (const auto& s : m_Summary) {
        m_Host.Report(s.Module + "\t" + s.System + "\t" + s.Result +
                      (s.Message.empty() ? "" : "\t" + s.Message));
    }
    m_bUpdating = false;
    m_bFinishing = false;
    m_OverallProgress = std::max(m_OverallProgress, 0.0);
    const std::vector<ZelFWInstrument*> instruments = m_Host.RunInstrumentOrder();
    for (ZelFWInstrument* instrument : instruments) {
        SetState(instrument, usIdle);
    }
    m_Host.CheckFirmwareOf(instruments);
    auto summary = m_Summary;
    // Selections that were never queued (after a cancel or a failure) show up in the list again; a
    // module of the run that is not there any more loses what was left of its selection.
    m_Host.BuildUpdateList();
    if (Listener() != nullptr) {
        Listener()->OnUpdateFinished(summary);
    }
}
