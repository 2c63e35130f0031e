// Many connect, command, disconnect cycles against one simulated instrument, on the LAN and on a serial
// line: the client process must not grow in file descriptors, threads or memory, and every server
// process must end with its last client. The suite runs a bounded count; `make soak` sets
// TARVO_SOAK_CYCLES=1000.

#include "ProcessWatch.hpp"
#include "Rig.hpp"
#include "proxy/Tarvo_tlb.hpp"

#include <cstdio>

namespace tarvo::test {
namespace {

using reliability::Resources;
using reliability::ResourcesOf;
using reliability::ServersLeftAfter;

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

class Soak : public ::testing::TestWithParam<Line> {
protected:
    static void SetUpTestSuite() {
        std::string error;
        s_sim = Rig::Start(error);
        ASSERT_TRUE(s_sim) << error;
    }
    static void TearDownTestSuite() { s_sim.reset(); }
    static std::unique_ptr<sim::SimProcess> s_sim;
};
std::unique_ptr<sim::SimProcess> Soak::s_sim;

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
    int mostServers = 0;
    for (int i = 0; i < cycles; ++i) {
        ASSERT_NO_FATAL_FAILURE(Cycle(line.Address, line.Module, line.Reply)) << "cycle " << i;
        mostServers = std::max(mostServers, static_cast<int>(reliability::ServersOf(registry).size()));
    }
    const auto left = ServersLeftAfter(registry, 10);
    const Resources after = ResourcesOf();
    std::printf("soak %s: %d cycles; fds %d -> %d, threads %d -> %d, RSS %ld -> %ld KiB, at most %d servers "
                "after a cycle\n",
                line.Name, cycles, before.Fds, after.Fds, before.Threads, after.Threads, before.RssKiB,
                after.RssKiB, mostServers);
    EXPECT_EQ(left, std::vector<pid_t>{}) << "a TarvoServer outlived its client";
    EXPECT_LE(after.Fds, before.Fds) << "file descriptors leak";
    // Event threads end asynchronously after a disconnect; one still ending is not growth.
    EXPECT_LE(after.Threads, before.Threads + 1) << "threads leak";
    // Allocator noise stays well under 4 MiB; a leak of even 4 KiB a cycle shows over 1000 cycles.
    EXPECT_LT(after.RssKiB - before.RssKiB, 4096) << "memory grows";
}

INSTANTIATE_TEST_SUITE_P(Lines, Soak,
                         ::testing::Values(Line{"Lan", "127.0.0.2", "K7730A", "RA 0 REV \"A.06.02\""},
                                           Line{"Serial", "COM3", "K1600A", "RA 0 REV \"F.01.07\""}),
                         [](const ::testing::TestParamInfo<Line>& p) { return p.param.Name; });

} // namespace
} // namespace tarvo::test
