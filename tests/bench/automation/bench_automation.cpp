// The cost of the process boundary: a command round trip (write text, read the reply) and the
// throughput of 4096-byte WriteBinary payloads, through proxy + TarvoServer against the link engine
// used in-process, side by side in one run against the same simulated instrument.

#include "LabRig.hpp"
#include "automation/Broker.hpp"
#include "link/Channel.hpp"
#include "link/Module.hpp"
#include "link/TarvoInstr.hpp"
#include "proxy/Tarvo_tlb.hpp"
#include "simulator/SimProcess.hpp"
#include "tarvo.capnp.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <capnp/rpc-twoparty.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <kj/async-io.h>
#include <map>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const char* kScenario = R"({"instruments": [{"name": "bench", "lan": {"address": "127.0.0.2"},
  "modules": [{"name": "K7730A", "serial": "DE10000001",
               "main": {"rev": "A.06.02", "build": "0412"}, "resident": {"rev": "A.02.01", "build": "0105"},
               "units": [{"name": "IN", "out": [2, 2048], "in": [1, 512]},
                         {"name": "LOOP", "out": [8, 4096], "in": [4, 4096]}]}]}]})";

std::unique_ptr<tarvo::sim::SimProcess> g_sim;

std::vector<std::uint8_t> Payload() {
    return std::vector<std::uint8_t>(4096, 0x5A);
}

// What the threads of a process cost: voluntary context switches (each a thread that went to sleep and
// had to be woken again) and CPU time (from the scheduler's own accounting, in nanoseconds). Counted per
// call beside the times, they show the hand-overs and the work of a call even when the machine is too
// loaded for the times to mean much.
struct ThreadCost {
    double wakeups = 0;
    double cpuNs = 0;
};

ThreadCost Cost(pid_t pid) {
    ThreadCost total;
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream status(task.path() / "status");
        std::string key;
        double value = 0;
        while (status >> key) {
            if (key == "voluntary_ctxt_switches:" && status >> value) {
                total.wakeups += value;
            }
        }
        std::ifstream schedstat(task.path() / "schedstat");
        if (schedstat >> value) {
            total.cpuNs += value;
        }
    }
    return total;
}

// Adds the wake-ups and CPU time per iteration of this process and of the server process to the report.
class CostCounter {
public:
    explicit CostCounter(pid_t server)
        : m_server(server), m_client(Cost(::getpid())), m_serverStart(ServerCost()) {}
    void Report(benchmark::State& state) const {
        const double n = static_cast<double>(state.iterations());
        if (n > 0) {
            const ThreadCost client = Cost(::getpid());
            state.counters["client_wakes"] = (client.wakeups - m_client.wakeups) / n;
            state.counters["client_cpu_us"] = (client.cpuNs - m_client.cpuNs) / n / 1000;
            if (m_server > 0) {
                const ThreadCost server = ServerCost();
                state.counters["server_wakes"] = (server.wakeups - m_serverStart.wakeups) / n;
                state.counters["server_cpu_us"] = (server.cpuNs - m_serverStart.cpuNs) / n / 1000;
            }
        }
    }

private:
    ThreadCost ServerCost() const { return m_server > 0 ? Cost(m_server) : ThreadCost{}; }
    pid_t m_server;
    ThreadCost m_client;
    ThreadCost m_serverStart;
};

// The median time of one iteration. On a shared machine the mean takes in every call during which
// another process had the core; the median of the same run is the steadier figure to compare.
class Latencies {
public:
    using Clock = std::chrono::steady_clock;
    void Add(Clock::time_point start) {
        m_samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    void Report(benchmark::State& state) {
        if (!m_samples.empty()) {
            auto middle = m_samples.begin() + static_cast<std::ptrdiff_t>(m_samples.size() / 2);
            std::nth_element(m_samples.begin(), middle, m_samples.end());
            state.counters["median_us"] = *middle;
        }
    }

private:
    std::vector<double> m_samples;
};

// In-process: the link engine's own objects on this thread.
struct InProcess {
    tarvo::link::CTarvoInstr instr;
    std::shared_ptr<tarvo::link::CChannel> in;
    std::shared_ptr<tarvo::link::CChannel> loop;

    bool Open() {
        if (instr.Open(0, "127.0.0.2") != 1) {
            return false;
        }
        auto module = instr.GetModuleAt(0);
        in = module->NewChannel(0);
        loop = module->NewChannel(1);
        return in && loop && in->Open() && loop->Open();
    }
    ~InProcess() {
        in.reset();
        loop.reset();
        instr.Close();
    }
};

// Through the proxy and a server process.
struct Proxied {
    tarvo::TTarvoInstrument instrument;
    tarvo::ITarvoChannelPtr in;
    tarvo::ITarvoChannelPtr loop;

    bool Open() {
        instrument.ConnectKind = tarvo::ckNewInstance;
        tarvo::VARIANT_BOOL ok = tarvo::VARIANT_FALSE;
        if (tarvo::FAILED(instrument.Connect("127.0.0.2", ok)) || !ok) {
            return false;
        }
        tarvo::ITarvoModulePtr module;
        instrument.GetModule(0, module);
        if (!module) {
            return false;
        }
        module->FindChannel("IN", in);
        module->FindChannel("LOOP", loop);
        tarvo::VARIANT_BOOL a = tarvo::VARIANT_FALSE, b = tarvo::VARIANT_FALSE;
        return in && loop && tarvo::SUCCEEDED(in->Open(a)) && a && tarvo::SUCCEEDED(loop->Open(b)) && b;
    }
};

void BM_RoundTrip_InProcess(benchmark::State& state) {
    InProcess link;
    if (!link.Open()) {
        state.SkipWithError("cannot connect in-process");
        return;
    }
    Latencies latencies;
    for (auto _ : state) {
        const auto start = Latencies::Clock::now();
        tarvo::link::CVariant reply;
        if (!link.in->Write("REV?") || !link.in->Read(reply, 5000)) {
            state.SkipWithError("exchange failed");
            break;
        }
        benchmark::DoNotOptimize(reply.text);
        latencies.Add(start);
    }
    latencies.Report(state);
}

void BM_RoundTrip_Proxy(benchmark::State& state) {
    Proxied proxy;
    if (!proxy.Open()) {
        state.SkipWithError("cannot connect through the proxy");
        return;
    }
    const CostCounter cost(proxy.in->ServerProcessId());
    Latencies latencies;
    for (auto _ : state) {
        const auto start = Latencies::Clock::now();
        tarvo::VARIANT_BOOL ok = tarvo::VARIANT_FALSE;
        tarvo::Variant reply;
        proxy.in->Write("REV?", ok);
        proxy.in->Read(reply, 5000, ok);
        if (!ok) {
            state.SkipWithError("exchange failed");
            break;
        }
        benchmark::DoNotOptimize(reply);
        latencies.Add(start);
    }
    latencies.Report(state);
    cost.Report(state);
}

void BM_WriteBinary4096_InProcess(benchmark::State& state) {
    InProcess link;
    if (!link.Open()) {
        state.SkipWithError("cannot connect in-process");
        return;
    }
    const auto payload = tarvo::link::CVariant::FromBytes(Payload());
    for (auto _ : state) {
        if (!link.loop->WriteBinary(payload)) {
            state.SkipWithError("write failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 4096);
}

void BM_WriteBinary4096_Proxy(benchmark::State& state) {
    Proxied proxy;
    if (!proxy.Open()) {
        state.SkipWithError("cannot connect through the proxy");
        return;
    }
    const auto payload = tarvo::Variant::FromBytes(Payload());
    for (auto _ : state) {
        tarvo::VARIANT_BOOL ok = tarvo::VARIANT_FALSE;
        proxy.loop->WriteBinary(payload, ok);
        if (!ok) {
            state.SkipWithError("write failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 4096);
}

// The same payloads through a block stream: the caller does not wait for each answer. One iteration
// is a run of kStreamRun blocks (1 MiB, a firmware file of the download benchmark) with the open and
// the Finish that waits until the server has written all of them, so the figure includes draining.
constexpr int kStreamRun = 256;

void BM_WriteBlock4096_Stream(benchmark::State& state) {
    Proxied proxy;
    if (!proxy.Open()) {
        state.SkipWithError("cannot connect through the proxy");
        return;
    }
    const auto payload = Payload();
    for (auto _ : state) {
        tarvo::ITarvoBlockStreamPtr stream;
        proxy.loop->OpenBlockStream(stream);
        for (int i = 0; i < kStreamRun; ++i) {
            stream->WriteBlock(payload.data(), payload.size());
        }
        tarvo::VARIANT_BOOL ok = tarvo::VARIANT_FALSE;
        std::int32_t failed = 0, blocks = 0;
        std::int64_t bytes = 0;
        stream->Finish(ok, failed, blocks, bytes);
        if (!ok || blocks != kStreamRun) {
            state.SkipWithError("stream failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kStreamRun * 4096);
}

// The cost of one call that does no instrument I/O: the process boundary alone.
void BM_PropertyGet_Proxy(benchmark::State& state) {
    Proxied proxy;
    if (!proxy.Open()) {
        state.SkipWithError("cannot connect through the proxy");
        return;
    }
    const CostCounter cost(proxy.in->ServerProcessId());
    Latencies latencies;
    for (auto _ : state) {
        const auto start = Latencies::Clock::now();
        tarvo::VARIANT_BOOL opened = tarvo::VARIANT_FALSE;
        proxy.in->get_Opened(opened);
        benchmark::DoNotOptimize(opened);
        latencies.Add(start);
    }
    latencies.Report(state);
    cost.Report(state);
}

// The baseline of a property get: one bare Cap'n Proto call that does nothing, from this thread's own
// event loop over a socket pair to a server on another thread.
class NothingServer final : public tarvo::rpc::ClassFactory::Server {
protected:
    kj::Promise<void> lockServer(LockServerContext) override { return kj::READY_NOW; }
};

void BM_BareCall_SocketPair(benchmark::State& state) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        state.SkipWithError("no socket pair");
        return;
    }
    auto server = std::make_unique<tarvo::broker::LoopThread>("bench-server");
    // Members are destroyed in reverse order: the RPC system before its network before its stream.
    struct Side {
        kj::Own<kj::AsyncIoStream> stream;
        kj::Own<capnp::TwoPartyVatNetwork> network;
        kj::Own<capnp::RpcSystem<capnp::rpc::twoparty::VatId>> rpc;
    };
    auto stop = server->Sync([&]() -> kj::Own<kj::PromiseFulfiller<void>> {
        auto paf = kj::newPromiseAndFulfiller<void>();
        auto side = kj::heap<Side>();
        side->stream = server->LowLevelIo().wrapSocketFd(fds[1], kj::LowLevelAsyncIoProvider::TAKE_OWNERSHIP);
        side->network =
            kj::heap<capnp::TwoPartyVatNetwork>(*side->stream, capnp::rpc::twoparty::Side::SERVER);
        side->rpc = kj::heap(capnp::makeRpcServer(*side->network, kj::heap<NothingServer>()));
        paf.promise.attach(kj::mv(side)).detach([](kj::Exception&&) {});
        return kj::mv(paf.fulfiller);
    });
    {
        auto io = kj::setupAsyncIo();
        auto stream = io.lowLevelProvider->wrapSocketFd(fds[0], kj::LowLevelAsyncIoProvider::TAKE_OWNERSHIP);
        capnp::TwoPartyClient client(*stream);
        auto factory = client.bootstrap().castAs<tarvo::rpc::ClassFactory>();
        const CostCounter cost(-1);
        Latencies latencies;
        for (auto _ : state) {
            const auto start = Latencies::Clock::now();
            auto req = factory.lockServerRequest();
            req.setLock(true);
            req.send().wait(io.waitScope);
            latencies.Add(start);
        }
        latencies.Report(state);
        cost.Report(state);
    }
    server->Sync([&] { stop->fulfill(); });
    server.reset();
}

BENCHMARK(BM_BareCall_SocketPair)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_PropertyGet_Proxy)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_RoundTrip_InProcess)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RoundTrip_Proxy)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_WriteBinary4096_InProcess)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_WriteBinary4096_Proxy)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_WriteBlock4096_Stream)->UseRealTime()->MinTime(2.0);

// Prints the usual table and then the ratios of the pairs.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (!run.error_occurred) {
                m_seconds[run.benchmark_name()] = run.GetAdjustedRealTime();
                if (const auto median = run.counters.find("median_us"); median != run.counters.end()) {
                    m_medians[run.benchmark_name()] = median->second;
                }
            }
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        auto ratio = [&](const char* proxy, const char* local) {
            const auto p = m_seconds.find(proxy);
            const auto l = m_seconds.find(local);
            return p != m_seconds.end() && l != m_seconds.end() && l->second > 0 ? p->second / l->second
                                                                                 : -1.0;
        };
        const double roundTrip = ratio("BM_RoundTrip_Proxy/min_time:2.000/real_time",
                                       "BM_RoundTrip_InProcess/min_time:2.000/real_time");
        const double write = ratio("BM_WriteBinary4096_Proxy/min_time:2.000/real_time",
                                   "BM_WriteBinary4096_InProcess/min_time:2.000/real_time");
        const double stream = ratio("BM_WriteBlock4096_Stream/min_time:2.000/real_time",
                                    "BM_WriteBinary4096_InProcess/min_time:2.000/real_time") /
                              kStreamRun;
        const double get = ratio("BM_PropertyGet_Proxy/min_time:1.000/real_time",
                                 "BM_BareCall_SocketPair/min_time:1.000/real_time");
        std::printf(
            "\nproperty get through the proxy / bare Cap'n Proto call over a socket pair: %.2fx the time "
            "(aim: at most 1.3x)\n",
            get);
        // The transport's own share, from the same run: a round trip through the proxy is two calls
        // (Write, then Read), and a per-call WriteBinary is one, each costing at least a bare call.
        const char* bare = "BM_BareCall_SocketPair/min_time:1.000/real_time";
        const double twoBare = ratio(bare, "BM_RoundTrip_InProcess/min_time:2.000/real_time");
        const double bestWrite = ratio("BM_WriteBinary4096_InProcess/min_time:2.000/real_time", bare);
        std::printf("round trip, proxy + server / in-process: %.2fx the time (aim: at most 2x)\n", roundTrip);
        std::printf("  two bare Cap'n Proto calls (no proxy, server or instrument) / in-process round trip: "
                    "%.2fx the time\n",
                    twoBare > 0 ? 2 * twoBare : -1.0);
        // Without overlap between the calls and the instrument's work, a round trip through the proxy
        // costs two calls plus the exchange itself; 1.00x here means proxy and server add nothing to that.
        const double parts = twoBare > 0 && roundTrip > 0 ? roundTrip / (2 * twoBare + 1) : -1.0;
        std::printf("  round trip through the proxy / (two bare Cap'n Proto calls + in-process round trip): "
                    "%.2fx the time\n",
                    parts);
        auto medianRatio = [&](const char* proxy, const char* local) {
            const auto p = m_medians.find(proxy);
            const auto l = m_medians.find(local);
            return p != m_medians.end() && l != m_medians.end() && l->second > 0 ? p->second / l->second
                                                                                 : -1.0;
        };
        std::printf("the same by median call: property get %.2fx, round trip %.2fx\n",
                    medianRatio("BM_PropertyGet_Proxy/min_time:1.000/real_time",
                                "BM_BareCall_SocketPair/min_time:1.000/real_time"),
                    medianRatio("BM_RoundTrip_Proxy/min_time:2.000/real_time",
                                "BM_RoundTrip_InProcess/min_time:2.000/real_time"));
        std::printf(
            "4096-byte WriteBinary throughput, proxy + server / in-process: %.2fx (aim: at least 0.8x)\n",
            write > 0 ? 1.0 / write : -1.0);
        std::printf(
            "  in-process 4096-byte WriteBinary / one bare Cap'n Proto call: %.2fx (the throughput ratio if "
            "each call cost only a bare call)\n",
            bestWrite);
        std::printf("4096-byte blocks streamed, proxy + server / in-process WriteBinary: %.2fx the "
                    "throughput (aim: at "
                    "least 0.8x)\n",
                    stream > 0 ? 1.0 / stream : -1.0);
    }

private:
    std::map<std::string, double> m_seconds;
    std::map<std::string, double> m_medians;
};

} // namespace

int main(int argc, char** argv) {
    // A private registry and application directory; the lab on loopback.
    if (std::getenv("TARVO_BIN_DIR") == nullptr) {
        std::fprintf(stderr, "bench_automation: set TARVO_BIN_DIR to the build's bin directory\n");
        return 1;
    }
    std::string error;
    if (testrig::MakePrivateRegistry("tarvo-bench", error).empty()) {
        std::fprintf(stderr, "bench_automation: %s\n", error.c_str());
        return 1;
    }
    g_sim = testrig::StartLab(kScenario, error);
    if (!g_sim) {
        std::fprintf(stderr, "bench_automation: %s\n", error.c_str());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    g_sim.reset();
    return 0;
}
