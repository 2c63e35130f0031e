#include "link/Tracer.hpp"

#include "LinkTestUtil.hpp"

#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>
#include <thread>

using namespace tarvo::link;
using linktest::ScopedTrace;

namespace {

struct LevelCase {
    int current;
    int message;
    bool written;
};

class TracerLevels : public ::testing::TestWithParam<LevelCase> {};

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
    Tracer().SetFile(readOnly);
    EXPECT_EQ(Tracer().GetFile(), "");
    Tracer().Trace(1, "Test::ReadOnly", "never");
    EXPECT_EQ(linktest::ReadText(readOnly), "");
}

TEST(Tracer, DumpIsUpperCaseHexAndEndsInSpace) {
    ScopedTrace trace(4);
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
    Tracer().TraceData(1, "Test::Null", nullptr, 10, "data =");
    EXPECT_TRUE(trace.Contains("Test::Null, data = \r\n"));
}

TEST(Tracer, ConcurrentWritersNeverMixLines) {
    ScopedTrace trace(4);
    constexpr int kLines = 300;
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
        bool isA = line.find("Test::A, " + longA + "\r") != std::string::npos;
        bool isB = line.find("Test::B, " + longB + "\r") != std::string::npos;
        EXPECT_TRUE(isA != isB) << line.substr(0, 80);
    }
    EXPECT_EQ(count, 2 * kLines);
}

TEST(Tracer, DeletedFileIsCreatedAgainWithUmaskFilteredMode) {
    ScopedTrace trace(4);
    Tracer().Trace(1, "Test::First", "one");
    ASSERT_EQ(::unlink(trace.File().c_str()), 0);
    mode_t old = ::umask(022);
    Tracer().Trace(1, "Test::Second", "two");
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(trace.File().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_TRUE(trace.Contains("Test::Second, two"));
    EXPECT_FALSE(trace.Contains("Test::First"));
}

TEST(Tracer, VersionStringHasFourNumbers) {
    EXPECT_TRUE(std::regex_match(CTracer::GetVersionString(), std::regex(R"(\d+\.\d+\.\d+\.\d+)")));
}

} // namespace
