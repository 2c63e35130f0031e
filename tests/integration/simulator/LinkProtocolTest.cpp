// The simulator's link side, seen from outside: raw telnet lines and raw frames against the real
// tarvo-sim process.
#include "RawLink.hpp"
#include "simulator/SimProcess.hpp"

#include <gtest/gtest.h>
#include <thread>

using namespace simtest;
using tarvo::sim::SimProcess;

namespace {

// The LAN instruments share their port numbers and differ only by loopback address, so a new entry
// needs an address of its own. Each entry carries the variation that some test relies on: short
// heartbeat, old redcard and socket list, refused set-up line, serial line, no telnet. Changes to
// names, serials or buffer counts show up as literal bytes in the tests below.
const char* const kScenario = R"({"instruments": [
  {"name": "alpha", "lan": {"address": "127.0.0.2"},
   "modules": [{"name": "K7730A", "serial": "A1", "target": "LC"}, {"name": "K1311B", "serial": "A2", "mode": 3}],
   "slaves": [{"name": "G4212A", "serial": "S1"}],
   "timings": {"heartbeatMs": 300}},
  {"name": "beta", "lan": {"address": "127.0.0.3", "greeting": false}, "redcard": "old", "socketList": "old",
   "slaveList": false, "modules": [{"name": "K7820A", "serial": "B1"}]},
  {"name": "gamma", "lan": {"address": "127.0.0.4", "refuseSetupLine": "buffer-packing: off"}, "modules": []},
  {"name": "delta", "serial": {"com": "COM7"},
   "modules": [{"name": "K1600A", "serial": "D1",
                "units": [{"name": "IN", "out": [1, 512], "in": [1, 512]}, {"name": "LOOP", "out": [2, 1024], "in": [3, 1024]},
                          {"name": "SINK", "out": [1, 16], "in": [2, 4096]}]}]},
  {"name": "epsilon", "lan": {"address": "127.0.0.5"},
   "modules": [{"name": "K7730A", "serial": "E1"}, {"name": "K1311B", "serial": "E2"}]},
  {"name": "zeta", "lan": {"address": "127.0.0.6", "telnet": false}, "modules": [{"name": "K7730A", "serial": "Z1"}]}
]})";

// One simulator process serves the whole suite, and nothing restarts it between tests, so a change
// made through Control can still be there for the next test. Each test opens its own link and
// closes it on leaving, which matters because an instrument serves one host at a time.
class SimLink : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string error;
        // Ownership leaves the unique_ptr here, and TearDownTestSuite deletes the process. A
        // failed start leaves the pointer null.
        s_Sim = SimProcess::Start(kScenario, error).release();
        ASSERT_NE(s_Sim, nullptr) << error;
    }
    static void TearDownTestSuite() {
        delete s_Sim;
        // The derived parameterised suite uses the same static pointer and starts its own process,
        // so no stale pointer may remain after the delete.
        s_Sim = nullptr;
    }
    // A fatal failure in SetUpTestSuite does not stop the tests from being run. This check fails
    // each of them cleanly before its body uses the null pointer.
    void SetUp() override { ASSERT_NE(s_Sim, nullptr); }

    // Connects to the data port but sends nothing yet. An unknown name gives null, while a failed
    // connection gives a link that is not Valid(), so callers have to check both.
    static std::unique_ptr<RawLink> Lan(const std::string& name) {
        const auto* e = s_Sim->Find(name);
        if (e == nullptr) {
            return nullptr;
        }
        return std::make_unique<RawLink>(ConnectTcp(e->address, e->dataPort));
    }
    // Goes one step further than Lan and completes the redcard exchange. Any failure on the way
    // becomes null, so one ASSERT in the test covers name, connection and answer.
    static std::unique_ptr<RawLink> Linked(const std::string& name) {
        auto link = Lan(name);
        if (!link || !link->Valid() || !link->Redcard()) {
            return nullptr;
        }
        return link;
    }

    // Null before the suite starts, after it ends and when the process could not start.
    static SimProcess* s_Sim;
};

SimProcess* SimLink::s_Sim = nullptr;

TEST_F(SimLink, ReportsEveryInstrumentWithItsEndpoint) {
    ASSERT_EQ(s_Sim->Instruments().size(), 6u);
    const auto* alpha = s_Sim->Find("alpha");
    const auto* beta = s_Sim->Find("beta");
    const auto* delta = s_Sim->Find("delta");
    ASSERT_TRUE(alpha && beta && delta);
    EXPECT_TRUE(alpha->lan);
    EXPECT_EQ(alpha->address, "127.0.0.2");
    // Instruments are told apart by address alone, so both ports have to be the same for all LAN
    // instruments.
    EXPECT_EQ(alpha->dataPort, beta->dataPort);
    EXPECT_EQ(alpha->setupPort, beta->setupPort);
    EXPECT_NE(alpha->dataPort, alpha->setupPort);
    EXPECT_FALSE(delta->lan);
    EXPECT_EQ(delta->com, "COM7");
    // Only the serial instrument appears in the map, as the COM name and the path of its
    // pseudo-terminal.
    EXPECT_EQ(s_Sim->SerialMap(), "COM7=" + delta->ptyPath);
}

TEST_F(SimLink, CardSetUpAnswersEachLineWithThePrompt) {
    const auto* e = s_Sim->Find("alpha");
    const int fd = ConnectTcp(e->address, e->setupPort);
    ASSERT_GE(fd, 0);
    EXPECT_NE(ReadFor(fd, 10000, "> ").find("HP JetDirect"), std::string::npos);
    for (const std::string line : {"\n\n", "write-mode: eoi_push\n", "buffer-packing: off\n"}) {
        ASSERT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        // The answer has to be the bare prompt. Comparing the whole text, and not just its end,
        // catches an error message in front of it.
        EXPECT_EQ(ReadFor(fd, 10000, "> "), "> ") << line;
    }
    ASSERT_EQ(write(fd, "quit\n", 5), 5);
    // The card ends the session after "quit": the read sees the end of the stream.
    std::string rest = ReadFor(fd, 10000);
    char c = 0;
    // A result of 0 means an orderly end of the stream; a reset connection would give -1 instead.
    EXPECT_EQ(read(fd, &c, 1), 0);
    close(fd);
}

TEST_F(SimLink, GreetingWithoutTheCardName) {
    const auto* e = s_Sim->Find("beta");
    const int fd = ConnectTcp(e->address, e->setupPort);
    ASSERT_GE(fd, 0);
    const std::string greeting = ReadFor(fd, 10000, "> ");
    EXPECT_EQ(greeting.find("HP JetDirect"), std::string::npos);
    // Without the card name the greeting still has to end in the prompt, since that is what a host
    // waits for.
    EXPECT_EQ(greeting.substr(greeting.size() - 2), "> ");
    close(fd);
}

TEST_F(SimLink, RefusedSetUpLineIsNotAnsweredWithThePlainPrompt) {
    const auto* e = s_Sim->Find("gamma");
    const int fd = ConnectTcp(e->address, e->setupPort);
    ASSERT_GE(fd, 0);
    ReadFor(fd, 10000, "> ");
    ASSERT_EQ(write(fd, "write-mode: eoi_push\n", 21), 21);
    // The first line is accepted as usual, which shows that the refusal belongs to the configured
    // line and not to the whole session.
    EXPECT_EQ(ReadFor(fd, 10000, "> "), "> ");
    ASSERT_EQ(write(fd, "buffer-packing: off\n", 20), 20);
    const std::string reply = ReadFor(fd, 10000, "> ");
    // A refusal still ends in the prompt, but with text around it. A host can therefore not take
    // the mere arrival of a prompt as consent.
    EXPECT_NE(reply, "> ");
    EXPECT_NE(reply.find("> "), std::string::npos);
    close(fd);
}

TEST_F(SimLink, InstrumentWithoutSetUpPortRefusesTheConnection) {
    const auto* e = s_Sim->Find("zeta");
    // ConnectTcp gives -1 when nothing accepts the connection, so this instrument offers no set-up
    // port although its data port exists.
    EXPECT_LT(ConnectTcp(e->address, e->setupPort), 0);
}

// The three socket numbers are compared only for the eight-byte form; with the two-byte form they
// just document the defaults.
struct RedcardCase {
    const char* instrument;
    size_t payloadSize;
    uint16_t cfg;
    uint16_t evt;
    uint16_t opn;
};

// Inherits the static set-up of SimLink as well, so this suite runs against a simulator process of
// its own.
class SimRedcard : public SimLink, public ::testing::WithParamInterface<RedcardCase> {};

TEST_P(SimRedcard, AnswersTheRequestInItsForm) {
    const auto& c = GetParam();
    auto link = Lan(c.instrument);
    ASSERT_TRUE(link && link->Valid());
    // Bytes before the request are line noise for the instrument.
    ASSERT_TRUE(link->Redcard(std::string("\x13\x37\x00\x05", 4)));
    // Eight bytes are the two-byte marker and three socket numbers of two bytes each; two bytes
    // are the marker alone.
    EXPECT_EQ(link->redcard.size(), c.payloadSize);
    // In the short form RawLink fills in 0, 1 and 2 by itself, so comparing them would only test
    // the helper.
    if (c.payloadSize == 8) {
        EXPECT_EQ(link->cfg, c.cfg);
        EXPECT_EQ(link->evt, c.evt);
        EXPECT_EQ(link->opn, c.opn);
    }
    // The fixed units work with the sockets the redcard named.
    std::vector<std::string> modules = link->Modules(false);
    EXPECT_FALSE(modules.empty());
}

// The last argument turns the instrument name into the suffix of the test name. It may hold only
// letters, digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Forms, SimRedcard,
                         ::testing::Values(RedcardCase{"alpha", 8, 0x0100, 0x0101, 0x0102},
                                           RedcardCase{"beta", 2, 0, 1, 2}),
                         [](const auto& p) { return std::string(p.param.instrument); });

TEST_F(SimLink, DirectoryListsMainAndSlaveModulesAndTheirUnits) {
    auto link = Linked("alpha");
    ASSERT_TRUE(link);
    uint16_t end = 0;
    const auto modules = link->Modules(false, &end);
    ASSERT_EQ(modules.size(), 2u);
    // The first byte repeats the type of the request: 0x01 for the first main module, 0x02 for the
    // next ones. The slave list starts with 0x12 in the same way.
    EXPECT_EQ(modules[0], "\x01" + Texts({"K7730A", "A1"}));
    EXPECT_EQ(modules[1], "\x02" + Texts({"K1311B", "A2"}));
    // Code 8 closes a module list that has been read to its end. It is the regular finish and not
    // a failure.
    EXPECT_EQ(end, 8);
    const auto slaves = link->Modules(true, &end);
    ASSERT_EQ(slaves.size(), 1u);
    EXPECT_EQ(slaves[0], "\x12" + Texts({"G4212A", "S1"}));
    EXPECT_EQ(end, 8);

    const auto units = link->Units(modules[0], &end);
    ASSERT_EQ(units.size(), 4u);
    // A unit list finishes with code 6, where a module list finishes with 8.
    EXPECT_EQ(end, 6);
    // The six bytes after the texts are output buffer count and size, then input buffer count and
    // size: 2 of 0x0800 = 2048 bytes and 1 of 0x0200 = 512. The explicit length 6 is needed
    // because a plain literal would end at its first zero byte.
    EXPECT_EQ(units[0], "\x04" + Texts({"K7730A", "A1", "IN"}) + std::string("\x02\x08\x00\x01\x02\x00", 6));
    EXPECT_EQ(units[1].substr(0, 1), "\x05");
    // EV offers 4 output buffers of 256 bytes and no input buffers, so it can only send to the
    // host.
    EXPECT_EQ(units[3], "\x05" + Texts({"K7730A", "A1", "EV"}) + std::string("\x04\x01\x00\x00\x00\x00", 6));
    const auto slaveUnits = link->Units(slaves[0]);
    ASSERT_EQ(slaveUnits.size(), 1u);
    EXPECT_NE(slaveUnits[0].find("CS_IO"), std::string::npos);
}

TEST_F(SimLink, DirectoryEndsWithTheErrorsTheHostExpects) {
    auto beta = Linked("beta");
    ASSERT_TRUE(beta);
    uint16_t end = 0;
    EXPECT_EQ(beta->Modules(true, &end).size(), 0u);
    EXPECT_EQ(end, 2) << "an instrument without a slave list";
    auto gamma = Linked("gamma");
    ASSERT_TRUE(gamma);
    EXPECT_EQ(gamma->Modules(false, &end).size(), 0u);
    EXPECT_EQ(end, 8) << "an empty directory";
    // A "next" request for a module the instrument does not have, and an unknown request type.
    const std::string unknown = gamma->Config("\x02" + Texts({"NOPE", "X"}));
    // An error reply is 0x0E, a two-byte code and then the request it answers. Code 3 stands for
    // the unknown module here.
    EXPECT_EQ(unknown.substr(0, 3), std::string("\x0E\x00\x03", 3));
    EXPECT_EQ(unknown.substr(3), "\x02" + Texts({"NOPE", "X"}));
    // Code 1 answers a request type that the configuration unit does not know.
    EXPECT_EQ(gamma->Config("\x33").substr(0, 3), std::string("\x0E\x00\x01", 3));
}

TEST_F(SimLink, OpenGrantsBuffersAndASocketAndCloseGivesItBack) {
    auto link = Linked("alpha");
    ASSERT_TRUE(link);
    std::string reply;
    const uint16_t in = link->Open("K7730A", "A1", "IN", 1, &reply);
    ASSERT_NE(in, 0xFFFF);
    // The texts take 7 + 3 + 3 = 13 bytes with their zeros, so in the reply the buffer fields
    // start at index 14, behind the type byte.
    const std::string texts = Texts({"K7730A", "A1", "IN"});
    // One output buffer was asked for although two are offered.
    EXPECT_EQ(reply.substr(0, 1 + texts.size()), "\x09" + texts);
    // The grant follows the request and not the offer: the output count is 1 where the directory
    // lists 2, while the sizes stay 2048 and 512.
    EXPECT_EQ(reply.substr(1 + texts.size(), 6), std::string("\x01\x08\x00\x01\x02\x00", 6));
    EXPECT_NE(in, link->cfg);

    // The open-socket list holds the fixed units and the new one.
    const std::string list = link->Config("\x17");
    ASSERT_EQ(list[0], '\x17');
    std::vector<uint16_t> sockets;
    // Behind the type byte the list is a plain run of two-byte socket numbers. The bound i + 2
    // keeps GetBE16 inside the string if the length is odd.
    for (size_t i = 1; i + 2 <= list.size(); i += 2) {
        sockets.push_back(GetBE16(list, i));
    }
    for (uint16_t s : {link->cfg, link->evt, link->opn, in}) {
        EXPECT_NE(std::find(sockets.begin(), sockets.end(), s), sockets.end()) << s;
    }

    // Type 0x0A and the socket form the close request, and success is answered by the same bytes.
    const std::string close = "\x0A" + BE16(in);
    EXPECT_EQ(link->OpenRequest(close), close);
    const std::string again = link->OpenRequest(close);
    // Closing the same socket twice gives error 9 with the request repeated, so a host can match
    // the error to what it sent.
    EXPECT_EQ(again.substr(0, 3), std::string("\x0E\x00\x09", 3));
    EXPECT_EQ(again.substr(3), close);
}

TEST_F(SimLink, OpenOfAnUnknownUnitRepeatsTheRequestInTheError) {
    auto link = Linked("alpha");
    ASSERT_TRUE(link);
    std::string reply;
    EXPECT_EQ(link->Open("K7730A", "A1", "NOPE", 1, &reply), 0xFFFF);
    // Code 4 means that the module exists but the unit does not; the unknown module further down
    // gives 3. The byte after the code is the type of the failed request.
    EXPECT_EQ(reply.substr(0, 3), std::string("\x0E\x00\x04", 3));
    EXPECT_EQ(reply.substr(3, 1), "\x09");
    EXPECT_EQ(link->Open("K9999A", "A1", "IN", 1, &reply), 0xFFFF);
    EXPECT_EQ(reply.substr(0, 3), std::string("\x0E\x00\x03", 3));
}

TEST_F(SimLink, OldFormsOfTheOpenSocketList) {
    auto link = Linked("beta");
    ASSERT_TRUE(link);
    // This instrument does not know the newer request 0x17 and says so with code 2, which tells a
    // host to fall back to 0x0B.
    EXPECT_EQ(link->Config("\x17").substr(0, 3), std::string("\x0E\x00\x02", 3));
    const std::string list = link->Config("\x0B");
    ASSERT_EQ(list.size(), 7u);
    // Type byte and the three fixed sockets 0, 1 and 2 in two bytes each make the seven bytes. No
    // unit has been opened on this link, so nothing else is listed.
    EXPECT_EQ(list, std::string("\x0B\x00\x00\x00\x01\x00\x02", 7));
}

TEST_F(SimLink, SendsNoMoreFramesThanTheHostGranted) {
    auto link = Linked("alpha");
    ASSERT_TRUE(link);
    const uint16_t in = link->Open("K7730A", "A1", "IN");
    const uint16_t di = link->Open("K7730A", "A1", "DI", 2);
    ASSERT_NE(in, 0xFFFF);
    ASSERT_NE(di, 0xFFFF);
    link->Grant(in, 235);
    // The reply on IN only confirms the command. The list itself goes out on DI, where it has to
    // wait for read credit.
    EXPECT_EQ(link->Command(in, "DIAG:LIST \"REVB\""), "RA 0 DIAG:LIST \"REVB\"");
    // IN has a single input buffer. Sending the second command before this trigger could overrun
    // it.
    ASSERT_TRUE(link->WaitWriteTrigger(in));
    EXPECT_EQ(link->Command(in, "DIAG:LIST \"REVB\""), "RA 0 DIAG:LIST \"REVB\"");
    ASSERT_TRUE(link->WaitWriteTrigger(in));
    EXPECT_EQ(link->AsideCount(di), 0u) << "no read credit for DI yet";
    // Frames leave in order, so a reply on IN after the grant shows what the grant released.
    link->Grant(di, 1);
    EXPECT_EQ(link->Command(in, "REV?").substr(0, 9), "RA 0 REV ");
    // Two lists are waiting and one credit was granted, so exactly one frame has come through. The
    // count is cumulative, because the test never takes the DI frames out.
    EXPECT_EQ(link->AsideCount(di), 1u);
    ASSERT_TRUE(link->WaitWriteTrigger(in));
    link->Grant(di, 5);
    EXPECT_EQ(link->Command(in, "REV?").substr(0, 9), "RA 0 REV ");
    // Five credits release only the one frame that is left, and the total becomes 2. Unused
    // credits produce no frames.
    EXPECT_EQ(link->AsideCount(di), 2u);
}

TEST_F(SimLink, GrantsWriteCreditsAsItTakesMessagesAndFlagsOverruns) {
    auto link = Linked("alpha");
    ASSERT_TRUE(link);
    const uint16_t in = link->Open("K7730A", "A1", "IN");
    link->Grant(in, 235);
    EXPECT_NE(link->Command(in, "REV?"), "");
    EXPECT_TRUE(link->WaitWriteTrigger(in));
    // A message on a unit that offers no input buffers overruns it.
    const uint16_t di = link->Open("K7730A", "A1", "DI");
    link->SendFrame(di, "IDN");
    std::string event;
    ASSERT_TRUE(link->Expect(link->evt, event));
    // An event is 0x0F, a two-byte code and here the socket concerned. Code 4 reports the overrun.
    EXPECT_EQ(event, "\x0F" + BE16(4) + BE16(di));
    // A socket nobody holds.
    link->SendFrame(0x4242, "hello");
    ASSERT_TRUE(link->Expect(link->evt, event));
    // Code 3 reports a message for a socket that is not open, again with the number the host used.
    EXPECT_EQ(event, "\x0F" + BE16(3) + BE16(0x4242));
}

// A short silence is a blocked output, not a lost link: what the instrument owed the host while it
// was silent (the write credits for a message it took, frames that were waiting for read credits) goes
// out when it speaks again, so the link goes on without a new redcard.
TEST_F(SimLink, SilenceWithholdsCreditsAndWaitingFramesUntilItEnds) {
    auto link = Linked("alpha");
    ASSERT_TRUE(link);
    const uint16_t in = link->Open("K7730A", "A1", "IN");
    const uint16_t ld = link->Open("K7730A", "A1", "LD");
    const uint16_t di = link->Open("K7730A", "A1", "DI", 2);
    ASSERT_TRUE(in != 0xFFFF && ld != 0xFFFF && di != 0xFFFF);
    link->Grant(in, 235);
    // The list's frames wait on DI, which has no read credit yet.
    EXPECT_EQ(link->Command(in, "DIAG:LIST \"REVB\""), "RA 0 DIAG:LIST \"REVB\"");
    // Waiting for this trigger before the silence starts leaves no credit for IN outstanding, so
    // what arrives later was really held back.
    ASSERT_TRUE(link->WaitWriteTrigger(in));

    ASSERT_EQ(s_Sim->Control("alpha silence on"), "ok silence on");
    // The grant is sent while the instrument is silent. It has to be taken in then, because it is
    // not repeated afterwards.
    link->Grant(di, 5);
    link->SendFrame(ld, "#MAIN"); // uses the unit's only credit
    // The loader receiving shows that the instrument took both frames while it was silent.
    bool taken = false;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!taken && Clock::now() < deadline) {
        // The link cannot tell anything during the silence, so the progress is read through the
        // control channel instead.
        taken = s_Sim->Control("alpha show A1").find(" loader=2,0") != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(taken ? 0 : 20));
    }
    // The silence ends before the result is asserted. With the order reversed, a failure would
    // leave the shared instrument silent for the tests that follow.
    ASSERT_EQ(s_Sim->Control("alpha silence off"), "ok silence off");
    ASSERT_TRUE(taken);

    EXPECT_TRUE(link->WaitWriteTrigger(ld)) << "the credits for the message taken while silent";
    std::string list;
    ASSERT_TRUE(link->Expect(di, list));
    // rfind with position 0 is a prefix test; the rest of the list is not checked.
    EXPECT_EQ(list.rfind("DIX:LST REVB,", 0), 0u) << list;
    // A normal command still works without another Redcard(), which shows that the silence did not
    // end the link.
    EXPECT_EQ(link->Command(in, "LOAD:RSET"), "RA 0 LOAD:RSET");
}

TEST_F(SimLink, HeartbeatIsAnsweredAndKeepsTheLinkAlive) {
    auto link = Linked("alpha");
    ASSERT_TRUE(link);
    // The request carries the two-byte value 0x003C = 60 and is confirmed by an identical reply.
    EXPECT_EQ(link->Config(std::string("\x10\x00\x3C", 3)), std::string("\x10\x00\x3C", 3));
    // With the heartbeat set, an idle instrument sends empty trigger entries on its own.
    const size_t before = link->triggerEntries;
    std::string frame;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    bool seen = false;
    while (!seen && Clock::now() < deadline) {
        // Asking Expect for socket 0xFFFF returns each trigger list after counting it, which makes
        // entries visible that grant nothing.
        ASSERT_TRUE(link->Expect(0xFFFF, frame));
        // An empty entry is the configuration socket with a count of zero. It changes no credit
        // and only shows that the instrument is alive.
        seen = frame == BE16(link->cfg) + std::string(1, '\0');
    }
    EXPECT_TRUE(seen);
    // triggerEntries also counts entries of zero, whereas writeTriggers would not move.
    EXPECT_GT(link->triggerEntries, before);
}

TEST_F(SimLink, LogoutEndsTheLinkUntilTheNextRedcard) {
    auto link = Linked("alpha");
    ASSERT_TRUE(link);
    // 0x07 on the configuration unit is the logout. The TCP connection stays open, and only the
    // link on top of it ends.
    link->SendFrame(link->cfg, "\x07");
    link->SendFrame(link->cfg, "\x01"); // not answered: the link is down
    ASSERT_TRUE(link->Redcard());
    EXPECT_EQ(link->AsideCount(link->cfg), 0u);
    // After the new redcard the directory can be read again over the same connection.
    EXPECT_EQ(link->Modules(false).size(), 2u);
}

TEST_F(SimLink, BrokenFramingWaitsForANewRedcard) {
    auto link = Linked("alpha");
    ASSERT_TRUE(link);
    // The length field says 3, less than the four header bytes, so there is no way to tell where
    // the next frame starts. Only the byte pattern of a redcard request can bring both sides back
    // into step.
    link->SendBytes(std::string("\x00\x03\x00\x00junk", 8));
    link->SendFrame(link->cfg, "\x01"); // lost in the broken stream
    ASSERT_TRUE(link->Redcard());
    EXPECT_EQ(link->Modules(false).size(), 2u);
}

TEST_F(SimLink, SerialLinkCarriesTheSameProtocol) {
    const auto* e = s_Sim->Find("delta");
    RawLink link(OpenSerial(e->ptyPath));
    ASSERT_TRUE(link.Valid());
    ASSERT_TRUE(link.Redcard());
    const auto modules = link.Modules(false);
    ASSERT_EQ(modules.size(), 1u);
    EXPECT_EQ(modules[0], "\x01" + Texts({"K1600A", "D1"}));
    // LOOP echoes each message. It is opened with both of its output buffers, and the read credits
    // granted next let the echoes through.
    const uint16_t loop = link.Open("K1600A", "D1", "LOOP", 2);
    ASSERT_NE(loop, 0xFFFF);
    link.Grant(loop, 235);
    std::string binary;
    // Since 7 and 256 have no common factor, i * 7 runs through all 256 byte values, four times in
    // 1024 bytes. Zero bytes, line ends and flow-control characters are among them, so a terminal
    // that is not in raw mode would spoil the echo. The length fills one LOOP buffer exactly.
    for (int i = 0; i < 1024; ++i) {
        binary.push_back(static_cast<char>(i * 7));
    }
    EXPECT_EQ(link.Command(loop, binary), binary);
    // A unit with three input buffers lets the host send three messages after the first one's trigger.
    ASSERT_TRUE(link.WaitWriteTrigger(loop));
    for (int i = 0; i < 3; ++i) {
        link.SendFrame(loop, "m" + std::to_string(i));
    }
    // The echoes come back in the order of sending, and the digit in the text proves it.
    for (int i = 0; i < 3; ++i) {
        std::string echo;
        ASSERT_TRUE(link.Expect(loop, echo));
        EXPECT_EQ(echo, "m" + std::to_string(i));
    }
    // No event arrived, so none of the three messages in a row was reported as an overrun.
    EXPECT_EQ(link.AsideCount(link.evt), 0u);
    // A sink takes messages and grants credits, but answers nothing.
    const uint16_t sink = link.Open("K1600A", "D1", "SINK");
    link.Grant(sink, 235);
    for (int i = 0; i < 3; ++i) {
        // Each message fills a whole input buffer of the unit. Waiting for the trigger after each
        // one shows that the credit comes back every time.
        link.SendFrame(sink, std::string(4096, 's'));
        ASSERT_TRUE(link.WaitWriteTrigger(sink));
    }
    // This round trip on LOOP is a marker: anything SINK had sent before it would by now have been
    // read and set aside, so the count below means something.
    EXPECT_EQ(link.Command(loop, "sync"), "sync");
    EXPECT_EQ(link.AsideCount(sink), 0u);
}

TEST_F(SimLink, ConfigurationChangesAreAnnounced) {
    auto link = Linked("epsilon");
    ASSERT_TRUE(link);
    ASSERT_EQ(link->Modules(false).size(), 2u);
    EXPECT_EQ(s_Sim->Control("epsilon remove E2"), "ok removed K1311B:E2");
    std::string event;
    ASSERT_TRUE(link->Expect(link->evt, event));
    // Event 5 carries no socket and does not say what changed, so a host has to read the directory
    // again.
    EXPECT_EQ(event, "\x0F" + BE16(5));
    EXPECT_EQ(link->Modules(false).size(), 1u);
    // The descriptor of the new module is given as JSON in the same form as in the scenario.
    EXPECT_EQ(s_Sim->Control(R"(epsilon add module {"name": "K9000A", "serial": "E3"})"),
              "ok added K9000A:E3");
    ASSERT_TRUE(link->Expect(link->evt, event));
    EXPECT_EQ(event, "\x0F" + BE16(5));
    const auto modules = link->Modules(false);
    ASSERT_EQ(modules.size(), 2u);
    // The added module takes the last place. It is reported with 0x02 because it comes as the
    // answer to a "next" request.
    EXPECT_EQ(modules[1], "\x02" + Texts({"K9000A", "E3"}));
    // Any event code on request, for the host's error handling.
    EXPECT_EQ(s_Sim->Control("epsilon event 6"), "ok event 6");
    ASSERT_TRUE(link->Expect(link->evt, event));
    EXPECT_EQ(event, "\x0F" + BE16(6));
}

TEST_F(SimLink, FaultsOnTheStream) {
    auto link = Linked("epsilon");
    ASSERT_TRUE(link);
    EXPECT_EQ(s_Sim->Control("epsilon outofsync 4501"), "ok outofsync 4501");
    std::string raw;
    const auto rawDeadline = Clock::now() + std::chrono::seconds(10);
    // The bytes are read past RawLink's framing on purpose, since they do not form proper frames.
    // Short reads are collected until there is enough or the time is up.
    while (raw.size() < 4 && Clock::now() < rawDeadline) {
        raw += ReadFor(link->Fd(), 100);
    }
    ASSERT_GE(raw.size(), 4u);
    // The number given to the command appears as the first two bytes, where a host expects a frame
    // length.
    EXPECT_EQ(GetBE16(raw, 0), 4501);
    EXPECT_EQ(s_Sim->Control("epsilon garbage 40"), "ok garbage 40");
    std::string bytes;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (bytes.size() < 40 && Clock::now() < deadline) {
        bytes += ReadFor(link->Fd(), 100);
    }
    // The count has to match exactly, so nothing of the earlier fault may still be on its way when
    // this reading starts.
    EXPECT_EQ(bytes.size(), 40u);
    EXPECT_EQ(s_Sim->Control("epsilon drop"), "ok drop");
    char c = 0;
    pollfd p{link->Fd(), POLLIN, 0};
    // poll limits the wait to ten seconds. A read alone would block for as long as the connection
    // stayed open.
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    EXPECT_EQ(read(link->Fd(), &c, 1), 0) << "the instrument closed the connection";
}

TEST_F(SimLink, FramesNoWellBehavedInstrumentSends) {
    auto link = Linked("alpha");
    ASSERT_TRUE(link);
    const uint16_t in = link->Open("K7730A", "A1", "IN");
    ASSERT_NE(in, 0xFFFF);
    // The next frame that is not a trigger list.
    auto next = [&](Frame& f) {
        while (link->ReadFrame(f)) {
            // Trigger lists can arrive between the faulty frames and are skipped. Frames on 0xFFFF
            // that start with FF FF have the form of a redcard answer and are kept.
            if (f.socket != 0xFFFF || f.payload.compare(0, 2, "\xFF\xFF") == 0) {
                return true;
            }
        }
        return false;
    };
    // The size follows from the request in Open: 2048 bytes for an output buffer, plus one.
    EXPECT_EQ(s_Sim->Control("alpha oversize A1 IN"), "ok oversize 2049");
    Frame f;
    ASSERT_TRUE(next(f));
    EXPECT_EQ(f.socket, in);
    EXPECT_EQ(f.payload.size(), 2049u) << "one byte more than the granted output buffer";
    // A fixed unit belongs to no module, so it is addressed by its name without a serial.
    EXPECT_EQ(s_Sim->Control("alpha oversize EvtIO"), "ok oversize 2049");
    ASSERT_TRUE(next(f));
    EXPECT_EQ(f.socket, link->evt);
    // 65535 is socket 0xFFFF. The payload is given in hex, so eight digits make the four bytes
    // that the answer reports.
    EXPECT_EQ(s_Sim->Control("alpha rawframe 65535 FFFF0001"), "ok rawframe 4");
    ASSERT_TRUE(next(f));
    EXPECT_EQ(f.socket, 0xFFFF);
    EXPECT_EQ(f.payload, std::string("\xFF\xFF\x00\x01", 4));
    EXPECT_EQ(s_Sim->Control("alpha raw 0003").substr(0, 6), "ok raw");
    // "G" is not a hex digit, so the command is refused.
    EXPECT_EQ(s_Sim->Control("alpha raw 0G").substr(0, 6), "error ");
}

TEST_F(SimLink, SocketsCanVanishWhileTheModuleStays) {
    auto link = Linked("alpha");
    ASSERT_TRUE(link);
    const uint16_t in = link->Open("K7730A", "A1", "IN");
    ASSERT_NE(in, 0xFFFF);
    EXPECT_EQ(s_Sim->Control("alpha dropunits A1"), "ok dropunits K7730A:A1");
    std::string event;
    ASSERT_TRUE(link->Expect(link->evt, event));
    // The event is the same as for a removed module, although the module list stays as it was.
    EXPECT_EQ(event, "\x0F" + BE16(5));
    const std::string list = link->Config("\x17");
    for (size_t i = 1; i + 2 <= list.size(); i += 2) {
        // Only the open-socket list shows the loss. A host that compares module lists alone would
        // go on using a dead socket.
        EXPECT_NE(GetBE16(list, i), in);
    }
    EXPECT_EQ(link->Modules(false).size(), 2u);
}

TEST_F(SimLink, SecondHostWaitsUntilTheFirstLeaves) {
    auto first = Linked("epsilon");
    ASSERT_TRUE(first);
    auto second = Lan("epsilon");
    ASSERT_TRUE(second && second->Valid());
    // The request is written by hand because Redcard() would also wait for the answer, which
    // cannot come while the first host is linked.
    second->SendBytes(std::string("\x00\x06\xFF\xFF\xFF\xFF", 6));
    // The first host still has the instrument to itself.
    EXPECT_FALSE(first->Modules(false).empty());
    // Destroying the link closes its connection, and that frees the instrument.
    first.reset();
    Frame f;
    // No second request is sent: the answer belongs to the one that has been waiting since before
    // the first host left.
    ASSERT_TRUE(second->ReadFrame(f));
    EXPECT_EQ(f.socket, 0xFFFF);
    EXPECT_EQ(f.payload.substr(0, 2), "\xFF\xFF");
}

// A control line is answered with "ok" or "error ", and the tests compare only the prefix of an
// error, so its wording can change freely. Unknown instruments, commands and modules as well as
// broken JSON all have to be answered.
TEST_F(SimLink, ControlAnswersEveryLine) {
    EXPECT_EQ(s_Sim->Control("ping"), "ok pong");
    EXPECT_EQ(s_Sim->Control("nobody drop").substr(0, 6), "error ");
    EXPECT_EQ(s_Sim->Control("alpha frobnicate").substr(0, 6), "error ");
    EXPECT_EQ(s_Sim->Control("alpha remove NOPE").substr(0, 6), "error ");
    EXPECT_EQ(s_Sim->Control("alpha add module {broken").substr(0, 6), "error ");
    // The list shows the main modules first and then the slaves, each as name and serial.
    EXPECT_EQ(s_Sim->Control("alpha list"), "ok K7730A:A1 K1311B:A2 G4212A:S1");
}

TEST(SimLauncher, SetsTheEngineEnvironment) {
    std::string error;
    auto sim = SimProcess::Start(R"({"instruments": [
        {"name": "one", "lan": {"address": "127.0.0.9"}, "modules": []},
        {"name": "two", "serial": {"com": "COM4"}, "modules": []}]})",
                                 error);
    ASSERT_TRUE(sim) << error;
    // Clearing the variable first makes sure that the value checked below was set by
    // ExportEnvironment and not inherited.
    unsetenv("TARVO_SERIAL_MAP");
    sim->ExportEnvironment();
    EXPECT_EQ(std::string(getenv("TARVO_DATA_PORT")), std::to_string(sim->Find("one")->dataPort));
    EXPECT_EQ(std::string(getenv("TARVO_SETUP_PORT")), std::to_string(sim->Find("one")->setupPort));
    EXPECT_EQ(std::string(getenv("TARVO_SERIAL_MAP")), "COM4=" + sim->Find("two")->ptyPath);
    EXPECT_TRUE(sim->Running());
    sim->Stop();
    // Stop has to have ended the process by the time it returns, because the state is checked
    // without waiting.
    EXPECT_FALSE(sim->Running());
}

TEST(SimLauncher, ReportsAScenarioThatCannotRun) {
    std::string error;
    // A failed start gives an empty pointer and a reason in error, so callers can test the pointer
    // and print the text.
    EXPECT_FALSE(SimProcess::Start(R"({"instruments": [{"name": "x", "lan": {"address": "10.1.2.3"}}]})",
                                   error, 10000));
    EXPECT_FALSE(error.empty());
}

} // namespace
