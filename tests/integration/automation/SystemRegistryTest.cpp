// The system class registry of an installation: a user who never registered anything reaches the
// server through it, the user's own entry wins, and an entry others could have changed is refused.

#include "Rig.hpp"

#include <cstdio>
#include <fstream>
#include <sys/stat.h>

namespace tarvo::test {
namespace {

// Runs the tarvo tool against a system registry built for the purpose under one temporary root.
// The suite setup points the registry variables there before the lab starts, and tools run later
// inherit them. SetUp then rebuilds the system registry and leaves no user registry, so a test
// starts from the system entry alone and adds a user entry or loosens a mode before it runs the
// tool.
class SystemRegistryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // mkdtemp writes the generated name over the X characters, so the template has to be a
        // writable array and not a literal.
        char pattern[] = "/tmp/tarvo-sysreg-XXXXXX";
        const char* root = ::mkdtemp(pattern);
        ASSERT_NE(root, nullptr);
        s_root = root;
        ::setenv("TARVO_REGISTRY_DIR", (s_root + "/user").c_str(), 1);
        ::setenv("TARVO_SYSTEM_REGISTRY_DIR", (s_root + "/system").c_str(), 1);
        ::setenv("MLIFT_HOME", (s_root + "/home").c_str(), 1);
        std::string error;
        s_sim = testrig::StartLab(kScenario, error);
        ASSERT_TRUE(s_sim) << error;
    }
    static void TearDownTestSuite() {
        s_sim.reset();
        ::unsetenv("TARVO_SYSTEM_REGISTRY_DIR");
    }
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "a system registry must belong to root; this test runs as root only";
        }
        // Removing both directories drops a user entry or a loosened mode left by an earlier test;
        // with -f a missing directory is no error.
        RunProgram({"/bin/rm", "-rf", s_root + "/user", s_root + "/system"});
        ASSERT_EQ(RunProgram({BinDir() + "/tarvo-system-registry", s_root + "/system", Rig::ServerPath()}),
                  0);
    }

    static std::string Tarvo(const std::string& args, int& code) { return Rig::RunTool(args, code); }

    static std::string s_root;
    static std::unique_ptr<sim::SimProcess> s_sim;
};

std::string SystemRegistryTest::s_root;
std::unique_ptr<sim::SimProcess> SystemRegistryTest::s_sim;

TEST_F(SystemRegistryTest, AUserWhoNeverRegisteredReachesTheServer) {
    int code = -1;
    const std::string out = Tarvo("127.0.0.2 modules", code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("K7730A:DE10000001"), std::string::npos) << out;
}

TEST_F(SystemRegistryTest, TheUsersOwnEntryWins) {
    // The user's entry names a server that is not there: it is the one taken, so the start fails.
    ASSERT_EQ(RunProgram({Rig::ServerPath(), "/RegServer"}), 0);
    const std::string key = s_root + "/user/CLSID/{6E1B1C2A-3F4D-4B8E-9A51-5C0D2E7A9B20}";
    std::ifstream in(key);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto at = text.find(Rig::ServerPath());
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, Rig::ServerPath().size(), s_root + "/nowhere/TarvoServer");
    // The temporary stream is closed at the end of this statement, so the changed entry is on disk
    // before the tool reads it.
    std::ofstream(key, std::ios::trunc) << text;
    int code = -1;
    const std::string out = Tarvo("127.0.0.2 modules", code);
    EXPECT_EQ(code, 3) << out;
    // The valid system entry is still in place, so the bad path in the message shows that there
    // was no fallback to it.
    EXPECT_NE(out.find("nowhere"), std::string::npos) << out;
}

TEST_F(SystemRegistryTest, AnEntryOthersCouldChangeIsRefusedWithItsReason) {
    struct Case {
        const char* path;
        mode_t mode;
    };
    for (const Case& c : {Case{"/system/CLSID", 0777}, Case{"/system", 0775},
                          Case{"/system/CLSID/{6E1B1C2A-3F4D-4B8E-9A51-5C0D2E7A9B20}", 0666}}) {
        // Rebuilds the registry for each case, so that only the path under test has a loosened
        // mode and an earlier case cannot cause the refusal.
        SetUp();
        ASSERT_EQ(::chmod((s_root + c.path).c_str(), c.mode), 0) << c.path;
        int code = -1;
        const std::string out = Tarvo("127.0.0.2 modules", code);
        EXPECT_EQ(code, 3) << c.path << ": " << out;
        EXPECT_NE(out.find("writable by other users"), std::string::npos) << c.path << ": " << out;
    }
}

} // namespace
} // namespace tarvo::test
