// Connecting a lab through the operator core: every instrument is tried side by side, each gets its own
// result, and one that does not answer keeps none of the others from being connected and checked.

#include "CoreRig.hpp"
#include "operator/MliftOperator.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace mlift::test;

namespace {

class Connections : public MliftOperatorListener {
public:
    void OnConnectionChanged(const std::string& instrument, bool connected) override {
        if (connected) {
            Connected.push_back(instrument);
        }
        Events.push_back(instrument + (connected ? " connected" : " disconnected"));
    }
    void OnFirmwareWarning(const std::string& instrument, const std::string& moduleId,
                           const std::string&) override {
        Events.push_back(instrument + " warning " + moduleId);
    }
    std::vector<std::string> Connected;
    // Connections and firmware warnings in the order the listener heard of them.
    std::vector<std::string> Events;
};

// Two instruments whose firmware check warns: "near" of a module that runs its resident system, "far"
// of that and of a CAN slave waiting in its boot system behind its access point.
std::string TwoWarningInstruments() {
    std::string far = LabWithBootModule();
    const std::string resident = R"("serial": "DE20000002", "target": "LC", "mode": 3,)";
    far.replace(far.find(resident), resident.size(), std::string(resident) + R"( "system": "resident",)");
    std::string near = far;
    near.replace(near.find(R"("system": "boot",)"), 17, "");
    // The instruments of the one lab: "far" on an address of its own.
    far.replace(far.find(R"("name": "lab")"), 13, R"("name": "far")");
    far.replace(far.find("127.0.0.2"), 9, "127.0.0.3");
    near.replace(near.find(R"("name": "lab")"), 13, R"("name": "near")");
    const auto body = [](const std::string& lab) {
        const auto from = lab.find('[') + 1;
        return lab.substr(from, lab.rfind(']') - from);
    };
    return R"({"instruments": [)" + body(near) + "," + body(far) + "]}";
}

class ConnectAll : public CoreLab {
protected:
    Connections m_Events;
};

TEST_F(ConnectAll, ReportsEachInstrumentAndConnectsThoseThatAnswer) {
    ASSERT_NO_FATAL_FAILURE(StartCore(kLab, &m_Events));
    ASSERT_GE(m_Core->AddInstrument("lab", m_Sim->Find("lab")->address), 0);
    // Nothing listens there: the simulator serves only its own loopback address.
    ASSERT_GE(m_Core->AddInstrument("dead", "127.0.0.99"), 0);

    std::vector<MliftConnectResult> each;
    const ZelFWResult first = m_Core->ConnectAll({}, &each);

    ASSERT_EQ(each.size(), 2U);
    EXPECT_EQ(each[0].Instrument, "lab");
    EXPECT_GE(each[0].Result, 0);
    EXPECT_EQ(each[1].Instrument, "dead");
    EXPECT_LT(each[1].Result, 0);
    EXPECT_EQ(first, each[1].Result);
    EXPECT_TRUE(m_Core->IsConnected("lab"));
    EXPECT_FALSE(m_Core->IsConnected("dead"));
    // The connection's events and the firmware check ran before the call returned.
    EXPECT_EQ(m_Events.Connected, std::vector<std::string>{"lab"});
    EXPECT_FALSE(m_Core->Snapshot("lab").Modules.empty());

    // A name that is not configured is a refused connection of its own; connected ones stay as they are.
    EXPECT_EQ(m_Core->ConnectAll({"lab", "nosuch"}, &each), ZELFW_E_CONNECT);
    ASSERT_EQ(each.size(), 2U);
    EXPECT_EQ(each[0].Result, 0);
    EXPECT_EQ(each[1].Result, ZELFW_E_CONNECT);
}

// The check after connecting is asked on the connecting threads: each instrument's warnings still reach
// the listener before its connection does, every one of them, and before ConnectAll returns.
TEST_F(ConnectAll, TellsEachInstrumentsFirmwareWarningsBeforeItsConnection) {
    ASSERT_NO_FATAL_FAILURE(StartCore(TwoWarningInstruments(), &m_Events));
    ASSERT_GE(m_Core->AddInstrument("near", m_Sim->Find("near")->address), 0);
    ASSERT_GE(m_Core->AddInstrument("far", m_Sim->Find("far")->address), 0);

    ASSERT_GE(m_Core->ConnectAll(), 0);

    const auto& ev = m_Events.Events;
    const auto at = [&ev](const std::string& what) {
        return std::find(ev.begin(), ev.end(), what) - ev.begin();
    };
    const auto none = static_cast<std::ptrdiff_t>(ev.size());
    const std::vector<std::pair<std::string, std::string>> warned = {
        {"near", "near warning K1311B-R:DE20000002"},
        {"far", "far warning K1311B-R:DE20000002"},
        {"far", "far warning G4213A:CS20000002"},
    };
    for (const auto& [instrument, warning] : warned) {
        EXPECT_LT(at(warning), none) << warning;
        EXPECT_LT(at(warning), at(instrument + " connected")) << warning;
    }
    EXPECT_EQ(std::count_if(ev.begin(), ev.end(),
                            [](const std::string& e) { return e.find(" warning ") != e.npos; }),
              3);
    // The revisions were asked before the connection was told: the snapshot needs no query.
    for (const std::string name : {"near", "far"}) {
        const auto snapshot = m_Core->Snapshot(name);
        ASSERT_FALSE(snapshot.Modules.empty()) << name;
        EXPECT_EQ(snapshot.Modules.front().MainRev, "A.01.00") << name;
    }
}

} // namespace
