// An update of a simulated instrument with one fault injected at one step, for a table of (fault, step)
// rows: the run must end with the right exit code, leave every module on its old firmware or on the new
// one verified, tell the truth in summary, report and history, leave no server behind and keep the
// settings; a second update must then finish the job. The bounded table runs with the suite; the full
// one (every state and every point of a download, against every fault) with TARVO_RELIABILITY_FULL=1,
// row by row through scripts/reliability-table.sh. Every row prints one line "FAULTROW {json}" with what
// it ended in, for the table in the docs.

#include "FaultHarness.hpp"

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

using namespace mlift::test;
using nlohmann::json;

namespace {

enum class Fault { Drop, Silence, Garbage, LoaderError, NoReturn, KillServer, KillMlift, InterruptMlift };

const char* FaultName(Fault f) {
    switch (f) {
    case Fault::Drop:
        return "LinkDropped";
    case Fault::Silence:
        return "Silent";
    case Fault::Garbage:
        return "Garbage";
    case Fault::LoaderError:
        return "LoaderError";
    case Fault::NoReturn:
        return "NeverComesBack";
    case Fault::KillServer:
        return "ServerKilled";
    case Fault::KillMlift:
        return "MliftKilled";
    case Fault::InterruptMlift:
        return "MliftInterrupted";
    }
    return "?";
}

// A study of one row can move its fault in time, for an outcome that depends on where the fault lands
// (the table itself runs without them): TARVO_FAULT_DELAY_MS waits that long after the step before the
// fault, TARVO_FAULT_SILENCE_MS is how long a silence lasts (12 s), and TARVO_FAULT_NO_RECOVERY=1 leaves
// out the second update, for loops that look only at the end of the first.
int EnvInt(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != 0 ? std::atoi(value) : fallback;
}

// Where the fault strikes: when mlift announces a state of an instrument, or when a row of a system
// ("main", "resident", "can", "control") reaches a share of its download (1: after the loader reset and
// the first block, 50: the middle, 95: before the last status poll). The fault hits that instrument: "lab"
// on the LAN, or "ce" on its serial line.
struct Step {
    std::string Name;
    std::string State;  // a "state" event, or empty
    std::string System; // a "row" event of this system
    int Percent = 0;
    std::string Instrument = "lab";
};

struct Case {
    Fault What;
    Step When;
    std::set<int> Codes; // exit codes that tell the truth for this fault
};

// The module a module-level fault hits: the serial instrument's module, a CAN slave while slaves load,
// otherwise the access point (also while the control module behind it loads).
std::string Target(const Step& s) {
    if (s.Instrument == "ce") {
        return "JP40000001";
    }
    const bool can = s.System == "can" || s.State.find("CanSlave") != std::string::npos;
    return can ? "CS20000001" : "DE20000001";
}

std::vector<json> Lines(const std::string& text) {
    std::vector<json> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) {
            lines.push_back(json::parse(line, nullptr, false)); // a torn line shows as discarded
        }
    }
    return lines;
}

bool Reached(const std::vector<json>& lines, const Step& s) {
    for (const auto& j : lines) {
        if (j.is_discarded()) {
            continue;
        }
        if (j.value("instrument", "") != s.Instrument) {
            continue;
        }
        if (!s.State.empty() && j.value("event", "") == "state" && j.value("state", "") == s.State) {
            return true;
        }
        if (!s.System.empty() && j.value("event", "") == "row" && j.value("system", "") == s.System &&
            j.value("result", "") == "RUNNING" && j.value("progress", 0.0) >= s.Percent) {
            return true;
        }
    }
    return false;
}

// One module as the simulator sees it: "ok id=K2100A:DE20000001 present=1 boot=0 main=A.01.00/0100 ...".
struct SimModule {
    bool Present = false;
    bool Boot = false;
    std::string Main, Resident;
};

SimModule Show(tarvo::sim::SimProcess& sim, const std::string& instrument, const std::string& serial) {
    SimModule m;
    std::istringstream in(sim.Control(instrument + " show " + serial));
    std::string word;
    while (in >> word) {
        const auto eq = word.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        const std::string key = word.substr(0, eq), value = word.substr(eq + 1);
        if (key == "present") {
            m.Present = value == "1";
        } else if (key == "boot") {
            m.Boot = value != "0";
        } else if (key == "main") {
            m.Main = value.substr(0, value.find('/'));
        } else if (key == "resident") {
            m.Resident = value.substr(0, value.find('/'));
        }
    }
    return m;
}

// The lab's firmware before and after: every module has a main and a resident file, a CAN slave one file
// for its main system.
struct Revisions {
    const char* Instrument;
    const char* Serial;
    const char* OldMain;
    const char* NewMain;
    const char* OldResident;
    const char* NewResident; // null: no file for that system
};
const Revisions kRevisions[] = {
    {"lab", "DE20000001", "A.01.00", "A.01.01", "A.00.10", "A.00.11"},
    {"lab", "DE20000002", "B.02.10", "B.02.11", "B.01.05", "B.01.06"},
    {"lab", "CS20000001", "D.01.03", "D.01.04", "D.00.01", nullptr},
    {"lab", "CS20000002", "D.02.00", "D.02.01", "D.00.01", nullptr},
    {"ce", "JP40000001", "F.01.07", "F.01.08", "F.01.00", "F.01.01"},
};
const char* kOldControl = "1.04.00";
const char* kNewControl = "1.04.01";

// The control module's revision as the simulator sees it ("ok product=G1500A serial=... revision=1.04.00").
std::string ControlRevision(tarvo::sim::SimProcess& sim) {
    const std::string answer = sim.Control("lab control");
    const auto at = answer.find("revision=");
    return at == std::string::npos ? answer : answer.substr(at + 9, answer.find(' ', at) - at - 9);
}

// For the test's name and messages instead of a dump of bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << FaultName(c.What) << " at " << c.When.Name;
}

// A row that succeeded put the new firmware on the module. New firmware under any other result is only
// true of a row that failed and says why (its revision could not be read back, say): never of one that
// claims it was cancelled or did not start.
void ExpectRowTellsTheTruth(const json& row, bool moduleHasNew, const std::string& what) {
    const std::string result = row["result"];
    if (result == "SUCCEEDED") {
        EXPECT_TRUE(moduleHasNew) << what << row.dump();
    } else if (moduleHasNew) {
        EXPECT_EQ(result, "FAILED") << what << row.dump();
    }
}

// What a row ended in, for the machine-readable line: the exit codes of the run and of the recovery, and
// the results of the summary's rows by system.
struct Outcome {
    int Code = -100;     // -100: the row never got as far as injecting its fault
    int Recovery = -100; // the second update's exit code
    std::map<std::string, std::set<std::string>> Systems; // result -> systems with rows of that result
};

class FaultHarness : public ::testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite() {
        std::string error;
        ASSERT_TRUE(FaultLab::Setup(error)) << error;
    }

    void SetUp() override {
        static int n = 0;
        m_Home = FaultLab::Root() + "/fault-" + std::to_string(++n) + "/";
        ASSERT_EQ(RunProgram({"/bin/mkdir", "-p", m_Home}), 0);
        ::setenv("MLIFT_HOME", m_Home.c_str(), 1);
        std::ofstream(m_Home + "Mlift.ini") << "[General]\nFwFilesPath=" << FaultLab::Firmware() << "/\n";
        std::string error;
        m_Sim = testrig::StartLab(kFaultLab, error);
        ASSERT_TRUE(m_Sim) << error;
        ASSERT_EQ(RunMlift({"instruments", "add", "lab", m_Sim->Find("lab")->address}, 60), 0);
        ASSERT_EQ(RunMlift({"instruments", "add", "ce", m_Sim->Find("ce")->com}, 60), 0);
    }

    void TearDown() override {
        if (m_Sim) {
            m_Sim->Stop();
        }
        // Servers of an earlier case must not count against the next one.
        for (pid_t pid : ServersOf(RegistryDir())) {
            ::kill(pid, SIGKILL);
        }
        const Case& c = GetParam();
        json systems = json::object();
        for (const auto& [result, names] : m_Outcome.Systems) {
            systems[result] = names;
        }
        const json line{{"fault", FaultName(c.What)},     {"step", c.When.Name},
                        {"passed", !HasFailure()},        {"exit", m_Outcome.Code},
                        {"recovery", m_Outcome.Recovery}, {"rows", systems}};
        std::printf("FAULTROW %s\n", line.dump().c_str());
        std::fflush(stdout);
    }

    static std::string RegistryDir() { return FaultLab::Registry(); }

    int RunMlift(const std::vector<std::string>& args, int seconds) {
        return WaitFor(SpawnMlift(args, m_Home + "out", m_Home + "err"), seconds);
    }

    // The server of one instrument: the serial one holds its pseudo-terminal, the LAN one does not.
    std::vector<pid_t> ServersOfInstrument(const std::string& instrument) {
        const std::string pty = m_Sim->Find("ce")->ptyPath;
        std::vector<pid_t> found;
        for (pid_t pid : ServersOf(RegistryDir())) {
            if (tarvo::reliability::HoldsFile(pid, pty) == (instrument == "ce")) {
                found.push_back(pid);
            }
        }
        return found;
    }

    void Inject(Fault f, const Step& s, pid_t mlift) {
        const std::string target = Target(s);
        const std::string& inst = s.Instrument;
        switch (f) {
        case Fault::Drop:
            EXPECT_TRUE(m_Sim->ControlOk(inst + " drop"));
            break;
        case Fault::Silence:
            // Long enough for the link to give up on the instrument, then it speaks again.
            EXPECT_TRUE(m_Sim->ControlOk(inst + " silence on"));
            std::this_thread::sleep_for(std::chrono::milliseconds(EnvInt("TARVO_FAULT_SILENCE_MS", 12000)));
            EXPECT_TRUE(m_Sim->ControlOk(inst + " silence off"));
            break;
        case Fault::Garbage:
            EXPECT_TRUE(m_Sim->ControlOk(inst + " garbage 64"));
            break;
        case Fault::LoaderError:
            EXPECT_TRUE(m_Sim->ControlOk(inst + " loadererror " + target + " 3"));
            break;
        case Fault::NoReturn:
            EXPECT_TRUE(m_Sim->ControlOk(inst + " noreturn " + target + " on"));
            break;
        case Fault::KillServer:
            for (pid_t pid : ServersOfInstrument(inst)) {
                ::kill(pid, SIGKILL);
            }
            break;
        case Fault::KillMlift:
            ::kill(mlift, SIGKILL);
            break;
        case Fault::InterruptMlift:
            ::kill(mlift, SIGINT);
            break;
        }
    }

    // The faults that stay in the simulator are lifted before the second update.
    void Lift(Fault f, const Step& s) {
        if (f == Fault::LoaderError) {
            EXPECT_TRUE(m_Sim->ControlOk(s.Instrument + " loadererror " + Target(s) + " 0"));
        }
        if (f == Fault::NoReturn) {
            EXPECT_TRUE(m_Sim->ControlOk(s.Instrument + " noreturn " + Target(s) + " off"));
        }
    }

    std::string m_Home;
    std::unique_ptr<tarvo::sim::SimProcess> m_Sim;
    Outcome m_Outcome;
};

TEST_P(FaultHarness, EndsInAStateThatIsTrueAndRecoverable) {
    const Case& c = GetParam();
    const std::string iniBefore = ReadFile(m_Home + "Mlift.ini");

    const std::vector<std::string> update{"--json", "--control-module", "update", "lab", "ce"};
    const pid_t pid = SpawnMlift(update, m_Home + "out", m_Home + "err");
    ASSERT_GT(pid, 0);
    bool reached = false;
    for (int i = 0; i < 2400 && !reached; ++i) { // the whole fault-free run takes well under 2 minutes
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        reached = Reached(Lines(ReadFile(m_Home + "out")), c.When);
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            FAIL() << "mlift ended before the step\n" << ReadFile(m_Home + "out") << ReadFile(m_Home + "err");
        }
    }
    ASSERT_TRUE(reached) << ReadFile(m_Home + "out");
    std::this_thread::sleep_for(std::chrono::milliseconds(EnvInt("TARVO_FAULT_DELAY_MS", 0)));
    Inject(c.What, c.When, pid);

    // A module that never comes back is waited for three minutes before its row fails.
    const int code = WaitFor(pid, c.What == Fault::NoReturn ? 420 : 240);
    const std::string out = ReadFile(m_Home + "out"), err = ReadFile(m_Home + "err");
    m_Outcome.Code = code;
    ASSERT_NE(code, -1) << "mlift hung\n" << out << err;
    EXPECT_TRUE(c.Codes.count(code) == 1) << "exit code " << code << "\n" << out << err;

    const auto lines = Lines(out);
    ASSERT_FALSE(lines.empty());
    ASSERT_EQ(lines.front().value("event", ""), "plan");
    const std::size_t planned = lines.front()["rows"].size();
    const auto history = Lines(ReadFile(m_Home + "FWReport.history.jsonl"));
    for (const auto& h : history) {
        EXPECT_FALSE(h.is_discarded()) << "a torn history record";
    }

    std::map<std::string, json> rowOf; // "serial system" -> summary row
    if (c.What == Fault::KillMlift) {
        // Killed outright: nothing more can be written, but what was written stays whole.
        EXPECT_LE(history.size(), planned);
    } else {
        const json& summary = lines.back();
        ASSERT_EQ(summary.value("event", ""), "summary") << out << err;
        EXPECT_EQ(summary["exit_code"], code);
        // An interrupt after the last download has nothing left to cancel and the run ends normally.
        EXPECT_EQ(summary["cancelled"], code == 3);
        ASSERT_EQ(summary["rows"].size(), planned);
        bool allVerified = true;
        for (const auto& row : summary["rows"]) {
            const std::string result = row["result"];
            EXPECT_TRUE(result == "SUCCEEDED" || result == "FAILED" || result == "CANCELED" ||
                        result == "NOT STARTED")
                << row.dump();
            if (result == "SUCCEEDED") {
                EXPECT_EQ(row["verified"], true) << row.dump();
            } else if (result == "FAILED") {
                EXPECT_FALSE(row.value("message", "").empty()) << "a failed row says why: " << row.dump();
            }
            allVerified = allVerified && result == "SUCCEEDED" && row["verified"] == true;
            m_Outcome.Systems[result].insert(row["system"].get<std::string>());
            const std::string module = row["module"];
            rowOf[module.substr(module.find(':') + 1) + " " + row["system"].get<std::string>()] = row;
        }
        EXPECT_EQ(code == 0, allVerified) << out;
        EXPECT_EQ(history.size(), planned) << "one history record per row";
        EXPECT_NE(ReadFile(m_Home + "FWReport.txt").find("End of update"), std::string::npos);
    }

    EXPECT_EQ(ServersLeftAfter(RegistryDir(), 10), std::vector<pid_t>{}) << "a TarvoServer was left";
    EXPECT_EQ(ReadFile(m_Home + "Mlift.ini"), iniBefore);

    // Every module on its old firmware or on the new one, the new one only where the row says so; and
    // back in its main system unless mlift was killed or the module never returns.
    Lift(c.What, c.When);
    const bool leftInResident = c.What == Fault::KillMlift || c.What == Fault::NoReturn;
    for (const auto& r : kRevisions) {
        const SimModule m = Show(*m_Sim, r.Instrument, r.Serial);
        const std::string what = std::string(r.Serial) + " main " + m.Main + " resident " + m.Resident;
        EXPECT_TRUE(m.Main == r.OldMain || m.Main == r.NewMain) << what;
        EXPECT_TRUE(m.Resident == r.OldResident || (r.NewResident != nullptr && m.Resident == r.NewResident))
            << what;
        const bool can = std::string(r.Serial).rfind("CS", 0) == 0;
        const auto main = rowOf.find(std::string(r.Serial) + (can ? " CAN Slave" : " Main"));
        // A CAN slave whose load broke off cannot be restarted without its firmware: it waits in its boot
        // system, its row says why it did not succeed, and the next update loads it (checked below).
        const bool waitsInBoot = can && m.Boot && main != rowOf.end() &&
                                 main->second["result"] != "SUCCEEDED" &&
                                 !main->second.value("message", "").empty();
        if (!leftInResident && !waitsInBoot) {
            EXPECT_TRUE(m.Present && !m.Boot) << what << " is not back in its main system";
        }
        if (main != rowOf.end()) {
            ExpectRowTellsTheTruth(main->second, m.Main == r.NewMain, what);
        }
        const auto resident = rowOf.find(std::string(r.Serial) + " Resident");
        if (resident != rowOf.end()) {
            ExpectRowTellsTheTruth(resident->second, r.NewResident != nullptr && m.Resident == r.NewResident,
                                   what);
        }
    }

    const std::string control = ControlRevision(*m_Sim);
    EXPECT_TRUE(control == kOldControl || control == kNewControl) << control;
    const auto controlRow = rowOf.find("CM00001234 Control Module");
    if (controlRow != rowOf.end()) {
        ExpectRowTellsTheTruth(controlRow->second, control == kNewControl, "control module " + control);
    }

    if (EnvInt("TARVO_FAULT_NO_RECOVERY", 0) == 1) {
        return;
    }
    // Recovery: a second update finishes the job.
    if (c.What == Fault::NoReturn) {
        // The simulator can bring it back; the operator would power-cycle the module.
        m_Sim->Control(c.When.Instrument + " xfer " + Target(c.When) + " main");
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    const int again = RunMlift(update, 240);
    m_Outcome.Recovery = again;
    // What the first run loaded already is left out as current; when that was everything (a fault after
    // the last download), there is nothing to do (2). The revisions below tell either way.
    ASSERT_TRUE(again == 0 || again == 2) << again << "\n"
                                          << ReadFile(m_Home + "out") << ReadFile(m_Home + "err");
    EXPECT_EQ(ControlRevision(*m_Sim), kNewControl);
    for (const auto& r : kRevisions) {
        const SimModule m = Show(*m_Sim, r.Instrument, r.Serial);
        EXPECT_EQ(m.Main, r.NewMain) << r.Serial;
        if (r.NewResident != nullptr) {
            EXPECT_EQ(m.Resident, r.NewResident) << r.Serial;
        }
        EXPECT_TRUE(m.Present && !m.Boot) << r.Serial;
    }
    EXPECT_EQ(ServersLeftAfter(RegistryDir(), 10), std::vector<pid_t>{});
    EXPECT_EQ(ReadFile(m_Home + "Mlift.ini"), iniBefore);
}

const std::set<int> kFailed{1};
const std::set<int> kFailedOrRecovered{0, 1}; // the link may come back in time for the row
const std::set<int> kCancelled{3};
// The model notices a killed server and starts a new one; the rows in flight fail, or finish on the new
// server when the kill came late enough, verified either way.
const std::set<int> kServerReplaced{0, 1, 4};
const std::set<int> kKilled{128 + SIGKILL};

const Step kMainMiddle{"MainDownload50", "", "main", 50};
const Step kToResident{"TransferToResident", "TransferToResident", "", 0};
const Step kSerialMainMiddle{"SerialMainDownload50", "", "main", 50, "ce"};

// The rows that matter most, run with the suite.
std::vector<Case> Bounded() {
    return {
        {Fault::Drop, kMainMiddle, kFailedOrRecovered},
        {Fault::LoaderError, kToResident, kFailed}, // every main download into the module then fails
        {Fault::KillServer, kMainMiddle, kServerReplaced},
        {Fault::KillMlift, kMainMiddle, kKilled},
        {Fault::InterruptMlift, kMainMiddle, kCancelled},
        {Fault::Drop, kSerialMainMiddle, kFailedOrRecovered},
    };
}

// Every step of the run in its order: on the LAN instrument each state and, inside the downloads of each
// system, after the first block, in the middle and before the last status poll (the control module's
// records go too fast for more than the first); on the serial instrument the steps where its link
// matters: its downloads and the waits for its module to come back over the line.
std::vector<Step> Steps() {
    std::vector<Step> steps;
    auto state = [&](const char* name) { steps.push_back({name, name, "", 0}); };
    auto download = [&](const char* name, const char* system, std::vector<int> percents) {
        for (int p : percents) {
            steps.push_back({name + std::to_string(p), "", system, p});
        }
    };
    state("QueueControlModule");
    state("WaitControlModuleDownloads");
    download("ControlDownload", "control", {1});
    state("QueueCanSlave");
    state("WaitCanSlaveDownloads");
    download("CanDownload", "can", {1, 50, 95});
    state("QueueResident");
    state("WaitResidentDownloads");
    download("ResidentDownload", "resident", {1, 50, 95});
    state("TransferToResident");
    state("WaitResidentSystem");
    state("QueueMain");
    state("WaitMainDownloads");
    download("MainDownload", "main", {1, 50, 95});
    state("TransferToMain");
    state("WaitMainSystem");
    steps.push_back({"SerialResidentDownload50", "", "resident", 50, "ce"});
    steps.push_back({"SerialWaitResidentSystem", "WaitResidentSystem", "", 0, "ce"});
    for (int p : {1, 50, 95}) {
        steps.push_back({"SerialMainDownload" + std::to_string(p), "", "main", p, "ce"});
    }
    steps.push_back({"SerialWaitMainSystem", "WaitMainSystem", "", 0, "ce"});
    return steps;
}

// Every fault at every step.
std::vector<Case> Full() {
    std::vector<Case> cases;
    for (const Step& s : Steps()) {
        cases.push_back({Fault::Drop, s, kFailedOrRecovered});
        cases.push_back({Fault::Silence, s, kFailedOrRecovered});
        cases.push_back({Fault::Garbage, s, kFailedOrRecovered});
        cases.push_back({Fault::LoaderError, s, {0, 1}}); // between downloads nothing may load any more
        cases.push_back({Fault::NoReturn, s, {0, 1}});
        cases.push_back({Fault::KillServer, s, kServerReplaced});
        cases.push_back({Fault::KillMlift, s, kKilled});
        cases.push_back({Fault::InterruptMlift, s, {0, 3}});
    }
    return cases;
}

std::vector<Case> Table() {
    const char* full = std::getenv("TARVO_RELIABILITY_FULL");
    return full != nullptr && std::string(full) == "1" ? Full() : Bounded();
}

// A link lost while a CAN slave loads leaves it waiting in its boot system: the access point was away when
// the slave was to be restarted. It holds the access point's loader, so the next update must load it
// first; then everything else goes through.
TEST(FaultRecovery, ASlaveLeftInItsBootSystemIsLoadedFirst) {
    std::string error;
    ASSERT_TRUE(FaultLab::Setup(error)) << error;
    const std::string home = FaultLab::Root() + "/boot/";
    ASSERT_EQ(RunProgram({"/bin/mkdir", "-p", home}), 0);
    ::setenv("MLIFT_HOME", home.c_str(), 1);
    std::ofstream(home + "Mlift.ini") << "[General]\nFwFilesPath=" << FaultLab::Firmware() << "/\n";
    std::string lab = kFaultLab;
    const std::string slave = R"("serial": "CS20000001", "target": "CAN",)";
    lab.replace(lab.find(slave), slave.size(), slave + R"( "system": "boot",)");
    auto sim = testrig::StartLab(lab, error);
    ASSERT_TRUE(sim) << error;
    ASSERT_EQ(WaitFor(SpawnMlift({"instruments", "add", "lab", sim->Find("lab")->address}, home + "out",
                                 home + "err"),
                      60),
              0);

    const int code = WaitFor(SpawnMlift({"--json", "update", "lab"}, home + "out", home + "err"), 240);
    const std::string out = ReadFile(home + "out");
    ASSERT_EQ(code, 0) << out << ReadFile(home + "err");
    const json summary = json::parse(out.substr(out.rfind("{\"cancelled\"")), nullptr, false);
    ASSERT_FALSE(summary.is_discarded()) << out;
    EXPECT_EQ(summary["rows"].size(), 6U); // the boot slave, the other slave, two modules' two systems
    // The summary names the loaded boot module as the slave it became.
    const auto row = std::find_if(summary["rows"].begin(), summary["rows"].end(),
                                  [](const json& r) { return r["module"] == "G4212A:CS20000001"; });
    ASSERT_NE(row, summary["rows"].end()) << out;
    EXPECT_EQ((*row)["verified"], true);
    const SimModule m = Show(*sim, "lab", "CS20000001");
    EXPECT_TRUE(m.Present && !m.Boot);
    EXPECT_EQ(m.Main, "D.01.04");
    EXPECT_EQ(ServersLeftAfter(FaultLab::Registry(), 10), std::vector<pid_t>{});
}

INSTANTIATE_TEST_SUITE_P(Table, FaultHarness, ::testing::ValuesIn(Table()),
                         [](const ::testing::TestParamInfo<Case>& p) {
                             return std::string(FaultName(p.param.What)) + "_" + p.param.When.Name;
                         });

} // namespace
