// The rig of the operator and mlift tests: a private class registry with TarvoServer registered, a
// private application directory, a simulated lab and the firmware files the simulator makes for it.
#pragma once

#include "LabRig.hpp"
#include "simulator/SimProcess.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace mlift::test {

using testproc::BinDir;
using testproc::ReadFile;
using testproc::RunProgram;

// A small lab: an access point, a module of mode 3, two CAN slaves and a control module; transfers and
// flashing are quick so that a whole run takes seconds.
inline const char* kLab = testrig::Scenario("operator-lab");

// An instrument whose access point is its only module, of the kind that other instruments switch into
// their resident system after all the rest. The module keeps answering for a while after a command
// that restarts it, as a slow one does.
inline const char* kAccessPointOnlyLab = testrig::Scenario("access-point-only-lab");

// The lab with its second CAN slave waiting in its boot system behind the access point. Without
// firmware it knows no target, so firmware for it names none.
inline std::string LabWithBootModule(std::string lab = kLab) {
    const std::string slave = R"("serial": "CS20000002", "target": "CAN",)";
    const auto at = lab.find(slave);
    if (at != std::string::npos) {
        lab.replace(at, slave.size(), R"("serial": "CS20000002", "target": "", "system": "boot",)");
    }
    return lab;
}

// Makes the file that loads the boot module of LabWithBootModule with revision D.02.01.
inline bool MakeBootModuleFirmware(const std::string& path) {
    return testrig::MakeModuleFirmware(
        {.Type = "G4213A", .Rev = "D.02.01", .Build = "0008", .System = "slave", .Target = "", .Size = 4000},
        path);
}

// Per process: registry, application directory, firmware directory.
class Rig {
public:
    static bool Setup(std::string& error) {
        if (!Root().empty()) {
            return true;
        }
        Root() = testrig::MakePrivateRegistry("mlift-test", error);
        if (Root().empty()) {
            return false;
        }
        if (!testrig::MakeLabFirmware(testrig::ScenarioPath("operator-lab"), Firmware()) ||
            !testrig::MakeModuleFirmware(
                {.Type = "K7730A", .Rev = "A.06.03", .Build = "0413", .System = "main", .Target = "LC"},
                Firmware() + "/K7730A-main-A.06.03.fw")) {
            error = "tarvo-sim make-firmware failed";
            return false;
        }
        return true;
    }
    static std::string& Root() {
        static std::string root;
        return root;
    }
    static std::string Home() { return Root() + "/home/"; }
    static std::string Firmware() { return Root() + "/firmware"; }
};

} // namespace mlift::test
