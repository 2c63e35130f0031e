// The operator core's module tools and file lists against a simulated instrument: a revision list that
// arrives late (or after its request gave up), the file lists blocked while a module behind the access
// point waits in its boot system, and loading that module.

#include "CoreRig.hpp"
#include "operator/MliftEventLoop.hpp"
#include "operator/MliftOperator.hpp"
#include "support/ZelFWConfig.hpp"
#include "support/ZelFWModule.hpp"
#include "support/ZelFWUI.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

using namespace mlift::test;

namespace {

const MliftModuleRef kCap{"lab", "K2100A:DE20000001"};

// The rig's lab with a board text and a revision history on the access point, and optionally the second
// CAN slave waiting in its boot system.
std::string Lab(bool bootModule) {
    std::string lab = kLab;
    const auto replace = [&lab](const std::string& what, const std::string& with) {
        const auto at = lab.find(what);
        if (at != std::string::npos) {
            lab.replace(at, what.size(), with);
        }
    };
    replace(R"("serial": "DE20000001", "target": "LC",)",
            R"("serial": "DE20000001", "target": "LC", "boardInfo": "main board C",
               "historyMain": [[1577836800, "A.00.90"], [1609459200, "A.01.00"]],)");
    return bootModule ? LabWithBootModule(lab) : lab;
}

class Warnings : public MliftOperatorListener {
public:
    void OnFirmwareWarning(const std::string&, const std::string& moduleId,
                           const std::string& text) override {
        Seen.push_back(moduleId + ": " + text);
    }
    std::vector<std::string> Seen;
};

class ModuleTools : public CoreLab {
protected:
    void Start(bool bootModule, const std::string& firmware = Rig::Firmware()) {
        ASSERT_NO_FATAL_FAILURE(StartCore(Lab(bootModule), &m_Warnings, firmware));
        ASSERT_GE(m_Core->AddInstrument("lab", m_Sim->Find("lab")->address), 0);
        ASSERT_GE(m_Core->Connect("lab"), 0);
        ASSERT_GE(m_Core->RescanFiles(), 0);
    }

    Warnings m_Warnings;
};

// ---- revision history ----

struct HistoryCase {
    const char* Name;
    int ListDelayMs; // how long after the reply the list follows (0: before the reply)
    friend void PrintTo(const HistoryCase& c, std::ostream* os) { *os << c.Name; }
};

class RevisionHistory : public ModuleTools, public ::testing::WithParamInterface<HistoryCase> {};

TEST_P(RevisionHistory, WaitsForTheListThatTheRequestPromised) {
    Start(false);
    ASSERT_TRUE(m_Sim->ControlOk("lab diagdelay DE20000001 " + std::to_string(GetParam().ListDelayMs)));
    std::vector<MliftRevisionEntry> rows;
    std::string board;
    EXPECT_EQ(m_Core->RevisionHistory(kCap, rows, board), 0);
    EXPECT_EQ(board, "main board C");
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_EQ(rows[0].Seconds, 1577836800);
    EXPECT_EQ(rows[0].Revision, "A.00.90");
    EXPECT_FALSE(rows[0].Date.empty());
    EXPECT_EQ(rows[1].Revision, "A.01.00");
}

INSTANTIATE_TEST_SUITE_P(Timing, RevisionHistory,
                         ::testing::Values(HistoryCase{"ListBeforeReply", 0},
                                           // A busy machine: the list comes after the board text too.
                                           HistoryCase{"ListAfterReply", 2500}),
                         [](const ::testing::TestParamInfo<HistoryCase>& p) { return p.param.Name; });

TEST_F(ModuleTools, AListArrivingAfterTheRequestGaveUpIsHarmless) {
    // Three seconds stand in for the full command time-out, which the case would otherwise sit out.
    const int limit = 3000;
    const testproc::ScopedEnv wait(MliftOperator::kToolCommandVariable, std::to_string(limit));
    Start(false);
    // Later than the command time-out: the request ends without rows, and the list arrives afterwards on
    // a broker thread into a handler whose request is gone.
    const int late = limit + 2000;
    ASSERT_TRUE(m_Sim->ControlOk("lab diagdelay DE20000001 " + std::to_string(late)));
    std::vector<MliftRevisionEntry> rows;
    std::string board;
    EXPECT_EQ(m_Core->RevisionHistory(kCap, rows, board), 0);
    EXPECT_TRUE(rows.empty());
    EXPECT_EQ(board, "main board C");
    std::this_thread::sleep_for(std::chrono::milliseconds(late - limit + 1500));

    ASSERT_TRUE(m_Sim->ControlOk("lab diagdelay DE20000001 0"));
    EXPECT_EQ(m_Core->RevisionHistory(kCap, rows, board), 0);
    EXPECT_EQ(rows.size(), 2U);
}

// ---- the tools off the main thread ----

TEST_F(ModuleTools, AToolWaitsBesideTheMainLoopAndItsLateListStillArrives) {
    Start(false);
    ASSERT_TRUE(m_Sim->ControlOk("lab diagdelay DE20000001 2500"));
    int turnsWhileWaiting = 0;
    bool done = false;
    bool onMainThread = false;
    MliftHistoryResult got;
    m_Loop->SetTimer(std::chrono::milliseconds(50), [&] { turnsWhileWaiting += done ? 0 : 1; });
    const MliftToolHandle call = m_Core->RevisionHistoryAsync(kCap, [&](const MliftHistoryResult& r) {
        onMainThread = ZelFWIsMainThread();
        got = r;
        done = true;
    });
    EXPECT_FALSE(done);
    ASSERT_TRUE(RunUntil([&] { return done; }, std::chrono::seconds(40)));
    m_Loop->SetTimer(std::chrono::milliseconds(0), nullptr);
    EXPECT_GT(turnsWhileWaiting, 0);
    EXPECT_TRUE(onMainThread);
    EXPECT_TRUE(call->IsFinished());
    EXPECT_EQ(got.Result, 0);
    EXPECT_EQ(got.BoardInfo, "main board C");
    EXPECT_TRUE(got.Problem.empty()) << got.Problem;
    ASSERT_EQ(got.Rows.size(), 2U);
    EXPECT_EQ(got.Rows[1].Revision, "A.01.00");
}

TEST_F(ModuleTools, AHistoryWithoutListSaysWhy) {
    Start(false);
    ASSERT_TRUE(m_Sim->ControlOk("lab refuse DE20000001 DIAG:LIST"));
    bool done = false;
    MliftHistoryResult got;
    m_Core->RevisionHistoryAsync(kCap, [&](const MliftHistoryResult& r) {
        got = r;
        done = true;
    });
    ASSERT_TRUE(RunUntil([&] { return done; }, std::chrono::seconds(40)));
    EXPECT_EQ(got.Result, 0);
    EXPECT_TRUE(got.Rows.empty());
    EXPECT_EQ(got.Problem.rfind("the module refused the request: ", 0), 0U) << got.Problem;
    EXPECT_EQ(got.BoardInfo, "main board C");
}

TEST_F(ModuleTools, ARefusedToolAnswersThroughTheMainLoopToo) {
    Start(false);
    struct Case {
        MliftModuleRef Module;
        std::string Instruction;
        ZelFWResult Expected;
    };
    const Case cases[] = {
        {{"lab", "K9999A:XX00000000"}, "IDN", ZELFW_E_MODULE_ID},
        {kCap, "IDN\r\nBOOT:RSET 0", ZELFW_E_INVALIDARG},
    };
    for (const Case& c : cases) {
        bool done = false;
        MliftInstructionResult got;
        m_Core->SendInstructionAsync(c.Module, c.Instruction, [&](const MliftInstructionResult& r) {
            got = r;
            done = true;
        });
        EXPECT_FALSE(done) << c.Instruction;
        ASSERT_TRUE(RunUntil([&] { return done; }, std::chrono::seconds(5))) << c.Instruction;
        EXPECT_EQ(got.Result, c.Expected) << c.Instruction;
        EXPECT_FALSE(got.Accepted);
    }
}

TEST_F(ModuleTools, ACancelledOrOrphanedToolNeverReportsAndTheModuleTakesTheNextCall) {
    Start(false);
    ASSERT_TRUE(m_Sim->ControlOk("lab replydelay DE20000001 1500"));
    bool cancelledReported = false;
    const MliftToolHandle first = m_Core->SendInstructionAsync(
        kCap, "~BID?", [&](const MliftInstructionResult&) { cancelledReported = true; });
    first->Cancel();
    bool done = false;
    MliftInstructionResult second;
    m_Core->SendInstructionAsync(kCap, "~BID?", [&](const MliftInstructionResult& r) {
        second = r;
        done = true;
    });
    ASSERT_TRUE(RunUntil([&] { return done && first->IsFinished(); }, std::chrono::seconds(40)));
    EXPECT_FALSE(cancelledReported);
    EXPECT_TRUE(second.Accepted);
    EXPECT_NE(second.Reply.find("main board C"), std::string::npos) << second.Reply;

    // The instrument goes while a call still waits on it: the object is deleted only after the call
    // ended, and the call reports nothing.
    bool orphanReported = false;
    m_Core->SendInstructionAsync(kCap, "~BID?",
                                 [&](const MliftInstructionResult&) { orphanReported = true; });
    EXPECT_TRUE(m_Core->ToolsRunning("lab"));
    ASSERT_GE(m_Core->RemoveInstrument("lab"), 0);
    EXPECT_FALSE(m_Core->ToolsRunning("lab"));
    m_Loop->RunPending();
    EXPECT_FALSE(orphanReported);
}

// ---- file lists and a module waiting for its firmware ----

TEST_F(ModuleTools, AWaitingBootModuleBlocksTheFileListsUntilItIsBack) {
    Start(true);
    const std::string boot = "G4213A:CS20000002";
    std::string warning;
    // The access point is asked once the connection is reported on the main thread.
    ASSERT_TRUE(
        RunUntil([&] { return m_Core->FilesBlockedByBootModule(kCap, warning); }, std::chrono::seconds(20)));
    EXPECT_NE(warning.find("Module " + boot + " has no firmware!"), std::string::npos) << warning;
    // Connecting told the operator once.
    EXPECT_EQ(std::count(m_Warnings.Seen.begin(), m_Warnings.Seen.end(), boot + ": " + warning), 1);
    EXPECT_TRUE(m_Core->ProposedFiles(kCap, TUpdateSystem::Main).empty());
    EXPECT_TRUE(m_Core->ProposedFiles({"lab", "G4212A:CS20000001"}, TUpdateSystem::CanSlave).empty());
    std::string why;
    EXPECT_LT(m_Core->ChooseFile(kCap, TUpdateSystem::Main, Rig::Firmware() + "/any.fw", why), 0);
    EXPECT_EQ(why, warning);
    EXPECT_TRUE(m_Core->GetUpdateRows().empty());

    // Restarted from its boot system, the slave is back in the list and the lists open again.
    std::string reply;
    bool accepted = false;
    int code = 0;
    ASSERT_EQ(m_Core->SendInstruction(kCap, "LOAD:BXFR", reply, accepted, code), 0);
    ASSERT_TRUE(accepted) << reply;
    ASSERT_TRUE(
        RunUntil([&] { return !m_Core->FilesBlockedByBootModule(kCap, warning); }, std::chrono::seconds(20)));
    const auto files = m_Core->ProposedFiles(kCap, TUpdateSystem::Main);
    ASSERT_FALSE(files.empty());
    EXPECT_EQ(m_Core->ChooseFile(kCap, TUpdateSystem::Main, files.front(), why), 0) << why;
}

TEST_F(ModuleTools, AWaitingBootModuleIsSelectedLoadedAndComesBackAsASlave) {
    const std::string firmware = Rig::Root() + "/boot-firmware";
    std::filesystem::create_directories(firmware);
    ASSERT_TRUE(MakeBootModuleFirmware(firmware + "/G4213A-slave-D.02.01.fw"));
    Start(true, firmware);
    const MliftModuleRef boot{"lab", "G4213A:CS20000002"};
    ASSERT_TRUE(RunUntil([&] { return m_Core->FindModule(boot) != nullptr; }, std::chrono::seconds(20)));
    EXPECT_TRUE(m_Core->FindModule(boot)->GetIsBootModule());
    ASSERT_EQ(m_Core->SelectModuleUpdate(boot, true), 0);
    ASSERT_EQ(m_Core->GetUpdateRows().size(), 1U);
    const TUpdateRow& row = m_Core->GetUpdateRows().front();
    EXPECT_EQ(row.ModuleText, boot.ModuleID);
    EXPECT_EQ(row.System, TUpdateSystem::CanSlave);
    EXPECT_EQ(row.File, firmware + "/G4213A-slave-D.02.01.fw");
    EXPECT_TRUE(m_Core->IsSelectedForUpdate(boot, TUpdateSystem::CanSlave));

    struct Done : MliftOperatorListener {
        void OnUpdateFinished(const std::vector<TSummaryRow>&) override { Finished = true; }
        bool Finished = false;
    } done;
    m_Core->SetListener(&done);
    m_Loop->SetTimer(std::chrono::milliseconds(MliftOperator::kTickIntervalMs), [this] { m_Core->Tick(); });
    ASSERT_EQ(m_Core->RunUpdate(), 0);
    ASSERT_TRUE(RunUntil([&] { return done.Finished; }, std::chrono::seconds(240)));
    m_Loop->SetTimer(std::chrono::milliseconds(0), nullptr);
    m_Core->SetListener(&m_Warnings);

    // Loaded through the access point and restarted, it is a CAN slave of the instrument again, running
    // the file's revision; nothing waits behind the access point any more.
    ASSERT_EQ(m_Core->GetSummary().size(), 1U);
    const TSummaryRow& s = m_Core->GetSummary().front();
    EXPECT_EQ(s.Result, "SUCCEEDED") << s.Message;
    EXPECT_TRUE(s.Verified);
    EXPECT_EQ(s.NewRev, "D.02.01");
    EXPECT_EQ(s.Module, "G4213A:CS20000002");
    const TInstrumentSnapshot snap = m_Core->Snapshot("lab", true);
    EXPECT_FALSE(snap.HasBootModule);
    const auto slave = std::find_if(snap.Modules.begin(), snap.Modules.end(),
                                    [](const TModuleSnapshot& m) { return m.ID == "G4213A:CS20000002"; });
    ASSERT_NE(slave, snap.Modules.end());
    EXPECT_TRUE(slave->IsCanSlave);
    EXPECT_EQ(slave->MainRev, "D.02.01");
    std::string warning;
    EXPECT_FALSE(m_Core->FilesBlockedByBootModule(kCap, warning)) << warning;
    EXPECT_FALSE(m_Core->FindModule(boot)->GetIsBootModule());
}

} // namespace
