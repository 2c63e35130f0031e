// Selection and the update list of the operator core against a simulated lab: what selecting an
// instrument or the whole lab takes in, rows and selections of modules that are gone, and the settings
// an instrument added later starts with.

#include "CoreRig.hpp"
#include "operator/MliftEventLoop.hpp"
#include "operator/MliftOperator.hpp"
#include "support/ZelFWConfig.hpp"
#include "support/ZelFWInstrument.hpp"
#include "support/ZelFWModule.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>

using namespace mlift::test;

namespace {

// RowsOf compares ModuleID with a row's ModuleText, so the text has to be the module's name and
// serial joined by a colon, exactly as the core writes it.
const MliftModuleRef kCap{"lab", "K2100A:DE20000001"};
const MliftModuleRef kMode3{"lab", "K1311B:DE20000002"};
// A part of the mode-3 module: the tree shows no node for it.
const MliftModuleRef kMode2{"lab", "K1311B:DE20000003"};

// The rig's lab with a module of mode 2, and before it an instrument without a single matching file.
std::string Lab() {
    // Both edits search for literal scenario text, line breaks and indentation included. If a
    // pattern no longer matches, find gives npos and replace throws std::out_of_range, so a
    // reformatted scenario stops the tests in SetUp.
    std::string lab = kLab;
    const std::string slaves = R"(
     ],
     "slaves": [)";
    // The leading comma appends to the module list that the matched bracket closes. The bracket
    // and the opening of the slave list were part of the match and are therefore written back.
    lab.replace(lab.find(slaves), slaves.size(), R"(,
       {"name": "K1311B", "serial": "DE20000003", "target": "LC", "mode": 2,
        "main": {"rev": "B.02.10", "build": "0033"}, "resident": {"rev": "B.01.05", "build": "0012"}}
     ],
     "slaves": [)");
    const std::string list = R"("instruments": [)";
    // "bare" becomes the first instrument, and the comma at its end relies on another one
    // following. It has a loopback address of its own, so both can be connected at the same time.
    lab.replace(lab.find(list), list.size(), R"("instruments": [
    {"name": "bare", "lan": {"address": "127.0.0.3", "greeting": true},
     "modules": [{"name": "K9000A", "serial": "DE90000001", "target": "LC",
                  "main": {"rev": "A.01.00", "build": "0100"}, "resident": {"rev": "A.00.10", "build": "0010"}}]},)");
    return lab;
}

// Counts what the core reports so that a test can run the loop until an event has arrived. The
// counters start with the fixture and are not reset between the steps of a test.
class Events : public MliftOperatorListener {
public:
    void OnConnectionChanged(const std::string& instrument, bool connected) override {
        (connected ? Connected : Disconnected) += 1;
    }
    // Reason 0 counts as a new module and every other reason as a removed one.
    void OnConfigChange(const std::string&, const std::string&, int reason) override {
        (reason == 0 ? NewModules : RemovedModules) += 1;
    }
    int Connected = 0;
    int Disconnected = 0;
    int NewModules = 0;
    int RemovedModules = 0;
};

class Selection : public CoreLab {
protected:
    void SetUp() override {
        // A failed ASSERT inside StartCore only leaves StartCore; the wrapper makes SetUp stop as
        // well, before it uses a core that did not start.
        ASSERT_NO_FATAL_FAILURE(StartCore(Lab(), &m_Events));
        for (const char* name : {"bare", "lab"}) {
            ASSERT_GE(m_Core->AddInstrument(name, m_Sim->Find(name)->address), 0);
            ASSERT_GE(m_Core->Connect(name), 0);
        }
        ASSERT_GE(m_Core->RescanFiles(), 0);
    }

    // The main loop until `done`, for a minute at most.
    bool Until(const std::function<bool()>& done) { return RunUntil(done, std::chrono::seconds(60)); }

    // Counts one module's rows in the current update list: 2 when both its main and its resident
    // system are selected and have a file, 1 when only one of them is.
    std::size_t RowsOf(const MliftModuleRef& ref) const {
        const auto& rows = m_Core->GetUpdateRows();
        return static_cast<std::size_t>(std::count_if(rows.begin(), rows.end(), [&](const TUpdateRow& r) {
            return r.InstrumentName == ref.Instrument && r.ModuleText == ref.ModuleID;
        }));
    }

    Events m_Events;
};

TEST_F(Selection, AnInstrumentSelectsTheModulesItsNodeShowsAndAModeTwoModuleOnlyByName) {
    EXPECT_EQ(m_Core->SelectInstrument("lab", true), 0);
    EXPECT_EQ(RowsOf(kCap), 2U);
    EXPECT_EQ(RowsOf(kMode3), 2U);
    EXPECT_EQ(RowsOf(kMode2), 0U);
    // An absent row alone could also mean a missing file, so the selection itself is checked too.
    EXPECT_FALSE(m_Core->IsSelectedForUpdate(kMode2, TUpdateSystem::Main));

    EXPECT_EQ(m_Core->SelectModuleUpdate(kMode2, true), 0);
    EXPECT_EQ(RowsOf(kMode2), 2U);
}

// "bare" comes first in the list, so the rows of "lab" show that the error did not end the loop,
// while the call still returns that error.
TEST_F(Selection, TheWholeLabGoesOnPastAnInstrumentWithoutFilesAndTogglesEachByItsOwnRows) {
    const std::vector<std::string> all{"bare", "lab"};
    EXPECT_EQ(m_Core->SelectInstruments(all, true), ZELFW_E_NO_FW_FILE);
    EXPECT_EQ(RowsOf(kCap), 2U);
    EXPECT_TRUE(m_Core->CanRunUpdate());

    // "lab" has rows and is unselected; "bare" has none and is tried again.
    EXPECT_EQ(m_Core->SelectInstruments(all, std::nullopt), ZELFW_E_NO_FW_FILE);
    EXPECT_TRUE(m_Core->GetUpdateRows().empty());
    EXPECT_FALSE(m_Core->CanRunUpdate());
}

// ---- a row carries the module's revision and where its file stands to it ----

TEST_F(Selection, ARowNamesTheRevisionTheModuleRunsAndWhereItsFileStands) {
    // Only this one system is selected, so front() below is its row; the assertion on the count
    // also keeps front() from being called on an empty list.
    ASSERT_EQ(m_Core->SelectSystem(kCap, TUpdateSystem::Main, true), 0);
    ASSERT_EQ(RowsOf(kCap), 1U);
    // The rig's files are one step ahead of the lab.
    const TUpdateRow proposed = m_Core->GetUpdateRows().front();
    EXPECT_EQ(proposed.OldRev, "A.01.00");
    EXPECT_EQ(proposed.OldBuild, "0100");
    EXPECT_EQ(proposed.Relation, TRevisionRelation::Newer);

    struct Chosen {
        const char* Rev;
        const char* Build;
        TRevisionRelation Want;
    };
    // A directory beside the rig's firmware directory keeps these files out of the set the other
    // tests work with.
    const std::string dir = Rig::Root() + "/relation/";
    std::filesystem::create_directories(dir);
    // The module runs A.01.00 build 0100. The second file has the lower revision A.00.99 but the
    // higher build 0200 and must still be Older: the revision decides before the build.
    for (const Chosen& c : {Chosen{"A.01.00", "0100", TRevisionRelation::Same},
                            Chosen{"A.00.99", "0200", TRevisionRelation::Older}}) {
        const std::string file = dir + "K2100A-" + c.Rev + ".fw";
        ASSERT_TRUE(testrig::MakeModuleFirmware(
            {.Type = "K2100A", .Rev = c.Rev, .Build = c.Build, .System = "main", .Target = "LC"}, file));
        std::string why;
        ASSERT_EQ(m_Core->ChooseFile(kCap, TUpdateSystem::Main, file, why), 0) << why;
        // A file chosen by hand replaces the one in the module's row; a second row for the same
        // system would make this 2.
        ASSERT_EQ(RowsOf(kCap), 1U);
        EXPECT_EQ(m_Core->GetUpdateRows().front().FileRev, c.Rev);
        EXPECT_EQ(m_Core->GetUpdateRows().front().Relation, c.Want) << c.Rev;
    }
}

// ---- a module that is gone takes its rows and its selection with it ----

class GoneModules;

// One way for a module to go and come back. Both functions take the fixture as an argument because
// the cases are built before any fixture exists, and both return false when their step failed or
// timed out.
struct GoneCase {
    const char* Name;
    std::function<bool(GoneModules&)> Go;
    std::function<bool(GoneModules&)> Return;
    std::size_t CapRowsLeft; // the access point stays selected when only the mode-3 module left
};

// The case functions are lambdas outside the class, so the protected members they need are made
// public here.
class GoneModules : public Selection, public ::testing::WithParamInterface<GoneCase> {
public:
    MliftOperator& Core() { return *m_Core; }
    bool Sim(const std::string& command) { return m_Sim->ControlOk(command); }
    const Events& Seen() const { return m_Events; }
    using Selection::Until;
};

TEST_P(GoneModules, LoseTheirRowsAndAreNotSelectedWhenTheyComeBack) {
    ASSERT_EQ(m_Core->SelectModuleUpdate(kCap, true), 0);
    ASSERT_EQ(m_Core->SelectModuleUpdate(kMode3, true), 0);
    ASSERT_EQ(RowsOf(kMode3), 2U);
    // Kept to show below that the same object returns. Because it does, a selection stored in it
    // would come back with the module unless it was cleared when the module went.
    ZelFWModule* module = m_Core->FindModule(kMode3);
    ASSERT_NE(module, nullptr);

    ASSERT_TRUE(GetParam().Go(*this));
    EXPECT_EQ(RowsOf(kMode3), 0U);
    EXPECT_EQ(RowsOf(kCap), GetParam().CapRowsLeft);
    // With the access point's 2 rows left the run stays possible; with 0 rows it must be refused.
    EXPECT_EQ(m_Core->CanRunUpdate(), GetParam().CapRowsLeft > 0);

    ASSERT_TRUE(GetParam().Return(*this));
    ASSERT_EQ(m_Core->FindModule(kMode3), module); // the model keeps the object
    // Rebuilding the list would turn any selection that was left over into rows again.
    m_Core->BuildUpdateList();
    EXPECT_EQ(RowsOf(kMode3), 0U);
    EXPECT_FALSE(m_Core->IsSelectedForUpdate(kMode3, TUpdateSystem::Main));
    EXPECT_FALSE(m_Core->IsSelectedForUpdate(kMode3, TUpdateSystem::Resident));
    EXPECT_EQ(module->ModInfo & 0x7000, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, GoneModules,
    ::testing::Values(GoneCase{"ModuleLeaves",
                               [](GoneModules& g) {
                                   // Sent to its resident system, it stays away until power-cycled.
                                   return g.Sim("lab noreturn DE20000002 on") &&
                                          g.Sim("lab xfer DE20000002 resident") &&
                                          g.Until([&] { return g.Seen().RemovedModules > 0; });
                               },
                               [](GoneModules& g) {
                                   // The fault is lifted before the module is sent back, or it
                                   // would stay away again. A refused command ends the chain, so
                                   // the loop does not wait for an event that cannot come.
                                   return g.Sim("lab noreturn DE20000002 off") &&
                                          g.Sim("lab xfer DE20000002 main") &&
                                          g.Until([&] { return g.Seen().NewModules > 0; });
                               },
                               2},
                      GoneCase{"InstrumentDisconnected",
                               [](GoneModules& g) { return g.Core().Disconnect("lab") >= 0; },
                               [](GoneModules& g) { return g.Core().Connect("lab") >= 0; }, 0},
                      GoneCase{"LinkLost",
                               [](GoneModules& g) {
                                   return g.Sim("lab drop") &&
                                          g.Until([&] { return g.Seen().Disconnected > 0; });
                               },
                               // The instrument reconnects by itself.
                               [](GoneModules& g) {
                                   // The connection alone is not enough: the test looks the module
                                   // up right afterwards, so the wait also covers the time until
                                   // the core finds it.
                                   return g.Until([&] {
                                       return g.Core().IsConnected("lab") && g.Core().FindModule(kMode3);
                                   });
                               },
                               0}),
    [](const ::testing::TestParamInfo<GoneCase>& p) { return p.param.Name; });

// ---- an instrument added after start reads its settings as the ones made at start ----

struct SettingsCase {
    const char* Name;
    const char* TraceLevel;
    const char* Timeout;
    int WantTraceLevel;
    int WantTimeout;
};

// Selection's SetUp has already started the core and added two instruments, so settings written in
// the test body can only reach an instrument added later.
class LateInstrument : public Selection, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(LateInstrument, TakesTraceLevelAndTimeOutFromTheSettings) {
    ZelFWConfig* config = ZelFWConfig::Instance();
    ASSERT_EQ(config->WriteIniString(zelfwini::kSecGeneral, zelfwini::kKeyTraceLevel, GetParam().TraceLevel),
              0);
    ASSERT_EQ(
        config->WriteIniString(zelfwini::kSecGeneral, zelfwini::kKeyInstrumentTimeout, GetParam().Timeout),
        0);
    // The result and the snapshot are stored and checked only after the settings are restored. A
    // failed ASSERT leaves the test at once, and the configuration is shared by the whole process.
    const ZelFWResult added = m_Core->AddInstrument("late", "127.0.0.9");
    const TInstrumentSnapshot late = m_Core->Snapshot("late");
    // The next test starts from the defaults again.
    config->WriteIniString(zelfwini::kSecGeneral, zelfwini::kKeyTraceLevel, "3");
    config->WriteIniString(zelfwini::kSecGeneral, zelfwini::kKeyInstrumentTimeout, "5");
    ASSERT_GE(added, 0);
    ASSERT_EQ(late.Name, "late");
    EXPECT_EQ(late.TraceLevel, GetParam().WantTraceLevel);
    EXPECT_EQ(late.InstrumentTimeoutS, GetParam().WantTimeout);
}

// "Written" uses 2 and 9, which differ from the defaults 3 and 5, so falling back to the defaults
// cannot pass for reading. "Unreadable" gives a word and an empty text and expects exactly those
// defaults.
INSTANTIATE_TEST_SUITE_P(Settings, LateInstrument,
                         ::testing::Values(SettingsCase{"Written", "2", "9", 2, 9},
                                           SettingsCase{"Unreadable", "two", "", 3, 5}),
                         [](const ::testing::TestParamInfo<SettingsCase>& p) { return p.param.Name; });

} // namespace
