// The INI module: Windows profile semantics and writes that never leave a torn file.

#include "SupportTestUtil.hpp"
#include "support/ZelFWConfig.hpp"
#include "support/ZelFWIniFile.hpp"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <random>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using supporttest::ReadFile;
using supporttest::TempDir;
using supporttest::WriteFile;

namespace {

// An absent Value means that the key does not exist, while an empty string means that it exists
// without content. The two must not be merged, because only the first yields the default.
struct ReadCase {
    const char* Name;
    std::string File;
    const char* Section;
    const char* Key;
    std::optional<std::string> Value;
};
void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.Name;
}

class IniRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(IniRead, ReadsAsTheProfileFunctionsDo) {
    TempDir dir;
    WriteFile(dir / "a.ini", GetParam().File);
    ZelFWIniFile ini(dir / "a.ini");
    // Existence and value are checked together. For the line "flag" the key exists, so ReadString
    // must return the empty string and not the default.
    EXPECT_EQ(ini.ValueExists(GetParam().Section, GetParam().Key), GetParam().Value.has_value());
    EXPECT_EQ(ini.ReadString(GetParam().Section, GetParam().Key, "<default>"),
              GetParam().Value.value_or("<default>"));
}

// The first match wins for sections and for keys, and no later section of the same name is merged
// in. Quotes go only as a pair, so "abc with one quote keeps it. Blanks around names are dropped
// in the file and in the request alike, while those inside a value stay. A line "=x" has no name
// and cannot be reached by asking for an empty key.
INSTANTIATE_TEST_SUITE_P(
    Cases, IniRead,
    ::testing::Values(ReadCase{"NamesIgnoreCase", "[General]\nHistorySize=7\n", "GENERAL", "historysize",
                               "7"},
                      ReadCase{"FirstSectionWins", "[A]\nk=1\n[a]\nk=2\n", "A", "k", "1"},
                      ReadCase{"FirstKeyWins", "[A]\nk=1\nK=2\n", "a", "K", "1"},
                      ReadCase{"BlanksDropped", "[A]\n  k  =  v w  \n", "A", "k", "v w"},
                      ReadCase{"MatchingQuotesDropped", "[A]\nk=\"C:\\x y\"\n", "A", "k", "C:\\x y"},
                      ReadCase{"UnmatchedQuotesKept", "[A]\nk=\"abc\n", "A", "k", "\"abc"},
                      ReadCase{"CommentIsNoKey", "[A]\n;k=1\n", "A", ";k", std::nullopt},
                      ReadCase{"LineWithoutEqualsIsKey", "[A]\nflag\n", "A", "flag", ""},
                      ReadCase{"KeyOfOtherSection", "[A]\n[B]\nk=1\n", "A", "k", std::nullopt},
                      ReadCase{"CrLfFile", "[A]\r\nk=v\r\n", "A", "k", "v"},
                      ReadCase{"MissingFile", "", "A", "k", std::nullopt},
                      ReadCase{"NoFinalLineBreak", "[A]\nk=v", "A", "k", "v"},
                      ReadCase{"EmptyNameIsNoKey", "[A]\n=x\n", "A", "", std::nullopt},
                      ReadCase{"NamesAskedForWithBlanks", "[A]\nk=v\n", " A ", "\tk ", "v"}));

// Before and After are whole file contents, so a case also pins down the lines that the change
// must leave alone.
struct WriteCase {
    const char* Name;
    std::string Before;
    std::function<void(ZelFWIniFile&)> Change;
    std::string After;
};
void PrintTo(const WriteCase& c, std::ostream* os) {
    *os << c.Name;
}

class IniWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(IniWrite, ChangesOnlyWhatItMust) {
    TempDir dir;
    const std::string path = dir / "a.ini";
    // An empty Before means that no file is created at all, so the write has to make it.
    if (!GetParam().Before.empty()) {
        WriteFile(path, GetParam().Before);
    }
    ZelFWIniFile ini(path);
    GetParam().Change(ini);
    EXPECT_EQ(ReadFile(path), GetParam().After);
}

// A new key goes behind the last entry of its section, before the blank lines and comments that
// follow. A changed line keeps its own line end, even in a file that mixes both kinds. A last line
// without a break stays so when nothing changes, and gets one when a line is added behind it.
INSTANTIATE_TEST_SUITE_P(
    Cases, IniWrite,
    ::testing::Values(
        WriteCase{"CreatesFileAndSection", "", [](ZelFWIniFile& i) { i.WriteString("S", "k", "v"); },
                  "[S]\nk=v\n"},
        WriteCase{"ReplacesKeyOfAnyCaseKeepingItsSpelling", "[S]\nKey=1\nother=2\n",
                  [](ZelFWIniFile& i) { i.WriteString("s", "KEY", "3"); }, "[S]\nKey=3\nother=2\n"},
        WriteCase{"TrimsNamesAndValues", "[S]\nk=1\n",
                  [](ZelFWIniFile& i) {
                      // The trimmed name S finds the existing section instead of adding a second
                      // one. The next call creates T, and the blank inside "v w" survives.
                      i.WriteString(" S\t", " k ", " 2 ");
                      i.WriteString(" T ", "\tn ", " v w ");
                  },
                  "[S]\nk=2\n[T]\nn=v w\n"},
        WriteCase{"LineWithEmptyNameStaysAndHindersNothing", "[S]\n=x\n",
                  [](ZelFWIniFile& i) {
                      // The line "=x" does not count as an entry, so k lands directly behind the
                      // section line. Deleting the empty name afterwards must not remove "=x".
                      i.WriteString("S", "k", "v");
                      i.DeleteKey("S", "");
                  },
                  "[S]\nk=v\n=x\n"},
        WriteCase{"AppendsBehindLastEntry", "[S]\na=1\n\n; note\n[T]\n",
                  [](ZelFWIniFile& i) { i.WriteString("S", "b", "2"); }, "[S]\na=1\nb=2\n\n; note\n[T]\n"},
        WriteCase{"DeleteLeavesBareSection", "[S]\ndummy=dummy\n[T]\nx=1\n",
                  [](ZelFWIniFile& i) { i.DeleteKey("S", "DUMMY"); }, "[S]\n[T]\nx=1\n"},
        WriteCase{"EraseSectionTakesItsLines", "[S]\na=1\n[T]\nx=1\n[S2]\n",
                  [](ZelFWIniFile& i) { i.EraseSection("t"); }, "[S]\na=1\n[S2]\n"},
        WriteCase{"KeepsCrLf", "[S]\r\na=1\r\n", [](ZelFWIniFile& i) { i.WriteInteger("S", "b", -4); },
                  "[S]\r\na=1\r\nb=-4\r\n"},
        WriteCase{"DeletingMissingKeyChangesNothing", "[S]\na=1",
                  [](ZelFWIniFile& i) { i.DeleteKey("S", "b"); }, "[S]\na=1"},
        WriteCase{"OtherLinesKeepTheirCarriageReturns", "[y\n[[\r\r\n",
                  [](ZelFWIniFile& i) { i.WriteString("[", "y", "v"); }, "[y\n[[\r\r\ny=v\n"},
        WriteCase{"ChangedLineKeepsItsLineEnd", "[S]\na=1\r\nb=2\n",
                  [](ZelFWIniFile& i) { i.WriteString("S", "a", "3"); }, "[S]\na=3\r\nb=2\n"},
        WriteCase{"LastLineGetsALineBreakOnlyWhenLinesFollow", "[S]\na=1",
                  [](ZelFWIniFile& i) { i.WriteString("S", "b", "2"); }, "[S]\na=1\nb=2\n"}));

TEST(IniFile, RefusesWhatTheFileFormCannotHold) {
    TempDir dir;
    const std::string path = dir / "a.ini";
    WriteFile(path, "[S]\na=1\n");
    ZelFWIniFile ini(path);
    // These would not read back as written. "a=b" would become key a with value "b=v", "[x" would
    // open a section, ";x" would be a comment, and a line break would split the entry.
    const std::vector<std::pair<std::string, std::string>> badKeys = {
        {"a=b", "v"}, {"a\nb", "v"},         {"", "v"},     {"[x", "v"},
        {";x", "v"},  {"ok", "line\nbreak"}, {"ok", "cr\r"}};
    for (const auto& [key, value] : badKeys) {
        EXPECT_THROW(ini.WriteString("S", key, value), ZelFWIniError) << key;
    }
    // The section name would end at its first bracket and be read back as a.
    EXPECT_THROW(ini.WriteString("a]b", "k", "v"), ZelFWIniError);
    // A refused write must leave no trace, not even a part of the change.
    EXPECT_EQ(ReadFile(path), "[S]\na=1\n");
}

TEST(IniFile, ReadIntegerTakesOnlyDecimalIntegers) {
    TempDir dir;
    WriteFile(dir / "a.ini", "[S]\na=10\nb= 7 \nc=-3\nd=abc\ne=0x10\nf=99999999999\ng=\nh=+5\ni=1.5\n");
    ZelFWIniFile ini(dir / "a.ini");
    // 42 is the default and occurs nowhere in the file, so it shows that a value was refused.
    // 99999999999 does not fit an int of at most 2147483647 and gives the default instead of a
    // wrapped number; blanks and a plus sign are accepted.
    const std::vector<std::pair<const char*, int>> cases = {{"a", 10}, {"b", 7},  {"c", -3}, {"d", 42},
                                                            {"e", 42}, {"f", 42}, {"g", 42}, {"h", 5},
                                                            {"i", 42}, {"zz", 42}};
    for (const auto& [key, expected] : cases) {
        EXPECT_EQ(ini.ReadInteger("S", key, 42), expected) << key;
    }
}

TEST(IniFile, ReplacementKeepsModeAndLinkAndSkipsNoOps) {
    TempDir dir;
    const std::string real = dir / "real.ini";
    const std::string link = dir / "link.ini";
    WriteFile(real, "[S]\na=1\n");
    ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
    std::filesystem::create_symlink(real, link);
    struct stat before {};
    ASSERT_EQ(::stat(real.c_str(), &before), 0);

    ZelFWIniFile ini(link);
    ini.WriteString("S", "a", "1"); // the same value: the file is not replaced
    struct stat same {};
    ASSERT_EQ(::stat(real.c_str(), &same), 0);
    // A replaced file would have a new inode, so an equal number proves that the old one was kept.
    EXPECT_EQ(same.st_ino, before.st_ino);

    ini.WriteString("S", "b", "2");
    // Renaming a new file onto the link's own path would turn the link into a regular file and
    // leave real.ini outdated. The path has to be resolved first.
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(ReadFile(real), "[S]\na=1\nb=2\n");
    struct stat after {};
    ASSERT_EQ(::stat(real.c_str(), &after), 0);
    // A replacement is a new file with a mode of its own, so the old mode must be carried over.
    EXPECT_EQ(after.st_mode & 0777, 0640U);
}

TEST(IniFile, ReadOnlyFileIsNotReplaced) {
    TempDir dir;
    const std::string path = dir / "Mlift.ini";
    WriteFile(path, "[S]\na=1\n");
    // Replacing a file by rename needs write permission on the directory, not on the file, and
    // root passes permission checks anyway. The mode must therefore be examined explicitly.
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    ZelFWIniFile ini(path);
    try {
        ini.WriteString("S", "a", "2");
        FAIL() << "a read-only file was replaced";
    } catch (const ZelFWIniError& e) {
        EXPECT_EQ(e.Errno(), EACCES);
    }
    EXPECT_EQ(ReadFile(path), "[S]\na=1\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444U);
}

TEST(IniFile, ALockThatCannotBeHadFailsTheChange) {
    TempDir dir;
    const std::string path = dir / "Mlift.ini";
    WriteFile(path, "[S]\na=1\n");
    // Another writer holds the lock (a second open description conflicts as another process would).
    const int holder = ::open(std::string(dir.Path()).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    // The lock is on the directory. A lock on the ini file would stay with the old inode after a
    // replacement, and the next writer would lock a different file.
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    ZelFWIniFile ini(path);
    try {
        ini.WriteString("S", "a", "2");
        FAIL() << "written without the lock";
    } catch (const ZelFWIniError& e) {
        EXPECT_NE(std::string(e.what()).find("is locked by another program"), std::string::npos) << e.what();
    }
    EXPECT_EQ(ReadFile(path), "[S]\na=1\n");
    ::close(holder);
    // Closing the only descriptor releases the lock. The same object must then succeed, so the
    // earlier failure may not leave it unusable.
    ini.WriteString("S", "a", "2");
    EXPECT_EQ(ReadFile(path), "[S]\na=2\n");
}

TEST(IniFile, RefusesFilesThatAreNoSettingsFiles) {
    TempDir dir;
    std::filesystem::create_directory(dir / "adir.ini");
    ZelFWIniFile ini(dir / "adir.ini");
    // Reading must throw as well: returning the default would make a directory look like a missing
    // file.
    EXPECT_THROW(ini.ReadString("S", "k", ""), ZelFWIniError);
    EXPECT_THROW(ini.WriteString("S", "k", "v"), ZelFWIniError);
}

TEST(IniFile, ADanglingLinkStaysALinkAndItsTargetIsCreated) {
    TempDir dir;
    std::filesystem::create_directory(dir / "conf");
    // A chain of two links, the second one relative and leading nowhere yet.
    std::filesystem::create_symlink("real.ini", dir / "conf/next.ini");
    std::filesystem::create_symlink(dir / "conf/next.ini", dir / "Mlift.ini");
    ZelFWIniFile ini(dir / "Mlift.ini");
    // The relative target real.ini counts from the directory of the link that holds it, so the
    // file must appear in conf and not beside Mlift.ini or in the working directory.
    ini.WriteString("S", "a", "1");
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "Mlift.ini"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "conf/next.ini"));
    EXPECT_EQ(ReadFile(dir / "conf/real.ini"), "[S]\na=1\n");

    // A link into a directory that is not there: refused, and the message names the link's target.
    std::filesystem::create_symlink(dir / "gone/x.ini", dir / "lost.ini");
    ZelFWIniFile lost(dir / "lost.ini");
    try {
        lost.WriteString("S", "a", "1");
        FAIL() << "written";
    } catch (const ZelFWIniError& e) {
        EXPECT_NE(std::string(e.what()).find(dir / "gone/x.ini"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "lost.ini"));
}

TEST(IniFile, EveryRefusalNamesItsCause) {
    TempDir dir;
    std::filesystem::create_directory(dir / "adir.ini");
    std::filesystem::create_symlink(dir / "loop2.ini", dir / "loop1.ini");
    std::filesystem::create_symlink(dir / "loop1.ini", dir / "loop2.ini");
    // One byte above the limit is the smallest size that must be refused. The content is a single
    // comment line, so its form gives no other reason.
    WriteFile(dir / "big.ini", std::string(ZelFWIniFile::kMaxFileSize + 1, ';'));
    WriteFile(dir / "ro.ini", "[S]\na=1\n");
    ASSERT_EQ(::chmod((dir / "ro.ini").c_str(), 0444), 0);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"adir.ini", "is not a regular file"},
        {"loop1.ini", "symbolic link loop"},
        {"big.ini", "is larger than 16 MiB"},
        {"ro.ini", "is read-only"},
    };
    for (const auto& [name, cause] : cases) {
        ZelFWIniFile ini(dir / name);
        try {
            ini.WriteString("S", "a", "2");
            ADD_FAILURE() << name << " was written";
        } catch (const ZelFWIniError& e) {
            const std::string what = e.what();
            // The path and the cause are both required, since a message with only one of them
            // would not tell the user which file to repair or how.
            EXPECT_NE(what.find(dir / name), std::string::npos) << what;
            EXPECT_NE(what.find(cause), std::string::npos) << what;
        }
    }
}

// The file after n writes of the kill test.
std::string ValueOf(std::size_t i) {
    // Length and letter both depend on i, so a mixed or shortened value shows. For i = 30 the
    // value is 3000 + 2 = 3002 times the letter e, since 30 % 26 is 4.
    return std::string(3000 + i % 7, static_cast<char>('a' + i % 26));
}
// This relies on WriteString appending new keys in the order they are written; the text must match
// the file byte for byte.
std::string Expected(std::size_t n) {
    std::string text = "[Big]\n";
    for (std::size_t i = 0; i < n; ++i) {
        text += "k" + std::to_string(i) + "=" + ValueOf(i) + "\n";
    }
    return text;
}
std::size_t Entries(const std::string& text) {
    std::size_t lines = 0;
    for (char c : text) {
        lines += c == '\n' ? 1 : 0;
    }
    // The section line is not an entry: a header and three keys have four line breaks and give 3.
    // An empty text is handled apart because the unsigned subtraction would wrap.
    return lines == 0 ? 0 : lines - 1;
}

TEST(IniFile, KilledWriterLeavesOldOrNewCompleteFile) {
    TempDir dir;
    const std::string path = dir / "Mlift.ini";
    // The first key is written before the loop so that the first stat finds a file, which matches
    // lastEntries = 1.
    ZelFWIniFile(path).WriteString("Big", "k0", ValueOf(0));
    std::mt19937 rng(12345);
    std::size_t lastEntries = 1;
    for (int round = 0; round < 25; ++round) {
        struct stat st {};
        // Taken before the fork, so a difference seen later can only come from this round's
        // writer.
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            try {
                ZelFWIniFile ini(path);
                // Keys k0 to k(n-1) exist after n writes, so the count is also the next index. The
                // loop has no end: the child leaves by the kill or, after an exception, with
                // status 3.
                for (std::size_t i = Entries(ReadFile(path));; ++i) {
                    ini.WriteString("Big", "k" + std::to_string(i), ValueOf(i));
                }
            } catch (...) {
                ::_exit(3);
            }
        }
        // The writer must not outlive a failed assertion.
        const std::unique_ptr<pid_t, void (*)(pid_t*)> guard(new pid_t(child), [](pid_t* p) {
            // The pid is set to 0 once the child is reaped. The check is needed because kill with
            // 0 would signal the test's own process group.
            if (*p > 0 && ::kill(*p, SIGKILL) == 0) {
                ::waitpid(*p, nullptr, 0);
            }
            delete p;
        });
        // Wait until the writer has changed the file at least once, then kill it at a random moment.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            struct stat now {};
            if (::stat(path.c_str(), &now) == 0 && (now.st_ino != st.st_ino || now.st_size != st.st_size ||
                                                    now.st_mtim.tv_nsec != st.st_mtim.tv_nsec)) {
                break;
            }
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "writer never wrote";
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // A delay of 0 to 4999 microseconds lets the kill hit different stages of a write.
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 5000));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A writer that failed by itself has exited with 3 and is caught here, so it cannot pass
        // for a killed one.
        ASSERT_TRUE(WIFSIGNALED(status));
        *guard = 0; // reaped: nothing left to kill

        const std::string text = ReadFile(path);
        const std::size_t n = Entries(text);
        // The count comes from the file itself, since the number of finished writes is unknown.
        // Both the state before and the state after the interrupted write are accepted, but
        // nothing between them.
        ASSERT_EQ(text, Expected(n)) << "torn file after round " << round;
        // At least one write was seen before the kill, so the count must have grown. An equal one
        // would mean a lost change.
        ASSERT_GT(n, lastEntries);
        lastEntries = n;
    }
}

TEST(IniFile, WritersInTwoProcessesLoseNoChange) {
    TempDir dir;
    const std::string path = dir / "Mlift.ini";
    constexpr int kKeys = 150;
    std::vector<pid_t> children;
    for (int p = 0; p < 2; ++p) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            try {
                ZelFWIniFile ini(path);
                for (int i = 0; i < kKeys; ++i) {
                    // The process number keeps the keys apart, so a lost update appears as a
                    // missing key. It would happen if one writer read the file, the other replaced
                    // it, and the first then wrote its older copy back.
                    ini.WriteString("S", "p" + std::to_string(p) + "k" + std::to_string(i), "v");
                }
            } catch (...) {
                ::_exit(3);
            }
            ::_exit(0);
        }
        children.push_back(child);
    }
    // Waiting starts after both forks, so that the writers can overlap.
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    std::vector<std::string> keys;
    ZelFWIniFile(path).ReadSection("S", keys);
    EXPECT_EQ(keys.size(), static_cast<std::size_t>(2 * kKeys));
}

TEST(IniFile, FullDiskLeavesTheOldFile) {
    const supporttest::AppHome home;
    TempDir dir;
    const std::string path = dir / "Mlift.ini";
    {
        ZelFWConfig config(path); // a complete settings file
    }
    const std::string before = ReadFile(path);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The disk is full from the writer's point of view: no file may grow beyond 1 KiB.
        std::signal(SIGXFSZ, SIG_IGN);
        // With SIGXFSZ ignored, a write beyond the limit fails with an error instead of killing
        // the child, so the error path can run.
        const rlimit limit{1024, 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ZelFWConfig config(path);
        // The value alone has 8192 bytes and cannot fit into 1024. ZelFWConfig must turn the
        // failure into a return code, which the child passes on as status 0.
        const ZelFWResult rc = config.WriteIniString("General", "Big", std::string(8192, 'x'));
        ::_exit(rc == ZELFW_E_INI ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the write did not report the failure";
    EXPECT_EQ(ReadFile(path), before);
    // No temporary file is left behind.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.Path())) {
        ++files;
    }
    // The settings file is the one expected entry; a leftover from the failed write would make it
    // two.
    EXPECT_EQ(files, 1U);
}

} // namespace
