// The lab rig that every test of the real chain stands on: a private class registry and application
// directory, the simulated lab with its ports in this process's environment, firmware files made by the
// simulator's own tool, and the labs the suites share, kept as scenario files in tests/scenarios. The
// rigs of the single suites add only what is their own.
#pragma once

#include "TestProcess.hpp"
#include "simulator/SimProcess.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace testrig {

using testproc::BinDir;
using testproc::RunProgram;

// ---- the private registry ----

inline std::string ServerPath() {
    return BinDir() + "/TarvoServer";
}

// Makes a fresh directory /tmp/<prefix>-XXXXXX and points this process, and every program it starts, at
// the class registry (<root>/registry) and application directory (<root>/home) in it, so that a test
// never sees the user's own nor another test program's. The root, or empty with `error` set.
inline std::string MakePrivateRoot(const std::string& prefix, std::string& error) {
    std::string root = "/tmp/" + prefix + "-XXXXXX";
    if (::mkdtemp(root.data()) == nullptr) {
        error = "mkdtemp failed: " + std::string(std::strerror(errno));
        return {};
    }
    ::setenv("TARVO_REGISTRY_DIR", (root + "/registry").c_str(), 1);
    ::setenv("MLIFT_HOME", (root + "/home").c_str(), 1);
    return root;
}

// Registers the built TarvoServer in the registry that TARVO_REGISTRY_DIR names.
inline bool RegisterServer(std::string& error) {
    if (RunProgram({ServerPath(), "/RegServer"}) != 0) {
        error = "TarvoServer /RegServer failed";
        return false;
    }
    return true;
}

// MakePrivateRoot, then RegisterServer: the root, or empty with `error` set.
inline std::string MakePrivateRegistry(const std::string& prefix, std::string& error) {
    std::string root = MakePrivateRoot(prefix, error);
    if (!root.empty() && !RegisterServer(error)) {
        root.clear();
    }
    return root;
}

// ---- the simulated lab ----

// Starts tarvo-sim on a scenario (a file's path or the JSON text) and points the link of this process,
// and of the servers it starts, at the simulated ports. Null, with `error` set, when the lab does not
// come up.
inline std::unique_ptr<tarvo::sim::SimProcess> StartLab(const std::string& scenario, std::string& error) {
    auto sim = tarvo::sim::SimProcess::Start(scenario, error);
    if (sim) {
        sim->ExportEnvironment();
    }
    return sim;
}

// ---- firmware files ----

// Runs `tarvo-sim make-firmware` with the arguments and writes its file to `path`.
inline bool MakeFirmware(std::vector<std::string> args, const std::string& path) {
    args.insert(args.begin(), {BinDir() + "/tarvo-sim", "make-firmware"});
    args.insert(args.end(), {"-o", path});
    return RunProgram(args) == 0;
}

// A module's firmware image as the simulator's loader takes it.
struct ModuleImage {
    std::string Type;
    std::string Rev;
    std::string Build;
    std::string System; // main, resident, slave, boot
    std::string Target; // empty: the image names none, as for a module that has no firmware yet
    int Size = 0;       // bytes; 0 for the tool's own size
};

inline bool MakeModuleFirmware(const ModuleImage& image, const std::string& path) {
    std::vector<std::string> args{"module",  "--type",    image.Type, "--rev",     image.Rev,
                                  "--build", image.Build, "--system", image.System};
    if (!image.Target.empty()) {
        args.insert(args.end(), {"--target", image.Target});
    }
    if (image.Size > 0) {
        args.insert(args.end(), {"--size", std::to_string(image.Size)});
    }
    return MakeFirmware(args, path);
}

// The next release of every firmware the scenario's modules and control modules run, into `dir`.
inline bool MakeLabFirmware(const std::string& scenarioPath, const std::string& dir) {
    return RunProgram({BinDir() + "/tarvo-sim", "make-firmware", "--scenario", scenarioPath, "--out", dir}) ==
           0;
}

// ---- the shared labs ----

// The source tree: TARVO_SOURCE_DIR when set (the Makefile sets it), else the one this test was built
// from.
inline std::string SourceDir() {
    const char* dir = std::getenv("TARVO_SOURCE_DIR"); // NOLINT(concurrency-mt-unsafe): no thread sets it
    if (dir != nullptr && *dir != '\0') {
        return dir;
    }
#ifdef TARVO_SOURCE_DIR_DEFAULT
    return TARVO_SOURCE_DIR_DEFAULT;
#else
    return ".";
#endif
}

// tests/scenarios/<name>.json
inline std::string ScenarioPath(const std::string& name) {
    return SourceDir() + "/tests/scenarios/" + name + ".json";
}

// The instruments of the scenario texts in one lab, in their order. Each text is a scenario of this
// tree's own, whose first '[' opens its list of instruments.
inline std::string JoinLabs(const std::vector<std::string>& texts) {
    std::string joined;
    for (const auto& text : texts) {
        const auto open = text.find('[');
        const auto close = text.rfind(']');
        if (open == std::string::npos || close == std::string::npos || close < open) {
            continue;
        }
        std::string inner = text.substr(open + 1, close - open - 1);
        inner.erase(inner.find_last_not_of(" \n") + 1);
        joined += joined.empty() ? text.substr(0, open + 1) + inner : "," + inner;
    }
    return joined + "\n  ]\n}\n";
}

// The lab of the files tests/scenarios/<name>.json joined (JoinLabs), read once and kept for the life
// of the process, so that the suites' constants can stay plain C strings. A file that
// cannot be read gives "" (the lab then does not start) and says so on standard error.
inline const char* Scenarios(const std::vector<std::string>& names) {
    static std::mutex lock;
    static auto* texts = new std::map<std::vector<std::string>, std::string>(); // never freed: see above
    std::lock_guard guard(lock);
    auto at = texts->find(names);
    if (at == texts->end()) {
        std::vector<std::string> parts;
        for (const auto& name : names) {
            const std::string path = ScenarioPath(name);
            parts.push_back(testproc::ReadFile(path));
            if (parts.back().empty()) {
                std::fprintf(stderr, "cannot read the scenario %s\n", path.c_str());
                parts.clear();
                break;
            }
        }
        std::string text = parts.size() == 1 ? parts.front()
                           : parts.empty()   ? std::string()
                                             : JoinLabs(parts);
        at = texts->emplace(names, std::move(text)).first;
    }
    return at->second.c_str();
}
// The lab of tests/scenarios/<name>.json.
inline const char* Scenario(const std::string& name) {
    return Scenarios({name});
}

} // namespace testrig
