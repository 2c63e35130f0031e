// The shipped demo lab, as a host first meets it.
#include "RawLink.hpp"
#include "simulator/SimProcess.hpp"

#include <gtest/gtest.h>
#include <regex>

using namespace simtest;
using tarvo::sim::SimProcess;

namespace {

// The environment variable wins over the path compiled in as a macro, so a test binary can run
// against another source tree without a rebuild.
std::string SourceDir() {
    const char* src = std::getenv("TARVO_SOURCE_DIR"); // NOLINT(concurrency-mt-unsafe): single-threaded here
    return src != nullptr ? src : SIM_TEST_SOURCE_DIR;
}

// A descriptor is one type byte followed by texts that each end in a zero byte. For
// "\x01K7730A\0..." the search from index 1 finds the zero at 7, and substr(1, 6) gives "K7730A".
std::string Name(const std::string& descriptor) {
    return descriptor.substr(1, descriptor.find('\0', 1) - 1);
}

TEST(SimDemoLab, OffersWhatTheDemoNeeds) {
    std::string error;
    auto sim = SimProcess::Start(SourceDir() + "/scenarios/demo-lab.json", error);
    ASSERT_TRUE(sim) << error;
    ASSERT_EQ(sim->Instruments().size(), 3u);

    // The LAN instrument with the card greeting: modules, slaves, a control module behind the access point.
    const auto* lc = sim->Find("lab-lc1");
    ASSERT_TRUE(lc && lc->lan);
    const int telnet = ConnectTcp(lc->address, lc->setupPort);
    // ReadFor returns as soon as the prompt arrives, so the ten seconds are only an upper bound.
    EXPECT_NE(ReadFor(telnet, 10000, "> ").find("HP JetDirect"), std::string::npos);
    close(telnet);
    RawLink link(ConnectTcp(lc->address, lc->dataPort));
    ASSERT_TRUE(link.Redcard());
    std::vector<std::string> names;
    for (const auto& d : link.Modules(false)) {
        names.push_back(Name(d));
    }
    // The comparison covers the order as well as the names, so moving a module in the scenario
    // file breaks it.
    EXPECT_EQ(names, (std::vector<std::string>{"K7730A", "K1311B", "K1365C-R"}));
    EXPECT_EQ(link.Modules(true).size(), 2u);
    const uint16_t in = link.Open("K1311B", "DE10000002", "IN");
    // The read credits must go out before the first command, because the instrument holds its
    // replies back without them.
    link.Grant(in, 235);
    EXPECT_EQ(link.Command(in, "MOMO?"), "RA 0 MOMO 3");
    EXPECT_EQ(sim->Control("lab-lc1 control"), "ok product=G1500A serial=CM00001234 revision=1.04.00");

    // The LAN instrument without the greeting and without a slave list.
    const auto* gc = sim->Find("lab-gc2");
    const int telnet2 = ConnectTcp(gc->address, gc->setupPort);
    EXPECT_EQ(ReadFor(telnet2, 10000, "> ").find("HP JetDirect"), std::string::npos);
    close(telnet2);
    RawLink link2(ConnectTcp(gc->address, gc->dataPort));
    ASSERT_TRUE(link2.Redcard());
    uint16_t end = 0;
    EXPECT_EQ(link2.Modules(true, &end).size(), 0u);
    // Code 2 is the error of an instrument that has no slave list; an empty list would end with 8.
    EXPECT_EQ(end, 2);

    // The serial instrument on COM3, with the old redcard.
    const auto* ce = sim->Find("lab-ce3");
    ASSERT_TRUE(ce && !ce->lan);
    EXPECT_EQ(ce->com, "COM3");
    RawLink serial(OpenSerial(ce->ptyPath));
    ASSERT_TRUE(serial.Redcard());
    // The old redcard is the bare two-byte marker without socket numbers, so RawLink falls back to
    // 0, 1 and 2.
    EXPECT_EQ(serial.redcard.size(), 2u);
    ASSERT_EQ(serial.Modules(false).size(), 1u);
}

TEST(SimDemoLab, ControlModuleStepCanBeMadeToFail) {
    std::string error;
    auto sim = SimProcess::Start(R"({"instruments": [{"name": "x", "lan": {"address": "127.0.0.8"},
        "modules": [{"name": "K7730A", "serial": "M1"}],
        "controlModule": {"product": "G1500A", "failStep": 1, "failValue": -2}}]})",
                                 error);
    ASSERT_TRUE(sim) << error;
    const auto* e = sim->Find("x");
    RawLink link(ConnectTcp(e->address, e->dataPort));
    ASSERT_TRUE(link.Redcard());
    const uint16_t ev = link.Open("K7730A", "M1", "EV");
    link.Grant(ev, 235);
    std::string text;
    // Takes the message already due on EV, so that the next Expect on this socket sees the one
    // caused by the command.
    ASSERT_TRUE(link.Expect(ev, text));
    const uint16_t in = link.Open("K7730A", "M1", "IN");
    link.Grant(in, 235);
    EXPECT_EQ(link.Command(in, "~EVN 9000,3,1"), "RA 0 ~EVN 9000,3,1");
    ASSERT_TRUE(link.Expect(ev, text));
    // The last field is the scenario's failValue. The middle number is matched only as digits,
    // since its value is not fixed.
    EXPECT_TRUE(std::regex_match(text, std::regex("EV 9001,[0-9]+,-2"))) << text;
}

} // namespace
