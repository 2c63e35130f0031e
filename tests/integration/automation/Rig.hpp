// The rig of the automation tests: a private class registry with TarvoServer registered in it, a
// private application directory, and a simulated lab whose ports the servers inherit.
#pragma once

#include "LabRig.hpp"
#include "simulator/SimProcess.hpp"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace tarvo::test {

using testproc::BinDir;
using testproc::ProcessGone;
using testproc::RunProgram;
using testproc::ServerChildren;
using testproc::WaitFor;

// One instrument on the LAN with an echo unit, the same on a serial line.
inline const char* kScenario = testrig::Scenario("automation-lab");

class Rig {
public:
    // Sets up the registry and application directory for this process and starts the lab.
    static std::unique_ptr<sim::SimProcess> Start(std::string& error) {
        Root() = testrig::MakePrivateRegistry("tarvo-automation", error);
        if (Root().empty()) {
            return nullptr;
        }
        return testrig::StartLab(kScenario, error);
    }

    static std::string ServerPath() { return testrig::ServerPath(); }

    // Runs the tarvo tool with the arguments (after environment assignments, if any); its standard
    // output and error together, and its exit code.
    static std::string RunTool(const std::string& args, int& code, const std::string& env = "") {
        const std::string command = env + " " + BinDir() + "/tarvo " + args + " 2>&1";
        FILE* pipe = ::popen(command.c_str(), "r");
        std::string out;
        char buf[4096];
        while (pipe != nullptr && std::fgets(buf, sizeof buf, pipe) != nullptr) {
            out += buf;
        }
        const int status = pipe != nullptr ? ::pclose(pipe) : -1;
        code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return out;
    }
    static std::string& Root() {
        static std::string root;
        return root;
    }
};

// A suite on the lab of the rig: Rig::Start before its first test, the lab stopped after its last.
// `Base` is ::testing::Test, or a TestWithParam for a table of cases.
template <class Base = ::testing::Test> class LabSuite : public Base {
protected:
    static void SetUpTestSuite() {
        std::string error;
        s_sim = Rig::Start(error);
        ASSERT_TRUE(s_sim) << error;
    }
    static void TearDownTestSuite() { s_sim.reset(); }

    static inline std::unique_ptr<sim::SimProcess> s_sim;
};

} // namespace tarvo::test
