// The modules' command language, loaders, system transfers, CAN slaves and the control module, seen
// from outside through raw frames against the real tarvo-sim process.
#include "RawLink.hpp"
#include "simulator/FirmwareImage.hpp"
#include "simulator/SimProcess.hpp"

#include <cstdio>
#include <gtest/gtest.h>
#include <random>
#include <regex>
#include <thread>

using namespace simtest;
using tarvo::sim::SimProcess;

namespace {

// Drives one tarvo-sim process per test through the frames a host would send and checks the
// replies. The fixture starts the simulator on this scenario, connects to the instrument "lab" and
// sends a redcard before a unit is opened. Commands go out on a unit's socket and the reply comes
// back on the same one, while events, diagnostic lists and configuration changes arrive on sockets
// of their own. The simulator's control channel, reached through m_Sim, switches faults on and
// reads state without using the link under test. Expected values in the tests come from this
// scenario, so a change here has to be followed there.
const char* const kScenario = R"({"instruments": [
  {"name": "lab", "lan": {"address": "127.0.0.7"},
   "modules": [
     {"name": "K7730A", "serial": "M1", "target": "LC", "convertTo": ["K7731A"],
      "main": {"rev": "A.06.02", "build": "0412"}, "resident": {"rev": "A.02.01", "build": "0105"},
      "boardInfo": "main board C", "historyMain": [[100, "A.01.02"], [200, "A.01.05"]]},
     {"name": "K1311B", "serial": "M2", "target": "LC", "mode": 1, "itype": "XYZ", "system": "resident",
      "diagBuffers": ["REVS"], "main": {"rev": "B.02.10", "build": "0033"}, "resident": {"rev": "B.01.05", "build": "0012"}}],
   "slaves": [{"name": "G4212A", "serial": "C1", "target": "CAN", "main": {"rev": "D.01.03", "build": "0020"}}],
   "controlModule": {"product": "G1500A", "serial": "CM1", "revision": "1.04.00"},
   "timings": {"transferMs": 200, "canTransferMs": 200, "flashBytesPerSecond": 1000000, "controlRebootMs": 100}},
  {"name": "line", "serial": {"com": "COM9", "pacing": true},
   "modules": [{"name": "K1600A", "serial": "P1", "units": [{"name": "LOOP", "out": [1, 512], "in": [1, 512]}]}]}
]})";

// A host on a fresh simulator: one connection, units opened with generous read credits.
class SimCommands : public ::testing::Test {
protected:
    // Fatal assertions matter here: when one fails, googletest skips the test body, so no test
    // runs with a null m_Sim or an unconnected m_Link.
    void SetUp() override {
        std::string error;
        m_Sim = SimProcess::Start(kScenario, error);
        ASSERT_TRUE(m_Sim) << error;
        const auto* e = m_Sim->Find("lab");
        m_Link = std::make_unique<RawLink>(ConnectTcp(e->address, e->dataPort));
        ASSERT_TRUE(m_Link->Valid());
        ASSERT_TRUE(m_Link->Redcard());
    }

    // The open request carries 4 and the Grant adds 235 more. A refused open gives 0xFFFF, which
    // gets no grant and is handed back unchanged, so the caller has to compare with it before
    // using the socket.
    uint16_t Open(const std::string& name, const std::string& serial, const std::string& unit) {
        const uint16_t s = m_Link->Open(name, serial, unit, 4);
        if (s != 0xFFFF) {
            m_Link->Grant(s, 235);
        }
        return s;
    }

    // One command and its reply; waits for the write credit the command used to come back.
    std::string Command(uint16_t socket, const std::string& text) {
        std::string reply = m_Link->Command(socket, text);
        m_Link->WaitWriteTrigger(socket);
        return reply;
    }

    // Waits for a configuration change, then for the directory to hold (or lack) a module.
    bool WaitForModule(const std::string& name, bool slave, bool present) {
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < deadline) {
            bool found = false;
            // Matches the name from the entry's second byte together with the zero that ends it.
            // Without that zero "K7730A" would also match the entry of "K7730A-R", and a wait for
            // one system would be satisfied by the other.
            for (const auto& d : m_Link->Modules(slave)) {
                found = found || d.substr(1, name.size() + 1) == name + std::string(1, '\0');
            }
            if (found == present) {
                return true;
            }
            // The result is ignored on purpose: an event and a timeout both lead to another
            // reading of the directory, which alone decides. As the directory is read before the
            // first wait, a change that came earlier is not missed.
            std::string event;
            m_Link->Expect(m_Link->evt, event, 1000);
        }
        return false;
    }

    // Sends a whole image on LD, as credits allow.
    void Download(uint16_t ld, const std::string& image, size_t block = 4096) {
        // Waits for a credit before each block but the first, and once more after the last, so one
        // is in hand again on return and a second call can continue the same image. The image must
        // not be empty, since the final wait would then have no block to answer it. A failed
        // assertion leaves only this helper; the calling test goes on.
        bool first = true;
        for (size_t at = 0; at < image.size(); at += block) {
            if (!first) {
                ASSERT_TRUE(m_Link->WaitWriteTrigger(ld));
            }
            first = false;
            m_Link->SendFrame(ld, image.substr(at, block));
        }
        ASSERT_TRUE(m_Link->WaitWriteTrigger(ld));
    }

    // Polls the loader until it is idle or halted; returns the last "status,error" and every status seen.
    std::string WaitLoader(uint16_t in, std::string& seen) {
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        std::string last;
        while (Clock::now() < deadline) {
            std::string reply = Command(in, "LOAD:STAT?");
            // The expected prefix is 15 characters long, so "RA 0 LOAD:STAT 4,2" yields "4,2" and
            // adds '4' to seen. A refusal is returned whole, which makes the caller's comparison
            // fail with the reply in its message. After the deadline the last unfinished status
            // comes back and fails the same way. seen is appended to and not cleared.
            if (reply.rfind("RA 0 LOAD:STAT ", 0) != 0) {
                return reply;
            }
            last = reply.substr(15);
            seen += last.substr(0, 1);
            if (last[0] == '0' || last[0] == '4') {
                return last;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return last;
    }

    // Waits for the next event record on an EV unit.
    std::string Event(uint16_t ev) {
        std::string text;
        m_Link->Expect(ev, text, 10000);
        return text;
    }

    // Declared before m_Link, so that destruction in reverse order drops the connection first and
    // the simulator after it.
    std::unique_ptr<SimProcess> m_Sim;
    std::unique_ptr<RawLink> m_Link;
};

// One row of the table: the module to open, named as the directory shows it (with "-R" while the
// resident system runs), the command for its IN unit and the exact reply.
struct QueryCase {
    const char* module;
    const char* serial;
    const char* command;
    const char* reply;
};

class SimQueries : public SimCommands, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(SimQueries, AnswerWithTheCommandsHeaderAndValue) {
    const auto& c = GetParam();
    const uint16_t in = Open(c.module, c.serial, "IN");
    ASSERT_NE(in, 0xFFFF);
    EXPECT_EQ(Command(in, c.command), c.reply);
}

// An accepted command answers "RA 0", its header without the question mark, and the value; a
// refusal answers "RE", a number and the command. REV? reports the running system and AREV? the
// other one: M1 runs main and gives A.06.02 and A.02.01, while M2 starts in resident and gives
// B.01.05 and B.02.10. Spaces around a command are dropped but its case is kept in the reply, as "
// rev?  " shows. M2 refuses the list REVB because its diagBuffers name only REVS.
INSTANTIATE_TEST_SUITE_P(
    Table, SimQueries,
    ::testing::Values(QueryCase{"K7730A", "M1", "REV?", "RA 0 REV \"A.06.02\""},
                      QueryCase{"K7730A", "M1", "AREV?", "RA 0 AREV \"A.02.01\""},
                      QueryCase{"K7730A", "M1", "BLDN?", "RA 0 BLDN \"0412\""},
                      QueryCase{"K7730A", "M1", "ABLD?", "RA 0 ABLD \"0105\""},
                      QueryCase{"K7730A", "M1", "TRGT?", "RA 0 TRGT \"LC\""},
                      QueryCase{"K7730A", "M1", "OTYP?", "RA 0 OTYP \"K7730A\""},
                      QueryCase{"K7730A", "M1", "MOMO?", "RA 0 MOMO 0"},
                      QueryCase{"K7730A", "M1", "IDN", "RA 0 IDN"},
                      QueryCase{"K7730A", "M1", "~BID?", "RA 0 ~BID \"main board C\""},
                      QueryCase{"K7730A", "M1", "LOAD:STAT?", "RA 0 LOAD:STAT 0,0"},
                      QueryCase{"K7730A", "M1", "LOAD:BBID?", "RE 2 LOAD:BBID"},
                      QueryCase{"K7730A", "M1", "FOO?", "RE 1 FOO"},
                      QueryCase{"K7730A", "M1", "BOOT:XFER 7,1", "RE 3 BOOT:XFER 7,1"},
                      QueryCase{"K7730A", "M1", "  rev?  ", "RA 0 rev \"A.06.02\""},
                      QueryCase{"K1311B-R", "M2", "REV?", "RA 0 REV \"B.01.05\""},
                      QueryCase{"K1311B-R", "M2", "AREV?", "RA 0 AREV \"B.02.10\""},
                      QueryCase{"K1311B-R", "M2", "MOMO?", "RA 0 MOMO 1"},
                      QueryCase{"K1311B-R", "M2", "ITYP?", "RA 0 ITYP \"XYZ\""},
                      QueryCase{"K1311B-R", "M2", "~EVN 9000,3,9001", "RE 2 ~EVN 9000,3,9001"},
                      QueryCase{"K1311B-R", "M2", "DIAG:LIST \"REVB\"", "RE 3 DIAG:LIST \"REVB\""}),
    [](const auto& p) { return "Case" + std::to_string(p.index); });

TEST_F(SimCommands, CompoundLinesAnswerForTheirLastCommand) {
    const uint16_t in = Open("K7730A", "M1", "IN");
    // The write has no reply of its own. That it ran shows in the query's answer, which returns
    // the record just stored. The record holds a file name, a size in hex (0x000493e0 is 300000)
    // and the slot for the data.
    EXPECT_EQ(
        Command(
            in,
            "FILE:DATA \"*UPDATE*\",\"9000\",\"FW.BIN,0x000493e0,9010\";FILE:DATA? \"*UPDATE*\",\"9000\""),
        "RA 0 FILE:DATA \"*UPDATE*\",\"9000\",\"FW.BIN,0x000493e0,9010\"");
    // The delete names no slot, yet slot 9000 is gone afterwards and reading it is refused with 4.
    EXPECT_EQ(Command(in, "FILE:DATA:DEL \"*UPDATE*\""), "RA 0 FILE:DATA:DEL \"*UPDATE*\"");
    EXPECT_EQ(Command(in, "FILE:DATA? \"*UPDATE*\",\"9000\""), "RE 4 FILE:DATA \"*UPDATE*\",\"9000\"");
    // A refused first command stops the line; the reply still names the last command.
    EXPECT_EQ(Command(in, "TYPE \"K9999A\";BOOT:RSET 0"), "RE 3 BOOT:RSET 0");
}

TEST_F(SimCommands, RefusalsCanBeSwitchedAtRunTime) {
    const uint16_t in = Open("K7730A", "M1", "IN");
    // The switch hits just the command named: REV? is refused with 9 while BLDN? on the same
    // socket still answers. "off" brings the normal reply back without reopening the unit.
    ASSERT_EQ(m_Sim->Control("lab refuse M1 REV?"), "ok refuse REV?");
    EXPECT_EQ(Command(in, "REV?"), "RE 9 REV");
    EXPECT_EQ(Command(in, "BLDN?"), "RA 0 BLDN \"0412\"");
    ASSERT_EQ(m_Sim->Control("lab refuse M1 off"), "ok refuse off");
    EXPECT_EQ(Command(in, "REV?"), "RA 0 REV \"A.06.02\"");
}

TEST_F(SimCommands, EventChannelAnnouncesItselfAndDiagnosticListsArriveOnDI) {
    const uint16_t ev = Open("K7730A", "M1", "EV");
    ASSERT_NE(ev, 0xFFFF);
    // The announcement is read off first, since it arrives without any command. Its middle number
    // varies, so only the form is checked.
    EXPECT_TRUE(std::regex_match(Event(ev), std::regex("EC 10,[0-9]+,0")));
    const uint16_t di = Open("K7730A", "M1", "DI");
    const uint16_t in = Open("K7730A", "M1", "IN");
    EXPECT_EQ(Command(in, "DIAG:LIST \"REVB\""), "RA 0 DIAG:LIST \"REVB\"");
    std::string list;
    ASSERT_TRUE(m_Link->Expect(di, list));
    // The two lines are the historyMain entries of the scenario, in their order, after a header
    // with the buffer's name and the count 2. The reply on IN only confirms the command; the list
    // itself comes on DI, which is therefore opened beforehand.
    EXPECT_EQ(list, "DIX:LST REVB,2\n100,A.01.02\n200,A.01.05\n");
    EXPECT_EQ(Command(in, "DIAG:LIST \"REVS\""), "RA 0 DIAG:LIST \"REVS\"");
    ASSERT_TRUE(m_Link->Expect(di, list));
    // The scenario gives no history for the resident system, yet one entry is expected: its
    // present revision A.02.01. The number before the comma is not fixed, so only the 15
    // characters of the header line and the end of the entry are compared.
    EXPECT_EQ(list.substr(0, 15), "DIX:LST REVS,1\n");
    EXPECT_NE(list.find(",A.02.01\n"), std::string::npos);
}

TEST_F(SimCommands, SystemTransferChangesTheIdentifierBothWays) {
    const uint16_t in = Open("K7730A", "M1", "IN");
    // The second argument picks the system: 1 leads to resident, 0 back to main. The module leaves
    // the directory and returns under the other name, so the test waits for that name and opens a
    // new IN unit before it asks again. REV? and AREV? have then changed places.
    EXPECT_EQ(Command(in, "BOOT:XFER 2,1"), "RA 0 BOOT:XFER 2,1");
    ASSERT_TRUE(WaitForModule("K7730A-R", false, true));
    const uint16_t rin = Open("K7730A-R", "M1", "IN");
    ASSERT_NE(rin, 0xFFFF);
    EXPECT_EQ(Command(rin, "REV?"), "RA 0 REV \"A.02.01\"");
    EXPECT_EQ(Command(rin, "AREV?"), "RA 0 AREV \"A.06.02\"");
    // The unit of the module's earlier stay is gone: the open-socket list no longer names it.
    const std::string list = m_Link->Config("\x17");
    EXPECT_EQ(list.find(BE16(in)), std::string::npos);
    EXPECT_EQ(Command(rin, "BOOT:XFER 2,0"), "RA 0 BOOT:XFER 2,0");
    ASSERT_TRUE(WaitForModule("K7730A", false, true));
    EXPECT_EQ(m_Sim->Control("lab list"), "ok K7730A:M1 K1311B-R:M2 G4212A:C1");
}

TEST_F(SimCommands, ModuleThatNeverComesBack) {
    ASSERT_EQ(m_Sim->Control("lab noreturn M1 on"), "ok noreturn on");
    const uint16_t in = Open("K7730A", "M1", "IN");
    EXPECT_EQ(Command(in, "BOOT:XFER 2,1"), "RA 0 BOOT:XFER 2,1");
    // This wait looks for the exact name "K7730A" and would not notice a return as "K7730A-R". The
    // control channel's list below rules that out too, after 600 ms against a transferMs of 200.
    ASSERT_TRUE(WaitForModule("K7730A", false, false));
    // Three times the transfer time later it is still away.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(m_Sim->Control("lab list"), "ok K1311B-R:M2 G4212A:C1");
    // Power-cycled it is back at once, in the system asked for.
    EXPECT_EQ(m_Sim->Control("lab xfer M1 resident"), "ok xfer resident");
    EXPECT_EQ(m_Sim->Control("lab list"), "ok K7730A-R:M1 K1311B-R:M2 G4212A:C1");
}

TEST_F(SimCommands, TypeConversionRestartsTheModuleUnderItsNewType) {
    const uint16_t in = Open("K7730A", "M1", "IN");
    // K7731A is accepted because the module's convertTo lists it; K9999A, which is not listed, is
    // refused in the test of compound lines. The directory shows the new name after the restart
    // that BOOT:RSET 0 asks for, while OTYP? keeps naming the original type.
    EXPECT_EQ(Command(in, "TYPE \"K7731A\";BOOT:RSET 0"), "RA 0 BOOT:RSET 0");
    ASSERT_TRUE(WaitForModule("K7731A", false, true));
    const uint16_t in2 = Open("K7731A", "M1", "IN");
    EXPECT_EQ(Command(in2, "OTYP?"), "RA 0 OTYP \"K7730A\"");
    // Back to the original type is always allowed.
    EXPECT_EQ(Command(in2, "TYPE \"K7730A\""), "RA 0 TYPE \"K7730A\"");
}

TEST_F(SimCommands, DownloadChangesTheRevisionOfTheSystemWritten) {
    const uint16_t in = Open("K7730A", "M1", "IN");
    const uint16_t ld = Open("K7730A", "M1", "LD");
    ASSERT_NE(ld, 0xFFFF);
    tarvo::sim::ModuleImageSpec spec;
    spec.system = "RESIDENT";
    // Two type names of six characters stand back to back. The module takes the image because its
    // own type is among them; an image for K1311B alone ends in 4,7 in the table of loader errors.
    spec.types = "K1311BK7730A";
    spec.rev = "A.02.02";
    spec.build = "0106";
    spec.target = "LC";
    spec.payloadSize = 20000;
    EXPECT_EQ(Command(in, "LOAD:RSET"), "RA 0 LOAD:RSET");
    Download(ld, tarvo::sim::BuildModuleImage(spec));
    std::string seen;
    // The resident system is written while main runs, so the new revision shows under AREV? and
    // ABLD? at once, without a restart. REV? must stay as it was, which proves that the other
    // system was left alone.
    EXPECT_EQ(WaitLoader(in, seen), "0,0");
    EXPECT_EQ(Command(in, "AREV?"), "RA 0 AREV \"A.02.02\"");
    EXPECT_EQ(Command(in, "ABLD?"), "RA 0 ABLD \"0106\"");
    EXPECT_EQ(Command(in, "REV?"), "RA 0 REV \"A.06.02\"");
    EXPECT_NE(m_Sim->Control("lab show M1").find("resident=A.02.02/0106"), std::string::npos);
}

TEST_F(SimCommands, LoaderReportsReceivingThenBusyWhileFlashing) {
    // Slowed to a tenth of the scenario's 1000000 bytes per second. 100000 bytes then take about a
    // second, long enough for polls 20 ms apart to catch the busy status 3.
    ASSERT_EQ(m_Sim->Control("lab flashrate M1 100000"), "ok flashrate 100000");
    const uint16_t in = Open("K7730A", "M1", "IN");
    const uint16_t ld = Open("K7730A", "M1", "LD");
    tarvo::sim::ModuleImageSpec spec;
    spec.system = "RESIDENT";
    spec.types = "K7730A";
    spec.rev = "A.02.03";
    spec.target = "LC";
    spec.payloadSize = 100000; // one second of flashing
    const std::string image = tarvo::sim::BuildModuleImage(spec);
    EXPECT_EQ(Command(in, "LOAD:RSET"), "RA 0 LOAD:RSET");
    // Only the first 4096 bytes go out, so the loader has to report 2, still receiving. The second
    // call carries on at byte 4096 of the same image, with no reset between, since this is one
    // download.
    Download(ld, image.substr(0, 4096));
    EXPECT_EQ(Command(in, "LOAD:STAT?"), "RA 0 LOAD:STAT 2,0");
    Download(ld, image.substr(4096));
    std::string seen;
    EXPECT_EQ(WaitLoader(in, seen), "0,0");
    EXPECT_NE(seen.find('3'), std::string::npos) << seen;
}

// One image the loader must turn down and the "status,error" it has to end with. name becomes part
// of the test's name, so it must be unique and made of letters, digits or underscores.
struct LoaderErrorCase {
    const char* name;
    const char* system;
    const char* types;
    const char* target;
    bool corrupt;
    const char* expected;
};

class SimLoaderErrors : public SimCommands, public ::testing::WithParamInterface<LoaderErrorCase> {};

TEST_P(SimLoaderErrors, CheckWhatArrives) {
    const auto& c = GetParam();
    const uint16_t in = Open("K7730A", "M1", "IN");
    const uint16_t ld = Open("K7730A", "M1", "LD");
    tarvo::sim::ModuleImageSpec spec;
    spec.system = c.system;
    spec.types = c.types;
    spec.rev = "A.09.00";
    spec.target = c.target;
    spec.corrupt = c.corrupt;
    spec.payloadSize = 9000;
    EXPECT_EQ(Command(in, "LOAD:RSET"), "RA 0 LOAD:RSET");
    Download(ld, tarvo::sim::BuildModuleImage(spec));
    std::string seen;
    // Each case ends halted in status 4, and the number after the comma tells why. Reading AREV?
    // afterwards matters as much as the error: A.09.00 must not have replaced A.02.01.
    EXPECT_EQ(WaitLoader(in, seen), c.expected);
    EXPECT_EQ(Command(in, "AREV?"), "RA 0 AREV \"A.02.01\"") << "nothing was written";
    // A reset clears the error for the next attempt.
    EXPECT_EQ(Command(in, "LOAD:RSET"), "RA 0 LOAD:RSET");
    EXPECT_EQ(Command(in, "LOAD:STAT?"), "RA 0 LOAD:STAT 0,0");
}

// The rows vary the image while the module stays the same: an LC module running main. A corrupt
// image gives 2, a foreign type 7, target GC instead of LC gives 8, and a main image while main is
// running gives 4.
INSTANTIATE_TEST_SUITE_P(
    Table, SimLoaderErrors,
    ::testing::Values(LoaderErrorCase{"verification", "RESIDENT", "K7730A", "LC", true, "4,2"},
                      LoaderErrorCase{"moduleType", "RESIDENT", "K1311B", "LC", false, "4,7"},
                      LoaderErrorCase{"incompatible", "RESIDENT", "K7730A", "GC", false, "4,8"},
                      LoaderErrorCase{"mainWhileMainRuns", "MAIN", "K7730A", "LC", false, "4,4"},
                      LoaderErrorCase{"noSystemFlag", "", "K7730A", "LC", false, "4,6"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(SimCommands, LoaderErrorsOfGarbageAndOfTheFaultSwitch) {
    const uint16_t in = Open("K7730A", "M1", "IN");
    const uint16_t ld = Open("K7730A", "M1", "LD");
    EXPECT_EQ(Command(in, "LOAD:RSET"), "RA 0 LOAD:RSET");
    Download(ld, "this is no firmware");
    std::string seen;
    EXPECT_EQ(WaitLoader(in, seen), "4,10");
    // The image that follows suits the module and would load by itself, so the 4,3 at the end can
    // come only from this switch. The loader is reset before it because the text sent above left
    // it halted with 4,10.
    ASSERT_EQ(m_Sim->Control("lab loadererror M1 3"), "ok loadererror 3");
    tarvo::sim::ModuleImageSpec spec;
    spec.system = "RESIDENT";
    spec.types = "K7730A";
    spec.rev = "A.02.09";
    spec.target = "LC";
    EXPECT_EQ(Command(in, "LOAD:RSET"), "RA 0 LOAD:RSET");
    Download(ld, tarvo::sim::BuildModuleImage(spec));
    EXPECT_EQ(WaitLoader(in, seen), "4,3");
}

TEST_F(SimCommands, CanSlaveUpdateThroughTheAccessPoint) {
    const uint16_t cs = Open("G4212A", "C1", "CS_IO");
    ASSERT_NE(cs, 0xFFFF);
    std::string text;
    // Announcement, ready message and replies share this one socket. Both messages are read off
    // before the first command, so that they are not taken for its reply; the same is done after
    // the slave returns. Commands here start with IN and replies with INRA.
    ASSERT_TRUE(m_Link->Expect(cs, text));
    EXPECT_EQ(text.substr(0, 6), "EC 10,");
    ASSERT_TRUE(m_Link->Expect(cs, text));
    EXPECT_EQ(text, "INRA 0 READY");
    EXPECT_EQ(Command(cs, "INREV?"), "INRA 0 REV \"D.01.03\"");
    EXPECT_EQ(Command(cs, "INXFER"), "INRA 0 XFER");
    ASSERT_TRUE(WaitForModule("G4212A", true, false));

    const uint16_t in = Open("K7730A", "M1", "IN");
    const uint16_t ld = Open("K7730A", "M1", "LD");
    // The slave shows up behind the access point once it has restarted in its boot system.
    std::string bbid;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    // LOAD:BBID? is refused as long as no slave waits behind the module, so the loop asks again
    // until a reply starts with RA. The answer names the slave by its serial C1 and by the type
    // "G4212-01", not by its directory name.
    while ((bbid = Command(in, "LOAD:BBID?")).rfind("RA", 0) != 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(bbid, "RA 0 LOAD:BBID TYPE \"G4212-01\",SER \"C1\"");

    tarvo::sim::ModuleImageSpec spec;
    // The image goes to the LD unit of M1, an LC module, yet carries system SLAVE and target CAN,
    // because M1 only passes it on to the slave behind it.
    spec.system = "SLAVE";
    spec.types = "G4212A";
    spec.rev = "D.01.04";
    spec.build = "0021";
    spec.target = "CAN";
    spec.payloadSize = 5000;
    EXPECT_EQ(Command(in, "LOAD:RSET"), "RA 0 LOAD:RSET");
    Download(ld, tarvo::sim::BuildModuleImage(spec), 1024);
    std::string seen;
    EXPECT_EQ(WaitLoader(in, seen), "0,0");
    // Sends the slave back to its normal system, where it appears among the slaves again. With
    // nothing left behind the module, LOAD:BBID? and a second LOAD:BXFR are both refused with 2.
    EXPECT_EQ(Command(in, "LOAD:BXFR"), "RA 0 LOAD:BXFR");
    ASSERT_TRUE(WaitForModule("G4212A", true, true));
    const uint16_t cs2 = Open("G4212A", "C1", "CS_IO");
    ASSERT_TRUE(m_Link->Expect(cs2, text));
    ASSERT_TRUE(m_Link->Expect(cs2, text));
    EXPECT_EQ(Command(cs2, "INREV?"), "INRA 0 REV \"D.01.04\"");
    EXPECT_EQ(Command(in, "LOAD:BBID?"), "RE 2 LOAD:BBID");
    EXPECT_EQ(Command(in, "LOAD:BXFR"), "RE 2 LOAD:BXFR");
}

TEST_F(SimCommands, ControlModuleUpdateOverTheExchangeFile) {
    const uint16_t ev = Open("K7730A", "M1", "EV");
    ASSERT_TRUE(std::regex_match(Event(ev), std::regex("EC 10,[0-9]+,0")));
    const uint16_t in = Open("K7730A", "M1", "IN");
    const std::regex v("EV 9001,[0-9]+,(-?[0-9]+)");
    // Runs one request of the update dialogue. The command reply only says that the module took
    // the line; the control module's answer is the last number of the EV 9001 event, so "EV
    // 9001,57,10" gives "10". A refused command returns before waiting for an event that would not
    // come. Failures come back as text that equals no expected number and shows up in the
    // assertion.
    auto step = [&](const std::string& command) -> std::string {
        const std::string reply = Command(in, command);
        if (reply.rfind("RA 0 ", 0) != 0) {
            return "refused: " + reply;
        }
        std::smatch m;
        const std::string event = Event(ev);
        return std::regex_match(event, m, v) ? m[1].str() : "event: " + event;
    };
    auto read9001 = [&]() {
        const std::string reply = Command(in, "FILE:DATA? \"*UPDATE*\",\"9001\"");
        const auto comma = reply.rfind(',');
        // The reply ends in a comma and the quoted value. comma + 2 skips the comma and the
        // opening quote, and the length leaves out the closing one, so ...,"G1500A" gives G1500A.
        // This works only for values without a comma.
        return reply.substr(comma + 2, reply.size() - comma - 3);
    };
    EXPECT_EQ(step("~EVN 9000,3,9001"), "9001");
    // Requests 1 and 3 put the product and the revision into slot 9001, so the slot is read after
    // the event has confirmed the request.
    EXPECT_EQ(step("~EVN 9000,3,1"), "1");
    EXPECT_EQ(read9001(), "G1500A");
    EXPECT_EQ(step("~EVN 9000,3,3"), "3");
    EXPECT_EQ(read9001(), "1.04.00");

    const std::string image = tarvo::sim::BuildControlImage({"G1500A", "1.05.00", 2000, false});
    char record[64];
    // The size is that of the binary image, not of the longer Base64 text that is sent, written as
    // eight hex digits. 9010 names the slot the pieces are written to below.
    std::snprintf(record, sizeof(record), "FW.BIN,0x%08lx,9010", static_cast<unsigned long>(image.size()));
    EXPECT_EQ(step("FILE:DATA:DEL \"*UPDATE*\";FILE:DATA \"*UPDATE*\",\"9000\",\"" + std::string(record) +
                   "\";~EVN 9000,3,10"),
              "10");
    const std::string text = tarvo::sim::Base64Encode(image);
    // 243 is no multiple of 4, so a piece ends inside a Base64 group (60 groups and 3 characters)
    // and the receiver has to join the pieces across their borders. They all use slot 9010, so the
    // next is written only after the event for the last one has come.
    for (size_t at = 0; at < text.size(); at += 243) {
        ASSERT_EQ(step("FILE:DATA \"*UPDATE*\",\"9010\",\"" + text.substr(at, 243) + "\";~EVN 9000,3,11"),
                  "11")
            << at;
    }
    EXPECT_EQ(step("~EVN 9000,3,12"), "12");
    // Sent with Command and not with step, as no event is awaited for the reboot. The loop below
    // then asks for the revision until the control module answers 3 again.
    EXPECT_EQ(Command(in, "~EVN 9000,3,20"), "RA 0 ~EVN 9000,3,20");
    // While it reboots the control module does not answer; then it runs the new firmware.
    std::string reply;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while ((reply = step("~EVN 9000,3,3")) != "3" && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(reply, "3");
    EXPECT_EQ(read9001(), "1.05.00");
    EXPECT_EQ(m_Sim->Control("lab control"), "ok product=G1500A serial=CM1 revision=1.05.00");
}

TEST_F(SimCommands, ControlModuleRejectsFirmwareOfAnotherProduct) {
    const uint16_t ev = Open("K7730A", "M1", "EV");
    Event(ev);
    const uint16_t in = Open("K7730A", "M1", "IN");
    const std::string image = tarvo::sim::BuildControlImage({"G9999A", "9.0", 100, false});
    char record[64];
    std::snprintf(record, sizeof(record), "X.BIN,0x%08lx,9010", static_cast<unsigned long>(image.size()));
    EXPECT_EQ(Command(in, "FILE:DATA \"*UPDATE*\",\"9000\",\"" + std::string(record) + "\";~EVN 9000,3,10"),
              "RA 0 ~EVN 9000,3,10");
    EXPECT_EQ(Event(ev).substr(0, 8), "EV 9001,");
    const std::string text = tarvo::sim::Base64Encode(image);
    for (size_t at = 0; at < text.size(); at += 243) {
        EXPECT_EQ(
            Command(in, "FILE:DATA \"*UPDATE*\",\"9010\",\"" + text.substr(at, 243) + "\";~EVN 9000,3,11"),
            "RA 0 ~EVN 9000,3,11");
        EXPECT_EQ(Event(ev).substr(0, 8), "EV 9001,");
    }
    // The foreign product is turned down only here: every piece before it was accepted, and even
    // this command answers RA 0. The refusal is the last number of the event, -10. That also ends
    // the transfer, so finishing a second time gives -2.
    EXPECT_EQ(Command(in, "~EVN 9000,3,12"), "RA 0 ~EVN 9000,3,12");
    const std::string event = Event(ev);
    EXPECT_EQ(event.substr(event.rfind(',') + 1), "-10");
    // Finishing again without a transfer in progress.
    EXPECT_EQ(Command(in, "~EVN 9000,3,12"), "RA 0 ~EVN 9000,3,12");
    const std::string again = Event(ev);
    EXPECT_EQ(again.substr(again.rfind(',') + 1), "-2");
}

TEST_F(SimCommands, PacedSerialLineStillCarriesEveryByte) {
    const auto* e = m_Sim->Find("line");
    // A second link, to the serial instrument of the same simulator. The fixture's m_Link stays
    // connected to "lab", so this one needs its own redcard and its own grant.
    RawLink link(OpenSerial(e->ptyPath));
    ASSERT_TRUE(link.Valid());
    ASSERT_TRUE(link.Redcard());
    ASSERT_EQ(link.Modules(false).size(), 1u);
    const uint16_t loop = link.Open("K1600A", "P1", "LOOP");
    link.Grant(loop, 235);
    std::string payload;
    for (int i = 0; i < 500; ++i) {
        // The values fall from 255 to 0, wrap around and end at 12. The 500 bytes thus contain
        // every byte value, so a line that swallowed or changed a control character would show,
        // and they stay within the unit's limit of 512.
        payload.push_back(static_cast<char>(255 - i));
    }
    EXPECT_EQ(link.Command(loop, payload, 20000), payload);
}

TEST_F(SimCommands, SurvivesRandomFramesAndKeepsServing) {
    // The fixed seed gives the same frames on each run, so a failure can be repeated.
    std::mt19937 rng(1234);
    const uint16_t in = Open("K7730A", "M1", "IN");
    // Besides the link's own sockets and an open unit, the junk goes to 0xFFFF, the value of a
    // refused open, and to 0x7777, which this test never opened.
    std::vector<uint16_t> sockets = {m_Link->cfg, m_Link->opn, m_Link->evt, in, 0xFFFF, 0x7777};
    for (int i = 0; i < 300; ++i) {
        std::string payload(1 + rng() % 64, '\0');
        for (auto& b : payload) {
            b = static_cast<char>(rng() & 0xFF);
        }
        if (i % 3 == 0) {
            payload[0] =
                static_cast<char>(rng() % 0x20); // a request type the instrument knows, with junk after it
        }
        m_Link->SendFrame(sockets[rng() % sockets.size()], payload);
    }
    // Asked over the control channel, so it shows that the process lives even if the junk has left
    // the link unusable.
    EXPECT_EQ(m_Sim->Control("ping"), "ok pong");
    // Whatever the junk did to the link, a new redcard starts it afresh.
    ASSERT_TRUE(m_Link->Redcard());
    EXPECT_EQ(m_Link->Modules(false).size(), 2u);
    const uint16_t in2 = Open("K7730A", "M1", "IN");
    EXPECT_EQ(Command(in2, "REV?"), "RA 0 REV \"A.06.02\"");
}

} // namespace
