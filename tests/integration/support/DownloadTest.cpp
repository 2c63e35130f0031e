// The download engine against the real chain: controllers and worker → proxy → TarvoServer → tarvo-sim.
// After a download that succeeds the simulated module runs the file's revision; every failure ends its
// own unit with a clear result and a report line, and leaves the other units running.

#include "LabRig.hpp"
#include "simulator/SimProcess.hpp"
#include "support/ZelFWConfig.hpp"
#include "support/ZelFWDLCtrl.hpp"
#include "support/ZelFWDLWorkerThread.hpp"
#include "support/ZelFWInstrument.hpp"
#include "support/ZelFWModule.hpp"
#include "support/ZelFWReporter.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Three instruments: two on LAN addresses and one on a serial port, the last without a control
// module. Tests address modules by the serial numbers given here, and the revisions here are the
// state each test starts from. A module with "system": "resident" starts in its resident system
// and is asked for with "-R" after its type, as in K1311B-R:DE10000002. A change to a name, serial
// or revision here has to be carried into the tests that spell it out.
const char* kScenario = R"({
  "instruments": [
    {"name": "lab", "lan": {"address": "127.0.0.2", "greeting": true},
     "modules": [
       {"name": "K7730A", "serial": "DE10000001", "target": "LC",
        "main": {"rev": "A.06.02", "build": "0412"}, "resident": {"rev": "A.02.01", "build": "0105"}},
       {"name": "K1311B", "serial": "DE10000002", "target": "LC", "system": "resident",
        "main": {"rev": "B.02.10", "build": "0033"}, "resident": {"rev": "B.01.05", "build": "0012"}},
       {"name": "K1322A", "serial": "DE10000003", "target": "LC",
        "main": {"rev": "C.01.00", "build": "0001"}, "resident": {"rev": "C.00.09", "build": "0009"}},
       {"name": "K1400A", "serial": "DE10000004", "target": "LC",
        "main": {"rev": "D.01.00", "build": "0001"}, "resident": {"rev": "D.00.09", "build": "0009"}}
     ],
     "slaves": [
       {"name": "K4100A", "serial": "CS00000001", "target": "LC",
        "main": {"rev": "S.01.00", "build": "0100"}, "resident": {"rev": "S.00.01", "build": "0001"}},
       {"name": "K4200A", "serial": "CS00000002", "target": "LC",
        "main": {"rev": "T.01.00", "build": "0100"}, "resident": {"rev": "T.00.01", "build": "0001"}}
     ],
     "controlModule": {"product": "G1500A", "serial": "TS00000001", "revision": "1.04.00"}},
    {"name": "lab2", "lan": {"address": "127.0.0.3", "greeting": true},
     "modules": [
       {"name": "K7730A", "serial": "DE10000011", "target": "LC",
        "main": {"rev": "A.06.02", "build": "0412"}, "resident": {"rev": "A.02.01", "build": "0105"}}
     ],
     "slaves": [
       {"name": "K4300A", "serial": "CS00000011", "target": "LC",
        "main": {"rev": "U.01.00", "build": "0100"}, "resident": {"rev": "U.00.01", "build": "0001"}}
     ]},
    {"name": "line", "serial": {"com": "COM3"},
     "modules": [
       {"name": "K1600A", "serial": "JP40000001", "target": "CE",
        "main": {"rev": "F.01.07", "build": "0070"}, "resident": {"rev": "F.01.00", "build": "0010"}},
       {"name": "K1610A", "serial": "JP40000002", "target": "CE", "system": "resident",
        "main": {"rev": "G.01.07", "build": "0070"}, "resident": {"rev": "G.01.00", "build": "0010"}}
     ]}
  ]
})";

using testproc::BinDir;
using testproc::ReadFile;
using testproc::RunProgram;

// What the worker told its owner about one controller.
struct UnitLog {
    std::vector<TDLProgress> Updates;
    bool Done = false;
    // Stays true as long as no update shows fewer bytes or a lower per mille than the one before
    // it; equal values are allowed. Once false it is not set again.
    bool Monotonic = true;
    // Until its last update the unit is below 100% with time left (or not known yet).
    bool TrueWhileRunning = true;
    // The phases in the order the updates showed them, each once per stretch.
    std::vector<TDLPhase> Phases;
};

// Works on its own copy and removes entries without joining what is left: sending, flashing,
// sending, done becomes sending, sending, done. A loader seen flashing between two stretches of
// sending therefore still fails a comparison with sending, done.
std::vector<TDLPhase> WithoutFlashing(std::vector<TDLPhase> phases) {
    // Whether the loader is seen writing its flash depends on when it was last asked.
    phases.erase(std::remove(phases.begin(), phases.end(), dlpFlashing), phases.end());
    return phases;
}

// Faults a test sets on the simulator (silence, a module removed, a loader kept busy, a slave that never
// comes back) and the revisions its downloads leave behind stay with that simulator: every test gets a
// simulator of its own, connections of its own and a report of its own, so that the tests pass alone and
// in any order.
class Download : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string error;
        // An empty root means failure. The check has to stop here, because later paths are built
        // as s_Root + "/name" and would otherwise land in the root of the file system.
        s_Root = testrig::MakePrivateRegistry("zelfw-download", error);
        ASSERT_FALSE(s_Root.empty()) << error;
        ZelFWReporter::Instance()->m_bConsole = true;
    }

    static void TearDownTestSuite() {
        std::error_code ec;
        // The overload with an error code does not throw, so a directory that cannot be removed
        // does not turn a passed run into a failed one.
        std::filesystem::remove_all(s_Root, ec);
    }

    // The order matters: the report file is opened first, so that it takes in whatever the
    // connecting reports, then the simulator starts, and then the connections that need it are
    // made. A fatal failure here keeps the test body from running, while TearDown still runs and
    // copes with pointers that are null.
    void SetUp() override {
        const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        m_ReportFile = s_Root + "/report-" + test + ".txt";
        ASSERT_EQ(ZelFWReporter::Instance()->Init(m_ReportFile), 0);
        std::string error;
        // The raw pointer owns the simulator from here on, and TearDown deletes it. It is set even
        // when the start failed, in which case it is null and error holds the reason.
        s_Sim = testrig::StartLab(kScenario, error).release();
        ASSERT_NE(s_Sim, nullptr) << error;
        s_Lab = Connect("lab", "127.0.0.2");
        s_Line = Connect("line", "COM3");
        // Connect notes its failures without stopping the test. This check turns them into a fatal
        // one, so that no test body runs on an instrument that is not connected.
        ASSERT_FALSE(HasFailure()) << "the simulated lab is not connected";
    }

    void TearDown() override {
        // The connections go before the simulator at their other end, and the report is closed
        // last. The pointers are static and outlive the test object, so they are cleared to keep a
        // later SetUp that stops early from leaving stale ones for the next TearDown.
        delete s_Lab;
        delete s_Line;
        delete s_Sim;
        s_Lab = s_Line = nullptr;
        s_Sim = nullptr;
        ZelFWReporter::Instance()->CloseReportFile();
    }

    // The caller owns the returned instrument, which is also handed back when connecting failed.
    // The checks are of the EXPECT kind because the ASSERT macros return without a value and so do
    // not compile in a function that returns one.
    static ZelFWInstrument* Connect(const std::string& name, const std::string& address) {
        auto* instrument = new ZelFWInstrument(name, address);
        // Starts as false, so a Connect that returns 0 without setting it is noticed as well: the
        // call has to return 0 and also report the connection through this flag.
        tarvo::VARIANT_BOOL ok = 0;
        EXPECT_EQ(instrument->Connect(ok), 0);
        EXPECT_TRUE(ok != 0) << name;
        return instrument;
    }

    static ZelFWModule* Module(ZelFWInstrument* instrument, const std::string& id) {
        ZelFWModule* module = nullptr;
        // Positive results count as success here. After a failed lookup the function still
        // returns, possibly with null, so callers check the pointer with a fatal ASSERT before
        // they use it. The tests do not delete what they get.
        EXPECT_GE(instrument->GetModule(id, module), 0);
        EXPECT_NE(module, nullptr) << id;
        return module;
    }

    // A firmware file of the simulator's format; args after "module"/"control".
    static std::string Firmware(const std::string& name, std::vector<std::string> args) {
        // The path depends on the name alone, and the files stay until the whole suite ends. Two
        // firmware files in use at the same time need different names, or the second would replace
        // the first.
        const std::string path = s_Root + "/" + name;
        EXPECT_TRUE(testrig::MakeFirmware(std::move(args), path)) << name;
        return path;
    }

    // The module's identifier and revisions as the simulator sees them (its loader state left out).
    static std::string Show(const std::string& instrument, const std::string& module) {
        std::string text = s_Sim->Control(instrument + " show " + module);
        // Without " loader=" in the answer find returns npos, and substr then hands back the whole
        // text, so an unexpected answer shows up unshortened in the test's message.
        return text.substr(0, text.find(" loader="));
    }

    // Runs the units on one worker to its end; the test keeps the controllers.
    std::map<ZelFWDLCtrl*, UnitLog>
    RunUnits(const std::vector<ZelFWDLCtrl*>& units,
             const std::function<void(ZelFWDLWorkerThread&, ZelFWDLCtrl*, const TDLProgress&)>& onUpdate = {},
             int loaderBusyLimit = 0, int loaderStarvedLimit = 0, int loaderStallLimit = 0) {
        // The logs, the mutex and threadDone are locals that the callbacks capture by reference.
        // The function must therefore not return before the worker's thread has ended, which the
        // Terminate and WaitFor at its end see to.
        std::map<ZelFWDLCtrl*, UnitLog> logs;
        std::mutex mutex;
        ZelFWDLWorkerThread worker(true, false);
        // A limit of 0 is what tests pass when they do not care about it. The test with the
        // refused pieces passes 0 for the stall limit too and sets that one in the settings
        // instead.
        worker.SetLoaderBusyLimit(loaderBusyLimit);
        worker.SetLoaderStarvedLimit(loaderStarvedLimit);
        worker.SetLoaderStallLimit(loaderStallLimit);
        bool threadDone = false;
        worker.OnUpdate = [&](ZelFWDLWorkerThread* sender, ZelFWDLCtrl* c, const std::string&, eCULoadStatus,
                              eCULoadError, ZelFWResult, std::int32_t progress, double remaining,
                              const TDLProgress& p) {
            {
                std::lock_guard lock(mutex);
                UnitLog& log = logs[c];
                // The first update of a unit has no predecessor and is checked only against itself
                // below. The comparison has to come before the push_back, or an update would be
                // compared with itself.
                if (!log.Updates.empty()) {
                    const TDLProgress& last = log.Updates.back();
                    log.Monotonic = log.Monotonic && p.UnitBytesDone >= last.UnitBytesDone &&
                                    p.AllBytesDone >= last.AllBytesDone &&
                                    p.UnitPerMille >= last.UnitPerMille;
                }
                // The per mille arrives twice, as a parameter and inside the progress record, and
                // both must agree in every update. Bytes done may reach the total but not pass it.
                log.Monotonic =
                    log.Monotonic && p.UnitPerMille == progress && p.UnitBytesDone <= p.UnitBytesTotal;
                const bool ended = p.Phase == dlpDone || p.Phase == dlpFailed;
                // Updates of an ended unit are exempt, since 1000 per mille and no time left are
                // right there. For a running unit the callback's own remaining time must be
                // positive, while the times in the record only have to differ from 0, which also
                // lets a negative value through.
                log.TrueWhileRunning =
                    log.TrueWhileRunning && (ended || (progress < 1000 && p.UnitRemainingSeconds != 0.0 &&
                                                       remaining > 0.0 && p.AllRemainingSeconds != 0.0));
                // Repeated phases are folded: updates showing sending, sending, verifying, done
                // are kept as sending, verifying, done. A phase that comes back later is entered
                // again, which is how the two transfers of a CAN slave become visible.
                if (log.Phases.empty() || log.Phases.back() != p.Phase) {
                    log.Phases.push_back(p.Phase);
                }
                log.Updates.push_back(p);
            }
            // Runs after the lock is released. The mutex is not recursive, so a hook that calls
            // into the worker, as the one that aborts does, would deadlock if that call raised
            // another callback on the same thread. Hooks run on every update and need a flag of
            // their own to act once.
            if (onUpdate) {
                onUpdate(*sender, c, p);
            }
        };
        worker.OnDLCtrlDone = [&](ZelFWDLWorkerThread*, ZelFWDLCtrl* c) {
            std::lock_guard lock(mutex);
            // The index operator creates the entry if the unit ended without any update, so Done
            // is recorded in that case too.
            logs[c].Done = true;
        };
        worker.OnThreadDone = [&](ZelFWDLWorkerThread*) { threadDone = true; };
        for (ZelFWDLCtrl* c : units) {
            EXPECT_EQ(worker.AddUnitOfWork(c, false), 0) << c->GetModuleID();
        }
        // Limits, callbacks and units are all in place before this call, so the run begins with
        // everything it needs and the first update already finds its log.
        worker.Resume();
        // The run ends when every unit has ended; then the thread is told to stop.
        for (;;) {
            {
                // The lock is held just for the check and is released before the sleep, so the
                // callbacks can get in between. The index operator may insert entries here, which
                // is one more reason why even this reading needs the lock.
                std::lock_guard lock(mutex);
                bool all = true;
                for (ZelFWDLCtrl* c : units) {
                    all = all && logs[c].Done;
                }
                // The second condition keeps the loop from waiting forever when the worker stops
                // with a unit not reported as done. The test then fails on its own checks instead
                // of hanging.
                if (all || worker.GetFinished()) {
                    break;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Taken before Terminate, so it is the progress at the moment the run was seen to be over.
        // Tests read it from m_Overall after RunUnits returns.
        m_Overall = worker.GetProgress();
        worker.Terminate();
        worker.WaitFor();
        // threadDone is a plain bool set from a worker callback. Reading it is in order here
        // because WaitFor has returned; the same holds for handing out the logs without the lock.
        EXPECT_TRUE(threadDone);
        return logs;
    }

    // Reads the file anew on each call and returns everything since SetUp. Tests with several
    // cases that expect the same kind of line remember the size before a case and look just at the
    // text after it.
    std::string Report() const { return ReadFile(m_ReportFile); }

    TDLProgress m_Overall;
    std::string m_ReportFile;

    // Static because the static helpers Connect, Module, Firmware and Show share them. The root
    // lives as long as the suite, while the simulator and the two instruments are replaced for
    // every test.
    static inline std::string s_Root;
    static inline tarvo::sim::SimProcess* s_Sim = nullptr;
    static inline ZelFWInstrument* s_Lab = nullptr;
    static inline ZelFWInstrument* s_Line = nullptr;
};

// All five downloads run together on one worker, over LAN and serial at once, and are checked
// afterwards one by one. This way the sums in m_Overall are tested along with the single units.
TEST_F(Download, MainAndResidentDownloadsIntoLanAndSerialModulesRunTheNewRevision) {
    struct Case {
        ZelFWInstrument* Instrument;
        const char* InstrumentName;
        const char* Module;
        std::vector<std::string> Args;
        int Block;
        const char* Expect;       // in the simulator's view after the download
        std::int32_t ModInfoBits; // started | ended | succeeded
    };
    // Each file is for the system that the module is not running: modules started in their
    // resident system get a main file, those running main get a resident one. The bit groups
    // follow the same split: 0x7 is 1 + 2 + 4 for main, 0x38 is 8 + 16 + 32 for resident.
    const std::vector<Case> cases = {
        {s_Lab,
         "lab",
         "K1311B-R:DE10000002",
         {"module", "--type", "K1311B", "--rev", "B.03.00", "--build", "0040", "--system", "main", "--target",
          "LC", "--size", "60000"},
         ZelFWDLCtrl::kBlockMain,
         "main=B.03.00/0040",
         0x7},
        {s_Lab,
         "lab",
         "K1400A:DE10000004",
         {"module", "--type", "K1400A", "--rev", "D.00.10", "--build", "0010", "--system", "resident",
          "--target", "LC", "--size", "30000"},
         ZelFWDLCtrl::kBlockResident,
         "resident=D.00.10/0010",
         0x38},
        // Blocks larger than the "LD" buffer: every DownLoadBytes streams several chunks, the last
        // one short, and the loader still gets the file whole and in order.
        {s_Lab,
         "lab",
         "K1322A:DE10000003",
         {"module", "--type", "K1322A", "--rev", "C.00.20", "--build", "0020", "--system", "resident",
          "--target", "LC", "--size", "50000"},
         3 * 4096 + 1000,
         "resident=C.00.20/0020",
         0x38},
        {s_Line,
         "line",
         "K1600A:JP40000001",
         {"module", "--type", "K1600A", "--rev", "F.01.01", "--build", "0011", "--system", "resident",
          "--target", "CE", "--size", "6000"},
         ZelFWDLCtrl::kBlockResident,
         "resident=F.01.01/0011",
         0x38},
        {s_Line,
         "line",
         "K1610A-R:JP40000002",
         {"module", "--type", "K1610A", "--rev", "G.01.08", "--build", "0071", "--system", "main", "--target",
          "CE", "--size", "9000"},
         ZelFWDLCtrl::kBlockMain,
         "main=G.01.08/0071",
         0x7},
    };
    // The controllers own themselves through this vector and the worker sees plain pointers. When
    // the vector grows it moves the unique_ptrs but not the controllers, so the pointers in units
    // stay valid.
    std::vector<std::unique_ptr<ZelFWDLCtrl>> controllers;
    std::vector<ZelFWDLCtrl*> units;
    std::uint64_t total = 0;
    for (const Case& c : cases) {
        ZelFWModule* module = Module(c.Instrument, c.Module);
        ASSERT_NE(module, nullptr);
        // Cleared so that the exact comparison after the run sees just the bits this download has
        // set.
        module->ModInfo = 0;
        // The first six characters are the type, so K1311B-R:DE10000002 gives the file name
        // K1311B-ok.fw. The types in this table differ, and so do the files.
        const std::string file = Firmware(std::string(c.Module).substr(0, 6) + "-ok.fw", c.Args);
        controllers.push_back(std::make_unique<ZelFWDLCtrl>(module, file, c.Block));
        units.push_back(controllers.back().get());
        total += controllers.back()->GetFileSize();
    }
    auto logs = RunUnits(units);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ZelFWDLCtrl* c = units[i];
        SCOPED_TRACE(cases[i].Module);
        EXPECT_EQ(c->m_lResult, 0);
        EXPECT_TRUE(c->GetSucceeded());
        EXPECT_EQ(c->GetBytesDone(), c->GetFileSize());
        EXPECT_EQ(c->GetModule()->ModInfo, cases[i].ModInfoBits);
        EXPECT_NE(Show(cases[i].InstrumentName, cases[i].Module).find(cases[i].Expect), std::string::npos)
            << Show(cases[i].InstrumentName, cases[i].Module);
        const UnitLog& log = logs[c];
        EXPECT_TRUE(log.Done);
        EXPECT_TRUE(log.Monotonic);
        EXPECT_TRUE(log.TrueWhileRunning);
        // An exact list: no other phase but flashing may show up, and done must come once, at the
        // end.
        EXPECT_EQ(WithoutFlashing(log.Phases), (std::vector<TDLPhase>{dlpSending, dlpDone}));
        ASSERT_FALSE(log.Updates.empty());
        EXPECT_EQ(log.Updates.back().UnitBytesDone, c->GetFileSize());
        EXPECT_EQ(log.Updates.back().UnitPerMille, 1000);
        EXPECT_NE(Report().find("Update of " + c->GetSystemName() + " firmware on " + cases[i].Module +
                                " succeeded"),
                  std::string::npos);
    }
    // The total was added up from the controllers' file sizes before the run, so the worker's
    // overall figures are held against a number it did not supply.
    EXPECT_EQ(m_Overall.AllBytesTotal, total);
    EXPECT_EQ(m_Overall.AllBytesDone, total);
    EXPECT_EQ(m_Overall.AllPerMille, 1000);
    EXPECT_EQ(m_Overall.UnitsEnded, static_cast<int>(cases.size()));
}

TEST_F(Download, CanSlaveThroughItsAccessPointAndTheControlModule) {
    // One module plays two parts in this test: the slave's data goes through it, and the control
    // module is reached through it. Its ModInfo takes the control module's bits, while the slave's
    // bits go to the slave's own ModInfo.
    ZelFWModule* cap = nullptr;
    ASSERT_EQ(s_Lab->GetCAP(cap), 0);
    ASSERT_NE(cap, nullptr);
    ZelFWModule* slave = Module(s_Lab, "K4100A:CS00000001");
    ASSERT_NE(slave, nullptr);
    slave->ModInfo = 0;
    cap->ModInfo = 0;
    const std::string slaveFile =
        Firmware("K4100A-slave.fw", {"module", "--type", "K4100A", "--rev", "S.02.00", "--build", "0200",
                                     "--system", "slave", "--target", "LC", "--size", "20000"});
    const std::string controlFile = Firmware(
        "G1500A-control.bin", {"control", "--product", "G1500A", "--rev", "1.05.00", "--size", "3000"});
    ZelFWDLCtrlCAN can(slave, cap, slaveFile, ZelFWDLCtrl::kBlockCanSlave);
    ZelFWDLCtrlTessaro control(cap, controlFile, ZelFWDLCtrl::kBlockControl);
    // The unit goes by the control module's own product and serial number, not by those of the
    // module it was made with. When no control module is found the identifier is that module's
    // own, as the test with the serial instrument shows.
    EXPECT_EQ(control.GetMTDID(), "G1500A:TS00000001");
    EXPECT_FALSE(control.GetAborted());
    auto logs = RunUnits({&can, &control});
    EXPECT_EQ(can.m_lResult, 0);
    EXPECT_TRUE(can.GetSucceeded());
    // By the end of the run the controller must have left the swapped state again, just as after a
    // failed switch.
    EXPECT_FALSE(can.GetSwapped());
    // The slave's group of bits is 0x40 + 0x80 + 0x100 = 0x1C0 for started, ended and succeeded;
    // the control module's group further down is 0x200 + 0x400 + 0x800 = 0xE00.
    EXPECT_EQ(slave->ModInfo, 0x1C0);
    EXPECT_NE(Show("lab", "CS00000001").find("main=S.02.00/0200"), std::string::npos)
        << Show("lab", "CS00000001");
    EXPECT_EQ(control.m_lResult, 0);
    EXPECT_TRUE(control.GetSucceeded());
    EXPECT_EQ(cap->ModInfo, 0xE00);
    EXPECT_NE(s_Sim->Control("lab control").find("1.05.00"), std::string::npos)
        << s_Sim->Control("lab control");
    const std::string report = Report();
    EXPECT_NE(report.find("Transferring K4100A:CS00000001 to update mode"), std::string::npos);
    EXPECT_NE(report.find("Transferring K4100A:CS00000001 to main"), std::string::npos);
    EXPECT_NE(report.find("Verifying firmware of G1500A:TS00000001"), std::string::npos);
    EXPECT_NE(report.find("Update of CAN Slave firmware on K4100A:CS00000001 succeeded"), std::string::npos);
    EXPECT_NE(report.find("Update of Control Module firmware on G1500A:TS00000001 succeeded"),
              std::string::npos);
    EXPECT_TRUE(logs[&can].Monotonic);
    EXPECT_TRUE(logs[&control].Monotonic);
    // The slave is switched before and after its data; the control module checks its image at the end.
    // Neither shows 100% before it has ended.
    EXPECT_EQ(WithoutFlashing(logs[&can].Phases),
              (std::vector<TDLPhase>{dlpTransferring, dlpSending, dlpTransferring, dlpDone}));
    EXPECT_EQ(WithoutFlashing(logs[&control].Phases),
              (std::vector<TDLPhase>{dlpSending, dlpVerifying, dlpDone}));
    EXPECT_TRUE(logs[&can].TrueWhileRunning);
    EXPECT_TRUE(logs[&control].TrueWhileRunning);
}

TEST_F(Download, CanSlavesOfTwoInstrumentsPauseAtTheSameTime) {
    // Each slave is switched into its update mode and restarts there before its access point's loader
    // is reset. While one restarts the worker steps the other: both are switched before either has
    // started its data, and both come back.
    ZelFWInstrument* lab2 = Connect("lab2", "127.0.0.3");
    ZelFWModule* cap1 = nullptr;
    ZelFWModule* cap2 = nullptr;
    ASSERT_EQ(s_Lab->GetCAP(cap1), 0);
    ASSERT_EQ(lab2->GetCAP(cap2), 0);
    ZelFWModule* slave1 = Module(s_Lab, "K4100A:CS00000001");
    ZelFWModule* slave2 = Module(lab2, "K4300A:CS00000011");
    ASSERT_TRUE(cap1 != nullptr && cap2 != nullptr && slave1 != nullptr && slave2 != nullptr);
    // A slave's file of the next revision, 6000 bytes.
    const auto unit = [](ZelFWModule* slave, ZelFWModule* cap, const std::string& type,
                         const std::string& rev) {
        // The type is part of the file name, so the two slaves get separate files although both
        // are made by the same lambda.
        return std::make_unique<ZelFWDLCtrlCAN>(
            slave, cap,
            Firmware(type + "-side.fw", {"module", "--type", type, "--rev", rev, "--build", "0201",
                                         "--system", "slave", "--target", "LC", "--size", "6000"}),
            ZelFWDLCtrl::kBlockCanSlave);
    };
    const auto can1 = unit(slave1, cap1, "K4100A", "S.02.01");
    const auto can2 = unit(slave2, cap2, "K4300A", "U.02.00");
    auto logs = RunUnits({can1.get(), can2.get()});
    for (ZelFWDLCtrlCAN* c : {can1.get(), can2.get()}) {
        EXPECT_EQ(c->m_lResult, 0) << c->GetModuleID();
        EXPECT_TRUE(c->GetSucceeded()) << c->GetModuleID();
        EXPECT_EQ(WithoutFlashing(logs[c].Phases),
                  (std::vector<TDLPhase>{dlpTransferring, dlpSending, dlpTransferring, dlpDone}));
    }
    const std::string report = Report();
    // The order is read from positions in the report. If one of the lines is missing, find gives
    // npos, the largest possible value, so max yields npos and the ASSERT below catches it.
    const auto lastSwitched = std::max(report.find("Transferring K4100A:CS00000001 to update mode"),
                                       report.find("Transferring K4300A:CS00000011 to update mode"));
    // The earlier of the two starts counts. With the switches at 300 and 450 and the starts at 700
    // and 820, 450 < 700 holds; a slave that started its data before the other was switched would
    // break it.
    const auto firstStarted =
        std::min(report.find("Update of CAN Slave firmware on K4100A:CS00000001 started"),
                 report.find("Update of CAN Slave firmware on K4300A:CS00000011 started"));
    ASSERT_NE(lastSwitched, std::string::npos) << report;
    EXPECT_LT(lastSwitched, firstStarted) << report;
    EXPECT_NE(Show("lab", "CS00000001").find("main=S.02.01/0201"), std::string::npos);
    EXPECT_NE(Show("lab2", "CS00000011").find("main=U.02.00/0201"), std::string::npos);
    delete lab2;
}

// One way to make the loader refuse a download: either the file itself is wrong for the module, or
// the simulator is told to report an error. Expected is the error the controller has to show in
// both situations.
struct LoaderFault {
    const char* Name;
    std::vector<std::string> Args;
    int FaultCode; // injected loader error, 0: the loader's own checks
    eCULoadError Expected;
    // The loader reports itself idle between blocks, so its error shows only after the last one.
    bool IdleBetweenBlocks = false;
};

// The cases run one after the other on the same module and connection, so each also shows that the
// failure before it left the loader ready for another try.
TEST_F(Download, LoaderFaultsEndTheUnitWithTheLoadersError) {
    const std::string id = "K1400A:DE10000004";
    // Supplies what the cases have in common, with "module" first as the firmware maker expects.
    // The system comes from the extra arguments, and the access case names main there: a main file
    // for a module that is running main is refused.
    auto resident = [](std::vector<std::string> extra) {
        std::vector<std::string> args = {"module", "--rev", "D.00.20", "--build", "0020", "--size", "8000"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    const std::vector<LoaderFault> faults = {
        {"type", resident({"--type", "K9999A", "--system", "resident", "--target", "LC"}), 0, culeModuleType},
        {"target", resident({"--type", "K1400A", "--system", "resident", "--target", "XX"}), 0,
         culeIncompatible},
        {"access", resident({"--type", "K1400A", "--system", "main", "--target", "LC"}), 0, culeWriteAccess},
        {"corrupt", resident({"--type", "K1400A", "--system", "resident", "--target", "LC", "--corrupt"}), 0,
         culeVerification},
        {"format", resident({"--type", "K1400A", "--system", "resident", "--target", "LC"}), 10,
         culeDataFormat},
        {"late", resident({"--type", "K1400A", "--system", "resident", "--target", "LC"}), 3, culeErase,
         true},
    };
    ZelFWModule* module = Module(s_Lab, id);
    ASSERT_NE(module, nullptr);
    const std::string before = Show("lab", id);
    for (const LoaderFault& f : faults) {
        SCOPED_TRACE(f.Name);
        if (f.FaultCode != 0) {
            ASSERT_TRUE(s_Sim->ControlOk("lab loadererror " + id + " " + std::to_string(f.FaultCode)));
        }
        // Sent in every case, on or off, so that the setting of one case does not carry over into
        // the next.
        ASSERT_TRUE(s_Sim->ControlOk("lab loaderidle " + id + (f.IdleBetweenBlocks ? " on" : " off")));
        module->ModInfo = 0;
        ZelFWDLCtrl c(module, Firmware(std::string("fault-") + f.Name + ".fw", f.Args),
                      ZelFWDLCtrl::kBlockResident);
        RunUnits({&c});
        // Clears the injected error before the checks, so it cannot reach the next case. For files
        // that are wrong by themselves there is nothing to clear and the command changes nothing.
        s_Sim->ControlOk("lab loadererror " + id + " 0");
        EXPECT_EQ(c.m_lResult, ZELFW_E_DL_BLOCK);
        EXPECT_EQ(c.GetLastError(), f.Expected);
        EXPECT_EQ(c.GetResultText(), ZelFWLoadErrorText(f.Expected));
        EXPECT_FALSE(c.GetSucceeded());
        // The bits are asked from the controller because the files are not all resident ones. In
        // the resident group started and ended are 0x8 | 0x10 = 0x18, and the succeeded bit 0x20
        // has to stay clear.
        const auto bits = ZelFWDLCtrl::ModInfoBitsFor(c.GetFWS(), c.GetFWT());
        EXPECT_EQ(module->ModInfo, bits.Started | bits.Ended);
        EXPECT_NE(Report().find("Module " + id + " failed with: " + ZelFWLoadErrorText(f.Expected)),
                  std::string::npos);
    }
    // Compared once after all cases: none of the six failures may have changed a revision.
    EXPECT_EQ(Show("lab", id), before);
}

TEST_F(Download, SideBySideOneFailsTheOthersSucceed) {
    ZelFWModule* failing = Module(s_Lab, "K1322A:DE10000003");
    ZelFWModule* good1 = Module(s_Lab, "K1311B-R:DE10000002");
    ZelFWModule* good2 = Module(s_Line, "K1600A:JP40000001");
    ASSERT_TRUE(failing != nullptr && good1 != nullptr && good2 != nullptr);
    // The injected code is set before the run and must come out as culeModuleType on the failing
    // unit alone.
    ASSERT_TRUE(s_Sim->ControlOk("lab loadererror K1322A:DE10000003 7"));
    ZelFWDLCtrl bad(
        failing,
        Firmware("K1322A-res.fw", {"module", "--type", "K1322A", "--rev", "C.00.10", "--build", "0010",
                                   "--system", "resident", "--target", "LC", "--size", "40000"}),
        ZelFWDLCtrl::kBlockResident);
    ZelFWDLCtrl ok1(
        good1,
        Firmware("K1311B-side.fw", {"module", "--type", "K1311B", "--rev", "B.03.01", "--build", "0041",
                                    "--system", "main", "--target", "LC", "--size", "40000"}),
        ZelFWDLCtrl::kBlockMain);
    ZelFWDLCtrl ok2(
        good2,
        Firmware("K1600A-side.fw", {"module", "--type", "K1600A", "--rev", "F.01.02", "--build", "0012",
                                    "--system", "resident", "--target", "CE", "--size", "5000"}),
        ZelFWDLCtrl::kBlockResident);
    RunUnits({&bad, &ok1, &ok2});
    s_Sim->ControlOk("lab loadererror K1322A:DE10000003 0");
    EXPECT_EQ(bad.m_lResult, ZELFW_E_DL_BLOCK);
    EXPECT_EQ(bad.GetLastError(), culeModuleType);
    EXPECT_EQ(ok1.m_lResult, 0);
    EXPECT_EQ(ok2.m_lResult, 0);
    EXPECT_NE(Show("lab", "DE10000002").find("main=B.03.01/0041"), std::string::npos);
    EXPECT_NE(Show("line", "JP40000001").find("resident=F.01.02/0012"), std::string::npos);
    // A failed unit counts as finished in the overall progress. The sum reaches 1000 although the
    // failing unit did not succeed.
    EXPECT_EQ(m_Overall.AllPerMille, 1000);
}

TEST_F(Download, AbortInTheMiddleEndsEveryUnitAndRefusesNewOnes) {
    ZelFWModule* a = Module(s_Lab, "K1400A:DE10000004");
    ZelFWModule* b = Module(s_Line, "K1600A:JP40000001");
    ASSERT_TRUE(a != nullptr && b != nullptr);
    a->ModInfo = 0;
    b->ModInfo = 0;
    const std::string beforeA = Show("lab", "DE10000004");
    // The LAN module may have taken every byte before the abort comes (its blocks stream): a slow flash
    // keeps it busy, so the abort finds its loader still writing. The serial line, paced to its baud
    // rate, is stopped in the middle of its data.
    ASSERT_TRUE(s_Sim->ControlOk("lab flashrate DE10000004 20000"));
    ASSERT_TRUE(s_Sim->ControlOk("line pacing on"));
    ZelFWDLCtrl ca(
        a,
        Firmware("K1400A-big.fw", {"module", "--type", "K1400A", "--rev", "D.00.30", "--build", "0030",
                                   "--system", "resident", "--target", "LC", "--size", "400000"}),
        ZelFWDLCtrl::kBlockResident);
    ZelFWDLCtrl cb(
        b,
        Firmware("K1600A-big.fw", {"module", "--type", "K1600A", "--rev", "F.01.03", "--build", "0013",
                                   "--system", "resident", "--target", "CE", "--size", "400000"}),
        ZelFWDLCtrl::kBlockResident);
    std::vector<ZelFWDLCtrl*> doneOrder;
    bool aborted = false;
    ZelFWResult addAfterAbort = 0;
    auto logs = RunUnits({&ca, &cb}, [&](ZelFWDLWorkerThread& worker, ZelFWDLCtrl*, const TDLProgress& p) {
        // The two files together hold at least 800000 bytes, so 20000 is early in the run. The
        // flag makes sure that the later updates, including those the abort itself causes, do not
        // abort again.
        if (!aborted && p.AllBytesDone > 20000) {
            aborted = true;
            worker.Abort();
            // This controller dies at the end of the block, which works because the worker refuses
            // it and so does not keep the pointer. Its file does not exist, but the refusal is
            // expected before that could matter.
            ZelFWDLCtrl late(a, "/nonexistent", 16);
            addAfterAbort = worker.AddUnitOfWork(&late, false);
        }
    });
    ASSERT_TRUE(s_Sim->ControlOk("lab flashrate DE10000004 0"));
    ASSERT_TRUE(s_Sim->ControlOk("line pacing off"));
    EXPECT_TRUE(aborted);
    EXPECT_EQ(addAfterAbort, ZELFW_E_UOW_REFUSED);
    // Checked for the serial unit alone, since the LAN unit may have sent all its bytes by the
    // time of the abort.
    EXPECT_LT(cb.GetBytesDone(), cb.GetFileSize());
    for (ZelFWDLCtrl* c : {&ca, &cb}) {
        EXPECT_TRUE(logs[c].Done);
        EXPECT_TRUE(c->GetAborted());
        // A cancel is not an error: the result stays 0, so a caller has to ask GetAborted or
        // GetSucceeded to tell a cancelled unit from a finished one.
        EXPECT_EQ(c->m_lResult, 0);
        EXPECT_NE(Report().find("Update of Resident firmware on " + c->GetModuleID() + " canceled"),
                  std::string::npos);
    }
    // Started (0x8) plus a separate bit for the cancel. The ended bit 0x10 and the succeeded bit
    // 0x20 stay clear, unlike after a failure, which sets the ended bit.
    EXPECT_EQ(a->ModInfo, 0x8 | 0x10000);
    EXPECT_EQ(b->ModInfo, 0x8 | 0x10000);
    // The loader was reset: the module keeps its firmware and takes the next download.
    EXPECT_EQ(Show("lab", "DE10000004"), beforeA);
}

TEST_F(Download, ACancelAfterTheFlashEndsTheUnitAsFinished) {
    // Every byte is out in both cases; what decides is whether the loader is still writing the flash
    // when the cancel comes. Nobody asks the loader before the cancel, as when the worker had not polled
    // yet.
    struct Case {
        const char* Name;
        const char* FlashRate; // bytes per second; "0": the instrument's own, fast
        bool Finished;
    };
    const Case cases[] = {{"flashed", "0", true}, {"flashing", "1", false}};
    ZelFWModule* module = Module(s_Lab, "K1322A:DE10000003");
    ASSERT_NE(module, nullptr);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.Name);
        ASSERT_TRUE(s_Sim->ControlOk(std::string("lab flashrate DE10000003 ") + k.FlashRate));
        module->ModInfo = 0;
        // The two cases use different revisions. The first leaves C.00.50 on the module, so with
        // the same revision the second could not tell an interrupted flash from a completed one.
        const std::string rev = k.Finished ? "C.00.50" : "C.00.51";
        ZelFWDLCtrl c(module,
                      Firmware(std::string("K1322A-") + k.Name + ".fw",
                               {"module", "--type", "K1322A", "--rev", rev, "--build", "0050", "--system",
                                "resident", "--target", "LC", "--size", "20000"}),
                      ZelFWDLCtrl::kBlockResident);
        // The controller is driven by hand here, without a worker, so that no loader poll slips in
        // before the cancel. The count bounds the loop if blocks are refused again and again.
        for (int i = 0; i < 1000 && c.GetBytesDone() < c.GetFileSize(); ++i) {
            unsigned long accepted = 0;
            const ZelFWResult r = c.WriteBlock(accepted);
            // A refused block is tolerated and tried again in the next turn; any other negative
            // result ends the test at once.
            ASSERT_TRUE(r >= 0 || r == ZELFW_E_DL_BLOCK) << r;
        }
        ASSERT_EQ(c.GetBytesDone(), c.GetFileSize());
        const std::string flashed = "resident=" + rev + "/0050";
        if (k.Finished) {
            // Waits by asking the simulator, not the controller, so the controller still does not
            // know that the flash is complete when Abort is called.
            ASSERT_TRUE(testproc::WaitFor(
                [&] { return Show("lab", "DE10000003").find(flashed) != std::string::npos; }));
        }
        // Returns 0 both ways. Abort has to find out the loader's state itself and then either
        // close the unit as succeeded or reset the loader and mark the unit as cancelled.
        EXPECT_EQ(c.Abort(), 0);
        EXPECT_EQ(c.GetAborted(), !k.Finished);
        EXPECT_EQ(c.GetSucceeded(), k.Finished);
        // The bitwise or binds tighter than the conditional, so the second value is 0x8 | 0x10000
        // = 0x10008, and 0x38 stands alone for the finished case.
        EXPECT_EQ(module->ModInfo, k.Finished ? 0x38 : 0x8 | 0x10000);
        // The search covers the whole report of the test, not just this case. It works because the
        // finished case comes first; in the other order the cancel line would still be found in
        // the finished case.
        const bool cancelled =
            Report().find("Update of Resident firmware on K1322A:DE10000003 canceled") != std::string::npos;
        EXPECT_EQ(cancelled, !k.Finished);
        // A flash still under way is stopped by the reset: the module keeps what it had.
        EXPECT_EQ(Show("lab", "DE10000003").find(flashed) != std::string::npos, k.Finished);
    }
    ASSERT_TRUE(s_Sim->ControlOk("lab flashrate DE10000003 0"));
}

TEST_F(Download, FileThatShrinksOrVanishesEndsItsUnit) {
    struct Case {
        const char* Name;
        bool Remove;
        ZelFWResult Expected;
    };
    // Each change to the file has its own result: a file cut short gives a short read, a removed
    // one the system's "no such file" error.
    const Case cases[] = {{"shrink", false, ZELFW_E_SHORT_READ}, {"vanish", true, ZelFWSystemError(ENOENT)}};
    ZelFWModule* module = Module(s_Line, "K1600A:JP40000001");
    ASSERT_NE(module, nullptr);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.Name);
        const std::string file =
            Firmware(std::string("K1600A-") + k.Name + ".fw",
                     {"module", "--type", "K1600A", "--rev", "F.01.04", "--build", "0014", "--system",
                      "resident", "--target", "CE", "--size", "60000"});
        ZelFWDLCtrl c(module, file, ZelFWDLCtrl::kBlockResident);
        bool changed = false;
        // The file is changed at the first update, when the controller has already measured it and
        // work is under way. Its 60000 bytes over the serial line leave most of the data still to
        // be read at that point.
        RunUnits({&c}, [&](ZelFWDLWorkerThread&, ZelFWDLCtrl*, const TDLProgress&) {
            if (!changed) {
                changed = true;
                // An open descriptor can still read a file after unlink, so the expected ENOENT
                // means that the path is looked up again during the download.
                if (k.Remove) {
                    ::unlink(file.c_str());
                } else {
                    ASSERT_EQ(::truncate(file.c_str(), 10000), 0);
                }
            }
        });
        EXPECT_EQ(c.m_lResult, k.Expected);
        EXPECT_FALSE(c.GetSucceeded());
        EXPECT_FALSE(c.GetIsOpen());
    }
    // A FIFO in the firmware's place is refused at once instead of blocking the worker.
    const std::string fifo = s_Root + "/K1600A-fifo.fw";
    // Opening a FIFO for reading normally waits until someone opens it for writing, and nobody
    // does so here. Without the refusal the worker would hang and RunUnits would not return.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ZelFWDLCtrl c(module, fifo, ZelFWDLCtrl::kBlockResident);
    RunUnits({&c});
    EXPECT_EQ(c.m_lResult, ZELFW_E_FILE_OPEN);
}

TEST_F(Download, SimulationSendsTheCommandsButNoData) {
    ZelFWModule* module = Module(s_Lab, "K1400A:DE10000004");
    ASSERT_NE(module, nullptr);
    module->ModInfo = 0;
    const std::string before = Show("lab", "DE10000004");
    ZelFWDLCtrl c(
        module,
        Firmware("K1400A-sim.fw", {"module", "--type", "K1400A", "--rev", "D.00.40", "--build", "0040",
                                   "--system", "resident", "--target", "LC", "--size", "12000"}),
        ZelFWDLCtrl::kBlockResident);
    // Has to be set before the run. The unit then goes through its steps and ends as a success.
    c.m_bSimulate = true;
    auto logs = RunUnits({&c});
    EXPECT_EQ(c.m_lResult, 0);
    EXPECT_TRUE(c.GetSucceeded());
    // The same bits as after a real download, so ModInfo alone does not tell a simulated run from
    // a real one; the module's unchanged revision does.
    EXPECT_EQ(module->ModInfo, 0x38);
    EXPECT_TRUE(logs[&c].Monotonic);
    EXPECT_EQ(Show("lab", "DE10000004"), before);
}

TEST_F(Download, ModuleThatLeavesMidwayEndsItsUnit) {
    ZelFWModule* module = Module(s_Lab, "K1322A:DE10000003");
    ASSERT_NE(module, nullptr);
    ZelFWDLCtrl c(
        module,
        Firmware("K1322A-gone.fw", {"module", "--type", "K1322A", "--rev", "C.00.11", "--build", "0011",
                                    "--system", "resident", "--target", "LC", "--size", "300000"}),
        ZelFWDLCtrl::kBlockResident);
    bool removed = false;
    // The module is removed at the first update. The 300000 bytes make sure that there is still
    // much to send at that moment.
    RunUnits({&c}, [&](ZelFWDLWorkerThread&, ZelFWDLCtrl*, const TDLProgress&) {
        if (!removed) {
            removed = true;
            s_Sim->ControlOk("lab remove DE10000003");
        }
    });
    EXPECT_TRUE(removed);
    // Any negative result will do. The exact code depends on which command was under way when the
    // module left, so the test does not fix it.
    EXPECT_LT(c.m_lResult, 0);
    EXPECT_FALSE(c.GetSucceeded());
    EXPECT_NE(Report().find("Module K1322A:DE10000003 encountered an error"), std::string::npos);
}

} // namespace

namespace {

TEST_F(Download, SilenceDuringTheTransferEndsThatUnitOnly) {
    ZelFWModule* silent = Module(s_Lab, "K1400A:DE10000004");
    ZelFWModule* other = Module(s_Line, "K1600A:JP40000001");
    ASSERT_TRUE(silent != nullptr && other != nullptr);
    ZelFWDLCtrl a(
        silent,
        Firmware("K1400A-silent.fw", {"module", "--type", "K1400A", "--rev", "D.00.50", "--build", "0050",
                                      "--system", "resident", "--target", "LC", "--size", "300000"}),
        ZelFWDLCtrl::kBlockResident);
    ZelFWDLCtrl b(
        other,
        Firmware("K1600A-busy.fw", {"module", "--type", "K1600A", "--rev", "F.01.05", "--build", "0015",
                                    "--system", "resident", "--target", "CE", "--size", "20000"}),
        ZelFWDLCtrl::kBlockResident);
    bool silenced = false;
    RunUnits({&a, &b}, [&](ZelFWDLWorkerThread&, ZelFWDLCtrl* c, const TDLProgress&) {
        // Waits for an update of the unit that is to fail, so its transfer has begun when the
        // silence starts. The silence covers the whole instrument named lab; the other unit is on
        // the serial instrument and has to finish normally.
        if (!silenced && c == &a) {
            silenced = true;
            s_Sim->ControlOk("lab silence on");
        }
    });
    EXPECT_TRUE(silenced);
    EXPECT_LT(a.m_lResult, 0);
    EXPECT_FALSE(a.GetSucceeded());
    EXPECT_EQ(b.m_lResult, 0);
    EXPECT_NE(Show("line", "JP40000001").find("resident=F.01.05/0015"), std::string::npos);
    EXPECT_NE(Report().find("Module K1400A:DE10000004 encountered an error"), std::string::npos);
}

TEST_F(Download, CanSlaveThatNeverReachesItsUpdateModeFails) {
    ZelFWModule* cap = nullptr;
    ASSERT_EQ(s_Lab->GetCAP(cap), 0);
    ZelFWModule* slave = Module(s_Lab, "K4200A:CS00000002");
    ASSERT_TRUE(cap != nullptr && slave != nullptr);
    // Makes the simulated slave stay away after it has been switched, so the unit has to give up
    // in its first transfer, before any data is sent.
    ASSERT_TRUE(s_Sim->ControlOk("lab noreturn CS00000002 on"));
    slave->ModInfo = 0;
    ZelFWDLCtrlCAN can(
        slave, cap,
        Firmware("K4200A-slave.fw", {"module", "--type", "K4200A", "--rev", "T.02.00", "--build", "0200",
                                     "--system", "slave", "--target", "LC", "--size", "8000"}),
        ZelFWDLCtrl::kBlockCanSlave);
    RunUnits({&can});
    EXPECT_LT(can.m_lResult, 0);
    EXPECT_FALSE(can.GetSucceeded());
    EXPECT_FALSE(can.GetSwapped());
    // 0x100 is the succeeded bit in the slave's group. The other bits are left open here.
    EXPECT_EQ(slave->ModInfo & 0x100, 0);
    // After the failure the controller must answer with the slave again and not with the access
    // point it was also given.
    EXPECT_EQ(can.GetModule(), slave);
}

TEST_F(Download, ControlModuleThatIsNotThereFailsItsUnit) {
    ZelFWModule* cap = nullptr;
    // The serial instrument has an access point, but the scenario gives it no control module,
    // which is what makes the preparation fail.
    ASSERT_EQ(s_Line->GetCAP(cap), 0);
    ASSERT_NE(cap, nullptr);
    cap->ModInfo = 0;
    ZelFWDLCtrlTessaro control(
        cap,
        Firmware("G1500A-none.bin", {"control", "--product", "G1500A", "--rev", "1.05.00", "--size", "3000"}),
        ZelFWDLCtrl::kBlockControl);
    // With no control module to name, the unit falls back to the identifier of the module it was
    // made with, and the error line in the report uses it too.
    EXPECT_EQ(control.GetMTDID(), cap->GetModuleID());
    RunUnits({&control});
    EXPECT_EQ(control.m_lResult, ZELFW_E_CM_PREPARE);
    // Ended without success; it never started.
    EXPECT_EQ(cap->ModInfo, 0x400);
    EXPECT_NE(Report().find("Module " + cap->GetModuleID() + " encountered an error"), std::string::npos);
}

TEST_F(Download, LoaderThatNeverBecomesIdleEndsItsUnit) {
    // A flash rate of one byte per second keeps the loader busy for hours after the last block; the
    // owner's limit of 3 s ends the unit as hung.
    ZelFWModule* module = Module(s_Lab, "K1400A:DE10000004");
    ASSERT_NE(module, nullptr);
    // The rate is not set back at the end, because the simulator goes away with the test.
    ASSERT_TRUE(s_Sim->ControlOk("lab flashrate DE10000004 1"));
    ZelFWDLCtrl c(
        module,
        Firmware("K1400A-slow.fw", {"module", "--type", "K1400A", "--rev", "D.00.60", "--build", "0060",
                                    "--system", "resident", "--target", "LC", "--size", "20000"}),
        ZelFWDLCtrl::kBlockResident);
    // The empty braces stand for no hook, which RunUnits checks for before it calls one. The 3 is
    // the busy limit in seconds, the first of the three limits.
    RunUnits({&c}, {}, 3);
    EXPECT_EQ(c.m_lResult, ZelFWSystemError(ETIMEDOUT));
    EXPECT_FALSE(c.GetSucceeded());
    EXPECT_FALSE(c.GetIsOpen());
    EXPECT_NE(Report().find("Module K1400A:DE10000004 did not finish loading the firmware"),
              std::string::npos);
}

TEST_F(Download, LoaderStillWaitingForDataAfterTheLastByteEndsItsUnit) {
    // The file lacks its last bytes, as a loader lacks what a broken link dropped: every byte is sent,
    // yet the loader keeps receiving. The owner's limit of 3 s ends the unit instead of a wait without
    // end, and the report says why.
    ZelFWModule* module = Module(s_Lab, "K1400A:DE10000004");
    ASSERT_NE(module, nullptr);
    const std::string file =
        Firmware("K1400A-short.fw", {"module", "--type", "K1400A", "--rev", "D.00.61", "--build", "0061",
                                     "--system", "resident", "--target", "LC", "--size", "20000"});
    // The file is cut by 100 bytes before the controller is made, so the controller counts the
    // shorter size as the whole file and reaches its end, while the loader still waits for the
    // rest.
    std::filesystem::resize_file(file, std::filesystem::file_size(file) - 100);
    ZelFWDLCtrl c(module, file, ZelFWDLCtrl::kBlockResident);
    // The busy limit stays 0 and the 3 goes to the starved limit. The result is the same ETIMEDOUT
    // as for a loader that stays busy, so the line in the report is what tells the two apart.
    RunUnits({&c}, {}, 0, 3);
    EXPECT_EQ(c.m_lResult, ZelFWSystemError(ETIMEDOUT));
    EXPECT_FALSE(c.GetSucceeded());
    EXPECT_FALSE(c.GetIsOpen());
    EXPECT_NE(Report().find("Module K1400A:DE10000004 did not receive the whole firmware file"),
              std::string::npos);
}

TEST_F(Download, AbortBeforeTheFirstStepCancelsWithoutTouchingModInfo) {
    ZelFWModule* module = Module(s_Lab, "K1400A:DE10000004");
    ZelFWModule* slave = Module(s_Lab, "K4100A:CS00000001");
    ZelFWModule* cap = nullptr;
    ASSERT_EQ(s_Lab->GetCAP(cap), 0);
    ASSERT_TRUE(module != nullptr && slave != nullptr && cap != nullptr);
    module->ModInfo = 0;
    slave->ModInfo = 0;
    ZelFWDLCtrl plain(
        module,
        Firmware("K1400A-never.fw", {"module", "--type", "K1400A", "--rev", "D.00.70", "--build", "0070",
                                     "--system", "resident", "--target", "LC", "--size", "9000"}),
        ZelFWDLCtrl::kBlockResident);
    ZelFWDLCtrlCAN can(
        slave, cap,
        Firmware("K4100A-never.fw", {"module", "--type", "K4100A", "--rev", "S.03.00", "--build", "0300",
                                     "--system", "slave", "--target", "LC", "--size", "9000"}),
        ZelFWDLCtrl::kBlockCanSlave);
    // Written by the callback without a lock, and read after WaitFor has returned and the worker
    // is gone.
    std::vector<ZelFWDLCtrl*> done;
    bool threadDone = false;
    {
        ZelFWDLWorkerThread worker(true, false);
        worker.OnDLCtrlDone = [&](ZelFWDLWorkerThread*, ZelFWDLCtrl* c) { done.push_back(c); };
        worker.OnThreadDone = [&](ZelFWDLWorkerThread*) { threadDone = true; };
        ASSERT_EQ(worker.AddUnitOfWork(&plain, false), 0);
        ASSERT_EQ(worker.AddUnitOfWork(&can, false), 0);
        // The abort comes while both units are queued and none has been stepped. Resume is still
        // needed after it, so that the thread runs, reports each unit as done and ends by itself
        // without a Terminate.
        worker.Abort();
        worker.Resume();
        worker.WaitFor();
        EXPECT_TRUE(worker.GetFinished());
    }
    EXPECT_TRUE(threadDone);
    // The cancelled units are reported in the order in which they were added, each once.
    EXPECT_EQ(done, (std::vector<ZelFWDLCtrl*>{&plain, &can}));
    // The two controllers have different types, so the casts give the list one common pointer
    // type.
    for (ZelFWDLCtrl* c : {static_cast<ZelFWDLCtrl*>(&plain), static_cast<ZelFWDLCtrl*>(&can)}) {
        EXPECT_TRUE(c->GetAborted());
        EXPECT_EQ(c->m_lResult, 0);
        // Neither a started bit nor the cancel bit 0x10000 may be set. That differs from a cancel
        // in the middle of a download, which leaves both; here the result lies in GetAborted and
        // the report line.
        EXPECT_EQ(c->GetModule()->ModInfo, 0);
        EXPECT_NE(Report().find("Update of " + c->GetSystemName() + " firmware on " + c->GetModuleID() +
                                " canceled"),
                  std::string::npos);
    }
}

TEST_F(Download, ControlModuleThatRefusesPiecesOrItsFinish) {
    // Each block of the control module goes out as two pieces. One piece refused in the middle (as when
    // its reply is lost) is sent again alone, so the control module gets exactly the announced image; a
    // module that refuses every piece ends the unit after the settings' stall limit, with a line that
    // names the module and the command; a refused finish is reported once.
    struct Case {
        const char* Name;
        const char* Refuse;
        bool AtVerify; // else after the first block
        ZelFWResult Expected;
        std::string Line; // once in the case's report; empty: no error line at all
    };
    std::string finishText;
    // The text is asked from the reporter, so the expected line follows its wording instead of
    // repeating it in the test.
    ZelFWReporter::ErrorText(ZELFW_E_CM_FINISH, finishText);
    const Case cases[] = {
        {"once", "FILE:DATA 2", false, 0, ""},
        {"always", "FILE:DATA", false, ZELFW_E_CM_BLOCK, "Module G1500A:TS00000001 refused FILE:DATA"},
        {"finish", "~EVN", true, ZELFW_E_CM_FINISH,
         "Module G1500A:TS00000001 encountered an error: " + finishText},
    };
    ZelFWModule* cap = nullptr;
    ASSERT_EQ(s_Lab->GetCAP(cap), 0);
    ASSERT_NE(cap, nullptr);
    // Written before any worker is made. RunUnits passes 0 for the stall limit here, so the 2
    // seconds from the settings apply and the case that refuses every piece ends quickly.
    ASSERT_EQ(
        ZelFWConfig::Instance()->WriteIniString(zelfwini::kSecGeneral, zelfwini::kKeyLoaderStallLimit, "2"),
        0);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.Name);
        // After the last case's reboot the control module needs a moment before it answers again.
        ASSERT_TRUE(testproc::WaitFor([&] {
            bool has = false;
            return cap->HasTessaro(1000, has, true) >= 0 && has;
        }));
        cap->ModInfo = 0;
        // The cases share one report file, and the error line must appear exactly once in each.
        // Only the text after this position belongs to the current case.
        const std::size_t before = Report().size();
        const bool succeeds = k.Expected == 0;
        // k is a reference into the array, so the pointer difference is its index: the cases get
        // 1.06.00, 1.07.00 and 1.08.00. A loop over copies would break this. Separate revisions
        // keep an earlier case's success from passing for a later one.
        const std::string rev = std::string("1.0") + std::to_string(6 + (&k - cases)) + ".00";
        ZelFWDLCtrlTessaro control(
            cap,
            Firmware(std::string("G1500A-") + k.Name + ".bin",
                     {"control", "--product", "G1500A", "--rev", rev, "--size", "3000"}),
            ZelFWDLCtrl::kBlockControl);
        bool refused = false;
        RunUnits({&control}, [&](ZelFWDLWorkerThread&, ZelFWDLCtrl*, const TDLProgress& p) {
            // The refusal is switched on during the run: after the first accepted bytes for the
            // data pieces, or once the unit verifies for the finish command. The latter lets the
            // whole image through first.
            if (!refused && (k.AtVerify ? p.Phase == dlpVerifying : p.UnitBytesDone > 0)) {
                refused = true;
                s_Sim->ControlOk(std::string("lab refuse DE10000001 ") + k.Refuse);
            }
        });
        ASSERT_TRUE(s_Sim->ControlOk("lab refuse DE10000001 off"));
        // Makes sure that the refusal was switched on at all. Otherwise the case that expects
        // success would pass without having tested a repeated piece.
        EXPECT_TRUE(refused);
        EXPECT_EQ(control.GetSucceeded(), succeeds);
        EXPECT_EQ(control.m_lResult, k.Expected);
        // 0x600 is started and ended (0x200 + 0x400) without the succeeded bit 0x800. Even a
        // refused finish, after the complete image, does not count as success.
        EXPECT_EQ(cap->ModInfo, succeeds ? 0xE00 : 0x600);
        EXPECT_EQ(s_Sim->Control("lab control").find(rev) != std::string::npos, succeeds)
            << s_Sim->Control("lab control");
        const std::string report = Report().substr(before);
        if (k.Line.empty()) {
            EXPECT_EQ(report.find("encountered an error"), std::string::npos) << report;
        } else {
            const auto first = report.find(k.Line);
            EXPECT_NE(first, std::string::npos) << report;
            // Looks for a second copy behind the first. If there was no first one, npos + 1 wraps
            // round to 0 and the search covers the whole text again without a hit, so just the
            // check above fails.
            EXPECT_EQ(report.find(k.Line, first + 1), std::string::npos) << report;
        }
    }
    // The settings object is shared by the whole process and the fixture does not reset it, so a
    // usual limit is written back for the tests that follow.
    ASSERT_EQ(
        ZelFWConfig::Instance()->WriteIniString(zelfwini::kSecGeneral, zelfwini::kKeyLoaderStallLimit, "120"),
        0);
}

// The two cases separate a loader that fails after the start from one that fails before it. The
// Started flag of a case decides whether the report must have both the start and the end line, or
// neither.
TEST_F(Download, LoaderThatRefusesTheResetOrStopsEndsItsUnitAtOnce) {
    // A loader that stops without an error while data is still to be sent takes no more of it: the unit
    // ends at once (not at the busy limit) and says why. A refused reset ends the unit before it
    // started: the report has neither a start nor an end line for it.
    struct Case {
        const char* Name;
        const char* Fault;
        const char* Clear;
        ZelFWResult Expected;
        const char* Line;
        bool Started;
    };
    const std::string id = "K1400A:DE10000004";
    const Case cases[] = {
        {"halt", "loaderhalt DE10000004 on", "loaderhalt DE10000004 off", ZELFW_E_DL_BLOCK,
         "stopped its loader without an error", true},
        {"rset", "refuse DE10000004 LOAD:RSET", "refuse DE10000004 off", ZELFW_E_LOAD_RSET,
         "encountered an error", false},
    };
    ZelFWModule* module = Module(s_Lab, id);
    ASSERT_NE(module, nullptr);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.Name);
        // The fault is in place before the run, so the very first command to the loader already
        // meets it. It is cleared right after the run and before the checks, so the next case
        // starts with a module that works normally.
        ASSERT_TRUE(s_Sim->ControlOk(std::string("lab ") + k.Fault));
        const std::size_t before = Report().size();
        ZelFWDLCtrl c(module,
                      Firmware(std::string("K1400A-") + k.Name + ".fw",
                               {"module", "--type", "K1400A", "--rev", "D.00.80", "--build", "0080",
                                "--system", "resident", "--target", "LC", "--size", "20000"}),
                      ZelFWDLCtrl::kBlockResident);
        RunUnits({&c});
        ASSERT_TRUE(s_Sim->ControlOk(std::string("lab ") + k.Clear));
        EXPECT_EQ(c.m_lResult, k.Expected);
        EXPECT_FALSE(c.GetSucceeded());
        // Not all bytes may have gone out, which shows that the unit gave up during the transfer
        // or before it and not in the wait after the last byte.
        EXPECT_LT(c.GetBytesDone(), c.GetFileSize());
        const std::string report = Report().substr(before);
        EXPECT_NE(report.find("Module " + id + " " + k.Line), std::string::npos) << report;
        const auto start = report.find("Update of Resident firmware on " + id + " started");
        const auto end = report.find("Update of Resident firmware on " + id + " failed");
        EXPECT_EQ(start != std::string::npos, k.Started) << report;
        EXPECT_EQ(end != std::string::npos, k.Started) << report;
        // When both lines are there the start must come first. Without an end line there is no
        // order to check.
        EXPECT_TRUE(end == std::string::npos || start < end);
    }
}

} // namespace
