// The settings file "Mlift.ini" through ZelFWConfig.

#include "SupportTestUtil.hpp"
#include "support/ZelFWConfig.hpp"
#include "support/ZelFWMessages.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using supporttest::AppHome;
using supporttest::ReadFile;
using supporttest::ScopedEnv;
using supporttest::TempDir;
using supporttest::WriteFile;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// GoogleTest builds a new fixture for each test, so a test starts with its own directories and a
// settings file that start-up has just written. The members depend on their order: m_Home comes
// first because the defaults written to the file name its directory, m_Path needs m_Dir, and
// m_Config is last because its constructor already uses both. Moving m_Config up would run that
// constructor too early.
class Config : public ::testing::Test {
protected:
    // The two parallel lists of GetInstruments are joined into pairs in file order, so one
    // comparison checks names, addresses and order together.
    Pairs Instruments() {
        std::vector<std::string> names, addresses;
        EXPECT_EQ(m_Config->GetInstruments(&names, &addresses), 0);
        return Zip(names, addresses);
    }
    // The newest entry comes first here, unlike Instruments(), where an added entry comes last.
    Pairs History() {
        std::vector<std::string> names, addresses;
        EXPECT_EQ(m_Config->GetHistory(&names, &addresses), 0);
        return Zip(names, addresses);
    }
    // Lists of different length fail the test, but the loop still stops at the end of the shorter
    // one, so the mismatch is reported without reading past an end.
    static Pairs Zip(const std::vector<std::string>& a, const std::vector<std::string>& b) {
        Pairs out;
        EXPECT_EQ(a.size(), b.size());
        for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
            out.emplace_back(a[i], b[i]);
        }
        return out;
    }

    AppHome m_Home;
    TempDir m_Dir;
    std::string m_Path = m_Dir / "Mlift.ini";
    std::unique_ptr<ZelFWConfig> m_Config = std::make_unique<ZelFWConfig>(m_Path);
};

TEST_F(Config, FreshFileHoldsSectionsAndDefaultsAndStartUpKeepsIt) {
    // Dir() ends in a slash, so the file name is appended directly. The comparison covers the
    // whole text and thereby fixes the order of the sections and keys as well.
    const std::string expected = "[Instruments]\n[General]\nHistorySize=10\nReportFile=" + m_Home.Dir() +
                                 "FWReport.txt\nFwFilesPath=" + m_Home.Dir() + "\n[History]\n[Window]\n";
    EXPECT_EQ(ReadFile(m_Path), expected);

    struct stat before {};
    ASSERT_EQ(::stat(m_Path.c_str(), &before), 0);
    // A second object on the same path goes through start-up again, this time with nothing to add.
    ZelFWConfig again(m_Path);
    struct stat after {};
    ASSERT_EQ(::stat(m_Path.c_str(), &after), 0);
    // Equal text alone would not show a rewrite. A save that puts a new file in place of the old
    // one gives the path another inode number, which this comparison notices.
    EXPECT_EQ(after.st_ino, before.st_ino) << "start-up rewrote a complete file";
    EXPECT_EQ(ReadFile(m_Path), expected);
}

TEST_F(Config, MissingPartsAreAddedAndOthersKept) {
    // The lower-case [general] must be taken as the existing section, otherwise a second [General]
    // would appear. The missing keys go to the end of that section, the missing sections to the
    // end of the file, and HistorySize=4 and Top=3 stay as they are.
    WriteFile(m_Path, "[general]\nHistorySize=4\n[Window]\nTop=3\n");
    ZelFWConfig config(m_Path);
    EXPECT_EQ(ReadFile(m_Path), "[general]\nHistorySize=4\nReportFile=" + m_Home.Dir() +
                                    "FWReport.txt\nFwFilesPath=" + m_Home.Dir() +
                                    "\n[Window]\nTop=3\n[Instruments]\n[History]\n");
}

TEST_F(Config, UnusableFileMakesConstructionThrowWithIniMessageAndCause) {
    std::filesystem::create_directory(m_Dir / "dir.ini");
    // The link points to itself, so resolving it can never reach a file.
    std::filesystem::create_symlink(m_Dir / "loop.ini", m_Dir / "loop.ini");
    // 17 MiB is one more than the limit named in the expected message, so the size alone makes
    // this file unusable.
    WriteFile(m_Dir / "big.ini", std::string(17U * 1024U * 1024U, ';'));
    WriteFile(m_Dir / "ro.ini", "[Instruments]\n"); // incomplete, so start-up must write
    ASSERT_EQ(::chmod((m_Dir / "ro.ini").c_str(), 0444), 0);
    const std::vector<std::pair<std::string, std::string>> cases = {{"dir.ini", "is not a regular file"},
                                                                    {"loop.ini", "symbolic link loop"},
                                                                    {"big.ini", "is larger than 16 MiB"},
                                                                    {"ro.ini", "is read-only"}};
    for (const auto& [name, cause] : cases) {
        try {
            ZelFWConfig config(m_Dir / name);
            ADD_FAILURE() << name << ": no exception";
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            // Calling rfind with position 0 matches only at the very start, so this checks that
            // the text begins with the general message and the full path. The cause may stand
            // anywhere in the text and is looked up separately.
            EXPECT_EQ(what.rfind(std::string(ZelFWMessageText(msgIniAccess)) + ": " + (m_Dir / name), 0), 0U)
                << what;
            EXPECT_NE(what.find(cause), std::string::npos) << what;
        }
    }
}

TEST_F(Config, ReadIniStringTellsMissingKeys) {
    ASSERT_EQ(m_Config->WriteIniString("Window", "Top", "12"), 0);
    ASSERT_EQ(m_Config->WriteIniString("Window", "Empty", ""), 0);
    // This value is stored like any other, but reading it back is reported as a missing key, as
    // the end of the test shows. A setting therefore cannot hold exactly this text.
    ASSERT_EQ(m_Config->WriteIniString("Window", "Marker", "CFGKEYNOTFOUND"), 0);
    // The old content makes visible that a read replaces the value in each outcome: with the text
    // found, with an empty string for an empty entry, and with an empty string for a missing key.
    // Only the result tells the last two apart.
    std::string value = "stale";
    EXPECT_EQ(m_Config->ReadIniString("window", "top", value), 0);
    EXPECT_EQ(value, "12");
    EXPECT_EQ(m_Config->ReadIniString("Window", "Empty", value), 0);
    EXPECT_EQ(value, "");
    value = "stale";
    EXPECT_EQ(m_Config->ReadIniString("Window", "Missing", value), ZELFW_E_KEY_MISSING);
    EXPECT_EQ(value, "");
    value = "stale";
    EXPECT_EQ(m_Config->ReadIniString("Window", "Marker", value), ZELFW_E_KEY_MISSING);
    EXPECT_EQ(value, "");
    // A key containing an equals sign could not be told from a shorter key with a longer value
    // once it is in the file, so the write is refused.
    EXPECT_EQ(m_Config->WriteIniString("Window", "bad=key", "1"), ZELFW_E_INI);
}

TEST_F(Config, ReadIniSectionFillsKeysAndAppendsValues) {
    ASSERT_EQ(m_Config->AddInstrument("A", "10.0.0.1"), 0);
    ASSERT_EQ(m_Config->AddInstrument("B", "COM3"), 0);
    // The two output lists are treated differently: keys is emptied before it is filled, while
    // values keeps what it holds and grows. Callers that reuse a values list must clear it
    // themselves.
    std::vector<std::string> keys = {"old"};
    std::vector<std::string> values = {"kept"};
    EXPECT_EQ(m_Config->ReadIniSection("instruments", &keys, &values), 0);
    EXPECT_EQ(keys, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(values, (std::vector<std::string>{"kept", "10.0.0.1", "COM3"}));
    // Either list may be of no interest to the caller; here a null pointer for the keys is
    // accepted.
    EXPECT_EQ(m_Config->ReadIniSection("Instruments", nullptr, &values), 0);
}

// NewName and NewAddress are added to a file that already holds Lab1 at Instr-A, and Result is
// what that second call must return.
struct AddCase {
    const char* Name;
    const char* NewName;
    const char* NewAddress;
    ZelFWResult Result;
};
// GoogleTest finds this overload through the argument's type and shows the case name in its output
// instead of the raw bytes of the struct.
void PrintTo(const AddCase& c, std::ostream* os) {
    *os << c.Name;
}

class ConfigAdd : public Config, public ::testing::WithParamInterface<AddCase> {};

TEST_P(ConfigAdd, NamesAndAddressesAreUniqueIgnoringCase) {
    ASSERT_EQ(m_Config->AddInstrument("Lab1", "Instr-A"), 0);
    const std::string before = ReadFile(m_Path);
    EXPECT_EQ(m_Config->AddInstrument(GetParam().NewName, GetParam().NewAddress), GetParam().Result);
    if (GetParam().Result != 0) {
        // A refused addition must leave the file byte for byte as it was, history included.
        EXPECT_EQ(ReadFile(m_Path), before);
    }
}

// When name and address are both taken, the address error wins. BothTaken fixes that order, which
// callers see in the message they get.
INSTANTIATE_TEST_SUITE_P(Cases, ConfigAdd,
                         ::testing::Values(AddCase{"Free", "Lab2", "Instr-B", 0},
                                           AddCase{"NameInOtherCase", "LAB1", "Instr-B", ZELFW_E_NAME_EXISTS},
                                           AddCase{"AddressInOtherCase", "Lab2", "instr-a",
                                                   ZELFW_E_ADDRESS_EXISTS},
                                           AddCase{"BothTaken", "lab1", "INSTR-A", ZELFW_E_ADDRESS_EXISTS}));

TEST_F(Config, AddingMovesToHistoryHeadWithoutDuplicates) {
    ASSERT_EQ(m_Config->AddInstrument("A", "1.1.1.1"), 0);
    ASSERT_EQ(m_Config->AddInstrument("B", "2.2.2.2"), 0);
    // The history is B, A before this call. Removing "a" finds A in spite of the case and moves it
    // to the head under its stored spelling, which gives A, B.
    ASSERT_EQ(m_Config->RemoveInstrument("a"), 0);
    EXPECT_EQ(History(), (Pairs{{"A", "1.1.1.1"}, {"B", "2.2.2.2"}}));
    // The history already has an A with another address. It is replaced by the new pair instead of
    // being listed twice, while the instrument list, which lost A above, gets it back at its end.
    ASSERT_EQ(m_Config->AddInstrument("A", "1.1.1.9"), 0);
    EXPECT_EQ(History(), (Pairs{{"A", "1.1.1.9"}, {"B", "2.2.2.2"}}));
    EXPECT_EQ(Instruments(), (Pairs{{"B", "2.2.2.2"}, {"A", "1.1.1.9"}}));
}

// An update puts its entry at the head and then drops at most one from the tail, so a history that
// is too long shrinks step by step. With size 2, C, B, A becomes D, C, B and then b, D.
TEST_F(Config, LoweredHistorySizeDropsOneEntryPerUpdate) {
    for (const char* n : {"A", "B", "C"}) {
        ASSERT_EQ(m_Config->UpdateHistory(n, std::string("addr-") + n), 0);
    }
    ASSERT_EQ(m_Config->WriteIniString("General", "HistorySize", "2"), 0);
    ASSERT_EQ(m_Config->UpdateHistory("D", "addr-D"), 0); // four, minus one
    EXPECT_EQ(History(), (Pairs{{"D", "addr-D"}, {"C", "addr-C"}, {"B", "addr-B"}}));
    // The name is matched without regard to case, and the entry takes over the new spelling and
    // address.
    ASSERT_EQ(m_Config->UpdateHistory("b", "addr-b"), 0); // already there: three, minus one
    EXPECT_EQ(History(), (Pairs{{"b", "addr-b"}, {"D", "addr-D"}}));
    EXPECT_EQ(m_Config->GetHistorySize(), 2);
}

TEST_F(Config, HistorySizeThatIsNoNumberCountsAsTen) {
    ASSERT_EQ(m_Config->WriteIniString("General", "HistorySize", "ten"), 0);
    // Twelve updates against a limit of ten push out I0 and I1 and leave I11 down to I2.
    for (int i = 0; i < 12; ++i) {
        ASSERT_EQ(m_Config->UpdateHistory("I" + std::to_string(i), "a" + std::to_string(i)), 0);
    }
    EXPECT_EQ(History().size(), 10U);
    EXPECT_EQ(History().front().first, "I11");
}

TEST_F(Config, RemovingUnknownInstrumentChangesNothing) {
    ASSERT_EQ(m_Config->AddInstrument("A", "1"), 0);
    const std::string before = ReadFile(m_Path);
    // An unknown name is no error: the call returns 0, and neither the instruments nor the history
    // are touched.
    EXPECT_EQ(m_Config->RemoveInstrument("nope"), 0);
    EXPECT_EQ(ReadFile(m_Path), before);
}

TEST_F(Config, ALineWithAnEmptyNameHindersNoChange) {
    std::string text = ReadFile(m_Path);
    // The 10 is the length of "[History]\n", so the header is replaced by itself plus a line that
    // has a value but no name. Adding, modifying and removing all update the history and so have
    // to get past that line.
    text.replace(text.find("[History]\n"), 10, "[History]\n=stray\n");
    WriteFile(m_Path, text);
    EXPECT_EQ(m_Config->AddInstrument("A", "1"), 0);
    EXPECT_EQ(m_Config->ModifyInstrument("A", "A", "2"), 0);
    EXPECT_EQ(m_Config->RemoveInstrument("A"), 0);
    EXPECT_TRUE(Instruments().empty());
    EXPECT_EQ(History().front(), (std::pair<std::string, std::string>{"A", "2"}));
}

TEST_F(Config, AReadOnlyFileFailsTheChangeWithTheIniError) {
    ASSERT_EQ(m_Config->AddInstrument("A", "1"), 0);
    const std::string before = ReadFile(m_Path);
    ASSERT_EQ(::chmod(m_Path.c_str(), 0444), 0);
    EXPECT_EQ(m_Config->AddInstrument("B", "2"), ZELFW_E_INI);
    EXPECT_EQ(ReadFile(m_Path), before);
}

TEST_F(Config, RemovingLeavesBareSectionAndPutsItAtHistoryHead) {
    ASSERT_EQ(m_Config->AddInstrument("A", "1"), 0);
    ASSERT_EQ(m_Config->AddInstrument("B", "2"), 0);
    ASSERT_EQ(m_Config->RemoveInstrument("A"), 0);
    ASSERT_EQ(m_Config->RemoveInstrument("B"), 0);
    EXPECT_TRUE(Instruments().empty());
    // The additions give B, A, removing A gives A, B, and removing B gives B, A again.
    EXPECT_EQ(History(), (Pairs{{"B", "2"}, {"A", "1"}}));
    // The two headers standing directly after each other prove that the last entry is gone and
    // that the emptied section kept its place.
    EXPECT_NE(ReadFile(m_Path).find("[Instruments]\n[General]"), std::string::npos);
}

// The expected lists describe the state after ModifyInstrument ran on A at addr-a and B at addr-b.
// HistoryHead may be shorter than the real history; what follows it is not compared.
struct ModifyCase {
    const char* Name;
    const char* OldName;
    const char* NewName;
    const char* NewAddress;
    ZelFWResult Result;
    Pairs InstrumentsAfter;
    Pairs HistoryHead; // the first entries of the history afterwards
};
void PrintTo(const ModifyCase& c, std::ostream* os) {
    *os << c.Name;
}

class ConfigModify : public Config, public ::testing::WithParamInterface<ModifyCase> {};

TEST_P(ConfigModify, RenamesOrReaddresses) {
    // Adding A and then B leaves the history as B, A. That is why the refused cases expect B at
    // the head.
    ASSERT_EQ(m_Config->AddInstrument("A", "addr-a"), 0);
    ASSERT_EQ(m_Config->AddInstrument("B", "addr-b"), 0);
    const std::string before = ReadFile(m_Path);
    EXPECT_EQ(m_Config->ModifyInstrument(GetParam().OldName, GetParam().NewName, GetParam().NewAddress),
              GetParam().Result);
    EXPECT_EQ(Instruments(), GetParam().InstrumentsAfter);
    const Pairs history = History();
    ASSERT_GE(history.size(), GetParam().HistoryHead.size());
    EXPECT_EQ(Pairs(history.begin(), history.begin() + static_cast<long>(GetParam().HistoryHead.size())),
              GetParam().HistoryHead);
    if (GetParam().Result != 0) {
        EXPECT_EQ(ReadFile(m_Path), before);
    }
}

// A real rename moves the instrument to the end of the list and leaves the old name in the history
// behind the new one, while a new address alone keeps its place. An instrument's own address is
// allowed in a rename, but unchanged name and address together count as a taken address.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigModify,
    ::testing::Values(
        ModifyCase{"Rename",
                   "A",
                   "C",
                   "addr-c",
                   0,
                   {{"B", "addr-b"}, {"C", "addr-c"}},
                   {{"C", "addr-c"}, {"A", "addr-a"}}},
        ModifyCase{"RenameKeepingOwnAddress",
                   "A",
                   "C",
                   "ADDR-A",
                   0,
                   {{"B", "addr-b"}, {"C", "ADDR-A"}},
                   {{"C", "ADDR-A"}}},
        ModifyCase{"RenameToTakenName",
                   "A",
                   "b",
                   "addr-c",
                   ZELFW_E_NAME_EXISTS,
                   {{"A", "addr-a"}, {"B", "addr-b"}},
                   {{"B", "addr-b"}}},
        ModifyCase{"RenameToTakenAddress",
                   "A",
                   "C",
                   "addr-B",
                   ZELFW_E_ADDRESS_EXISTS,
                   {{"A", "addr-a"}, {"B", "addr-b"}},
                   {{"B", "addr-b"}}},
        ModifyCase{"NewAddress",
                   "A",
                   "A",
                   "addr-x",
                   0,
                   {{"A", "addr-x"}, {"B", "addr-b"}},
                   {{"A", "addr-x"}, {"B", "addr-b"}}},
        // Only the address changes: the key keeps its stored spelling, as the profile write keeps it.
        ModifyCase{
            "CaseOnlyRename", "A", "a", "addr-x", 0, {{"A", "addr-x"}, {"B", "addr-b"}}, {{"a", "addr-x"}}},
        ModifyCase{"NothingChanged",
                   "A",
                   "A",
                   "addr-a",
                   ZELFW_E_ADDRESS_EXISTS,
                   {{"A", "addr-a"}, {"B", "addr-b"}},
                   {{"B", "addr-b"}}},
        ModifyCase{"UnknownName",
                   "Z",
                   "Z",
                   "addr-z",
                   ZELFW_E_INI,
                   {{"A", "addr-a"}, {"B", "addr-b"}},
                   {{"B", "addr-b"}}}));

TEST_F(Config, FirmwarePathMustExist) {
    std::string path = "unchanged";
    EXPECT_EQ(m_Config->GetFWFilesPath(path), 0); // the application directory
    EXPECT_EQ(path, m_Home.Dir());

    const std::string fw = m_Dir / "fw";
    // The directory must exist when the path is set, and it is checked again on reading, because
    // it may vanish in between.
    EXPECT_EQ(m_Config->SetFWFilesPath(fw), ZELFW_E_FW_PATH);
    std::filesystem::create_directory(fw);
    EXPECT_EQ(m_Config->SetFWFilesPath(fw), 0);
    EXPECT_EQ(m_Config->GetFWFilesPath(path), 0);
    // The path was set without a final slash and comes back with one, so callers can append a file
    // name directly.
    EXPECT_EQ(path, fw + "/");

    std::filesystem::remove(fw);
    path = "unchanged";
    EXPECT_EQ(m_Config->GetFWFilesPath(path), ZELFW_E_FW_PATH);
    // On failure the output keeps its old content, unlike ReadIniString, which empties it.
    EXPECT_EQ(path, "unchanged");
}

TEST_F(Config, ReportFileIsStoredAsGiven) {
    std::string file;
    EXPECT_EQ(m_Config->GetReportFile(file), 0);
    EXPECT_EQ(file, m_Home.Dir() + "FWReport.txt");
    // This directory need not exist: the report path is stored without the check that the firmware
    // path gets, and the spaces in it survive.
    EXPECT_EQ(m_Config->SetReportFile("/some where/Report 1.txt"), 0);
    EXPECT_EQ(m_Config->GetReportFile(file), 0);
    EXPECT_EQ(file, "/some where/Report 1.txt");
}

TEST(ConfigInstance, DefaultInstanceLivesInTheApplicationDirectory) {
    const AppHome home;
    // In a process of its own, so that the singleton is really created by this test.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // A failed expectation in the child would not reach the parent's test result, so the child
    // condenses its checks into one flag and passes it on as exit status. It leaves through _exit,
    // which skips destructors and exit handlers that belong to the parent.
    if (child == 0) {
        ZelFWConfig* config = ZelFWConfig::Instance();
        // Once the instance exists, a path given to Instance is ignored and the same object comes
        // back.
        const bool ok = config != nullptr && config->GetFileName() == home.Dir() + "Mlift.ini" &&
                        ZelFWConfig::Instance("/elsewhere/ignored.ini") == config &&
                        std::filesystem::exists(home.Dir() + "Mlift.ini");
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit status, so a crash is caught here before the status
    // is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ConfigInstance, WithoutMliftHomeTheSettingsAndTheirDefaultsSplitByXdg) {
    const TempDir home;
    const ScopedEnv h("HOME", home.Path());
    const ScopedEnv m("MLIFT_HOME", std::nullopt);
    const ScopedEnv xc("XDG_CONFIG_HOME", home / "cfg");
    // Without a state directory of its own, the default .local/state below HOME applies, while the
    // settings file follows XDG_CONFIG_HOME.
    const ScopedEnv xs("XDG_STATE_HOME", std::nullopt);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ZelFWConfig* config = ZelFWConfig::Instance();
        std::string report, fw;
        // GetFWFilesPath succeeds only for an existing directory, so this also shows that the
        // state directory has been created.
        const bool ok = config != nullptr && config->GetFileName() == home / "cfg/mlift/Mlift.ini" &&
                        config->GetReportFile(report) == 0 &&
                        report == home / ".local/state/mlift/FWReport.txt" &&
                        config->GetFWFilesPath(fw) == 0 && fw == home / ".local/state/mlift/";
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << ReadFile(home / "cfg/mlift/Mlift.ini");
}

TEST(ConfigInstance, FailedCreationKeepsNoInstance) {
    const AppHome home;
    // A directory under the file's name makes the constructor throw, as in the test of unusable
    // files.
    std::filesystem::create_directory(home.Dir() + "Mlift.ini"); // unusable as a file
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        bool threw = false;
        try {
            ZelFWConfig::Instance();
        } catch (const std::runtime_error&) {
            threw = true;
        }
        // The obstacle has to go before the second call; if the failed attempt had left a
        // half-made instance behind, that call could not create a working one.
        std::filesystem::remove(home.Dir() + "Mlift.ini");
        // The next call tries again and now succeeds.
        const bool ok = threw && ZelFWConfig::Instance() != nullptr;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ConfigInstance, ApplicationDirectoryIsCreatedOnFirstUse) {
    const AppHome home;
    // Neither a nor b exists yet, so both levels have to be created.
    const std::string nested = home.Dir() + "a/b";
    ::setenv("MLIFT_HOME", nested.c_str(), 1);
    ZelFWConfig config(nested + "/Mlift.ini");
    EXPECT_TRUE(std::filesystem::is_directory(nested));
    std::string fw;
    EXPECT_EQ(config.GetFWFilesPath(fw), 0);
    EXPECT_EQ(fw, nested + "/");
}

} // namespace
