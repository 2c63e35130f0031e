// The link engine against the simulated instrument: LAN with and without the card greeting, serial over a
// pseudo-terminal, the directory, channels in all four modes, configuration changes and faults. Each
// connection is received by the event loop it starts for itself, with the same LoopIo as the server's.
#include "../../unit/link/LinkTestUtil.hpp"
#include "SimLinkUtil.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>

using namespace tarvo::link;
using namespace linktest;

namespace {

// The tests depend on details of this table. LOOP's "out": [4, 256] and "in": [2, 64] come back as
// the 64-byte write limit, as the 257-byte oversize frame and as the bytes 04 01 00 02 00 40 in
// the open request. DI has "in": [0, 0], so it cannot be written. K1311B lists no "units", yet a
// test opens an IN on it. Change a number here and the expected traces below must change with it.
const char* kScenario = R"({
  "instruments": [
    {"name": "jet", "lan": {"address": "127.0.0.2", "greeting": true},
     "modules": [
       {"name": "K7730A", "serial": "DE1", "main": {"rev": "A.06.02", "build": "0412"},
        "resident": {"rev": "A.02.01", "build": "0105"},
        "units": [{"name": "IN", "out": [2, 2048], "in": [1, 512]},
                  {"name": "LOOP", "out": [4, 256], "in": [2, 64]},
                  {"name": "DI", "out": [2, 2048], "in": [0, 0]}]},
       {"name": "K1311B", "serial": "DE2", "main": {"rev": "B.02.10", "build": "0033"},
        "resident": {"rev": "B.01.05", "build": "0012"}}],
     "slaves": [{"name": "G4212A", "serial": "CS1", "main": {"rev": "D.01.03", "build": "0020"},
                 "resident": {"rev": "D.00.01", "build": "0001"}}]},
    {"name": "plain", "lan": {"address": "127.0.0.3", "greeting": false}, "slaveList": false,
     "socketList": "old",
     "modules": [
       {"name": "K7820A", "serial": "US1", "main": {"rev": "E.03.04", "build": "0301"},
        "resident": {"rev": "E.01.00", "build": "0100"},
        "units": [{"name": "IN", "out": [2, 2048], "in": [1, 512]},
                  {"name": "LOOP", "out": [4, 256], "in": [2, 64]}]}]},
    {"name": "ser", "serial": {"com": "COM5"}, "redcard": "old",
     "modules": [
       {"name": "K1600A", "serial": "JP1", "main": {"rev": "F.01.07", "build": "0070"},
        "resident": {"rev": "F.01.00", "build": "0010"},
        "units": [{"name": "IN", "out": [2, 2048], "in": [1, 512]},
                  {"name": "LOOP", "out": [4, 256], "in": [2, 64]}]}]},
    {"name": "refuse", "lan": {"address": "127.0.0.4", "greeting": true, "refuseSetupLine": "write-mode: eoi_push"}},
    {"name": "notelnet", "lan": {"address": "127.0.0.5", "telnet": false}}
  ]
})";

// Members are destroyed in reverse order, so the trace goes first and the simulator last.
struct Lab {
    std::unique_ptr<tarvo::sim::SimProcess> sim;
    ScopedTrace trace{4};
};

// A gtest fixture is built anew for each test, so no test sees the simulator state, trace or
// errors of another. SetUp starts the simulator but opens nothing; a test picks its instrument
// with Connect, or calls Open itself when it expects a failure.
class LinkSim : public ::testing::Test {
protected:
    void SetUp() override {
        lab.sim = StartSim(kScenario);
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can use lab.sim
        // without checking it. TearDown still runs.
        ASSERT_TRUE(lab.sim);
        // The sink is attached before any Open, so an error or module change raised right after
        // the connection is up is already recorded.
        instr.SetNotify(sink);
        instr.SetTimeout(3000);
    }
    // This runs after a failed assertion too, and after tests that have already closed the
    // connection, so Close must accept a connection that is not open. It ends the link while the
    // sink and the simulator still exist.
    void TearDown() override { instr.Close(); }

    // gtest allows ASSERT_EQ only in a function returning void, and it leaves just this function.
    // After a failed open the test body carries on with a closed connection, and the trace printed
    // here is the place to look for the first cause.
    void Connect(const std::string& name) {
        auto [port, address] = Target(*lab.sim, name);
        ASSERT_EQ(instr.Open(port, address), ceSuccess) << lab.trace.Text();
    }
    // Finds a unit by name and makes a new, still closed channel on it, so modes and sinks can be
    // set before Open. A module index outside the directory or an unknown unit name gives null,
    // which callers check. Two calls with the same arguments give two independent channels, which
    // the side-by-side test needs.
    std::shared_ptr<CChannel> Channel(int module, const std::string& unit) {
        std::shared_ptr<CModule> m = instr.GetModuleAt(module);
        if (!m) {
            return nullptr;
        }
        for (int i = 0; i < m->GetCuCount(); ++i) {
            if (m->GetCuName(i) == unit) {
                return m->NewChannel(i);
            }
        }
        return nullptr;
    }
    // Sends one command line to the simulator and returns its answer. Callers test the answer with
    // rfind("ok", 0) == 0, which is a prefix test: the search may match at position 0 and nowhere
    // else, so any text after "ok" is ignored.
    std::string Control(const std::string& line) { return lab.sim->Control(line); }

    // The declaration order matters: sink is released first, then instr is destroyed, then lab.
    // The instrument object therefore never outlives the simulator it talks to or the trace that
    // collects its lines.
    Lab lab;
    CTarvoInstr instr;
    std::shared_ptr<InstrumentSink> sink = std::make_shared<InstrumentSink>(&instr);
};

// --- opening, directory, closing ---------------------------------------------------------------------

struct DirectoryCase {
    const char* instrument;
    // ids and slaves run in parallel and must have the same length. The order is that of the
    // directory: the main modules as the scenario lists them, then the slaves, so "jet" gives
    // K7730A, K1311B and last G4212A with the slave flag true.
    std::vector<std::string> ids;
    std::vector<bool> slaves;
};

class Directory : public LinkSim, public ::testing::WithParamInterface<DirectoryCase> {};

TEST_P(Directory, ReadsMainAndSlaveModulesWithTheirUnitsAndClosesWithLogout) {
    const DirectoryCase& c = GetParam();
    for (int round = 0; round < 2; ++round) { // a closed connection can be opened again
        Connect(c.instrument);
        ASSERT_EQ(instr.GetModuleCount(), static_cast<int>(c.ids.size()));
        for (size_t i = 0; i < c.ids.size(); ++i) {
            std::shared_ptr<CModule> m = instr.GetModuleAt(static_cast<int>(i));
            EXPECT_EQ(m->GetID(), c.ids[i]);
            EXPECT_EQ(m->IsSlave(), c.slaves[i]);
            // Only "more than none" is checked, because K1311B and G4212A name no units in the
            // scenario and still report some.
            EXPECT_GT(m->GetCuCount(), 0);
        }
        // Unit indexes follow the order of "units" in the scenario. Module 0 of the three
        // instruments in the table lists IN first and LOOP second.
        EXPECT_EQ(instr.GetModuleAt(0)->GetCuName(0), "IN");
        EXPECT_EQ(instr.GetModuleAt(0)->GetCuName(1), "LOOP");
        // The index one past the end must give null rather than fail; Channel relies on this.
        EXPECT_EQ(instr.GetModuleAt(static_cast<int>(c.ids.size())), nullptr);
        EXPECT_TRUE(instr.IsOpen());
        EXPECT_TRUE(instr.Close());
        // Closing empties the directory, so the module count in the second round proves that it
        // was read again and not left over from the first.
        EXPECT_EQ(instr.GetModuleCount(), 0);
    }
    // The last frame of each connection was the logout on CfgIO.
    EXPECT_EQ(lab.trace.Count(", data = HEX 07 \r\n"), 2);
    EXPECT_TRUE(lab.trace.Contains("controller heartbeat, data = HEX "));
}

// The last argument turns a case into the suffix of its test name. gtest wants these suffixes
// unique and made of plain letters and digits, so the instrument can serve as the name only while
// it appears once in the table.
INSTANTIATE_TEST_SUITE_P(
    Table, Directory,
    ::testing::Values(DirectoryCase{"jet", {"K7730A:DE1", "K1311B:DE2", "G4212A:CS1"}, {false, false, true}},
                      DirectoryCase{"plain", {"K7820A:US1"}, {false}},
                      DirectoryCase{"ser", {"K1600A:JP1"}, {false}}),
    [](const ::testing::TestParamInfo<DirectoryCase>& p) { return std::string(p.param.instrument); });

TEST_F(LinkSim, OpeningAnOpenConnectionChangesNothing) {
    Connect("jet");
    auto first = instr.GetModuleAt(0);
    auto [port, address] = Target(*lab.sim, "jet");
    EXPECT_EQ(instr.Open(port, address), ceSuccess);
    // Compares the pointers, not the IDs: a directory read a second time would hold new module
    // objects with equal IDs, and this check would fail.
    EXPECT_EQ(instr.GetModuleAt(0), first);
}

struct FailCase {
    const char* instrument;
    int result;
};

class ConnectFailure : public LinkSim, public ::testing::WithParamInterface<FailCase> {};

// Calls Open directly, since Connect would report the expected failure as an error. The two cases
// stop at different steps: "refuse" rejects the setup line "write-mode: eoi_push" and gives ceMio,
// while "notelnet" has telnet switched off and gives ceLan.
TEST_P(ConnectFailure, ReportsTheFailingStep) {
    auto [port, address] = Target(*lab.sim, GetParam().instrument);
    EXPECT_EQ(instr.Open(port, address), GetParam().result);
    EXPECT_FALSE(instr.IsOpen());
}

INSTANTIATE_TEST_SUITE_P(Table, ConnectFailure,
                         ::testing::Values(FailCase{"refuse", ceMio}, FailCase{"notelnet", ceLan}),
                         [](const ::testing::TestParamInfo<FailCase>& p) {
                             return std::string(p.param.instrument);
                         });

// The same fault shows differently by transport: ceAccess over LAN and ceTimeout over serial. Both
// opens use one object, so the first failure must leave it closed; on an open connection the
// second Open would return ceSuccess without trying "ser".
TEST_F(LinkSim, MissingRedcardGivesSevenOverLanAndFiveOverSerial) {
    ASSERT_EQ(Control("jet noredcard on").rfind("ok", 0), 0u);
    ASSERT_EQ(Control("ser noredcard on").rfind("ok", 0), 0u);
    auto [lanPort, lanAddress] = Target(*lab.sim, "jet");
    EXPECT_EQ(instr.Open(lanPort, lanAddress), ceAccess);
    auto [comPort, comAddress] = Target(*lab.sim, "ser");
    EXPECT_EQ(instr.Open(comPort, comAddress), ceTimeout);
}

// The names of this process's threads that belong to the link engine, as the thread list shows them.
std::vector<std::string> EngineThreads() {
    // Linux lists each thread of the process as a directory under /proc/self/task, with its name
    // in the file "comm". That file ends in a newline, which is cut off. The kernel keeps at most
    // 15 characters of a thread name, and "tarvo-loop" with its 10 fits.
    std::vector<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name = ReadText((task.path() / "comm").string());
        while (!name.empty() && name.back() == '\n') {
            name.pop_back();
        }
        if (name.rfind("tarvo-", 0) == 0) {
            names.push_back(name);
        }
    }
    // The order of directory entries is not defined; sorting lets the callers compare whole lists
    // with ==.
    std::sort(names.begin(), names.end());
    return names;
}

// Receiving, the keep-alive and the open and close replies of a connection all run on one event loop:
// no worker thread of the connection waits beside it, and the loop the connection started for itself
// ends with it.
TEST_F(LinkSim, AnOpenConnectionRunsOnOneEventLoopThread) {
    // Taken before the first connection and compared after each close, so a loop thread that
    // outlives its connection shows up in the round that left it behind.
    const auto before = EngineThreads();
    for (const char* name : {"jet", "ser"}) {
        Connect(name);
        auto loop = Channel(0, "LOOP");
        ASSERT_TRUE(loop && loop->Open()) << name;
        // A full round trip comes before the threads are counted, so a worker started on the first
        // write or read would be in the list as well.
        ASSERT_TRUE(loop->Write("x"));
        CVariant reply;
        ASSERT_TRUE(loop->Read(reply, 10000)) << name;
        EXPECT_EQ(EngineThreads(), std::vector<std::string>{"tarvo-loop"}) << name;
        EXPECT_TRUE(loop->Close());
        EXPECT_TRUE(instr.Close());
        EXPECT_EQ(EngineThreads(), before) << name;
    }
}

// --- channels ------------------------------------------------------------------------------------

struct ModeCase {
    const char* instrument;
    // The two flags are independent and give four delivery modes. "jet" runs through all of them,
    // "plain" through one and "ser" through two.
    bool dataEvents;
    bool external;
};

class ChannelModes : public LinkSim, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ChannelModes, CommandAndReplyReachTheClient) {
    const ModeCase& c = GetParam();
    Connect(c.instrument);
    auto channel = Channel(0, "IN");
    ASSERT_TRUE(channel);
    auto data = std::make_shared<ChannelSink>();
    // The modes are set before Open because an open channel keeps the mode it was opened with. The
    // sink is attached in the read modes too, where the reply must still be available to Read.
    channel->SetUseDataEvents(c.dataEvents);
    channel->SetExternalBuffering(c.external);
    channel->SetNotify(data);
    ASSERT_TRUE(channel->Open());
    EXPECT_TRUE(channel->IsOpen());
    ASSERT_TRUE(channel->Write("REV?"));
    std::string reply;
    if (c.dataEvents) {
        CVariant ignored;
        EXPECT_FALSE(channel->Read(ignored, 0)); // reads fail at once with data events on
        // The event arrives on another thread, so the test has to wait for it; looking at the sink
        // straight after Write would be a race.
        ASSERT_TRUE(WaitUntil([&] { return !data->Data().empty(); }));
        reply = data->Data().front();
    } else {
        CVariant text;
        ASSERT_TRUE(channel->Read(text, 10000));
        EXPECT_EQ(text.vt, VT_BSTR);
        reply = text.text;
    }
    EXPECT_EQ(reply.rfind("RA 0 REV", 0), 0u) << reply;
    EXPECT_TRUE(channel->Close());
    EXPECT_FALSE(channel->IsOpen());
    EXPECT_TRUE(lab.trace.Contains("opened cu, cu = IN, mod = "));
    EXPECT_TRUE(lab.trace.Contains("closed cu, cu = IN, mod = "));
}

INSTANTIATE_TEST_SUITE_P(Table, ChannelModes,
                         ::testing::Values(ModeCase{"jet", false, false}, ModeCase{"jet", false, true},
                                           ModeCase{"jet", true, false}, ModeCase{"jet", true, true},
                                           ModeCase{"plain", false, false}, ModeCase{"ser", false, false},
                                           ModeCase{"ser", true, true}));

TEST_F(LinkSim, BytesPassUnchangedAndATextReadEndsAtTheFirstZero) {
    Connect("jet");
    auto loop = Channel(0, "LOOP");
    ASSERT_TRUE(loop && loop->Open());
    // The zero in third place separates the two kinds of read: ReadBinary returns all six bytes,
    // while Read stops before the zero and gives "ab". 0xFF and 0x80 check that bytes above 0x7F
    // are not altered.
    const std::vector<std::uint8_t> bytes = {'a', 'b', 0x00, 'c', 0xFF, 0x80};
    ASSERT_TRUE(loop->WriteBinary(CVariant::FromBytes(bytes)));
    CVariant binary;
    ASSERT_TRUE(loop->ReadBinary(&binary, 10000));
    EXPECT_EQ(binary.vt, VT_ARRAY | VT_UI1);
    EXPECT_EQ(*binary.array, bytes);
    // The first echo was used up by ReadBinary, so the same bytes are sent again for the text
    // read.
    ASSERT_TRUE(loop->WriteBinary(CVariant::FromBytes(bytes)));
    CVariant text;
    ASSERT_TRUE(loop->Read(text, 10000));
    EXPECT_EQ(text.text, "ab");
}

// With an input buffer of 64, text must stay below the size: 63 characters pass and 64 are
// refused. Binary data may fill it: 64 bytes pass and 65 are refused. Empty text is refused as
// well.
TEST_F(LinkSim, WriteLimitsFollowTheInputBufferSize) {
    Connect("jet");
    auto loop = Channel(0, "LOOP");
    auto di = Channel(0, "DI");
    ASSERT_TRUE(loop && di);
    EXPECT_FALSE(loop->Write("x")); // closed
    EXPECT_TRUE(lab.trace.Contains("write to closed cu, cu = LOOP"));
    ASSERT_TRUE(loop->Open());
    EXPECT_EQ(loop->GetInBufferSize(), 64);
    EXPECT_FALSE(loop->Write(std::string(64, 't')));
    EXPECT_TRUE(lab.trace.Contains("illegal write, cu = LOOP, mod = K7730A:DE1, len = 64"));
    EXPECT_FALSE(loop->Write(""));
    EXPECT_TRUE(loop->Write(std::string(63, 't')));
    EXPECT_TRUE(loop->WriteBinary(CVariant::FromBytes(std::vector<std::uint8_t>(64, 'b'))));
    EXPECT_FALSE(loop->WriteBinary(CVariant::FromBytes(std::vector<std::uint8_t>(65, 'b'))));
    EXPECT_TRUE(lab.trace.Contains("cannot access data, cu = LOOP, mod = K7730A:DE1, len = 65, buf = 64"));
    CVariant single;
    // A single byte instead of an array: VT_UI1 is 17, the number in the trace. The variant after
    // it has the right type but no array behind it, and that is traced with length -1 instead of
    // being read.
    single.vt = VT_UI1;
    single.byteValue = 7;
    EXPECT_FALSE(loop->WriteBinary(single));
    EXPECT_TRUE(lab.trace.Contains("wrong format, vt = 17"));
    CVariant noArray;
    noArray.vt = VT_ARRAY | VT_UI1;
    EXPECT_FALSE(loop->WriteBinary(noArray));
    EXPECT_TRUE(lab.trace.Contains("len = -1, buf = 64"));
    // A unit without input buffers cannot be written.
    ASSERT_TRUE(di->Open());
    EXPECT_FALSE(di->IsWritable());
    EXPECT_FALSE(di->Write("x"));
}

TEST_F(LinkSim, ExternalBufferKeepsTheNewestFramesAndWarnsOncePerOverflow) {
    Connect("jet");
    auto loop = Channel(0, "LOOP");
    ASSERT_TRUE(loop);
    loop->SetExternalBuffering(true);
    loop->SetExternalBufferSize(3);
    ASSERT_TRUE(loop->Open());
    for (int i = 1; i <= 5; ++i) {
        ASSERT_TRUE(loop->Write(std::to_string(i)));
    }
    // The received count includes frames that were dropped later, so it reaches 5 although the
    // buffer holds 3. Reading must wait for it: a Read in between would make room, and fewer
    // frames would be lost. Frame 4 pushes out "1" and frame 5 pushes out "2", yet one warning is
    // expected for both.
    ASSERT_TRUE(WaitUntil([&] { return loop->GetReceivedCount() == 5; }));
    std::vector<std::string> got;
    CVariant text;
    // A Read with no waiting time returns false once the buffer is empty, which ends the loop.
    while (loop->Read(text, 0)) {
        got.push_back(text.text);
    }
    EXPECT_EQ(got, std::vector<std::string>({"3", "4", "5"}));
    EXPECT_EQ(lab.trace.Count("external buffer overflow, cu = LOOP, count = 3"), 1);
}

TEST_F(LinkSim, RefusedDataEventIsTracedInBothDeliveryModes) {
    Connect("jet");
    for (bool external : {false, true}) {
        auto channel = Channel(0, "IN");
        ASSERT_TRUE(channel);
        auto data = std::make_shared<ChannelSink>();
        data->Refuse();
        channel->SetUseDataEvents(true);
        channel->SetExternalBuffering(external);
        channel->SetNotify(data);
        ASSERT_TRUE(channel->Open());
        ASSERT_TRUE(channel->Write("REV?"));
        // The delivering thread differs by mode, and so does the line. As the trace keeps growing
        // over both rounds, the different names also stop the second round from passing on the
        // line of the first.
        const char* line = external ? "TNotifyThread::OnData, cannot copy data, pos = 7"
                                    : "TReadCuThread::OnData, cannot copy data, pos = 7";
        EXPECT_TRUE(WaitUntil([&] { return lab.trace.Contains(line); })) << line;
        // The sink records the data even when it refuses it, so a size of 1 shows that the refused
        // event was not delivered a second time.
        EXPECT_EQ(data->Data().size(), 1u);
        EXPECT_TRUE(channel->Close());
    }
}

// A data event whose handler uses its channel while the channel closes (as a client reaching the channel
// object from its handler does). The close waits for the delivery with the channel's lock released: the
// handler gets its answer (the channel is closed), the delivery ends, and the close does not have to
// leave the thread to end by itself.
TEST_F(LinkSim, AHandlerThatUsesItsChannelDuringTheCloseIsNotHeldUp) {
    Connect("jet");
    auto channel = Channel(0, "LOOP");
    ASSERT_TRUE(channel);
    class Sink : public IChannelNotify {
    public:
        // The handler holds its channel weakly, because the channel is given the handler as its
        // sink; strong references both ways would keep the two alive for ever. The lock in
        // FireData succeeds because the test itself holds the channel until the end.
        explicit Sink(std::weak_ptr<CChannel> c) : m_channel(std::move(c)) {}
        HRESULT FireData(CVariant&) override {
            if (!m_entered.exchange(true)) {
                auto c = m_channel.lock();
                // Close must mark the channel closed before it waits for this delivery. In the
                // other order, the handler would wait for the close and the close for the handler,
                // until WaitUntil gives up.
                WaitUntil([&] { return !c->IsOpen(); }); // the close has begun
                socketSeen = c->GetSocket();
            }
            return S_OK;
        }
        std::atomic<bool> m_entered{false};
        std::atomic<int> socketSeen{0};

    private:
        std::weak_ptr<CChannel> m_channel;
    };
    auto handler = std::make_shared<Sink>(channel);
    channel->SetUseDataEvents(true);
    channel->SetNotify(handler);
    ASSERT_TRUE(channel->Open());
    ASSERT_TRUE(channel->Write("ping"));
    // Without this wait the close could come before the delivery, and the test would pass without
    // ever having a handler inside the channel.
    ASSERT_TRUE(WaitUntil([&] { return handler->m_entered.load(); }));
    EXPECT_TRUE(channel->Close());
    EXPECT_EQ(handler->socketSeen.load(), SOCKET_NONE);
    EXPECT_FALSE(lab.trace.Contains("read switched to free mode")) << lab.trace.Text();
    EXPECT_TRUE(lab.trace.Contains("closed cu, cu = LOOP"));
}

// A read that waits on the external buffer does not hold up a close of its channel: the close stops the
// reading thread, which ends the read.
TEST_F(LinkSim, ACloseEndsAReadWaitingOnTheExternalBuffer) {
    Connect("jet");
    auto loop = Channel(0, "LOOP");
    ASSERT_TRUE(loop);
    loop->SetExternalBuffering(true);
    ASSERT_TRUE(loop->Open());
    std::atomic<bool> reading{false};
    auto read = std::async(std::launch::async, [&] {
        CVariant text;
        // The flag is set just before Read, so it tells that the thread runs, not that the read is
        // waiting. The pause further down covers that gap.
        reading = true;
        return loop->Read(text, 60000);
    });
    ASSERT_TRUE(WaitUntil([&] { return reading.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // let the read reach its wait
    auto close = std::async(std::launch::async, [&] { return loop->Close(); });
    // The limits are chosen to tell the cases apart: nothing is ever written, so a close that
    // waited for the read would need up to its 60 seconds, well past these 20. In that case
    // close.get() still blocks until the read ends, so the failure is reported late but the test
    // does not hang.
    const bool closed = close.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(closed) << "the close waited for the read";
    EXPECT_TRUE(close.get());
    EXPECT_FALSE(read.get());
}

TEST_F(LinkSim, TextCharactersCrossTheWireAsOneCodePageByteEach) {
    Connect("jet");
    auto loop = Channel(0, "LOOP");
    ASSERT_TRUE(loop && loop->Open());
    // The text is UTF-8, where the degree sign takes the two bytes C2 B0; on the wire it must be
    // the single byte B0. The literal is split because C is a hexadecimal digit and would
    // otherwise be taken into the escape before it.
    ASSERT_TRUE(loop->Write("25\xC2\xB0"
                            "C"));
    EXPECT_TRUE(lab.trace.Contains("32 35 B0 43 \r\n")) << lab.trace.Text();
    CVariant text;
    ASSERT_TRUE(loop->Read(text, 10000));
    EXPECT_EQ(text.text, "25\xC2\xB0"
                         "C");
}

TEST_F(LinkSim, ReadWithoutWaitOnAnEmptyUnitReturnsFalseAtOnce) {
    Connect("jet");
    auto loop = Channel(0, "LOOP");
    ASSERT_TRUE(loop && loop->Open());
    CVariant text;
    EXPECT_FALSE(loop->Read(text, 0));
}

TEST_F(LinkSim, SettingsChangedWhileOpenWaitForTheNextOpen) {
    Connect("jet");
    auto loop = Channel(0, "LOOP");
    ASSERT_TRUE(loop && loop->Open());
    loop->SetUseDataEvents(true);
    loop->SetExternalBuffering(true);
    // While the channel is open the setters leave the running mode alone: the getter stays false
    // and the Read below still works, which it would not with data events on. After Close the
    // setter takes effect at once.
    EXPECT_FALSE(loop->GetUseDataEvents());
    ASSERT_TRUE(loop->Write("x"));
    CVariant text;
    EXPECT_TRUE(loop->Read(text, 10000));
    ASSERT_TRUE(loop->Close());
    loop->SetUseDataEvents(true);
    EXPECT_TRUE(loop->GetUseDataEvents());
}

TEST_F(LinkSim, OpenWithoutInternalBufferingAsksForOneOutputBuffer) {
    Connect("jet");
    auto loop = Channel(0, "LOOP");
    ASSERT_TRUE(loop);
    loop->SetInternalBuffering(false);
    ASSERT_TRUE(loop->Open());
    // The open request: type 09, the texts, then 1 output buffer of 256 bytes, 2 input buffers of 64.
    EXPECT_TRUE(lab.trace.Contains("4C 4F 4F 50 00 01 01 00 02 00 40 \r\n")) << lab.trace.Text();
    // The setting is changed between two opens, so both requests land in one trace and differ in a
    // single byte: 01 without internal buffering, and 04, LOOP's full output buffer count, with
    // it.
    ASSERT_TRUE(loop->Close());
    loop->SetInternalBuffering(true);
    ASSERT_TRUE(loop->Open());
    EXPECT_TRUE(lab.trace.Contains("4C 4F 4F 50 00 04 01 00 02 00 40 \r\n"));
}

TEST_F(LinkSim, OpenRefusedByTheInstrumentReturnsItsErrorCode) {
    Connect("jet");
    // A unit the module does not have: the instrument answers the open with error 4 (unknown unit).
    const std::uint8_t raw[] = {0x04, 'K', '7', '7', '3', '0', 'A',  0,    'D', 'E',  '1', 0,
                                'N',  'O', 'P', 'E', 0,   1,   0x01, 0x00, 1,   0x01, 0x00};
    // Channel can only hand out units the module lists, so the descriptor is built by hand from
    // raw bytes. They hold three zero-terminated texts, "K7730A", "DE1" and "NOPE", and then twice
    // a count of 1 with a size of 01 00, which is 256.
    auto desc = std::make_shared<CCuDesc>(&instr, instr.GetModuleAt(0).get());
    ASSERT_TRUE(desc->Parse(raw, sizeof(raw)));
    CChannel channel(desc, instr.GetModuleAt(0));
    EXPECT_FALSE(channel.Open());
    EXPECT_TRUE(lab.trace.Contains("cannot open cu, cu = NOPE, mod = K7730A:DE1, err = 4"));
    EXPECT_TRUE(lab.trace.Contains("TTarvoOpen::Execute, error reply, data = HEX "));
}

TEST_F(LinkSim, ManyChannelsOnOneUnitWorkSideBySide) {
    Connect("jet");
    std::vector<std::shared_ptr<CChannel>> channels;
    for (int i = 0; i < 3; ++i) {
        channels.push_back(Channel(0, "LOOP"));
        ASSERT_TRUE(channels.back() && channels.back()->Open());
    }
    // Each client owns one channel and has one message under way at a time. Texts such as "c1-7"
    // name client and turn, so a reply that reached the wrong channel does not match. Successes
    // are counted in an atomic and checked after the joins: 3 clients times 20 turns gives 60.
    std::vector<std::thread> clients;
    std::atomic<int> ok{0};
    for (int i = 0; i < 3; ++i) {
        clients.emplace_back([&, i] {
            for (int k = 0; k < 20; ++k) {
                std::string text = "c" + std::to_string(i) + "-" + std::to_string(k);
                CVariant reply;
                if (channels[static_cast<size_t>(i)]->Write(text) &&
                    channels[static_cast<size_t>(i)]->Read(reply, 10000) && reply.text == text) {
                    ++ok;
                }
            }
        });
    }
    for (auto& t : clients) {
        t.join();
    }
    EXPECT_EQ(ok.load(), 60);
}

// --- faults ---------------------------------------------------------------------------------------

struct FaultCase {
    const char* name;
    const char* instrument;
    std::string command;
    // The error events expected, in order. An empty list means the message must be ignored, and an
    // empty trace text below means that no trace line is checked.
    std::vector<int> errors;
    const char* trace;
};

class Faults : public LinkSim, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(Faults, ReachTheClientAsTheirErrorEvent) {
    const FaultCase& c = GetParam();
    Connect(c.instrument);
    ASSERT_EQ(Control(std::string(c.instrument) + " " + c.command).rfind("ok", 0), 0u);
    // A known event after it: errors arrive in order, so an ignored code is seen to be ignored.
    bool closing = !c.errors.empty() && (c.errors.back() == teTimeout || c.errors.back() == teOutOfSync);
    // A time-out or lost synchronisation ends the connection, so no later event could arrive and
    // none is sent. Otherwise the extra event closes the list: for "code7Ignored" the expected
    // errors become just teEventOverflow, and a report of code 7 would stand before it.
    if (!closing) {
        ASSERT_EQ(Control(std::string(c.instrument) + " event 2").rfind("ok", 0), 0u);
    }
    std::vector<int> expected = c.errors;
    if (!closing) {
        expected.push_back(teEventOverflow);
    }
    // Waits for at least the expected number, so surplus errors do not hold it up; the exact
    // comparison below then catches them.
    ASSERT_TRUE(WaitUntil([&] { return sink->Errors().size() >= expected.size(); }, 30000))
        << lab.trace.Text();
    SleepMs(closing ? 500 : 0); // a second out-of-sync report would come right behind the first
    EXPECT_EQ(sink->Errors(), expected);
    EXPECT_EQ(instr.IsOpen(), !closing);
    if (c.trace[0] != 0) {
        EXPECT_TRUE(lab.trace.Contains(c.trace)) << lab.trace.Text();
    }
}

// A length on the wire counts its own two bytes and the two of the socket. "rawframe 65535
// FFFF0001" has 4 bytes of payload and so arrives as 00 08 FF FF FF FF 00 01. The oversize cases
// send one byte more than the 2048 allowed.
INSTANTIATE_TEST_SUITE_P(
    Table, Faults,
    ::testing::Values(
        FaultCase{"silence", "jet", "silence on", {teTimeout}, "timeout after "},
        FaultCase{"serialSilence", "ser", "silence on", {teTimeout}, "timeout after "},
        // Closed or reset by the peer: a time-out after the silence or a receive error, 100 either way.
        FaultCase{"vanishedSocket", "jet", "drop", {teTimeout}, ""},
        FaultCase{"length4", "jet", "outofsync 4", {teOutOfSync}, "illegal message length, len = 4"},
        FaultCase{"length4501", "jet", "outofsync 4501", {teOutOfSync}, "illegal message length, len = 4501"},
        FaultCase{"length2", "jet", "outofsync 2", {teOutOfSync}, "illegal message length, len = 2"},
        FaultCase{"serialLength4", "ser", "outofsync 4", {teOutOfSync}, ""},
        FaultCase{"unspecified", "jet", "event 1", {teUnspecified}, "unspecified event message"},
        FaultCase{"wrongSocket", "jet", "event 3", {teWrongSocket}, "wrong socket, data = HEX "},
        FaultCase{"noBuffers", "jet", "event 4", {teNoBuffers}, "no buffers, data = HEX "},
        FaultCase{"socketFailed", "jet", "event 6", {teSocketFailed}, "socket failed, data = HEX "},
        FaultCase{"oversizeCfgIO",
                  "jet",
                  "oversize CfgIO",
                  {teOutOfSync},
                  "illegal message length, len = 2049, buf = 2048, cu = CfgIO, data = HEX "},
        FaultCase{"oversizeOpnIO",
                  "jet",
                  "oversize OpnIO",
                  {teOutOfSync},
                  "illegal message length, len = 2049, buf = 2048, cu = OpnIO\r\n"},
        FaultCase{"lengthEightRedcard",
                  "jet",
                  "rawframe 65535 FFFF0001",
                  {},
                  "undefined redcard, data = HEX 00 08 FF FF FF FF 00 01 "},
        FaultCase{"unknownSocket", "jet", "rawframe 4096 41", {}, "cannot dispatch message, socket = 4096"},
        FaultCase{"code7Ignored", "jet", "event 7", {}, ""},
        FaultCase{"code99Ignored", "jet", "event 99", {}, ""}),
    [](const ::testing::TestParamInfo<FaultCase>& p) { return std::string(p.param.name); });

// Nothing is sent after Connect, since any traffic would put the keep-alive off. The wait of 20
// seconds leaves ample room for it.
TEST_F(LinkSim, IdleLinkCarriesKeepAliveAndStaysOpen) {
    Connect("jet");
    // The keep-alive goes out after about 5.4 s without traffic: a trigger entry for CfgIO, count 0.
    ASSERT_TRUE(WaitUntil(
        [&] {
            return lab.trace.Contains(
                "data to instrument, len = 3, socket = 65535, data = HEX 01 00 00 \r\n");
        },
        20000));
    EXPECT_TRUE(instr.IsOpen());
    EXPECT_TRUE(sink->Errors().empty());
}

// LOOP's output buffers hold 256 bytes and the simulator sends 257. The excess is not cut off or
// skipped: it counts as lost synchronisation and is reported once as teOutOfSync.
TEST_F(LinkSim, PayloadLongerThanAChannelsOutputBufferBreaksTheStream) {
    Connect("jet");
    auto loop = Channel(0, "LOOP");
    ASSERT_TRUE(loop && loop->Open());
    CVariant none;
    EXPECT_FALSE(loop->Read(none, 0)); // grants the read credits the frame needs
    ASSERT_EQ(Control("jet oversize DE1 LOOP").rfind("ok", 0), 0u);
    ASSERT_TRUE(WaitUntil([&] { return !sink->Errors().empty(); }));
    EXPECT_EQ(sink->Errors(), std::vector<int>({teOutOfSync}));
    EXPECT_TRUE(lab.trace.Contains("illegal message length, len = 257, buf = 256, cu = LOOP, data = HEX "));
}

// --- configuration changes -----------------------------------------------------------------------

TEST_F(LinkSim, ModuleWhoseOpenUnitsTheInstrumentForgotIsReportedRemovedThenNew) {
    Connect("jet");
    // The channel has to be open, because the loss is noticed through the module's open units.
    auto channel = Channel(1, "IN");
    ASSERT_TRUE(channel && channel->Open());
    ASSERT_EQ(Control("jet dropunits DE2").rfind("ok", 0), 0u);
    // Its channels are gone; the module itself is still in the directory and comes back as new.
    ASSERT_TRUE(WaitUntil([&] { return sink->Changes().size() >= 2; }));
    EXPECT_EQ(sink->Changes(), (std::vector<std::pair<int, std::string>>{{crRemovedModule, "K1311B:DE2"},
                                                                         {crNewModule, "K1311B:DE2"}}));
    EXPECT_TRUE(lab.trace.Contains(", cu = IN, mod = K1311B:DE2"));
    EXPECT_TRUE(lab.trace.Contains("socket closed by instrument, socket = "));
    // The test still holds the old channel object, but it is dead for good; a client must ask the
    // new module for a fresh one.
    EXPECT_TRUE(channel->IsDestroyed());
    ASSERT_EQ(instr.GetModuleCount(), 3);
    // The module was at index 1 and comes back at the end of the directory, behind the slave, so
    // it is now at index 2. Indexes kept from before a change may point to another module.
    auto fresh = Channel(2, "IN");
    ASSERT_TRUE(fresh && fresh->Open());
    EXPECT_TRUE(fresh->Write("REV?"));
    CVariant reply;
    EXPECT_TRUE(fresh->Read(reply, 10000));
}

// "plain" knows only the older open-socket request and has no slave list.
class AddedModule : public LinkSim, public ::testing::WithParamInterface<const char*> {};

TEST_P(AddedModule, IsReportedAsNewWithItsUnits) {
    std::string name = GetParam();
    Connect(name);
    int before = instr.GetModuleCount();
    // The raw string starts with a blank, which separates the instrument's name from the command.
    ASSERT_EQ(
        Control(
            name +
            R"( add module {"name": "K9999A", "serial": "NEW1", "main": {"rev": "A.01.00", "build": "0001"}, "resident": {"rev": "A.00.01", "build": "0001"}})")
            .rfind("ok", 0),
        0u);
    ASSERT_TRUE(WaitUntil([&] { return !sink->Changes().empty(); }));
    EXPECT_EQ(sink->Changes(), (std::vector<std::pair<int, std::string>>{{crNewModule, "K9999A:NEW1"}}));
    // The count is checked right after the event, so the module must be in the directory before
    // the client hears of it. New modules go to the end: index 3 for "jet", behind its slave, and
    // index 1 for "plain".
    ASSERT_EQ(instr.GetModuleCount(), before + 1);
    std::shared_ptr<CModule> added = instr.GetModuleAt(before);
    EXPECT_EQ(added->GetID(), "K9999A:NEW1");
    EXPECT_GT(added->GetCuCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, AddedModule, ::testing::Values("jet", "plain"),
                         [](const ::testing::TestParamInfo<const char*>& p) { return std::string(p.param); });

TEST_F(LinkSim, ModuleThatChangesSystemIsReportedRemovedThenNew) {
    Connect("jet");
    ASSERT_EQ(Control("jet xfer DE1 resident").rfind("ok", 0), 0u);
    ASSERT_TRUE(WaitUntil([&] { return sink->Changes().size() >= 2; }));
    auto changes = sink->Changes();
    // The serial number stays DE1 but the name becomes K7730A-R, so the ID differs and the change
    // is reported as two events. The removal has to come first.
    EXPECT_EQ(changes[0], (std::pair<int, std::string>{crRemovedModule, "K7730A:DE1"}));
    EXPECT_EQ(changes[1], (std::pair<int, std::string>{crNewModule, "K7730A-R:DE1"}));
}

// --- a client that stops accepting events ----------------------------------------------------------

// Runs in the death test's child: events to a client that refuses them must end the process with 0.
void ConnectAndRaiseAnEventNobodyAccepts() {
    auto sim = StartSim(kScenario);
    CTarvoInstr instr;
    auto sink = std::make_shared<InstrumentSink>(&instr);
    // Refusing starts before Open, so the event raised below is certain to meet a sink that does
    // not accept it.
    sink->Refuse();
    instr.SetNotify(sink);
    auto target = Target(*sim, "jet");
    if (instr.Open(target.first, target.second) == ceSuccess &&
        sim->Control("jet event 1").rfind("ok", 0) == 0) {
        SleepMs(20000);
    }
    // Reached when the open or the command fails, or when the process is still alive 20 seconds
    // after the event. The code 3 keeps these cases apart from the expected 0, and _Exit leaves
    // without running destructors that might end the process in another way.
    std::_Exit(3);
}

TEST(LinkSimDeath, ClientThatStopsAcceptingEventsEndsTheProcess) {
    // In this style gtest starts the test program again for the child instead of just forking. A
    // fork copies only the calling thread, which would be unreliable once other tests have used
    // threads. This is a plain TEST without the fixture, as the child starts a simulator of its
    // own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ConnectAndRaiseAnEventNobodyAccepts(), ::testing::ExitedWithCode(0), "");
}

} // namespace
