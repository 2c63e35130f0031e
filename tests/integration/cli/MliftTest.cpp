// mlift as a user runs it, against a simulated instrument: exit codes and messages for bad input, the
// JSON lines of an update, and Ctrl-C during a run.

#include "OperatorRig.hpp"
#include "Terminal.hpp"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>

using namespace mlift::test;

namespace {

// What one finished program left behind. Code keeps -1 until Wait fills it, the value Wait also
// gives for a process that a signal ended, so it cannot be mistaken for one of mlift's exit codes.
// Out and Err hold the two streams separately, since the tests check which of them a message went
// to.
struct Result {
    int Code = -1;
    std::string Out;
    std::string Err;
};

// Starts a program (its full path first) with its output in files; the caller waits.
pid_t SpawnProgram(std::vector<std::string> all, const std::string& out, const std::string& err) {
    return testproc::SpawnToFiles(std::move(all), out, err);
}

// Starts mlift so. `prefix` runs it through another program (one that drops privileges).
pid_t Spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err,
            const std::vector<std::string>& prefix = {}) {
    // The prefix comes first because the first element is the program that is started. With the
    // setpriv prefix the list reads setpriv, its options, the path of mlift, then the arguments,
    // and setpriv starts mlift in turn. With an empty prefix mlift itself stands first.
    std::vector<std::string> all = prefix;
    all.push_back(BinDir() + "/mlift");
    all.insert(all.end(), args.begin(), args.end());
    return SpawnProgram(all, out, err);
}

// Gives the exit code of a process that ended by itself and -1 for one that a signal ended. The
// Ctrl-C tests rest on that difference: 3 means that mlift caught SIGINT and finished in its own
// way, while a death by the signal would give -1.
int Wait(pid_t pid) {
    int status = 0;
    // A signal that reaches the test process can break off waitpid with EINTR before the child has
    // ended, so the call is repeated then. Without the loop the status would be read too early.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The fixture under all the suites here. gtest makes a new object for each test, so a test gets
// its own application directory and its own simulated lab, and settings, reports or histories that
// one test writes do not reach the next.
class Mlift : public ::testing::Test {
protected:
    // gtest runs this once before the first test of each suite. The parameterized fixtures below
    // inherit it and are suites of their own, so Rig::Setup is called several times in one process
    // and has to bear that.
    static void SetUpTestSuite() {
        std::string error;
        ASSERT_TRUE(Rig::Setup(error)) << error;
    }

    // The order matters: the directory must exist before the settings file is written into it,
    // MLIFT_HOME must point there before mlift first runs, and the simulator must be up before its
    // address can be registered. An ASSERT that fails here keeps the test body from running.
    void SetUp() override {
        // One counter serves the derived fixtures too, as they share this function. The first test
        // of the process gets cli-1/, the next cli-2/, so no directory is used twice in a process.
        static int n = 0;
        m_Home = Rig::Root() + "/cli-" + std::to_string(++n) + "/";
        // With -p this makes the application directory and its subdirectory in one call. The
        // subdirectory stays without files and serves the tests that need an existing directory
        // with no firmware in it.
        ASSERT_EQ(RunProgram({"/bin/mkdir", "-p", m_Home + "empty"}), 0);
        ::setenv("MLIFT_HOME", m_Home.c_str(), 1);
        // The stream is a temporary, closed at the end of this statement, so the text is on disk
        // before mlift starts. The file begins with this one setting. Other keys that SetGeneral
        // looks for later, such as ReportFile, have to come from mlift's own writing of the file.
        std::ofstream(m_Home + "Mlift.ini") << "[General]\nFwFilesPath=" << Rig::Firmware() << "/\n";
        std::string error;
        m_Sim = testrig::StartLab(kLab, error);
        ASSERT_TRUE(m_Sim) << error;
        // The instrument is registered through the command itself and not written into the file,
        // so mlift has already run once on this directory when a test body begins.
        ASSERT_EQ(Run({"instruments", "add", "lab", m_Sim->Find("lab")->address}).Code, 0);
    }

    // Blocks until mlift has ended and reads its output afterwards, so the strings are complete.
    // The runs of a test share the files out and err, so two must not overlap. The returned Result
    // holds copies and keeps its texts when a later run writes the files again.
    Result Run(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {}) {
        Result r;
        const pid_t pid = Spawn(args, m_Home + "out", m_Home + "err", prefix);
        r.Code = Wait(pid);
        r.Out = ReadFile(m_Home + "out");
        r.Err = ReadFile(m_Home + "err");
        return r;
    }

    // Reads the report at its place in the application directory, whatever ReportFile says. Tests
    // that point the setting elsewhere use that to show that this file was left alone or was
    // written in place of the other.
    std::string Report() const { return ReadFile(m_Home + "FWReport.txt"); }

    // Replaces one "General" setting in the file as an operator would by hand.
    void SetGeneral(const std::string& key, const std::string& value) {
        // ASSERT leaves just this function, so a caller that must stop as well wraps the call in
        // ASSERT_NO_FATAL_FAILURE.
        std::string ini = ReadFile(m_Home + "Mlift.ini");
        // The newline in front ties the match to the start of a line, so a key that is the tail of
        // a longer one is not hit. It also means that a key on the very first line would not be
        // found.
        const std::size_t at = ini.find("\n" + key + "=");
        ASSERT_NE(at, std::string::npos) << ini;
        // The text from the key to the end of its line is replaced and the newline stays. In
        // "[General]\nReportFile=a\n" the match is at 9 and the next newline at 22, so 22 - 9 - 1
        // = 12 characters go, the length of "ReportFile=a". On a last line without a newline,
        // replace stops at the end of the text.
        ini.replace(at + 1, ini.find('\n', at + 1) - at - 1, key + "=" + value);
        std::ofstream(m_Home + "Mlift.ini") << ini;
    }

    // Waits (up to two minutes) until a spawned mlift has written `what` to its standard output.
    bool WaitForOutput(const std::string& what) const {
        // 1200 rounds of 100 ms make the two minutes. The file is read again from its start in
        // each round, as mlift is still writing it. The loop does not look at the process, so if
        // mlift ends early without the text the full time passes before false comes back.
        for (int i = 0; i < 1200; ++i) {
            if (ReadFile(m_Home + "out").find(what) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // Splits the output of --json into one document per line, in the order printed. A line that is
    // not JSON, an empty one included, makes parse throw, and gtest counts the exception as a
    // failure. Empty output gives an empty vector, on which front() and back() must not be called.
    static std::vector<nlohmann::json> Lines(const std::string& out) {
        std::vector<nlohmann::json> lines;
        std::istringstream in(out);
        std::string line;
        while (std::getline(in, line)) {
            lines.push_back(nlohmann::json::parse(line)); // every line must be JSON
        }
        return lines;
    }

    // Ends with a slash, so file names are appended directly: m_Home + "out".
    std::string m_Home;
    // Owned by the fixture object and so released with it after the test. A test that needs
    // another lab resets it first and starts its own.
    std::unique_ptr<tarvo::sim::SimProcess> m_Sim;
};

// One wrong or empty request and the answer expected to it. An argument that begins with "FW/" is
// completed by the test, and Says is a part of the message, not the whole of it.
struct UsageCase {
    const char* Name;
    std::vector<std::string> Args;
    int Code;
    const char* Says; // on standard error
};

class MliftUsage : public Mlift, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(MliftUsage, ExitsWithItsCodeAndSaysWhyChangingNothing) {
    // Taken before the NothingToDo case edits the file, so it shows the settings as SetUp left
    // them.
    const std::string iniBefore = ReadFile(m_Home + "Mlift.ini");
    std::vector<std::string> args;
    // substr(2) keeps the slash, because the directory's name comes without one: "FW/nope.fw"
    // becomes the firmware directory followed by "/nope.fw". An argument with "FW/" further inside
    // is passed on unchanged.
    for (const auto& a : GetParam().Args) {
        // "FW/" stands for the firmware directory.
        args.push_back(a.rfind("FW/", 0) == 0 ? Rig::Firmware() + a.substr(2) : a);
    }
    // The case is recognised by its name in the table below, so renaming it there without changing
    // this line would leave the real firmware directory in place, and the update would find files
    // to load.
    if (std::string(GetParam().Name) == "NothingToDo") {
        // A firmware directory without a single file for the lab.
        std::string ini = ReadFile(m_Home + "Mlift.ini");
        // Just the directory's name is exchanged. The slash that SetUp wrote after it stays, so
        // the setting ends in "empty/".
        ini.replace(ini.find(Rig::Firmware()), Rig::Firmware().size(), m_Home + "empty");
        std::ofstream(m_Home + "Mlift.ini") << ini;
    }
    const Result r = Run(args);
    EXPECT_EQ(r.Code, GetParam().Code) << r.Out << r.Err;
    EXPECT_NE(r.Err.find(GetParam().Says), std::string::npos) << r.Err;
    // The one case with code 2 is NothingToDo, for which the test itself changed the file after
    // iniBefore was read, so a comparison would fail there. For the refused commands the file must
    // be the same byte for byte.
    if (GetParam().Code != 2) {
        EXPECT_EQ(ReadFile(m_Home + "Mlift.ini"), iniBefore);
    }
    EXPECT_EQ(Report().find("Start of update"), std::string::npos);
}

// Two exit codes appear here: 64 for a request that cannot be carried out as typed, and 2 for a
// valid update that finds nothing to load. TakenName types LAB although the instrument was added
// as lab, so names must be compared without regard to case.
INSTANTIATE_TEST_SUITE_P(
    Cases, MliftUsage,
    ::testing::Values(
        UsageCase{"MalformedAddress", {"instruments", "add", "lc2", "999.1.1.1"}, 64, "malformed address"},
        UsageCase{"NoSuchPort", {"instruments", "add", "lc2", "COM0"}, 64, "malformed address"},
        UsageCase{"TakenName", {"instruments", "add", "LAB", "127.0.0.9"}, 64, "instrument LAB"},
        UsageCase{"UnknownInstrument", {"show", "nosuch"}, 64, "unknown instrument \"nosuch\""},
        UsageCase{"UnknownCommand", {"frobnicate"}, 64, "frobnicate"},
        UsageCase{
            "UnreadableFile",
            {"update", "lab", "--module", "K1311B:DE20000002", "--system", "main", "--file", "FW/nope.fw"},
            64,
            "nope.fw cannot be read"},
        UsageCase{"FileFitsNoModule",
                  {"update", "lab", "--module", "K1311B:DE20000002", "--system", "main", "--file",
                   "FW/faulty/K1311B-main-othertarget.fw"},
                  64,
                  "module K1311B:DE20000002: firmware file"},
        UsageCase{"UnknownModule", {"plan", "lab", "--module", "K9999A:XX"}, 64, "no module K9999A:XX"},
        UsageCase{"FailedOfUnknownInstrument",
                  {"update", "--failed", "nosuch"},
                  64,
                  "unknown instrument \"nosuch\""},
        UsageCase{"FailedWithAModule",
                  {"update", "--failed", "--module", "K2100A:DE20000001"},
                  64,
                  "--failed takes its rows from the history"},
        UsageCase{"UpdateOfNoInstrument", {"update"}, 64, "update needs the INSTRUMENTs"},
        UsageCase{"NothingToDo", {"update", "lab"}, 2, "matching firmware file to update"}),
    [](const ::testing::TestParamInfo<UsageCase>& p) { return p.param.Name; });

TEST_F(Mlift, AnInstrumentThatCannotBeConnectedExitsWithFour) {
    // Nothing listens there: the simulator serves only its own loopback address.
    ASSERT_EQ(Run({"instruments", "add", "gone", "127.0.0.99"}).Code, 0);
    const Result r = Run({"plan", "gone"});
    // The code tells the two failures apart: the name is known here, so this is no 64 for a bad
    // request but a 4 for an instrument that cannot be reached.
    EXPECT_EQ(r.Code, 4) << r.Err;
    EXPECT_NE(r.Err.find("cannot connect to instrument gone (127.0.0.99)"), std::string::npos) << r.Err;
}

// One instrument that does not answer beside one that does: each command goes on with the live one,
// reports the dead one with its cause and ends with 4.
struct DeadBesideLiveCase {
    const char* Name;
    std::vector<std::string> Args;
    // What standard output must show of the live and of the dead instrument (text), or the JSON value
    // that reports the dead one and the one that proves the live one was served.
    std::function<void(const std::string& out)> Check;
};

class MliftDeadBesideLive : public Mlift, public ::testing::WithParamInterface<DeadBesideLiveCase> {};

// The exit code and the message on standard error are the same for the six cases, so they are
// checked here. What differs is the form of standard output, and that is left to the case's Check.
TEST_P(MliftDeadBesideLive, GoesOnWithTheLiveOneAndReportsTheDeadOne) {
    // Nothing listens there: the simulator serves only its own loopback address, so the connect is
    // refused at once.
    ASSERT_EQ(Run({"instruments", "add", "dead", "127.0.0.99"}).Code, 0);
    const Result r = Run(GetParam().Args);
    EXPECT_EQ(r.Code, 4) << r.Out << r.Err;
    EXPECT_NE(r.Err.find("cannot connect to instrument dead (127.0.0.99)"), std::string::npos) << r.Err;
    GetParam().Check(r.Out);
}

// The order is part of the tests: the checks below take the first instrument or row as the live
// one and the second as the dead one. The module exists on lab, so the live side contributes a
// single row.
const auto kUpdateLiveAndDead =
    std::vector<std::string>{"lab", "dead", "--module", "K2100A:DE20000001", "--system", "resident"};

// front is a copy that is extended and handed back, so the shared list stays as it is.
// With({"--json", "plan"}, kUpdateLiveAndDead) gives --json, plan, lab, dead and then the module
// and system options.
std::vector<std::string> With(std::vector<std::string> front, const std::vector<std::string>& back) {
    front.insert(front.end(), back.begin(), back.end());
    return front;
}

// show, plan and update describe an unreachable instrument with the same object, so one check
// serves the three. The reason's wording is not fixed here, just that there is one; the
// MliftConnectCause cases check the words.
void ExpectDeadInJson(const nlohmann::json& dead) {
    EXPECT_EQ(dead["name"], "dead") << dead.dump();
    EXPECT_EQ(dead["address"], "127.0.0.99") << dead.dump();
    EXPECT_EQ(dead["connected"], false) << dead.dump();
    EXPECT_FALSE(dead["reason"].get<std::string>().empty()) << dead.dump();
}

// Unlike Lines, this parses nothing but the last line. The newline that ends the output does not
// count as one more, empty line, because getline stops there. Empty output makes parse throw,
// which fails the test.
nlohmann::json LastLine(const std::string& out) {
    std::istringstream in(out);
    std::string line, last;
    while (std::getline(in, line)) {
        last = line;
    }
    return nlohmann::json::parse(last);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, MliftDeadBesideLive,
    ::testing::Values(
        DeadBesideLiveCase{"ShowText",
                           {"show", "lab", "dead"},
                           [](const std::string& out) {
                               EXPECT_NE(out.find("K2100A:DE20000001"), std::string::npos) << out;
                               // show gives the dead instrument a heading of its own with the
                               // cause indented on the line below, while plan, further down, puts
                               // both on one line. The text after the colon is left open.
                               EXPECT_NE(out.find("dead (127.0.0.99)\n  not connected: "), std::string::npos)
                                   << out;
                           }},
        DeadBesideLiveCase{"ShowJson",
                           {"--json", "show", "lab", "dead"},
                           [](const std::string& out) {
                               const auto all = nlohmann::json::parse(out)["instruments"];
                               // An ASSERT, since the lines below index both elements. On a
                               // failure it leaves this lambda, and nothing follows the call in
                               // the test that would rely on them.
                               ASSERT_EQ(all.size(), 2U) << out;
                               EXPECT_EQ(all[0]["connected"], true) << out;
                               EXPECT_FALSE(all[0]["modules"].empty()) << out;
                               ExpectDeadInJson(all[1]);
                               EXPECT_TRUE(all[1]["modules"].empty()) << out;
                           }},
        DeadBesideLiveCase{"PlanText", With({"plan"}, kUpdateLiveAndDead),
                           [](const std::string& out) {
                               EXPECT_NE(out.find("K2100A:DE20000001"), std::string::npos) << out;
                               EXPECT_NE(out.find("dead (127.0.0.99): not connected: "), std::string::npos)
                                   << out;
                           }},
        DeadBesideLiveCase{"PlanJson", With({"--json", "plan"}, kUpdateLiveAndDead),
                           [](const std::string& out) {
                               const auto plan = nlohmann::json::parse(out);
                               // The plan has one row, for lab. The dead instrument is listed
                               // under "unreachable" and has no row, unlike in the summary of an
                               // update, where it gets one marked NOT STARTED.
                               EXPECT_EQ(plan["rows"].size(), 1U) << out;
                               ASSERT_EQ(plan["unreachable"].size(), 1U) << out;
                               ExpectDeadInJson(plan["unreachable"][0]);
                           }},
        DeadBesideLiveCase{"UpdateText", With({"update"}, kUpdateLiveAndDead),
                           [](const std::string& out) {
                               // The search is confined to the text from the summary on, so a
                               // result printed in the progress lines above it does not count. If
                               // the heading is missing, substr throws for a position past the end
                               // and the case fails.
                               const std::string summary = out.substr(out.find("Update summary"));
                               EXPECT_NE(summary.find("SUCCEEDED"), std::string::npos) << out;
                               EXPECT_NE(summary.find("NOT STARTED"), std::string::npos) << out;
                               EXPECT_NE(summary.find("not connected: "), std::string::npos) << out;
                           }},
        DeadBesideLiveCase{"UpdateJson", With({"--json", "update"}, kUpdateLiveAndDead),
                           [](const std::string& out) {
                               const auto summary = LastLine(out);
                               ASSERT_EQ(summary["event"], "summary") << out;
                               EXPECT_EQ(summary["exit_code"], 4);
                               // Two rows for one loaded module: the first is the live update, the
                               // second stands for the dead instrument, so a reader of the rows
                               // alone still sees that something was not done. The exit code is 4
                               // although the first row succeeded.
                               ASSERT_EQ(summary["rows"].size(), 2U) << summary.dump();
                               EXPECT_EQ(summary["rows"][0]["result"], "SUCCEEDED") << summary.dump();
                               EXPECT_EQ(summary["rows"][0]["verified"], true) << summary.dump();
                               EXPECT_EQ(summary["rows"][1]["instrument"], "dead") << summary.dump();
                               EXPECT_EQ(summary["rows"][1]["result"], "NOT STARTED") << summary.dump();
                               ASSERT_EQ(summary["unreachable"].size(), 1U) << summary.dump();
                               ExpectDeadInJson(summary["unreachable"][0]);
                           }}),
    [](const ::testing::TestParamInfo<DeadBesideLiveCase>& p) { return p.param.Name; });

// Follows one successful row through the places where it is recorded: the event lines, with the
// plan first and the summary last, and then the history file whose path the summary gives.
TEST_F(Mlift, UpdateWithJsonPrintsEventsAndAVerifiedSummary) {
    const Result r =
        Run({"--json", "update", "lab", "--module", "K2100A:DE20000001", "--system", "resident"});
    ASSERT_EQ(r.Code, 0) << r.Out << r.Err;
    const auto lines = Lines(r.Out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front()["event"], "plan");
    const auto& summary = lines.back();
    ASSERT_EQ(summary["event"], "summary");
    EXPECT_EQ(summary["exit_code"], 0);
    ASSERT_EQ(summary["rows"].size(), 1U);
    EXPECT_EQ(summary["rows"][0]["result"], "SUCCEEDED");
    EXPECT_EQ(summary["rows"][0]["verified"], true);
    EXPECT_EQ(summary["rows"][0]["new_revision"], "A.00.11");
    // The state is looked at in "state" events alone, because the second comparison runs just when
    // the first holds. One such line anywhere in the output is enough.
    const bool sawState = std::any_of(lines.begin(), lines.end(), [](const nlohmann::json& j) {
        return j["event"] == "state" && j["state"] == "WaitResidentDownloads";
    });
    EXPECT_TRUE(sawState);
    // A row is complete only once its download has ended, not when its last block went out.
    for (const auto& line : lines) {
        // Rows below 100 may be in another phase. A line with progress 100 and a phase other than
        // "done" would tell a reader that the row was finished while the module was still working
        // on it, and that is what fails here.
        if (line["event"] == "row" && line["progress"] >= 100) {
            EXPECT_EQ(line["phase"], "done") << line.dump();
        }
    }
    // One row was updated, so the history must hold exactly one record. The application directory
    // is new for this test, so no record of an earlier test can be among them.
    const auto history = Lines(ReadFile(summary["history"].get<std::string>()));
    ASSERT_EQ(history.size(), 1U);
    EXPECT_EQ(history[0]["module"], "K2100A:DE20000001");
    EXPECT_EQ(history[0]["old_revision"], "A.00.10");
}

// Checks both ways a directory is found: the settings under HOME/.config because XDG_CONFIG_HOME
// is unset, and the state under XDG_STATE_HOME because that is set. The two lead to different
// trees, so a file written to the wrong one is noticed.
TEST_F(Mlift, WithoutMliftHomeSettingsAndStateGoToTheirXdgDirectories) {
    const std::string user = m_Home + "user";
    const std::string settings = user + "/.config/mlift/";
    const std::string state = m_Home + "state/mlift/";
    // Copied before setenv below replaces the variable, since the pointer from getenv need not
    // stay good after that.
    const std::string oldHome = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
    ::setenv("HOME", user.c_str(), 1);
    ::unsetenv("MLIFT_HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("XDG_STATE_HOME", (m_Home + "state").c_str(), 1);
    std::filesystem::create_directories(settings);
    std::ofstream(settings + "Mlift.ini") << "[General]\nFwFilesPath=" << Rig::Firmware() << "/\n";
    // lab is added once more because SetUp registered it in the other settings file, which mlift
    // does not read now that MLIFT_HOME is unset.
    const Result add = Run({"instruments", "add", "lab", m_Sim->Find("lab")->address});
    const Result r =
        Run({"--json", "update", "lab", "--module", "K2100A:DE20000001", "--system", "resident"});
    ::setenv("HOME", oldHome.c_str(), 1);
    ::setenv("MLIFT_HOME", m_Home.c_str(), 1);
    ::unsetenv("XDG_STATE_HOME");

    // The results are checked after the variables have been put back. A failing ASSERT returns at
    // once, and had it stood between the runs, the tests after this one would have run with this
    // test's HOME and without MLIFT_HOME.
    ASSERT_EQ(add.Code, 0) << add.Err;
    ASSERT_EQ(r.Code, 0) << r.Out << r.Err;
    const auto summary = Lines(r.Out).back();
    EXPECT_EQ(summary["report"], state + "FWReport.txt");
    EXPECT_EQ(summary["history"], state + "FWReport.history.jsonl");
    EXPECT_NE(ReadFile(state + "FWReport.txt").find("succeeded"), std::string::npos);
    EXPECT_NE(ReadFile(state + "Tarvo.log").find(", 3, Info, "), std::string::npos) << "the servers' trace";
    const std::string ini = ReadFile(settings + "Mlift.ini");
    EXPECT_NE(ini.find("lab="), std::string::npos) << ini;
    // The report's path in the settings points into the state directory, so the settings file in
    // one tree names a file in the other.
    EXPECT_NE(ini.find("ReportFile=" + state + "FWReport.txt"), std::string::npos) << ini;
    EXPECT_FALSE(std::filesystem::exists(user + "/.local/share/mlift"));
}

TEST_F(Mlift, TheTimeLeftIsUnknownRatherThanNoneWhileTheRunGoesOn) {
    // Between the resident and the main download every queued download is done: nothing is left to
    // estimate, yet half of the run is still to come.
    const Result r = Run({"--json", "update", "lab", "--module", "K2100A:DE20000001"});
    ASSERT_EQ(r.Code, 0) << r.Out << r.Err;
    // Counts the lines that were really checked. Without it a run that printed no progress below
    // 100 percent would pass the loop without a single comparison.
    int unfinished = 0;
    for (const auto& line : Lines(r.Out)) {
        if (line["event"] == "progress" && line["percent"] < 100) {
            ++unfinished;
            // An unknown time passes whether it is null or a positive estimate, as null is not
            // equal to 0. Zero would say that the run is over.
            EXPECT_NE(line["eta_s"], 0) << line.dump();
        }
    }
    EXPECT_GT(unfinished, 0) << r.Out;
}

TEST_F(Mlift, CtrlCDuringARunCancelsAndLeavesEveryModuleInItsMainSystem) {
    // The flash rate of both modules is set before the run starts, as the interrupt has to arrive
    // while their main downloads are still going on.
    ASSERT_TRUE(m_Sim->ControlOk("lab flashrate DE20000002 20000"));
    ASSERT_TRUE(m_Sim->ControlOk("lab flashrate DE20000001 20000"));
    // Spawn and not Run, because the test must act while mlift is working. The output goes to the
    // same file names that Run uses, which is where WaitForOutput looks.
    const pid_t pid =
        Spawn({"--json", "update", "lab", "--module", "K1311B:DE20000002", "--module", "K2100A:DE20000001"},
              m_Home + "out", m_Home + "err");
    // This guards the kill below as well: kill with -1 as its process would send SIGINT to every
    // process that the user may signal, the test itself included.
    ASSERT_GT(pid, 0);
    // Interrupt once the main downloads run: the modules are in their resident system then.
    ASSERT_TRUE(WaitForOutput("\"WaitMainDownloads\"")) << ReadFile(m_Home + "out");
    ::kill(pid, SIGINT);
    EXPECT_EQ(Wait(pid), 3) << ReadFile(m_Home + "err");
    const auto lines = Lines(ReadFile(m_Home + "out"));
    ASSERT_EQ(lines.back()["event"], "summary");
    EXPECT_EQ(lines.back()["cancelled"], true);
    // Resident rows are passed over, since a resident download may well have finished before the
    // interrupt. Main rows were at most under way, because the signal was sent when their state
    // had just been seen.
    for (const auto& row : lines.back()["rows"]) {
        if (row["system"] == "Main") {
            // Aborted while loading, or not begun when the interrupt came: never a finished update.
            EXPECT_NE(row["result"], "SUCCEEDED") << row.dump();
        }
    }
    EXPECT_NE(Report().find("End of update"), std::string::npos);
    // Asks the instrument again in a new process, so the result does not rest on what the
    // cancelled run said of itself. The four modules are those of the lab, named in the update or
    // not, and none may be left in its resident system.
    const Result show = Run({"--json", "show", "lab"});
    ASSERT_EQ(show.Code, 0) << show.Err;
    const auto modules = nlohmann::json::parse(show.Out)["instruments"][0]["modules"];
    ASSERT_EQ(modules.size(), 4U);
    for (const auto& m : modules) {
        EXPECT_EQ(m["resident_system"], false) << m.dump();
    }
}

TEST_F(Mlift, AModuleThatRefusesToReturnToMainFailsTheRunWithTheCause) {
    // The run gives up waiting for the module after 2 s instead of 180.
    std::string ini = ReadFile(m_Home + "Mlift.ini");
    // "[General]" has 9 characters and its newline is the tenth, so the position plus 10 is the
    // start of the next line and the new setting becomes the first one of the section. SetGeneral
    // cannot be used, as it replaces a key that is already there.
    ini.insert(ini.find("[General]") + 10, "TransferReturnS=2\n");
    std::ofstream(m_Home + "Mlift.ini") << ini;
    const pid_t pid = Spawn({"--json", "update", "lab", "--module", "K1311B:DE20000002", "--system", "main"},
                            m_Home + "out", m_Home + "err");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitForOutput("\"WaitMainDownloads\"")) << ReadFile(m_Home + "out");
    // The refusal is set when the main download is already running. The module has then made its
    // switch to the resident system, so the refusal meets the way back to main, which is the step
    // under test.
    ASSERT_TRUE(m_Sim->ControlOk("lab refuse DE20000002 BOOT:XFER"));
    // The code is 1: the instrument was reached and the run went to its end, but its one row
    // failed.
    EXPECT_EQ(Wait(pid), 1) << ReadFile(m_Home + "err");
    const auto lines = Lines(ReadFile(m_Home + "out"));
    ASSERT_EQ(lines.back()["event"], "summary");
    EXPECT_EQ(lines.back()["exit_code"], 1);
    ASSERT_EQ(lines.back()["rows"].size(), 1U);
    const auto& row = lines.back()["rows"][0];
    EXPECT_EQ(row["result"], "FAILED") << row.dump();
    EXPECT_EQ(row["verified"], false) << row.dump();
    EXPECT_NE(row["message"].get<std::string>().find("Transfer to main system failed"), std::string::npos)
        << row.dump();
    // Asked again at every beat until the run gives up, the module's refusal is written down once.
    const std::string report = Report();
    // Counts how often the phrase stands in the report. Each search starts one character after the
    // last hit, so the loop moves on and ends when find gives npos.
    std::size_t refusals = 0;
    for (auto at = report.find("encountered an error"); at != std::string::npos;
         at = report.find("encountered an error", at + 1)) {
        ++refusals;
    }
    EXPECT_EQ(refusals, 1U) << report;
}

TEST_F(Mlift, HistoryOfAModuleInItsResidentSystemSaysAtOnceThatItNeedsTheMainSystem) {
    ASSERT_TRUE(m_Sim->ControlOk("lab xfer DE20000002 resident"));
    bool resident = false;
    // The switch takes a while, so the simulator's list is polled, at most 200 times with 50 ms
    // between, about 10 seconds. The module is known to be there when its type shows the suffix
    // "-R", the name that the command below has to use too.
    for (int i = 0; i < 200 && !resident; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        resident = m_Sim->Control("lab list").find("K1311B-R:DE20000002") != std::string::npos;
    }
    ASSERT_TRUE(resident);
    const Result r = Run({"history", "lab", "K1311B-R:DE20000002"});
    EXPECT_EQ(r.Code, 1) << r.Out << r.Err;
    EXPECT_NE(r.Err.find("K1311B-R:DE20000002 runs its resident system: the revision history needs the main "
                         "system"),
              std::string::npos)
        << r.Err;
    // Standard output stays empty, without even a table heading, so a script that reads it does
    // not take the refusal for an empty history.
    EXPECT_EQ(r.Out, "");
}

// The header line gives the position of the "Resident" column, and each later line that reaches
// that far is cut at the same position. A cell that has slipped to the left or right therefore
// yields a text shifted by as many characters and fails the comparison.
TEST_F(Mlift, ShowKeepsEveryBuildInItsColumn) {
    const Result show = Run({"show", "lab"});
    ASSERT_EQ(show.Code, 0) << show.Err;
    std::istringstream in(show.Out);
    std::string line;
    std::size_t resident = std::string::npos;
    std::map<std::string, std::string> cells; // module: what stands under "Resident"
    while (std::getline(in, line)) {
        // Until the header is found, lines are just searched for it, and the header itself is not
        // stored as a row. The length test in the other branch keeps substr from throwing on
        // shorter lines.
        if (resident == std::string::npos) {
            resident = line.find("Resident");
        } else if (line.size() > resident) {
            // Rows are indented by two, and the module's name runs to the next space.
            // "K2100A:DE20000001" begins at 2 and the space is at 19, so 17 characters are the
            // key. The value is 12 wide: a revision of 7, a space and a build of 4, as in "A.00.10
            // 0010".
            cells[line.substr(2, line.find(' ', 2) - 2)] = line.substr(resident, 12);
        }
    }
    ASSERT_NE(resident, std::string::npos) << show.Out;
    EXPECT_EQ(cells["K2100A:DE20000001"], "A.00.10 0010") << show.Out;
    // A CAN slave reports no resident revision, only the build.
    EXPECT_EQ(cells["G4212A:CS20000001"], "-       0001") << show.Out;
}

TEST_F(Mlift, AModuleWaitingInItsBootSystemIsLoadedWhenNamed) {
    // Releases the first simulator before the second is started. A plain assignment would start
    // the new one while the old one still existed. The instrument is not registered again, so the
    // new lab has to answer at the address that SetUp stored.
    m_Sim.reset();
    std::string error;
    m_Sim = testrig::StartLab(LabWithBootModule(), error);
    ASSERT_TRUE(m_Sim) << error;
    ASSERT_EQ(RunProgram({"/bin/mkdir", "-p", m_Home + "boot"}), 0);
    ASSERT_TRUE(MakeBootModuleFirmware(m_Home + "boot/G4213A-slave-D.02.01.fw"));
    std::string ini = ReadFile(m_Home + "Mlift.ini");
    // The firmware directory becomes one that holds just the file made above, so that file is the
    // only candidate for the module.
    ini.replace(ini.find(Rig::Firmware()), Rig::Firmware().size(), m_Home + "boot");
    std::ofstream(m_Home + "Mlift.ini") << ini;

    const Result show = Run({"show", "lab"});
    EXPECT_NE(show.Out.find("boot module: G4213A:CS20000002"), std::string::npos) << show.Out;
    const Result r = Run({"--json", "update", "lab", "--module", "G4213A:CS20000002"});
    ASSERT_EQ(r.Code, 0) << r.Out << r.Err;
    const auto lines = Lines(r.Out);
    ASSERT_FALSE(lines.empty());
    const nlohmann::json& summary = lines.back();
    ASSERT_EQ(summary["event"], "summary") << summary.dump();
    ASSERT_EQ(summary["rows"].size(), 1U) << summary.dump();
    const nlohmann::json& row = summary["rows"][0];
    EXPECT_EQ(row["module"], "G4213A:CS20000002");
    // The system is called "CAN Slave" in this row, not "Main" or "Resident" as in the other
    // updates.
    EXPECT_EQ(row["system"], "CAN Slave");
    EXPECT_EQ(row["result"], "SUCCEEDED");
    EXPECT_EQ(row["verified"], true);
    EXPECT_EQ(row["new_revision"], "D.02.01");
}

TEST_F(Mlift, ReadOnlyCommandsNeverMakeTheReport) {
    // The first element spells out its type so that the compiler can tell what the list holds; the
    // others are converted to it. The commands run one after the other on the same directory, and
    // the report is looked for once, after the last of them.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"show", "lab"},
                                                 {"files"},
                                                 {"plan", "lab"},
                                                 {"instruments"},
                                                 {"identify", "lab", "K2100A:DE20000001"},
                                                 {"history", "lab", "K2100A:DE20000001"}}) {
        const Result r = Run(args);
        EXPECT_EQ(r.Code, 0) << args[0] << ": " << r.Err;
    }
    EXPECT_FALSE(std::filesystem::exists(m_Home + "FWReport.txt"));
}

// Three reasons why the report cannot be written, and for each the update must end before anything
// reaches the module. The cases share one prepared directory, and SetGeneral points the setting at
// one of them after the other.
TEST_F(Mlift, AnUpdateDoesNotStartWithoutItsReport) {
    ASSERT_EQ(::mkfifo((m_Home + "fifo").c_str(), 0600), 0);
    ASSERT_EQ(RunProgram({"/bin/mkdir", "-p", m_Home + "adir"}), 0);
    // The file is made empty here, so that there is something to lock and so that the check after
    // the loop can tell whether one of the runs wrote to it.
    std::ofstream(m_Home + "FWReport.txt").flush();
    // Another update holds the report.
    const int holder = ::open((m_Home + "FWReport.txt").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    // The lock belongs to this open descriptor, so mlift, which opens the file for itself, finds
    // it taken. It must be held for the first case and is given up by the close after the loop.
    // O_CLOEXEC keeps the descriptor from the programs started meanwhile.
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {m_Home + "FWReport.txt", "another update is running on this application directory"},
        {m_Home + "adir", "Is a directory"},
        {m_Home + "fifo", "not a regular file"}};
    for (const auto& [report, cause] : cases) {
        SetGeneral("ReportFile", report);
        const Result r = Run({"update", "lab", "--module", "K2100A:DE20000001", "--system", "resident"});
        EXPECT_EQ(r.Code, 4) << r.Out << r.Err;
        EXPECT_NE(r.Err.find("the update cannot start without its report: report " + report + ": "),
                  std::string::npos)
            << r.Err;
        EXPECT_NE(r.Err.find(cause), std::string::npos) << r.Err;
    }
    ::close(holder);
    EXPECT_EQ(Report(), "");
    // Nothing was sent: the module still runs the revision it had.
    SetGeneral("ReportFile", m_Home + "FWReport.txt");
    // ReportFile is set back first, so the test ends with usable settings. The revisions then come
    // from the module itself: had one of the three runs loaded the file, A.00.11 would appear.
    const Result show = Run({"--json", "show", "lab"});
    EXPECT_NE(show.Out.find("A.00.10"), std::string::npos) << show.Out;
    EXPECT_EQ(show.Out.find("A.00.11"), std::string::npos) << show.Out;
}

// A directory that is missing now may be back later, as the name "unmounted" suggests for the
// first case. So mlift warns, uses its application directory for the run and ends with 0, and the
// setting in the file must keep the operator's path.
TEST_F(Mlift, ASettingNamingAMissingDirectoryIsKeptAndStoodInForThisRun) {
    SetGeneral("FwFilesPath", m_Home + "unmounted/");
    // Read after SetGeneral and read again further down for the second setting, so the comparison
    // starts from the file with the test's own change in it and shows just what mlift did.
    std::string ini = ReadFile(m_Home + "Mlift.ini");
    const Result files = Run({"files"});
    EXPECT_EQ(files.Code, 0) << files.Err;
    EXPECT_NE(files.Err.find("warning: firmware directory " + m_Home +
                             "unmounted/: No such file or directory; this run uses the firmware files in " +
                             m_Home),
              std::string::npos)
        << files.Err;
    EXPECT_NE(files.Out.find("Firmware directory " + m_Home), std::string::npos) << files.Out;
    EXPECT_EQ(ReadFile(m_Home + "Mlift.ini"), ini);

    // The firmware directory is put right before the report is pointed at a missing directory, so
    // the second half has one fault alone and the update has files to load.
    SetGeneral("FwFilesPath", Rig::Firmware() + "/");
    SetGeneral("ReportFile", m_Home + "gone/FWReport.txt");
    ini = ReadFile(m_Home + "Mlift.ini");
    const Result r = Run({"update", "lab", "--module", "K2100A:DE20000001", "--system", "resident"});
    EXPECT_EQ(r.Code, 0) << r.Out << r.Err;
    EXPECT_NE(r.Err.find("warning: report file " + m_Home + "gone/FWReport.txt: directory " + m_Home +
                         "gone/: No such file or directory; this run writes its report to " + m_Home +
                         "FWReport.txt"),
              std::string::npos)
        << r.Err;
    // Report() reads from the application directory, so finding the start of the update there
    // shows that the run really wrote where its warning said.
    EXPECT_NE(Report().find("Start of update"), std::string::npos);
    EXPECT_EQ(ReadFile(m_Home + "Mlift.ini"), ini);
}

// Root reads everything: mlift runs as nobody, in a home of its own that nobody may read.
TEST_F(Mlift, AFirmwareDirectoryOrFileThatCannotBeReadIsNamed) {
    std::vector<std::string> prefix;
    // For an ordinary user the modes set below already shut the files, and mlift runs directly.
    // For root they would have no effect, so mlift is started through setpriv with user and group
    // 65534, and the test is skipped where that program is missing.
    if (::geteuid() == 0) {
        if (::access("/usr/bin/setpriv", X_OK) != 0) {
            GTEST_SKIP() << "setpriv is needed to run mlift without root's rights";
        }
        prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    char pattern[] = "/tmp/mlift-nobody-XXXXXX";
    // mkdtemp writes the chosen name into pattern, which is why that is a writable array and is
    // read just after this call.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string home = std::string(pattern) + "/";
    // mkdtemp makes the directory with mode 0700. Without this change the user mlift runs as could
    // not even enter its own application directory, and the test would fail for another reason
    // than the one it is about.
    ASSERT_EQ(::chmod(pattern, 0755), 0);
    ASSERT_EQ(RunProgram({"/bin/mkdir", home + "closed", home + "fw"}), 0);
    ASSERT_EQ(RunProgram({"/bin/cp", Rig::Firmware() + "/K2100A-resident-A.00.11.fw", home + "fw/good.fw"}),
              0);
    // The same firmware under two names: one stays readable and the other is shut. The difference
    // in the result can then come from the permission alone, not from the content.
    ASSERT_EQ(RunProgram({"/bin/cp", Rig::Firmware() + "/K2100A-resident-A.00.11.fw", home + "fw/locked.fw"}),
              0);
    ASSERT_EQ(::chmod((home + "fw/locked.fw").c_str(), 0), 0);
    ASSERT_EQ(::chmod((home + "closed").c_str(), 0), 0);
    const std::string lab = m_Sim->Find("lab")->address;
    // Writes the settings whole, with the instrument in them, because SetUp's registration went
    // into another directory. The user that mlift may run as cannot write in this one, so nothing
    // can be left for mlift to fill in.
    const auto settings = [&](const std::string& fw) {
        std::ofstream(home + "Mlift.ini")
            << "[Instruments]\nlab=" << lab << "\n[General]\nHistorySize=10\nReportFile=" << home
            << "FWReport.txt\nFwFilesPath=" << fw << "\n[History]\n[Window]\n";
    };
    ::setenv("MLIFT_HOME", home.c_str(), 1);

    settings(home + "closed/");
    // A directory that exists but cannot be read ends the command with 64. No other directory is
    // used in its place, unlike for a missing one.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"files"}, {"plan", "lab"}}) {
        const Result r = Run(args, prefix);
        EXPECT_EQ(r.Code, 64) << args[0] << ": " << r.Out << r.Err;
        EXPECT_NE(r.Err.find("firmware directory " + home + "closed/: Permission denied"), std::string::npos)
            << args[0] << ": " << r.Err;
    }
    settings(home + "fw/");
    // One unreadable file in a readable directory is less serious: it is named in a warning, the
    // others are listed and the code is 0.
    const Result r = Run({"files"}, prefix);
    EXPECT_EQ(r.Code, 0) << r.Err;
    EXPECT_NE(r.Err.find("warning: firmware file " + home + "fw/locked.fw: Permission denied"),
              std::string::npos)
        << r.Err;
    EXPECT_NE(r.Out.find("good.fw"), std::string::npos) << r.Out;

    ::setenv("MLIFT_HOME", m_Home.c_str(), 1);
    ::chmod((home + "closed").c_str(), 0755);
    // Must be called here, as the directory lies outside the rig's. The directory "closed" gets
    // its rights back just before, because an ordinary user cannot list a directory of mode 0 in
    // order to delete it. The shut file needs no such step: deleting it depends on the rights of
    // its directory.
    std::filesystem::remove_all(home);
}

// The cases run in order on the same path, and each starts from what the one before left: a
// write-protected file, then a link in its place, then a new file in place of the link. Reordering
// them would need other preparations.
TEST_F(Mlift, ASettingsFileThatCannotBeUsedExitsWith64AndSaysWhy) {
    const std::string ini = m_Home + "Mlift.ini";
    const std::string kept = ReadFile(ini);
    struct Case {
        std::function<void()> Make;
        std::vector<std::string> Args;
        std::string Cause;
    };
    const std::vector<Case> cases = {
        {[&] { ASSERT_EQ(::chmod(ini.c_str(), 0444), 0); },
         {"instruments", "add", "lc2", "127.0.0.9"},
         ini + " is read-only"},
        {[&] {
             // The path must be free before a link can be made there. The link then names itself,
             // so opening it can reach no file.
             std::filesystem::remove(ini);
             std::filesystem::create_symlink(ini, ini);
         },
         {"instruments"},
         ini + ": symbolic link loop"},
        {[&] {
             std::filesystem::remove(ini);
             // The earlier, valid text is kept in front, so the size is what is wrong with the
             // file. 17 MiB of semicolons put it 1 MiB and the length of that text above the limit
             // of 16 MiB.
             std::ofstream(ini) << kept << std::string(17U * 1024U * 1024U, ';');
         },
         {"instruments"},
         ini + " is larger than 16 MiB"},
    };
    for (const auto& c : cases) {
        c.Make();
        const Result r = Run(c.Args);
        EXPECT_EQ(r.Code, 64) << r.Out << r.Err;
        EXPECT_NE(r.Err.find("Error accessing INI-file"), std::string::npos) << r.Err;
        EXPECT_NE(r.Err.find(c.Cause), std::string::npos) << r.Err;
    }
}

// What an instrument or a firmware file sends reaches the terminal with its control characters
// written out (a title sequence, a clear-screen sequence), and reaches --json exactly.
TEST_F(Mlift, TextsFromOutsideAreShownEscapedAndCarriedExactlyInJson) {
    // The two sequences go into different places, the title into revisions and the clearing of the
    // screen into a build and a file name, so that the text output is tested for each of these
    // fields.
    const std::string title = "\x1b]0;owned\x07";
    const std::string clear = "\x1b[2J";
    ASSERT_TRUE(
        m_Sim->ControlOk(R"(lab add module {"name": "K7731A", "serial": "DE20000009", "target": "LC",)"
                         R"( "main": {"rev": "A.06\u001b]0;owned\u0007", "build": "0001"},)"
                         R"( "resident": {"rev": "A.00.01", "build": "\u001b[2J"}})"));
    const std::string dir = m_Home + "hostile";
    ASSERT_EQ(RunProgram({"/bin/mkdir", "-p", dir}), 0);
    // The control characters are part of the file's name on disk here, so listing the directory
    // brings them in without the file being opened.
    const std::string file = dir + "/K7731A" + clear + ".fw";
    ASSERT_TRUE(testrig::MakeModuleFirmware({.Type = "K7731A",
                                             .Rev = "A.07" + title,
                                             .Build = "0002",
                                             .System = "main",
                                             .Target = "LC",
                                             .Size = 1000},
                                            file));
    std::string ini = ReadFile(m_Home + "Mlift.ini");
    ini.replace(ini.find(Rig::Firmware()), Rig::Firmware().size(), dir);
    std::ofstream(m_Home + "Mlift.ini") << ini;

    // Looks for the two control characters that the test has brought in, escape and bell. Line
    // breaks are left out of it, since the output needs them.
    const auto noControls = [](const std::string& out) {
        return out.find('\x1b') == std::string::npos && out.find('\x07') == std::string::npos;
    };
    // The expected texts hold a backslash, an x and two capital hexadecimal digits, four visible
    // characters in place of one control character. The rest of each sequence, such as "[2J", is
    // ordinary text and stays.
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> shows;
    } cases[] = {
        {{"show", "lab"}, {"A.06\\x1B]0;owned\\x07", "0001", "A.00.01 \\x1B[2J"}},
        {{"files"}, {"A.07\\x1B]0;owned\\x07", "K7731A\\x1B[2J.fw"}},
        {{"plan", "lab", "--module", "K7731A:DE20000009", "--system", "main"},
         {"A.06\\x1B]0;owned\\x07 -> A.07\\x1B]0;owned\\x07", "K7731A\\x1B[2J.fw"}},
    };
    for (const auto& c : cases) {
        const Result r = Run(c.args);
        EXPECT_EQ(r.Code, 0) << c.args[0] << "\n" << r.Out << r.Err;
        EXPECT_TRUE(noControls(r.Out) && noControls(r.Err)) << c.args[0] << "\n" << r.Out << r.Err;
        for (const auto& text : c.shows) {
            EXPECT_NE(r.Out.find(text), std::string::npos) << text << "\n" << r.Out;
        }
    }

    const Result show = Run({"--json", "show", "lab"});
    ASSERT_EQ(show.Code, 0) << show.Err;
    // The module is searched by its name, since its place in the list is not fixed here. Without
    // this flag, a list that lacked it would pass with nothing compared.
    bool found = false;
    const auto shown = nlohmann::json::parse(show.Out);
    for (const auto& m : shown["instruments"][0]["modules"]) {
        if (m["id"] == "K7731A:DE20000009") {
            found = true;
            // Parsing undoes JSON's own escapes, so the comparison is with the original
            // characters. Had mlift put the visible spelling of the terminal into the JSON, the
            // strings would differ.
            EXPECT_EQ(m["main"]["revision"], "A.06" + title);
            EXPECT_EQ(m["resident"]["build"], clear);
        }
    }
    EXPECT_TRUE(found) << show.Out;
    const Result files = Run({"--json", "files"});
    ASSERT_EQ(files.Code, 0) << files.Err;
    const auto listed = nlohmann::json::parse(files.Out)["files"];
    ASSERT_EQ(listed.size(), 1U) << files.Out;
    EXPECT_EQ(listed[0]["revision"], "A.07" + title);
    EXPECT_EQ(listed[0]["file"], "K7731A" + clear + ".fw");
}

TEST_F(Mlift, AModuleOfModeTwoIsUpdatedOnlyWhenNamed) {
    // A part of another module: the window shows no node for it.
    ASSERT_TRUE(m_Sim->ControlOk(
        R"(lab add module {"name": "K1311B", "serial": "DE20000003", "target": "LC", "mode": 2,)"
        R"( "main": {"rev": "B.02.10", "build": "0033"}, "resident": {"rev": "B.01.05", "build": "0012"}})"));
    // Counts the planned rows of the added module alone, so what the rest of the lab contributes
    // has no effect. args is a copy, in front of which the fixed part is put. at(0) throws if
    // nothing was printed.
    const auto planned = [this](std::vector<std::string> args) {
        args.insert(args.begin(), {"--json", "plan", "lab"});
        const Result r = Run(args);
        EXPECT_EQ(r.Code, 0) << r.Out << r.Err;
        std::size_t n = 0;
        const auto lines = Lines(r.Out);
        for (const auto& row : lines.at(0)["rows"]) {
            n += row["module"] == "K1311B:DE20000003" ? 1 : 0;
        }
        return n;
    };
    EXPECT_EQ(planned({}), 0U);
    // Two rows when named, where the lab's unnamed plan had none: the module was added with a main
    // and a resident system, and no --system narrows the choice.
    EXPECT_EQ(planned({"--module", "K1311B:DE20000003"}), 2U);
}

struct FileArgCase {
    const char* Name;
    const char* Arg;      // as typed, in the directory the command runs in
    const char* Resolved; // the file meant, below that directory
    bool Update;          // run the update, not only the plan
};

class FileOnTheCommandLine : public Mlift, public ::testing::WithParamInterface<FileArgCase> {};

// Two forms of a path below the working directory. The file made here carries another revision
// than the one of the same name in the firmware directory, so the revision in the plan tells which
// of the two was taken.
TEST_P(FileOnTheCommandLine, IsTheFileTheShellWouldOpenAndIsNamedByItsFullPath) {
    // The firmware directory holds a B.02.11 of the same name; the file meant here carries B.02.19.
    const std::string cwd = m_Home + "cwd";
    ASSERT_EQ(RunProgram({"/bin/mkdir", "-p", cwd + "/sub"}), 0);
    for (const char* file : {"/K1311B-main-B.02.11.fw", "/sub/mine.fw"}) {
        ASSERT_TRUE(testrig::MakeModuleFirmware({.Type = "K1311B",
                                                 .Rev = "B.02.19",
                                                 .Build = "0099",
                                                 .System = "main",
                                                 .Target = "LC",
                                                 .Size = 4000},
                                                cwd + file));
    }
    // The path expected in the output, put together by hand: for "./sub/../sub/mine.fw" it is the
    // working directory followed by "/sub/mine.fw", with the dots resolved.
    const std::string full = cwd + "/" + GetParam().Resolved;
    char before[4096] = {};
    ASSERT_NE(::getcwd(before, sizeof before), nullptr);
    // mlift inherits the working directory of the test process, so the test itself has to move. It
    // moves back right after the run and before the result is checked, because a failing ASSERT
    // would otherwise leave the later tests in this directory.
    ASSERT_EQ(::chdir(cwd.c_str()), 0);
    const Result r = Run({"--json", GetParam().Update ? "update" : "plan", "lab", "--module",
                          "K1311B:DE20000002", "--system", "main", "--file", GetParam().Arg});
    ASSERT_EQ(::chdir(before), 0);
    ASSERT_EQ(r.Code, 0) << r.Out << r.Err;
    const auto lines = Lines(r.Out);
    ASSERT_FALSE(lines.empty());
    ASSERT_EQ(lines.front()["event"], "plan");
    ASSERT_EQ(lines.front()["rows"].size(), 1U);
    EXPECT_EQ(lines.front()["rows"][0]["file"], full);
    EXPECT_EQ(lines.front()["rows"][0]["file_revision"], "B.02.19");
    if (GetParam().Update) {
        const auto& summary = lines.back();
        ASSERT_EQ(summary["event"], "summary") << summary.dump();
        ASSERT_EQ(summary["rows"].size(), 1U);
        EXPECT_EQ(summary["rows"][0]["file"], full);
        // The revision read back after the update, which shows that the right file was not just
        // planned but loaded.
        EXPECT_EQ(summary["rows"][0]["new_revision"], "B.02.19");
        EXPECT_NE(Report().find(full), std::string::npos) << Report();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, FileOnTheCommandLine,
    ::testing::Values(FileArgCase{"BareName", "K1311B-main-B.02.11.fw", "K1311B-main-B.02.11.fw", true},
                      FileArgCase{"RelativePath", "./sub/../sub/mine.fw", "sub/mine.fw", false}),
    [](const ::testing::TestParamInfo<FileArgCase>& p) { return p.param.Name; });

// ---- versions: what a plan leaves out, inspect, the history, the settings ----

// Makes main firmware for the lab's mode-3 module (it runs B.02.10, build 0033).
void MakeMainFile(const std::string& path, const char* rev, const char* build) {
    // ASSERT can be used in a function without a return value but does not stop the caller, so the
    // tests wrap their calls in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(testrig::MakeModuleFirmware(
        {.Type = "K1311B", .Rev = rev, .Build = build, .System = "main", .Target = "LC", .Size = 4000},
        path));
}

struct PolicyCase {
    const char* Name;
    const char* Rev; // of the one file there is for the module
    const char* Build;
    bool ByHand; // named with --file instead of found in the firmware directory
    std::vector<std::string> Flags;
    const char* Relation;
    const char* LeftOut; // the reason, or null when the row runs
};

class MliftVersionPolicy : public Mlift, public ::testing::WithParamInterface<PolicyCase> {};

// Plans one row in JSON and once more as text, and expects the same decision from both. Just the
// plan is run, so the module keeps its revision.
TEST_P(MliftVersionPolicy, LeavesOutWhatIsCurrentOrOlderUnlessAllowed) {
    const PolicyCase& c = GetParam();
    const std::string dir = m_Home + "fw";
    std::filesystem::create_directories(dir);
    // The file's name carries no revision, so the relation to the module has to come from what is
    // inside the file.
    const std::string file = dir + "/K1311B-main.fw";
    ASSERT_NO_FATAL_FAILURE(MakeMainFile(file, c.Rev, c.Build));
    ASSERT_NO_FATAL_FAILURE(SetGeneral("FwFilesPath", dir + "/"));
    std::vector<std::string> args{"--json",   "plan", "lab", "--module", "K1311B:DE20000002",
                                  "--system", "main"};
    if (c.ByHand) {
        args.insert(args.end(), {"--file", file});
    }
    args.insert(args.end(), c.Flags.begin(), c.Flags.end());

    const Result plan = Run(args);
    // The plan has a single row. If that is left out nothing remains to run, and the code is 2; a
    // row that runs gives 0. The row is listed in both cases.
    ASSERT_EQ(plan.Code, c.LeftOut != nullptr ? 2 : 0) << plan.Out << plan.Err;
    const auto doc = nlohmann::json::parse(plan.Out);
    ASSERT_EQ(doc["rows"].size(), 1U) << plan.Out;
    const auto& row = doc["rows"][0];
    EXPECT_EQ(row["current_revision"], "B.02.10");
    EXPECT_EQ(row["file_revision"], c.Rev);
    EXPECT_EQ(row["relation"], c.Relation);
    EXPECT_EQ(row["run"], c.LeftOut == nullptr);
    // A row that runs may lack the key, and value() then gives the empty text that is expected for
    // it.
    EXPECT_EQ(row.value("reason", ""), c.LeftOut != nullptr ? c.LeftOut : "");

    // The text plan marks the row the same way.
    args.erase(args.begin());
    const Result text = Run(args);
    EXPECT_EQ(text.Code, plan.Code);
    // What the text must show for the row. A row left out has its reason; one that runs although
    // the file is older or the same is marked "older" or "reinstall"; an ordinary update has no
    // mark. OlderAllowOlder gives "older", SameAllowReinstall gives "reinstall", and Newer gives
    // the empty text, for which the absence of "left out" is checked.
    const std::string mark = c.LeftOut != nullptr                 ? "left out:"
                             : std::string(c.Relation) == "older" ? "older"
                             : std::string(c.Relation) == "same"  ? "reinstall"
                                                                  : "";
    if (!mark.empty()) {
        EXPECT_NE(text.Out.find(mark), std::string::npos) << text.Out;
    } else {
        EXPECT_EQ(text.Out.find("left out"), std::string::npos) << text.Out;
    }
}

// The revision decides before the build: B.02.09 with build 0040 is older than the module's
// B.02.10 with 0033, although its build is higher. Naming a file by hand changes nothing in the
// decision, and each flag lifts its own reason alone, as the last case shows.
INSTANTIATE_TEST_SUITE_P(
    Cases, MliftVersionPolicy,
    ::testing::Values(
        PolicyCase{"Same", "B.02.10", "0033", false, {}, "same", "current"},
        PolicyCase{"Older", "B.02.09", "0040", false, {}, "older", "older"},
        PolicyCase{"Newer", "B.02.11", "0034", false, {}, "newer", nullptr},
        PolicyCase{"SameAllowReinstall", "B.02.10", "0033", false, {"--allow-reinstall"}, "same", nullptr},
        PolicyCase{"OlderAllowOlder", "B.02.09", "0040", false, {"--allow-older"}, "older", nullptr},
        // Older also by the catalogue's byte order: a last part of 10 comes before one of 9.
        PolicyCase{"OlderByByteOrder", "B.02.1", "0099", false, {}, "older", "older"},
        PolicyCase{"ByHandOlder", "B.02.09", "0040", true, {}, "older", "older"},
        PolicyCase{"ByHandOlderAllowOlder", "B.02.09", "0040", true, {"--allow-older"}, "older", nullptr},
        PolicyCase{
            "ReinstallDoesNotAllowOlder", "B.02.09", "0040", false, {"--allow-reinstall"}, "older", "older"}),
    [](const ::testing::TestParamInfo<PolicyCase>& p) { return p.param.Name; });

TEST_F(Mlift, AnUpdateOfAnInstrumentThatIsCurrentHasNothingToDoAndSaysWhy) {
    const std::string dir = m_Home + "fw";
    std::filesystem::create_directories(dir);
    ASSERT_NO_FATAL_FAILURE(MakeMainFile(dir + "/K1311B-main.fw", "B.02.10", "0033"));
    ASSERT_NO_FATAL_FAILURE(SetGeneral("FwFilesPath", dir + "/"));

    const Result json = Run({"--json", "update", "lab"});
    EXPECT_EQ(json.Code, 2) << json.Out << json.Err;
    const auto lines = Lines(json.Out);
    // One line and no "plan" event: when nothing is left to run, the summary alone is printed, and
    // the module is found under "left_out" and not under "rows".
    ASSERT_EQ(lines.size(), 1U) << json.Out;
    EXPECT_EQ(lines[0]["event"], "summary");
    EXPECT_EQ(lines[0]["exit_code"], 2);
    EXPECT_TRUE(lines[0]["rows"].empty());
    ASSERT_EQ(lines[0]["left_out"].size(), 1U) << json.Out;
    EXPECT_EQ(lines[0]["left_out"][0]["module"], "K1311B:DE20000002");
    EXPECT_EQ(lines[0]["left_out"][0]["reason"], "current");

    const Result text = Run({"update", "lab"});
    EXPECT_EQ(text.Code, 2);
    EXPECT_NE(text.Out.find("Nothing to update: every selected module runs its file's revision"),
              std::string::npos)
        << text.Out;
    EXPECT_EQ(Report().find("Start of update"), std::string::npos);
}

// Interrupts a run, repeats what it left undone with --failed, and compares the two sets of rows.
// Equal sets mean that no unfinished row was forgotten and no finished one was taken up again.
TEST_F(Mlift, UpdateFailedRunsAgainTheRowsAnInterruptedRunLeftWithTheirFiles) {
    ASSERT_TRUE(m_Sim->ControlOk("lab flashrate DE20000002 20000"));
    const std::vector<std::string> modules{"--module", "K1311B:DE20000002", "--module", "K2100A:DE20000001"};
    std::vector<std::string> first{"--json", "update", "lab"};
    first.insert(first.end(), modules.begin(), modules.end());
    const pid_t pid = Spawn(first, m_Home + "out", m_Home + "err");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitForOutput("\"WaitMainDownloads\"")) << ReadFile(m_Home + "out");
    ::kill(pid, SIGINT);
    ASSERT_EQ(Wait(pid), 3) << ReadFile(m_Home + "err");
    // The key joins module and system because the same module has a row for each of its two
    // systems, and one may have succeeded while the other did not.
    std::set<std::string> unfinished; // "module system"
    const auto interrupted = Lines(ReadFile(m_Home + "out"));
    for (const auto& row : interrupted.back()["rows"]) {
        if (row["result"] != "SUCCEEDED") {
            unfinished.insert(row["module"].get<std::string>() + " " + row["system"].get<std::string>());
        }
    }
    ASSERT_FALSE(unfinished.empty()) << ReadFile(m_Home + "out");

    // No instrument, module or file is given: they have to come from the history that the
    // interrupted run wrote.
    const Result again = Run({"--json", "update", "--failed"});
    ASSERT_EQ(again.Code, 0) << again.Out << again.Err;
    const auto summary = Lines(again.Out).back();
    std::set<std::string> rerun;
    for (const auto& row : summary["rows"]) {
        EXPECT_EQ(row["result"], "SUCCEEDED") << row.dump();
        EXPECT_EQ(row["verified"], true) << row.dump();
        rerun.insert(row["module"].get<std::string>() + " " + row["system"].get<std::string>());
    }
    // A row whose download was done when the interrupt came runs the file's revision: it is left out.
    for (const auto& row : summary["left_out"]) {
        EXPECT_EQ(row["reason"], "current") << row.dump();
        // Rows left out spell the system in small letters, while the summary's rows write "Main"
        // and "Resident". It is brought to the second form, so that "main" of K2100A:DE20000001
        // gives the key "K2100A:DE20000001 Main" in both sets.
        rerun.insert(row["module"].get<std::string>() + " " +
                     (row["system"] == "main" ? std::string("Main") : std::string("Resident")));
    }
    EXPECT_EQ(rerun, unfinished) << again.Out;

    // The last run recorded is now that one, and it succeeded.
    const Result done = Run({"update", "--failed"});
    EXPECT_EQ(done.Code, 2) << done.Out << done.Err;
    EXPECT_NE(done.Out.find("every row of the last recorded run"), std::string::npos) << done.Out;
}

TEST_F(Mlift, UpdateFailedGoesOnPastAnInstrumentThatDoesNotAnswer) {
    // Nothing listens there: the simulator serves only its own loopback address.
    ASSERT_EQ(Run({"instruments", "add", "dead", "127.0.0.99"}).Code, 0);
    // The history is written by hand, since no real run could have reached the dead instrument.
    // The two records share the same "run" value and so belong to one run, and neither succeeded,
    // so --failed has to take up both.
    std::ofstream(m_Home + "FWReport.history.jsonl")
        << R"({"file":")" << Rig::Firmware()
        << R"(/K2100A-resident-A.00.11.fw","instrument":"lab","module":"K2100A:DE20000001","result":"FAILED","run":"2026-12-10T08:00:00Z","system":"Resident","time":"2026-12-10T08:01:00Z","verified":false})"
           "\n"
        << R"({"file":")" << Rig::Firmware()
        << R"(/K1311B-main-B.02.11.fw","instrument":"dead","module":"K1311B:DE90000001","result":"CANCELED","run":"2026-12-10T08:00:00Z","system":"Main","time":"2026-12-10T08:02:00Z","verified":false})"
           "\n";
    const Result r = Run({"--json", "update", "--failed"});
    EXPECT_EQ(r.Code, 4) << r.Out << r.Err;
    const auto lines = Lines(r.Out);
    ASSERT_FALSE(lines.empty()) << r.Err;
    const auto& summary = lines.back();
    ASSERT_EQ(summary["event"], "summary") << r.Out;
    ASSERT_EQ(summary["unreachable"].size(), 1U) << r.Out;
    EXPECT_EQ(summary["unreachable"][0]["name"], "dead");
    // The row is searched by its instrument, because this test does not fix the order of the rows.
    // The pointer-like result is checked against the end before it is used.
    const auto row = std::find_if(summary["rows"].begin(), summary["rows"].end(),
                                  [](const nlohmann::json& j) { return j["instrument"] == "lab"; });
    ASSERT_NE(row, summary["rows"].end()) << r.Out;
    EXPECT_EQ((*row)["module"], "K2100A:DE20000001");
    EXPECT_EQ((*row)["system"], "Resident");
    EXPECT_EQ((*row)["result"], "SUCCEEDED");
}

// The history is written by hand, so its times are known: two records of one run, a line broken
// off in the middle, and one record of a later run. The broken line must be counted in a warning
// and must not end the reading.
TEST_F(Mlift, LogShowsTheHistoryAndFiltersByTimeAndInstrument) {
    const std::string history = m_Home + "FWReport.history.jsonl";
    std::ofstream(history)
        << R"({"duration_s":7.6,"file":"/fw/a.fw","instrument":"lab","module":"K2100A:DE20000001","new_revision":"A.01.01","old_revision":"A.01.00","result":"SUCCEEDED","run":"2026-12-10T08:00:00Z","system":"Main","time":"2026-12-10T08:01:00Z","verified":true})"
           "\n"
        << R"({"duration_s":3.1,"file":"/fw/b.fw","instrument":"lab-ce3","message":"cancelled","module":"K1600A:JP40000001","new_revision":"","old_revision":"F.01.00","result":"CANCELED","run":"2026-12-10T08:00:00Z","system":"Resident","time":"2026-12-10T08:02:00Z","verified":false})"
           "\n"
        << "{\"torn\n"
        << R"({"duration_s":5.0,"file":"/fw/c.fw","instrument":"lab-ce3","module":"K1600A:JP40000001","new_revision":"F.01.01","old_revision":"F.01.00","result":"SUCCEEDED","run":"2026-12-12T09:00:00Z","system":"Resident","time":"2026-12-12T09:00:30Z","verified":true})"
           "\n";

    const Result text = Run({"log"});
    ASSERT_EQ(text.Code, 0) << text.Err;
    EXPECT_NE(text.Err.find("1 line(s) that are no record"), std::string::npos) << text.Err;
    std::istringstream lines(text.Out);
    std::string header, first, second, third;
    std::getline(lines, header);
    std::getline(lines, first);
    std::getline(lines, second);
    std::getline(lines, third);
    for (const char* column :
         {"Run", "Time (UTC)", "Instrument", "Module", "System", "Old", "New", "Result", "Verified"}) {
        EXPECT_NE(header.find(column), std::string::npos) << header;
    }
    // A search from the end that may start at 0 alone is a test of the line's beginning. The run
    // column comes first: both records of the first run have 1, and the record after the broken
    // line has 2, so that line does not use up a number.
    EXPECT_EQ(first.rfind("1 ", 0), 0U) << first;
    EXPECT_NE(first.find("2026-12-10 08:01:00"), std::string::npos) << first;
    EXPECT_NE(first.find("A.01.00"), std::string::npos) << first;
    EXPECT_NE(second.find("CANCELED"), std::string::npos) << second;
    EXPECT_EQ(third.rfind("2 ", 0), 0U) << third;
    EXPECT_NE(third.find("yes"), std::string::npos) << third;
    EXPECT_NE(text.Out.find("History: " + history), std::string::npos) << text.Out;

    struct Filter {
        std::vector<std::string> Args;
        std::vector<int> Runs; // run_number of each record shown
    };
    // The run numbers are given out before the filter works: --since 2026-12-11 shows one record,
    // and it is still number 2. With 08:01:30 as the limit the record of 08:01:00 goes and that of
    // 08:02:00 stays. "LAB-CE3" matches regardless of case, while "lab" does not match the longer
    // name "lab-ce3".
    for (const Filter& f :
         {Filter{{}, {1, 1, 2}}, Filter{{"--since", "2026-12-11"}, {2}},
          Filter{{"--since", "2026-12-10T08:01:30Z"}, {1, 2}}, Filter{{"--instrument", "LAB-CE3"}, {1, 2}},
          Filter{{"--since", "2026-12-11", "--instrument", "lab"}, {}}, Filter{{"--since", "1d"}, {}}}) {
        std::vector<std::string> args{"--json", "log"};
        args.insert(args.end(), f.Args.begin(), f.Args.end());
        const Result r = Run(args);
        ASSERT_EQ(r.Code, 0) << r.Err;
        const auto doc = nlohmann::json::parse(r.Out);
        EXPECT_EQ(doc["history"], history);
        std::vector<int> runs;
        for (const auto& record : doc["records"]) {
            runs.push_back(record["run_number"]);
        }
        EXPECT_EQ(runs, f.Runs) << r.Out;
    }
    const auto all = nlohmann::json::parse(Run({"--json", "log"}).Out)["records"];
    EXPECT_EQ(all[1]["message"], "cancelled");
    EXPECT_EQ(all[1]["verified"], false);
    EXPECT_EQ(all[0]["file"], "/fw/a.fw");

    const Result bad = Run({"log", "--since", "yesterday"});
    EXPECT_EQ(bad.Code, 64);
    EXPECT_NE(bad.Err.find("\"yesterday\""), std::string::npos) << bad.Err;
}

// Asks for a file from two sides: what the file says of itself, and which modules of the
// configured instruments could take it, with the revision they run now. The second part needs the
// lab to answer.
TEST_F(Mlift, InspectTellsWhatAFileIsAndWhichModulesItFits) {
    const std::string file = Rig::Firmware() + "/K1311B-main-B.02.11.fw";
    const std::string notFirmware = m_Home + "notes.txt";
    std::ofstream(notFirmware) << "not firmware\n";

    const Result json = Run({"--json", "inspect", file});
    ASSERT_EQ(json.Code, 0) << json.Out << json.Err;
    const auto doc = nlohmann::json::parse(json.Out);
    ASSERT_EQ(doc["files"].size(), 1U);
    const auto& f = doc["files"][0];
    EXPECT_EQ(f["firmware"], true);
    EXPECT_EQ(f["format"], "text");
    EXPECT_EQ(f["system"], "main");
    EXPECT_EQ(f["types"], nlohmann::json::array({"K1311B"}));
    EXPECT_EQ(f["target"], "LC");
    EXPECT_EQ(f["revision"], "B.02.11");
    EXPECT_EQ(f["size"], std::filesystem::file_size(file));
    // Exactly one module may be listed. The lab has others, so a file that was matched less
    // strictly would show up as a second entry.
    ASSERT_EQ(f["fits"].size(), 1U) << f.dump();
    const auto& fit = f["fits"][0];
    EXPECT_EQ(fit["instrument"], "lab");
    EXPECT_EQ(fit["module"], "K1311B:DE20000002");
    EXPECT_EQ(fit["system"], "main");
    EXPECT_EQ(fit["current_revision"], "B.02.10");
    EXPECT_EQ(fit["relation"], "newer");

    // Control-module firmware: the control module behind the access point is looked for by itself.
    const Result control = Run({"--json", "inspect", Rig::Firmware() + "/G1500A-control-1.04.01.bin"});
    ASSERT_EQ(control.Code, 0) << control.Out << control.Err;
    const auto cm = nlohmann::json::parse(control.Out)["files"][0];
    EXPECT_EQ(cm["format"], "binary");
    EXPECT_EQ(cm["system"], "control");
    EXPECT_EQ(cm["types"], nlohmann::json::array({"G1500A"}));
    ASSERT_EQ(cm["fits"].size(), 1U) << cm.dump();
    EXPECT_EQ(cm["fits"][0]["module"], "G1500A:CM00001234");
    EXPECT_EQ(cm["fits"][0]["current_revision"], "1.04.00");
    EXPECT_EQ(cm["fits"][0]["relation"], "newer");

    const Result text = Run({"inspect", file, notFirmware});
    // Two files, one of them no firmware. The good one is still described on standard output, but
    // the code is 64 so that a script notices the other.
    EXPECT_EQ(text.Code, 64) << text.Out << text.Err;
    EXPECT_NE(text.Out.find("module firmware, main system"), std::string::npos) << text.Out;
    EXPECT_NE(text.Out.find("lab K1311B:DE20000002 main (runs B.02.10 0033: newer)"), std::string::npos)
        << text.Out;
    EXPECT_NE(text.Err.find(notFirmware + " is no firmware"), std::string::npos) << text.Err;

    const Result missing = Run({"--json", "inspect", m_Home + "nope.fw"});
    EXPECT_EQ(missing.Code, 64);
    // With --json a file that cannot be read still has its entry, marked as no firmware and with
    // the reason, so the output can be parsed although the command failed.
    const auto gone = nlohmann::json::parse(missing.Out)["files"][0];
    EXPECT_EQ(gone["firmware"], false);
    EXPECT_NE(gone["reason"].get<std::string>().find("No such file or directory"), std::string::npos);
}

struct ConfigCase {
    const char* Name;
    std::vector<std::string> Set; // KEY VALUE; "HOME/" stands for the test's application directory
    bool Taken;
    const char* Stored; // what get prints afterwards, or what the refusal says
};

class MliftConfig : public Mlift, public ::testing::WithParamInterface<ConfigCase> {};

// A refused value must leave the file as it was, byte for byte. An accepted one is read back in
// two ways, alone by its key and in the JSON list of the settings.
TEST_P(MliftConfig, SetsAGoodValueAndRefusesABadOneChangingNothing) {
    auto home = [this](std::string text) {
        // The table cannot know the test's directory. The mark may stand inside a message, as in
        // "does not exist: HOME/nosuch", so it is searched and not just expected in front. Its 5
        // characters include the slash, because m_Home brings its own.
        if (const auto at = text.find("HOME/"); at != std::string::npos) {
            text.replace(at, 5, m_Home);
        }
        return text;
    };
    std::vector<std::string> args{"config", "set"};
    for (const auto& a : GetParam().Set) {
        args.push_back(home(a));
    }
    const std::string iniBefore = ReadFile(m_Home + "Mlift.ini");
    const Result set = Run(args);
    if (!GetParam().Taken) {
        EXPECT_EQ(set.Code, 64) << set.Out;
        EXPECT_NE(set.Err.find(home(GetParam().Stored)), std::string::npos) << set.Err;
        EXPECT_EQ(ReadFile(m_Home + "Mlift.ini"), iniBefore);
        return;
    }
    ASSERT_EQ(set.Code, 0) << set.Err;
    // Asks with the key as the case typed it, so "reportfile" must be understood here just as in
    // the set command.
    const Result get = Run({"config", "get", GetParam().Set[0]});
    ASSERT_EQ(get.Code, 0) << get.Err;
    EXPECT_EQ(get.Out, home(GetParam().Stored) + "\n");
    const auto doc = nlohmann::json::parse(Run({"--json", "config", "get"}).Out);
    // The entry is found by its value, not by its key. The value is compared as text, so a number
    // such as 30 has to be carried as a string in this list.
    const auto key =
        std::find_if(doc["settings"].begin(), doc["settings"].end(),
                     [&](const nlohmann::json& k) { return k["value"] == home(GetParam().Stored); });
    EXPECT_NE(key, doc["settings"].end()) << doc.dump();
}

// FirmwareDirectory shows that the stored text can differ from the typed one: "HOME/empty" comes
// back with a slash at its end.
INSTANTIATE_TEST_SUITE_P(
    Cases, MliftConfig,
    ::testing::Values(
        ConfigCase{"FirmwareDirectory", {"FwFilesPath", "HOME/empty"}, true, "HOME/empty/"},
        ConfigCase{"ReportFile", {"reportfile", "HOME/empty/report.txt"}, true, "HOME/empty/report.txt"},
        ConfigCase{"TraceLevel", {"TraceLevel", "0"}, true, "0"},
        ConfigCase{"TimeOut", {"InstrumentTimeout", "30"}, true, "30"},
        ConfigCase{"MissingDirectory", {"FwFilesPath", "HOME/nosuch"}, false, "does not exist: HOME/nosuch"},
        ConfigCase{"ReportIsADirectory", {"ReportFile", "HOME/empty"}, false, "HOME/empty is a directory"},
        ConfigCase{"ReportInAMissingDirectory",
                   {"ReportFile", "HOME/nosuch/r.txt"},
                   false,
                   "the directory of HOME/nosuch/r.txt does not exist"},
        ConfigCase{"TraceLevelOutOfRange", {"TraceLevel", "5"}, false, "from 0 to 4"},
        ConfigCase{"TimeOutNoNumber", {"InstrumentTimeout", "5s"}, false, "\"5s\" is not a whole number"},
        ConfigCase{"UnknownKey", {"Top", "10"}, false, "unknown setting \"Top\""}),
    [](const ::testing::TestParamInfo<ConfigCase>& p) { return p.param.Name; });

// The progress view on terminals of several sizes, as the terminal shows it in the end: no line wraps,
// and no row of the update stands twice in the screen and its scrollback (a block taller than the
// terminal would leave a copy of its top at every redraw).
struct TerminalSize {
    int Columns;
    int Lines;
};

class MliftOnTerminal : public Mlift, public ::testing::WithParamInterface<TerminalSize> {};

TEST_P(MliftOnTerminal, FitsItsWidthAndShowsEveryRowOnce) {
    const auto [columns, lines] = GetParam();
    const TerminalRun run = RunOnTerminal({BinDir() + "/mlift", "update", "lab", "--module",
                                           "K2100A:DE20000001", "--module", "K1311B:DE20000002"},
                                          columns, lines, "xterm");
    ASSERT_EQ(run.Code, 0) << run.Bytes;
    // The emulated screen has the size that mlift was told. With another one, the line breaks and
    // cursor movements in the bytes would mean something else.
    Terminal terminal(columns, lines);
    terminal.Feed(run.Bytes);
    EXPECT_FALSE(terminal.Wrapped()) << run.Bytes;
    std::map<std::string, int> rows;
    int overall = 0;
    for (const auto& line : terminal.Everything()) {
        // A line must leave at least the last column free, so at 80 columns it has at most 79
        // characters.
        EXPECT_LT(line.size(), static_cast<std::size_t>(columns)) << line;
        // A progress row: instrument, module and system, then its percentage.
        if (line.rfind("lab ", 0) == 0 && line.find('%') != std::string::npos) {
            // The first 48 characters name the row without its percentage. Two copies of a row,
            // one left behind at an earlier percentage and one at the end, then fall under the
            // same key and are counted as 2.
            ++rows[line.substr(0, 48)];
        }
        overall += line.rfind("Overall ", 0) == 0 ? 1 : 0;
    }
    // The overall line is redrawn many times during the run, but in the end just one copy may be
    // left on the screen and in what has scrolled away.
    EXPECT_EQ(overall, 1) << run.Bytes;
    EXPECT_FALSE(rows.empty()) << run.Bytes;
    for (const auto& [row, count] : rows) {
        EXPECT_EQ(count, 1) << row;
    }
    const std::string all = [&] {
        std::string text;
        for (const auto& line : terminal.Everything()) {
            text += line + "\n";
        }
        return text;
    }();
    EXPECT_NE(all.find("Update summary"), std::string::npos) << all;
    // Of the three sizes this concerns 100 by 6 alone, where the rows cannot all be drawn.
    if (lines < 10) {
        // Rows that do not fit are counted, not drawn.
        EXPECT_NE(all.find(" more rows: "), std::string::npos) << all;
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, MliftOnTerminal,
                         ::testing::Values(TerminalSize{80, 24}, TerminalSize{120, 10}, TerminalSize{100, 6}),
                         [](const ::testing::TestParamInfo<TerminalSize>& p) {
                             return std::to_string(p.param.Columns) + "x" + std::to_string(p.param.Lines);
                         });

TEST_F(Mlift, ATerminalThatCannotMoveItsCursorGetsPlainLinesInWords) {
    const TerminalRun run = RunOnTerminal({BinDir() + "/mlift", "update", "lab", "--module",
                                           "K2100A:DE20000001", "--module", "K1311B:DE20000002"},
                                          80, 24, "dumb");
    ASSERT_EQ(run.Code, 0) << run.Bytes;
    // Escape with a bracket begins the sequences that move the cursor, so none may be sent to a
    // terminal that cannot follow them.
    EXPECT_EQ(run.Bytes.find("\x1b["), std::string::npos) << run.Bytes;
    EXPECT_NE(run.Bytes.find("lab: waiting for K2100A:DE20000001, K1311B:DE20000002 to return to their main "
                             "system"),
              std::string::npos)
        << run.Bytes;
    // Neither the states' names nor the connection's coming and going while the modules switch.
    for (const char* noise : {"WaitMainSystem", "TransferToMain", "QueueControlModule", "disconnected",
                              "connection was lost", "link error"}) {
        EXPECT_EQ(run.Bytes.find(noise), std::string::npos) << noise << "\n" << run.Bytes;
    }
    // A main-system row is SUCCEEDED only once its module is back in main with the file's revision:
    // until then its download has only ended.
    const auto back = run.Bytes.find("to return to their main system");
    // These searches give the first place of each text. The order asked for below is: downloaded,
    // waiting for the return to main, succeeded.
    const auto downloaded = run.Bytes.find("K2100A:DE20000001 Main: downloaded");
    const auto succeeded = run.Bytes.find("K2100A:DE20000001 Main: SUCCEEDED");
    ASSERT_NE(downloaded, std::string::npos) << run.Bytes;
    ASSERT_NE(succeeded, std::string::npos) << run.Bytes;
    EXPECT_LT(downloaded, back) << run.Bytes;
    EXPECT_GT(succeeded, back) << run.Bytes;
}

// What the view's flags leave in plain output (a file): each case names what must and must not be
// there.
struct ViewFlagCase {
    const char* Name;
    std::vector<std::string> Flags;
    std::vector<std::string> Shows;
    std::vector<std::string> Hides;
};

class MliftViewFlags : public Mlift, public ::testing::WithParamInterface<ViewFlagCase> {};

TEST_P(MliftViewFlags, ShowWhatWasAskedFor) {
    std::vector<std::string> args = {"update", "lab", "--module", "K2100A:DE20000001"};
    args.insert(args.end(), GetParam().Flags.begin(), GetParam().Flags.end());
    // Run sends the output to a file, so mlift writes plain lines here and not the redrawn view of
    // a terminal.
    const Result r = Run(args);
    ASSERT_EQ(r.Code, 0) << r.Out << r.Err;
    EXPECT_NE(r.Out.find("Update summary"), std::string::npos) << r.Out;
    for (const auto& text : GetParam().Shows) {
        EXPECT_NE(r.Out.find(text), std::string::npos) << text << "\n" << r.Out;
    }
    for (const auto& text : GetParam().Hides) {
        EXPECT_EQ(r.Out.find(text), std::string::npos) << text << "\n" << r.Out;
    }
}

// The texts are chosen for their ends: "Resident: sending\n" holds when nothing follows the word,
// whereas the default goes on after "sending ". The "% " must be gone with --no-progress, and -v
// adds the report's lines, which the default keeps out.
INSTANTIATE_TEST_SUITE_P(
    Flags, MliftViewFlags,
    ::testing::Values(
        ViewFlagCase{
            "Default",
            {},
            {"K2100A:DE20000001 Resident: sending ", "Resident: SUCCEEDED", "lab: loading main firmware"},
            {"report: "}},
        ViewFlagCase{"NoProgress", {"--no-progress"}, {"Resident: sending\n", "Main: SUCCEEDED"}, {"% "}},
        ViewFlagCase{"Quiet", {"-q"}, {"SUCCEEDED"}, {"lab: ", "sending", "-> B."}},
        ViewFlagCase{"Verbose", {"-v"}, {"report: Transferring K2100A:DE20000001 to resident"}, {}}),
    [](const ::testing::TestParamInfo<ViewFlagCase>& p) { return p.param.Name; });

// Listings that have nothing or more to show say so, each in its place.
struct ListingCase {
    const char* Name;
    std::function<void(Mlift&)> Prepare;
    std::vector<std::string> Args;
    std::vector<std::string> InOrder; // on standard output, one after the other
};

// Opens what Mlift protects to the preparing functions of the table, which are no members. They
// take a Mlift& because the case type is declared before this class, and cast it back; that is
// valid because the test below passes itself, an object of this class.
class MliftListing : public Mlift, public ::testing::WithParamInterface<ListingCase> {
public:
    using Mlift::Run;
    void EmptyFirmwareDirectory() { SetGeneral("FwFilesPath", m_Home + "empty/"); }
    tarvo::sim::SimProcess& Sim() { return *m_Sim; }
};

TEST_P(MliftListing, SaysWhatItHasInItsPlace) {
    if (GetParam().Prepare) {
        GetParam().Prepare(*this);
    }
    const Result r = Run(GetParam().Args);
    EXPECT_EQ(r.Code, 0) << r.Out << r.Err;
    // Each search begins behind the previous hit, so the texts must follow one another and cannot
    // overlap. A text that stands just further up does not count.
    std::size_t at = 0;
    for (const auto& text : GetParam().InOrder) {
        const std::size_t found = r.Out.find(text, at);
        ASSERT_NE(found, std::string::npos) << text << "\n" << r.Out;
        at = found + text.size();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MliftListing,
    ::testing::Values(
        ListingCase{"ShowWithoutInstruments",
                    [](Mlift& m) {
                        // Takes away the instrument that SetUp registered, so that show finds an
                        // empty list.
                        static_cast<MliftListing&>(m).Run({"instruments", "remove", "lab"});
                    },
                    {"show"},
                    {"No instruments configured"}},
        ListingCase{"FilesOfAnEmptyDirectory",
                    [](Mlift& m) { static_cast<MliftListing&>(m).EmptyFirmwareDirectory(); },
                    {"files"},
                    {"Firmware directory", "Type", "File\n", "  no firmware files\n"}},
        ListingCase{"IdentifyAsJson",
                    nullptr,
                    {"--json", "identify", "lab", "K2100A:DE20000001"},
                    {R"({"identified":true,"instrument":"lab","module":"K2100A:DE20000001"})"}},
        ListingCase{"HistoryWithEveryColumn",
                    [](Mlift& m) {
                        // The module's history entry is one text with a comma, "A.06.01,service
                        // 0042". The listing has to show its two parts, one after the other, below
                        // the headings.
                        ASSERT_TRUE(static_cast<MliftListing&>(m).Sim().ControlOk(
                            R"(lab add module {"name": "K7731A", "serial": "DE20000009", "target": "LC",)"
                            R"( "main": {"rev": "A.06.01", "build": "0001"},)"
                            R"( "resident": {"rev": "A.00.01", "build": "0001"},)"
                            R"( "historyMain": [[1600000000, "A.06.01,service 0042"]]})"));
                    },
                    {"history", "lab", "K7731A:DE20000009"},
                    {"Date", "Revision", "A.06.01", "service 0042"}}),
    [](const ::testing::TestParamInfo<ListingCase>& p) { return p.param.Name; });

// A connection that cannot be made names its cause and what to do about it, not only that it failed.
struct CauseCase {
    const char* Name;
    const char* Address;
    const char* Variable; // set for the run (when given), to the value below with "HOME/" for the test's home
    const char* Value;
    const char* Cause;
};

class MliftConnectCause : public Mlift, public ::testing::WithParamInterface<CauseCase> {};

// The instrument is registered before the variable is set, so the change of environment touches
// the connecting command alone. The cause must be the same text on standard error and in the
// listing on standard output.
TEST_P(MliftConnectCause, IsNamed) {
    const CauseCase& c = GetParam();
    ASSERT_EQ(Run({"instruments", "add", "dead", c.Address}).Code, 0);
    std::string value = c.Value;
    if (value.find("HOME/") != std::string::npos) {
        value.replace(value.find("HOME/"), 5, m_Home);
    }
    const char* before = c.Variable != nullptr ? std::getenv(c.Variable) : nullptr;
    // A copy, because setenv may make the text behind the pointer from getenv invalid. The pointer
    // itself is used later just to tell whether the variable was set at all.
    const std::string kept = before != nullptr ? before : "";
    if (c.Variable != nullptr) {
        ::setenv(c.Variable, value.c_str(), 1);
    }
    const Result r = Run({"show", "dead"});
    if (c.Variable != nullptr) {
        // A variable that did not exist before is removed rather than set to an empty text, as a
        // program can tell the two apart. This is done before the checks, directly after the run.
        before != nullptr ? ::setenv(c.Variable, kept.c_str(), 1) : ::unsetenv(c.Variable);
    }
    EXPECT_EQ(r.Code, 4) << r.Out << r.Err;
    std::string cause = c.Cause;
    if (cause.find("HOME/") != std::string::npos) {
        cause.replace(cause.find("HOME/"), 5, m_Home);
    }
    EXPECT_NE(r.Err.find(std::string("cannot connect to instrument dead (") + c.Address + "): " + cause),
              std::string::npos)
        << r.Err;
    EXPECT_NE(r.Out.find("not connected: " + cause), std::string::npos) << r.Out;
}

// The expected texts are compared from the start of the cause. RefusedPort stops after "port ",
// which leaves the number open.
INSTANTIATE_TEST_SUITE_P(
    Causes, MliftConnectCause,
    ::testing::Values(
        // Nothing listens there: the simulator serves only its own loopback address.
        CauseCase{"RefusedPort", "127.0.0.99", nullptr, "",
                  "Failed to connect to instrument: connection refused by 127.0.0.99 port "},
        CauseCase{"SerialDeviceGone", "COM7", "TARVO_SERIAL_MAP", "COM7=HOME/ttyGone",
                  "Failed to connect to instrument: no such device: COM7 (HOME/ttyGone)"},
        CauseCase{"ServerNotRegistered", "127.0.0.3", "TARVO_REGISTRY_DIR", "HOME/empty",
                  "Class not registered: the instrument server TarvoServer is not registered for this user "
                  "(run `TarvoServer /RegServer` once)"}),
    [](const ::testing::TestParamInfo<CauseCase>& p) { return p.param.Name; });

// Every program of the package states its version and its help the same way: on standard output,
// exit 0.
struct ProgramFlagCase {
    const char* Program;
    const char* Flag;
};

class EveryProgram : public Mlift, public ::testing::WithParamInterface<ProgramFlagCase> {};

TEST_P(EveryProgram, AnswersVersionAndHelpOnStandardOutput) {
    const std::string program = BinDir() + "/" + GetParam().Program;
    // A program that is missing in this build is skipped, not failed, so the list below can name
    // programs that are not built everywhere.
    if (::access(program.c_str(), X_OK) != 0) {
        GTEST_SKIP() << program << " is not built here";
    }
    const pid_t pid = SpawnProgram({program, GetParam().Flag}, m_Home + "out", m_Home + "err");
    ASSERT_EQ(Wait(pid), 0) << ReadFile(m_Home + "err");
    const std::string out = ReadFile(m_Home + "out");
    // Both flags are answers to a question and not errors, so nothing may be written to standard
    // error.
    EXPECT_EQ(ReadFile(m_Home + "err"), "");
    if (std::string(GetParam().Flag) == "--help") {
        // More than three line breaks: enough to tell a real help text from a single line, without
        // fixing its wording.
        EXPECT_GT(std::count(out.begin(), out.end(), '\n'), 3) << out;
        return;
    }
    // The product version as the about box shows it, and the package's.
    const std::regex line(std::string("^") + GetParam().Program +
                          R"( [0-9]+\.[0-9]+ \[[0-9]{3}\] \(package [0-9]+\.[0-9]+\.[0-9]+\)(,.*)?\n$)");
    // regex_match compares the whole output, so nothing may stand before or after the one line.
    // The part from a comma on is optional, and since the dot matches no line break it cannot take
    // in a second line.
    EXPECT_TRUE(std::regex_match(out, line)) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Programs, EveryProgram, ::testing::ValuesIn([] {
        // Five programs with three flags give 15 cases. The vector is filled when the suite is
        // instantiated and holds pointers to string literals, which stay good for the whole run.
        std::vector<ProgramFlagCase> cases;
        for (const char* program : {"mlift", "tarvo", "tarvo-sim", "TarvoServer", "MliftGUI"}) {
            for (const char* flag : {"--version", "-V", "--help"}) {
                cases.push_back({program, flag});
            }
        }
        return cases;
    }()),
    [](const ::testing::TestParamInfo<ProgramFlagCase>& p) {
        // gtest allows letters, digits and underscores in a case's name, so the other characters
        // are replaced: "tarvo-sim" with "--version" becomes "tarvo_sim___version". The names stay
        // different, since "-V" and "--version" differ in their letters. The cast is there because
        // isalnum is not defined for negative values.
        std::string name = std::string(p.param.Program) + "_" + p.param.Flag;
        for (char& c : name) {
            c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

} // namespace
