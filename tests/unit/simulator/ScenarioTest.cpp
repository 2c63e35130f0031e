/*
 * Checks how scenario JSON becomes instrument settings, and how bad input is reported.
 * ParseScenario returns a result that tests false on failure, with the reason in the error string,
 * so the tests look at that result before using its contents. One test covers given and filled-in
 * values, a table covers refusals by a fragment of their message, and the last one loads the demo
 * scenario from the source tree through LoadScenarioFile.
 */
#include "simulator/Scenario.hpp"

#include <gtest/gtest.h>

using namespace tarvo::sim;

namespace {

TEST(Scenario, ReadsInstrumentsModulesAndDefaults) {
    std::string error;
    // Instrument a is on a LAN and b on a serial port. Units, original type and boot type are left
    // out on purpose of the text, since the checks below expect them to be filled in.
    const auto s = ParseScenario(R"({"instruments": [
      {"name": "a", "lan": {"address": "127.0.0.2", "greeting": false}, "redcard": "old",
       "modules": [{"name": "K7730A", "serial": "S1", "mode": 3, "system": "resident",
                    "main": {"rev": "A.06.02", "build": "0412"}}],
       "slaves": [{"name": "G4212A", "serial": "S2", "system": "boot"}],
       "controlModule": {"product": "G1500A"}, "timings": {"transferMs": 10}},
      {"name": "b", "serial": {"com": "COM3", "pacing": true}}]})",
                                 error);
    // Has to be an ASSERT: the lines below dereference s, and the size check after it guards the
    // indexing in the same way.
    ASSERT_TRUE(s) << error;
    ASSERT_EQ(s->instruments.size(), 2u);
    const auto& a = s->instruments[0];
    EXPECT_EQ(a.link, LinkKind::Lan);
    EXPECT_FALSE(a.greeting);
    EXPECT_TRUE(a.oldRedcard);
    EXPECT_EQ(a.modules[0].mode, 3);
    EXPECT_EQ(a.modules[0].system, SystemKind::Resident);
    EXPECT_EQ(a.modules[0].main.rev, "A.06.02");
    // Not in the JSON: it is taken over from the module's name.
    EXPECT_EQ(a.modules[0].originalType, "K7730A");
    // No units are listed for this module, so the four are defaults. The G4212A slave below gets
    // its CS_IO unit and its boot type in the same way.
    EXPECT_EQ(a.modules[0].units.size(), 4u);
    EXPECT_EQ(a.slaves[0].units[0].name, "CS_IO");
    EXPECT_EQ(a.slaves[0].bootType, "G4212-01");
    // Naming the product is enough to make the control module present.
    EXPECT_TRUE(a.controlModule.present);
    EXPECT_EQ(a.timings.transferMs, 10u);
    EXPECT_EQ(s->instruments[1].com, "COM3");
    EXPECT_TRUE(s->instruments[1].pacing);
}

struct BadScenario {
    const char* name;
    const char* json;
    // A fragment the error must contain: either the place, such as modules[0].name, or a telling
    // word. The rest of the message may change without breaking the case.
    const char* mentions;
};

class ScenarioErrors : public ::testing::TestWithParam<BadScenario> {};

TEST_P(ScenarioErrors, AreReportedWithTheirPlace) {
    std::string error;
    EXPECT_FALSE(ParseScenario(GetParam().json, error));
    EXPECT_NE(error.find(GetParam().mentions), std::string::npos) << error;
}

// A case should hold a single fault, or another error could be reported first. The long name has
// 16 letters, the mode is the text "3" where the first test gives the number 3, and twiceSerial
// uses different names, so that only the serial repeats. An unknown key is an error and is not
// skipped.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScenarioErrors,
    ::testing::Values(
        BadScenario{"notJson", "{", "invalid JSON"}, BadScenario{"noInstruments", "{}", "instruments"},
        BadScenario{"unknownKey",
                    R"({"instruments": [{"name": "a", "lan": {"address": "127.0.0.2"}, "colour": 1}]})",
                    "colour"},
        BadScenario{"bothLinks",
                    R"({"instruments": [{"name": "a", "lan": {"address": "127.0.0.2"}, "serial": {}}]})",
                    "exactly one"},
        BadScenario{"badAddress", R"({"instruments": [{"name": "a", "lan": {"address": "lab.example"}}]})",
                    "dotted"},
        BadScenario{"badCom", R"({"instruments": [{"name": "a", "serial": {"com": "COMX"}}]})", "COM"},
        BadScenario{
            "longName",
            R"({"instruments": [{"name": "a", "lan": {"address": "127.0.0.2"}, "modules": [{"name": "ABCDEFGHIJKLMNOP", "serial": "1"}]}]})",
            "modules[0].name"},
        BadScenario{
            "colonInSerial",
            R"({"instruments": [{"name": "a", "lan": {"address": "127.0.0.2"}, "modules": [{"name": "K", "serial": "1:2"}]}]})",
            "':'"},
        BadScenario{
            "twiceSerial",
            R"({"instruments": [{"name": "a", "lan": {"address": "127.0.0.2"}, "modules": [{"name": "K", "serial": "1"}, {"name": "L", "serial": "1"}]}]})",
            "twice"},
        BadScenario{
            "slavesWithoutAccessPoint",
            R"({"instruments": [{"name": "a", "lan": {"address": "127.0.0.2"}, "slaves": [{"name": "G", "serial": "1"}]}]})",
            "access point"},
        BadScenario{
            "badBuffers",
            R"({"instruments": [{"name": "a", "lan": {"address": "127.0.0.2"}, "modules": [{"name": "K", "serial": "1", "units": [{"name": "IN", "out": [1, 99999]}]}]}]})",
            "units[0].out"},
        BadScenario{
            "wrongType",
            R"({"instruments": [{"name": "a", "lan": {"address": "127.0.0.2"}, "modules": [{"name": "K", "serial": "1", "mode": "3"}]}]})",
            "mode"},
        BadScenario{
            "sameAddress",
            R"({"instruments": [{"name": "a", "lan": {"address": "127.0.0.2"}}, {"name": "b", "lan": {"address": "127.0.0.2"}}]})",
            "used twice"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Scenario, LoopbackAddresses) {
    EXPECT_TRUE(IsLoopbackAddress("127.0.0.1"));
    // The whole 127 block counts, not just 127.0.0.1.
    EXPECT_TRUE(IsLoopbackAddress("127.255.0.9"));
    EXPECT_FALSE(IsLoopbackAddress("128.0.0.1"));
    // A host name is refused even though it commonly resolves to a loopback address; the function
    // wants the numeric form.
    EXPECT_FALSE(IsLoopbackAddress("localhost"));
}

TEST(Scenario, TheDemoLabIsValid) {
    std::string error;
    const char* env = std::getenv("TARVO_SOURCE_DIR");
    // The environment wins over the compiled-in directory. The null test comes first because a
    // std::string must not be built from a null pointer. A variable that is set but empty still
    // counts as set, and the path then starts at /scenarios.
    const std::string src = env != nullptr ? env : SIM_TEST_SOURCE_DIR;
    const auto s = LoadScenarioFile(src + "/scenarios/demo-lab.json", error);
    ASSERT_TRUE(s) << error;
    // A lower bound, so instruments can be added to the demo without touching this test.
    EXPECT_GE(s->instruments.size(), 3u);
}

} // namespace
