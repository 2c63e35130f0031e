// The link engine against a minimal raw-socket client, side by side in one run against the simulator:
// (a) the round trip of one unit write and its reply through CChannel, (b) the throughput of 4096-byte
// payloads through CChannel::WriteBinary into a unit that takes data without answering. Three clients
// speak the same frames to three identical simulated instruments: the engine as a program uses it (the
// connection's own loop thread receives and hands each reply to the reading thread), the engine driven by
// an event loop on this thread as TarvoServer drives it (the loop receives, and the waiting read goes on in
// the same turn), and the raw client of the tests (RawLinkClient), single-threaded and without the
// engine's code.
#include "LabRig.hpp"
#include "RawLinkClient.hpp"
#include "link/CuIO.hpp"
#include "link/Link.hpp"
#include "link/loop/LoopIo.hpp"
#include "link/loop/LoopWait.hpp"
#include "simulator/SimProcess.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <kj/async-io.h>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tarvo::link;
using Clock = std::chrono::steady_clock;

namespace {

const char* kScenario = R"({"instruments": [
  {"name": "engine", "lan": {"address": "127.0.0.2", "greeting": false},
   "modules": [{"name": "K7730A", "serial": "B1", "main": {"rev": "A.01.00", "build": "0001"},
                "resident": {"rev": "A.00.01", "build": "0001"},
                "units": [{"name": "LOOP", "out": [4, 256], "in": [4, 256]}, {"name": "SINK", "out": [1, 256], "in": [4, 4096]}]}]},
  {"name": "raw", "lan": {"address": "127.0.0.3", "greeting": false},
   "modules": [{"name": "K7730A", "serial": "B2", "main": {"rev": "A.01.00", "build": "0001"},
                "resident": {"rev": "A.00.01", "build": "0001"},
                "units": [{"name": "LOOP", "out": [4, 256], "in": [4, 256]}, {"name": "SINK", "out": [1, 256], "in": [4, 4096]}]}]},
  {"name": "driven", "lan": {"address": "127.0.0.4", "greeting": false},
   "modules": [{"name": "K7730A", "serial": "B3", "main": {"rev": "A.01.00", "build": "0001"},
                "resident": {"rev": "A.00.01", "build": "0001"},
                "units": [{"name": "LOOP", "out": [4, 256], "in": [4, 256]}, {"name": "SINK", "out": [1, 256], "in": [4, 4096]}]}]}]})";

// --- the raw client ------------------------------------------------------------------------------

// The raw client with the module's echo unit and its sink unit open.
class RawClient {
public:
    bool Connect(const std::string& address, int port, const std::string& serial) {
        if (!m_Link.Connect(address, port)) {
            return false;
        }
        m_Loop = m_Link.OpenUnit("K7730A", serial, "LOOP", std::string("\x04\x01\x00\x04\x01\x00", 6));
        m_Load = m_Link.OpenUnit("K7730A", serial, "SINK", std::string("\x01\x01\x00\x04\x10\x00", 6));
        return m_Loop >= 0 && m_Load >= 0;
    }

    // One message and its echo.
    bool RoundTrip(const std::string& payload) {
        const auto reply = m_Link.Ask(m_Loop, payload);
        return reply && *reply == payload;
    }
    bool Load(const std::string& payload) { return m_Link.Send(m_Load, payload); }

private:
    testrig::RawLinkClient m_Link;
    int m_Loop = -1;
    int m_Load = -1;
};

// --- the engine on an event loop ------------------------------------------------------------------

// The engine driven as TarvoServer drives it: this thread runs the KJ event loop with the server's own
// LoopIo, which receives the connection here instead of on a loop thread of its own, and writes and reads
// wait on the loop through the server's PollOnLoop and LoopSignal. Connecting and opening units block until
// their replies come, which the loop receives, so they run on a thread of their own, as on the server's
// link thread.
class LoopClient {
public:
    LoopClient() : m_io(kj::setupAsyncIo()), m_loop(m_io.unixEventPort, m_io.provider->getTimer()) {}
    ~LoopClient() {
        OffLoop([this] {
            m_channel.reset();
            m_instr.Close();
        });
    }
    LoopClient(const LoopClient&) = delete;
    LoopClient& operator=(const LoopClient&) = delete;

    bool Connect(const std::string& address) {
        bool ok = false;
        OffLoop([&] {
            m_instr.SetIoLoop(m_loop.Inbox());
            ok = m_instr.Open(0, address) == ceSuccess;
        });
        return ok && m_loop.Watched() == 1;
    }
    // Closes the unit in use and opens unit `index` of the first module.
    bool Use(int index) {
        bool ok = false;
        OffLoop([&] {
            if (m_channel) {
                m_channel->Close();
            }
            m_channel = m_instr.GetModuleAt(0)->NewChannel(index);
            ok = m_channel && m_channel->Open();
        });
        return ok;
    }

    // As the server's Write: tries at once, then again whenever a trigger may have come, until the unit's
    // wait is over.
    bool Write(const std::string& text) {
        return Finish(PollOnLoop(m_arrival, Timer(), Timer().now() + CCuIO::UNIT_WAIT * kj::MILLISECONDS,
                                 [&](bool last) { return m_channel->PollWrite(text, m_arrival, last); }));
    }
    bool WriteBinary(const CVariant& data) {
        return Finish(
            PollOnLoop(m_arrival, Timer(), Timer().now() + CCuIO::UNIT_WAIT * kj::MILLISECONDS,
                       [&](bool last) { return m_channel->PollWriteBinary(data, m_arrival, last); }));
    }
    // As the server's Read with a time-out.
    bool Read(CVariant& reply, int wait) {
        return Finish(PollOnLoop(m_arrival, Timer(), Timer().now() + wait * kj::MILLISECONDS,
                                 [&](bool) { return m_channel->PollRead(reply, false, m_arrival, false); }));
    }

private:
    kj::Timer& Timer() { return m_io.provider->getTimer(); }
    // BUSY (another thread holds the channel) does not happen here: nothing else uses the channel.
    bool Finish(kj::Promise<int> result) { return result.wait(m_io.waitScope) == 1; }
    // Runs blocking engine work on a thread of its own while this thread's loop goes on receiving.
    template <typename Work> void OffLoop(Work&& work) {
        auto done = kj::newPromiseAndCrossThreadFulfiller<void>();
        std::thread worker([&work, fulfiller = done.fulfiller.get()] {
            work();
            fulfiller->fulfill();
        });
        done.promise.wait(m_io.waitScope);
        worker.join();
    }

    kj::AsyncIoContext m_io;
    tarvo::link::LoopIo m_loop;
    std::shared_ptr<tarvo::link::LoopSignal> m_arrival = std::make_shared<tarvo::link::LoopSignal>();
    CTarvoInstr m_instr;
    std::shared_ptr<CChannel> m_channel;
};

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// A point in time with the CPU time this process had used by then and the number of times one of its
// threads went to sleep. While one client runs, the others' threads sleep, so the differences are that
// client's own CPU (user and kernel) and sleeps, each sleep a wake-up that the call waited for.
struct Mark {
    Clock::time_point wall;
    double cpu;
    double sleeps;
};

Mark Now() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return {Clock::now(), static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9,
            static_cast<double>(usage.ru_nvcsw)};
}

// Per operation, one value a round: wall time and CPU in microseconds, sleeps.
struct Figures {
    std::vector<double> time, cpu, sleeps;
    void Add(const Mark& from, const Mark& to, int operations) {
        time.push_back(Seconds(to.wall - from.wall) / operations * 1e6);
        cpu.push_back((to.cpu - from.cpu) / operations * 1e6);
        sleeps.push_back((to.sleeps - from.sleeps) / operations);
    }
};

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    int roundTrips = argc > 1 ? std::atoi(argv[1]) : 2000;
    int blocks = argc > 2 ? std::atoi(argv[2]) : 2000;
    const int rounds = 5;

    std::string error;
    auto sim = testrig::StartLab(kScenario, error);
    if (!sim) {
        std::fprintf(stderr, "cannot start the simulator: %s\n", error.c_str());
        return 1;
    }
    const auto* engineLab = sim->Find("engine");
    const auto* rawLab = sim->Find("raw");
    const auto* drivenLab = sim->Find("driven");

    CTarvoInstr instr;
    if (instr.Open(0, engineLab->address) != ceSuccess) {
        std::fprintf(stderr, "the engine cannot connect\n");
        return 1;
    }
    std::shared_ptr<CChannel> loop = instr.GetModuleAt(0)->NewChannel(0);
    if (!loop || !loop->Open()) {
        std::fprintf(stderr, "the engine cannot open LOOP\n");
        return 1;
    }
    LoopClient driven;
    if (!driven.Connect(drivenLab->address)) {
        std::fprintf(stderr, "the engine on the event loop cannot connect\n");
        return 1;
    }
    if (!driven.Use(0)) {
        std::fprintf(stderr, "the engine on the event loop cannot open LOOP\n");
        return 1;
    }
    RawClient raw;
    if (!raw.Connect(rawLab->address, rawLab->dataPort, "B2")) {
        std::fprintf(stderr, "the raw client cannot connect\n");
        return 1;
    }

    const std::string small = "x";
    const std::vector<std::uint8_t> block(4096, 0xA5);
    const std::string rawBlock(4096, '\xA5');
    const CVariant blockVariant = CVariant::FromBytes(block);
    // Warm all paths up.
    for (int i = 0; i < 200; ++i) {
        CVariant reply;
        loop->Write(small);
        loop->Read(reply, 5000);
        CVariant drivenReply;
        driven.Write(small);
        driven.Read(drivenReply, 5000);
        raw.RoundTrip(small);
    }
    std::printf(
        "(each figure is the median of %d rounds; in each round the engine on its own loop thread, the "
        "engine on an event loop and the raw client are measured one after the other)\n",
        rounds);

    Figures engineRtt, drivenRtt, rawRtt, engineTput, drivenTput, rawTput;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = Now();
        for (int i = 0; i < roundTrips; ++i) {
            CVariant reply;
            if (!loop->Write(small) || !loop->Read(reply, 5000)) {
                std::fprintf(stderr, "engine round trip failed\n");
                return 1;
            }
        }
        auto t1 = Now();
        for (int i = 0; i < roundTrips; ++i) {
            CVariant reply;
            if (!driven.Write(small) || !driven.Read(reply, 5000)) {
                std::fprintf(stderr, "engine round trip on the event loop failed\n");
                return 1;
            }
        }
        auto t2 = Now();
        for (int i = 0; i < roundTrips; ++i) {
            if (!raw.RoundTrip(small)) {
                std::fprintf(stderr, "raw round trip failed\n");
                return 1;
            }
        }
        auto t3 = Now();
        engineRtt.Add(t0, t1, roundTrips);
        drivenRtt.Add(t1, t2, roundTrips);
        rawRtt.Add(t2, t3, roundTrips);
    }
    loop->Close();
    std::shared_ptr<CChannel> load = instr.GetModuleAt(0)->NewChannel(1);
    if (!load || !load->Open()) {
        std::fprintf(stderr, "the engine cannot open SINK\n");
        return 1;
    }
    if (!driven.Use(1)) {
        std::fprintf(stderr, "the engine on the event loop cannot open SINK\n");
        return 1;
    }
    for (int r = 0; r < rounds; ++r) {
        auto t0 = Now();
        for (int i = 0; i < blocks; ++i) {
            if (!load->WriteBinary(blockVariant)) {
                std::fprintf(stderr, "engine write failed\n");
                return 1;
            }
        }
        auto t1 = Now();
        for (int i = 0; i < blocks; ++i) {
            if (!driven.WriteBinary(blockVariant)) {
                std::fprintf(stderr, "engine write on the event loop failed\n");
                return 1;
            }
        }
        auto t2 = Now();
        for (int i = 0; i < blocks; ++i) {
            if (!raw.Load(rawBlock)) {
                std::fprintf(stderr, "raw write failed\n");
                return 1;
            }
        }
        auto t3 = Now();
        engineTput.Add(t0, t1, blocks);
        drivenTput.Add(t1, t2, blocks);
        rawTput.Add(t2, t3, blocks);
    }
    instr.Close();

    // A payload's bytes over its time in microseconds are megabytes per second.
    auto line = [](const char* name, const Figures& f, bool throughput) {
        const double time = Median(f.time);
        std::printf("  %-42s %8.1f %s  CPU %6.1f us  sleeps %5.2f\n", name, throughput ? 4096.0 / time : time,
                    throughput ? "MB/s" : "us  ", Median(f.cpu), Median(f.sleeps));
    };
    const double eR = Median(engineRtt.time), dR = Median(drivenRtt.time), rR = Median(rawRtt.time);
    const double eT = Median(engineTput.time), dT = Median(drivenTput.time), rT = Median(rawTput.time);
    std::printf("round trip, one 1-byte write and its reply (median of %d x %d; CPU and sleeps: the client "
                "process's, per round trip):\n",
                rounds, roundTrips);
    line("engine, own loop thread (Write, Read)", engineRtt, false);
    line("engine, event loop (PollWrite, PollRead)", drivenRtt, false);
    line("raw client", rawRtt, false);
    std::printf("  engine on its own loop thread / raw client: %.2fx the time\n", eR / rR);
    std::printf("link engine on an event loop / raw client, round trip: %.2fx the time (aim: at most 1.2x)\n",
                dR / rR);
    std::printf("throughput, 4096-byte payloads (median of %d x %d; CPU and sleeps per payload):\n", rounds,
                blocks);
    line("engine, own loop thread (WriteBinary)", engineTput, true);
    line("engine, event loop (PollWriteBinary)", drivenTput, true);
    line("raw client", rawTput, true);
    std::printf("  engine on its own loop thread / raw client: %.2fx the throughput\n", rT / eT);
    std::printf("link engine on an event loop / raw client, throughput: %.2fx (aim: at least 0.9x)\n",
                rT / dT);
    return 0;
}
