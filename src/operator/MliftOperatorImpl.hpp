#pragma once
// Inside of MliftOperator, shared by its source files: the instruments and their wiring
// (MliftOperator.cpp), selection and update list (MliftSelection.cpp) and the module tools
// (MliftModuleTools.cpp). The update run is a class of its own (UpdateRun.hpp); the core is its host.
// Not a public header.

#include "operator/MliftHistory.hpp"
#include "operator/MliftOperator.hpp"
#include "operator/UpdateRun.hpp"
#include "support/ZelFWBootModule.hpp"
#include "support/ZelFWDLCtrl.hpp"
#include "support/ZelFWDLWorkerThread.hpp"
#include "support/ZelFWFilesInfo.hpp"
#include "support/ZelFWInstrument.hpp"
#include "support/ZelFWModule.hpp"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

// A CAN slave that waits in its boot system behind an access point, as the operator selects and loads it.
// Without firmware it cannot be asked for its target; the catalogue's CAN-slave files of its type name
// it when they agree on one.
class MliftBootModule : public ZelFWBootModule {
public:
    using ZelFWBootModule::ZelFWBootModule;
    void AssumeTarget(const std::string& target) { m_Target = target; }
};

class MliftOperator::Impl : public UpdateRunHost {
public:
    explicit Impl(MliftOperatorListener* listener);
    ~Impl() override;

    struct Entry {
        std::string Name;
        std::unique_ptr<ZelFWInstrument> Instrument;
        // The module that waits in its boot system behind the access point, while the access point
        // reports one. It has no place in the instrument's module map, so the core keeps it here for
        // selection and loading; declared after the instrument, which it names, so it goes first.
        std::unique_ptr<MliftBootModule> BootModule;
        // The serial numbers of its modules in the order the instrument first listed them (main thread
        // only): after a switch the instrument lists a module where it came back, and the update list
        // would change its order with every update.
        std::vector<std::string> ModuleOrder;
    };

    // ---- wiring (MliftOperator.cpp) ----
    void Post(std::function<void()> work) override;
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
    // The firmware check of an instrument: its modules' revisions and builds (and the control module
    // behind the access point) asked anew, a warning for each module that runs its resident system or
    // does not answer, and the access point asked whether a module waits in its boot system. The asking
    // takes about ten answers per instrument and touches nothing but the modules, so it may run on any
    // thread; what the answers lead to (statuses, warnings, the boot-module object) is the main thread's.
    struct ModuleAnswers {
        ZelFWModule* Module = nullptr;
        std::string ID; // told apart from a module object made later at the same address
        ZelFWResult First = 0;
        bool SearchedControlModule = false;
    };
    struct BootAnswers {
        bool Asked = false; // the instrument has an access point to ask
        bool Had = false;
        std::string OldType;
        std::string OldSerial;
        ZelFWResult Result = 0;
        bool Has = false;
        std::string Type;
        std::string Serial;
    };
    struct FirmwareAnswers {
        std::vector<ModuleAnswers> Modules;
        BootAnswers Boot;
    };
    static ModuleAnswers AskModuleFirmware(ZelFWModule* module, bool supportControlModule);
    static BootAnswers AskBootModule(ZelFWInstrument* instrument);
    static FirmwareAnswers AskInstrumentFirmware(ZelFWInstrument* instrument, bool supportControlModule);
    ZelFWResult TellModuleFirmware(ZelFWInstrument* instrument, const ModuleAnswers& answers);
    void TellBootModule(ZelFWInstrument* instrument, const BootAnswers& answers);
    // Tells what was asked, for the modules the instrument still has; the last module's result.
    ZelFWResult TellInstrumentFirmware(ZelFWInstrument* instrument, const FirmwareAnswers& answers);
    ZelFWResult CheckInstrumentFirmware(ZelFWInstrument* instrument);
    // The check of several instruments: asked side by side, one thread per instrument (a few dozen at
    // most), then told one instrument after the other in the order given.
    void CheckFirmwareOf(const std::vector<ZelFWInstrument*>& instruments) override;
    ZelFWResult CheckModuleFirmware(ZelFWInstrument* instrument, ZelFWModule* module);
    // Asks the access point anew whether a module behind it waits in its boot system, and warns of one
    // that was not known before.
    void CheckBootModule(ZelFWInstrument* instrument);
    // The instruments whose connection ConnectAll's threads are making, by name: their threads ask the
    // firmware right after connecting and post what it leads to, with the connection's event, to the
    // main thread. True once the connection's event came and was held back for that. Main thread only.
    std::map<std::string, bool> m_ConnectChecks;
    // The answers of a check that ConnectAll's thread asked: told, with the connection's event that was
    // held back for them.
    void ConnectCheckAnswered(const std::string& name, const FirmwareAnswers& answers);
    // Whether work posted with Post() runs on the main thread later (and not at once on the caller's).
    bool PostsToMainThread() const override;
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
    void Status(const std::string& text) override;
    // A report line that the listener also sees.
    void Report(const std::string& text) override;
    void ReportError(const std::string& module, ZelFWResult code) override;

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
    void BuildUpdateList() override;
    ZelFWResult CheckFile(const std::string& path, ZelFWModule* module, TUpdateSystem system,
                          std::string& why, std::string* rev = nullptr, std::string* build = nullptr);

    // ---- module tools off the main thread (MliftModuleTools.cpp) ----
    // Runs `work` on a thread of its own, one call per module at a time; what it returns runs on the main
    // thread unless the call was cancelled or the core is gone by then.
    MliftToolHandle StartTool(const std::string& instrument, ZelFWModule* module,
                              std::function<std::function<void()>()> work);
    // Drops the calls to the instrument's modules (every call for an empty name) and waits for their
    // threads: the instrument object they talk to is about to be deleted.
    void EndTools(const std::string& instrument);
    // Joins the threads whose calls have ended.
    void ReapTools();
    struct ToolThread {
        std::string Instrument;
        MliftToolHandle Call;
        std::shared_ptr<std::atomic<bool>> Ended;
        std::thread Thread;
    };
    std::vector<ToolThread> m_Tools;
    // One lock per module that a tool has talked to, so that its calls follow each other (a revision
    // history installs the module's list handler for its whole exchange). Touched on the main thread
    // only; the threads hold their own reference.
    std::map<ZelFWModule*, std::shared_ptr<std::mutex>> m_ToolLocks;

    // ---- settings and report (MliftOperator.cpp) ----
    // The report file this process uses: the setting, or the fallback that stands in for a setting
    // whose directory is not there.
    std::string ReportFile() const;
    // Opens the report unless it is open already; the cause of a failure is kept in m_ReportProblem.
    ZelFWResult OpenReport() override;

    // ---- what the run asks of the core ----
    std::vector<TUpdateRow>& RunRows() override { return m_Rows; }
    std::vector<ZelFWInstrument*> RunInstrumentOrder() override;
    MliftOperatorListener* RunListener() override { return m_pListener; }
    bool IsConnected(ZelFWInstrument* instrument) override { return instrument->GetInstrumentConnected(); }
    std::vector<ZelFWModule*> ServerModules(ZelFWInstrument* instrument) override;
    ZelFWModule* AccessPoint(ZelFWInstrument* instrument) override;
    std::vector<std::string> ModuleLines(ZelFWInstrument* instrument) override;
    ZelFWModule* BootModuleSuccessor(ZelFWModule* bootModule) override { return SuccessorOf(bootModule); }
    bool SimulateDownloads() const override { return m_bSimulate; }
    bool SupportControlModule() const override { return m_bSupportControlModule; }
    int TickCount() const override;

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

    std::vector<TUpdateRow> m_Rows;
    int m_NextRowId = 1;

    // Declared after the rows and the instruments it works on, so that it goes first.
    UpdateRun m_Run{*this};
};
