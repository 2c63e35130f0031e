// `mlift update` of many simulated instruments at once side by side with the same update of one, and
// each against what the instruments themselves need. The instruments set the pace (flash rates, system
// transfers, a CAN slave's pauses, the loader's status spacing); what the program adds is overhead.
//  (a) 16 instruments against one: every instrument has one module that gets a resident and a main file,
//      with the transfers between its systems and a realistic flash rate;
//  (b) a lab whose instruments each hold a module loaded with main firmware, one loaded with resident
//      firmware and two CAN slaves: 1, 8 and 32 instruments, each against one, and the whole update
//      against the instrument-bound minimum of the same run (the sum along an instrument's critical path
//      of the simulator's own times);
//  (c) the CPU of `mlift` (user and system time of the child) over the wall time of an update with slow
//      flash, as a share of one core.
// Usage: bench_operator_update [rounds of (a), default 3] [largest lab of (b), default 32]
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
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr int kMany = 16;
constexpr int kFlashRate = 100000; // bytes per second: the module's flash is the limit, not the link
constexpr int kFileSize = 128 * 1024;
// The CAN lab: a slave's files are smaller; the pause after switching a slave is set short (the
// settings' "CanWaitXFER") so that a lab of 32 stays within minutes, the slave's own restart a little
// shorter still.
constexpr int kSlaveFileSize = 32 * 1024;
constexpr int kCanWaitMs = 1500;
constexpr int kCanTransferMs = 1000;
constexpr int kTransferMs = 1500;
// What the loader's status spacing adds once per unit: the poll after the last block.
constexpr double kStatusSpacingS = 0.5;
// Slow flash for the CPU figure.
constexpr int kSlowFlashRate = 6000;
constexpr int kSlowFileSize = 30000;

using testrig::BinDir;

struct Outcome {
    int Code = -1;
    double CpuSeconds = 0.0;
};

Outcome Run(const std::vector<std::string>& args, bool quiet = true) {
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
    Outcome out;
    if (rc != 0) {
        return out;
    }
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0) {
    }
    out.Code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    out.CpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return out;
}

std::string Address(int i) {
    return "127.0." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 2);
}

// One module per instrument with a resident and a main file.
std::string SimpleScenario(int n, int flashRate) {
    std::string s = R"({"instruments": [)";
    for (int i = 0; i < n; ++i) {
        s += std::string(i > 0 ? "," : "") + R"({"name": "i)" + std::to_string(i) +
             R"(", "lan": {"address": ")" + Address(i) + R"(", "greeting": false},
              "timings": {"flashBytesPerSecond": )" +
             std::to_string(flashRate) + R"(},
              "modules": [{"name": "K2100A", "serial": "DE3000)" +
             std::to_string(1000 + i) +
             R"(", "target": "LC", "main": {"rev": "A.01.00", "build": "0100"},
                           "resident": {"rev": "A.00.10", "build": "0010"}}]})";
    }
    return s + "]}";
}

// The CAN lab: the access point gets main firmware, a second module resident firmware, two CAN slaves
// behind the access point their own.
std::string CanScenario(int n) {
    std::string s = R"({"instruments": [)";
    for (int i = 0; i < n; ++i) {
        const std::string k = std::to_string(1000 + i);
        s += std::string(i > 0 ? "," : "") + R"({"name": "i)" + std::to_string(i) +
             R"(", "lan": {"address": ")" + Address(i) + R"(", "greeting": false},
              "timings": {"flashBytesPerSecond": )" +
             std::to_string(kFlashRate) + R"(, "transferMs": )" + std::to_string(kTransferMs) +
             R"(, "canTransferMs": )" + std::to_string(kCanTransferMs) + R"(},
              "modules": [
                {"name": "K2100A", "serial": "DE3000)" +
             k + R"(", "target": "LC", "main": {"rev": "A.01.00", "build": "0100"},
                 "resident": {"rev": "A.00.10", "build": "0010"}},
                {"name": "K1311B", "serial": "DE4000)" +
             k + R"(", "target": "LC", "main": {"rev": "B.02.10", "build": "0033"},
                 "resident": {"rev": "B.01.05", "build": "0012"}}],
              "slaves": [
                {"name": "G4212A", "serial": "CS2000)" +
             k + R"(", "target": "CAN", "main": {"rev": "D.01.03", "build": "0020"},
                 "resident": {"rev": "D.00.01", "build": "0001"}},
                {"name": "G4213A", "serial": "CS3000)" +
             k + R"(", "target": "CAN", "main": {"rev": "D.02.00", "build": "0007"},
                 "resident": {"rev": "D.00.01", "build": "0001"}}]})";
    }
    return s + "]}";
}

struct Update {
    double Seconds = -1.0;
    double CpuSeconds = 0.0;
};

// One update of n instruments on a fresh simulator and settings directory.
Update UpdateOnce(const std::string& root, const std::string& firmware, const std::string& scenario, int n,
                  const std::string& tag) {
    const std::string home = root + "/home-" + tag + "/";
    Run({"/bin/mkdir", "-p", home});
    std::ofstream(home + "Mlift.ini")
        << "[General]\nFwFilesPath=" << firmware << "/\nCanWaitXFER=" << kCanWaitMs << "\n";
    ::setenv("MLIFT_HOME", home.c_str(), 1);
    std::string error;
    auto sim = testrig::StartLab(scenario, error);
    if (!sim) {
        std::fprintf(stderr, "simulator: %s\n", error.c_str());
        return {};
    }
    std::vector<std::string> update{BinDir() + "/mlift", "update"};
    for (int i = 0; i < n; ++i) {
        const std::string name = "i" + std::to_string(i);
        Run({BinDir() + "/mlift", "instruments", "add", name, sim->Find(name)->address});
        update.push_back(name);
    }
    const auto start = std::chrono::steady_clock::now();
    const Outcome out = Run(update);
    Update u;
    u.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    u.CpuSeconds = out.CpuSeconds;
    if (out.Code != 0) {
        std::fprintf(stderr, "mlift update of %d instruments (%s) ended with %d\n", n, tag.c_str(), out.Code);
        u.Seconds = -1.0;
    }
    return u;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

bool MakeModuleFile(const std::string& path, const char* type, const char* rev, const char* build,
                    const char* system, const char* target, int size) {
    return testrig::MakeModuleFirmware(
        {.Type = type, .Rev = rev, .Build = build, .System = system, .Target = target, .Size = size}, path);
}

// The sum of the simulator's own times along one CAN-lab instrument's critical path. The run's order
// within an instrument: the CAN slaves one after the other (each: the pause into its update mode, its
// file at the flash rate, one status spacing, the pause back), the resident download, the switch to the
// resident system, the main download, the switch back.
double CanLabMinimumSeconds() {
    const double pause = (kCanWaitMs / 100 + 1) * 0.1;
    const double slave = 2 * pause + static_cast<double>(kSlaveFileSize) / kFlashRate + kStatusSpacingS;
    const double download = static_cast<double>(kFileSize) / kFlashRate + kStatusSpacingS;
    const double transfer = kTransferMs / 1000.0;
    return 2 * slave + download + transfer + download + transfer;
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const int largest = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, 32) : 32;
    std::string error;
    const std::string root = testrig::MakePrivateRegistry("bench-operator", error);
    if (root.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const std::string simple = std::string(root) + "/firmware";
    const std::string can = std::string(root) + "/firmware-can";
    const std::string slow = std::string(root) + "/firmware-slow";
    Run({"/bin/mkdir", "-p", simple, can, slow});
    bool made =
        MakeModuleFile(simple + "/K2100A-main.fw", "K2100A", "A.01.01", "0101", "main", "LC", kFileSize) &&
        MakeModuleFile(simple + "/K2100A-resident.fw", "K2100A", "A.00.11", "0011", "resident", "LC",
                       kFileSize) &&
        MakeModuleFile(can + "/K2100A-main.fw", "K2100A", "A.01.01", "0101", "main", "LC", kFileSize) &&
        MakeModuleFile(can + "/K1311B-resident.fw", "K1311B", "B.01.06", "0013", "resident", "LC",
                       kFileSize) &&
        MakeModuleFile(can + "/G4212A-slave.fw", "G4212A", "D.01.04", "0021", "slave", "CAN",
                       kSlaveFileSize) &&
        MakeModuleFile(can + "/G4213A-slave.fw", "G4213A", "D.02.01", "0008", "slave", "CAN",
                       kSlaveFileSize) &&
        MakeModuleFile(slow + "/K2100A-main.fw", "K2100A", "A.01.01", "0101", "main", "LC", kSlowFileSize) &&
        MakeModuleFile(slow + "/K2100A-resident.fw", "K2100A", "A.00.11", "0011", "resident", "LC",
                       kSlowFileSize);
    if (!made) {
        std::fprintf(stderr, "tarvo-sim make-firmware failed\n");
        return 1;
    }
    bool ok = true;

    // (a)
    std::vector<double> one, many;
    for (int round = 0; round < rounds && ok; ++round) {
        const std::string r = std::to_string(round);
        const double a = UpdateOnce(root, simple, SimpleScenario(1, kFlashRate), 1, "a1-" + r).Seconds;
        const double b =
            UpdateOnce(root, simple, SimpleScenario(kMany, kFlashRate), kMany, "a16-" + r).Seconds;
        ok = a > 0 && b > 0;
        one.push_back(a);
        many.push_back(b);
        std::printf("round %d: 1 instrument %.2f s, %d instruments %.2f s, ratio %.2f\n", round + 1, a, kMany,
                    b, b / a);
        std::fflush(stdout);
    }
    if (ok) {
        const double m1 = Median(one);
        const double m16 = Median(many);
        std::printf("(a) resident and main of one module per instrument, %d KiB files at %d bytes/s:\n",
                    kFileSize / 1024, kFlashRate);
        std::printf("    1 instrument: %.2f s   %d instruments: %.2f s   ratio %.2f (aim <= 1.1)\n", m1,
                    kMany, m16, m16 / m1);
    }

    // (b)
    const double minimum = CanLabMinimumSeconds();
    std::printf(
        "(b) lab: main of the access point, resident of a second module, two CAN slaves per instrument\n"
        "    (%d KiB files, %d KiB slave files, %d bytes/s, pause %d ms, transfers %d ms)\n",
        kFileSize / 1024, kSlaveFileSize / 1024, kFlashRate, kCanWaitMs, kTransferMs);
    std::fflush(stdout);
    double first = 0.0;
    for (int n : {1, 8, 32}) {
        if (n > largest || !ok) {
            continue;
        }
        const double t = UpdateOnce(root, can, CanScenario(n), n, "b" + std::to_string(n)).Seconds;
        if (t < 0) {
            ok = false;
            break;
        }
        if (n == 1) {
            first = t;
        }
        std::printf("    N=%2d: %6.2f s, %.2fx the time of one%s; %.2fx the instrument-bound "
                    "minimum of %.2f s (aim <= 1.1)\n",
                    n, t, t / first, n == 32 ? " (aim <= 1.2)" : "", t / minimum, minimum);
        std::fflush(stdout);
    }

    // (c)
    if (ok) {
        const Update u = UpdateOnce(root, slow, SimpleScenario(1, kSlowFlashRate), 1, "c");
        ok = u.Seconds > 0;
        if (ok) {
            std::printf("(c) mlift update with slow flash (%d bytes/s, 2 x %d bytes): %.2f s, CPU %.2f s, "
                        "%.1f%% of one core (aim <= 2%%)\n",
                        kSlowFlashRate, kSlowFileSize, u.Seconds, u.CpuSeconds,
                        100.0 * u.CpuSeconds / u.Seconds);
        }
    }
    Run({"/bin/rm", "-rf", root});
    return ok ? 0 : 1;
}
