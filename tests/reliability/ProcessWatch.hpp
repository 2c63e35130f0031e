// What the fault harness and the soak watch from outside: our own TarvoServer processes, and the file
// descriptors, threads and memory of a process, read from /proc.
#pragma once

#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tarvo::reliability {

inline std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Every process of this user whose environment names this class registry. Other test programs and
// helpers run their own servers at the same time; a private registry tells ours apart, also once a
// killed mlift left its server to be adopted by another parent.
inline std::vector<pid_t> ServersOf(const std::string& registryDir) {
    std::vector<pid_t> found;
    const std::string needle = "TARVO_REGISTRY_DIR=" + registryDir;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return found;
    }
    while (const dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') {
            continue;
        }
        const std::string dir = std::string("/proc/") + e->d_name;
        const std::string comm = Slurp(dir + "/comm");
        if (comm.rfind("TarvoServer", 0) != 0) {
            continue;
        }
        // A zombie still shows its name but no environment: it is gone for our purpose.
        const std::string env = Slurp(dir + "/environ");
        std::size_t at = 0;
        while (at < env.size()) {
            const std::size_t next = env.find('\0', at);
            const std::string entry =
                env.substr(at, next == std::string::npos ? std::string::npos : next - at);
            if (entry == needle) {
                found.push_back(static_cast<pid_t>(pid));
                break;
            }
            if (next == std::string::npos) {
                break;
            }
            at = next + 1;
        }
    }
    ::closedir(proc);
    return found;
}

// Whether the process has this file open (a serial server holds its pseudo-terminal).
inline bool HoldsFile(pid_t pid, const std::string& path) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = ::opendir(dir.c_str());
    if (fds == nullptr) {
        return false;
    }
    bool held = false;
    char target[4096];
    while (const dirent* e = ::readdir(fds)) {
        const ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == path) {
            held = true;
            break;
        }
    }
    ::closedir(fds);
    return held;
}

// Waits up to `seconds` for every server of the registry to end; returns those still there.
inline std::vector<pid_t> ServersLeftAfter(const std::string& registryDir, int seconds) {
    std::vector<pid_t> left = ServersOf(registryDir);
    for (int i = 0; i < seconds * 10 && !left.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        left = ServersOf(registryDir);
    }
    return left;
}

struct Resources {
    int Fds = 0;
    int Threads = 0;
    long RssKiB = 0;
};

inline Resources ResourcesOf(const std::string& pid = "self") {
    Resources r;
    if (DIR* fds = ::opendir(("/proc/" + pid + "/fd").c_str())) {
        while (const dirent* e = ::readdir(fds)) {
            r.Fds += e->d_name[0] != '.' ? 1 : 0;
        }
        ::closedir(fds);
        --r.Fds; // the directory stream itself
    }
    std::istringstream status(Slurp("/proc/" + pid + "/status"));
    std::string key;
    while (status >> key) {
        if (key == "Threads:") {
            status >> r.Threads;
        } else if (key == "VmRSS:") {
            status >> r.RssKiB;
        }
    }
    return r;
}

} // namespace tarvo::reliability
