// The update report and the boxes.

#include "SupportTestUtil.hpp"
#include "support/ZelFWMessages.hpp"
#include "support/ZelFWReporter.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <regex>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using supporttest::ReadFile;
using supporttest::TempDir;
using supporttest::WriteFile;

namespace {

// Looks the expected text up by id, so these tests fix which message appears in a line or box and
// leave its wording to the catalogue.
std::string Msg(int id) {
    return std::string(ZelFWMessageText(id));
}

// The report's lines without their date-time prefix; fails the test on a line of another form.
std::vector<std::string> Texts(const std::string& file) {
    std::vector<std::string> texts;
    const std::string content = ReadFile(file);
    // A line is a bracket holding at least one digit, a tab, the text and CR LF. The date format
    // itself is left open, so a different time layout would not fail these tests.
    static const std::regex line(R"(\[[^\]\r\n]*\d[^\]\r\n]*\]\t([^\r]*)\r\n)");
    std::size_t at = 0;
    std::smatch m;
    while (at < content.size()) {
        // The match results hold iterators into the searched string, so the remainder needs a name
        // and must live until the match has been used.
        const std::string rest = content.substr(at);
        // match_continuous ties the match to the current position. Without it the search would
        // skip over damaged bytes to the next good line and hide them.
        if (!std::regex_search(rest, m, line, std::regex_constants::match_continuous)) {
            ADD_FAILURE() << "malformed report text at " << at << ": " << rest.substr(0, 80);
            // The position cannot move past a malformed line, so going on would loop forever. The
            // lines read so far are still returned.
            break;
        }
        texts.push_back(m[1]);
        // The matched length includes the prefix and CR LF, so the next round starts exactly at
        // the following line.
        at += static_cast<std::size_t>(m.length(0));
    }
    return texts;
}

class Report : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so the tests can rely on an open
    // report.
    void SetUp() override { ASSERT_EQ(m_Reporter.Init(m_File), 0); }
    // The order of these members matters: the file name is built from the directory, and the
    // reporter, declared last, is destroyed first, while the directory object still exists.
    TempDir m_Dir;
    std::string m_File = m_Dir / "FWReport.txt";
    ZelFWReporter m_Reporter;
};

TEST_F(Report, InitCreatesTheFileAndLinesAreAppended) {
    EXPECT_TRUE(m_Reporter.GetIsReportOpen());
    EXPECT_EQ(m_Reporter.GetReportFName(), m_File);
    EXPECT_EQ(m_Reporter.Report("first"), 0);
    EXPECT_EQ(m_Reporter.Report("second"), 0);
    // A new run appends to the old report.
    ZelFWReporter next;
    // The report is held exclusively while it is open, so it has to be closed before the second
    // reporter can open the same file.
    m_Reporter.CloseReportFile();
    ASSERT_EQ(next.Init(m_File), 0);
    EXPECT_EQ(next.Report("third"), 0);
    EXPECT_EQ(Texts(m_File), (std::vector<std::string>{"first", "second", "third"}));
}

TEST_F(Report, WithoutOpenReportNothingIsWritten) {
    ZelFWReporter closed;
    EXPECT_FALSE(closed.GetIsReportOpen());
    EXPECT_EQ(closed.Report("x"), ZELFW_E_REPORT_WRITE);
    // Init does not create missing directories. The system's error is passed on as a code of its
    // own family, so the cause is not lost.
    EXPECT_EQ(closed.Init(m_Dir / "no/such/dir/report.txt"), ZelFWSystemError(ENOENT));
    EXPECT_FALSE(closed.GetIsReportOpen());
}

TEST_F(Report, AWriteTheSystemRefusesIsAReportWriteFailure) {
    // The limit is set in a child because it applies to a whole process, and an ordinary process
    // cannot raise a lowered hard limit again. The child inherits the open report and ends with
    // _exit, so it neither runs the remaining tests nor flushes buffers copied from the parent.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // No file may grow at all: the write fails as on a full disk.
        std::signal(SIGXFSZ, SIG_IGN);
        // Both the soft and the hard limit are 0. With SIGXFSZ ignored, a write beyond the limit
        // returns an error instead of killing the child.
        const rlimit limit{0, 0};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::_exit(m_Reporter.Report("lost") == ZELFW_E_REPORT_WRITE ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Tells a child killed by a signal from one that ended by itself; the exit status below has a
    // meaning in the second case alone.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the failed write was not reported as 0xA00710C5";
}

TEST_F(Report, SecondProcessCannotOpenTheSameReport) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A new reporter opens the file again and gets an open file description of its own. The
        // inherited m_Reporter would share the parent's and could not show the conflict.
        ZelFWReporter other;
        ::_exit(other.Init(m_File) == ZELFW_E_REPORT_EXCLUSIVE ? 0 : 1);
    }
    int status = 0;
    // The child must be gone before the parent closes the report: its inherited descriptor refers
    // to the same open file, and a lock of that kind can last until the last copy is closed.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Closing releases it again.
    m_Reporter.CloseReportFile();
    ZelFWReporter other;
    EXPECT_EQ(other.Init(m_File), 0);
}

TEST(ReportOpen, ARefusedOpenNamesItsCause) {
    TempDir dir;
    std::filesystem::create_directory(dir / "adir");
    // Opening a FIFO for writing normally blocks until a reader appears, and here none ever does.
    // Init has to refuse it without waiting, or this test would hang.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    WriteFile(dir / "held.txt", "");
    // Another update holds the report (a second open description conflicts as another process would).
    const int holder = ::open((dir / "held.txt").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    // Cause is a fragment that must occur in the error text, not the whole text.
    struct Case {
        std::string File;
        ZelFWResult Code;
        std::string Cause;
    };
    const std::vector<Case> cases = {
        {dir / "adir", ZelFWSystemError(EISDIR), "Is a directory"},
        {dir / "fifo", ZELFW_E_REPORT_EXCLUSIVE, "not a regular file"},
        {dir / "held.txt", ZELFW_E_REPORT_EXCLUSIVE,
         "another update is running on this application directory"},
        {dir / "gone/r.txt", ZelFWSystemError(ENOENT), "No such file or directory"},
    };
    for (const auto& c : cases) {
        // A fresh reporter for each path, so that no state or error text of the previous case can
        // satisfy the checks.
        ZelFWReporter reporter;
        EXPECT_EQ(reporter.Init(c.File), c.Code) << c.File;
        EXPECT_FALSE(reporter.GetIsReportOpen());
        const std::string why = reporter.GetOpenError();
        // The text must name the path as well as the cause, since the result code alone is the
        // same for the FIFO and for the held file.
        EXPECT_NE(why.find(c.File), std::string::npos) << why;
        EXPECT_NE(why.find(c.Cause), std::string::npos) << why;
    }
    ::close(holder);
    ZelFWReporter reporter;
    EXPECT_EQ(reporter.Init(dir / "held.txt"), 0);
    // After a successful open there is no cause to report, and the text is empty.
    EXPECT_EQ(reporter.GetOpenError(), "");
}

TEST_F(Report, OutsideTextsCannotForgeLinesOrFields) {
    // The embedded line break is followed by a complete, well-formed report line. Written as it
    // is, it would read like a genuine entry about a second module.
    const std::string forged = "K7730A-main\n[2026-12-19 17:00:00]\tK9999A:FORGED\tMain\tSUCCEEDED\tx.fw";
    // Line breaks and tabs inside a single field are written as the two visible characters \n and
    // \t, so the whole file name stays within its quotes on one line.
    ASSERT_EQ(m_Reporter.ReportDLStart("K7730A:DE001", "Main", forged, "A.01", "", "A.02", ""), 0);
    ASSERT_EQ(m_Reporter.ReportDLEnd("K7730A:DE001\r\nK9999A", "Main", "", "", "", "", "", true), 0);
    // Report receives a finished line, so its tabs are separators and are kept. The escape and
    // bell characters are written as \x1b and \x07 and cannot act on a terminal that shows the
    // file.
    ASSERT_EQ(m_Reporter.Report("K7730A:DE001\tMain\tFAILED\t\x1b]0;title\x07"), 0);
    EXPECT_EQ(
        Texts(m_File),
        (std::vector<std::string>{
            "Update of Main firmware on K7730A:DE001 started (A.01  --> A.02 , \"K7730A-main\\n[2026-12-19 "
            "17:00:00]\\tK9999A:FORGED\\tMain\\tSUCCEEDED\\tx.fw\")",
            "Update of Main firmware on K7730A:DE001\\r\\nK9999A succeeded",
            // The report's own field separators stay; other control characters do not.
            "K7730A:DE001\tMain\tFAILED\t\\x1b]0;title\\x07"}));
}

struct StartCase {
    const char* Name;
    const char* CurRev;
    const char* CurBuild;
    const char* FileRev;
    const char* FileBuild;
    const char* Shown; // the part between the parentheses before the file name
};
void PrintTo(const StartCase& c, std::ostream* os) {
    *os << c.Name;
}

// WithParamInterface adds the parameter to the existing fixture. TestWithParam would bring in
// ::testing::Test a second time.
class ReportStart : public Report, public ::testing::WithParamInterface<StartCase> {};

// An empty revision is shown as "?". A build is put in brackets unless it already has them, so
// "123" and "[124]" come out as [123] and [124].
TEST_P(ReportStart, RevisionsAndBuildsAreShownReadably) {
    const StartCase& c = GetParam();
    ASSERT_EQ(m_Reporter.ReportDLStart("G1234A:DE001", "Main", "fw.txt", c.CurRev, c.CurBuild, c.FileRev,
                                       c.FileBuild),
              0);
    const std::string expected =
        "Update of Main firmware on G1234A:DE001 started (" + std::string(c.Shown) + ", \"fw.txt\")";
    EXPECT_EQ(Texts(m_File), std::vector<std::string>{expected});
}

// The blank between revision and build is written even when the build is empty, which explains the
// two blanks before the arrow and the one before the comma. Programs that read the report have to
// expect them.
INSTANTIATE_TEST_SUITE_P(Cases, ReportStart,
                         ::testing::Values(StartCase{"Empty", "", "", "B.02", "7", "?  --> B.02 [7]"},
                                           StartCase{"Builds", "A.01", "123", "A.02", "[124]",
                                                     "A.01 [123] --> A.02 [124]"},
                                           StartCase{"NoFileRevision", "A.01", "", "", "", "A.01  --> ? "}));

TEST_F(Report, EndAbortErrorAndStatusLines) {
    EXPECT_EQ(m_Reporter.ReportDLEnd("M:1", "Resident", "f", "", "", "", "", true), 0);
    EXPECT_EQ(m_Reporter.ReportDLEnd("M:1", "Resident", "f", "", "", "", "", false), 0);
    EXPECT_EQ(m_Reporter.ReportDLAbort("M:1", "CAN Slave", "f", "", "", "", ""), 0);
    EXPECT_EQ(m_Reporter.ReportError("M:1", 0), 0);
    // A positive result is not a failure: like 0 it is answered with 0 and leaves no line in the
    // report.
    EXPECT_EQ(m_Reporter.ReportError("M:1", 5), 0);
    EXPECT_EQ(m_Reporter.ReportError("M:1", ZELFW_E_CONNECT), 0);
    EXPECT_EQ(m_Reporter.ReportStatusError("M:1", culeNone), 0);
    EXPECT_EQ(m_Reporter.ReportStatusError("M:1", culeSyntax), 0);
    // Load error 11 has no message. The line is still written, with an empty cause, so the failure
    // itself does not vanish from the report.
    EXPECT_EQ(m_Reporter.ReportStatusError("M:1", static_cast<eCULoadError>(11)), 0);
    // Nine calls leave six lines: the results 0 and 5 and culeNone write nothing. The last flag of
    // ReportDLEnd chooses between message 8209 for success and 8210 for failure, and an abort has
    // its own, 8211.
    EXPECT_EQ(Texts(m_File), (std::vector<std::string>{
                                 ZelFWFormatMessage(8209, {"Resident", "M:1"}),
                                 ZelFWFormatMessage(8210, {"Resident", "M:1"}),
                                 ZelFWFormatMessage(8211, {"CAN Slave", "M:1"}),
                                 ZelFWFormatMessage(4114, {"M:1", Msg(4115)}),
                                 ZelFWFormatMessage(16424, {"M:1", Msg(16400)}),
                                 ZelFWFormatMessage(16424, {"M:1", ""}),
                             }));
}

TEST_F(Report, LinesOfConcurrentThreadsStayWhole) {
    constexpr int kThreads = 4;
    constexpr int kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop variable changes, and then ends,
        // while the threads are running.
        threads.emplace_back([this, t] {
            for (int i = 0; i < kLines; ++i) {
                // The payload is 100 to 399 copies of the thread's own letter. The changing length
                // makes a cut or mixed line show up in the size check below.
                m_Reporter.Report(
                    "thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                    std::string(static_cast<std::size_t>(100 + i % 300), static_cast<char>('a' + t)));
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    const auto texts = Texts(m_File);
    // The results of Report are not looked at inside the threads; a lost line shows here, because
    // 4 times 500 lines must be present.
    ASSERT_EQ(texts.size(), static_cast<std::size_t>(kThreads * kLines));
    // Holds the next line number expected from each thread. Threads may interleave in any way, but
    // the lines of one thread must keep their order.
    std::vector<int> next(kThreads, 0);
    for (const auto& text : texts) {
        int t = -1;
        int i = -1;
        ASSERT_EQ(std::sscanf(text.c_str(), "thread %d line %d", &t, &i), 2) << text;
        ASSERT_EQ(i, next[static_cast<std::size_t>(t)]++) << "lines of one thread out of order";
        EXPECT_EQ(text.size(),
                  text.find(' ', text.find("line ") + 5) + 1 + static_cast<std::size_t>(100 + i % 300));
    }
}

// A main loop of its own: runs what workers hand it, as the GUI's event loop would.
class TestDispatcher : public ZelFWMainThreadDispatcher {
public:
    // The main thread is the one that constructed the dispatcher, so a test has to create it on
    // the thread that later calls RunOne.
    [[nodiscard]] bool IsMainThread() const override { return std::this_thread::get_id() == m_Main; }
    // Queues the work and blocks until RunOne has carried it out. It must not be called on the
    // thread that runs the queue, which would then wait for itself.
    void Synchronize(const std::function<void()>& work) override {
        std::unique_lock lock(m_Mutex);
        bool done = false;
        // Capturing by reference is allowed here because the caller stays in this function, with
        // work and done alive, until the job has set done.
        m_Queue.emplace_back([&] {
            work();
            // The flag is set under the lock, so the waiting thread cannot test it and go to sleep
            // in between, missing the notification.
            std::lock_guard inner(m_Mutex);
            done = true;
            m_Cv.notify_all();
        });
        m_Cv.notify_all();
        // Both kinds of waiters share one condition variable, so a wake-up may be meant for the
        // other side and the condition is tested again each time.
        m_Cv.wait(lock, [&] { return done; });
    }
    // Does not wait for the work, so it takes its own copy: the caller may have returned long
    // before the job runs.
    void Post(std::function<void()> work) override {
        std::lock_guard lock(m_Mutex);
        m_Queue.push_back(std::move(work));
        m_Cv.notify_all();
    }
    // Runs one queued job; false when none came within the deadline.
    bool RunOne(std::chrono::seconds deadline) {
        std::unique_lock lock(m_Mutex);
        if (!m_Cv.wait_for(lock, deadline, [&] { return !m_Queue.empty(); })) {
            return false;
        }
        // The job is moved out and removed from the queue while the lock is held, so no second
        // caller can take the same one.
        auto job = std::move(m_Queue.front());
        m_Queue.pop_front();
        // The lock must be given up before the job runs: a job from Synchronize takes the same
        // mutex to report that it is done and would otherwise deadlock.
        lock.unlock();
        job();
        return true;
    }

private:
    std::thread::id m_Main = std::this_thread::get_id();
    std::mutex m_Mutex;
    std::condition_variable m_Cv;
    std::deque<std::function<void()>> m_Queue;
};

// A box that stays open until the test presses OK.
class TestProvider : public ZelFWUIProvider {
public:
    int MessageDialog(const std::string& text, const std::string& caption, TMsgDlgType type,
                      TMsgDlgButtons buttons) override {
        std::unique_lock lock(m_Mutex);
        // Recorded before the wait starts, so that WaitShown can see a box which is still open.
        // The calling thread is stored to prove later who showed it.
        Shown.push_back({text, caption, type, buttons, std::this_thread::get_id()});
        m_Cv.notify_all();
        // Blocks the calling thread like a modal box. The mutex is released during the wait,
        // otherwise PressOk could not get in.
        m_Cv.wait(lock, [&] { return m_Ok; });
        // Each press closes one box; without the reset a second box would close at once.
        m_Ok = false;
        return mrOk;
    }
    void ShowAbout(const ZelFWAboutInfo&) override {}
    // Waits until n boxes have been shown.
    bool WaitShown(std::size_t n) {
        std::unique_lock lock(m_Mutex);
        // The deadline turns a box that does not appear into a failed check instead of an endless
        // wait.
        return m_Cv.wait_for(lock, std::chrono::seconds(20), [&] { return Shown.size() >= n; });
    }
    void PressOk() {
        std::lock_guard lock(m_Mutex);
        m_Ok = true;
        m_Cv.notify_all();
    }
    struct Box {
        std::string Text, Caption;
        TMsgDlgType Type;
        TMsgDlgButtons Buttons;
        std::thread::id Thread;
    };
    // Tests read this without the lock, so they must first join the threads that could still add a
    // box.
    std::vector<Box> Shown;

private:
    std::mutex m_Mutex;
    std::condition_variable m_Cv;
    bool m_Ok = false;
};

class Boxes : public ::testing::Test {
protected:
    void SetUp() override {
        ZelFWSetUIProvider(&m_Provider);
        ZelFWSetMainThreadDispatcher(&m_Dispatcher);
    }
    // Provider and dispatcher are members of the fixture and end with it. The global pointers are
    // cleared first so that later tests do not call into destroyed objects.
    void TearDown() override {
        ZelFWSetUIProvider(nullptr);
        ZelFWSetMainThreadDispatcher(nullptr);
    }
    TestProvider m_Provider;
    TestDispatcher m_Dispatcher;
    ZelFWReporter m_Reporter;
};

TEST_F(Boxes, MainThreadShowsDirectlyWithCaptionAndOk) {
    // The box blocks the main thread until OK, so another thread presses it.
    std::thread presser([this] {
        ASSERT_TRUE(m_Provider.WaitShown(1));
        m_Provider.PressOk();
    });
    // Returns after OK has been pressed, since on the main thread the box is shown directly and no
    // queue is involved.
    m_Reporter.ErrorMessageForModule("M:1", ZELFW_E_MODULE_ID);
    presser.join();
    ASSERT_EQ(m_Provider.Shown.size(), 1U);
    const auto& box = m_Provider.Shown[0];
    // The text is built in two steps: message 4127 belongs to the result code, and 4114 puts the
    // module in front of it.
    EXPECT_EQ(box.Text, ZelFWFormatMessage(4114, {"M:1", Msg(4127)}));
    EXPECT_EQ(box.Caption, Msg(20496));
    EXPECT_EQ(box.Type, mtError);
    EXPECT_EQ(box.Buttons, (TMsgDlgButtons{mbOK}));
    EXPECT_EQ(box.Thread, std::this_thread::get_id());
}

TEST_F(Boxes, WorkerWarningIsShownByMainThreadAndWorkerWaitsForOk) {
    std::atomic<bool> resumed{false};
    // The warning comes from a thread that is not the main one, so it has to travel through the
    // dispatcher's queue. The flag is set once the call has returned.
    std::thread worker([&] {
        m_Reporter.Warning("M:7", rwNoFirmware);
        resumed = true;
    });
    // The box comes to this (main) thread and stays open: the worker must still be waiting.
    std::atomic<bool> sawWorkerWaiting{false};
    // A third thread is needed: the worker waits for the dispatcher, and the main thread is held
    // by the open box.
    std::thread presser([&] {
        ASSERT_TRUE(m_Provider.WaitShown(1));
        // Sampled after the box has appeared and before OK is pressed. In any other order the
        // worker could have resumed rightfully, and the value would prove nothing.
        sawWorkerWaiting = !resumed.load();
        m_Provider.PressOk();
    });
    // Takes the worker's job and shows the box on this thread, so it does not return until the
    // presser has acted.
    ASSERT_TRUE(m_Dispatcher.RunOne(std::chrono::seconds(20)));
    presser.join();
    // The job ends before the worker gets to set its flag, so resumed may be checked only after
    // this join.
    worker.join();
    EXPECT_TRUE(sawWorkerWaiting);
    EXPECT_TRUE(resumed);
    ASSERT_EQ(m_Provider.Shown.size(), 1U);
    EXPECT_EQ(m_Provider.Shown[0].Thread, std::this_thread::get_id());
    EXPECT_EQ(m_Provider.Shown[0].Text, ZelFWReporter::WarningText("M:7", rwNoFirmware));
    EXPECT_EQ(m_Provider.Shown[0].Text, ZelFWFormatMessage(12306, {"M:7"}));
    EXPECT_EQ(m_Provider.Shown[0].Caption, Msg(20497));
    EXPECT_EQ(m_Provider.Shown[0].Type, mtWarning);
}

TEST_F(Boxes, ConsoleModeWritesLinesInstead) {
    // Console mode wins over the installed provider: the messages go to standard output and no box
    // opens, so nobody has to press OK.
    m_Reporter.m_bConsole = true;
    ::testing::internal::CaptureStdout();
    m_Reporter.ErrorMessage("an error");
    m_Reporter.WarningMessage("a warning");
    m_Reporter.Warning("M:2", rwResidentSystem);
    m_Reporter.Warning("M:2", static_cast<TReportWarning>(9));
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The empty line at the end comes from warning 9, which has no text but still ends its line.
    // Messages appear without caption or severity.
    EXPECT_EQ(out, "an error\na warning\n" + ZelFWFormatMessage(12304, {"M:2"}) + "\n\n");
    EXPECT_TRUE(m_Provider.Shown.empty());
}

// Runs outside the Boxes fixture, with neither provider nor dispatcher. A worker then prints its
// message itself instead of waiting for a main loop that does not exist.
TEST(BoxesWithoutUI, BecomeConsoleLines) {
    ZelFWReporter reporter;
    ::testing::internal::CaptureStdout();
    std::thread worker([&] { reporter.WarningMessage("from a worker"); });
    // Joining before the next message fixes the order of the two lines that the comparison
    // expects.
    worker.join();
    reporter.ErrorMessage("from main");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "from a worker\nfrom main\n");
}

} // namespace
