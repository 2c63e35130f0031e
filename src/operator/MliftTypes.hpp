#pragma once
// What the operator programs (MliftGUI, mlift) see of the operator core: the update states, the rows of
// the update list, the summary, module snapshots for trees and listings, and the listener through which
// the core tells a program what changed. Nothing here depends on a UI toolkit.

#include "support/ZelFWDLCtrl.hpp"
#include "support/ZelFWError.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

class ZelFWInstrument;
class ZelFWModule;
class ZelFWDLCtrl;

// Values of ZelFWInstrument::UpdateState. 14 is not used.
enum TUpdateState : std::int32_t {
    usIdle = 0,
    usStart = 1,
    usQueueResident = 2,
    usWaitResidentDownloads = 3,
    usTransferToResident = 4,
    usWaitResidentSystem = 5,
    usTransferVarnelToResident = 6,
    usWaitVarnelResident = 7,
    usQueueMain = 8,
    usWaitMainDownloads = 9,
    usTransferToMain = 10,
    usWaitMainSystem = 11,
    usQueueCanSlave = 12,
    usWaitCanSlaveDownloads = 13,
    usQueueTessaro = 15,
    usWaitTessaroDownloads = 16,
    usDone = 17,
    usFailed = 99,
};

// A short English name of a value of UpdateState ("WaitResidentSystem"), for progress lines and JSON;
// "Unknown" for a value that is none of the states.
const char* MliftUpdateStateText(std::int32_t state);

// Which firmware of a module a row updates. The texts are the update list's "System" column.
enum class TUpdateSystem : std::int32_t { Main, Resident, CanSlave, ControlModule };

// "Main", "Resident", "CAN Slave", "Control Module".
std::string MliftSystemText(TUpdateSystem system);
// "main", "resident", "can", "control": the words of the command line and of JSON.
const char* MliftSystemWord(TUpdateSystem system);
// Parses such a word; false for anything else.
bool MliftParseSystemWord(const std::string& word, TUpdateSystem& system);

// The outcome of one row, as the summary shows it.
enum class TRowResult : std::int32_t { NotStarted, Running, Succeeded, Failed, Canceled };

// "NOT STARTED", "RUNNING", "SUCCEEDED", "FAILED", "CANCELED".
const char* MliftRowResultText(TRowResult result);

// What a row of the update list is doing while a run goes on, as the list shows it: its download's
// phases, the wait for its module to come back after a switch of its system, and how it ended.
enum class TRowPhase : std::int32_t {
    Queued,
    Sending,
    Flashing,
    Transferring,
    WaitingForReturn,
    Verifying,
    Done,
    Failed,
    Canceled,
};

// "Queued", "Sending", "Flashing", "Transferring", "Waiting for return", "Verifying", "Done", "Failed",
// "Canceled".
const char* MliftRowPhaseText(TRowPhase phase);
// Whether a row in that phase has ended (done, failed or canceled).
bool MliftRowPhaseEnded(TRowPhase phase);

// How a row's file stands to the firmware the module runs now, in the order in which the catalogue
// sorts revisions (byte by byte, revision first, then build).
enum class TRevisionRelation : std::int32_t {
    Unknown, // the module's or the file's revision is not known
    Same,    // the file holds what the module runs
    Older,   // the file comes before it: loading it goes back
    Newer,
};

// "unknown", "same", "older", "newer": the words of plan output and of JSON.
const char* MliftRevisionRelationWord(TRevisionRelation relation);
// Where a file's revision and build stand to the module's. The builds count only when both are known
// (a module or a control-module file may have none); an unknown revision on either side is Unknown.
TRevisionRelation MliftCompareRevisions(const std::string& fileRev, const std::string& fileBuild,
                                        const std::string& currentRev, const std::string& currentBuild);

// One row of the update list: one module and one of its systems, with the file it gets.
struct TUpdateRow {
    int Id = 0;                            // stable within one list; rows are renumbered on rebuild
    ZelFWInstrument* Instrument = nullptr; // not owned
    ZelFWModule* Module = nullptr;         // not owned
    std::string InstrumentName;            // column "Instrument"
    std::string ModuleText;                // column "Module": module ID (control module: its identification)
    TUpdateSystem System = TUpdateSystem::Main;
    std::string File;               // full path of the chosen firmware file
    std::string FileRev, FileBuild; // from the file's header
    // The module's current revision, read when the row was built; during and after a run the one it
    // had before.
    std::string OldRev, OldBuild;
    // The file against OldRev and OldBuild, set when the row is built.
    TRevisionRelation Relation = TRevisionRelation::Unknown;
    std::string NewRev;                // read back after the run; empty until verified
    ZelFWDLCtrl* Controller = nullptr; // the controller working for the row, if any
    double Progress = 0.0;             // percent, 0..100
    TDLPhase Phase = dlpQueued;        // the download's phase, as the worker last reported it
    std::uint64_t FileBytes = 0;       // the file's size: the row's share of the run's work
    // While the run waits for the row's module to come back after a switch of its system: the whole
    // seconds left of that wait (-1: no wait) and whether the module returns to its main system.
    int ReturnSecondsLeft = -1;
    bool ReturnToMain = false;
    TRowResult Result = TRowResult::NotStarted;
    bool Verified = false; // the revision read back equals the file's
    std::string Message;   // why the row failed, with instrument, module and file named
    std::chrono::steady_clock::time_point Started{};
    std::chrono::steady_clock::time_point Ended{};
};

// The phase of a row from its result, its download and the wait for its module. In a cancelled run a
// row that never started will not any more: it shows as canceled instead of queued.
TRowPhase MliftRowPhase(const TUpdateRow& row, bool runCancelled);

// One row of the summary.
struct TSummaryRow {
    std::string Instrument;
    std::string Module;
    std::string System; // "Main", "Resident", "CAN Slave", "Control Module"
    std::string Result; // "NOT STARTED", "SUCCEEDED", "CANCELED", "FAILED"
    std::string File;
    std::string OldRev;
    std::string NewRev;
    bool Verified = false;
    std::string Message;
    double Seconds = 0.0;
};

// What a program shows of one module; taken on the main thread, a copy that stays valid.
struct TModuleSnapshot {
    std::string ID;
    std::string Name;
    std::string Type; // first six characters of the ID
    std::string Target;
    std::string OriginalType;
    int Mode = 0; // GetMode: a TModuleMode value, or whatever else the module answered
    std::string MainRev, MainBuild;
    std::string ResidentRev, ResidentBuild;
    bool IsCanSlave = false;
    bool IsCAP = false;
    bool IsBootModule = false;
    bool InResidentSystem = false; // the ID carries "-R"
    bool Connected = false;
};

// The control module behind an instrument's CAP, when one was found.
struct TControlModuleSnapshot {
    bool Present = false;
    std::string ID;
    std::string Revision;
};

// One instrument as a program shows it.
struct TInstrumentSnapshot {
    std::string Name;
    std::string Address;
    bool Connected = false;
    // What the instrument took from the settings when it was made ("TraceLevel", "InstrumentTimeout").
    int TraceLevel = 0;
    int InstrumentTimeoutS = 0;
    std::int32_t UpdateState = usIdle;
    std::vector<TModuleSnapshot> Modules; // server order; index 0 is the CAP
    bool HasBootModule = false;           // a module behind the CAP waits in its boot system
    std::string BootModuleType, BootModuleSerial;
    TControlModuleSnapshot ControlModule;
};

// What the core tells the program that drives it. Every call comes on the main thread; an empty
// default means "not interested". Handlers must not destroy the core.
class MliftOperatorListener {
public:
    virtual ~MliftOperatorListener() = default;

    // Status texts as the status bar's first panel shows them ("Connecting to instrument %s...").
    virtual void OnStatus(const std::string& text) {}
    // An instrument was connected or disconnected (also by the reconnect thread or a lost link).
    virtual void OnConnectionChanged(const std::string& instrument, bool connected) {}
    // A module of the instrument appeared (reason 0) or left (reason 1).
    virtual void OnConfigChange(const std::string& instrument, const std::string& moduleId, int reason) {}
    // The server reported an error for the instrument (TarvoError, 100 = time-out).
    virtual void OnInstrumentError(const std::string& instrument, int errorCode) {}
    // A firmware warning after connecting (resident system, no firmware) or a failed check.
    virtual void OnFirmwareWarning(const std::string& instrument, const std::string& moduleId,
                                   const std::string& text) {}
    // The configured instruments changed (added, modified, removed).
    virtual void OnInstrumentsChanged() {}
    // The update list was rebuilt (selection or files changed).
    virtual void OnUpdateListChanged() {}

    // An update run started; the program calls MliftOperator::Tick every kTickIntervalMs from now on.
    virtual void OnUpdateStarted() {}
    // An instrument moved to another state of its update.
    virtual void OnInstrumentStateChanged(const std::string& instrument, std::int32_t state) {}
    // A row's progress, result or controller changed.
    virtual void OnRowChanged(const TUpdateRow& row) {}
    // Overall progress in percent, time since the start and the estimated time still needed (negative
    // while unknown).
    virtual void OnOverallProgress(double percent, std::chrono::seconds elapsed, std::chrono::seconds eta) {}
    // A line was written to the report.
    virtual void OnReportLine(const std::string& text) {}
    // The run has ended: every instrument is done, modules left in their resident system were sent back
    // to their main system, and revisions were read again. The GUI shows its summary dialog here.
    virtual void OnUpdateFinished(const std::vector<TSummaryRow>& summary) {}
};
