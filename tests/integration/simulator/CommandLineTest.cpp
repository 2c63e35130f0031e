// The tarvo-sim command line: firmware making and refusals of bad input.
#include "simulator/FirmwareImage.hpp"
#include "simulator/SimProcess.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/wait.h>

namespace {

// Runs the tarvo-sim program as a user would and judges it by its exit code and the files it
// leaves. Each test works in a directory of its own, which the fixture creates and removes.
// Firmware made on the command line is read back and checked with the simulator's own image code
// or by its header text. The last test starts the simulator through SimProcess instead, to follow
// the link to its serial terminal from start to end. The program is looked for in TARVO_BIN_DIR,
// or in the current directory when that is not set.
std::string Exe() {
    const char* dir = std::getenv("TARVO_BIN_DIR");
    return std::string(dir != nullptr ? dir : ".") + "/tarvo-sim";
}

// The shell splits args, so paths in it must not contain spaces. Output is thrown away and input
// is empty, so the program cannot wait for a terminal. A run ended by a signal gives -1, which
// matches no expected code.
int RunSim(const std::string& args) {
    const int rc = std::system((Exe() + " " + args + " >/dev/null 2>&1 </dev/null").c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A file that cannot be opened reads as an empty string, so a missing image shows up in the
// caller's checks and not here.
std::string Read(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

class SimCommandLine : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep tests that run at the same time out of each
        // other's files.
        m_Dir = std::filesystem::temp_directory_path() /
                ("tarvo-sim-cli-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(m_Dir);
    }
    void TearDown() override { std::filesystem::remove_all(m_Dir); }
    std::filesystem::path m_Dir;
};

TEST_F(SimCommandLine, MakesModuleAndControlFirmware) {
    const auto fw = m_Dir / "a.fw";
    ASSERT_EQ(
        RunSim("make-firmware module --type K7730A --rev A.06.03 --build 0413 --system resident --target LC "
               "--size 1000 -o " +
               fw.string()),
        0);
    tarvo::sim::ModuleImageReader r;
    const std::string image = Read(fw);
    // The whole image is fed in one call and has to end in Complete: a file cut short would leave
    // the reader waiting for more. The system given as "resident" stands in the header in
    // capitals.
    EXPECT_EQ(r.Feed(reinterpret_cast<const uint8_t*>(image.data()), image.size()),
              tarvo::sim::ModuleImageReader::State::Complete);
    EXPECT_TRUE(r.ChecksumOk());
    EXPECT_EQ(r.Header().system, "RESIDENT");
    EXPECT_EQ(r.Header().target, "LC");

    const auto bin = m_Dir / "c.bin";
    ASSERT_EQ(RunSim("make-firmware control --product G1500A --rev 1.05.00 --size 100 -o " + bin.string()),
              0);
    tarvo::sim::ControlImageInfo info;
    EXPECT_EQ(tarvo::sim::CheckControlImage(Read(bin), "G1500A", info), 0);
    EXPECT_EQ(info.rev, "1.05.00");
}

TEST_F(SimCommandLine, MakesTheFirmwareSetOfAScenario) {
    const char* src = std::getenv("TARVO_SOURCE_DIR");
    const std::string root = src != nullptr ? src : SIM_TEST_SOURCE_DIR;
    ASSERT_EQ(RunSim("make-firmware --scenario " + root + "/scenarios/demo-lab.json --out " + m_Dir.string()),
              0);
    // Every image is the release after the module's (main A.06.02 build 0412, resident A.02.01 build
    // 0105, slave D.01.03 build 0020); a faulty image claims the main file's release, so that a test that
    // loads it sees only its fault.
    const struct {
        const char* file;
        const char* header;
    } images[] = {
        {"K7730A-main-A.06.03.fw", R"(#MAIN, TYPE="K7730A", REV="A.06.03", BLDN="0413", TARGET="LC"#)"},
        {"K7730A-resident-A.02.02.fw",
         R"(#RESIDENT, TYPE="K7730A", REV="A.02.02", BLDN="0106", TARGET="LC"#)"},
        {"G4212A-slave-D.01.04.fw", R"(#SLAVE, TYPE="G4212A", REV="D.01.04", BLDN="0021", TARGET="CAN"#)"},
        {"faulty/K7730A-main-corrupt.fw",
         R"(#MAIN, TYPE="K7730A", REV="A.06.03", BLDN="0413", TARGET="LC"#)"},
        {"faulty/K7730A-main-othertarget.fw",
         R"(#MAIN, TYPE="K7730A", REV="A.06.03", BLDN="0413", TARGET="LCX"#)"},
    };
    for (const auto& image : images) {
        const std::string data = Read(m_Dir / image.file);
        const auto begin = data.find('#');
        // The header runs from the first '#' to the next, both included. Without a first one, end
        // becomes npos as well, so the one assertion covers both and the substr below gets valid
        // positions.
        const auto end = begin == std::string::npos ? begin : data.find('#', begin + 1);
        ASSERT_NE(end, std::string::npos) << image.file;
        EXPECT_EQ(data.substr(begin, end - begin + 1), image.header) << image.file;
    }
    EXPECT_TRUE(std::filesystem::exists(m_Dir / "G1500A-control-1.04.01.bin"));
}

TEST_F(SimCommandLine, RefusesBadInputWithAnExitCode) {
    const auto bad = m_Dir / "bad.json";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the simulator reads it.
    std::ofstream(bad) << R"({"instruments": [{"name": "x", "lan": {"address": "127.0.0.2"}, "oops": 1}]})";
    EXPECT_EQ(RunSim(bad.string() + " --ports auto"), 1);
    EXPECT_EQ(RunSim((m_Dir / "missing.json").string()), 1);
    // The same faulty scenario gives 1 above and 2 here: the port 99999, beyond 65535, is refused
    // before the scenario counts. 1 stands for a scenario that cannot be used, 2 for a wrong
    // command line, such as a missing type or a size that is no number.
    EXPECT_EQ(RunSim(bad.string() + " --ports 1,99999"), 2);
    EXPECT_EQ(RunSim(""), 2);
    EXPECT_EQ(RunSim("make-firmware module --rev A -o " + (m_Dir / "x").string()), 2);
    EXPECT_EQ(RunSim("make-firmware module --type K --rev A --size lots -o " + (m_Dir / "x").string()), 2);
}

} // namespace

namespace {

TEST_F(SimCommandLine, SerialLinkPathPointsAtTheTerminalAndGoesWithTheSimulator) {
    const auto linkPath = m_Dir / "com5";
    const std::string scenario = R"({"instruments": [{"name": "s", "serial": {"com": "COM5", "link": ")" +
                                 linkPath.string() + R"("}, "modules": []}]})";
    {
        std::string error;
        auto sim = tarvo::sim::SimProcess::Start(scenario, error);
        ASSERT_TRUE(sim) << error;
        ASSERT_TRUE(std::filesystem::is_symlink(linkPath));
        EXPECT_EQ(std::filesystem::read_symlink(linkPath).string(), sim->Find("s")->ptyPath);
    }
    // symlink_status looks at the link itself. A plain exists would follow it to a terminal that
    // is gone by now and report false even if the link had been left behind.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(linkPath)));
    // A file that is not a link is never replaced.
    std::ofstream(linkPath) << "keep me";
    std::string error;
    // The start has to fail as a whole, not merely go without the link, and the file's content
    // must survive it.
    EXPECT_FALSE(tarvo::sim::SimProcess::Start(scenario, error, 10000));
    EXPECT_EQ(Read(linkPath), "keep me");
}

} // namespace
