// Running mlift with its output in files, and waiting for it without ever hanging the harness.
#pragma once

#include "OperatorRig.hpp"
#include "ProcessWatch.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace mlift::test {

using tarvo::reliability::ServersLeftAfter;
using tarvo::reliability::ServersOf;

// The demo lab's kinds in small: the operator rig's LAN instrument (an access point, a module of mode 3,
// two CAN slaves and a control module) and a serial instrument with the old redcard. Transfers and
// flashing are quick so that a whole run takes well under a minute.
inline const char* kFaultLab = testrig::Scenarios({"operator-lab", "old-redcard-line"});

// Per process: a private registry with TarvoServer registered, and the firmware files for the lab. Rows run
// in processes of their own (one CTest test each, or the table script), so rows never share a directory.
struct FaultLab {
    static bool Setup(std::string& error) {
        if (!Root().empty()) {
            return true;
        }
        Root() = testrig::MakePrivateRegistry("tarvo-faults", error);
        if (Root().empty()) {
            return false;
        }
        const std::string scenario = Root() + "/lab.json";
        std::ofstream(scenario) << kFaultLab;
        if (!testrig::MakeLabFirmware(scenario, Firmware())) {
            error = "tarvo-sim make-firmware failed";
            return false;
        }
        return true;
    }
    static std::string& Root() {
        static std::string root;
        return root;
    }
    static std::string Registry() { return Root() + "/registry"; }
    static std::string Firmware() { return Root() + "/firmware"; }
};

inline pid_t SpawnMlift(const std::vector<std::string>& args, const std::string& out,
                        const std::string& err) {
    std::vector<std::string> all{BinDir() + "/mlift"};
    all.insert(all.end(), args.begin(), args.end());
    return testproc::SpawnToFiles(std::move(all), out, err, true);
}

// How a child ended: its exit code, or 128 + the signal that ended it, or -1 when it did not end
// within `seconds` (it is killed then, so that a hang fails the case instead of the whole suite).
inline int WaitFor(pid_t pid, int seconds) {
    int status = 0;
    for (int i = 0; i < seconds * 20; ++i) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (r < 0 && errno != EINTR) {
            return -2;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return -1;
}

} // namespace mlift::test
