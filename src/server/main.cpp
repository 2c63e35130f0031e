// TarvoServer: the out-of-process automation server of one instrument connection.

#include "server/ServerModule.hpp"
#include "server/ServerTrace.hpp"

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

int main(int argc, char** argv) {
    using namespace tarvo::server;
    const char* stage = "init";
    try {
        auto& module = ServerModule::Instance();
        const Switches switches = ParseSwitches(argc, argv);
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
            std::fflush(nullptr);
            return 0;
        }
        if (switches.unregServer) {
            report(module.Unregister(&why), why);
            std::fflush(nullptr);
            return 0;
        }
        const bool serve = switches.automation || switches.embedding;
        if (!serve) {
            report(module.Register(&why), why);
        }
        SetTraceFile(ApplicationDirectory() + "/Tarvo.log");
        SetTraceLevel(1);

        stage = "register";
        // The instrument class is single-use (ServerModule::TakeInstrumentActivation); module and
        // channel classes serve any number of objects.

        stage = "run";
        if (serve) {
            module.Run();
            Trace(3, "TarvoServer", "shut down");
        }
        stage = "term";
    } catch (const std::exception& e) {
        Trace(1, "WinMain", "exception, msg = %s, location = %s", e.what(), stage);
        std::fprintf(stderr, "TarvoServer: %s\n", e.what());
    }
    // Link threads may still be winding down; they must not outlive the process's static data.
    std::fflush(nullptr);
    ::_exit(0);
}
