// The update run's state machine on its own: modules that switch systems at once, late or never, a
// worker whose downloads end when the test says so, and a clock that the test moves. The run sends its
// commands on threads of its own; a beat waits for their answers. Every run here takes milliseconds; the
// simulated lab's runs are in the integration tests.

#include "operator/UpdateRun.hpp"
#include "support/ZelFWDLCtrl.hpp"
#include "support/ZelFWInstrument.hpp"
#include "support/ZelFWModule.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// What a module switched by "BOOT:XFER" does.
enum class TArrival { AtOnce, OnRelease, Never };

enum class TKind { Plain, CanSlave, Varnel };

// Every command a module of the test was sent, in order, named by the module's label; commands come
// from the run's threads.
class TCommandLog {
public:
    void Add(const std::string& line) {
        std::lock_guard g(m_Lock);
        m_Lines.push_back(line);
    }
    std::vector<std::string> Lines() const {
        std::lock_guard g(m_Lock);
        return m_Lines;
    }

private:
    mutable std::mutex m_Lock;
    std::vector<std::string> m_Lines;
};

// Holds the switching commands of the modules given it until the test opens it, and tells which it
// holds; a command held longer than any test needs goes on.
class TGate {
public:
    void Pass(const std::string& command) {
        std::unique_lock g(m_Lock);
        m_Held.push_back(command);
        m_Changed.notify_all();
        m_Changed.wait_for(g, std::chrono::seconds(10), [&] { return m_Open; });
        m_Answered.push_back(command);
    }
    void Open() {
        std::lock_guard g(m_Lock);
        m_Open = true;
        m_Changed.notify_all();
    }
    // Waits until `count` commands came to the gate; what they were, in the order they came.
    std::vector<std::string> WaitHeld(std::size_t count) {
        std::unique_lock g(m_Lock);
        m_Changed.wait_for(g, std::chrono::seconds(10), [&] { return m_Held.size() >= count; });
        return m_Held;
    }
    // How many commands the gate holds: once open none, although a command let through may not have
    // moved on yet.
    std::size_t Holding() const {
        std::lock_guard g(m_Lock);
        return m_Open ? 0 : m_Held.size() - m_Answered.size();
    }
    std::vector<std::string> Answered() const {
        std::lock_guard g(m_Lock);
        return m_Answered;
    }

private:
    mutable std::mutex m_Lock;
    std::condition_variable m_Changed;
    bool m_Open = false;
    std::vector<std::string> m_Held;
    std::vector<std::string> m_Answered;
};

class TFakeModule : public ZelFWModule {
public:
    TFakeModule(ZelFWInstrument* owner, TCommandLog& log, std::string label, std::string type, int mode,
                TKind kind = TKind::Plain)
        : m_Log(log), m_Label(std::move(label)), m_Type(std::move(type)) {
        SetInstrument(owner);
        m_Mode = mode;
        m_IsCanSlave = kind == TKind::CanSlave;
        m_IsVarnel = kind == TKind::Varnel;
        Rename();
    }

    bool GetIsConnected() override { return m_Connected; }

    bool InCommand(const std::string& command, std::string&, sRC& rc, int, bool) override {
        m_Log.Add(m_Label + " " + command);
        rc.Accepted = true;
        rc.Result = 0;
        if (command.rfind("BOOT:XFER ", 0) == 0) {
            if (Gate != nullptr) {
                Gate->Pass(m_Label + " " + command);
            }
            m_PendingResident = command.back() == '1';
            if (m_PendingResident ? RefuseToResident : RefuseToMain) {
                rc.Accepted = false;
                return false;
            }
            m_Connected = false;
            if (Arrival == TArrival::AtOnce) {
                Arrive();
            }
        }
        return true;
    }

    ZelFWResult GetMainRev(std::string& rev, bool) override {
        rev = MainRev;
        return 0;
    }
    ZelFWResult GetResidentRev(std::string& rev, bool) override {
        rev = ResidentRev;
        return 0;
    }
    ZelFWResult GetMainBuild(std::string& build, bool) override {
        build.clear();
        return 0;
    }
    ZelFWResult GetResidentBuild(std::string& build, bool) override {
        build.clear();
        return 0;
    }

    // The module is back from its switch, in the system it was sent to.
    void Arrive() {
        {
            std::lock_guard g(m_StateLock);
            m_RunsResident = m_PendingResident;
        }
        m_Connected = true;
        Rename();
    }

    TGate* Gate = nullptr;
    TArrival Arrival = TArrival::AtOnce;
    bool RefuseToResident = false;
    bool RefuseToMain = false;
    std::string MainRev = "1.0";
    std::string ResidentRev = "1.0";

private:
    // The resident system marks the name part of the identifier.
    void Rename() {
        std::lock_guard g(m_StateLock);
        m_ModuleID = m_Type + (m_RunsResident ? "-R" : "") + ":" + m_Label;
    }

    TCommandLog& m_Log;
    std::string m_Label;
    std::string m_Type;
    std::atomic<bool> m_Connected{true};
    std::atomic<bool> m_PendingResident{false};
};

// Downloads end when the test finishes them; an abort ends the worker at the next Settle.
class TFakeWorker : public UpdateRunWorker {
public:
    ZelFWResult Start(const Events& events) override {
        m_Events = events;
        m_Running = true;
        return 0;
    }
    ZelFWResult Add(ZelFWDLCtrl* controller) override {
        m_Pending.emplace_back(controller);
        ++Added;
        MostAtOnce = std::max(MostAtOnce, static_cast<int>(m_Pending.size()));
        return 0;
    }
    bool Running() const override { return m_Running; }
    void Abort() override { m_AbortRequested = true; }
    void Stop() override { m_Running = false; }

    bool HasPending() const { return !m_Pending.empty(); }
    int Added = 0;
    int MostAtOnce = 0;

    // The oldest download ends; a written one leaves the file's revision in the module.
    void FinishOne(const std::string& newRev) {
        ASSERT_FALSE(m_Pending.empty());
        std::unique_ptr<ZelFWDLCtrl> controller = std::move(m_Pending.front());
        m_Pending.pop_front();
        auto* module = static_cast<TFakeModule*>(controller->GetModule());
        const TFWFileSystem written = WrittenSystem(*module);
        const auto bits = ZelFWDLCtrl::ModInfoBitsFor(written, fwtModule);
        module->ModInfo |= bits.Started | bits.Succeeded;
        (written == fwsResident ? module->ResidentRev : module->MainRev) = newRev;
        m_Events.Done(controller.get());
    }

    // An abort that was asked for ends every download and then the worker.
    void Settle() {
        if (!m_AbortRequested || !m_Running) {
            return;
        }
        for (auto& controller : m_Pending) {
            auto* module = static_cast<TFakeModule*>(controller->GetModule());
            const auto bits = ZelFWDLCtrl::ModInfoBitsFor(WrittenSystem(*module), fwtModule);
            module->ModInfo |= bits.Started | bits.Aborted;
        }
        m_Running = false;
        m_Events.Finished();
        m_Pending.clear();
    }

private:
    // A download writes the system that does not run, a CAN slave's its only loadable one (the file of
    // a controller that is never opened names none).
    static TFWFileSystem WrittenSystem(TFakeModule& module) {
        if (module.GetIsCanSlave()) {
            return fwsCanSlave;
        }
        return module.GetRunsResident() ? fwsMain : fwsResident;
    }

    Events m_Events;
    std::deque<std::unique_ptr<ZelFWDLCtrl>> m_Pending;
    bool m_Running = false;
    bool m_AbortRequested = false;
};

class TRecorder : public MliftOperatorListener {
public:
    void OnInstrumentStateChanged(const std::string&, std::int32_t state) override {
        States.push_back(state);
    }
    void OnUpdateFinished(const std::vector<TSummaryRow>& summary) override {
        Finished = true;
        Summary = summary;
    }
    // Each change of the phase a row shows, and the time left of its module's return.
    void OnRowChanged(const TUpdateRow& row) override {
        const TRowPhase phase = MliftRowPhase(row, false);
        if (Phases.empty() || Phases.back() != phase) {
            Phases.push_back(phase);
        }
        ReturnLeft = row.ReturnSecondsLeft;
        ReturnToMain = row.ReturnToMain;
    }
    void OnOverallProgress(double percent, std::chrono::seconds, std::chrono::seconds) override {
        Overall.push_back(percent);
    }
    std::vector<std::int32_t> States;
    std::vector<TRowPhase> Phases;
    int ReturnLeft = -1;
    bool ReturnToMain = false;
    std::vector<double> Overall;
    bool Finished = false;
    std::vector<TSummaryRow> Summary;
};

// One instrument with an access point, a module of mode 1 and one of mode 3.
class UpdateRunMachine : public ::testing::Test, public UpdateRunHost {
protected:
    UpdateRunMachine() {
        auto worker = std::make_unique<TFakeWorker>();
        m_Worker = worker.get();
        m_Run = std::make_unique<UpdateRun>(*this, std::move(worker));
    }

    ~UpdateRunMachine() override { m_Run.reset(); }

    // ---- the host ----
    std::vector<TUpdateRow>& RunRows() override { return m_Rows; }
    std::vector<ZelFWInstrument*> RunInstrumentOrder() override { return {&m_Instrument, &m_Instrument2}; }
    MliftOperatorListener* RunListener() override { return &m_Recorder; }
    bool IsConnected(ZelFWInstrument*) override { return true; }
    std::vector<ZelFWModule*> ServerModules(ZelFWInstrument* instrument) override {
        if (instrument == &m_Instrument2) {
            return {&m_Other};
        }
        return {&m_Cap, &m_Plain, &m_Mode3, &m_Slave1, &m_Slave2, &m_Varnel};
    }
    ZelFWModule* AccessPoint(ZelFWInstrument* instrument) override {
        return instrument == &m_Instrument ? &m_Cap : nullptr;
    }
    std::vector<std::string> ModuleLines(ZelFWInstrument*) override { return {}; }
    void Post(std::function<void()> work) override {
        std::lock_guard g(m_PostedLock);
        m_Posted.push_back(std::move(work));
        m_PostedCame.notify_all();
    }
    bool PostsToMainThread() const override { return true; }
    void Status(const std::string&) override {}
    void Report(const std::string& text) override { m_Report.push_back(text); }
    void ReportError(const std::string& module, ZelFWResult) override {
        m_Report.push_back("error " + module);
    }
    ZelFWResult OpenReport() override { return m_OpenReport; }
    void CheckFirmwareOf(const std::vector<ZelFWInstrument*>&) override {}
    void BuildUpdateList() override {}
    ZelFWModule* BootModuleSuccessor(ZelFWModule*) override { return nullptr; }
    bool SimulateDownloads() const override { return true; }
    bool SupportControlModule() const override { return false; }
    int TickCount() const override { return m_Now; }

    // ---- the test's side ----
    void AddRow(TFakeModule& module, TUpdateSystem system) {
        TUpdateRow row;
        row.Id = static_cast<int>(m_Rows.size()) + 1;
        row.Instrument = module.GetInstrument();
        row.InstrumentName = row.Instrument->GetInstrumentName();
        row.Module = &module;
        row.ModuleText = module.GetModuleID();
        row.System = system;
        row.File = "/nonexistent/" + row.ModuleText + ".fw";
        row.FileRev = "2.0";
        if (system == TUpdateSystem::Resident) {
            module.SetDoResidentUpdate(true);
        } else {
            module.SetDoMainUpdate(true);
        }
        m_Rows.push_back(row);
    }

    // One beat of the run: what was posted, then the clock and Tick, then the answers of the commands
    // that went out, and of those they led to, except those the gate holds.
    void Beat() {
        RunPosted();
        m_Worker->Settle();
        m_Now += 10;
        m_Run->Tick();
        while (m_Run->CommandsOut() > m_Gate.Holding() && WaitPosted()) {
            RunPosted();
        }
    }

    // Waits for work to be posted, or for every command out to be held at the gate; false when neither
    // came.
    bool WaitPosted() {
        // The gate does not wake this wait: it looks again every millisecond.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::unique_lock g(m_PostedLock);
        while (m_Posted.empty() && m_Run->CommandsOut() > m_Gate.Holding()) {
            if (std::chrono::steady_clock::now() >= end) {
                return false;
            }
            m_PostedCame.wait_for(g, std::chrono::milliseconds(1));
        }
        return true;
    }

    void RunPosted() {
        for (;;) {
            std::function<void()> work;
            {
                std::lock_guard g(m_PostedLock);
                if (m_Posted.empty()) {
                    return;
                }
                work = std::move(m_Posted.front());
                m_Posted.pop_front();
            }
            work();
        }
    }

    // Beats until the condition holds; false when it did not within the beats a run here can need.
    template <class Condition> bool BeatUntil(Condition done) {
        for (int beat = 0; beat < 200 && !done(); ++beat) {
            Beat();
        }
        return done();
    }

    bool ReachState(std::int32_t state) {
        return BeatUntil([&] { return m_Instrument.UpdateState == state || !m_Run->IsUpdating(); }) &&
               m_Instrument.UpdateState == state;
    }

    // Every download the worker is given ends written, until the run is over.
    bool RunToTheEnd() {
        return BeatUntil([&] {
            if (m_Worker->HasPending()) {
                m_Worker->FinishOne("2.0");
            }
            return m_Recorder.Finished;
        });
    }

    std::vector<std::string> Transfers() const {
        std::vector<std::string> out;
        for (const auto& line : m_Log.Lines()) {
            if (line.find("BOOT:XFER") != std::string::npos) {
                out.push_back(line);
            }
        }
        return out;
    }

    int m_Now = 1000;
    ZelFWResult m_OpenReport = 0;
    ZelFWInstrument m_Instrument{"Lab", "127.0.0.1"};
    TCommandLog m_Log;
    TFakeModule m_Cap{&m_Instrument, m_Log, "cap", "K7730A", 1};
    TFakeModule m_Plain{&m_Instrument, m_Log, "plain", "B2000A", 1};
    TFakeModule m_Mode3{&m_Instrument, m_Log, "mode3", "C3000A", 3};
    TFakeModule m_Slave1{&m_Instrument, m_Log, "slave1", "G4212A", 1, TKind::CanSlave};
    TFakeModule m_Slave2{&m_Instrument, m_Log, "slave2", "G4213A", 1, TKind::CanSlave};
    TFakeModule m_Varnel{&m_Instrument, m_Log, "varnel", "V5100A", 1, TKind::Varnel};
    // A second instrument, whose module is of the same type as m_Plain.
    ZelFWInstrument m_Instrument2{"Lab2", "127.0.0.2"};
    TFakeModule m_Other{&m_Instrument2, m_Log, "other", "B2000A", 1};
    TGate m_Gate;
    std::vector<TUpdateRow> m_Rows;
    std::mutex m_PostedLock;
    std::condition_variable m_PostedCame;
    std::deque<std::function<void()>> m_Posted;
    std::vector<std::string> m_Report;
    TRecorder m_Recorder;
    TFakeWorker* m_Worker = nullptr;
    std::unique_ptr<UpdateRun> m_Run;
};

TEST_F(UpdateRunMachine, RefusesAnEmptyListAReportThatDoesNotOpenAndASecondStart) {
    EXPECT_EQ(m_Run->Run(), ZELFW_E_NO_FW_FILE);
    AddRow(m_Plain, TUpdateSystem::Main);
    // A run that would be recorded nowhere does not start: nothing is sent, no worker runs.
    m_OpenReport = ZELFW_E_FAIL;
    EXPECT_EQ(m_Run->Run(), ZELFW_E_FAIL);
    EXPECT_FALSE(m_Run->IsUpdating());
    EXPECT_FALSE(m_Worker->Running());
    EXPECT_TRUE(m_Recorder.States.empty());
    m_OpenReport = 0;
    ASSERT_EQ(m_Run->Run(), 0);
    EXPECT_EQ(m_Run->Run(), ZELFW_E_FAIL);
}

struct PathCase {
    const char* Name;
    bool Varnel; // the row's module: the Varnel module, else one of mode 1
    std::vector<std::int32_t> States;
    std::vector<std::string> Transfers;
};

class UpdateRunPath : public UpdateRunMachine, public ::testing::WithParamInterface<PathCase> {};

// A main row passes every state of the run in order, through the switching step of its kind.
TEST_P(UpdateRunPath, AMainRowPassesEveryStateInOrder) {
    const PathCase& c = GetParam();
    AddRow(c.Varnel ? m_Varnel : m_Plain, TUpdateSystem::Main);
    ASSERT_EQ(m_Run->Run(), 0);
    ASSERT_TRUE(RunToTheEnd());
    EXPECT_EQ(m_Recorder.States, c.States);
    EXPECT_EQ(Transfers(), c.Transfers);
    ASSERT_EQ(m_Recorder.Summary.size(), 1U);
    EXPECT_EQ(m_Recorder.Summary[0].Result, MliftRowResultText(TRowResult::Succeeded));
    EXPECT_TRUE(m_Recorder.Summary[0].Verified);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, UpdateRunPath,
    ::testing::Values(
        PathCase{"ModeOne",
                 false,
                 {usStart, usQueueTessaro, usWaitTessaroDownloads, usQueueCanSlave, usWaitCanSlaveDownloads,
                  usQueueResident, usWaitResidentDownloads, usTransferToResident, usWaitResidentSystem,
                  usTransferVarnelToResident, usQueueMain, usWaitMainDownloads, usTransferToMain,
                  usWaitMainSystem, usDone, usIdle},
                 {"plain BOOT:XFER 2,1", "plain BOOT:XFER 2,0"}},
        PathCase{"Varnel",
                 true,
                 {usStart, usQueueTessaro, usWaitTessaroDownloads, usQueueCanSlave, usWaitCanSlaveDownloads,
                  usQueueResident, usWaitResidentDownloads, usTransferToResident, usTransferVarnelToResident,
                  usWaitVarnelResident, usQueueMain, usWaitMainDownloads, usTransferToMain, usWaitMainSystem,
                  usDone, usIdle},
                 {"varnel BOOT:XFER 0,1", "varnel BOOT:XFER 2,0"}}),
    [](const auto& test) { return std::string(test.param.Name); });

struct RefusalCase {
    const char* Name;
    bool ToResident; // which switch the module refuses
    std::vector<std::string> Transfers;
    TRowResult Result;
    const char* Why; // in the row's message: the refused switch
};

class UpdateRunRefusal : public UpdateRunMachine, public ::testing::WithParamInterface<RefusalCase> {};

// A refused switch fails the instrument and the run still ends. A module that stays in its resident
// system fails its row although its main firmware was written; its return is tried again at every beat
// until the limit set here.
TEST_P(UpdateRunRefusal, FailsTheRowAndNamesTheModule) {
    const RefusalCase& c = GetParam();
    m_Run->SetWaitLimitsMs(50, 50);
    AddRow(m_Plain, TUpdateSystem::Main);
    (c.ToResident ? m_Plain.RefuseToResident : m_Plain.RefuseToMain) = true;
    ASSERT_EQ(m_Run->Run(), 0);
    ASSERT_TRUE(RunToTheEnd());
    EXPECT_NE(std::find(m_Recorder.States.begin(), m_Recorder.States.end(), usFailed),
              m_Recorder.States.end());
    const std::vector<std::string> sent = Transfers();
    ASSERT_GE(sent.size(), c.Transfers.size());
    EXPECT_EQ(std::vector<std::string>(sent.begin(), sent.begin() + static_cast<long>(c.Transfers.size())),
              c.Transfers);
    ASSERT_EQ(m_Recorder.Summary.size(), 1U);
    const TSummaryRow& row = m_Recorder.Summary[0];
    EXPECT_EQ(row.Result, MliftRowResultText(c.Result));
    // The module under the identifier it had when it refused, and the switch it refused.
    EXPECT_NE(row.Message.find(":plain"), std::string::npos) << row.Message;
    EXPECT_NE(row.Message.find(c.Why), std::string::npos) << row.Message;
    EXPECT_EQ(m_Plain.GetRunsResident(), !c.ToResident);
}

INSTANTIATE_TEST_SUITE_P(
    Directions, UpdateRunRefusal,
    ::testing::Values(
        RefusalCase{"ToResident", true, {"plain BOOT:XFER 2,1"}, TRowResult::NotStarted, "to resident"},
        RefusalCase{"ToMain",
                    false,
                    {"plain BOOT:XFER 2,1", "plain BOOT:XFER 2,0", "plain BOOT:XFER 2,0"},
                    TRowResult::Failed,
                    "to main"}),
    [](const auto& test) { return std::string(test.param.Name); });

TEST_F(UpdateRunMachine, AResidentRowIsWrittenWithoutASwitch) {
    AddRow(m_Plain, TUpdateSystem::Resident);
    ASSERT_EQ(m_Run->Run(), 0);
    ASSERT_TRUE(RunToTheEnd());
    EXPECT_TRUE(Transfers().empty());
    ASSERT_EQ(m_Recorder.Summary.size(), 1U);
    EXPECT_EQ(m_Recorder.Summary[0].Result, MliftRowResultText(TRowResult::Succeeded));
    EXPECT_EQ(m_Plain.ResidentRev, "2.0");
}

// Mode-3 modules go first, the access point last, in both directions; the access point is found on
// the way back under its resident identifier, which shares only the type code with its row.
TEST_F(UpdateRunMachine, ModulesSwitchInTheirOrderAndTheAccessPointLast) {
    AddRow(m_Cap, TUpdateSystem::Main);
    AddRow(m_Plain, TUpdateSystem::Main);
    AddRow(m_Mode3, TUpdateSystem::Main);
    m_Cap.IsCAP = true;
    ASSERT_EQ(m_Run->Run(), 0);
    ASSERT_TRUE(RunToTheEnd());
    const std::vector<std::string> expected{"mode3 BOOT:XFER 0,1", "plain BOOT:XFER 2,1",
                                            "cap BOOT:XFER 2,1",   "mode3 BOOT:XFER 0,0",
                                            "plain BOOT:XFER 2,0", "cap BOOT:XFER 2,0"};
    EXPECT_EQ(Transfers(), expected);
    ASSERT_EQ(m_Recorder.Summary.size(), 3U);
    for (const auto& row : m_Recorder.Summary) {
        EXPECT_EQ(row.Result, MliftRowResultText(TRowResult::Succeeded)) << row.Module;
        EXPECT_EQ(row.Module.find("-R"), std::string::npos) << row.Module;
    }
}

// CAN slaves share the access point's loader: one at a time, and the run switches none of them.
TEST_F(UpdateRunMachine, CanSlavesAreLoadedOneAtATimeAndNeverSwitched) {
    AddRow(m_Slave1, TUpdateSystem::CanSlave);
    AddRow(m_Slave2, TUpdateSystem::CanSlave);
    ASSERT_EQ(m_Run->Run(), 0);
    ASSERT_TRUE(RunToTheEnd());
    EXPECT_EQ(m_Worker->Added, 2);
    EXPECT_EQ(m_Worker->MostAtOnce, 1);
    EXPECT_TRUE(Transfers().empty());
    ASSERT_EQ(m_Recorder.Summary.size(), 2U);
    for (const auto& row : m_Recorder.Summary) {
        EXPECT_EQ(row.Result, MliftRowResultText(TRowResult::Succeeded)) << row.Module;
    }
}

struct CancelCase {
    const char* Name;
    TUpdateSystem System;
    std::int32_t State; // where the cancel comes
    bool Cancels;       // whether there was still something to stop
    std::vector<std::string> Transfers;
    TRowResult Result;
};

class UpdateRunCancel : public UpdateRunMachine, public ::testing::WithParamInterface<CancelCase> {};

// Whatever the phase, the run ends with every module back in its main system and a summary that says
// what happened to the row.
TEST_P(UpdateRunCancel, EndsWithTheModuleInMainAndATrueSummary) {
    const CancelCase& c = GetParam();
    AddRow(m_Plain, c.System);
    m_Plain.Arrival = TArrival::OnRelease;
    ASSERT_EQ(m_Run->Run(), 0);
    ASSERT_TRUE(BeatUntil([&] {
        if (m_Instrument.UpdateState == c.State) {
            return true;
        }
        if (!m_Plain.GetIsConnected()) {
            m_Plain.Arrive();
        }
        // A download that the cancel is to meet stays at work.
        if (m_Worker->HasPending() && c.State != usWaitResidentDownloads && c.State != usWaitMainDownloads) {
            m_Worker->FinishOne("2.0");
        }
        return false;
    }));
    if (c.State == usWaitMainDownloads || c.State == usWaitResidentDownloads) {
        ASSERT_TRUE(m_Worker->HasPending());
    }
    EXPECT_EQ(m_Run->CanCancel(), c.Cancels);
    EXPECT_EQ(m_Run->Cancel(false), c.Cancels);
    ASSERT_TRUE(BeatUntil([&] {
        if (!m_Plain.GetIsConnected()) {
            m_Plain.Arrive();
        }
        if (m_Worker->HasPending() && !c.Cancels) {
            m_Worker->FinishOne("2.0");
        }
        return m_Recorder.Finished;
    }));
    EXPECT_EQ(Transfers(), c.Transfers);
    EXPECT_FALSE(m_Plain.GetRunsResident());
    EXPECT_EQ(m_Run->IsCancelled(), c.Cancels);
    ASSERT_EQ(m_Recorder.Summary.size(), 1U);
    EXPECT_EQ(m_Recorder.Summary[0].Result, MliftRowResultText(c.Result));
}

const std::vector<std::string> kThere{"plain BOOT:XFER 2,1"};
const std::vector<std::string> kThereAndBack{"plain BOOT:XFER 2,1", "plain BOOT:XFER 2,0"};

INSTANTIATE_TEST_SUITE_P(
    Phases, UpdateRunCancel,
    ::testing::Values(CancelCase{"ResidentDownload",
                                 TUpdateSystem::Resident,
                                 usWaitResidentDownloads,
                                 true,
                                 {},
                                 TRowResult::Canceled},
                      CancelCase{"WaitForResidentSystem", TUpdateSystem::Main, usWaitResidentSystem, true,
                                 kThereAndBack, TRowResult::NotStarted},
                      CancelCase{"MainDownload", TUpdateSystem::Main, usWaitMainDownloads, true,
                                 kThereAndBack, TRowResult::Canceled},
                      CancelCase{"WaitForMainSystem", TUpdateSystem::Main, usWaitMainSystem, false,
                                 kThereAndBack, TRowResult::Succeeded}),
    [](const auto& test) { return std::string(test.param.Name); });

// While the run waits for a module to come back from a switch, its row says so with the time left of
// the limit, and the overall figure does not reach its end before the run has.
TEST_F(UpdateRunMachine, ARowShowsTheWaitForItsModuleAndTheOverallStaysShortOfTheEnd) {
    m_Run->SetWaitLimitsMs(30000, 30000);
    AddRow(m_Plain, TUpdateSystem::Main);
    m_Plain.Arrival = TArrival::OnRelease;
    ASSERT_EQ(m_Run->Run(), 0);
    ASSERT_TRUE(ReachState(usWaitResidentSystem));
    EXPECT_EQ(MliftRowPhase(m_Rows[0], false), TRowPhase::WaitingForReturn);
    EXPECT_FALSE(m_Recorder.ReturnToMain);
    EXPECT_EQ(m_Recorder.ReturnLeft, 30);
    m_Now += 10000;
    m_Run->Tick();
    EXPECT_EQ(m_Recorder.ReturnLeft, 20);
    m_Plain.Arrive();
    ASSERT_TRUE(BeatUntil([&] { return m_Worker->HasPending(); }));
    EXPECT_EQ(m_Recorder.ReturnLeft, -1);
    m_Worker->FinishOne("2.0");
    ASSERT_TRUE(ReachState(usWaitMainSystem));
    EXPECT_TRUE(m_Recorder.ReturnToMain);
    // Every download is written; what is left is the module's return and the revision check.
    ASSERT_FALSE(m_Recorder.Overall.empty());
    EXPECT_LT(*std::max_element(m_Recorder.Overall.begin(), m_Recorder.Overall.end()), 100.0);
    m_Plain.Arrive();
    ASSERT_TRUE(BeatUntil([&] { return m_Recorder.Finished; }));
    const std::vector<TRowPhase> phases{TRowPhase::WaitingForReturn, TRowPhase::Queued, TRowPhase::Done,
                                        TRowPhase::WaitingForReturn, TRowPhase::Done};
    EXPECT_EQ(m_Recorder.Phases, phases);
    EXPECT_TRUE(std::is_sorted(m_Recorder.Overall.begin(), m_Recorder.Overall.end()));
}

// A module sent back to its main system at the end of a cancelled run that never arrives: its written
// row names the missing return, not the link, as the reason.
TEST_F(UpdateRunMachine, AModuleThatDoesNotReturnAtTheEndIsNamedAsTheCause) {
    m_Run->SetWaitLimitsMs(500, 500);
    AddRow(m_Plain, TUpdateSystem::Resident);
    AddRow(m_Plain, TUpdateSystem::Main);
    m_Plain.Arrival = TArrival::OnRelease;
    ASSERT_EQ(m_Run->Run(), 0);
    ASSERT_TRUE(BeatUntil([&] {
        if (m_Worker->HasPending()) {
            m_Worker->FinishOne("2.0");
        }
        return m_Instrument.UpdateState == usWaitResidentSystem;
    }));
    m_Plain.Arrive();
    ASSERT_TRUE(m_Run->Cancel(false));
    m_Plain.Arrival = TArrival::Never;
    ASSERT_TRUE(BeatUntil([&] { return m_Recorder.Finished; }));
    ASSERT_EQ(m_Recorder.Summary.size(), 2U);
    const TSummaryRow& written = m_Recorder.Summary[0];
    EXPECT_EQ(written.Result, MliftRowResultText(TRowResult::Failed));
    EXPECT_NE(written.Message.find("Transfer to main system timed out"), std::string::npos)
        << written.Message;
    EXPECT_EQ(written.Message.find("connect"), std::string::npos) << written.Message;
}

class UpdateRunLost : public UpdateRunMachine, public ::testing::WithParamInterface<bool> {};

// An instrument given up while a module was on its way between its systems: the row says both, also
// when the instrument went while the switching command was still waiting for its answer.
TEST_P(UpdateRunLost, NamesTheModuleOnItsWay) {
    const bool duringCommand = GetParam();
    m_Run->SetWaitLimitsMs(500, 500);
    AddRow(m_Plain, TUpdateSystem::Main);
    m_Plain.Arrival = TArrival::Never;
    if (duringCommand) {
        m_Plain.Gate = &m_Gate;
    }
    ASSERT_EQ(m_Run->Run(), 0);
    if (duringCommand) {
        ASSERT_TRUE(BeatUntil([&] { return m_Gate.Holding() > 0; }));
        m_Instrument.ReconnectFailed = true;
        m_Run->ConnectionChanged(&m_Instrument, false);
        m_Gate.Open();
    } else {
        ASSERT_TRUE(ReachState(usWaitResidentSystem));
        m_Instrument.ReconnectFailed = true;
    }
    ASSERT_TRUE(BeatUntil([&] { return m_Recorder.Finished; }));
    ASSERT_EQ(m_Recorder.Summary.size(), 1U);
    EXPECT_EQ(m_Recorder.Summary[0].Message,
              "instrument Lab could not be reconnected while module B2000A:plain was on its way to its "
              "resident system");
}

INSTANTIATE_TEST_SUITE_P(When, UpdateRunLost, ::testing::Bool(),
                         [](const auto& test) { return test.param ? "DuringTheCommand" : "Waiting"; });

// Two instruments reaching their switch together: both commands are out before either is answered,
// and each instrument still switches its own modules in their order.
TEST_F(UpdateRunMachine, TheSwitchesOfTwoInstrumentsAreOutAtOnce) {
    AddRow(m_Plain, TUpdateSystem::Main);
    AddRow(m_Mode3, TUpdateSystem::Main);
    AddRow(m_Other, TUpdateSystem::Main);
    m_Mode3.Gate = &m_Gate;
    m_Other.Gate = &m_Gate;
    ASSERT_EQ(m_Run->Run(), 0);
    ASSERT_TRUE(BeatUntil([&] { return m_Gate.Holding() == 2; }));
    std::vector<std::string> held = m_Gate.WaitHeld(2);
    std::sort(held.begin(), held.end());
    EXPECT_EQ(held, (std::vector<std::string>{"mode3 BOOT:XFER 0,1", "other BOOT:XFER 2,1"}));
    EXPECT_TRUE(m_Gate.Answered().empty());
    // The first instrument's next module waits for the answer to the one before it.
    std::vector<std::string> sent = Transfers();
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, held);
    m_Gate.Open();
    ASSERT_TRUE(RunToTheEnd());
    std::vector<std::string> first;
    for (const std::string& line : Transfers()) {
        if (line.rfind("other", 0) != 0) {
            first.push_back(line);
        }
    }
    EXPECT_EQ(first, (std::vector<std::string>{"mode3 BOOT:XFER 0,1", "plain BOOT:XFER 2,1",
                                               "mode3 BOOT:XFER 0,0", "plain BOOT:XFER 2,0"}));
    ASSERT_EQ(m_Recorder.Summary.size(), 3U);
    for (const auto& row : m_Recorder.Summary) {
        EXPECT_EQ(row.Result, MliftRowResultText(TRowResult::Succeeded)) << row.Module;
    }
}

// A cancel while a switch waits for its answer: the module it switched comes back to main at the end,
// and the modules after it are not switched at all.
TEST_F(UpdateRunMachine, ACancelDuringASwitchSendsNothingMoreAndBringsTheModuleBack) {
    AddRow(m_Plain, TUpdateSystem::Main);
    AddRow(m_Mode3, TUpdateSystem::Main);
    m_Mode3.Gate = &m_Gate;
    ASSERT_EQ(m_Run->Run(), 0);
    ASSERT_TRUE(BeatUntil([&] { return m_Gate.Holding() > 0; }));
    ASSERT_TRUE(m_Run->Cancel(false));
    m_Gate.Open();
    ASSERT_TRUE(BeatUntil([&] { return m_Recorder.Finished; }));
    EXPECT_EQ(Transfers(), (std::vector<std::string>{"mode3 BOOT:XFER 0,1", "mode3 BOOT:XFER 0,0"}));
    EXPECT_FALSE(m_Mode3.GetRunsResident());
    EXPECT_TRUE(m_Run->IsCancelled());
    ASSERT_EQ(m_Recorder.Summary.size(), 2U);
    for (const auto& row : m_Recorder.Summary) {
        EXPECT_EQ(row.Result, MliftRowResultText(TRowResult::NotStarted)) << row.Module;
    }
}

// A run that goes while a command is out waits for it; its answer, handed over afterwards, is dropped.
TEST_F(UpdateRunMachine, ARunEndedDuringACommandWaitsForItAndDropsTheAnswer) {
    AddRow(m_Plain, TUpdateSystem::Main);
    m_Plain.Gate = &m_Gate;
    ASSERT_EQ(m_Run->Run(), 0);
    ASSERT_TRUE(BeatUntil([&] { return m_Gate.Holding() > 0; }));
    std::thread opener([&] { m_Gate.Open(); });
    m_Run.reset();
    opener.join();
    EXPECT_EQ(m_Gate.Answered().size(), 1U);
    RunPosted();
    EXPECT_EQ(m_Instrument.UpdateState, usTransferToResident);
}

// A module that does not come back from its switch fails its instrument once the limit set here is
// over; the run still ends, and the row says which module and why.
TEST_F(UpdateRunMachine, AModuleThatNeverComesBackFailsItsRowAndTheRunEnds) {
    m_Run->SetWaitLimitsMs(50, 50);
    AddRow(m_Plain, TUpdateSystem::Main);
    m_Plain.Arrival = TArrival::Never;
    ASSERT_EQ(m_Run->Run(), 0);
    ASSERT_TRUE(BeatUntil([&] { return m_Recorder.Finished; }));
    EXPECT_NE(std::find(m_Recorder.States.begin(), m_Recorder.States.end(), usFailed),
              m_Recorder.States.end());
    EXPECT_EQ(Transfers(), kThere);
    ASSERT_EQ(m_Recorder.Summary.size(), 1U);
    EXPECT_NE(m_Recorder.Summary[0].Result, MliftRowResultText(TRowResult::Succeeded));
    EXPECT_NE(m_Recorder.Summary[0].Message.find("B2000A:plain"), std::string::npos)
        << m_Recorder.Summary[0].Message;
}

} // namespace
