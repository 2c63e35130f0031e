// The instrument and module model against simulated instruments through real server processes.

#include "ModelRig.hpp"
#include "support/ZelFWBootModule.hpp"
#include "support/ZelFWInstrument.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using model::test::Rig;
using model::test::WaitFor;
using tarvo::VARIANT_BOOL;
using tarvo::VARIANT_FALSE;

namespace {

// A LAN instrument with the card greeting, CAN slaves (one waiting in its boot system) and a control
// module; one without the greeting; one on a serial line with the old redcard.
const char* const kLab = R"({
  "instruments": [
    {"name": "lab", "lan": {"address": "127.0.0.2", "greeting": true},
     "modules": [
       {"name": "K7730A", "serial": "DE10000001", "target": "LC", "originalType": "K7730B",
        "main": {"rev": "A.06.02", "build": "0412"}, "resident": {"rev": "A.02.01", "build": "0105"}},
       {"name": "K1311B", "serial": "DE10000002", "target": "LC", "mode": 1, "itype": "K1311X",
        "main": {"rev": "B.02.10", "build": "0033"}, "resident": {"rev": "B.01.05", "build": "0012"}},
       {"name": "K1365C", "serial": "DE10000003", "target": "LC", "system": "resident", "mode": 3,
        "main": {"rev": "C.01.00", "build": "0001"}, "resident": {"rev": "C.00.09", "build": "0009"}}
     ],
     "slaves": [
       {"name": "G4212A", "serial": "CS20000001", "target": "CAN",
        "main": {"rev": "D.01.03", "build": "0020"}, "resident": {"rev": "D.00.01", "build": "0001"}},
       {"name": "G4213A", "serial": "CS20000002", "target": "CAN", "system": "boot",
        "main": {"rev": "D.02.00", "build": "0007"}, "resident": {"rev": "D.00.01", "build": "0001"}}
     ],
     "controlModule": {"product": "G1500A", "serial": "CM00001234", "revision": "1.04.00"},
     "timings": {"transferMs": 1500, "canTransferMs": 1000}},
    {"name": "plain", "lan": {"address": "127.0.0.3", "greeting": false}, "slaveList": false,
     "modules": [
       {"name": "K7820A", "serial": "US30000001", "target": "GC",
        "main": {"rev": "E.03.04", "build": "0301"}, "resident": {"rev": "E.01.00", "build": "0100"}}
     ],
     "controlModule": {"product": "G1501A", "serial": "CM00009999", "revision": "2.00.00",
                       "failStep": 12, "failValue": -20}},
    {"name": "line", "serial": {"com": "COM3"}, "redcard": "old",
     "modules": [
       {"name": "K1600A", "serial": "JP40000001", "target": "CE",
        "main": {"rev": "F.01.07", "build": "0070"}, "resident": {"rev": "F.01.00", "build": "0010"}}
     ]}
  ]
})";

// What an operator program sees of an instrument's events.
struct Events {
    std::mutex Mutex;
    std::vector<std::pair<std::string, tarvo::ConfigChangeReason>> Changes;
    std::vector<tarvo::TarvoError> Errors;
    std::vector<bool> Connections;

    void Attach(ZelFWInstrument& instrument) {
        instrument.OnConfigChange = [this](tarvo::TComponent*, ZelFWInstrument*, const std::string& id,
                                           tarvo::ConfigChangeReason reason) {
            std::lock_guard lock(Mutex);
            Changes.emplace_back(id, reason);
        };
        instrument.OnError = [this](tarvo::TComponent*, ZelFWInstrument*, tarvo::TarvoError code) {
            std::lock_guard lock(Mutex);
            Errors.push_back(code);
        };
        instrument.OnConnectionChanged = [this](tarvo::TComponent*, ZelFWInstrument*, bool connected) {
            std::lock_guard lock(Mutex);
            Connections.push_back(connected);
        };
    }
    bool HasChange(const std::string& id, tarvo::ConfigChangeReason reason) {
        std::lock_guard lock(Mutex);
        return std::find(Changes.begin(), Changes.end(), std::make_pair(id, reason)) != Changes.end();
    }
    std::size_t ErrorCount() {
        std::lock_guard lock(Mutex);
        return Errors.size();
    }
    std::vector<bool> ConnectionsSeen() {
        std::lock_guard lock(Mutex);
        return Connections;
    }
};

class Model : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        m_Sim = Rig::Start(kLab, error);
        ASSERT_TRUE(m_Sim) << error;
    }

    // A connected instrument with its events recorded.
    std::unique_ptr<ZelFWInstrument> Connected(const std::string& name, const std::string& address) {
        auto instrument = std::make_unique<ZelFWInstrument>(name, address);
        m_Events.Attach(*instrument);
        VARIANT_BOOL success = VARIANT_FALSE;
        EXPECT_EQ(instrument->Connect(success), 0);
        EXPECT_NE(success, VARIANT_FALSE);
        return instrument;
    }

    static ZelFWModule* ModuleById(ZelFWInstrument& instrument, const std::string& id) {
        ZelFWModule* module = nullptr;
        EXPECT_EQ(instrument.GetModule(id, module), 0) << id;
        return module;
    }

    std::unique_ptr<tarvo::sim::SimProcess> m_Sim;
    Events m_Events;
};

// ---- connecting, module map, CAP ------------------------------------------------------------------

struct ConnectCase {
    std::string name;
    std::string address;
    std::vector<std::string> ids; // in the server's order; the first is the CAP
    friend void PrintTo(const ConnectCase& c, std::ostream* os) { *os << c.name; }
};

class ConnectEachLink : public Model, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(ConnectEachLink, ConnectsEveryModuleAndPicksTheCap) {
    const ConnectCase& c = GetParam();
    auto instrument = Connected(c.name, c.address);
    EXPECT_TRUE(instrument->GetInstrumentConnected());
    ASSERT_EQ(instrument->GetNumModules(), static_cast<int>(c.ids.size()));
    ZelFWModule* cap = nullptr;
    EXPECT_EQ(instrument->GetCAP(cap), 0);
    ASSERT_NE(cap, nullptr);
    EXPECT_TRUE(cap->IsCAP);
    for (std::size_t i = 0; i < c.ids.size(); ++i) {
        std::string id;
        EXPECT_EQ(instrument->GetModuleName(static_cast<int>(i), id), 0);
        EXPECT_EQ(id, c.ids[i]);
        ZelFWModule* module = nullptr;
        EXPECT_EQ(instrument->GetModule(static_cast<int>(i), module), 0);
        ASSERT_NE(module, nullptr);
        EXPECT_TRUE(module->GetIsConnected()) << id;
        EXPECT_EQ(module->Instrument, instrument.get());
        EXPECT_EQ(module->IsCAP, i == 0) << id;
        EXPECT_EQ(module == cap, i == 0);
    }
    std::string beyond = "unchanged";
    EXPECT_EQ(instrument->GetModuleName(static_cast<int>(c.ids.size()), beyond), ZELFW_E_MODULE_INDEX);
    EXPECT_EQ(beyond, "unchanged");

    VARIANT_BOOL success = VARIANT_FALSE;
    EXPECT_EQ(instrument->Disconnect(success), 0);
    EXPECT_FALSE(instrument->GetInstrumentConnected());
    EXPECT_FALSE(cap->GetIsConnected());
    // The same server object and module objects serve the next connect.
    EXPECT_EQ(instrument->Connect(success), 0);
    EXPECT_NE(success, VARIANT_FALSE);
    ZelFWModule* again = nullptr;
    instrument->GetCAP(again);
    EXPECT_EQ(again, cap);
    EXPECT_TRUE(cap->GetIsConnected());
    EXPECT_EQ(m_Events.ConnectionsSeen(), (std::vector<bool>{true, false, true}));
}

INSTANTIATE_TEST_SUITE_P(Links, ConnectEachLink,
                         ::testing::Values(ConnectCase{"lab",
                                                       "127.0.0.2",
                                                       {"K7730A:DE10000001", "K1311B:DE10000002",
                                                        "K1365C-R:DE10000003", "G4212A:CS20000001"}},
                                           ConnectCase{"plain", "127.0.0.3", {"K7820A:US30000001"}},
                                           ConnectCase{"line", "COM3", {"K1600A:JP40000001"}}),
                         [](const auto& p) { return p.param.name; });

TEST_F(Model, RefusedConnectionIsSuccessFalseNotAFailure) {
    ZelFWInstrument instrument("nowhere", "127.0.0.9");
    VARIANT_BOOL success = tarvo::VARIANT_TRUE;
    EXPECT_EQ(instrument.Connect(success), 0);
    EXPECT_EQ(success, VARIANT_FALSE);
    EXPECT_FALSE(instrument.GetInstrumentConnected());
    EXPECT_EQ(instrument.GetNumModules(), 0);
}

} // namespace
