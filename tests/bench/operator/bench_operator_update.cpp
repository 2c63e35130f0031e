// `mlift update` of 16 simulated instruments at once side by side with the same update of one: every
// instrument has one module that gets a resident and a main file, with the transfers between its
// systems and a realistic flash rate. The run's time should hardly grow with the number of instruments,
// since they advance side by side; the aim is at most 1.2 times the time of one.
#include "LabRig.hpp"
#include "simulator/SimProcess.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr int kMany = 16;
constexpr int kFlashRate = 100000; // bytes per second: the module's flash is the limit, not the link
constexpr int kFileSize = 128 * 1024;
constexpr int kRounds = 3;

using testrig::BinDir;

int Run(const std::vector<std::string>& args, bool quiet = true) {
    std::vector<char*> argv;
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Scenario(int n) {
    std::string s = R"({"instruments": [)";
    for (int i = 0; i < n; ++i) {
        s += std::string(i > 0 ? "," : "") + R"({"name": "i)" + std::to_string(i) +
             R"(", "lan": {"address": "127.0.0.)" + std::to_string(i + 2) + R"(", "greeting": false},
              "timings": {"flashBytesPerSecond": )" +
             std::to_string(kFlashRate) + R"(},
              "modules": [{"name": "K2100A", "serial": "DE3000)" +
             std::to_string(1000 + i) +
             R"(", "target": "LC", "main": {"rev": "A.01.00", "build": "0100"},
                           "resident": {"rev": "A.00.10", "build": "0010"}}]})";
    }
    return s + "]}";
}

// One update of n instruments on a fresh simulator and settings directory; seconds, or -1.
double UpdateSeconds(const std::string& root, int n, int round) {
    const std::string home = root + "/home-" + std::to_string(n) + "-" + std::to_string(round) + "/";
    Run({"/bin/mkdir", "-p", home});
    std::ofstream(home + "Mlift.ini") << "[General]\nFwFilesPath=" << root << "/firmware/\n";
    ::setenv("MLIFT_HOME", home.c_str(), 1);
    std::string error;
    auto sim = testrig::StartLab(Scenario(n), error);
    if (!sim) {
        std::fprintf(stderr, "simulator: %s\n", error.c_str());
        return -1;
    }
    std::vector<std::string> update{BinDir() + "/mlift", "update"};
    for (int i = 0; i < n; ++i) {
        const std::string name = "i" + std::to_string(i);
        Run({BinDir() + "/mlift", "instruments", "add", name, sim->Find(name)->address});
        update.push_back(name);
    }
    const auto start = std::chrono::steady_clock::now();
    const int rc = Run(update);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (rc != 0) {
        std::fprintf(stderr, "mlift update of %d instruments ended with %d\n", n, rc);
        return -1;
    }
    return seconds;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main() {
    std::string error;
    const std::string root = testrig::MakePrivateRegistry("bench-operator", error);
    if (root.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const std::string fw = root + "/firmware/";
    Run({"/bin/mkdir", "-p", fw});
    testrig::MakeModuleFirmware({.Type = "K2100A",
                                 .Rev = "A.01.01",
                                 .Build = "0101",
                                 .System = "main",
                                 .Target = "LC",
                                 .Size = kFileSize},
                                fw + "K2100A-main.fw");
    testrig::MakeModuleFirmware({.Type = "K2100A",
                                 .Rev = "A.00.11",
                                 .Build = "0011",
                                 .System = "resident",
                                 .Target = "LC",
                                 .Size = kFileSize},
                                fw + "K2100A-resident.fw");
    std::vector<double> one, many;
    for (int round = 0; round < kRounds; ++round) {
        const double a = UpdateSeconds(root, 1, round);
        const double b = UpdateSeconds(root, kMany, round);
        if (a < 0 || b < 0) {
            return 1;
        }
        one.push_back(a);
        many.push_back(b);
        std::printf("round %d: 1 instrument %.2f s, %d instruments %.2f s, ratio %.2f\n", round + 1, a, kMany,
                    b, b / a);
        std::fflush(stdout);
    }
    const double m1 = Median(one);
    const double m16 = Median(many);
    std::printf("mlift update, resident and main of one module per instrument, %d KiB files at %d bytes/s:\n",
                kFileSize / 1024, kFlashRate);
    std::printf("  1 instrument: %.2f s   %d instruments: %.2f s   ratio %.2f (aim <= 1.2)\n", m1, kMany, m16,
                m16 / m1);
    Run({"/bin/rm", "-rf", root});
    return 0;
}
