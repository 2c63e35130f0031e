#pragma once
// Inside of MliftOperator, shared by its source files: the instruments and their wiring
// (MliftOperator.cpp), selection and update list (MliftSelection.cpp), the update run's state machine
// (MliftUpdateRun.cpp) and the module tools (MliftModuleTools.cpp). Not a public header.

#include "operator/MliftHistory.hpp"
#include "operator/MliftOperator.hpp"
#include "support/ZelFWBootModule.hpp"
#include "support/ZelFWDLCtrl.hpp"
#include "support/ZelFWDLWorkerThread.hpp"
#include "support/ZelFWFilesInfo.hpp"
#include "support/ZelFWInstrument.hpp"
#include "support/ZelFWModule.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

// A CAN slave that waits in its boot system behind an access point, as the operator selects and loads it.
// Without firmware it cannot be asked for its target; the catalogue's CAN-slave files of its type name
// it when they agree on one.
class MliftBootModule : public ZelFWBootModule {
public:
    using ZelFWBootModule::ZelFWBootModule;
    void AssumeTarget(const std::string& target) { m_Target = target; }
};

class MliftOperator::Impl {
public:
    explicit Impl(MliftOperatorListener* listener);
    ~Impl();

    struct Entry {
        std::string Name;
        std::unique_ptr<ZelFWInstrument> Instrument;
        // The module that waits in its boot system behind the access point, while the access point
        // reports one. It has no place in the instrument's module map, so the core keeps it here for
        // selection and loading; declared after the instrument, which it names, so it goes first.
        std::unique_ptr<MliftBootModule> BootModule;
    };

    // ---- wiring (MliftOperator.cpp) ----
    void Post(std::function<void()> work);
    ZelFWInstrument* MakeInstrument(const std::string& name, const std::string& address);
    // "TraceLevel" and "InstrumentTimeout" of the settings, 3 and 5 when they cannot be read.
    void ReadInstrumentSettings();
    void Wire(ZelFWInstrument* instrument);
    Entry* FindEntry(const std::string& name);
    Entry* FindEntry(const ZelFWInstrument* instrument);
    ZelFWModule* FindModule(const MliftModuleRef& ref) const;
    void HandleConnectionChanged(ZelFWInstrument* instrument, bool connected);
    void HandleInstrumentError(ZelFWInstrument* instrument, int errorCode);
    void HandleConfigChange(ZelFWInstrument* instrument, const std::string& moduleId, int reason);
    ZelFWResult CheckInstrumentFirmware(ZelFWInstrument* instrument);
    ZelFWResult CheckModuleFirmware(ZelFWInstrument* instrument, ZelFWModule* module);
    // Asks the access point anew whether a module behind it waits in its boot system, and warns of one
    // that was not known before.
    void CheckBootModule(ZelFWInstrument* instrument);
    // The identifier (type:serial) of the module that waits in its boot system behind the access point
    // of the module's instrument, as last asked; empty when none. Such a module has no firmware and must
    // be loaded before any other, so the other modules' file lists are blocked meanwhile.
    static std::string WaitingBootModule(ZelFWModule* module);
    // Brings the entry's boot-module object in line with what the access point last reported (no new
    // query) and returns it, or none. While an update runs nothing changes: rows and a controller may be
    // working with the object.
    ZelFWBootModule* SyncBootModule(Entry& entry);
    // The instrument's modules in server order, then the one waiting in its boot system; none while the
    // instrument is not connected.
    std::vector<ZelFWModule*> ModulesOf(Entry& entry);
    // Forgets the entry's boot-module object and every row that names it.
    void DropBootModule(Entry& entry);
    // The module that a boot module became once its firmware was loaded and it restarted: the CAN slave
    // of the same instrument with the same serial number; none while it has not come back.
    static ZelFWModule* SuccessorOf(ZelFWModule* bootModule);
    void Status(const std::string& text);
    // A report line that the listener also sees.
    void Report(const std::string& text);
    void ReportError(const std::string& module, ZelFWResult code);

    // ---- selection (MliftSelection.cpp) ----
    static std::string ModuleType(ZelFWModule* module);
    std::string FullPath(const std::string& name) const;
    ZelFWResult SelectMainUpdate(ZelFWModule* module, bool select);
    ZelFWResult SelectResidentUpdate(ZelFWModule* module, bool select);
    ZelFWResult SelectControlModule(ZelFWModule* cap, bool select);
    ZelFWResult SelectModule(ZelFWModule* module, bool select);
    // Every module of a connected instrument that its tree node shows (not those of mode 2), with the
    // control module when support is on; the first failure other than 0xA0071018 ends the loop.
    ZelFWResult SelectInstrument(Entry& entry, bool select);
    ZelFWResult SelectInstruments(const std::vector<std::string>& names, std::optional<bool> select);
    // Whether the update list holds a row of the instrument (the tree shows it selected then).
    bool HasSelection(Entry& entry);
    // The ModInfo bits of the update list: control module, main and resident selected.
    static constexpr std::int32_t kSelectionBits = 0x4000 | 0x2000 | 0x1000;
    // Forgets what was chosen for a module: flags, file lists, indices and its ModInfo selection bits.
    void ClearSelection(ZelFWModule* module);
    // A module waiting in its boot system cannot report its target, and the catalogue matches targets
    // exactly: without this, a slave whose load broke off would match no file and stay without firmware
    // for good.
    void AssumeBootTarget(ZelFWModule* module);
    void BuildUpdateList();
    ZelFWResult CheckFile(const std::string& path, ZelFWModule* module, TUpdateSystem system,
                          std::string& why, std::string* rev = nullptr, std::string* build = nullptr);

    // ---- settings and report (MliftOperator.cpp) ----
    // The report file this process uses: the setting, or the fallback that stands in for a setting
    // whose directory is not there.
    std::string ReportFile() const;
    // Opens the report unless it is open already; the cause of a failure is kept in m_ReportProblem.
    ZelFWResult OpenReport();

    // ---- the run (MliftUpdateRun.cpp) ----
    // The waits of the run in seconds; a value below 1 keeps the default.
    void SetWaitLimits(int transferReturnS, int controlModuleWaitS);
    ZelFWResult RunUpdate();
    ZelFWResult EnsureWorkerThread();
    void DriveUpdate();
    // DriveUpdate once the current event is over: the worker's events arrive holding their module's
    // instrument lock, and stepping every instrument from there would take the other instruments'
    // locks after that one, the reverse of another event's order.
    void DriveUpdateLater();
    void StepInstrument(ZelFWInstrument* instrument);
    void SetState(ZelFWInstrument* instrument, int state);
    bool HasPendingDownloads(ZelFWInstrument* instrument) const;
    bool Belongs(const TUpdateRow& row, ZelFWInstrument* instrument) const;
    // The reconnect rule for a module that is not connected: false when the instrument may not advance.
    bool ModuleReady(ZelFWInstrument* instrument, ZelFWModule* module, bool& blocked);
    bool StepControlCheck(ZelFWInstrument* instrument);
    bool StepQueueControl(ZelFWInstrument* instrument);
    bool StepQueueCanSlave(ZelFWInstrument* instrument);
    bool StepQueue(ZelFWInstrument* instrument, TUpdateSystem system);
    ZelFWResult Queue(TUpdateRow& row);
    bool HandleQueueResult(TUpdateRow& row, ZelFWResult result, ZelFWDLCtrl* controller);
    // Gives every row of the module that has no message yet one that names the module and the cause.
    void NoteRowFailure(ZelFWInstrument* instrument, ZelFWModule* module, const std::string& id,
                        ZelFWResult code);
    // Switches one module; false (and the instrument failed) when the command failed.
    bool Transfer(ZelFWInstrument* instrument, ZelFWModule* module, bool toResident, const char* command);
    int StepTransferToResident(ZelFWInstrument* instrument);
    int StepTransferVarnel(ZelFWInstrument* instrument);
    int StepTransferToMain(ZelFWInstrument* instrument);
    // Wait states: true when nothing holds the instrument back any more.
    bool StepWait(ZelFWInstrument* instrument, int state);
    void RebootControlModule(ZelFWInstrument* instrument);
    // Reads anew the revision and build that a download of the row replaces, so that its start line
    // names them whatever was read before.
    void ReadReplacedRevision(TUpdateRow& row);
    // Why a row's module is not back in its main system at the end of the run; empty when it is.
    std::string NotBackInMain(const TUpdateRow& row);
    void WorkerProgress(ZelFWDLCtrl* controller, int perMille, const TDLProgress& detail);
    void WorkerDLCtrlDone(ZelFWDLCtrl* controller);
    void WorkerThreadDone();
    void UpdateRowResult(TUpdateRow& row);
    void Tick();
    bool CancelUpdate(bool confirm);
    bool CanCancel() const;
    void FinishUpdate();
    ZelFWResult ReturnModulesToMain(ZelFWInstrument* instrument);
    // True once every module is back in its main system, or when the wait for them is over.
    bool ModulesBackInMain();
    bool AllBackInMain();
    void CompleteRun();
    void VerifyRows();
    void EmitOverall();
    int TickCount() const;

    MliftOperatorListener* m_pListener = nullptr;
    std::function<void(std::function<void()>)> m_Poster;
    // Lets work posted from other threads see whether the core still exists.
    std::shared_ptr<std::atomic<bool>> m_Alive = std::make_shared<std::atomic<bool>>(true);

    std::vector<Entry> m_Instruments;
    std::unique_ptr<ZelFWFilesInfo> m_Catalogue;
    // A "ReportFile" setting whose directory is not there, and the file used instead for this run.
    std::string m_BadReportSetting;
    std::string m_ReportFallback;
    std::string m_ReportProblem;
    std::vector<std::string> m_SettingWarnings;
    bool m_bSimulate = false;
    bool m_bSupportControlModule = false;
    int m_TraceLevel = 3;
    int m_InstrumentTimeout = 5;
    int m_TransferReturnMs = MliftOperator::kTransferReturnMs;
    int m_ControlModuleWaitMs = MliftOperator::kControlModuleWaitMs;

    std::vector<TUpdateRow> m_Rows;
    int m_NextRowId = 1;

    // The run.
    bool m_bUpdating = false;
    bool m_bFinishing = false; // every instrument done; modules are on their way back to main
    bool m_bCancelled = false;
    // The end of the run stopped waiting for modules to return to main before all were seen back.
    bool m_bReturnUnconfirmed = false;
    bool m_bInDrive = false;
    bool m_bDriveAgain = false;
    std::unique_ptr<ZelFWDLWorkerThread> m_Worker;
    std::chrono::steady_clock::time_point m_StartTime{};
    std::string m_RunStarted; // UTC text, ties history records to their run
    double m_OverallProgress = 0.0;
    double m_EtaSeconds = -1.0;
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
    std::vector<TSummaryRow> m_Summary;
};
