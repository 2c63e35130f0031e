// The rig of the automation tests: a private class registry with TarvoServer registered in it, a
// private application directory, and a simulated lab whose ports the servers inherit.
#pragma once

#include "simulator/SimProcess.hpp"

#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tarvo::test {

inline std::string BinDir() {
    const char* dir = std::getenv("TARVO_BIN_DIR");
    return dir != nullptr ? dir : ".";
}

// Polls until `done` holds or the deadline passes.
inline bool WaitFor(const std::function<bool()>& done, int seconds = 20) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

// Runs a program to its end and gives its exit code (-1 when it did not exit normally).
inline int RunProgram(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A process that is gone: no such process, or only a zombie left.
inline bool ProcessGone(pid_t pid) {
    if (::kill(pid, 0) != 0) {
        return true;
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// The running TarvoServer processes whose parent is `parent`.
inline std::vector<pid_t> ServerChildren(pid_t parent) {
    std::vector<pid_t> found;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) {
        return found;
    }
    while (dirent* e = ::readdir(dir)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0) {
            continue;
        }
        std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
        std::string text;
        std::getline(stat, text);
        const auto open = text.find('(');
        const auto close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 >= text.size()) {
            continue;
        }
        const std::string comm = text.substr(open + 1, close - open - 1);
        const char state = text[close + 2];
        const pid_t ppid = static_cast<pid_t>(std::atoi(text.c_str() + close + 4));
        if (comm == "TarvoServer" && ppid == parent && state != 'Z') {
            found.push_back(pid);
        }
    }
    ::closedir(dir);
    return found;
}

// One instrument on the LAN with an echo unit, the same on a serial line.
inline const char* kScenario = R"({
  "instruments": [
    {"name": "lab", "lan": {"address": "127.0.0.2", "greeting": true},
     "modules": [
       {"name": "K7730A", "serial": "DE10000001", "target": "LC",
        "main": {"rev": "A.06.02", "build": "0412"}, "resident": {"rev": "A.02.01", "build": "0105"},
        "units": [{"name": "IN", "out": [2, 2048], "in": [1, 512]},
                  {"name": "LD", "out": [1, 256], "in": [4, 4096]},
                  {"name": "LOOP", "out": [8, 4096], "in": [4, 4096]}]},
       {"name": "K1311B", "serial": "DE10000002", "target": "LC",
        "main": {"rev": "B.02.10", "build": "0033"}, "resident": {"rev": "B.01.05", "build": "0012"}}
     ]},
    {"name": "line", "serial": {"com": "COM3"},
     "modules": [
       {"name": "K1600A", "serial": "JP40000001", "target": "CE",
        "main": {"rev": "F.01.07", "build": "0070"}, "resident": {"rev": "F.01.00", "build": "0010"}}
     ]}
  ]
})";

class Rig {
public:
    // Sets up the registry and application directory for this process and starts the lab.
    static std::unique_ptr<sim::SimProcess> Start(std::string& error) {
        char pattern[] = "/tmp/tarvo-automation-XXXXXX";
        const char* root = ::mkdtemp(pattern);
        if (root == nullptr) {
            error = "mkdtemp failed";
            return nullptr;
        }
        Root() = root;
        ::setenv("TARVO_REGISTRY_DIR", (Root() + "/registry").c_str(), 1);
        ::setenv("MLIFT_HOME", (Root() + "/home").c_str(), 1);
        if (RunProgram({ServerPath(), "/RegServer"}) != 0) {
            error = "TarvoServer /RegServer failed";
            return nullptr;
        }
        auto sim = sim::SimProcess::Start(kScenario, error);
        if (sim) {
            sim->ExportEnvironment();
        }
        return sim;
    }

    static std::string ServerPath() { return BinDir() + "/TarvoServer"; }
    static std::string& Root() {
        static std::string root;
        return root;
    }
};

} // namespace tarvo::test
