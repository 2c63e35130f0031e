// The firmware file catalogue: both header forms, the directory scan and the file lists.

#include "SupportTestUtil.hpp"
#include "support/ZelFWFilesInfo.hpp"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using supporttest::TempDir;
using supporttest::WriteFile;

namespace {

// A control-module file: 1024-byte header and a body; the size fields can be falsified.
std::string Binary(const std::string& product, const std::string& rev, std::size_t body = 100,
                   int sizeDelta = 0, unsigned headerSize = 1024) {
    // A zero-filled 1024-byte header precedes the body. The copies are not bounded: product must
    // end before offset 259, where the size fields begin, and rev has 1024 - 268 = 756 bytes
    // before it reaches the body.
    std::string file(1024 + body, '\0');
    std::copy(product.begin(), product.end(), file.begin());
    // Stored low byte first: 1024 is 0x0400, giving the bytes 00 04. Passing 1025 changes this
    // field only; the real header stays 1024 bytes long.
    file[259] = static_cast<char>(headerSize & 0xFF);
    file[260] = static_cast<char>(headerSize >> 8);
    // The sum is formed as int so that a negative delta works. A body of 100 makes 1124 bytes, and
    // a delta of -1 stores 1123 without shortening the file.
    const auto total = static_cast<std::uint32_t>(static_cast<int>(file.size()) + sizeDelta);
    for (int i = 0; i < 4; ++i) {
        file[static_cast<std::size_t>(261 + i)] = static_cast<char>((total >> (8 * i)) & 0xFF);
    }
    std::copy(rev.begin(), rev.end(), file.begin() + 268);
    for (std::size_t i = 1024; i < file.size(); ++i) {
        file[i] = static_cast<char>(i * 7);
    }
    return file;
}

// A refused case needs to state only its Result. On success the defaults are compared too, so a
// case that leaves out Build demands an empty build.
struct HeaderCase {
    const char* Name;
    std::string Content;
    ZelFWResult Result;
    TFWFileType Type = fwtUnknown;
    TFWFileSystem System = fwsUnknown;
    std::string ModuleType = "";
    std::string Rev = "";
    std::string Build = "";
    std::string Target = "";
};
void PrintTo(const HeaderCase& c, std::ostream* os) {
    *os << c.Name;
}

class Header : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(Header, IsReadOrRefusedWithItsCode) {
    const HeaderCase& c = GetParam();
    TempDir dir;
    WriteFile(dir / "fw", c.Content);
    TFWFileType type = fwtUnknown;
    TFWFileSystem system = fwsUnknown;
    // These marks are expected by no case, so a successful read must also clear the values whose
    // token is absent: BootFlag has no REV and still needs an empty rev.
    std::string target = "t?", moduleType = "m?", rev = "r?", build = "b?";
    // FileInfo takes target before the other strings, while HeaderCase lists Target last. A
    // swapped pair would compile and show up only in the comparisons below.
    ASSERT_EQ(ZelFWFilesInfo::FileInfo(dir / "fw", type, system, target, moduleType, rev, build), c.Result);
    if (c.Result != 0) {
        EXPECT_EQ(moduleType, "m?"); // out-values untouched
        return;
    }
    EXPECT_EQ(type, c.Type);
    EXPECT_EQ(system, c.System);
    EXPECT_EQ(moduleType, c.ModuleType);
    EXPECT_EQ(rev, c.Rev);
    EXPECT_EQ(build, c.Build);
    EXPECT_EQ(target, c.Target);
}

// A damaged text header and an empty file give the text error, while the leading blank in "
// #MAIN#" leads to the binary check and its error. A token directly behind a line break is not
// found, so BreakDirectlyBeforeToken reads REV but no TYPE. BOOT alone gives fwsBoot, BOOT with
// SLAVE fwsCanSlave. The 756-byte revision fills the binary header to its last byte and leaves no
// terminator inside it.
INSTANTIATE_TEST_SUITE_P(
    Cases, Header,
    ::testing::Values(
        HeaderCase{"Complete", "#MAIN, TYPE=\"G1234A\", REV=\"A.01.02\", BLDN=\"12\", TARGET=\"T1\"#\nbody",
                   0, fwtModule, fwsMain, "G1234A", "A.01.02", "12", "T1"},
        HeaderCase{"CommentAndLineBreaksBefore", "/* firmware\r\n of G1234A */\r\n\r\n#RESIDENT, REV=\"B\"#",
                   0, fwtModule, fwsResident, "", "B"},
        HeaderCase{"FlagOrder", "#BOOT, SLAVE, TYPE=\"G1234A\"#", 0, fwtModule, fwsCanSlave, "G1234A"},
        HeaderCase{"BootFlag", "#BOOT#", 0, fwtModule, fwsBoot},
        HeaderCase{"NoFlag", "#TYPE=\"G1234A\"#", 0, fwtModule, fwsUnknown, "G1234A"},
        HeaderCase{"TypeAndType2Joined", "#MAIN, TYPE=\"AAAAAA\", TYPE2=\"BBBBBB\"#", 0, fwtModule, fwsMain,
                   "AAAAAABBBBBB"},
        HeaderCase{"BreakDirectlyBeforeToken", "#MAIN,\r\nTYPE=\"G1234A\", REV=\"A\"#", 0, fwtModule, fwsMain,
                   "", "A"},
        HeaderCase{"UnquotedLastValue", "#MAIN, REV=A#", 0, fwtModule, fwsMain, "", "A"},
        HeaderCase{"BlankBeforeClosingHashAfterFlag", "#TYPE=\"G1234A\", REV=\"A.01.02\", MAIN #", 0,
                   fwtModule, fwsMain, "G1234A", "A.01.02"},
        HeaderCase{"BlanksBeforeClosingHashAfterValue", "#MAIN, TYPE=\"G1234A\", REV=\"A.01.02\" \t #", 0,
                   fwtModule, fwsMain, "G1234A", "A.01.02"},
        HeaderCase{"UnquotedLastValueBeforeBlank", "#MAIN, REV=A #", 0, fwtModule, fwsMain, "", "A"},
        HeaderCase{"QuotedLastValue", "#MAIN, REV=\"A\"#", 0, fwtModule, fwsMain, "", "A"},
        HeaderCase{"BlankBeforeEquals", "#MAIN, TYPE =\"G1234A\"#", 0, fwtModule, fwsMain, ""},
        HeaderCase{"CommentInsideHeader", "#MAIN, /* note */TYPE=\"G1234A\"#", 0, fwtModule, fwsMain,
                   "G1234A"},
        HeaderCase{"HashInsideComment", "/* # */#MAIN#", 0, fwtModule, fwsMain},
        HeaderCase{"LongerFlagIsNoFlag", "#MAINS#", 0, fwtModule, fwsUnknown},
        HeaderCase{"SlashInComment", "/* a/b */#MAIN#", ZELFW_E_NO_TEXT_HEADER},
        HeaderCase{"AsteriskBeforeCommentEnd", "/* x **/#MAIN#", ZELFW_E_NO_TEXT_HEADER},
        HeaderCase{"AsteriskOutsideComment", "*#MAIN#", ZELFW_E_NO_TEXT_HEADER},
        HeaderCase{"HeaderNeverCloses", "#MAIN, TYPE=\"G1234A\"\n" + std::string(100000, 'x'),
                   ZELFW_E_NO_TEXT_HEADER},
        HeaderCase{"EmptyFile", "", ZELFW_E_NO_TEXT_HEADER},
        // A header is looked for in the first MiB only, so a huge file cannot stall the scan.
        HeaderCase{"HeaderClosesTooLate", "#MAIN" + std::string(2U << 20U, 'x') + "#",
                   ZELFW_E_NO_TEXT_HEADER},
        HeaderCase{"BlankBeforeHeader", " #MAIN#", ZELFW_E_NO_BINARY_HEADER},
        HeaderCase{"Binary", Binary("PN-4711", "R2.13"), 0, fwtControlModule, fwsMain, "PN-4711", "R2.13"},
        HeaderCase{"BinaryLongRevision", Binary("PN", std::string(756, 'r')), 0, fwtControlModule, fwsMain,
                   "PN", std::string(756, 'r')},
        HeaderCase{"BinarySizeOneTooBig", Binary("PN-4711", "R2.13", 100, 1), ZELFW_E_NO_BINARY_HEADER},
        HeaderCase{"BinarySizeOneTooSmall", Binary("PN-4711", "R2.13", 100, -1), ZELFW_E_NO_BINARY_HEADER},
        HeaderCase{"BinaryWrongHeaderSize", Binary("PN-4711", "R2.13", 100, 0, 1025),
                   ZELFW_E_NO_BINARY_HEADER},
        HeaderCase{"BinaryTooShort", Binary("PN-4711", "R2.13").substr(0, 1000), ZELFW_E_NO_BINARY_HEADER}));

TEST(HeaderFile, ThatCannotBeOpenedOrIsNoFile) {
    TempDir dir;
    std::filesystem::create_directory(dir / "sub");
    // A blocking open of a FIFO for reading waits for a writer. There is none, so a reader that
    // opened it that way would hang the test instead of returning a code.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink(dir / "nowhere", dir / "broken");
    TFWFileType type{};
    TFWFileSystem system{};
    std::string s;
    for (const char* name : {"missing", "sub", "fifo", "broken"}) {
        EXPECT_EQ(ZelFWFilesInfo::FileInfo(dir / name, type, system, s, s, s, s), ZELFW_E_FILE_OPEN) << name;
        EXPECT_EQ(ZelFWFilesInfo::FileInfoTessaro(dir / name, type, system, s, s, s, s), ZELFW_E_FILE_OPEN)
            << name;
    }
}

// Found and Value are separate because a token can be present with nothing behind it: the bare
// flag MAIN and "REV=" are both found with an empty value.
struct TokenCase {
    const char* Header;
    const char* Token;
    bool Found;
    const char* Value;
};
void PrintTo(const TokenCase& c, std::ostream* os) {
    *os << supporttest::CaseName(std::string(c.Token) + "_in_" + c.Header);
}

class Token : public ::testing::TestWithParam<TokenCase> {};
TEST_P(Token, FoundOnlyAsWholeToken) {
    // The old text must be gone even when the token is not found, so a caller cannot take a
    // previous value for this one.
    std::string value = "stale";
    EXPECT_EQ(ZelFWFilesInfo::GetToken(GetParam().Header, GetParam().Token, value), GetParam().Found);
    EXPECT_EQ(value, GetParam().Value);
}
// A name counts at the start of the header or behind a blank, and must be complete: TYPE passes
// over SUBTYPE and TYPE2, and "X,MAIN" has no MAIN. The value stops at the comma and keeps its
// quotes, which the values expected from FileInfo lack.
INSTANTIATE_TEST_SUITE_P(Cases, Token,
                         ::testing::Values(TokenCase{"MAIN, TYPE=\"X\"", "MAIN", true, ""},
                                           TokenCase{"TYPE2=\"B\", TYPE=\"A\"", "TYPE", true, "\"A\""},
                                           TokenCase{"SUBTYPE=\"B\", TYPE=\"A\"", "TYPE", true, "\"A\""},
                                           TokenCase{"SUBTYPE=\"B\"", "TYPE", false, ""},
                                           TokenCase{"REV=A.1, MAIN", "REV", true, "A.1"},
                                           TokenCase{"REV=", "REV", true, ""},
                                           TokenCase{"X, MAIN", "MAIN", true, ""},
                                           TokenCase{"X,MAIN", "MAIN", false, ""},
                                           TokenCase{"TYPE=\"MAIN\"", "MAIN", false, ""}));

// m_Dir must stay declared before m_Files: members are initialised in that order, and the
// catalogue takes its path from the directory. The directory is empty then, so tests add files
// before they scan.
class Catalogue : public ::testing::Test {
protected:
    void Add(const std::string& name, const std::string& content) { WriteFile(m_Dir / name, content); }
    static std::string Text(const std::string& tokens) { return "#" + tokens + "#\nbody\n"; }

    std::vector<std::pair<std::string, std::string>> Entries() const {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& e : m_Files.GetEntries()) {
            out.emplace_back(e.GetFileName(), e.GetFileType());
        }
        // The order of a directory scan is not fixed, so the pairs are sorted to make them
        // comparable.
        std::sort(out.begin(), out.end());
        return out;
    }

    TempDir m_Dir;
    ZelFWFilesInfo m_Files{m_Dir.Path()};
};

TEST_F(Catalogue, ScanEntersEachTypeCodeAndSkipsWhatIsNoFirmware) {
    // Twelve characters are two codes of six and give two entries. The seventh character in
    // seven.txt is dropped, untyped.txt gets one entry with an empty code, and the three
    // characters in short.txt give none.
    Add("twelve.txt", Text("MAIN, TYPE=\"AAAAAABBBBBB\", REV=\"1\""));
    Add("seven.txt", Text("MAIN, TYPE=\"CCCCCCD\", REV=\"1\""));
    Add("untyped.txt", Text("MAIN, REV=\"1\""));
    Add("short.txt", Text("MAIN, TYPE=\"ABC\""));
    Add("cm.bin", Binary("PN-4711", "R1"));
    Add("garbage.bin", "not firmware");
    Add("empty.txt", "");
    Add(".hidden.txt", Text("MAIN, TYPE=\"HHHHHH\""));
    std::filesystem::create_directory(m_Dir / "subdir.txt");
    std::filesystem::create_symlink(m_Dir / "nowhere", m_Dir / "broken.txt");
    // A link to a regular file is entered under its own name, so the content of seven.txt appears
    // twice. The link that leads nowhere is left out.
    std::filesystem::create_symlink(m_Dir / "seven.txt", m_Dir / "linked.txt");
    ASSERT_EQ(::mkfifo((m_Dir / "fifo.txt").c_str(), 0600), 0);

    ASSERT_EQ(m_Files.ScanAllFWFiles(), 0);
    EXPECT_EQ(Entries(), (std::vector<std::pair<std::string, std::string>>{{"cm.bin", "PN-471"},
                                                                           {"linked.txt", "CCCCCC"},
                                                                           {"seven.txt", "CCCCCC"},
                                                                           {"twelve.txt", "AAAAAA"},
                                                                           {"twelve.txt", "BBBBBB"},
                                                                           {"untyped.txt", ""}}));
    for (const auto& e : m_Files.GetEntries()) {
        EXPECT_EQ(e.GetFilePath(), m_Dir.Path());
    }
}

TEST_F(Catalogue, EmptyDirectoryHasNoFirmwareAndAMissingOneIsNamed) {
    // Finding nothing shows in the return code alone: the list keeps its content, and an empty
    // directory is not recorded as a problem.
    std::vector<std::string> list = {"kept"};
    EXPECT_EQ(m_Files.GetFileList(fwtModule, fwsMain, "", "AAAAAA", &list, false, true), ZELFW_E_NO_FW_FILE);
    EXPECT_EQ(list, std::vector<std::string>{"kept"});
    EXPECT_TRUE(m_Files.GetScanProblems().empty());
    m_Files.SetFWDirectory(m_Dir / "missing");
    // A missing directory fails the whole scan, unlike a single bad file, and the returned code
    // carries the errno that the problem line spells out.
    EXPECT_EQ(m_Files.ScanAllFWFiles(), ZelFWSystemError(ENOENT));
    EXPECT_TRUE(m_Files.GetEntries().empty());
    EXPECT_EQ(m_Files.GetScanProblems(),
              std::vector<std::string>{"firmware directory " + (m_Dir / "missing") +
                                       ": No such file or directory"});
}

// Root reads files of mode 000 anyway: the scan runs in a child that has given up root for nobody.
TEST_F(Catalogue, WhatCannotBeReadIsNamedWithItsReason) {
    Add("good.txt", Text("MAIN, TYPE=\"AAAAAA\", REV=\"1\""));
    Add("locked.txt", Text("MAIN, TYPE=\"BBBBBB\", REV=\"1\""));
    Add("garbage.bin", "not firmware");
    std::filesystem::create_directory(m_Dir / "closed");
    ASSERT_EQ(::chmod((m_Dir / "locked.txt").c_str(), 0), 0);
    ASSERT_EQ(::chmod((m_Dir / "closed").c_str(), 0), 0);
    // The child may run as another user, who needs read and search permission on this directory to
    // reach the files in it.
    ASSERT_EQ(::chmod(m_Dir.Path().c_str(), 0755), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit status and leaves by _exit. Returning would run the
    // fixture's cleanup in the child and remove the directory while the parent still uses it.
    if (child == 0) {
        // The group must change first, because setgid is refused once root is given up. Without
        // root both calls are skipped, as mode 000 already applies.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(2);
        }
        ZelFWFilesInfo files(m_Dir.Path());
        // Only locked.txt is a problem. garbage.bin could be read and is just no firmware, and the
        // closed subdirectory is passed over, so the scan still succeeds with good.txt.
        const bool fileNamed =
            files.ScanAllFWFiles() == 0 && files.GetEntries().size() == 1 &&
            files.GetScanProblems() ==
                std::vector<std::string>{"firmware file " + (m_Dir / "locked.txt") + ": Permission denied"};
        ZelFWFilesInfo closed(m_Dir / "closed");
        const bool dirNamed =
            closed.ScanAllFWFiles() == ZelFWSystemError(EACCES) &&
            closed.GetScanProblems() ==
                std::vector<std::string>{"firmware directory " + (m_Dir / "closed") + ": Permission denied"};
        ::_exit(fileNamed && dirNamed ? 0 : (fileNamed ? 3 : 4));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 2) << "could not become nobody";
    // Status 3 means that the file check held and the directory check failed. Status 4 means that
    // the file check failed and says nothing about the directory.
    EXPECT_NE(WEXITSTATUS(status), 3) << "the unreadable directory was not named";
    EXPECT_NE(WEXITSTATUS(status), 4) << "the unreadable file was not named";
}

TEST_F(Catalogue, FileListMatchesAndSortsByteWise) {
    // Revisions compare as bytes, not as numbers: "A.01.9" is above "A.01.10" because '9' is
    // greater than '1'. With equal revisions the build decides, so "2" is above an empty build.
    Add("r9.txt", Text("MAIN, TYPE=\"G1234A\", REV=\"A.01.9\", TARGET=\"T\""));
    Add("r10.txt", Text("MAIN, TYPE=\"G1234A\", REV=\"A.01.10\", TARGET=\"T\""));
    Add("r10b2.txt", Text("MAIN, TYPE=\"G1234A\", REV=\"A.01.10\", BLDN=\"2\", TARGET=\"T\""));
    // A file without a TYPE is offered for the requested type as well, but its target and system
    // still have to match.
    Add("any.txt", Text("MAIN, REV=\"A.00\", TARGET=\"T\""));
    Add("othertarget.txt", Text("MAIN, TYPE=\"G1234A\", REV=\"Z\", TARGET=\"U\""));
    Add("notarget.txt", Text("MAIN, TYPE=\"G1234A\", REV=\"Z\""));
    Add("resident.txt", Text("RESIDENT, TYPE=\"G1234A\", REV=\"Z\", TARGET=\"T\""));
    Add("othertype.txt", Text("MAIN, TYPE=\"G9999A\", REV=\"Z\", TARGET=\"T\""));
    Add("cm.bin", Binary("PN-4711", "R1"));

    // Names are appended, and sorting leaves the earlier content in front. That is why the list is
    // cleared before the later calls.
    std::vector<std::string> list = {"kept"};
    ASSERT_EQ(m_Files.GetFileList(fwtModule, fwsMain, "T", "G1234A", &list, false, true), 0);
    EXPECT_EQ(list, (std::vector<std::string>{"kept", "r9.txt", "r10b2.txt", "r10.txt", "any.txt"}));

    list.clear();
    ASSERT_EQ(m_Files.GetFileList(fwtModule, fwsMain, "T", "G1234A", &list, false, false), 0);
    EXPECT_EQ(list, (std::vector<std::string>{"any.txt", "r10.txt", "r10b2.txt", "r9.txt"}));

    list.clear();
    // An empty target is a value to match, not a wildcard, so any.txt with its target T is left
    // out.
    ASSERT_EQ(m_Files.GetFileList(fwtModule, fwsMain, "", "G1234A", &list, false, true), 0);
    EXPECT_EQ(list, std::vector<std::string>{"notarget.txt"});

    list.clear();
    // The scan enters the first six characters of the product, so PN-4711 is asked for as PN-471.
    ASSERT_EQ(m_Files.GetFileList(fwtControlModule, fwsMain, "", "PN-471", &list, false, true), 0);
    EXPECT_EQ(list, std::vector<std::string>{"cm.bin"});
}

TEST_F(Catalogue, EqualKeysReverseTheirOrderWhenDescending) {
    Add("a.txt", Text("MAIN, TYPE=\"G1234A\", REV=\"1\""));
    Add("b.txt", Text("MAIN, TYPE=\"G1234A\", REV=\"1\""));
    std::vector<std::string> ascending;
    // Which of two equal files comes first depends on the directory, so no fixed order is
    // expected. The second call does not rescan and sorts the same entries, which keeps both
    // results comparable.
    ASSERT_EQ(m_Files.GetFileList(fwtModule, fwsMain, "", "G1234A", &ascending, true, false), 0);
    std::vector<std::string> descending;
    ASSERT_EQ(m_Files.GetFileList(fwtModule, fwsMain, "", "G1234A", &descending, false, true), 0);
    ASSERT_EQ(ascending.size(), 2U);
    EXPECT_EQ(descending, (std::vector<std::string>{ascending[1], ascending[0]}));
}

TEST_F(Catalogue, RescanSeesNewFilesAndNullListOnlyScans) {
    Add("a.txt", Text("MAIN, TYPE=\"G1234A\""));
    // A null list still triggers the first scan and returns 0. The next call without a rescan
    // works on these entries and misses b.txt.
    ASSERT_EQ(m_Files.GetFileList(fwtModule, fwsMain, "", "G1234A", nullptr, false, false), 0);
    EXPECT_EQ(m_Files.GetEntries().size(), 1U);
    Add("b.txt", Text("MAIN, TYPE=\"G1234A\""));
    std::vector<std::string> list;
    ASSERT_EQ(m_Files.GetFileList(fwtModule, fwsMain, "", "G1234A", &list, false, false), 0);
    EXPECT_EQ(list.size(), 1U);
    list.clear();
    // A rescan replaces the entries. If it added to them, a.txt would count twice and the size
    // would be 3.
    ASSERT_EQ(m_Files.GetFileList(fwtModule, fwsMain, "", "G1234A", &list, true, false), 0);
    EXPECT_EQ(list.size(), 2U);
}

TEST(FileInfoEntry, SettersAndCopies) {
    // Six neighbouring strings can be exchanged without a compile error; their distinct values let
    // the getters reveal it.
    fileinfo::TFileInfo a("T", "G1234A", "A.01", "f.txt", "/fw/", "12", fwtModule, fwsResident);
    fileinfo::TFileInfo b = a;
    b.SetFileRev("A.02");
    EXPECT_EQ(a.GetFileRev(), "A.01");
    EXPECT_EQ(b.GetFileRev(), "A.02");
    EXPECT_EQ(b.GetFileTarget(), "T");
    EXPECT_EQ(b.GetFileType(), "G1234A");
    EXPECT_EQ(b.GetFileName(), "f.txt");
    EXPECT_EQ(b.GetFilePath(), "/fw/");
    EXPECT_EQ(b.GetFileBuild(), "12");
    EXPECT_EQ(b.FileType, fwtModule);
    EXPECT_EQ(b.FileSystem, fwsResident);
}

} // namespace
