// Many connect, command, disconnect cycles against one simulated instrument, on the LAN and on a serial
// line: the client process must not grow in file descriptors, threads or memory, and every server
// process must end with its last client. The suite runs a bounded count; `make soak` sets
// TARVO_SOAK_CYCLES=1000. Also a lab of 16 instruments connected at once for a while (TARVO_SOAK_HOLD_S,
// 20 s by default): the memory of every server stays flat.

#include "ProcessWatch.hpp"
#include "Rig.hpp"
#include "proxy/Tarvo_tlb.hpp"

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <sstream>
#include <thread>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARVO_SOAK_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TARVO_SOAK_ASAN 1
#endif
#ifdef TARVO_SOAK_ASAN
// The sanitizer's runtime has it; not every compiler ships its header.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes(); // NOLINT(bugprone-reserved-identifier)
#endif

namespace tarvo::test {
namespace {

using reliability::Resources;
using reliability::ResourcesOf;
using reliability::ServersLeftAfter;

// Under AddressSanitizer a process's RSS also holds the freed blocks the allocator keeps in quarantine
// (megabytes after a few hundred commands), so it says nothing about leaks there; the allocator's own
// count of live bytes does, for this process. Other processes' memory can only be judged by RSS, in
// the release build.
#ifdef TARVO_SOAK_ASAN
constexpr bool kRssShowsLeaks = false;
long HeapKiB() {
    return static_cast<long>(__sanitizer_get_current_allocated_bytes() / 1024);
}
#else
constexpr bool kRssShowsLeaks = true;
long HeapKiB() {
    return ResourcesOf().RssKiB;
}
#endif

int Cycles() {
    const char* n = std::getenv("TARVO_SOAK_CYCLES");
    return n != nullptr && std::atoi(n) > 0 ? std::atoi(n) : 40;
}

// One cycle as a client program does it: a new server object, connect, one command and its reply,
// disconnect, release.
void Cycle(const std::string& address, const std::string& module, const std::string& expected) {
    TTarvoInstrument instrument;
    instrument.ConnectKind = ckNewInstance;
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(instrument.Connect(address, ok), S_OK);
    ASSERT_TRUE(ok) << "connect " << address;
    ITarvoModulePtr m;
    ASSERT_EQ(instrument.FindModule(module, m), S_OK);
    ASSERT_TRUE(m);
    ITarvoChannelPtr channel;
    ASSERT_EQ(m->FindChannel("in", channel), S_OK);
    ASSERT_TRUE(channel);
    ASSERT_EQ(channel->Open(ok), S_OK);
    ASSERT_TRUE(ok);
    ASSERT_EQ(channel->Write("REV?", ok), S_OK);
    ASSERT_TRUE(ok);
    Variant reply;
    ASSERT_EQ(channel->Read(reply, 5000, ok), S_OK);
    ASSERT_TRUE(ok);
    EXPECT_EQ(reply.Text(), expected);
    channel->Close(ok);
    ASSERT_EQ(instrument.Disconnect(ok), S_OK);
    EXPECT_TRUE(ok);
}

struct Line {
    const char* Name;
    const char* Address;
    const char* Module;
    const char* Reply;
};

class Soak : public LabSuite<::testing::TestWithParam<Line>> {
protected:
    static std::vector<pid_t> ServerLeft() { return ServersLeftAfter(Rig::Root() + "/registry", 10); }
};

TEST_P(Soak, ManyCyclesGrowNothingAndLeaveNoServer) {
    ASSERT_TRUE(s_sim);
    const Line& line = GetParam();
    const std::string registry = Rig::Root() + "/registry";
    const int cycles = Cycles();
    // Warm-up: the proxy's RPC thread, event threads and allocator arenas come with the first cycles.
    const int warmup = 10;
    for (int i = 0; i < warmup; ++i) {
        ASSERT_NO_FATAL_FAILURE(Cycle(line.Address, line.Module, line.Reply));
    }
    // A serial server holds the line until it has ended; let the last one go before measuring.
    ASSERT_EQ(ServersLeftAfter(registry, 10), std::vector<pid_t>{});
    const Resources before = ResourcesOf();
    const long heapBefore = HeapKiB();
    int mostServers = 0;
    for (int i = 0; i < cycles; ++i) {
        ASSERT_NO_FATAL_FAILURE(Cycle(line.Address, line.Module, line.Reply)) << "cycle " << i;
        mostServers = std::max(mostServers, static_cast<int>(reliability::ServersOf(registry).size()));
        // A long run shows whether memory keeps growing or levels off.
        if ((i + 1) % 100 == 0) {
            std::printf("soak %s: cycle %d, RSS %ld KiB\n", line.Name, i + 1, ResourcesOf().RssKiB);
        }
    }
    const auto left = ServersLeftAfter(registry, 10);
    // Event threads end asynchronously after a disconnect, and much later under a sanitizer; give them
    // a few seconds to go before counting, so only threads that never end count as growth.
    Resources after = ResourcesOf();
    for (int i = 0; i < 100 && after.Threads > before.Threads + 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        after = ResourcesOf();
    }
    const long heapAfter = HeapKiB();
    std::printf("soak %s: %d cycles; fds %d -> %d, threads %d -> %d, RSS %ld -> %ld KiB, %s %ld -> %ld KiB, "
                "at most %d servers after a cycle\n",
                line.Name, cycles, before.Fds, after.Fds, before.Threads, after.Threads, before.RssKiB,
                after.RssKiB, kRssShowsLeaks ? "RSS" : "live heap", heapBefore, heapAfter, mostServers);
    EXPECT_EQ(left, std::vector<pid_t>{}) << "a TarvoServer outlived its client";
    EXPECT_LE(after.Fds, before.Fds) << "file descriptors leak";
    // Event threads end asynchronously after a disconnect; one still ending is not growth.
    EXPECT_LE(after.Threads, before.Threads + 1) << "threads leak";
    // Allocator noise stays well under 4 MiB; a leak of even 4 KiB a cycle shows over 1000 cycles.
    EXPECT_LT(heapAfter - heapBefore, 4096) << "memory grows";
}

// Whole seconds of CPU a process has used, from /proc/PID/stat (utime + stime in clock ticks).
double CpuSeconds(int pid) {
    const std::string stat = reliability::Slurp("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) {
        return 0.0;
    }
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; in >> field; ++i) {
        if (i == 14) {
            utime = std::atol(field.c_str());
        } else if (i == 15) {
            stime = std::atol(field.c_str());
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

TEST_F(Soak, SixteenInstrumentsAtOnceKeepEveryServerFlat) {
    constexpr int kCount = 16;
    std::string scenario = R"({"instruments": [)";
    for (int i = 0; i < kCount; ++i) {
        scenario += std::string(i == 0 ? "" : ",") + R"({"name": "i)" + std::to_string(i) +
                    R"(", "lan": {"address": "127.0.0.)" + std::to_string(10 + i) +
                    R"(", "greeting": true}, "modules": [{"name": "K7730A", "serial": "DE3000)" +
                    std::to_string(1000 + i) +
                    R"(", "target": "LC", "main": {"rev": "A.06.02", "build": "0412"},
                    "resident": {"rev": "A.02.01", "build": "0105"}}]})";
    }
    scenario += "]}";
    std::string error;
    auto lab = testrig::StartLab(scenario, error);
    ASSERT_TRUE(lab) << error;

    std::vector<std::unique_ptr<TTarvoInstrument>> instruments;
    std::vector<ITarvoChannelPtr> channels;
    std::vector<int> pids;
    for (int i = 0; i < kCount; ++i) {
        auto instrument = std::make_unique<TTarvoInstrument>();
        instrument->ConnectKind = ckNewInstance;
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(instrument->Connect(lab->Find("i" + std::to_string(i))->address, ok), S_OK);
        ASSERT_TRUE(ok) << "instrument " << i;
        ITarvoModulePtr m;
        ASSERT_EQ(instrument->FindModule("K7730A", m), S_OK);
        ASSERT_TRUE(m);
        ITarvoChannelPtr channel;
        ASSERT_EQ(m->FindChannel("in", channel), S_OK);
        ASSERT_TRUE(channel);
        ASSERT_EQ(channel->Open(ok), S_OK);
        pids.push_back(instrument->DefaultInterface()->ServerProcessId());
        channels.push_back(channel);
        instruments.push_back(std::move(instrument));
    }
    // One command to every instrument each second, with the heartbeats, for the whole time.
    auto round = [&] {
        for (auto& channel : channels) {
            VARIANT_BOOL ok = VARIANT_FALSE;
            ASSERT_EQ(channel->Write("REV?", ok), S_OK);
            ASSERT_TRUE(ok);
            Variant reply;
            ASSERT_EQ(channel->Read(reply, 5000, ok), S_OK);
            ASSERT_TRUE(ok);
        }
    };
    const char* hold = std::getenv("TARVO_SOAK_HOLD_S");
    const int seconds = hold != nullptr && std::atoi(hold) > 0 ? std::atoi(hold) : 20;
    for (int i = 0; i < 3; ++i) { // warm-up
        ASSERT_NO_FATAL_FAILURE(round());
    }
    std::vector<Resources> before;
    std::vector<double> cpuBefore;
    for (int pid : pids) {
        before.push_back(ResourcesOf(std::to_string(pid)));
        cpuBefore.push_back(CpuSeconds(pid));
    }
    for (int s = 0; s < seconds; ++s) {
        ASSERT_NO_FATAL_FAILURE(round());
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    long mostGrowth = 0;
    double mostCpu = 0.0;
    for (std::size_t i = 0; i < pids.size(); ++i) {
        const Resources after = ResourcesOf(std::to_string(pids[i]));
        mostGrowth = std::max(mostGrowth, after.RssKiB - before[i].RssKiB);
        mostCpu = std::max(mostCpu, CpuSeconds(pids[i]) - cpuBefore[i]);
        EXPECT_LE(after.Fds, before[i].Fds) << "server " << pids[i];
        EXPECT_LE(after.Threads, before[i].Threads) << "server " << pids[i];
        // A leak of a few hundred bytes a command shows here; allocator noise stays far below.
        if (kRssShowsLeaks) {
            EXPECT_LT(after.RssKiB - before[i].RssKiB, 1024) << "server " << pids[i];
        }
    }
    std::printf("16 instruments for %d s: most RSS growth of a server %ld KiB, most CPU of a server %.2f s\n",
                seconds, mostGrowth, mostCpu);
    channels.clear();
    for (auto& instrument : instruments) {
        VARIANT_BOOL ok = VARIANT_FALSE;
        instrument->Disconnect(ok);
    }
    instruments.clear();
    EXPECT_EQ(ServerLeft(), std::vector<pid_t>{});
    s_sim->ExportEnvironment();
}

INSTANTIATE_TEST_SUITE_P(Lines, Soak,
                         ::testing::Values(Line{"Lan", "127.0.0.2", "K7730A", "RA 0 REV \"A.06.02\""},
                                           Line{"Serial", "COM3", "K1600A", "RA 0 REV \"F.01.07\""}),
                         [](const ::testing::TestParamInfo<Line>& p) { return p.param.Name; });

} // namespace
} // namespace tarvo::test
