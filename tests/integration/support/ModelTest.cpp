// The instrument and module model against simulated instruments through real server processes.

#include "ModelRig.hpp"
#include "support/ZelFWBootModule.hpp"
#include "support/ZelFWInstrReconnect.hpp"
#include "support/ZelFWInstrument.hpp"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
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
// module; one without the greeting; one on a serial line with the old redcard; one with a module that
// has no event channel, so it can never be connected.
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
     ]},
    {"name": "noev", "lan": {"address": "127.0.0.4"}, "slaveList": false,
     "modules": [
       {"name": "K7730A", "serial": "DE60000001",
        "main": {"rev": "A.06.02", "build": "0412"}, "resident": {"rev": "A.02.01", "build": "0105"}},
       {"name": "K5000A", "serial": "DE60000002", "units": [{"name": "IN", "out": [2, 2048], "in": [1, 512]}],
        "main": {"rev": "G.01.00", "build": "0001"}, "resident": {"rev": "G.00.01", "build": "0001"}}
     ]}
  ]
})";

// What an operator program sees of an instrument's events.
struct Events {
    // The test thread polls these lists while handlers append to them, and the error handler can
    // run on another thread, so each access goes through this lock.
    std::mutex Mutex;
    // Entries are appended and not removed, so a search tells whether a change was ever reported,
    // not whether it still holds. A test that repeats the same move under the same identifier has
    // to look at the module itself instead.
    std::vector<std::pair<std::string, tarvo::ConfigChangeReason>> Changes;
    std::vector<tarvo::TarvoError> Errors;
    // The order of arrival is kept, because tests compare the whole sequence of connects and
    // disconnects, or just its last entry.
    std::vector<bool> Connections;

    // The handlers capture this object by pointer, so it has to outlive the instrument's events
    // and must not move. As a member of the fixture it outlasts the instruments, which are local
    // to the test bodies. The handlers only record, so that checks stay on the test thread.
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
    // Identifier and reason must match in the same entry. A removal of one identifier and an
    // arrival of another do not add up to a hit.
    bool HasChange(const std::string& id, tarvo::ConfigChangeReason reason) {
        std::lock_guard lock(Mutex);
        return std::find(Changes.begin(), Changes.end(), std::make_pair(id, reason)) != Changes.end();
    }
    std::size_t ErrorCount() {
        std::lock_guard lock(Mutex);
        return Errors.size();
    }
    // Hands out a copy made while the lock is still held, so the caller can compare it or take its
    // last entry without racing a handler.
    std::vector<bool> ConnectionsSeen() {
        std::lock_guard lock(Mutex);
        return Connections;
    }
};

// Base of the suites below. Each test gets its own simulator built from kLab, so control commands
// such as "refuse" or "drop" cannot leak into the next test. Instruments live in the test bodies
// and are gone before the simulator is.
class Model : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so the tests use m_Sim without
    // checking it again.
    void SetUp() override {
        std::string error;
        m_Sim = Rig::Start(kLab, error);
        ASSERT_TRUE(m_Sim) << error;
    }

    // A connected instrument with its events recorded.
    std::unique_ptr<ZelFWInstrument> Connected(const std::string& name, const std::string& address) {
        auto instrument = std::make_unique<ZelFWInstrument>(name, address);
        // Attached before Connect, so that the event of the first connection is recorded too.
        // ConnectEachLink relies on this when it expects its list to begin with true.
        m_Events.Attach(*instrument);
        // Starts as false so that only Connect itself can turn it into success. The return code
        // and this flag are checked separately, because a refused connection returns 0 with the
        // flag false.
        VARIANT_BOOL success = VARIANT_FALSE;
        EXPECT_EQ(instrument->Connect(success), 0);
        EXPECT_NE(success, VARIANT_FALSE);
        return instrument;
    }

    // A function with a return value cannot use ASSERT, so a failed lookup is recorded and null
    // may come back. Callers that use the pointer check it first.
    static ZelFWModule* CapOf(ZelFWInstrument& instrument) {
        ZelFWModule* cap = nullptr;
        EXPECT_EQ(instrument.GetCAP(cap), 0);
        return cap;
    }

    // Expected is the CAP and the only module that reads as the access point, among the server's
    // modules and the objects the access point had before.
    static void ExpectOnlyCap(ZelFWInstrument& instrument, ZelFWModule* expected,
                              const std::vector<ZelFWModule*>& earlier = {}) {
        ZelFWModule* now = nullptr;
        instrument.GetCAP(now);
        // Compared by pointer, not by identifier: the access point can change its identifier and
        // still be the same object.
        EXPECT_EQ(now, expected);
        std::vector<ZelFWModule*> listed;
        // The expected module need not be in this list. While it is away from the instrument, the
        // comparison below demands that all listed modules read false.
        for (int i = 0; i < instrument.GetNumModules(); ++i) {
            ZelFWModule* module = nullptr;
            instrument.GetModule(i, module);
            // Leaves only this helper, not the calling test, which goes on with its next
            // statement.
            ASSERT_NE(module, nullptr);
            EXPECT_EQ(module->IsCAP, module == expected) << module->GetModuleID();
            listed.push_back(module);
        }
        // One look at the whole list finds what a look per module finds, and leaves the access point.
        std::vector<ZelFWModule*> all;
        // Order counts in this comparison: the bulk call has to give the same pointers in the same
        // sequence as the calls by index.
        EXPECT_EQ(instrument.GetModules(all), 0);
        EXPECT_EQ(all, listed);
        instrument.GetCAP(now);
        EXPECT_EQ(now, expected);
        // These objects may no longer be in the server's list, so the loop above would miss a flag
        // left set on one of them. Comparing with expected instead of plain false allows for an
        // earlier object that has become the access point again.
        for (ZelFWModule* old : earlier) {
            EXPECT_EQ(old->IsCAP, old == expected);
        }
    }

    // Looks a module up by the server's identifier, which is not necessarily what GetModuleID
    // returns: "K1311B:DE10000002" finds the module that calls itself "K1311X:DE10000002". Null
    // comes back when the lookup fails, so callers check before use.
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
    // Also becomes the suffix of the test's name, so it has to consist of characters GoogleTest
    // accepts there.
    std::string name;
    // An IP address for a LAN link or a port name such as "COM3" for the serial one. Connect takes
    // both in the same argument.
    std::string address;
    std::vector<std::string> ids; // in the server's order; the first is the CAP
    friend void PrintTo(const ConnectCase& c, std::ostream* os) { *os << c.name; }
};

class ConnectEachLink : public Model, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(ConnectEachLink, ConnectsEveryModuleAndPicksTheCap) {
    const ConnectCase& c = GetParam();
    auto instrument = Connected(c.name, c.address);
    EXPECT_TRUE(instrument->GetInstrumentConnected());
    // Fatal, because the loop below indexes by the expected list. The lab instrument has three
    // modules and two slaves in kLab but four expected identifiers: the slave waiting in its boot
    // system is not counted as a module.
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
        // The back pointer must lead to this very instrument object.
        EXPECT_EQ(module->Instrument, instrument.get());
        EXPECT_EQ(module->IsCAP, i == 0) << id;
        EXPECT_EQ(module == cap, i == 0);
    }
    // An index equal to the count is the first one out of range. The preset text shows that the
    // call reports the error without writing to its output.
    std::string beyond = "unchanged";
    EXPECT_EQ(instrument->GetModuleName(static_cast<int>(c.ids.size()), beyond), ZELFW_E_MODULE_INDEX);
    EXPECT_EQ(beyond, "unchanged");

    // The cap pointer is used again after the disconnect and after the second connect, so module
    // objects have to survive both.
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
    // The exact sequence is compared, so a doubled or missing event for one connect or disconnect
    // fails the test as well.
    EXPECT_EQ(m_Events.ConnectionsSeen(), (std::vector<bool>{true, false, true}));
}

// Covers a LAN instrument with several modules, one without the greeting and one on a serial line.
// The third lab module starts in its resident system, so its expected identifier carries "-R" from
// the first connection on.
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
    // Starts as true so that the test notices if the call leaves the flag untouched.
    VARIANT_BOOL success = tarvo::VARIANT_TRUE;
    EXPECT_EQ(instrument.Connect(success), 0);
    EXPECT_EQ(success, VARIANT_FALSE);
    EXPECT_FALSE(instrument.GetInstrumentConnected());
    EXPECT_EQ(instrument.GetNumModules(), 0);
}

// ---- the model follows the instrument -------------------------------------------------------------

TEST_F(Model, ModuleAddedAndRemovedAtRunTime) {
    auto instrument = Connected("lab", "127.0.0.2");
    // The new module is described in the same JSON form as the modules in kLab and joins an
    // instrument that is already connected.
    ASSERT_TRUE(
        m_Sim->ControlOk(R"(lab add module {"name": "K9999A", "serial": "DE10000009", "target": "LC", )"
                         R"("main": {"rev": "A.01.00", "build": "0001"}, "resident": {"rev": "A.00.01", )"
                         R"("build": "0001"}})"));
    ASSERT_TRUE(WaitFor([&] { return m_Events.HasChange("K9999A:DE10000009", tarvo::crNewModule); }));
    // The model has applied the change before the handler hears of it.
    ZelFWModule* added = ModuleById(*instrument, "K9999A:DE10000009");
    ASSERT_NE(added, nullptr);
    EXPECT_TRUE(added->GetIsConnected());
    // Four modules were connected at the start, and the new one makes five.
    EXPECT_EQ(instrument->GetNumModules(), 5);

    // The control command takes the bare serial number, while the model's event carries the full
    // "name:serial" identifier.
    ASSERT_TRUE(m_Sim->ControlOk("lab remove DE10000009"));
    ASSERT_TRUE(WaitFor([&] { return m_Events.HasChange("K9999A:DE10000009", tarvo::crRemovedModule); }));
    // Released, not deleted: the operator program's pointer stays valid.
    EXPECT_FALSE(added->GetIsConnected());
    EXPECT_EQ(added->GetModuleID(), "K9999A:DE10000009");
    // A command on a released module has to come back with an error code in rc, since the caller
    // may still hold the pointer and try it.
    sRC rc;
    std::string reply;
    EXPECT_FALSE(added->InCommand("REV?", reply, rc, 30000, true));
    EXPECT_EQ(rc.Result, ZELFW_E_MODULE_BROKEN);
}

// Follows one module to its resident system and back. The pointer taken at the start is used
// throughout, so the model has to rename the existing object instead of creating a second one.
TEST_F(Model, ModuleSwitchingSystemKeepsItsObjectUnderTheOtherIdentifier) {
    auto instrument = Connected("lab", "127.0.0.2");
    ZelFWModule* module = ModuleById(*instrument, "K7730A:DE10000001");
    ASSERT_NE(module, nullptr);
    sRC rc;
    std::string reply;
    // The last argument picks the system: with 1 the module returns as "K7730A-R", with 0, further
    // down, as "K7730A". The command gets its normal reply before the module leaves.
    ASSERT_TRUE(module->InCommand("BOOT:XFER 0,1", reply, rc, 30000, true)) << std::hex << rc.Result;
    ASSERT_TRUE(WaitFor([&] { return m_Events.HasChange("K7730A-R:DE10000001", tarvo::crNewModule); }));
    // Checked without waiting: by the time the new identifier is reported, the removal of the old
    // one must already have been.
    EXPECT_TRUE(m_Events.HasChange("K7730A:DE10000001", tarvo::crRemovedModule));
    EXPECT_EQ(ModuleById(*instrument, "K7730A-R:DE10000001"), module);
    EXPECT_EQ(module->GetModuleID(), "K7730A-R:DE10000001");
    EXPECT_TRUE(module->GetIsConnected());
    // Running its resident system, the module answers for its main system with the "A" commands.
    std::string rev;
    // The main revision has to stay "A.06.02" although the resident system is now the one running.
    // Answering with the revision of the running system would give "A.02.01" here.
    EXPECT_EQ(module->GetMainRev(rev, true), 0);
    EXPECT_EQ(rev, "A.06.02");
    EXPECT_EQ(module->GetResidentRev(rev, true), 0);
    EXPECT_EQ(rev, "A.02.01");

    ASSERT_TRUE(module->InCommand("BOOT:XFER 0,0", reply, rc, 30000, true));
    // Asks the module itself for both conditions at once, as the right identifier on a module that
    // is not yet connected would not be enough for the lookup and for later commands.
    ASSERT_TRUE(
        WaitFor([&] { return module->GetModuleID() == "K7730A:DE10000001" && module->GetIsConnected(); }));
    EXPECT_EQ(ModuleById(*instrument, "K7730A:DE10000001"), module);
}

// The access point leaves and comes back (to its other system, or converted to another type), and the
// server appends it to the end of its list, behind a module that never left.
struct AccessPointCase {
    std::string name;
    // Steps run in order, each on the access point the previous one left behind, so a later step
    // starts from the identifier an earlier one ended with.
    std::vector<std::pair<std::string, std::string>> steps; // command to the CAP, its identifier back
    friend void PrintTo(const AccessPointCase& c, std::ostream* os) { *os << c.name; }
};

class AccessPointLeaves : public Model, public ::testing::WithParamInterface<AccessPointCase> {};

TEST_P(AccessPointLeaves, StaysTheAccessPoint) {
    auto instrument = Connected("lab", "127.0.0.2");
    ZelFWModule* cap = CapOf(*instrument);
    ASSERT_NE(cap, nullptr);
    // Collects the object that was the access point before each step, so that the check can find a
    // stale flag on an object the server no longer lists.
    std::vector<ZelFWModule*> earlier;
    for (const auto& [command, back] : GetParam().steps) {
        // Copied before the command, because afterwards the same object may already answer with
        // its new identifier.
        const std::string leaving = cap->GetModuleID();
        sRC rc;
        std::string reply;
        ASSERT_TRUE(cap->InCommand(command, reply, rc, 30000, true)) << command << std::hex << rc.Result;
        ASSERT_TRUE(WaitFor([&] { return m_Events.HasChange(leaving, tarvo::crRemovedModule); }));
        // Also while it is away.
        ExpectOnlyCap(*instrument, cap, earlier);
        // Removal and return are awaited separately, so that the check between them looks at the
        // model after the departure was reported.
        ASSERT_TRUE(WaitFor([&] { return m_Events.HasChange(back, tarvo::crNewModule); }));
        std::string first;
        // Shows that the position in the list has changed: index 0 now belongs to another module.
        // Choosing the access point by index alone would pass the test on connecting but fail
        // here.
        EXPECT_EQ(instrument->GetModuleName(0, first), 0);
        EXPECT_NE(first, back);
        // Stored before the access point is fetched anew. If the module comes back as a different
        // object, the old one is now checked for a cleared flag; if it is the same object, it may
        // keep the flag.
        earlier.push_back(cap);
        instrument->GetCAP(cap);
        ASSERT_NE(cap, nullptr);
        EXPECT_EQ(cap->GetModuleID(), back);
        EXPECT_TRUE(cap->GetIsConnected());
        ExpectOnlyCap(*instrument, cap, earlier);
        // The boot module behind it is asked of the access point itself.
        bool has = false;
        std::string type;
        std::string serial;
        EXPECT_EQ(cap->HasBootModule(has, type, serial, true), 0);
        EXPECT_TRUE(has);
        EXPECT_EQ(type + ":" + serial, "G4213A:CS20000002");
    }
}

// The first case goes from "K7730A" to "K7730A-R" and back in two steps. The second changes the
// type to "K7730B", the original type given in kLab, and restarts the module in one command line,
// so the name before the colon changes for good.
INSTANTIATE_TEST_SUITE_P(Moves, AccessPointLeaves,
                         ::testing::Values(AccessPointCase{"ToResidentAndBack",
                                                           {{"BOOT:XFER 2,1", "K7730A-R:DE10000001"},
                                                            {"BOOT:XFER 2,0", "K7730A:DE10000001"}}},
                                           AccessPointCase{
                                               "ConvertedToItsOriginalType",
                                               {{"TYPE \"K7730B\";BOOT:RSET 0", "K7730B:DE10000001"}}}),
                         [](const auto& p) { return p.param.name; });

TEST_F(Model, AccessPointAwayWhileTheInstrumentConnectsStaysTheAccessPoint) {
    auto instrument = Connected("lab", "127.0.0.2");
    ZelFWModule* cap = CapOf(*instrument);
    ASSERT_NE(cap, nullptr);
    // Keeps the module away after its transfer. Without this it could come back before the
    // disconnect and connect below, and the case under test would not arise.
    ASSERT_TRUE(m_Sim->ControlOk("lab noreturn DE10000001 on"));
    sRC rc;
    std::string reply;
    ASSERT_TRUE(cap->InCommand("BOOT:XFER 2,1", reply, rc, 30000, true)) << std::hex << rc.Result;
    ASSERT_TRUE(WaitFor([&] { return m_Events.HasChange("K7730A:DE10000001", tarvo::crRemovedModule); }));
    // Connected anew while it is away, the instrument's index 0 is another module.
    VARIANT_BOOL success = VARIANT_FALSE;
    // The identity of the access point has to survive this disconnect, because the list read by
    // the following connect does not contain it.
    EXPECT_EQ(instrument->Disconnect(success), 0);
    EXPECT_EQ(instrument->Connect(success), 0);
    EXPECT_NE(success, VARIANT_FALSE);
    ExpectOnlyCap(*instrument, cap);
    EXPECT_FALSE(cap->GetIsConnected());

    // Lifting the block does not bring the module back by itself here, so the next command sends
    // it to its resident system explicitly. It therefore returns as "K7730A-R".
    ASSERT_TRUE(m_Sim->ControlOk("lab noreturn DE10000001 off"));
    ASSERT_TRUE(m_Sim->ControlOk("lab xfer DE10000001 resident"));
    ASSERT_TRUE(WaitFor([&] { return m_Events.HasChange("K7730A-R:DE10000001", tarvo::crNewModule); }));
    ExpectOnlyCap(*instrument, cap);
    // The pointer dates from the first connection, so the returning module has been matched to its
    // old object despite the reconnect and the changed identifier.
    EXPECT_TRUE(cap->GetIsConnected());
    bool has = false;
    std::string type;
    std::string serial;
    EXPECT_EQ(cap->HasBootModule(has, type, serial, true), 0);
    EXPECT_TRUE(has);
}

TEST_F(Model, AnotherAddressBringsItsOwnAccessPoint) {
    auto instrument = Connected("lab", "127.0.0.2");
    ZelFWModule* old = CapOf(*instrument);
    ASSERT_NE(old, nullptr);
    VARIANT_BOOL success = VARIANT_FALSE;
    // The counterpart to the test above: on a different address the remembered access point must
    // not be kept. The old object is still read afterwards, to see that its flag was cleared.
    EXPECT_EQ(instrument->SetAddress("127.0.0.3", true, success), 0);
    EXPECT_NE(success, VARIANT_FALSE);
    ZelFWModule* cap = CapOf(*instrument);
    ASSERT_NE(cap, nullptr);
    EXPECT_EQ(cap->GetModuleID(), "K7820A:US30000001");
    ExpectOnlyCap(*instrument, cap, {old});
}

TEST_F(Model, ModeOneModuleInItsResidentSystemAsksForEachSystemByItsRole) {
    auto instrument = Connected("lab", "127.0.0.2");
    // The server lists this module under "K1311B", although it calls itself "K1311X", so the
    // lookup needs the server's name.
    ZelFWModule* module = ModuleById(*instrument, "K1311B:DE10000002");
    ASSERT_NE(module, nullptr);
    EXPECT_FALSE(module->GetRunsResident());
    sRC rc;
    std::string reply;
    ASSERT_TRUE(module->InCommand("BOOT:XFER 0,1", reply, rc, 30000, true)) << std::hex << rc.Result;
    // The event uses the server's identifier with the marker, while GetModuleID ends up without
    // it. The two therefore have to be awaited separately.
    ASSERT_TRUE(WaitFor([&] { return m_Events.HasChange("K1311B-R:DE10000002", tarvo::crNewModule); }));
    // Renamed after its installed type, the module no longer carries the marker in its identifier.
    ASSERT_TRUE(
        WaitFor([&] { return module->GetIsConnected() && module->GetModuleID() == "K1311X:DE10000002"; }));
    // Has to come from stored state, as the identifier "K1311X:DE10000002" no longer shows which
    // system is running.
    EXPECT_TRUE(module->GetRunsResident());
    std::string text;
    // Revision and build are asked for both systems, so swapped commands show up: the main
    // revision must be "B.02.10", where a swap would give "B.01.05".
    EXPECT_EQ(module->GetMainRev(text, true), 0);
    EXPECT_EQ(text, "B.02.10");
    EXPECT_EQ(module->GetMainBuild(text, true), 0);
    EXPECT_EQ(text, "0033");
    EXPECT_EQ(module->GetResidentRev(text, true), 0);
    EXPECT_EQ(text, "B.01.05");
    EXPECT_EQ(module->GetResidentBuild(text, true), 0);
    EXPECT_EQ(text, "0012");
}

// ---- identity and revisions ---------------------------------------------------------------------------

struct IdentityCase {
    std::string key; // the server's identifier
    std::string name;
    // What the module reports about itself. It differs from the key for a mode 1 module, which
    // uses its installed type in front of the colon.
    std::string id;
    bool slave;
    std::string target;
    std::string originalType;
    int mode;
    bool varnel;
    // An empty string means that the getter still returns 0 but has no text to give.
    std::string mainRev, mainBuild, residentRev, residentBuild;
    friend void PrintTo(const IdentityCase& c, std::ostream* os) { *os << c.key; }
};

class Identity : public Model, public ::testing::WithParamInterface<IdentityCase> {};

// Reads all identity values from one freshly connected module, first those kept in the object and
// then the revisions that are asked of the module.
TEST_P(Identity, AsTheModulePresentsItself) {
    const IdentityCase& c = GetParam();
    auto instrument = Connected("lab", "127.0.0.2");
    ZelFWModule* module = ModuleById(*instrument, c.key);
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->GetModuleName(), c.name);
    EXPECT_EQ(module->GetModuleID(), c.id);
    EXPECT_EQ(module->GetIsCanSlave(), c.slave);
    EXPECT_FALSE(module->GetIsBootModule());
    EXPECT_EQ(module->GetTarget(), c.target);
    EXPECT_EQ(module->GetOriginalType(), c.originalType);
    EXPECT_EQ(module->GetMode(), c.mode);
    EXPECT_EQ(module->GetIsVarnel(), c.varnel);
    // Derived from the server's key instead of a field of its own: among these cases only
    // "K1365C-R:DE10000003" contains the marker.
    EXPECT_EQ(module->GetRunsResident(), c.key.find("-R") != std::string::npos);
    std::string text;
    EXPECT_EQ(module->GetMainRev(text, true), 0);
    EXPECT_EQ(text, c.mainRev);
    EXPECT_EQ(module->GetMainBuild(text, true), 0);
    EXPECT_EQ(text, c.mainBuild);
    // For the CAN slave this has to return 0 and overwrite the main build still held in text with
    // an empty string, so a missing resident revision is not an error.
    EXPECT_EQ(module->GetResidentRev(text, true), 0);
    EXPECT_EQ(text, c.residentRev);
    EXPECT_EQ(module->GetResidentBuild(text, true), 0);
    EXPECT_EQ(text, c.residentBuild);
    // Without query the cache answers.
    EXPECT_EQ(module->GetMainRev(text, false), 0);
    EXPECT_EQ(text, c.mainRev);
}

// The test names take the first six characters of the key and the index, for example "K7730A_0",
// because the colon and hyphen of a full key are not allowed in a GoogleTest name.
INSTANTIATE_TEST_SUITE_P(
    Modules, Identity,
    ::testing::Values(IdentityCase{"K7730A:DE10000001", "K7730A", "K7730A:DE10000001", false, "LC", "K7730B",
                                   0, true, "A.06.02", "0412", "A.02.01", "0105"},
                      // Mode 1: the module presents itself under its installed type.
                      IdentityCase{"K1311B:DE10000002", "K1311X", "K1311X:DE10000002", false, "LC", "K1311B",
                                   1, false, "B.02.10", "0033", "B.01.05", "0012"},
                      // Running its resident system, the module carries the marker in its name as well.
                      IdentityCase{"K1365C-R:DE10000003", "K1365C-R", "K1365C-R:DE10000003", false, "LC",
                                   "K1365C", 3, false, "C.01.00", "0001", "C.00.09", "0009"},
                      // A CAN slave has no resident revision to ask for, but a resident build.
                      IdentityCase{"G4212A:CS20000001", "G4212A", "G4212A:CS20000001", true, "CAN", "G4212A",
                                   0, false, "D.01.03", "0020", "", "0001"}),
    [](const auto& p) { return p.param.key.substr(0, 6) + "_" + std::to_string(p.index); });

TEST_F(Model, AccessPointReportsTheBootModuleBehindIt) {
    auto instrument = Connected("lab", "127.0.0.2");
    ZelFWModule* cap = nullptr;
    instrument->GetCAP(cap);
    ASSERT_NE(cap, nullptr);
    bool has = false;
    std::string type;
    std::string serial;
    EXPECT_EQ(cap->HasBootModule(has, type, serial, true), 0);
    EXPECT_TRUE(has);
    // The boot system reports "G4213-01"; the firmware is chosen for the "A" type.
    EXPECT_EQ(type, "G4213A");
    EXPECT_EQ(serial, "CS20000002");
    // Asked again without query, the cache answers.
    has = false;
    // The flag was cleared just before, so true can only come from what the queried call stored.
    EXPECT_EQ(cap->HasBootModule(has, type, serial, false), 0);
    EXPECT_TRUE(has);
    EXPECT_EQ(type + ":" + serial, "G4213A:CS20000002");
    // Writes the module list to the report that is read back below. The access point's line ends
    // in an asterisk, and the slave's line has neither an asterisk nor a resident part.
    instrument->ReportModules();
    const std::string report = Rig::ReportText();
    EXPECT_NE(report.find("\tK7730A:DE10000001 (Main A.06.02 0412, Resident A.02.01 0105)*\r\n"),
              std::string::npos);
    EXPECT_NE(report.find("\tG4212A:CS20000001 (Main D.01.03 0020)\r\n"), std::string::npos);
    // A boot module is not in the instrument's list, so the test builds the object itself from the
    // type and serial number the access point reported, joined into the usual "type:serial"
    // identifier.
    ZelFWBootModule boot(type, type + ":" + serial, instrument.get());
    EXPECT_TRUE(boot.GetIsCanSlave());
    EXPECT_TRUE(boot.GetIsConnected());

    // Connected while the lab instrument still is, so the model has to keep two instruments apart
    // in one process.
    auto plain = Connected("plain", "127.0.0.3");
    plain->GetCAP(cap);
    ASSERT_NE(cap, nullptr);
    EXPECT_EQ(cap->HasBootModule(has, type, serial, true), 0);
    EXPECT_FALSE(has);
    // The variable still held "G4213A" from the other instrument, so a negative answer has to
    // clear the type and not just the flag.
    EXPECT_EQ(type, "");
}

// ---- the command exchange ----------------------------------------------------------------------------

TEST_F(Model, CommandAcceptedRefusedAndGarbled) {
    auto instrument = Connected("lab", "127.0.0.2");
    ZelFWModule* module = ModuleById(*instrument, "K7730A:DE10000001");
    ASSERT_NE(module, nullptr);
    sRC rc;
    std::string reply;
    // The plain success case sets the pattern for the rest: the call returns true, Accepted is
    // set, and both codes are 0. The later parts each differ from it in a known way.
    EXPECT_TRUE(module->InCommand("REV?", reply, rc, 30000, true));
    EXPECT_TRUE(rc.Accepted);
    EXPECT_EQ(rc.ReplyCode, 0);
    EXPECT_EQ(rc.Result, 0);
    EXPECT_EQ(reply, "REV \"A.06.02\"");

    // A refusal is not a failure of the exchange.
    ASSERT_TRUE(m_Sim->ControlOk("lab refuse DE10000001 TRGT?"));
    rc = sRC{};
    // The return value alone cannot tell a refusal from a broken exchange. Here Result stays 0 and
    // ReplyCode carries the instrument's 9; in a failed exchange Result is the one that is set.
    EXPECT_FALSE(module->InCommand("TRGT?", reply, rc, 30000, true));
    EXPECT_FALSE(rc.Accepted);
    EXPECT_EQ(rc.ReplyCode, 9);
    EXPECT_EQ(rc.Result, 0);
    // Without evaluation only the exchange counts.
    rc = sRC{};
    EXPECT_TRUE(module->InCommand("TRGT?", reply, rc, 30000, false));
    // Lifted again so that the remaining parts of the test start from a module that answers
    // normally.
    ASSERT_TRUE(m_Sim->ControlOk("lab refuse DE10000001 off"));

    // Garbage where the reply should be: the echo check catches it, and the real reply that follows
    // must not answer the next command.
    const std::string units = m_Sim->Control("lab units");
    // The simulator lists its channels as "identifier/channel=socket", separated by spaces. The
    // test needs the socket of this module's command channel to put a frame on it.
    const std::string key = "K7730A:DE10000001/IN=";
    const auto at = units.find(key);
    ASSERT_NE(at, std::string::npos) << units;
    // Takes the text between the equals sign and the next space: from "K7730A:DE10000001/IN=7 " it
    // cuts out "7". If the entry is the last one and no space follows, the length is cut to the
    // end of the string.
    const std::string socket = units.substr(at + key.size(), units.find(' ', at) - at - key.size());
    ASSERT_TRUE(m_Sim->ControlOk("lab rawframe " + socket + " 5A5A00FF"));
    rc = sRC{};
    EXPECT_FALSE(module->InCommand("REV?", reply, rc, 30000, true));
    EXPECT_EQ(rc.Result, ZELFW_E_REPLY_MISMATCH);
    EXPECT_FALSE(rc.Accepted);
    rc = sRC{};
    // A different command on purpose. If the delayed answer to "REV?" were still taken from the
    // channel, it would show up here in place of the build number.
    EXPECT_TRUE(module->InCommand("BLDN?", reply, rc, 30000, true));
    EXPECT_EQ(reply, "BLDN \"0412\"");

    // A reply longer than the channel's buffer breaks the link: the command fails cleanly, and the
    // model takes the server error path and comes back on its own.
    ASSERT_TRUE(m_Sim->ControlOk("lab oversize DE10000001 IN"));
    rc = sRC{};
    EXPECT_FALSE(module->InCommand("REV?", reply, rc, 30000, true));
    // The text of the previous successful command must be gone, so that a caller who overlooks the
    // failure does not take it for the answer.
    EXPECT_EQ(reply, "");
    // Waited for before the connection state: right after the failed command the instrument may
    // still read as connected, and the next wait would then end before any reconnect had begun.
    ASSERT_TRUE(WaitFor([&] { return m_Events.ErrorCount() > 0; }, 60));
    ASSERT_TRUE(
        WaitFor([&] { return instrument->GetInstrumentConnected() && module->GetIsConnected(); }, 60));
    rc = sRC{};
    // Uses the module pointer from before the break, so the reconnect has to give the existing
    // object new channels.
    EXPECT_TRUE(module->InCommand("BLDN?", reply, rc, 30000, true)) << std::hex << rc.Result;
    EXPECT_EQ(reply, "BLDN \"0412\"");
}

TEST_F(Model, DownloadOnAModuleReleasedUnderItFailsInsteadOfCrashing) {
    auto instrument = Connected("lab", "127.0.0.2");
    ZelFWModule* module = ModuleById(*instrument, "K7730A:DE10000001");
    ASSERT_NE(module, nullptr);
    // A download that has opened its channel once knows the channel's buffer size; then a lost
    // connection releases the module's objects under it, and the next block comes.
    ASSERT_EQ(module->OpenLDCU(), 0);
    // Called directly to stand for the lost connection, which makes the order of events certain
    // instead of depending on a thread.
    EXPECT_EQ(module->ReleaseAll(), 0);
    const unsigned char bytes[] = {1, 2, 3};
    sRC rc;
    // Starts at -1 so that the 0 expected below proves the call has written the count on its
    // failure path.
    int sent = -1;
    EXPECT_FALSE(module->DownLoadBytes(bytes, 3, rc, sent));
    EXPECT_FALSE(rc.Accepted);
    EXPECT_EQ(rc.Result, ZELFW_E_MODULE_BROKEN);
    EXPECT_EQ(sent, 0);
}

TEST_F(Model, CommandTimingOutLeavesTheReplyEmptyAndIsReported) {
    auto instrument = Connected("lab", "127.0.0.2");
    ZelFWModule* module = ModuleById(*instrument, "K7730A:DE10000001");
    ASSERT_NE(module, nullptr);
    ASSERT_TRUE(m_Sim->ControlOk("lab silence on"));
    sRC rc;
    std::string reply = "old";
    // With the instrument silent the read has to run into its 5000 ms limit, which also sets how
    // long this test takes.
    EXPECT_FALSE(module->InCommand("REV?", reply, rc, 5000, true));
    ASSERT_TRUE(m_Sim->ControlOk("lab silence off"));
    EXPECT_EQ(reply, "");
    EXPECT_FALSE(rc.Accepted);
    // The report names the module, the channel and the command, so a time-out can be traced to one
    // exchange.
    EXPECT_NE(Rig::ReportText().find("Read from K7730A:DE10000001:IN failed: REV?"), std::string::npos);
}

// A reply that comes after its command's read gave up answers no later command.
struct LateReplyCase {
    std::string module;
    // Expected in the report's text after the module's identifier, for example
    // "K7730A:DE10000001:IN".
    std::string channel;
    std::string build; // the reply to the next command
    friend void PrintTo(const LateReplyCase& c, std::ostream* os) { *os << c.channel; }
};

class LateReply : public Model, public ::testing::WithParamInterface<LateReplyCase> {};

TEST_P(LateReply, AnswersNoLaterCommand) {
    const LateReplyCase& c = GetParam();
    auto instrument = Connected("lab", "127.0.0.2");
    ZelFWModule* module = ModuleById(*instrument, c.module);
    ASSERT_NE(module, nullptr);
    // The delay of 1000 ms against a limit of 300 ms below lets the read give up first, with the
    // reply arriving roughly 700 ms later, when nobody waits for it.
    ASSERT_TRUE(m_Sim->ControlOk("lab replydelay " + c.module + " 1000"));
    sRC rc;
    std::string reply = "old";
    EXPECT_FALSE(module->InCommand("REV?", reply, rc, 300, true));
    EXPECT_FALSE(rc.Accepted);
    EXPECT_EQ(reply, "");
    EXPECT_NE(Rig::ReportText().find("Read from " + c.module + ":" + c.channel + " failed: REV?"),
              std::string::npos);
    // The next command waits long enough for the late reply to arrive first.
    rc = sRC{};
    // The old reply reaches the channel first and has to be dropped by the exchange. Returning it
    // would either fail the echo check or hand the caller a revision where the build number was
    // asked for.
    EXPECT_TRUE(module->InCommand("BLDN?", reply, rc, 10000, true)) << std::hex << rc.Result;
    EXPECT_EQ(reply, "BLDN \"" + c.build + "\"");
}

// A module on the LC side and a CAN slave use differently named command channels, so the handling
// of late replies is tested on both.
INSTANTIATE_TEST_SUITE_P(Channels, LateReply,
                         ::testing::Values(LateReplyCase{"K7730A:DE10000001", "IN", "0412"},
                                           LateReplyCase{"G4212A:CS20000001", "CS_IO", "0020"}),
                         [](const auto& p) { return p.param.channel == "IN" ? "IN" : "CS_IO"; });

TEST_F(Model, DiagnosticListArrivesWhileItsCommandRuns) {
    auto instrument = Connected("lab", "127.0.0.2");
    ZelFWModule* module = ModuleById(*instrument, "K7730A:DE10000001");
    ASSERT_NE(module, nullptr);
    std::mutex mutex;
    std::vector<std::string> lists;
    // The handler only copies what it needs into a string, since the list is handed to it by
    // pointer for the duration of the call. Cell and counts are joined so that one comparison
    // checks them all.
    module->OnDiagList = [&](tarvo::TComponent*, ZelFWDiagHelper* list) {
        std::lock_guard lock(mutex);
        std::string cell;
        list->GetCell(0, 1, cell);
        lists.push_back(list->GetBufName() + " " + std::to_string(list->GetNumRows()) + " " + cell);
    };
    sRC rc;
    std::string reply;
    EXPECT_TRUE(module->InCommand("DIAG:LIST \"REVB\"", reply, rc, 30000, true)) << std::hex << rc.Result;
    // The command's own reply and the list come on separate paths, so the list may be handled
    // after InCommand has returned.
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard lock(mutex);
        return !lists.empty();
    }));
    std::lock_guard lock(mutex);
    // Read as buffer name, number of rows and the cell at row 0, column 1.
    EXPECT_EQ(lists.front(), "REVB 1 A.06.02");
}

TEST_F(Model, TwoThreadsShareOneModule) {
    auto instrument = Connected("lab", "127.0.0.2");
    ZelFWModule* module = ModuleById(*instrument, "K7730A:DE10000001");
    ASSERT_NE(module, nullptr);
    // Atomic because both threads count failures in it. It is read only after the join.
    std::atomic<int> wrong{0};
    auto run = [&](const std::string& command, const std::string& expected) {
        for (int i = 0; i < 25; ++i) {
            sRC rc;
            std::string reply;
            // The two threads send different commands, so a reply that went to the wrong caller
            // shows up as a text mismatch even when the exchange itself succeeded. Together they
            // make 50 exchanges.
            if (!module->InCommand(command, reply, rc, 30000, true) || reply != expected) {
                ++wrong;
            }
        }
    };
    std::thread other(run, "BLDN?", "BLDN \"0412\"");
    run("REV?", "REV \"A.06.02\"");
    // The other thread uses the module and the counter by reference, so it has to end before
    // either is read or goes out of scope.
    other.join();
    EXPECT_EQ(wrong, 0);
}

// A module whose waits the test drives itself.
class WaitingModule : public ZelFWModule {
public:
    using ZelFWModule::ArmAwaitedEvent;
    using ZelFWModule::AwaitedEventSnapshot;
    using ZelFWModule::DisarmAwaitedEvent;
    using ZelFWModule::PollAwaitedEvent;
};

// Drives the server object and a single module directly, without a ZelFWInstrument, because the
// test needs a module class that exposes the waiting functions.
TEST_F(Model, ConnectingDoesNotEndAControlModuleWait) {
    tarvo::TTarvoInstrument server;
    server.ConnectKind = tarvo::ckNewInstance;
    // Connecting takes two levels: this call attaches to the server, the one with an address
    // reaches the instrument. The end of the test undoes them in the opposite order.
    server.Connect();
    VARIANT_BOOL success = VARIANT_FALSE;
    ASSERT_EQ(server.Connect("127.0.0.2", success), 0);
    ASSERT_NE(success, VARIANT_FALSE);
    tarvo::ITarvoModulePtr intf;
    ASSERT_EQ(server.FindModule("K7730A:DE10000001", intf), 0);
    ASSERT_TRUE(intf);
    WaitingModule module;
    // A control-module step is armed (on another thread it waits without the command lock) while the
    // module connects and waits for its event channel's ready event.
    module.ArmAwaitedEvent(mevControl, 9001, 9001, true);
    // Opens the module's channels while the wait above is armed, and must leave that wait as it
    // is.
    EXPECT_EQ(module.Connect(intf), 0);
    sRC rc;
    std::string reply;
    // Makes the simulated module send the event the wait is armed for, with the value 9001 that
    // lies in the armed range of 9001 to 9001.
    ASSERT_TRUE(module.InCommand("~EVN 9000,3,9001", reply, rc, 5000, true)) << std::hex << rc.Result;
    EXPECT_TRUE(module.PollAwaitedEvent(5000));
    // The snapshot below is taken after this call, so disarming has to keep the received type and
    // value readable.
    module.DisarmAwaitedEvent();
    // Ended by the control module's answer, not by the ready event.
    const sAwaitedEvent seen = module.AwaitedEventSnapshot();
    EXPECT_EQ(seen.Type, mevControl);
    EXPECT_EQ(seen.ReceivedValue, 9001);
    EXPECT_EQ(module.Disconnect(), 0);
    server.Disconnect(success);
    server.Disconnect();
}

// ---- the control module ----------------------------------------------------------------------------

// A control-module firmware image made by the simulator's tool.
std::vector<unsigned char> ControlFirmware(const std::string& product, const std::string& revision) {
    // Product and revision form the file name, so images for different tests do not overwrite one
    // another.
    const std::string path = Rig::Root() + "/" + product + "-" + revision + ".bin";
    // As the function returns a value, a failed build is only recorded; the result is then
    // whatever the file holds, and an empty vector if it cannot be opened.
    EXPECT_TRUE(
        testrig::MakeFirmware({"control", "--product", product, "--rev", revision, "--size", "3000"}, path));
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Prepare and send a whole image as the download controller does, in blocks of 999 bytes (whole Base64
// groups, so only the last block carries padding).
void SendControlFirmware(ZelFWModule& cap, const std::vector<unsigned char>& image) {
    bool ok = false;
    // Announces the file name and total size before any data. The blocks that follow depend on
    // this step having been accepted, so a refusal ends the helper.
    EXPECT_EQ(cap.TessaroPrepareUpdate(5000, "FW.BIN", image.size(), ok), 0);
    ASSERT_TRUE(ok);
    for (std::size_t at = 0; at < image.size(); at += 999) {
        // The last block takes what is left: an image of 3000 bytes would go out as 999, 999, 999
        // and 3. A full block makes 333 groups of three bytes, or 1332 Base64 characters.
        const int length = static_cast<int>(std::min<std::size_t>(999, image.size() - at));
        sRC rc;
        int sent = 0;
        // A failed block ends only this helper. The calling test continues and then fails at its
        // finish step or a later check.
        ASSERT_TRUE(cap.DownLoadTessaroBytes(5000, image.data() + at, length, rc, sent))
            << std::hex << rc.Result;
        EXPECT_EQ(sent, length);
    }
}

TEST_F(Model, ControlModuleWholeHandshake) {
    auto instrument = Connected("lab", "127.0.0.2");
    ZelFWModule* cap = nullptr;
    instrument->GetCAP(cap);
    ASSERT_NE(cap, nullptr);
    // Starts as true so that the unqueried call has to write false.
    bool has = true;
    // Without query the stored flag answers, and nothing has asked yet.
    EXPECT_EQ(cap->HasTessaro(5000, has, false), 0);
    EXPECT_FALSE(has);
    EXPECT_EQ(cap->HasTessaro(5000, has, true), 0);
    EXPECT_TRUE(has);
    bool ok = false;
    std::string text;
    // The identifier is product and serial number joined by a colon, as for the other modules.
    EXPECT_EQ(cap->TessaroID(5000, text, true, ok), 0);
    EXPECT_TRUE(ok);
    EXPECT_EQ(text, "G1500A:CM00001234");
    EXPECT_EQ(cap->TessaroRevision(5000, text, true, ok), 0);
    EXPECT_TRUE(ok);
    EXPECT_EQ(text, "1.04.00");

    // The image carries 1.05.00 where the control module starts at 1.04.00, so the change of
    // revision at the end can only come from this update.
    SendControlFirmware(*cap, ControlFirmware("G1500A", "1.05.00"));
    EXPECT_EQ(cap->TessaroFinishUpdate(5000, ok), 0);
    EXPECT_TRUE(ok);
    EXPECT_EQ(cap->GetLastTessaroError(), 0);
    EXPECT_EQ(cap->TessaroReboot(5000, ok), 0);
    EXPECT_TRUE(ok);
    // After a reboot the control module has to be found again.
    EXPECT_EQ(cap->TessaroFinishUpdate(5000, ok), 0);
    EXPECT_FALSE(ok);
    // Asks the simulator, not the model, which revision is running. The restart takes some time
    // after the command was accepted, so the answer is polled.
    ASSERT_TRUE(
        WaitFor([&] { return m_Sim->Control("lab control").find("revision=1.05.00") != std::string::npos; }));
}

TEST_F(Model, ControlModuleErrorValueIsKept) {
    auto instrument = Connected("plain", "127.0.0.3");
    ZelFWModule* cap = nullptr;
    instrument->GetCAP(cap);
    ASSERT_NE(cap, nullptr);
    // The transfer of this image has to go through; in kLab this control module is set up to fail
    // with -20, which shows in the finish step.
    SendControlFirmware(*cap, ControlFirmware("G1501A", "2.01.00"));
    bool ok = true;
    // The control module answers the finish with -20; the wait runs to its time-out.
    EXPECT_EQ(cap->TessaroFinishUpdate(5000, ok), 0);
    EXPECT_FALSE(ok);
    // Kept beyond the failed call, so that the caller can still show the cause. The successful
    // abort below sets it back to 0.
    EXPECT_EQ(cap->GetLastTessaroError(), -20);
    EXPECT_EQ(cap->TessaroAbortUpdate(5000, ok), 0);
    EXPECT_TRUE(ok);
    EXPECT_EQ(cap->GetLastTessaroError(), 0);
}

TEST_F(Model, NoControlModuleBehindTheAccessPoint) {
    auto instrument = Connected("line", "COM3");
    ZelFWModule* cap = nullptr;
    instrument->GetCAP(cap);
    ASSERT_NE(cap, nullptr);
    bool has = true;
    // The "line" instrument has no control module in kLab. Finding none is an ordinary answer:
    // return code 0 and the flag false.
    EXPECT_EQ(cap->HasTessaro(5000, has, true), 0);
    EXPECT_FALSE(has);
    bool ok = true;
    std::string product = "unchanged";
    // With no control module the call returns 0, clears the flag and leaves the output text as it
    // was. Callers have to look at the flag before they use the text.
    EXPECT_EQ(cap->TessaroProduct(5000, product, ok), 0);
    EXPECT_FALSE(ok);
    EXPECT_EQ(product, "unchanged");
}

TEST_F(Model, FileNameThatWouldEndTheQuotedTextIsRefused) {
    auto instrument = Connected("lab", "127.0.0.2");
    ZelFWModule* cap = nullptr;
    instrument->GetCAP(cap);
    ASSERT_NE(cap, nullptr);
    // One name for each kind of refused character: a quote, a semicolon, a comma, a backslash, a
    // line break and the control character 0x7F. The first three could end the text or start
    // another argument or command.
    for (const std::string& name : std::vector<std::string>{"a\"b.bin", "a;REV?.bin", "a,0x1,9010.bin",
                                                            "a\\b.bin", "a\nb.bin", "a\x7f.bin"}) {
        bool ok = true;
        EXPECT_EQ(cap->TessaroPrepareUpdate(5000, name, 300000, ok), ZELFW_E_CM_FILE_NAME) << name;
        EXPECT_FALSE(ok);
    }
    // Nothing was sent: the control module was never even asked for.
    bool has = true;
    EXPECT_EQ(cap->HasTessaro(5000, has, false), 0);
    EXPECT_FALSE(has);
    bool ok = false;
    // A space inside the name is allowed, so the check must not refuse more than the characters
    // that break the command.
    EXPECT_EQ(cap->TessaroPrepareUpdate(5000, "FW 1.BIN", 300000, ok), 0);
    EXPECT_TRUE(ok);
}

// ---- losing the server ----------------------------------------------------------------------------

TEST_F(Model, ServerErrorReconnectsInTheBackground) {
    auto instrument = Connected("lab", "127.0.0.2");
    ZelFWModule* cap = nullptr;
    instrument->GetCAP(cap);
    ASSERT_NE(cap, nullptr);
    ASSERT_TRUE(m_Sim->ControlOk("lab drop"));
    // Seen first, so that the wait for the connection below cannot be satisfied by the state from
    // before the drop.
    ASSERT_TRUE(WaitFor([&] { return m_Events.ErrorCount() > 0; }));
    // The reconnect thread's attempts run on this (the main) thread while it waits.
    ASSERT_TRUE(WaitFor([&] { return instrument->GetInstrumentConnected() && cap->GetIsConnected(); }, 60));
    // This flag is for a reconnect that has given up, so a successful one has to leave it false.
    EXPECT_FALSE(instrument->ReconnectFailed);
    sRC rc;
    std::string reply;
    EXPECT_TRUE(cap->InCommand("REV?", reply, rc, 30000, true)) << std::hex << rc.Result;
}

TEST_F(Model, KilledServerProcessIsNoticedAndReplaced) {
    auto instrument = Connected("lab", "127.0.0.2");
    ZelFWModule* cap = nullptr;
    instrument->GetCAP(cap);
    ASSERT_NE(cap, nullptr);
    // The server runs as a child of this test process, which is how it is found without knowing
    // its process number.
    const auto servers = model::test::ServerChildren(::getpid());
    // Fatal, because the next line kills the first entry: with another count it would hit the
    // wrong process or read past the list.
    ASSERT_EQ(servers.size(), 1U);
    ::kill(servers.front(), SIGKILL);
    ASSERT_TRUE(WaitFor([&] { return m_Events.ErrorCount() > 0; }, 60));
    // The replacement process knows nothing of the old connection, yet the cap pointer must become
    // usable again, so the model has to tie its existing objects to the new server.
    ASSERT_TRUE(WaitFor([&] { return instrument->GetInstrumentConnected() && cap->GetIsConnected(); }, 60));
    sRC rc;
    std::string reply;
    EXPECT_TRUE(cap->InCommand("REV?", reply, rc, 30000, true)) << std::hex << rc.Result;
}

TEST_F(Model, ConnectionEventsEndConnectedWhileAModuleCannotBe) {
    auto instrument = Connected("noev", "127.0.0.4");
    ASSERT_TRUE(m_Sim->ControlOk("noev drop"));
    ASSERT_TRUE(WaitFor([&] { return m_Events.ErrorCount() > 0; }));
    ASSERT_TRUE(WaitFor([&] { return instrument->GetInstrumentConnected(); }, 60));
    // The connected state can be visible before the last event has been recorded, so the event
    // gets ten more seconds to arrive.
    EXPECT_TRUE(WaitFor(
        [&] {
            const std::vector<bool> seen = m_Events.ConnectionsSeen();
            return seen.back();
        },
        10));
    // Connecting again: the module without an event channel fails the call, the instrument is
    // connected all the same, and the last event says so.
    VARIANT_BOOL success = VARIANT_FALSE;
    EXPECT_EQ(instrument->Disconnect(success), 0);
    // An error code and a working connection occur together here. A caller that takes the code
    // alone as "not connected" would be wrong, which is why the next two checks look at the state
    // and the last event.
    EXPECT_EQ(instrument->Connect(success), ZELFW_E_EV_MISSING);
    EXPECT_TRUE(instrument->GetInstrumentConnected());
    EXPECT_EQ(m_Events.ConnectionsSeen().back(), true);
    ZelFWModule* cap = CapOf(*instrument);
    ASSERT_NE(cap, nullptr);
    sRC rc;
    std::string reply;
    // The module that lacks its event channel must not hinder the others, so the access point
    // still takes commands.
    EXPECT_TRUE(cap->InCommand("REV?", reply, rc, 30000, true)) << std::hex << rc.Result;
}

TEST_F(Model, DisconnectStopsAPendingReconnect) {
    auto instrument = Connected("lab", "127.0.0.2");
    ASSERT_TRUE(m_Sim->ControlOk("lab drop"));
    // Without running main-thread work, so the reconnect's first attempt is still waiting for it.
    for (int i = 0; i < 3000 && m_Events.ErrorCount() == 0; ++i) {
        // Sleeps in steps of 10 ms, at most 3000 times, which limits the wait to about 30 seconds.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(m_Events.ErrorCount(), 0U);
    VARIANT_BOOL success = VARIANT_FALSE;
    // Called while the attempt is still queued for the main thread, so it has to cancel that work
    // as well as close the connection.
    EXPECT_EQ(instrument->Disconnect(success), 0);
    // This wait is expected to fail. It runs main-thread work for 5 seconds and so gives a
    // leftover attempt the chance to execute; checking the state once would miss it. A passing run
    // therefore takes the full time.
    EXPECT_FALSE(WaitFor([&] { return instrument->GetInstrumentConnected(); }, 5));
    EXPECT_EQ(m_Events.ConnectionsSeen().back(), false);
}

TEST_F(Model, ReconnectGivesUpWhenTheInstrumentStaysAway) {
    // Eleven attempts 10 s apart, then the reset with its 5 s pause: a twentieth of that here. Set
    // before the first connection, while no thread of this process reads the environment.
    ASSERT_EQ(::setenv(ZelFWInstrReconnect::kWaitPercentVariable, "5", 1), 0);
    // Removes the variable on all ways out of the test, including a failed ASSERT, so that later
    // tests run with normal waits. It is declared before the instrument and so destroyed after it.
    struct Unset {
        ~Unset() { ::unsetenv(ZelFWInstrReconnect::kWaitPercentVariable); }
    } unset;
    auto instrument = Connected("lab", "127.0.0.2");
    // Ends the whole simulator instead of dropping one connection, so no attempt can find the
    // instrument again.
    m_Sim->Stop();
    ASSERT_TRUE(WaitFor([&] { return m_Events.ErrorCount() > 0; }, 60));
    // At five percent the 10 s interval becomes 0.5 s and the 5 s pause 0.25 s. The limit of 200 s
    // leaves room for the time the failing attempts take themselves, which the percentage may not
    // shorten.
    ASSERT_TRUE(WaitFor([&] { return instrument->ReconnectFailed.load(); }, 200));
    EXPECT_FALSE(instrument->GetInstrumentConnected());
    // Giving up must not leave a stale "connected" as the last thing the operator program heard.
    EXPECT_EQ(m_Events.ConnectionsSeen().back(), false);
}

} // namespace
