// Connecting a lab through the operator core: every instrument is tried side by side, each gets its own
// result, and one that does not answer keeps none of the others from being connected and checked.

#include "CoreRig.hpp"
#include "operator/MliftOperator.hpp"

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
    }
    std::vector<std::string> Connected;
};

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

} // namespace
