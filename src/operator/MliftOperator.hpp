#pragma once
// The operator core: everything MliftGUI and mlift do with instruments, without a widget. It keeps one
// ZelFWInstrument per configured instrument, connects and disconnects them, follows their events,
// proposes firmware files, keeps the update list, and runs the update: one state machine per instrument,
// all advancing side by side, driven by the download worker's events and by Tick().
//
// Threading: every member is called on the program's main thread, the one for which the installed
// ZelFWMainThreadDispatcher says IsMainThread(). Events of the instruments that arrive on other threads
// are carried to the main thread through that dispatcher before the core looks at them, and every
// listener call is made on the main thread. A dispatcher must therefore be installed before
// CreateInstruments (MliftEventLoop is one; the GUI installs its toolkit's).
//
// Modules are named by (instrument name, module ID) so that a program never holds a module object that
// the model may re-key or release when the module switches systems.

#include "operator/MliftTypes.hpp"
#include "support/ZelFWError.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class ZelFWFilesInfo;

// A module found by its instrument and ID (either system's form of the ID matches).
struct MliftModuleRef {
    std::string Instrument;
    std::string ModuleID;
};

// One line of a module's revision history.
struct MliftRevisionEntry {
    std::string Date;         // local date and time; empty when the module sent none
    std::int64_t Seconds = 0; // seconds since 1970 as sent
    std::string Revision;
    std::vector<std::string> Extra; // further cells of the row
};

// A module tool that works on a thread of its own, so that the program's main loop keeps running while
// a module answers late or not at all. Its result reaches the main thread through the core's hand-over
// (SetPoster). The caller keeps the handle while it waits and drops or cancels it when it no longer does.
class MliftToolCall {
public:
    // Abandons the wait: the result is dropped and the callback never runs. The exchange under way ends
    // by itself (at the latest with the command time-out); the module takes the next one after it.
    void Cancel() { m_Cancelled = true; }
    [[nodiscard]] bool IsCancelled() const { return m_Cancelled; }
    // The result was handed to the callback (or dropped): nothing more happens for this call.
    [[nodiscard]] bool IsFinished() const { return m_Finished; }
    void MarkFinished() { m_Finished = true; }

private:
    std::atomic<bool> m_Cancelled{false};
    std::atomic<bool> m_Finished{false};
};
using MliftToolHandle = std::shared_ptr<MliftToolCall>;

// What the revision-history tool found.
struct MliftHistoryResult {
    ZelFWResult Result = 0;
    std::vector<MliftRevisionEntry> Rows;
    std::string BoardInfo;
    // Why no list came although the exchange worked (refused, unanswered, or accepted and not sent);
    // empty when a list came or Result names the failure.
    std::string Problem;
};

// A free instruction's answer.
struct MliftInstructionResult {
    ZelFWResult Result = 0;
    std::string Reply;
    bool Accepted = false;
    int ReplyCode = -1;
};

// What connecting one instrument came to.
struct MliftConnectResult {
    std::string Instrument;
    ZelFWResult Result = 0; // 0xA0071035 for a refused connection
    // What a person is told of a failure: the code's text and the cause the instrument server named
    // ("Failed to connect to instrument: connection refused by 10.0.0.5 port 23 (nothing listens there)").
    std::string Text;
};

class MliftOperator {
public:
    // Time constants of the update run.
    static constexpr int kTickIntervalMs = 1000;       // Tick() while an update runs
    static constexpr int kTransferCommandMs = 30000;   // every "BOOT:XFER"
    static constexpr int kTransferReturnMs = 180000;   // a module coming back after a transfer
    static constexpr int kControlModuleQueryMs = 5000; // each control-module query
    // How long the start of a run looks for a control module to be updated before it gives that
    // instrument up.
    static constexpr int kControlModuleWaitMs = 60000;
    // "General" keys of "Mlift.ini" that replace the two waits above, in seconds (read by Init). Tests
    // and slow labs set them; a value below 1 keeps the default.
    static constexpr const char* kKeyTransferReturn = "TransferReturnS";
    static constexpr const char* kKeyControlModuleWait = "ControlModuleWaitS";
    static constexpr int kToolCommandMs = 30000; // module tools
    // Names a shorter wait (1 to kToolCommandMs ms) for the module tools' replies and lists, read at each
    // command. Only for tests, which would otherwise sit out the full wait to see a list that comes too
    // late; unset or invalid, the wait is the full one.
    static constexpr const char* kToolCommandVariable = "TARVO_TOOL_COMMAND_MS";

    explicit MliftOperator(MliftOperatorListener* listener = nullptr);
    ~MliftOperator();
    MliftOperator(const MliftOperator&) = delete;
    MliftOperator& operator=(const MliftOperator&) = delete;

    void SetListener(MliftOperatorListener* listener);
    // How events of other threads reach the main thread without waiting there: the GUI passes its
    // toolkit's queued call. Without one, an installed MliftEventLoop is used, else a short-lived thread
    // that hands the work to the dispatcher's Synchronize.
    void SetPoster(std::function<void(std::function<void()>)> poster);

    // ---- Settings taken from "Mlift.ini" (ZelFWConfig must be usable) ----
    // Reads the report file, "SimulateDL" and the firmware directory and, with openReport, opens the
    // report; 0 or the report's failure (its cause in GetReportProblem). A missing "ReportFile" or
    // "FwFilesPath" is written with its default. One that names a directory that is not there is kept in
    // the file, and this run uses the state directory instead; GetSettingWarnings says so.
    ZelFWResult Init(bool openReport = true);
    // One text per setting that this run does not follow, with the path, the reason and the fallback.
    const std::vector<std::string>& GetSettingWarnings() const;
    // Opens the report unless it is open already; an update opens it too and does not start without it.
    // Read-only work never needs it, so it never creates the file.
    ZelFWResult OpenReport();
    // Why the report could not be opened (the file and the cause); empty once it is open.
    const std::string& GetReportProblem() const;
    bool GetSimulate() const;
    void SetSimulate(bool simulate);
    bool GetSupportControlModule() const;
    // Refused (false) while an instrument is connected.
    bool SetSupportControlModule(bool support);

    // ---- Configured instruments ----
    // Creates one instrument object per configured instrument, not connected.
    ZelFWResult CreateInstruments();
    // Deletes every instrument object (which disconnects it).
    void DeleteInstruments();
    // Hands every instrument object to the caller and forgets it, so that a program can delete them side
    // by side (each deletion waits for its server process to end). Not while an update runs.
    std::vector<std::unique_ptr<ZelFWInstrument>> TakeInstruments();
    // Changes "Mlift.ini" and the instrument objects together. The address is checked first: a LAN
    // address (IPv4 dotted or host name) or COMn. Refused while an update runs.
    ZelFWResult AddInstrument(const std::string& name, const std::string& address);
    ZelFWResult ModifyInstrument(const std::string& oldName, const std::string& newName,
                                 const std::string& newAddress);
    ZelFWResult RemoveInstrument(const std::string& name);
    // Whether an address has one of the forms the link understands; why not in `why`.
    static bool CheckAddress(const std::string& address, std::string& why);

    std::vector<std::string> GetInstrumentNames() const;
    bool HasInstrument(const std::string& name) const;
    ZelFWModule* FindModule(const MliftModuleRef& ref) const;
    // What a tree or a listing shows; with query the revisions are asked anew from the modules.
    TInstrumentSnapshot Snapshot(const std::string& name, bool query = false) const;

    // Connects one instrument and checks its firmware. A refused connection is 0xA0071035.
    ZelFWResult Connect(const std::string& name);
    // Connects the named instruments (every configured one when none is named) side by side: each
    // connection starts a server process and waits for the instrument's handshake, so a lab takes as
    // long as its slowest instrument, not the sum of them all. Every instrument is tried; `each`, when
    // given, gets one result per name in the order named (an unknown name is 0xA0071035). Returns 0, or
    // the failure of the first named instrument that could not be connected. While it waits, an
    // installed MliftEventLoop runs the connection events and the firmware checks they start, and those
    // still queued when the last connection is made run before it returns; under another dispatcher
    // they run once the program's loop takes them.
    ZelFWResult ConnectAll(const std::vector<std::string>& names = {},
                           std::vector<MliftConnectResult>* each = nullptr);
    // Refused (E_FAIL) while an update runs.
    ZelFWResult Disconnect(const std::string& name);
    ZelFWResult DisconnectAll();
    bool IsConnected(const std::string& name) const;
    bool AnyConnected() const;
    // Queries identity and revisions of every module anew; warns of modules in their resident system.
    ZelFWResult CheckInstrumentFirmware(const std::string& name);

    // ---- Selection and files ----
    ZelFWFilesInfo& GetCatalogue();
    // Scans the firmware directory anew (after files were added) and forgets proposed files.
    ZelFWResult RescanFiles();
    // Selects (or unselects) every module of a connected instrument that the tree shows (a module of
    // mode 2 is selected only by name), main and resident as they have files; the control module too
    // when support is on. 0xA0071018 when some system had no file.
    ZelFWResult SelectInstrument(const std::string& name, bool select);
    // Selects or unselects several instruments in turn, as the tree's root does: instruments that are
    // not connected are left alone; without `select` each one is toggled (selected unless the update
    // list already holds a row of it). A failure other than 0xA0071018 ends the loop and is returned.
    ZelFWResult SelectInstruments(const std::vector<std::string>& names, std::optional<bool> select);
    // Whether the program may start a run: no run goes on and the update list holds a row that can run
    // (its file is known and its instrument connected).
    bool CanRunUpdate() const;
    // Both systems of one module.
    ZelFWResult SelectModuleUpdate(const MliftModuleRef& ref, bool select);
    // One system of a module (ControlModule: the control module behind the instrument's CAP), with the
    // newest matching file of the catalogue. 0xA0071018 when there is none.
    ZelFWResult SelectSystem(const MliftModuleRef& ref, TUpdateSystem system, bool select);
    // Whether a module behind the instrument's access point waits in its boot system: it has no
    // firmware and must be loaded first, so the file lists of the instrument's modules stay empty and
    // ChooseFile refuses until it is gone. `warning` gets the text to show the operator.
    bool FilesBlockedByBootModule(const MliftModuleRef& ref, std::string& warning) const;
    // The files of the catalogue that fit the module's system, newest first; none while a boot module
    // waits (FilesBlockedByBootModule).
    std::vector<std::string> ProposedFiles(const MliftModuleRef& ref, TUpdateSystem system);
    // Chooses a file by hand for one system and selects it. A relative path is taken relative to the
    // current directory and the file is kept with its full path. The file's header must name the module's
    // type and target and the system; otherwise nothing changes and `why` says what does not fit
    // (0xA0071018 for a mismatch, the catalogue's code for an unreadable file).
    ZelFWResult ChooseFile(const MliftModuleRef& ref, TUpdateSystem system, const std::string& path,
                           std::string& why);
    // Whether a firmware file fits a module's system; why not in `why`.
    ZelFWResult CheckFileForModule(const std::string& path, const MliftModuleRef& ref, TUpdateSystem system,
                                   std::string& why);
    bool IsSelectedForUpdate(const MliftModuleRef& ref, TUpdateSystem system) const;
    // Clears every selection and proposed file (after the firmware directory changed).
    void ResetFileSelections();
    // Rebuilds the rows from the modules' selections; called by every selection change, when a module
    // leaves and when an instrument disconnects. A module whose row goes because the module is gone
    // loses its selection. Nothing changes while a run goes on.
    void BuildUpdateList();
    const std::vector<TUpdateRow>& GetUpdateRows() const;

    // ---- The update run ----
    // Starts the run over the update list. 0xA0071018 when the list is empty; E_FAIL while one runs; the
    // report's failure when it cannot be opened (GetReportProblem), before anything is sent.
    ZelFWResult RunUpdate();
    bool IsUpdating() const;
    // Call every kTickIntervalMs while IsUpdating(): elapsed time, waits, and time-outs.
    void Tick();
    // Aborts every download; instruments finish, modules return to their main system, the summary
    // follows. With confirm the operator is asked first (message 13568) and "No" lets the run go on;
    // the result is false then.
    bool CancelUpdate(bool confirm);
    // Whether a cancel would still stop something: false before and after a run, once it was
    // cancelled, and past the last download, when every instrument only waits for its modules to
    // return to their main system (CancelUpdate then refuses without asking).
    bool CanCancel() const;
    bool IsCancelled() const;
    // The rows of the last run's summary (valid once OnUpdateFinished has been called).
    const std::vector<TSummaryRow>& GetSummary() const;
    double GetOverallProgress() const;
    std::chrono::seconds GetElapsed() const;
    std::string GetReportFile() const;
    // The JSON-lines history beside the report: one record per row of every run.
    std::string GetHistoryFile() const;

    // ---- Module tools ----
    ZelFWResult IdentifyModule(const MliftModuleRef& ref);
    // The revision history ("REVB", or "REVS" when the module does not keep it) and the board text.
    // A module that runs its resident system is not asked: the result is kHistoryNeedsMainSystem (a
    // success code, the lists empty).
    static constexpr ZelFWResult kHistoryNeedsMainSystem = 1;
    ZelFWResult RevisionHistory(const MliftModuleRef& ref, std::vector<MliftRevisionEntry>& rows,
                                std::string& boardInfo);
    // The types the module can be converted into: its original type when it differs, else the
    // conversion table's targets. Empty when none.
    std::vector<std::string> ConversionTargets(const MliftModuleRef& ref);
    // Sends "TYPE "t";BOOT:RSET 0"; 0xA0071018 when the module refuses (the module comes back under its
    // new type through a configuration change).
    ZelFWResult ConvertModule(const MliftModuleRef& ref, const std::string& targetType);
    // Sends one instruction and returns the reply; a module that is not connected gets nothing.
    ZelFWResult SendInstruction(const MliftModuleRef& ref, const std::string& instruction, std::string& reply,
                                bool& accepted, int& replyCode);

    // The same tools without waiting: each returns at once, runs the exchange on a thread of its own and
    // calls `done` on the main thread with what the synchronous call would have returned (also a refusal,
    // such as a module that is not connected), unless the handle was cancelled first. Calls to one module
    // run one after another, in the order they were made. An instrument object is deleted (removed,
    // renamed, the core's end) only after the calls to its modules have ended; those are dropped.
    MliftToolHandle IdentifyModuleAsync(const MliftModuleRef& ref, std::function<void(ZelFWResult)> done);
    MliftToolHandle RevisionHistoryAsync(const MliftModuleRef& ref,
                                         std::function<void(const MliftHistoryResult&)> done);
    MliftToolHandle ConvertModuleAsync(const MliftModuleRef& ref, const std::string& targetType,
                                       std::function<void(ZelFWResult)> done);
    MliftToolHandle SendInstructionAsync(const MliftModuleRef& ref, const std::string& instruction,
                                         std::function<void(const MliftInstructionResult&)> done);
    // Whether a tool call still works on a module of the instrument.
    bool ToolsRunning(const std::string& instrument) const;

    class Impl;

private:
    std::unique_ptr<Impl> m_p;
};
