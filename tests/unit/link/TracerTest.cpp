/*
 * Checks the tracer by the files it leaves: which levels get through, the exact form of a line,
 * hex dumps, rotation by size, and threads or processes writing to one file. The settings behind
 * Tracer() are shared by the whole process, so tests that write begin with a ScopedTrace, which
 * points them to a new file and resets them at its end. A size limit is set after that object is
 * made, and its destructor restores the default. The file is read back right after the calls, so a
 * line has to be there when Trace returns.
 */
#include "link/Tracer.hpp"

#include "LinkTestUtil.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace tarvo::link;
using linktest::ScopedTrace;

namespace {

struct LevelCase {
    int current;
    int message;
    bool written;
};

class TracerLevels : public ::testing::TestWithParam<LevelCase> {};

// A message is written when its level is not above the current one, so current level 0 lets
// nothing through.
TEST_P(TracerLevels, WritesOnlyUpToTheCurrentLevel) {
    ScopedTrace trace(GetParam().current);
    Tracer().Trace(GetParam().message, "Test::Levels", "message %d", 7);
    EXPECT_EQ(trace.Contains("Test::Levels, message 7"), GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(Table, TracerLevels,
                         ::testing::Values(LevelCase{0, 1, false}, LevelCase{1, 1, true},
                                           LevelCase{1, 2, false}, LevelCase{3, 3, true},
                                           LevelCase{3, 4, false}, LevelCase{4, 4, true},
                                           LevelCase{4, 1, true}));

TEST(Tracer, LineCarriesDateTimeLevelWordSourceAndEndsInCrLf) {
    ScopedTrace trace(4);
    Tracer().Trace(2, "CTarvoInstr::Flush", "no bytes to flush, bytes = %d", 0);
    std::string text = trace.Text();
    // date, time, level, word, source, message
    std::regex line(R"(^[^,]+, [^,]+, 2, Warning, CTarvoInstr::Flush, no bytes to flush, bytes = 0\r\n$)");
    // The whole text has to match, so the file must end with this line's CR LF.
    EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST(Tracer, LevelWordsAreExact) {
    EXPECT_STREQ(CTracer::LevelWord(1), "Error, ");
    EXPECT_STREQ(CTracer::LevelWord(2), "Warning, ");
    EXPECT_STREQ(CTracer::LevelWord(3), "Info, ");
    EXPECT_STREQ(CTracer::LevelWord(4), "Dump, ");
    EXPECT_STREQ(CTracer::LevelWord(7), "Undefined, ");
}

TEST(Tracer, OutOfRangeLevelIsIgnored) {
    ScopedTrace trace(3);
    // 5 and -1 lie just outside 0 to 4. The level stays 3; clamping would have given 4 and 0.
    Tracer().SetLevel(5);
    EXPECT_EQ(Tracer().GetLevel(), 3);
    Tracer().SetLevel(-1);
    EXPECT_EQ(Tracer().GetLevel(), 3);
}

TEST(Tracer, ReadOnlyFileTurnsTracingOff) {
    ScopedTrace trace(4);
    std::string readOnly = trace.Dir() + "/ro.log";
    { std::ofstream(readOnly) << ""; }
    ASSERT_EQ(::chmod(readOnly.c_str(), 0444), 0);
    // The file exists and only its write permission is missing. The empty name shows that SetFile
    // gave it up, and the level 1 message below, well within level 4, must leave no trace in it.
    Tracer().SetFile(readOnly);
    EXPECT_EQ(Tracer().GetFile(), "");
    Tracer().Trace(1, "Test::ReadOnly", "never");
    EXPECT_EQ(linktest::ReadText(readOnly), "");
}

TEST(Tracer, DumpIsUpperCaseHexAndEndsInSpace) {
    ScopedTrace trace(4);
    // The last byte is a carriage return: it must appear as 0D and not break the line.
    const unsigned char data[] = {0x41, 0x42, 0x0D};
    Tracer().TraceData(4, "CTarvoInstr::DispatchMsg", data, 3,
                       "data from instrument, len = %d, socket = %d, data =", 3, 5);
    EXPECT_TRUE(trace.Contains("4, Dump, CTarvoInstr::DispatchMsg, data from instrument, len = 3, socket = "
                               "5, data = HEX 41 42 0D \r\n"));
}

struct DumpCase {
    int length;
    bool dumped;
};

class TracerDumpLimit : public ::testing::TestWithParam<DumpCase> {};

// The limit is all or nothing: 4096 bytes are dumped in full, while 4097 leave neither HEX nor a
// shortened dump.
TEST_P(TracerDumpLimit, DumpsAtMost4096Bytes) {
    ScopedTrace trace(4);
    std::vector<unsigned char> data(static_cast<size_t>(GetParam().length), 0xAB);
    Tracer().TraceData(1, "Test::Dump", data.data(), GetParam().length, "data =");
    std::string text = trace.Text();
    if (GetParam().dumped) {
        EXPECT_EQ(linktest::CountOf(text, "AB "), GetParam().length);
    } else {
        EXPECT_NE(text.find("Test::Dump, data = \r\n"), std::string::npos) << text.substr(0, 200);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, TracerDumpLimit,
                         ::testing::Values(DumpCase{4096, true}, DumpCase{4097, false}));

TEST(Tracer, NullDataLeavesOnlyTheSpace) {
    ScopedTrace trace(4);
    // A null pointer counts as no data even with a length of 10.
    Tracer().TraceData(1, "Test::Null", nullptr, 10, "data =");
    EXPECT_TRUE(trace.Contains("Test::Null, data = \r\n"));
}

TEST(Tracer, ConcurrentWritersNeverMixLines) {
    ScopedTrace trace(4);
    constexpr int kLines = 300;
    // Long lines of one letter make a mix visible: a line with both letters in it matches neither
    // pattern below.
    std::string longA(300, 'a');
    std::string longB(300, 'b');
    std::thread a([&] {
        for (int i = 0; i < kLines; ++i) {
            Tracer().Trace(1, "Test::A", "%s", longA.c_str());
        }
    });
    std::thread b([&] {
        for (int i = 0; i < kLines; ++i) {
            Tracer().Trace(1, "Test::B", "%s", longB.c_str());
        }
    });
    a.join();
    b.join();
    std::istringstream lines(trace.Text());
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        // getline removes the \n but leaves the \r, which marks that the text ended where it
        // should.
        bool isA = line.find("Test::A, " + longA + "\r") != std::string::npos;
        bool isB = line.find("Test::B, " + longB + "\r") != std::string::npos;
        EXPECT_TRUE(isA != isB) << line.substr(0, 80);
    }
    // 2 * 300 lines: none was lost or split in two.
    EXPECT_EQ(count, 2 * kLines);
}

TEST(Tracer, DeletedFileIsCreatedAgainWithUmaskFilteredMode) {
    ScopedTrace trace(4);
    Tracer().Trace(1, "Test::First", "one");
    ASSERT_EQ(::unlink(trace.File().c_str()), 0);
    // The umask must be set before the trace call, since that call creates the file. It applies to
    // the whole process and is put back at once. 022 removes the write bits of group and others,
    // which gives 0644 whatever umask the test was started with.
    mode_t old = ::umask(022);
    Tracer().Trace(1, "Test::Second", "two");
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(trace.File().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_TRUE(trace.Contains("Test::Second, two"));
    EXPECT_FALSE(trace.Contains("Test::First"));
}

std::vector<std::string> LinesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // getline took the \n away; with it back, callers can check for the full \r\n.
        lines.push_back(line + "\n");
    }
    return lines;
}

TEST(Tracer, RotatesOnceBeforeALineWouldPassTheLimitAndKeepsItsLines) {
    ScopedTrace trace(4);
    const std::string old = trace.File() + ".1";
    Tracer().Trace(1, "Test::Rotate", "line %02d", 1);
    // %02d keeps the lines equally long, so one measured line gives a limit of exactly three.
    const std::uint64_t length = linktest::ReadText(trace.File()).size();
    Tracer().SetSizeLimit(3 * length);
    Tracer().Trace(1, "Test::Rotate", "line %02d", 2);
    Tracer().Trace(1, "Test::Rotate", "line %02d", 3);
    EXPECT_FALSE(std::filesystem::exists(old)) << "three lines fit";
    const std::string first = trace.Text();
    Tracer().Trace(1, "Test::Rotate", "line %02d", 4);
    EXPECT_EQ(linktest::ReadText(old), first);
    Tracer().Trace(1, "Test::Rotate", "line %02d", 5);
    Tracer().Trace(1, "Test::Rotate", "line %02d", 6);
    const std::string second = trace.Text();
    Tracer().Trace(1, "Test::Rotate", "line %02d", 7);
    // One older file only: the next rotation replaces it.
    EXPECT_EQ(linktest::ReadText(old), second);
    EXPECT_NE(second.find("Test::Rotate, line 04\r\n"), std::string::npos) << second;
    EXPECT_EQ(trace.Count("Test::Rotate, line 07\r\n"), 1);
    EXPECT_EQ(LinesOf(trace.Text()).size(), 1U);
    EXPECT_FALSE(std::filesystem::exists(trace.File() + ".2"));
}

TEST(Tracer, ALineLongerThanTheLimitIsWrittenWholeToAFileOfItsOwn) {
    ScopedTrace trace(4);
    // Each line has over 100 characters against a limit of 16. The first is written all the same,
    // and the second moves it to the older file before it is written.
    Tracer().SetSizeLimit(16);
    const std::string text(100, 'x');
    Tracer().Trace(1, "Test::Long", "%s", text.c_str());
    Tracer().Trace(1, "Test::Long", "%s", text.c_str());
    for (const std::string& file : {trace.File(), trace.File() + ".1"}) {
        EXPECT_EQ(linktest::CountOf(linktest::ReadText(file), "Test::Long, " + text + "\r\n"), 1) << file;
    }
}

TEST(Tracer, ProcessesSharingTheFileRotateItWithoutMixingOrLosingLines) {
    // One server process per instrument, all tracing to the same file: each line is in exactly one of
    // the two files, whole, and the older file holds what it held when it was renamed.
    ScopedTrace trace(4);
    // A sample line, as wide as those of P1 to P4, gives the length for the limit; the file is
    // then removed so that it does not count.
    Tracer().Trace(1, "Test::P0", "seq %03d", 0);
    const std::uint64_t length = linktest::ReadText(trace.File()).size();
    ASSERT_EQ(::unlink(trace.File().c_str()), 0);
    constexpr int kProcesses = 4;
    constexpr int kLines = 50;
    // 4 * 50 lines split into 120 and 80; a second rotation would need a 241st line.
    Tracer().SetSizeLimit(120 * length); // one rotation for the 200 lines
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    std::vector<pid_t> children;
    for (int p = 1; p <= kProcesses; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child leaves through _exit, so its copy of the ScopedTrace is not destroyed and
        // cannot remove the directory the others still write to.
        if (pid == 0) {
            ::close(start[1]);
            // No byte is sent. The read ends when the last write end is closed, which is why each
            // child closes its own copy first; one that kept it would hold up itself and the
            // others.
            char go = 0;
            (void)!::read(start[0], &go, 1); // returns at the parent's close: all begin together
            for (int i = 1; i <= kLines; ++i) {
                Tracer().Trace(1, ("Test::P" + std::to_string(p)).c_str(), "seq %03d", i);
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    ::close(start[0]);
    ::close(start[1]);
    // Once all children have ended, both files are complete and can be read.
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    const std::string older = linktest::ReadText(trace.File() + ".1");
    const std::string newer = trace.Text();
    EXPECT_LE(older.size(), 120 * length);
    EXPECT_LE(newer.size(), 120 * length);
    const std::vector<std::string> newerLines = LinesOf(newer);
    ASSERT_FALSE(newerLines.empty());
    // The first line of the newer file must not have fitted into the older one: 120 lines and one
    // more pass the limit.
    EXPECT_GT(older.size() + newerLines.front().size(), 120 * length) << "rotated before it had to";
    std::map<std::string, int> seen;
    const std::regex whole(R"(^[^,]+, [^,]+, 1, Error, Test::P[1-4], seq \d{3}\r\n$)");
    for (const std::string& line : LinesOf(older + newer)) {
        EXPECT_TRUE(std::regex_match(line, whole)) << line;
        // The key starts at the source and leaves out date and time, so a line written twice at
        // different moments is still counted as 2.
        ++seen[line.substr(line.find("Test::P"))];
    }
    // 200 different keys mean that no line was lost; the counts below show that none came twice.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kProcesses * kLines));
    for (const auto& [line, count] : seen) {
        EXPECT_EQ(count, 1) << line;
    }
}

TEST(Tracer, VersionStringHasFourNumbers) {
    EXPECT_TRUE(std::regex_match(CTracer::GetVersionString(), std::regex(R"(\d+\.\d+\.\d+\.\d+)")));
}

} // namespace
