// tarvo-sim: the simulated instrument, and its firmware maker.
#include "simulator/FirmwareImage.hpp"
#include "simulator/Scenario.hpp"
#include "simulator/SimServer.hpp"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace tarvo::sim;

SimServer* g_Server = nullptr;

extern "C" void OnSignal(int) {
    if (g_Server != nullptr) {
        g_Server->Stop();
    }
}

// Usage on standard error with exit 2 for a wrong command line; asked for with --help, on standard
// output with exit 0.
int Usage(std::ostream& out = std::cerr, int code = 2) {
    out << "usage: tarvo-sim SCENARIO.json [--ports auto|DATA,SETUP] [--listen-any] [--no-stdin] "
           "[--verbose]\n"
           "       tarvo-sim make-firmware module --type CODES --rev REV --build BUILD [--system "
           "main|resident|slave|boot|none]\n"
           "                 [--target TARGET] [--size BYTES] [--corrupt] [--comment TEXT] -o FILE\n"
           "       tarvo-sim make-firmware control --product PRODUCT --rev REV [--size BYTES] [--corrupt] -o "
           "FILE\n"
           "       tarvo-sim make-firmware --scenario SCENARIO.json --out DIR\n"
           "       tarvo-sim --help | --version\n";
    return code;
}

bool ParsePort(const std::string& s, uint16_t& port) {
    char* end = nullptr;
    const long v = std::strtol(s.c_str(), &end, 10);
    if (end == s.c_str() || *end != '\0' || v < 1 || v > 65535) {
        return false;
    }
    port = static_cast<uint16_t>(v);
    return true;
}

bool WriteFile(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(f);
}

// "A.06.02" -> "A.06.03", "0042" -> "0043": the next release of a revision or build text.
std::string Bump(const std::string& text) {
    size_t end = text.size();
    while (end > 0 && (std::isdigit(static_cast<unsigned char>(text[end - 1])) == 0)) {
        --end;
    }
    size_t begin = end;
    while (begin > 0 && std::isdigit(static_cast<unsigned char>(text[begin - 1])) != 0) {
        --begin;
    }
    if (begin == end) {
        return text + ".1";
    }
    const std::string digits = text.substr(begin, end - begin);
    std::string next = std::to_string(std::stoull(digits.substr(0, 18)) + 1);
    if (next.size() < digits.size()) {
        next = std::string(digits.size() - next.size(), '0') + next;
    }
    return text.substr(0, begin) + next + text.substr(end);
}

std::map<std::string, std::string> Options(int argc, char** argv, int first, std::set<std::string>& flags) {
    std::map<std::string, std::string> out;
    for (int i = first; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--corrupt") {
            flags.insert(a);
        } else if (a.rfind('-', 0) == 0 && i + 1 < argc) {
            out[a] = argv[++i];
        } else {
            out["?"] = a; // stray argument
        }
    }
    return out;
}

int MakeFromScenario(const std::string& scenarioPath, const std::string& dir) {
    std::string error;
    const auto scenario = LoadScenarioFile(scenarioPath, error);
    if (!scenario) {
        std::cerr << "tarvo-sim: " << error << "\n";
        return 1;
    }
    std::error_code ec;
    std::filesystem::create_directories(dir + "/faulty", ec);
    if (ec) {
        std::cerr << "tarvo-sim: cannot create " << dir << ": " << ec.message() << "\n";
        return 1;
    }
    std::set<std::string> written;
    auto emit = [&](const std::string& name, const std::string& data) -> bool {
        if (!written.insert(name).second) {
            return true;
        }
        if (!WriteFile(dir + "/" + name, data)) {
            std::cerr << "tarvo-sim: cannot write " << dir << "/" << name << "\n";
            return false;
        }
        return true;
    };
    for (const auto& in : scenario->instruments) {
        for (const auto* list : {&in.modules, &in.slaves}) {
            const bool slave = list == &in.slaves;
            for (const auto& m : *list) {
                const std::string type = m.name.substr(0, 6);
                ModuleImageSpec spec;
                spec.types = type;
                spec.target = m.target;
                spec.payloadSize = slave ? 16384 : 65536;
                spec.comment = "firmware for " + type;
                if (slave) {
                    spec.system = "SLAVE";
                    spec.rev = Bump(m.main.rev);
                    spec.build = Bump(m.main.build);
                    if (!emit(type + "-slave-" + spec.rev + ".fw", BuildModuleImage(spec))) {
                        return 1;
                    }
                    continue;
                }
                spec.system = "MAIN";
                spec.rev = Bump(m.main.rev);
                spec.build = Bump(m.main.build);
                if (!emit(type + "-main-" + spec.rev + ".fw", BuildModuleImage(spec))) {
                    return 1;
                }
                spec.system = "RESIDENT";
                spec.rev = Bump(m.resident.rev);
                spec.build = Bump(m.resident.build);
                spec.payloadSize = 16384;
                if (!emit(type + "-resident-" + spec.rev + ".fw", BuildModuleImage(spec))) {
                    return 1;
                }
                // Faulty images for the loader's checks, kept apart from the catalogue. They claim the
                // same release as the main file, so that only the fault differs.
                ModuleImageSpec bad = spec;
                bad.system = "MAIN";
                bad.rev = Bump(m.main.rev);
                bad.build = Bump(m.main.build);
                bad.payloadSize = 65536;
                bad.corrupt = true;
                if (!emit("faulty/" + type + "-main-corrupt.fw", BuildModuleImage(bad))) {
                    return 1;
                }
                bad.corrupt = false;
                bad.target = m.target + "X";
                if (!emit("faulty/" + type + "-main-othertarget.fw", BuildModuleImage(bad))) {
                    return 1;
                }
            }
        }
        if (in.controlModule.present) {
            ControlImageSpec c{in.controlModule.product, Bump(in.controlModule.revision), 20000, false};
            if (!emit(in.controlModule.product + "-control-" + c.rev + ".bin", BuildControlImage(c))) {
                return 1;
            }
        }
    }
    std::cout << "wrote " << written.size() << " firmware files to " << dir << "\n";
    return 0;
}

int MakeFirmware(int argc, char** argv) {
    if (argc < 3) {
        return Usage();
    }
    const std::string kind = argv[2];
    std::set<std::string> flags;
    if (kind == "--scenario") {
        auto o = Options(argc, argv, 2, flags);
        if (o.count("--scenario") == 0 || o.count("--out") == 0 || o.count("?") != 0) {
            return Usage();
        }
        return MakeFromScenario(o["--scenario"], o["--out"]);
    }
    auto o = Options(argc, argv, 3, flags);
    if (o.count("-o") == 0 || o.count("?") != 0) {
        return Usage();
    }
    size_t size = 65536;
    if (o.count("--size") != 0) {
        char* end = nullptr;
        const unsigned long long v = std::strtoull(o["--size"].c_str(), &end, 10);
        if (*end != '\0' || v > 64ULL * 1024 * 1024) {
            std::cerr << "tarvo-sim: --size must be a number of bytes up to 64 MiB\n";
            return 2;
        }
        size = static_cast<size_t>(v);
    }
    std::string image;
    if (kind == "module") {
        static const std::map<std::string, std::string> systems = {
            {"main", "MAIN"}, {"resident", "RESIDENT"}, {"slave", "SLAVE"}, {"boot", "BOOT"}, {"none", ""}};
        const std::string system = o.count("--system") != 0 ? o["--system"] : "main";
        if (systems.count(system) == 0 || o.count("--type") == 0 || o.count("--rev") == 0) {
            return Usage();
        }
        ModuleImageSpec spec;
        spec.system = systems.at(system);
        spec.types = o["--type"];
        spec.rev = o["--rev"];
        spec.build = o.count("--build") != 0 ? o["--build"] : "0001";
        spec.target = o["--target"];
        spec.payloadSize = size;
        spec.corrupt = flags.count("--corrupt") != 0;
        spec.comment = o["--comment"];
        image = BuildModuleImage(spec);
    } else if (kind == "control") {
        if (o.count("--product") == 0 || o.count("--rev") == 0) {
            return Usage();
        }
        image = BuildControlImage({o["--product"], o["--rev"], size, flags.count("--corrupt") != 0});
    } else {
        return Usage();
    }
    if (!WriteFile(o["-o"], image)) {
        std::cerr << "tarvo-sim: cannot write " << o["-o"] << "\n";
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return Usage();
    }
    if (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h") {
        return Usage(std::cout, 0);
    }
    if (std::string(argv[1]) == "--version") {
        std::cout << "tarvo-sim " << TARVO_SIM_VERSION << "\n";
        return 0;
    }
    if (std::string(argv[1]) == "make-firmware") {
        return MakeFirmware(argc, argv);
    }
    ServerOptions options;
    std::string scenarioPath;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--ports" && i + 1 < argc) {
            const std::string v = argv[++i];
            if (v == "auto") {
                options.autoPorts = true;
                continue;
            }
            const auto comma = v.find(',');
            if (comma == std::string::npos || !ParsePort(v.substr(0, comma), options.dataPort) ||
                !ParsePort(v.substr(comma + 1), options.setupPort)) {
                std::cerr << "tarvo-sim: --ports needs auto or DATA,SETUP\n";
                return 2;
            }
        } else if (a == "--listen-any") {
            options.listenAny = true;
        } else if (a == "--no-stdin") {
            options.useStdin = false;
        } else if (a == "--verbose") {
            options.verbose = true;
        } else if (a.rfind('-', 0) != 0 && scenarioPath.empty()) {
            scenarioPath = a;
        } else {
            return Usage();
        }
    }
    if (scenarioPath.empty()) {
        return Usage();
    }
    std::string error;
    auto scenario = LoadScenarioFile(scenarioPath, error);
    if (!scenario) {
        std::cerr << "tarvo-sim: " << scenarioPath << ": " << error << "\n";
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);
    SimServer server(std::move(*scenario), options);
    if (!server.Start(error)) {
        std::cerr << "tarvo-sim: " << error << "\n";
        return 1;
    }
    g_Server = &server;
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);
    for (const auto& line : server.ReadyLines()) {
        std::cout << line << "\n";
    }
    std::cout << "ready" << std::endl;
    server.Run();
    g_Server = nullptr;
    return 0;
}
