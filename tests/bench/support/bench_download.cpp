// The download engine side by side with the measures it is held against, in one run against one
// simulator:
//  (a) throughput: a 1 MiB firmware file through the whole chain (controller and worker → proxy →
//      TarvoServer → simulator, flashing instantly) against a minimal single-threaded raw-socket client
//      (the tests' RawLinkClient, which shares no code with the engine) that sends the same file with the
//      same loader commands to an identical simulated instrument;
//  (b) serial: the same kind of download over a pseudo-terminal paced to 19200 baud, against the line's
//      byte rate of 1920 bytes/s;
//  (c) side by side: 1, 4 and 16 instruments updated at once with a realistic flash rate.
#include "LabRig.hpp"
#include "RawLinkClient.hpp"
#include "simulator/SimProcess.hpp"
#include "support/ZelFWDLCtrl.hpp"
#include "support/ZelFWDLWorkerThread.hpp"
#include "support/ZelFWInstrument.hpp"
#include "support/ZelFWModule.hpp"
#include "support/ZelFWReporter.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSideBySide = 16;
constexpr int kSideFlashRate = 100000; // bytes per second: a module's flash, not the link, is the limit
constexpr int kSideFileSize = 128 * 1024;
constexpr int kSerialFileSize = 12 * 1024;
constexpr int kBigFileSize = 1024 * 1024;

std::string Module(const std::string& serial, int flashRate, const char* system = "resident") {
    return R"({"name": "K7730A", "serial": ")" + serial + R"(", "target": "LC", "system": ")" + system +
           R"(", "flashBytesPerSecond": )" + std::to_string(flashRate) +
           R"(, "main": {"rev": "A.01.00", "build": "0001"}, "resident": {"rev": "A.00.01", "build": "0001"}})";
}

std::string Scenario() {
    std::string s = R"({"instruments": [)";
    s += R"({"name": "engine", "lan": {"address": "127.0.0.2", "greeting": false}, "modules": [)" +
         Module("B1", 1000000000) + "]},";
    s += R"({"name": "raw", "lan": {"address": "127.0.0.3", "greeting": false}, "modules": [)" +
         Module("B2", 1000000000) + "]},";
    s += R"({"name": "paced", "serial": {"com": "COM5", "pacing": true}, "modules": [)" +
         Module("B3", 1000000000) + "]}";
    for (int i = 0; i < kSideBySide; ++i) {
        s += R"(, {"name": "side)" + std::to_string(i) + R"(", "lan": {"address": "127.0.1.)" +
             std::to_string(i + 1) + R"(", "greeting": false}, "modules": [)" +
             Module("S" + std::to_string(i), kSideFlashRate) + "]}";
    }
    return s + "]}";
}

using testrig::BinDir;
using testrig::RunProgram;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// --- the raw client: link frames, one command unit and the download unit, nothing else ---------------

// The raw client with the module's command unit and its download unit open.
class RawClient {
public:
    static constexpr std::chrono::milliseconds kSpacing{500};

    bool Connect(const std::string& address, int port, const std::string& serial) {
        if (!m_Link.Connect(address, port)) {
            return false;
        }
        m_In = m_Link.OpenUnit("K7730A-R", serial, "IN", std::string("\x02\x08\x00\x01\x02\x00", 6));
        m_Ld = m_Link.OpenUnit("K7730A-R", serial, "LD", std::string("\x01\x01\x00\x04\x10\x00", 6));
        return m_In >= 0 && m_Ld >= 0;
    }

    // The loader's rules, as the engine follows them: "LOAD:RSET", the file in 4096-byte messages with a
    // "LOAD:STAT?" whenever 500 ms have passed since the last one, then "LOAD:STAT?" every 500 ms until
    // the loader is idle. lastBlock is the time the last message went out.
    bool Download(const std::string& file, Clock::time_point& lastBlock) {
        if (Command("LOAD:RSET").rfind("RA", 0) != 0) {
            return false;
        }
        auto polled = Clock::now() - kSpacing;
        for (std::size_t at = 0; at < file.size(); at += 4096) {
            if (Clock::now() - polled >= kSpacing) {
                polled = Clock::now();
                int status = 0;
                int error = 0;
                if (!ZelFWDLCtrl::ParseLoadStat(Command("LOAD:STAT?"), status, error) || error != 0) {
                    return false;
                }
            }
            if (!m_Link.Send(m_Ld, file.substr(at, 4096))) {
                return false;
            }
        }
        lastBlock = Clock::now();
        for (;;) {
            std::this_thread::sleep_until(polled + kSpacing);
            polled = Clock::now();
            const std::string reply = Command("LOAD:STAT?");
            if (reply.find("LOAD:STAT 0,0") != std::string::npos) {
                return true;
            }
            if (reply.empty() || reply.find("LOAD:STAT 4") != std::string::npos) {
                return false;
            }
        }
    }

private:
    // The command's reply; empty when the link ended first.
    std::string Command(const std::string& command) { return m_Link.Ask(m_In, command).value_or(""); }

    testrig::RawLinkClient m_Link;
    int m_In = -1;
    int m_Ld = -1;
};

// --- the engine -----------------------------------------------------------------------------------

struct Timing {
    double Seconds = 0.0;
    bool Ok = false;
    double FirstBlockSeconds = 0.0; // from the start to the first accepted block (open, loader reset)
    double LastBlockSeconds = 0.0;  // from the start to the last accepted block
    // Progress events per unit and second of the unit's run.
    double EventsPerUnitSecond = 0.0;
};

// Downloads one file into each module with one worker; the time from the start until every unit has
// ended.
Timing RunEngine(const std::vector<ZelFWModule*>& modules, const std::string& file, int block) {
    std::vector<std::unique_ptr<ZelFWDLCtrl>> controllers;
    ZelFWDLWorkerThread worker(true, false);
    std::atomic<int> done{0};
    std::atomic<bool> ok{true};
    std::atomic<long> events{0};
    Timing t;
    const auto start = Clock::now();
    worker.OnUpdate = [&](ZelFWDLWorkerThread*, ZelFWDLCtrl* c, const std::string&, eCULoadStatus,
                          eCULoadError, ZelFWResult, std::int32_t, double, const TDLProgress&) {
        const double now = Seconds(Clock::now() - start);
        ++events;
        if (t.FirstBlockSeconds == 0.0) {
            t.FirstBlockSeconds = now;
        }
    };
    worker.OnDLCtrlDone = [&](ZelFWDLWorkerThread*, ZelFWDLCtrl* c) {
        if (c->m_lResult != 0) {
            ok = false;
        }
        // When the module's answer counted the last block (progress updates come spaced, so the
        // update that shows it may come later).
        const double last =
            c->GetLastAcceptSecond() - std::chrono::duration<double>(start.time_since_epoch()).count();
        t.LastBlockSeconds = std::max(t.LastBlockSeconds, last);
        ++done;
    };
    for (ZelFWModule* m : modules) {
        controllers.push_back(std::make_unique<ZelFWDLCtrl>(m, file, block));
        worker.AddUnitOfWork(controllers.back().get(), false);
    }
    worker.Resume();
    while (done.load() < static_cast<int>(modules.size())) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    t.Seconds = Seconds(Clock::now() - start);
    t.Ok = ok.load();
    t.EventsPerUnitSecond =
        static_cast<double>(events.load()) / static_cast<double>(modules.size()) / t.Seconds;
    worker.Terminate();
    worker.WaitFor();
    return t;
}

std::unique_ptr<ZelFWInstrument> ConnectInstrument(const std::string& name, const std::string& address) {
    auto instrument = std::make_unique<ZelFWInstrument>(name, address);
    tarvo::VARIANT_BOOL ok = 0;
    if (instrument->Connect(ok) < 0 || ok == 0) {
        return nullptr;
    }
    return instrument;
}

ZelFWModule* FirstModule(ZelFWInstrument& instrument) {
    ZelFWModule* m = nullptr;
    instrument.GetModule(0, m);
    return m;
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    std::string error;
    const std::string dir = testrig::MakePrivateRegistry("bench-download", error);
    if (dir.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    auto make = [&](const std::string& name, int size) {
        const std::string path = dir + "/" + name;
        testrig::MakeModuleFirmware({.Type = "K7730A",
                                     .Rev = "A.02.00",
                                     .Build = "0002",
                                     .System = "main",
                                     .Target = "LC",
                                     .Size = size},
                                    path);
        return path;
    };
    const std::string big = make("big.fw", kBigFileSize);
    const std::string serialFile = make("serial.fw", kSerialFileSize);
    const std::string sideFile = make("side.fw", kSideFileSize);

    auto sim = testrig::StartLab(Scenario(), error);
    if (!sim) {
        std::fprintf(stderr, "cannot start the simulator: %s\n", error.c_str());
        return 1;
    }
    ZelFWReporter::Instance()->m_bConsole = true;

    // (a) throughput
    auto engineLab = ConnectInstrument("engine", "127.0.0.2");
    RawClient raw;
    const auto* rawLab = sim->Find("raw");
    if (!engineLab || rawLab == nullptr || !raw.Connect(rawLab->address, rawLab->dataPort, "B2")) {
        std::fprintf(stderr, "cannot connect the throughput pair\n");
        return 1;
    }
    std::ifstream in(big, std::ios::binary);
    const std::string bigBytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ZelFWModule* engineModule = FirstModule(*engineLab);
    RunEngine({engineModule}, big, ZelFWDLCtrl::kBlockMain); // warm-up
    Clock::time_point rawLast;
    raw.Download(bigBytes, rawLast);
    std::vector<double> engineT, rawT, firstT, lastT, rawLastT, eventsT;
    bool ok = true;
    for (int r = 0; r < rounds; ++r) {
        const Timing e = RunEngine({engineModule}, big, ZelFWDLCtrl::kBlockMain);
        ok = ok && e.Ok;
        engineT.push_back(e.Seconds);
        firstT.push_back(e.FirstBlockSeconds);
        lastT.push_back(e.LastBlockSeconds);
        eventsT.push_back(e.EventsPerUnitSecond);
        const auto t0 = Clock::now();
        ok = raw.Download(bigBytes, rawLast) && ok;
        rawT.push_back(Seconds(Clock::now() - t0));
        rawLastT.push_back(Seconds(rawLast - t0));
    }
    const double mib = static_cast<double>(bigBytes.size()) / (1024.0 * 1024.0);
    std::printf("(a) 1 MiB download, median of %d rounds, engine and raw client alternately, both with the\n"
                "    loader's rules (reset, blocks, status at most every 500 ms)%s\n",
                rounds, ok ? "" : "  ** A DOWNLOAD FAILED **");
    std::printf("    engine %.3f s (%.2f MiB/s): first block after %.3f s, last block after %.3f s\n",
                Median(engineT), mib / Median(engineT), Median(firstT), Median(lastT));
    std::printf("    raw    %.3f s (%.2f MiB/s): last block after %.3f s\n", Median(rawT), mib / Median(rawT),
                Median(rawLastT));
    std::printf("    blocks (start to last block) engine/raw throughput %.2f (aim >= 0.8)\n",
                Median(rawLastT) / Median(lastT));
    std::printf("    whole download engine/raw throughput %.2f (aim >= 0.8)\n",
                Median(rawT) / Median(engineT));
    std::printf("    progress events per unit and second %.1f (aim <= 20)\n", Median(eventsT));

    // (b) serial, paced to 19200 baud
    auto paced = ConnectInstrument("paced", "COM5");
    if (!paced) {
        std::fprintf(stderr, "cannot connect the paced serial instrument\n");
        return 1;
    }
    const Timing s = RunEngine({FirstModule(*paced)}, serialFile, ZelFWDLCtrl::kBlockMain);
    const double lineSeconds = static_cast<double>(kSerialFileSize) / 1920.0;
    std::printf(
        "(b) %d bytes over a paced serial line%s: %.2f s, line rate alone %.2f s; ratio %.2f (aim >= 0.95)\n",
        kSerialFileSize, s.Ok ? "" : "  ** FAILED **", s.Seconds, lineSeconds, lineSeconds / s.Seconds);
    std::printf("    first block after %.2f s, last block after %.2f s\n", s.FirstBlockSeconds,
                s.LastBlockSeconds);
    paced.reset();

    // (c) side by side
    std::vector<std::unique_ptr<ZelFWInstrument>> side;
    std::vector<ZelFWModule*> sideModules;
    for (int i = 0; i < kSideBySide; ++i) {
        side.push_back(ConnectInstrument("side" + std::to_string(i), "127.0.1." + std::to_string(i + 1)));
        if (!side.back()) {
            std::fprintf(stderr, "cannot connect side%d\n", i);
            return 1;
        }
        sideModules.push_back(FirstModule(*side.back()));
    }
    std::printf("(c) %d KiB into each of N instruments at once, flash %d bytes/s\n", kSideFileSize / 1024,
                kSideFlashRate);
    double one = 0.0;
    for (int n : {1, 4, 16}) {
        const Timing t = RunEngine(std::vector<ZelFWModule*>(sideModules.begin(), sideModules.begin() + n),
                                   sideFile, ZelFWDLCtrl::kBlockMain);
        if (n == 1) {
            one = t.Seconds;
        }
        std::printf("    N=%2d %.2f s, %.2fx the time of one%s (aim for 16: <= 1.2x)\n", n, t.Seconds,
                    t.Seconds / one, t.Ok ? "" : "  ** FAILED **");
    }
    side.clear();
    engineLab.reset();
    return ok ? 0 : 1;
}
