// TarvoServer: the out-of-process automation server of one instrument connection.

#include "automation/AppDirectories.hpp"
#include "automation/Broker.hpp"
#include "link/Tracer.hpp"
#include "server/ServerModule.hpp"
#include "server/ServerTrace.hpp"

#include <TarvoVersion.hpp>
#include <cstdio>
#include <exception>
#include <string>
#include <unistd.h>

#if defined(__SANITIZE_THREAD__)
// The server ends with _exit while a link operation may still block (its client died, or the clean-up
// outlived its budget): the instrument's threads are left running on purpose, and the descriptors that
// close with the process disconnect the instrument. ThreadSanitizer would call each of them a leak.
extern "C" const char* __tsan_default_options() { // NOLINT(bugprone-reserved-identifier)
    return "report_thread_leaks=0";
}
#endif

namespace {
constexpr int kExitUsage = 64;
}

int main(int argc, char** argv) {
    using namespace tarvo::server;
    const char* stage = "init";
    try {
        auto& module = ServerModule::Instance();
        const Switches switches = ParseSwitches(argc, argv);
        // Only what was asked for happens: a mistyped or unknown argument, or none at all, must not
        // write the registry as a side effect.
        if (switches.unknown) {
            std::fprintf(stderr, "TarvoServer: unknown argument \"%s\"\n%s", switches.unknown->c_str(),
                         kServerUsage);
            return kExitUsage;
        }
        if (switches.help) {
            std::fputs(kServerUsage, stdout);
            return 0;
        }
        if (switches.version) {
            // The link engine's four-part version is the one its trace file states.
            std::printf("%s, link engine %s\n", TarvoVersionLine("TarvoServer").c_str(),
                        tarvo::link::CTracer::GetVersionString().c_str());
            return 0;
        }
        if (!switches.regServer && !switches.unregServer && !switches.automation && !switches.embedding) {
            std::fputs(kServerUsage, stderr);
            return kExitUsage;
        }
        module.Init(switches);
        // Registration keeps its exit code 0 whatever happens, so a failure must at least say why.
        auto report = [](bool ok, const std::string& why) {
            if (!ok) {
                std::fprintf(stderr, "TarvoServer: %s\n", why.c_str());
            }
        };
        std::string why;
        if (switches.regServer) {
            report(module.Register(&why), why);
            // The broker checks where the executable lies before it starts it; better to hear now
            // that it will refuse than at the first client's creation.
            if (const int exe = tarvo::broker::OpenTrustedExecutable(ExecutablePath(), &why); exe >= 0) {
                ::close(exe);
            } else {
                std::fprintf(stderr, "TarvoServer: registered, but clients will refuse to start it: %s\n",
                             why.c_str());
            }
            std::fflush(nullptr);
            return 0;
        }
        if (switches.unregServer) {
            report(module.Unregister(&why), why);
            std::fflush(nullptr);
            return 0;
        }
        // From here on the broker started us (/Automation or /Embedding).
        // The operator programs' state directory, where they name the trace file too: lines from before a
        // client names one land in the same file.
        const std::string stateDir = tarvo::FindAppDirectories().state;
        tarvo::MakePrivateDirectories(stateDir);
        SetTraceFile(stateDir + "Tarvo.log");
        SetTraceLevel(1);

        stage = "register";
        // The instrument class is single-use (ServerModule::TakeInstrumentActivation); module and
        // channel classes serve any number of objects.

        stage = "run";
        module.Run();
        Trace(3, "TarvoServer", "shut down");
        stage = "term";
    } catch (const std::exception& e) {
        Trace(1, "WinMain", "exception, msg = %s, location = %s", e.what(), stage);
        std::fprintf(stderr, "TarvoServer: %s\n", e.what());
    }
    // Link threads may still be winding down; they must not outlive the process's static data.
    std::fflush(nullptr);
    ::_exit(0);
}
