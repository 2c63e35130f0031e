// The update run of the operator core against a simulated instrument: its paths from start to summary,
// its failures, cancel in each phase, a lost connection, and the revision check after the run.

#include "CoreRig.hpp"
#include "operator/MliftEventLoop.hpp"
#include "operator/MliftOperator.hpp"
#include "support/ZelFWConfig.hpp"
#include "support/ZelFWReporter.hpp"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>

using namespace mlift::test;

namespace {

const MliftModuleRef kCap{"lab", "K2100A:DE20000001"};
const MliftModuleRef kMode3{"lab", "K1311B:DE20000002"};
const MliftModuleRef kSlave1{"lab", "G4212A:CS20000001"};
const MliftModuleRef kSlave2{"lab", "G4213A:CS20000002"};

class Recorder : public MliftOperatorListener {
public:
    void OnInstrumentStateChanged(const std::string& instrument, std::int32_t state) override {
        States.push_back(state);
        if (OnState) {
            OnState(state);
        }
    }
    void OnRowChanged(const TUpdateRow& row) override {
        if (OnRow) {
            OnRow(row);
        }
    }
    void OnUpdateFinished(const std::vector<TSummaryRow>&) override { Finished = true; }
    void OnFirmwareWarning(const std::string&, const std::string& moduleId, const std::string&) override {
        Warnings.push_back(moduleId + (Finished ? " after the end" : ""));
    }

    std::vector<std::int32_t> States;
    std::function<void(std::int32_t)> OnState;
    std::function<void(const TUpdateRow&)> OnRow;
    bool Finished = false;
    std::vector<std::string> Warnings;
};

class UpdateRun : public CoreLab {
protected:
    // The scenario the simulator plays.
    virtual std::string Lab() const { return kLab; }

    void SetUp() override {
        // The production waits unless a test asks for short ones.
        SetWaits(0, 0);
        ASSERT_NO_FATAL_FAILURE(StartCore(Lab(), &m_Rec));
        m_Report = ZelFWReporter::Instance()->GetReportFName();
        m_ReportStart = ReadFile(m_Report).size();
        m_HistoryStart = ReadFile(m_Core->GetHistoryFile()).size();
        ASSERT_TRUE(m_Core->SetSupportControlModule(true));
        ASSERT_GE(m_Core->AddInstrument("lab", m_Sim->Find("lab")->address), 0);
        ASSERT_GE(m_Core->Connect("lab"), 0);
        ASSERT_GE(m_Core->RescanFiles(), 0);
    }

    // Runs the update list to its summary; false when it did not end in time.
    bool Run(int seconds = 240) {
        m_Loop->SetTimer(std::chrono::milliseconds(MliftOperator::kTickIntervalMs),
                         [this] { m_Core->Tick(); });
        EXPECT_EQ(m_Core->RunUpdate(), 0);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        m_Loop->RunUntil([&] { return m_Rec.Finished || std::chrono::steady_clock::now() > end; });
        m_Loop->SetTimer(std::chrono::milliseconds(0), nullptr);
        return m_Rec.Finished;
    }

    // The run's waits in seconds (0: the production limits), through the settings the core reads.
    static void SetWaits(int transferReturnS, int controlModuleWaitS) {
        ZelFWConfig* config = ZelFWConfig::Instance();
        config->WriteIniString("General", MliftOperator::kKeyTransferReturn, std::to_string(transferReturnS));
        config->WriteIniString("General", MliftOperator::kKeyControlModuleWait,
                               std::to_string(controlModuleWaitS));
    }
    void ShortWaits(int transferReturnS, int controlModuleWaitS) {
        SetWaits(transferReturnS, controlModuleWaitS);
        ASSERT_GE(m_Core->Init(), 0);
    }

    std::string Report() const { return ReadFile(m_Report).substr(m_ReportStart); }
    std::string History() const { return ReadFile(m_Core->GetHistoryFile()).substr(m_HistoryStart); }

    const TSummaryRow* Row(const MliftModuleRef& ref, const std::string& system) const {
        for (const auto& r : m_Core->GetSummary()) {
            if (r.Module == ref.ModuleID && r.System == system) {
                return &r;
            }
        }
        return nullptr;
    }
    // The row of the control module (named as the control module, not as the access point).
    const TSummaryRow* ControlModuleRow() const {
        for (const auto& r : m_Core->GetSummary()) {
            if (r.System == "Control Module") {
                return &r;
            }
        }
        return nullptr;
    }

    void ExpectAllInMain(std::size_t modules = 4) {
        const TInstrumentSnapshot snap = m_Core->Snapshot("lab", true);
        ASSERT_EQ(snap.Modules.size(), modules);
        for (const auto& m : snap.Modules) {
            EXPECT_FALSE(m.InResidentSystem) << m.ID;
        }
    }

    static std::size_t Count(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
            ++n;
        }
        return n;
    }

    Recorder m_Rec;
    std::string m_Report;
    std::size_t m_ReportStart = 0;
    std::size_t m_HistoryStart = 0;
};

// ---- the paths through the state machine, each ending with every row done and verified ----

struct PathCase {
    const char* Name;
    std::function<void(MliftOperator&)> Select;
    std::size_t Rows;
    std::size_t ModuleTransfers; // "Transferring K..." lines: modules switched between systems
    const char* Scenario = kLab;
    std::size_t Modules = 4;
};

class UpdatePaths : public UpdateRun, public ::testing::WithParamInterface<PathCase> {
protected:
    std::string Lab() const override { return GetParam().Scenario; }
};

TEST_P(UpdatePaths, EveryRowSucceedsAndIsVerified) {
    GetParam().Select(*m_Core);
    ASSERT_EQ(m_Core->GetUpdateRows().size(), GetParam().Rows);
    ASSERT_TRUE(Run());
    const auto& summary = m_Core->GetSummary();
    ASSERT_EQ(summary.size(), GetParam().Rows);
    for (const auto& row : summary) {
        EXPECT_EQ(row.Result, "SUCCEEDED") << row.Module << " " << row.System << ": " << row.Message;
        EXPECT_TRUE(row.Verified) << row.Module << " " << row.System;
        EXPECT_NE(row.NewRev, row.OldRev) << row.Module;
    }
    const std::string report = Report();
    EXPECT_EQ(Count(report, "\tTransferring K"), GetParam().ModuleTransfers) << report;
    EXPECT_EQ(Count(History(), "\n"), GetParam().Rows);
    ExpectAllInMain(GetParam().Modules);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, UpdatePaths,
    ::testing::Values(
        // Control module, two CAN slaves, resident and main of two modules: the CAP and the mode-3
        // module go to their resident system and back.
        PathCase{"Full", [](MliftOperator& c) { c.SelectInstrument("lab", true); }, 7, 4},
        // Resident systems are written while the main systems run: nothing is switched.
        PathCase{"NothingToSwitch",
                 [](MliftOperator& c) {
                     c.SelectSystem(kCap, TUpdateSystem::Resident, true);
                     c.SelectSystem(kMode3, TUpdateSystem::Resident, true);
                 },
                 2, 0},
        PathCase{"ControlModuleOnly",
                 [](MliftOperator& c) { c.SelectSystem(kCap, TUpdateSystem::ControlModule, true); }, 1, 0},
        PathCase{"CanSlavesOnly",
                 [](MliftOperator& c) {
                     c.SelectSystem(kSlave1, TUpdateSystem::CanSlave, true);
                     c.SelectSystem(kSlave2, TUpdateSystem::CanSlave, true);
                 },
                 2, 0},
        // The access point is also of the kind switched after the others: it is switched once each way,
        // although it still answers from its main system when the later rule looks at it.
        PathCase{"AccessPointOnly",
                 [](MliftOperator& c) {
                     c.SelectSystem({"lab", "K7730A:DE20000007"}, TUpdateSystem::Main, true);
                 },
                 1, 2, kAccessPointOnlyLab, 1}),
    [](const ::testing::TestParamInfo<PathCase>& p) { return p.param.Name; });

TEST_F(UpdateRun, FullRunSwitchesTheAccessPointLastAndLoadsMainInTheResidentSystem) {
    m_Core->SelectInstrument("lab", true);
    ASSERT_TRUE(Run());
    const std::string report = Report();
    const auto mode3ToResident = report.find("Transferring K1311B:DE20000002 to resident");
    const auto capToResident = report.find("Transferring K2100A:DE20000001 to resident");
    const auto mode3Main = report.find("Update of Main firmware on K1311B-R:DE20000002 started");
    const auto mode3ToMain = report.find("Transferring K1311B-R:DE20000002 to main");
    const auto capToMain = report.find("Transferring K2100A-R:DE20000001 to main");
    ASSERT_NE(mode3ToResident, std::string::npos) << report;
    ASSERT_NE(capToResident, std::string::npos);
    ASSERT_NE(mode3Main, std::string::npos);
    EXPECT_LT(mode3ToResident, capToResident);
    EXPECT_LT(capToResident, mode3Main);
    EXPECT_LT(mode3Main, mode3ToMain);
    EXPECT_LT(mode3ToMain, capToMain);
    // The slaves share the access point's loader: the second starts after the first has ended.
    const auto firstEnds = report.find("Update of CAN Slave firmware on G4212A:CS20000001 succeeded");
    const auto secondStarts = report.find("Update of CAN Slave firmware on G4213A:CS20000002 started");
    ASSERT_NE(firstEnds, std::string::npos);
    EXPECT_LT(firstEnds, secondStarts);
}

TEST_F(UpdateRun, AModuleBackFromItsResidentSystemIsNamedAsItIsAtTheEnd) {
    ASSERT_TRUE(m_Sim->ControlOk("lab xfer DE20000002 resident"));
    const MliftModuleRef resident{"lab", "K1311B-R:DE20000002"};
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    m_Loop->RunUntil([&] {
        const auto snap = m_Core->Snapshot("lab");
        return std::any_of(snap.Modules.begin(), snap.Modules.end(),
                           [&](const auto& m) { return m.ID == resident.ModuleID && m.Connected; }) ||
               std::chrono::steady_clock::now() > end;
    });
    ASSERT_EQ(m_Core->SelectSystem(resident, TUpdateSystem::Main, true), 0);
    ASSERT_EQ(m_Core->GetUpdateRows().size(), 1U);
    EXPECT_EQ(m_Core->GetUpdateRows()[0].ModuleText, resident.ModuleID);
    ASSERT_TRUE(Run());
    ASSERT_EQ(m_Core->GetSummary().size(), 1U);
    EXPECT_EQ(m_Core->GetSummary()[0].Module, kMode3.ModuleID);
    EXPECT_EQ(m_Core->GetSummary()[0].Result, "SUCCEEDED") << m_Core->GetSummary()[0].Message;
    const std::string report = Report();
    const std::string endLines = report.substr(report.find("End of update"));
    EXPECT_NE(endLines.find(kMode3.ModuleID + "\tMain\tSUCCEEDED"), std::string::npos) << endLines;
    EXPECT_EQ(endLines.find("-R:"), std::string::npos) << endLines;
    EXPECT_NE(History().find("\"module\":\"" + kMode3.ModuleID + "\""), std::string::npos) << History();
    ExpectAllInMain();
}

TEST_F(UpdateRun, LoaderErrorFailsItsRowWhileTheOthersSucceed) {
    ASSERT_TRUE(m_Sim->ControlOk("lab loadererror DE20000002 7"));
    m_Core->SelectSystem(kCap, TUpdateSystem::Resident, true);
    m_Core->SelectSystem(kMode3, TUpdateSystem::Resident, true);
    ASSERT_TRUE(Run());
    const TSummaryRow* failed = Row(kMode3, "Resident");
    const TSummaryRow* good = Row(kCap, "Resident");
    ASSERT_NE(failed, nullptr);
    ASSERT_NE(good, nullptr);
    EXPECT_EQ(failed->Result, "FAILED");
    EXPECT_NE(failed->Message.find("K1311B:DE20000002"), std::string::npos) << failed->Message;
    EXPECT_NE(failed->Message.find(failed->File), std::string::npos) << failed->Message;
    EXPECT_EQ(good->Result, "SUCCEEDED");
    EXPECT_TRUE(good->Verified);
}

TEST_F(UpdateRun, ARevisionThatDidNotChangeFailsTheRowWithBothRevisions) {
    // In simulation no data reaches the module: the controller ends well, the module keeps its revision.
    m_Core->SetSimulate(true);
    m_Core->SelectSystem(kCap, TUpdateSystem::Resident, true);
    const std::string fileRev = m_Core->GetUpdateRows().at(0).FileRev;
    ASSERT_TRUE(Run());
    const TSummaryRow* row = Row(kCap, "Resident");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->Result, "FAILED");
    EXPECT_FALSE(row->Verified);
    EXPECT_EQ(row->NewRev, "A.00.10");
    EXPECT_NE(row->Message.find("A.00.10"), std::string::npos) << row->Message;
    EXPECT_NE(row->Message.find(fileRev), std::string::npos) << row->Message;
    EXPECT_NE(Report().find("Revision check of Resident firmware on K2100A:DE20000001 failed"),
              std::string::npos);
}

// ---- cancel in each phase: every module ends in its main system and the summary says what was done ----

struct CancelCase {
    const char* Name;
    std::int32_t When; // a state of the instrument, or -1: once a download of `During` has made progress
    TUpdateSystem During;
    const char* ResidentResult;
    const char* MainResult;
    bool Cancelled = true; // false: the cancel came after the last download and stopped nothing
};

class CancelPhases : public UpdateRun, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CancelPhases, ModulesReturnToMainAndTheSummaryFollows) {
    // Slow flashing keeps the downloads busy long enough to be cancelled.
    ASSERT_TRUE(m_Sim->ControlOk("lab flashrate DE20000002 20000"));
    m_Core->SelectModuleUpdate(kMode3, true);
    ASSERT_EQ(m_Core->GetUpdateRows().size(), 2U);
    bool asked = false;
    auto cancel = [&] {
        if (!asked) {
            asked = true;
            m_Loop->Post([this] { m_Core->CancelUpdate(false); });
        }
    };
    m_Rec.OnState = [&](std::int32_t state) {
        if (state == GetParam().When) {
            cancel();
        }
    };
    m_Rec.OnRow = [&](const TUpdateRow& row) {
        if (GetParam().When < 0 && row.System == GetParam().During && row.Progress > 0.0) {
            cancel();
        }
    };
    ASSERT_TRUE(Run());
    EXPECT_TRUE(asked);
    EXPECT_EQ(m_Core->IsCancelled(), GetParam().Cancelled);
    ASSERT_NE(Row(kMode3, "Resident"), nullptr);
    EXPECT_EQ(Row(kMode3, "Resident")->Result, GetParam().ResidentResult);
    const TSummaryRow* main = Row(kMode3, "Main");
    if (main == nullptr) {
        main = Row({"lab", "K1311B-R:DE20000002"}, "Main");
    }
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->Result, GetParam().MainResult);
    EXPECT_NE(Report().find("End of update"), std::string::npos);
    ExpectAllInMain();
}

INSTANTIATE_TEST_SUITE_P(
    Phases, CancelPhases,
    ::testing::Values(CancelCase{"ResidentDownload", -1, TUpdateSystem::Resident, "CANCELED", "NOT STARTED"},
                      CancelCase{"WaitForResidentSystem", usWaitResidentSystem, TUpdateSystem::Main,
                                 "SUCCEEDED", "NOT STARTED"},
                      CancelCase{"MainDownload", -1, TUpdateSystem::Main, "SUCCEEDED", "CANCELED"},
                      CancelCase{"WaitForMainSystem", usWaitMainSystem, TUpdateSystem::Main, "SUCCEEDED",
                                 "SUCCEEDED", false}),
    [](const ::testing::TestParamInfo<CancelCase>& p) { return p.param.Name; });

TEST_F(UpdateRun, LostConnectionDuringAMainDownloadEndsTheRunWithTheModuleBackInMain) {
    ASSERT_TRUE(m_Sim->ControlOk("lab flashrate DE20000002 20000"));
    m_Core->SelectSystem(kMode3, TUpdateSystem::Main, true);
    bool dropped = false;
    m_Rec.OnState = [&](std::int32_t state) {
        if (state == usWaitMainDownloads && !dropped) {
            dropped = true;
            m_Loop->Post([this] { m_Sim->Control("lab drop"); });
        }
    };
    ASSERT_TRUE(Run());
    EXPECT_TRUE(dropped);
    ASSERT_EQ(m_Core->GetSummary().size(), 1U);
    EXPECT_NE(m_Core->GetSummary()[0].Result, "SUCCEEDED");
    EXPECT_FALSE(m_Core->GetSummary()[0].Message.empty());
    ExpectAllInMain();
}

// ---- a module that does not get back where the run sent it: its row says so, and why ----

struct LeftBehindCase {
    const char* Name;
    std::int32_t When; // the state at which the fault starts
    const char* Fault; // control command
    const char* MainResult;
    const char* Cause; // named once as the module's error, and in the row, the end line and the history
    // Also load the control module: it restarts into its new firmware when its instrument has waited
    // for its modules to return to main, however that wait ended; only then does it run the file.
    bool ControlModule = false;
    // The module the firmware check at the end of the run warns of, still in its resident system.
    const char* LeftResident = nullptr;
};

class ModuleLeftBehind : public UpdateRun, public ::testing::WithParamInterface<LeftBehindCase> {};

TEST_P(ModuleLeftBehind, FailsItsRowWithTheCause) {
    const LeftBehindCase& c = GetParam();
    ShortWaits(3, 0);
    m_Core->SelectSystem(kMode3, TUpdateSystem::Main, true);
    if (c.ControlModule) {
        m_Core->SelectSystem(kCap, TUpdateSystem::ControlModule, true);
    }
    ASSERT_EQ(m_Core->GetUpdateRows().size(), c.ControlModule ? 2U : 1U);
    bool faulted = false;
    m_Rec.OnState = [&](std::int32_t state) {
        if (state == c.When && !faulted) {
            faulted = m_Sim->ControlOk(c.Fault);
        }
    };
    ASSERT_TRUE(Run(60));
    EXPECT_TRUE(faulted);
    const TSummaryRow* main = Row(kMode3, "Main");
    if (main == nullptr) {
        main = Row({"lab", "K1311B-R:DE20000002"}, "Main");
    }
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->Result, c.MainResult);
    EXPECT_FALSE(main->Verified);
    EXPECT_NE(main->Message.find(c.Cause), std::string::npos) << main->Message;
    const std::string report = Report();
    EXPECT_EQ(Count(report, std::string("encountered an error: ") + c.Cause), 1U) << report;
    const std::string endLines = report.substr(report.find("End of update"));
    EXPECT_NE(endLines.find(std::string("\tMain\t") + c.MainResult + "\t"), std::string::npos) << endLines;
    EXPECT_NE(endLines.find(c.Cause), std::string::npos) << endLines;
    const std::string history = History();
    EXPECT_NE(history.find(std::string("\"result\":\"") + c.MainResult + "\""), std::string::npos) << history;
    EXPECT_NE(history.find(c.Cause), std::string::npos) << history;
    if (c.LeftResident != nullptr) {
        // Told by the check of every instrument at the end, before the run's end is.
        EXPECT_NE(std::find(m_Rec.Warnings.begin(), m_Rec.Warnings.end(), c.LeftResident),
                  m_Rec.Warnings.end());
    }
    if (c.ControlModule) {
        const TSummaryRow* control = ControlModuleRow();
        ASSERT_NE(control, nullptr);
        EXPECT_EQ(control->Result, "SUCCEEDED") << control->Message;
        EXPECT_TRUE(control->Verified) << control->Message;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Returns, ModuleLeftBehind,
    ::testing::Values(LeftBehindCase{"NeverReachesResident", usStart, "lab noreturn DE20000002 on",
                                     "NOT STARTED", "Transfer to resident system timed out"},
                      // Loaded in its resident system, it refuses to go back: it would report the new
                      // revision of its main system from there, but it does not run it.
                      LeftBehindCase{"RefusesToReturn", usWaitMainDownloads,
                                     "lab refuse DE20000002 BOOT:XFER", "FAILED",
                                     "Transfer to main system failed", false, "K1311B-R:DE20000002"},
                      LeftBehindCase{"NeverReturns", usWaitMainDownloads, "lab noreturn DE20000002 on",
                                     "FAILED", "Transfer to main system timed out", true}),
    [](const ::testing::TestParamInfo<LeftBehindCase>& p) { return p.param.Name; });

TEST_F(UpdateRun, AControlModuleThatIsGoneEndsItsInstrumentAfterABoundedWait) {
    ShortWaits(0, 2);
    m_Core->SelectSystem(kCap, TUpdateSystem::ControlModule, true);
    ASSERT_EQ(m_Core->GetUpdateRows().size(), 1U);
    // The access point no longer reaches the control module.
    ASSERT_TRUE(m_Sim->ControlOk("lab refuse DE20000001 ~EVN"));
    ASSERT_TRUE(Run(60));
    const TSummaryRow* row = ControlModuleRow();
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->Result, "NOT STARTED");
    EXPECT_NE(row->Message.find("did not answer within 2 s"), std::string::npos) << row->Message;
    const std::string report = Report();
    EXPECT_EQ(Count(report, "Start of update"), 1U) << report;
    EXPECT_NE(report.find("did not answer within 2 s"), std::string::npos) << report;
}

// ---- a download's start line names what it replaces, also when it could not be read at the start ----

struct StartLineCase {
    const char* Name;
    MliftModuleRef Module;
    TUpdateSystem System;
    std::vector<const char*> Faults; // the module's revision queries, refused while the run starts
    const char* Line;
};

class StartLine : public UpdateRun, public ::testing::WithParamInterface<StartLineCase> {};

TEST_P(StartLine, NamesTheRevisionTheDownloadReplaces) {
    const StartLineCase& c = GetParam();
    ASSERT_EQ(m_Core->SelectSystem(c.Module, c.System, true), 0);
    for (const char* fault : c.Faults) {
        ASSERT_TRUE(m_Sim->ControlOk(fault));
    }
    // The start lines list the modules without these revisions; the module answers again before any
    // download is queued.
    bool lifted = false;
    m_Rec.OnState = [&](std::int32_t state) {
        if (state == usWaitTessaroDownloads && !lifted) {
            lifted = m_Sim->ControlOk("lab refuse " + c.Module.ModuleID + " off");
        }
    };
    ASSERT_TRUE(Run());
    EXPECT_TRUE(lifted);
    EXPECT_NE(Report().find(c.Line), std::string::npos) << Report();
}

INSTANTIATE_TEST_SUITE_P(
    Downloads, StartLine,
    ::testing::Values(
        StartLineCase{"Resident",
                      kMode3,
                      TUpdateSystem::Resident,
                      {"lab refuse DE20000002 AREV?", "lab refuse DE20000002 ABLD?"},
                      "Update of Resident firmware on K1311B:DE20000002 started (B.01.05 [0012]"},
        StartLineCase{"CanSlave",
                      kSlave1,
                      TUpdateSystem::CanSlave,
                      {"lab refuse CS20000001 REV?", "lab refuse CS20000001 BLDN?"},
                      "Update of CAN Slave firmware on G4212A:CS20000001 started (D.01.03 [0020]"}),
    [](const ::testing::TestParamInfo<StartLineCase>& p) { return p.param.Name; });

// ---- a file chosen by hand must fit the module before anything is transferred ----

struct FileCase {
    const char* Name;
    MliftModuleRef Module;
    TUpdateSystem System;
    const char* File; // in the firmware directory
    const char* Why;  // empty: accepted
};

class HandChosenFile : public UpdateRun, public ::testing::WithParamInterface<FileCase> {};

TEST_P(HandChosenFile, IsCheckedAgainstTypeTargetAndSystem) {
    const FileCase& c = GetParam();
    const std::string path = Rig::Firmware() + "/" + c.File;
    std::string why;
    const ZelFWResult r = m_Core->ChooseFile(c.Module, c.System, path, why);
    if (std::string(c.Why).empty()) {
        EXPECT_EQ(r, 0) << why;
        ASSERT_EQ(m_Core->GetUpdateRows().size(), 1U);
        EXPECT_EQ(m_Core->GetUpdateRows()[0].File, path);
    } else {
        EXPECT_LT(r, 0);
        EXPECT_NE(why.find(c.Why), std::string::npos) << why;
        EXPECT_NE(why.find(path), std::string::npos) << why;
        EXPECT_TRUE(m_Core->GetUpdateRows().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, HandChosenFile,
    ::testing::Values(
        FileCase{"Fits", kMode3, TUpdateSystem::Main, "K1311B-main-B.02.11.fw", ""},
        FileCase{"OtherTarget", kMode3, TUpdateSystem::Main, "faulty/K1311B-main-othertarget.fw", "target"},
        FileCase{"OtherType", kMode3, TUpdateSystem::Main, "K2100A-main-A.01.01.fw", "module type"},
        FileCase{"OtherSystem", kMode3, TUpdateSystem::Main, "K1311B-resident-B.01.06.fw",
                 "resident firmware"},
        FileCase{"Missing", kMode3, TUpdateSystem::Main, "no-such-file.fw", "cannot be read"},
        FileCase{"ControlFileForAModule", kCap, TUpdateSystem::Main, "G1500A-control-1.04.01.bin",
                 "not module firmware"}),
    [](const ::testing::TestParamInfo<FileCase>& p) { return p.param.Name; });

} // namespace
