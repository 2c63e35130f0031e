// Where the settings and the state directory are, from the environment and what the home holds.

#include "SupportTestUtil.hpp"
#include "support/ZelFWAppDir.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

using supporttest::ScopedEnv;
using supporttest::TempDir;
using supporttest::WriteFile;

namespace {

// What stands at ~/.local/share/mlift before the calls: nothing, a directory, or a plain file of
// that name.
enum class Legacy { None, Directory, File };

// "~" stands for the test's home directory in every text.
struct DirCase {
    const char* Name;
    // No value and an empty string are different cases: NothingSet has the first,
    // MliftHomeEmptyIgnored the second.
    std::optional<std::string> MliftHome;
    std::optional<std::string> XdgConfig;
    std::optional<std::string> XdgState;
    Legacy Old;
    std::string Settings;
    std::string State;
};

// GoogleTest finds this by argument type and prints the name in place of the raw bytes of the
// struct.
void PrintTo(const DirCase& c, std::ostream* os) {
    *os << c.Name;
}

// Only a leading tilde is replaced, so "~/cfg" becomes absolute while "cfg" and "" pass unchanged,
// as the ignored cases need.
std::string Expand(const std::string& text, const std::string& home) {
    return text.starts_with('~') ? home + text.substr(1) : text;
}

// Keeps a missing value missing. The inner call gets a plain string and so goes to the overload
// above.
std::optional<std::string> Expand(const std::optional<std::string>& text, const std::string& home) {
    return text ? std::optional(Expand(*text, home)) : std::nullopt;
}

class AppDirectories : public ::testing::TestWithParam<DirCase> {};

TEST_P(AppDirectories, FollowTheEnvironmentAndKeepAnEarlierDirectory) {
    const DirCase& c = GetParam();
    // Declared before the ScopedEnv objects and therefore destroyed after them, so the directory
    // outlasts the variables that point into it.
    const TempDir tmp;
    const std::string home = tmp.Path();
    const std::string legacy = home + "/.local/share/mlift";
    if (c.Old == Legacy::Directory) {
        std::filesystem::create_directories(legacy);
    } else if (c.Old == Legacy::File) {
        // Only the parent is made as a directory, so that the last name is free for the file.
        std::filesystem::create_directories(home + "/.local/share");
        WriteFile(legacy, "");
    }
    const ScopedEnv h("HOME", home);
    const ScopedEnv m("MLIFT_HOME", Expand(c.MliftHome, home));
    const ScopedEnv xc("XDG_CONFIG_HOME", Expand(c.XdgConfig, home));
    const ScopedEnv xs("XDG_STATE_HOME", Expand(c.XdgState, home));

    const std::string settings = ZelFWSettingsDirectory();
    const std::string state = ZelFWStateDirectory();
    EXPECT_EQ(settings, Expand(c.Settings, home));
    EXPECT_EQ(state, Expand(c.State, home));
    // Both names can be the same directory, as with MLIFT_HOME; it is then simply checked twice.
    for (const std::string& dir : {settings, state}) {
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
        // A directory at or below legacy was made by this test with ordinary permissions, so the
        // mode check does not apply to it.
        if (dir.rfind(legacy, 0) != 0) {
            // The mask drops the file type bits and leaves the permissions; 0700 is access for the
            // owner alone.
            EXPECT_EQ(st.st_mode & 0777, 0700u) << dir; // made by the call: private
        }
    }
    if (c.Old == Legacy::None) {
        // Otherwise the next run would take it for an earlier version's directory.
        EXPECT_FALSE(std::filesystem::exists(legacy));
    }
}

// Precedence shows in the rows: MLIFT_HOME comes before an earlier directory, which comes before
// the XDG variables. MLIFT_HOME is used as it is, while an XDG path gets mlift added. Results end
// in one slash whether or not the input did: "~/cfg" gives "~/cfg/mlift/" and "~/st/" gives
// "~/st/mlift/".
INSTANTIATE_TEST_SUITE_P(
    Table, AppDirectories,
    ::testing::Values(
        DirCase{"NothingSet", {}, {}, {}, Legacy::None, "~/.config/mlift/", "~/.local/state/mlift/"},
        DirCase{"XdgAbsolute", {}, "~/cfg", "~/st/", Legacy::None, "~/cfg/mlift/", "~/st/mlift/"},
        DirCase{
            "XdgRelativeIgnored", {}, "cfg", "st", Legacy::None, "~/.config/mlift/", "~/.local/state/mlift/"},
        DirCase{"XdgEmptyIgnored", {}, "", "", Legacy::None, "~/.config/mlift/", "~/.local/state/mlift/"},
        DirCase{"OnlyStateSet", {}, {}, "~/st", Legacy::None, "~/.config/mlift/", "~/st/mlift/"},
        DirCase{"EarlierDirectoryKept",
                {},
                "~/cfg",
                "~/st",
                Legacy::Directory,
                "~/.local/share/mlift/",
                "~/.local/share/mlift/"},
        DirCase{"EarlierNameNotADirectory",
                {},
                {},
                {},
                Legacy::File,
                "~/.config/mlift/",
                "~/.local/state/mlift/"},
        DirCase{"MliftHomeWins", "~/one", "~/cfg", "~/st", Legacy::Directory, "~/one/", "~/one/"},
        DirCase{"MliftHomeNested", "~/a/b/", {}, {}, Legacy::None, "~/a/b/", "~/a/b/"},
        DirCase{
            "MliftHomeEmptyIgnored", "", {}, {}, Legacy::None, "~/.config/mlift/", "~/.local/state/mlift/"}),
    [](const ::testing::TestParamInfo<DirCase>& p) { return std::string(p.param.Name); });

} // namespace
