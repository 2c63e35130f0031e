// The proxy does not wait for an event handler it has started when a channel or a server object is
// released: the model must not let such a handler outlive the module or instrument it belongs to.

#include "ModelRig.hpp"
#include "support/ZelFWHandlerGate.hpp"
#include "support/ZelFWInstrument.hpp"

#include <atomic>
#include <csignal>
#include <gtest/gtest.h>
#include <thread>

using model::test::Rig;
using model::test::WaitFor;

namespace {

const char* const kOneModule = R"({
  "instruments": [
    {"name": "lab", "lan": {"address": "127.0.0.2", "greeting": true},
     "modules": [
       {"name": "K7730A", "serial": "DE10000001", "target": "LC",
        "main": {"rev": "A.06.02", "build": "0412"}, "resident": {"rev": "A.02.01", "build": "0105"}}
     ]}
  ]
})";

// What may be on its way to a module's handler when its instrument closes: a diagnostic list the module
// asked for, or the event record a module sends as soon as its event unit opens (a module connected
// just before the close, as by a reconnect right before the end of an update).
enum class InFlight { List, EventRecord };

class HandlerInFlight : public ::testing::TestWithParam<InFlight> {};

// The server process dies and the instrument is closed while the handler runs: with the server gone
// nothing on its side holds the close back, so the model itself must wait for the handler, which may
// still use the module, instead of freeing the module under it.
TEST_P(HandlerInFlight, ClosingAnInstrumentWaitsForIt) {
    std::string error;
    auto sim = Rig::Start(kOneModule, error);
    ASSERT_TRUE(sim) << error;
    auto instrument = std::make_unique<ZelFWInstrument>("lab", "127.0.0.2");
    tarvo::VARIANT_BOOL success = tarvo::VARIANT_FALSE;
    ASSERT_EQ(instrument->Connect(success), 0);
    ASSERT_NE(success, tarvo::VARIANT_FALSE);
    ZelFWModule* module = nullptr;
    ASSERT_EQ(instrument->GetModule("K7730A:DE10000001", module), 0);
    ASSERT_NE(module, nullptr);

    std::atomic<bool> entered{false};
    std::atomic<bool> left{false};
    std::string idSeen;
    auto slowHandler = [&, module] {
        entered = true;
        // Long enough for an unguarded close to free the module meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        idSeen = module->GetModuleID();
        left = true;
    };
    if (GetParam() == InFlight::List) {
        module->OnDiagList = [&](tarvo::TComponent*, ZelFWDiagHelper*) { slowHandler(); };
        sRC rc;
        std::string reply;
        std::thread asking([&] { module->InCommand("DIAG:LIST \"REVB\"", reply, rc, 30000, true); });
        ASSERT_TRUE(WaitFor([&] { return entered.load(); }));
        asking.join();
    } else {
        ASSERT_EQ(module->CloseEVENTCU(), 0);
        module->OnModEVData = [&](tarvo::TComponent*, const std::string&, TModEVType, unsigned long,
                                  std::chrono::system_clock::time_point, long) { slowHandler(); };
        ASSERT_EQ(module->OpenEVENTCU(), 0);
        ASSERT_TRUE(WaitFor([&] { return entered.load(); }));
    }
    const auto servers = model::test::ServerChildren(::getpid());
    ASSERT_EQ(servers.size(), 1U);
    ::kill(servers.front(), SIGKILL);
    instrument.reset();
    EXPECT_TRUE(left) << "the module was freed while its handler ran";
    EXPECT_EQ(idSeen, "K7730A:DE10000001");
}

INSTANTIATE_TEST_SUITE_P(Close, HandlerInFlight, ::testing::Values(InFlight::List, InFlight::EventRecord),
                         [](const ::testing::TestParamInfo<InFlight>& p) {
                             return p.param == InFlight::List ? "List" : "EventRecord";
                         });

// The gate itself: a body that runs keeps Close waiting, none starts after it, and a body that closes its
// own gate (a handler ending its owner) is not waited for.
TEST(HandlerLifetime, GateWaitsForOtherThreadsOnly) {
    auto gate = std::make_unique<ZelFWHandlerGate>();
    const auto ticket = gate->Share();
    std::atomic<bool> inside{false};
    std::atomic<bool> done{false};
    std::thread handler([&] {
        ZelFWHandlerGate::Run(ticket, [&] {
            inside = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            done = true;
        });
    });
    while (!inside) {
        std::this_thread::yield();
    }
    gate->Close();
    EXPECT_TRUE(done);
    handler.join();
    EXPECT_FALSE(ZelFWHandlerGate::Run(ticket, [] { ADD_FAILURE() << "ran after Close"; }));

    auto own = std::make_unique<ZelFWHandlerGate>();
    EXPECT_TRUE(ZelFWHandlerGate::Run(own->Share(), [&] { own.reset(); }));
    EXPECT_EQ(own, nullptr);
}

} // namespace
