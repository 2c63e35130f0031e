// The receive path on hand-written byte streams: frame taking, redcard search, dispatch and triggers.
#include "LinkTestUtil.hpp"
#include "link/CuIO.hpp"
#include "link/TarvoInstr.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

using namespace tarvo::link;
using linktest::Bytes;
using linktest::Concat;

namespace {

// New-form redcard: CfgIO 5, EvtIO 6, OpnIO 7.
const Bytes kRedcard = {0x00, 0x0C, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x05, 0x00, 0x06, 0x00, 0x07};

class ReceivePath : public ::testing::Test {
protected:
    // The redcard hands sockets 5, 6 and 7 to the units just created, so they have to exist first.
    // The tests below address their frames to these numbers.
    void SetUp() override {
        instr.CreateFixedUnits();
        ASSERT_EQ(instr.HandleRedcard(TFrame(kRedcard.begin(), kRedcard.end())), 0);
        instr.SetOpen(true);
    }

    // Feeds bytes as if received and takes and dispatches every complete frame; returns the frames taken.
    std::vector<Bytes> Feed(const Bytes& bytes) {
        // InjectReceived may accept fewer bytes than offered and returns how many it took. Taking
        // the complete frames after each call makes room for the rest of a long stream.
        std::vector<Bytes> taken;
        size_t done = 0;
        while (done < bytes.size()) {
            done += static_cast<size_t>(
                instr.InjectReceived(bytes.data() + done, static_cast<int>(bytes.size() - done)));
            // The guard starts again with each injected piece. It turns a HasMessage() that stays
            // true without progress into a failed test instead of a hang.
            for (int guard = 0; instr.HasMessage(); ++guard) {
                if (guard > 10000) {
                    ADD_FAILURE() << "the reader would spin";
                    return taken;
                }
                PFrame frame = instr.TakeMessage();
                // The bytes are copied before the dispatch, which takes the frame away.
                taken.emplace_back(frame->begin(), frame->end());
                instr.DispatchMsg(std::move(frame));
            }
        }
        return taken;
    }

    // Empties the unit's queue: a read with no waiting time fails once nothing is left. The frames
    // come back with their 4 header bytes.
    static std::vector<Bytes> Drain(CCuIO* unit) {
        std::vector<Bytes> frames;
        std::vector<std::uint8_t> buffer(5000);
        for (;;) {
            // size is the room in the buffer on the way in and the frame's length on the way out,
            // so it is set anew for each read. 5000 bytes hold even the longest frame of 4500.
            int size = static_cast<int>(buffer.size());
            if (unit->Read(buffer.data(), size, 0) != 0) {
                return frames;
            }
            frames.emplace_back(buffer.begin(), buffer.begin() + size);
        }
    }

    std::vector<int> Events() {
        std::vector<int> codes;
        for (const Bytes& f : Drain(instr.GetEvtIO())) {
            // The code is the big-endian pair behind the header and the type byte: 00 09 00 06 0F
            // 00 01 00 00 gives 1. A frame too short to hold it shows as -1. Reading drains the
            // unit, so a second call returns only newer events.
            codes.push_back(f.size() >= 7 ? (f[5] << 8 | f[6]) : -1);
        }
        return codes;
    }

    CTarvoInstr instr;
};

// A stream as an instrument sends it: triggers, a directory reply, an event, a frame for a socket nobody
// holds, and a frame for the open unit.
const Bytes kRecorded = Concat({
    {0x00, 0x0A, 0xFF, 0xFF, 0x00, 0x05, 0x02, 0x00, 0x07, 0x01}, // triggers
    {0x00, 0x13, 0x00, 0x05, 0x01, 'P', 'U', 'M', 'P', 0x00, '1', '2', '3', 0x00, 0x00, 0x01, 0x00, 0x00,
     0x00},                                                 // module
    {0x00, 0x09, 0x00, 0x06, 0x0F, 0x00, 0x01, 0x00, 0x00}, // event 1
    {0x00, 0x06, 0x01, 0x00, 'x', 'y'},                     // nobody's socket
    {0x00, 0x07, 0x00, 0x05, 0x0E, 0x00, 0x08},             // end of list
});

TEST_F(ReceivePath, LateConfigurationReplyIsNotTakenAsTheAnswerToTheNextRequest) {
    // The reply to a heartbeat request that gave up waiting arrives late ...
    Feed({0x00, 0x07, 0x00, 0x05, 0x10, 0x00, 0x01});
    // ... and the answer to the next request comes a little after it is sent.
    std::thread instrument([this] {
        // The pause lets SetHeartbeat send its request first; a reply that came before it would be
        // as stale as the one above.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Feed({0x00, 0x07, 0x00, 0x05, 0x10, 0x00, 0x02});
    });
    EXPECT_TRUE(instr.SetHeartbeat(2));
    // The join makes sure the second reply has been dispatched before the queue is counted. Had
    // the stale one been taken as the answer, the second would still be waiting and the count
    // would be 1.
    instrument.join();
    EXPECT_EQ(instr.GetCfgIO()->GetQueuedCount(), 0);
}

TEST_F(ReceivePath, StreamSplitAtEveryByteIsTakenIdentically) {
    // The unsplit run is the reference: five frames taken, of which socket 5 gets the module and
    // the end of list, and socket 6 the event. The frame for socket 256 is taken too, though no
    // unit receives it.
    std::vector<Bytes> whole = Feed(kRecorded);
    ASSERT_EQ(whole.size(), 5u);
    std::vector<Bytes> cfgWhole = Drain(instr.GetCfgIO());
    ASSERT_EQ(cfgWhole.size(), 2u);
    ASSERT_EQ(Events(), std::vector<int>({1}));

    // Splits from 1 to size - 1 leave both parts non-empty and cut through length fields, socket
    // numbers and payloads alike. Each split gets a new instrument, so no bytes or triggers carry
    // over.
    for (size_t split = 1; split < kRecorded.size(); ++split) {
        CTarvoInstr fresh;
        fresh.CreateFixedUnits();
        fresh.HandleRedcard(TFrame(kRedcard.begin(), kRedcard.end()));
        fresh.SetOpen(true);
        std::vector<Bytes> taken;
        for (const Bytes& part : {Bytes(kRecorded.begin(), kRecorded.begin() + static_cast<long>(split)),
                                  Bytes(kRecorded.begin() + static_cast<long>(split), kRecorded.end())}) {
            fresh.InjectReceived(part.data(), static_cast<int>(part.size()));
            while (fresh.HasMessage()) {
                PFrame frame = fresh.TakeMessage();
                taken.emplace_back(frame->begin(), frame->end());
                fresh.DispatchMsg(std::move(frame));
            }
        }
        EXPECT_EQ(taken, whole) << "split at " << split;
        EXPECT_EQ(Drain(fresh.GetCfgIO()), cfgWhole) << "split at " << split;
        // The trigger frame carries 2 for socket 5 and 1 for socket 7, yet 1 is expected for both:
        // the count does not grow with the number an entry carries.
        EXPECT_EQ(fresh.GetCfgIO()->GetTriggerCount(), 1) << "split at " << split;
        EXPECT_EQ(fresh.GetOpnIO()->GetTriggerCount(), 1) << "split at " << split;
    }
}

// Headers that can never make a frame: one out-of-sync event each, and the reader does not spin.
class BadLength : public ReceivePath, public ::testing::WithParamInterface<int> {};

TEST_P(BadLength, RaisesOutOfSyncOnce) {
    int length = GetParam();
    Bytes stream = {static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length & 0xFF), 0x00,
                    0x05};
    // Read as headers, these zeros would be further frames of length 0, which is itself a bad
    // length. A single event shows that they are not reported one by one.
    stream.insert(stream.end(), 12, 0x00);
    Feed(stream);
    EXPECT_EQ(Events(), std::vector<int>({101}));
    EXPECT_FALSE(instr.HasMessage());
}

// 0 to 3 are shorter than the 4-byte header, 4501 is one above the longest frame and 0xFFFF is the
// most the length field can hold. Length 4 behaves differently and has its own test below.
INSTANTIATE_TEST_SUITE_P(Table, BadLength, ::testing::Values(0, 1, 2, 3, 4501, 0xFFFF));

TEST_F(ReceivePath, HeaderOnlyFrameIsOutOfSyncAndTheStreamGoesOn) {
    linktest::ScopedTrace trace(1);
    // Length 4 is a header without payload. The frame is refused, but its end is known, so the
    // 5-byte frame behind it still reaches socket 5.
    Feed(Concat({{0x00, 0x04, 0x00, 0x05}, {0x00, 0x05, 0x00, 0x05, 0x41}}));
    EXPECT_EQ(Events(), std::vector<int>({101}));
    EXPECT_EQ(Drain(instr.GetCfgIO()).size(), 1u);
    EXPECT_TRUE(trace.Contains("illegal message length, len = 4, data = HEX 00 04 00 05 "));
}

TEST_F(ReceivePath, LengthAbove4500IsReportedAsSoonAsTheHeaderIsSeen) {
    Bytes header = {0x11, 0x95, 0x00, 0x05}; // 4501
    // Only the 4 header bytes are fed: the event must not wait for the 4497 bytes that would
    // follow.
    Feed(header);
    EXPECT_EQ(Events(), std::vector<int>({101}));
}

struct PayloadCase {
    int payload;
    bool outOfSync;
};

class PayloadAgainstBuffer : public ReceivePath, public ::testing::WithParamInterface<PayloadCase> {};

TEST_P(PayloadAgainstBuffer, LongerThanTheUnitsOutputBufferBreaksTheStream) {
    // The length field counts the header as well: 2048 bytes of payload make 2052, sent as 08 04.
    // Both cases stay far below 4500, so it is the unit's own limit that decides.
    int length = GetParam().payload + 4;
    Bytes frame = {static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length & 0xFF), 0x00,
                   0x05};
    frame.insert(frame.end(), static_cast<size_t>(GetParam().payload), 0x20);
    Feed(frame);
    if (GetParam().outOfSync) {
        EXPECT_EQ(Events(), std::vector<int>({101}));
        EXPECT_TRUE(Drain(instr.GetCfgIO()).empty());
    } else {
        EXPECT_TRUE(Events().empty());
        EXPECT_EQ(Drain(instr.GetCfgIO()).size(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, PayloadAgainstBuffer,
                         ::testing::Values(PayloadCase{2048, false}, PayloadCase{2049, true}));

TEST_F(ReceivePath, FrameForUnknownSocketIsDroppedAndTheConnectionGoesOn) {
    linktest::ScopedTrace trace(2);
    // The first frame names socket 01 00, which is 256. Its length is sound, so it is skipped
    // whole, no out-of-sync event follows and the next frame is delivered.
    Feed(Concat({{0x00, 0x06, 0x01, 0x00, 'x', 'y'}, {0x00, 0x05, 0x00, 0x05, 0x41}}));
    EXPECT_TRUE(Events().empty());
    EXPECT_EQ(Drain(instr.GetCfgIO()).size(), 1u);
    EXPECT_TRUE(trace.Contains("cannot dispatch message, socket = 256"));
}

TEST_F(ReceivePath, TriggersReachCfgAndOpnButNeverEvtAndCountZeroGrantsNothing) {
    // Behind FF FF come entries of three bytes, socket and count: 5 gets 3, 6 gets 2, 7 gets 0,
    // and 0x1234 belongs to no unit. 4 + 4 * 3 gives the length 0x10.
    Feed({0x00, 0x10, 0xFF, 0xFF, 0x00, 0x05, 0x03, 0x00, 0x06, 0x02, 0x00, 0x07, 0x00, 0x12, 0x34, 0x05});
    EXPECT_EQ(instr.GetCfgIO()->GetTriggerCount(), 1);
    EXPECT_EQ(instr.GetEvtIO()->GetTriggerCount(), 0);
    EXPECT_EQ(instr.GetOpnIO()->GetTriggerCount(), 0);
}

TEST_F(ReceivePath, LaterRedcardMovesTheFixedUnitsAndResetsTheirCredits) {
    Feed({0x00, 0x0C, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x08, 0x00, 0x09, 0x00, 0x0A});
    EXPECT_EQ(instr.GetCfgIO()->GetSocket(), 8);
    EXPECT_EQ(instr.GetEvtIO()->GetSocket(), 9);
    EXPECT_EQ(instr.GetOpnIO()->GetSocket(), 10);
    // The redcard in SetUp had brought a credit already; 1 rather than 2 shows that the new one
    // replaces it.
    EXPECT_EQ(instr.GetCfgIO()->GetWriteCredits(), 1);
    EXPECT_EQ(instr.GetCfgIO()->GetReadCredits(), 0);
}

TEST_F(ReceivePath, OldFormRedcardGivesSocketsZeroOneTwo) {
    // The short form ends after the four FF bytes and names no sockets, so the units get fixed
    // numbers.
    Feed({0x00, 0x06, 0xFF, 0xFF, 0xFF, 0xFF});
    EXPECT_EQ(instr.GetCfgIO()->GetSocket(), 0);
    EXPECT_EQ(instr.GetEvtIO()->GetSocket(), 1);
    EXPECT_EQ(instr.GetOpnIO()->GetSocket(), 2);
}

TEST_F(ReceivePath, UndefinedRedcardThroughDispatchChangesNothing) {
    linktest::ScopedTrace trace(1);
    // Length 8 is neither of the two forms, 6 and 12, so the sockets from SetUp stay.
    Feed({0x00, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x01});
    EXPECT_EQ(instr.GetCfgIO()->GetSocket(), 5);
    EXPECT_TRUE(trace.Contains("undefined redcard, data = HEX 00 08 FF FF FF FF 00 01 "));
}

struct RedcardCase {
    Bytes stream;
    bool found;
    Bytes frame;
};

class RedcardSearch : public ::testing::TestWithParam<RedcardCase> {};

TEST_P(RedcardSearch, FindsOnlyLengthSixOrTwelveAndDropsWhatPrecedes) {
    CTarvoInstr instr;
    const RedcardCase& c = GetParam();
    // Byte by byte, as a slow line delivers it.
    bool found = false;
    for (std::uint8_t b : c.stream) {
        instr.InjectReceived(&b, 1);
        // The search runs after each single byte, so it must cope with half a header and find the
        // card only when its last byte is in.
        if (instr.FindRedcard()) {
            found = true;
            break;
        }
    }
    ASSERT_EQ(found, c.found);
    if (found) {
        // The first frame taken must be the card itself, which shows that the bytes before it are
        // gone.
        PFrame frame = instr.TakeMessage();
        EXPECT_EQ(Bytes(frame->begin(), frame->end()), c.frame);
    }
}

// In the second case the stray 01 would make the length 0x0100 if read in place, so the search has
// to move on by one byte. The last case is full of FF FF FF FF, but no length of 6 or 12 stands
// before it.
INSTANTIATE_TEST_SUITE_P(
    Table, RedcardSearch,
    ::testing::Values(
        RedcardCase{
            {'g', 'a', 'r', 0x00, 0x06, 0xFF, 0xFF, 0xFF, 0xFF}, true, {0x00, 0x06, 0xFF, 0xFF, 0xFF, 0xFF}},
        RedcardCase{{0x01, 0x00, 0x0C, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03},
                    true,
                    {0x00, 0x0C, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03}},
        RedcardCase{{0x00, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x01}, false, {}},
        RedcardCase{Bytes(3000, 0xFF), false, {}}));

TEST(SendBuffer, TakesAFrameOf4500BytesButNotOf4501) {
    CTarvoInstr instr;
    Bytes payload(4497, 0x55);
    // With the 4-byte header 4497 makes 4501 and is refused, while 4496 fills the buffer exactly
    // and returns the whole frame's length. Nothing has been flushed by then, so even one more
    // byte finds no room.
    EXPECT_EQ(instr.Write(payload.data(), 4497, 5), -1);
    EXPECT_EQ(instr.Write(payload.data(), 4496, 5), 4500);
    EXPECT_EQ(instr.Write(payload.data(), 1, 5), -1);
}

TEST(SendBuffer, RefusesIllegalWrites) {
    linktest::ScopedTrace trace(2);
    CTarvoInstr instr;
    Bytes payload(10, 0x55);
    EXPECT_EQ(instr.Writeln(payload.data(), 0, 5), -1);
    // 0x10000 is the first number that does not fit the two-byte socket field.
    EXPECT_EQ(instr.Writeln(payload.data(), 1, 0x10000), -1);
    EXPECT_TRUE(trace.Contains("illegal write, socket = 5, len = 0"));
    EXPECT_TRUE(trace.Contains("illegal write, socket = 65536, len = 1"));
}

} // namespace
