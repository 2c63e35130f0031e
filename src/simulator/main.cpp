// tarvo-sim: the simulated instrument, and its firmware maker.
#include "simulator/FirmwareImage.hpp"
#include "simulator/Scenario.hpp"
#include "simulator/SimServer.hpp"

#include <CLI/CLI.hpp>
#include <TarvoVersion.hpp>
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

// Set by main once Start has succeeded and cleared when Run returns, so OnSignal never reaches a
// server that has not started or is already gone.
SimServer* g_Server = nullptr;

// Only raises the server's atomic stop flag; Run then ends in normal context. Output, allocation
// and locks have no place here, since the signal may have interrupted one of them halfway.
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
           "       tarvo-sim -h | --help | -V | --version\n";
    return code;
}

// Takes a decimal port from 1 to 65535 and leaves port unchanged on failure. The end pointer rules
// out empty text and trailing characters: "9100" passes, while "", "9100x", "0" and "65536" are
// refused.
bool ParsePort(const std::string& s, uint16_t& port) {
    char* end = nullptr;
    const long v = std::strtol(s.c_str(), &end, 10);
    if (end == s.c_str() || *end != '\0' || v < 1 || v > 65535) {
        return false;
    }
    port = static_cast<uint16_t>(v);
    return true;
}

// Replaces the whole file. A failed open leaves the stream failed and turns the write into a
// no-op, so the test at the end reports that case too.
bool WriteFile(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(f);
}

// "A.06.02" -> "A.06.03", "0042" -> "0043": the next release of a revision or build text.
std::string Bump(const std::string& text) {
    // Scans from the back, first over whatever follows the last run of digits, then over the run
    // itself. For "A.06.02" end is 7 and begin is 5, so only "02" is counted up and "A.06." is
    // kept.
    size_t end = text.size();
    while (end > 0 && (std::isdigit(static_cast<unsigned char>(text[end - 1])) == 0)) {
        --end;
    }
    size_t begin = end;
    while (begin > 0 && std::isdigit(static_cast<unsigned char>(text[begin - 1])) != 0) {
        --begin;
    }
    // Without a digit there is nothing to count up, so "B" becomes "B.1".
    if (begin == end) {
        return text + ".1";
    }
    const std::string digits = text.substr(begin, end - begin);
    // At most 18 digits are converted; that fits unsigned long long, so stoull cannot throw for
    // range.
    std::string next = std::to_string(std::stoull(digits.substr(0, 18)) + 1);
    // Restores the leading zeros that the conversion dropped: "02" gives "3", padded to "03". A
    // carry may widen the text, as in "99" to "100".
    if (next.size() < digits.size()) {
        next = std::string(digits.size() - next.size(), '0') + next;
    }
    return text.substr(0, begin) + next + text.substr(end);
}

// Writes images one release above what the scenario's instruments hold, so that each counts as an
// update for them. The first failure ends the run with 1; files written before it stay in place.
int MakeFromScenario(const std::string& scenarioPath, const std::string& dir) {
    std::string error;
    const auto scenario = LoadScenarioFile(scenarioPath, error);
    if (!scenario) {
        std::cerr << "tarvo-sim: " << error << "\n";
        return 1;
    }
    std::error_code ec;
    // Creating the subdirectory creates dir as well. Directories that already exist are no error.
    std::filesystem::create_directories(dir + "/faulty", ec);
    if (ec) {
        std::cerr << "tarvo-sim: cannot create " << dir << ": " << ec.message() << "\n";
        return 1;
    }
    // Names already emitted, relative to dir. Several modules of one type can lead to the same
    // name; the first one is written and later ones count as success without touching the file.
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
                // File names and the image's type use the first six characters of the module name;
                // a shorter name is used whole.
                const std::string type = m.name.substr(0, 6);
                ModuleImageSpec spec;
                spec.types = type;
                spec.target = m.target;
                spec.payloadSize = slave ? 16384 : 65536;
                spec.comment = "firmware for " + type;
                // A slave gets one image, built from its main release, and neither a resident nor
                // a faulty one.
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
                // The same spec is reused, so type, target and comment carry over from the main
                // image.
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
                // The copy still describes the resident image, so system, release and size must
                // all be put back to the main image's values.
                bad.system = "MAIN";
                bad.rev = Bump(m.main.rev);
                bad.build = Bump(m.main.build);
                bad.payloadSize = 65536;
                bad.corrupt = true;
                if (!emit("faulty/" + type + "-main-corrupt.fw", BuildModuleImage(bad))) {
                    return 1;
                }
                // The corruption is taken back before the target is altered, so each faulty image
                // has exactly one fault.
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

// What make-firmware was given; empty texts for options not given.
struct FirmwareOptions {
    std::string scenario, outDir;
    // Only build and system have defaults. The size stays text so that MakeFirmware can tell "not
    // given" from a number and check it itself.
    std::string type, rev, build = "0001", system = "main", target, comment, product, size, output;
    bool corrupt = false;
};

// An empty kind means images for a whole scenario, "module" a module image, and the remaining kind
// a control image. Returns the exit code: 2 for unusable options, 1 when loading or writing fails.
int MakeFirmware(const std::string& kind, const FirmwareOptions& o) {
    if (kind.empty()) {
        if (o.scenario.empty() || o.outDir.empty()) {
            return Usage();
        }
        return MakeFromScenario(o.scenario, o.outDir);
    }
    if (o.output.empty()) {
        return Usage();
    }
    size_t size = 65536;
    if (!o.size.empty()) {
        char* end = nullptr;
        const unsigned long long v = std::strtoull(o.size.c_str(), &end, 10);
        // strtoull accepts a minus sign and wraps the value around, hence the test of the first
        // character. "12k" stops at the "k" and is refused, and an overflowing number comes back
        // as the largest value, which is above the limit.
        if (*end != '\0' || o.size[0] == '-' || v > 64ULL * 1024 * 1024) {
            std::cerr << "tarvo-sim: --size must be a number of bytes up to 64 MiB\n";
            return 2;
        }
        size = static_cast<size_t>(v);
    }
    std::string image;
    if (kind == "module") {
        static const std::map<std::string, std::string> systems = {
            {"main", "MAIN"}, {"resident", "RESIDENT"}, {"slave", "SLAVE"}, {"boot", "BOOT"}, {"none", ""}};
        // The word is looked up before at() is used below, which would throw for an unknown one.
        if (systems.count(o.system) == 0 || o.type.empty() || o.rev.empty()) {
            return Usage();
        }
        ModuleImageSpec spec;
        spec.system = systems.at(o.system);
        spec.types = o.type;
        spec.rev = o.rev;
        spec.build = o.build;
        spec.target = o.target;
        spec.payloadSize = size;
        spec.corrupt = o.corrupt;
        spec.comment = o.comment;
        image = BuildModuleImage(spec);
    } else {
        if (o.product.empty() || o.rev.empty()) {
            return Usage();
        }
        image = BuildControlImage({o.product, o.rev, size, o.corrupt});
    }
    if (!WriteFile(o.output, image)) {
        std::cerr << "tarvo-sim: cannot write " << o.output << "\n";
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // CLI11 reads the words; the usage text above stays the one help, and a wrong command line keeps
    // its exit code 2.
    CLI::App app{"tarvo-sim", "tarvo-sim"};
    // Removes CLI11's built-in help, so that -h and --help can be plain flags answered with Usage.
    app.set_help_flag();
    bool help = false, version = false;
    app.add_flag("-h,--help", help);
    app.add_flag("-V,--version", version);
    ServerOptions options;
    std::string scenarioPath, ports;
    app.add_option("SCENARIO", scenarioPath);
    app.add_option("--ports", ports);
    app.add_flag("--listen-any", options.listenAny);
    bool noStdin = false;
    app.add_flag("--no-stdin", noStdin);
    app.add_flag("--verbose", options.verbose);
    FirmwareOptions fw;
    CLI::App* make = app.add_subcommand("make-firmware");
    make->set_help_flag();
    // Options the subcommand does not know go up to its parent. That makes -h work after
    // "make-firmware module", and it also lets server options through, which are refused after
    // parsing.
    make->fallthrough();
    make->add_option("--scenario", fw.scenario);
    make->add_option("--out", fw.outDir);
    CLI::App* module = make->add_subcommand("module");
    CLI::App* control = make->add_subcommand("control");
    // Both kinds write to the same fields; this works because at most one of them is accepted per
    // command line.
    for (CLI::App* kind : {module, control}) {
        kind->set_help_flag();
        kind->fallthrough();
        kind->add_option("--rev", fw.rev);
        kind->add_option("--size", fw.size);
        kind->add_flag("--corrupt", fw.corrupt);
        kind->add_option("-o", fw.output);
    }
    module->add_option("--type", fw.type);
    module->add_option("--build", fw.build);
    module->add_option("--system", fw.system);
    module->add_option("--target", fw.target);
    module->add_option("--comment", fw.comment);
    control->add_option("--product", fw.product);
    make->require_subcommand(0, 1);
    app.require_subcommand(0, 1);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        std::cerr << "tarvo-sim: " << e.what() << "\n";
        return Usage();
    }
    // Help and version are answered before anything is checked for completeness, so they need no
    // scenario.
    if (help) {
        return Usage(std::cout, 0);
    }
    if (version) {
        std::cout << TarvoVersionLine("tarvo-sim") << "\n";
        return 0;
    }
    if (make->parsed()) {
        if (!scenarioPath.empty() || !ports.empty() || options.listenAny || noStdin || options.verbose) {
            return Usage();
        }
        return MakeFirmware(module->parsed() ? "module" : (control->parsed() ? "control" : ""), fw);
    }
    options.useStdin = !noStdin;
    // Without --ports the defaults in ServerOptions stand.
    if (ports == "auto") {
        options.autoPorts = true;
    } else if (!ports.empty()) {
        const auto comma = ports.find(',');
        // The comma is tested first because the substr calls depend on it. "5000,5023" sets the
        // data port to 5000 and the set-up port to 5023; a half-applied pair does not matter,
        // since the program ends.
        if (comma == std::string::npos || !ParsePort(ports.substr(0, comma), options.dataPort) ||
            !ParsePort(ports.substr(comma + 1), options.setupPort)) {
            std::cerr << "tarvo-sim: --ports needs auto or DATA,SETUP\n";
            return 2;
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
    // A write to a connection the peer has closed then fails with an error instead of ending the
    // process. This has to be in force before the server handles connections.
    std::signal(SIGPIPE, SIG_IGN);
    SimServer server(std::move(*scenario), options);
    if (!server.Start(error)) {
        std::cerr << "tarvo-sim: " << error << "\n";
        return 1;
    }
    // The pointer is set before the handlers are installed, so the first signal they catch already
    // finds the server.
    g_Server = &server;
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);
    for (const auto& line : server.ReadyLines()) {
        std::cout << line << "\n";
    }
    // The flush matters when output goes to a pipe: a program waiting for "ready" would otherwise
    // not see it while Run is serving. The listeners are open by now.
    std::cout << "ready" << std::endl;
    server.Run();
    // The handlers stay installed, so the pointer must be cleared before server is destroyed at
    // the end of main.
    g_Server = nullptr;
    return 0;
}
