// Replies and event records as modules send them, including the malformed ones an instrument can
// produce; and the parts of the model that work without a server.

#include "support/ZelFWBootModule.hpp"
#include "support/ZelFWInstrument.hpp"
#include "support/ZelFWReplyParser.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// One raw reply with the parts expected from it. A code of -1 means that no number could be read,
// which says nothing about whether the reply was accepted.
struct ReplyCase {
    // PrintToString quotes and escapes the text over its whole length, so replies with NUL or
    // other control bytes stay readable in the test output.
    friend void PrintTo(const ReplyCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.text); }
    std::string text;
    bool accepted;
    int code;
    std::string reply;
};

class ReplyParsing : public ::testing::TestWithParam<ReplyCase> {};

// The first three characters are the tag, the code reaches to the next blank, and the rest is the
// answer. "RE 9 TRGT" thus splits into not accepted, 9 and "TRGT".
TEST_P(ReplyParsing, SplitsTagCodeAndAnswer) {
    const ReplyCase& c = GetParam();
    const ZelFWParsedReply parsed = ZelFWParseReply(c.text);
    EXPECT_EQ(parsed.Accepted, c.accepted);
    EXPECT_EQ(parsed.ReplyCode, c.code);
    EXPECT_EQ(parsed.Reply, c.reply);
}

// A code that is unreadable or too large for an int becomes -1, yet the answer behind it is still
// split off. A tag in lower case is not accepted, but its code and answer are read all the same.
// The last row gives the string lengths explicitly because construction from a plain literal would
// stop at the NUL byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyParsing,
    ::testing::Values(ReplyCase{"RA 0 LOAD:STAT 1,0", true, 0, "LOAD:STAT 1,0"},
                      ReplyCase{"RE 9 TRGT", false, 9, "TRGT"},
                      ReplyCase{"RA 0 REV \"A.06.02\"", true, 0, "REV \"A.06.02\""},
                      // No blank after the tag's three characters: no code, the rest unchanged.
                      ReplyCase{"RA 0", true, -1, "0"}, ReplyCase{"RA REV", true, -1, "REV"},
                      // A code that is not a number.
                      ReplyCase{"RA x1 REV", true, -1, "REV"},
                      ReplyCase{"RA 99999999999 REV", true, -1, "REV"}, ReplyCase{"RA -3 X", true, -3, "X"},
                      ReplyCase{"", false, -1, ""}, ReplyCase{"R", false, -1, ""},
                      ReplyCase{"ra 0 REV", false, 0, "REV"},
                      ReplyCase{std::string("RA 0 \0\xff", 7), true, 0, std::string("\0\xff", 2)}));

struct EchoCase {
    friend void PrintTo(const EchoCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.command); }
    std::string command;
    std::string reply;
    bool echoes;
};

class ReplyEcho : public ::testing::TestWithParam<EchoCase> {};

// The part after the last ';' is taken, trimmed of blanks, freed of its first '?' and searched for
// in the reply. "A;  B? " is thus reduced to "B", and an answer to A alone does not count.
TEST_P(ReplyEcho, LastCommandMustBeInTheReply) {
    const EchoCase& c = GetParam();
    EXPECT_EQ(ZelFWReplyEchoes(c.command, c.reply), c.echoes) << c.command << " / " << c.reply;
}

// A command in lower case matches a reply in upper case. For ";" nothing remains to search for,
// and the empty text is found in any reply, even an empty one.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyEcho,
    ::testing::Values(EchoCase{"LOAD:STAT?", "LOAD:STAT 1,0", true}, EchoCase{"rev?", "REV \"A\"", true},
                      EchoCase{"REV?", "BLDN \"1\"", false}, EchoCase{"A;B?", "B 1", true},
                      EchoCase{"A;B?", "A 1", false}, EchoCase{"A;  B? ", "B", true},
                      // Only the first "?" goes.
                      EchoCase{"X?Y?", "XY?", true}, EchoCase{"X?Y?", "XY", false}, EchoCase{";", "", true}));

// Valid and complete are separate: a record is valid once it is long enough to be looked at, and
// complete when number, time and value could all be read. A blank letter means that the type was
// not recognised.
struct EventCase {
    friend void PrintTo(const EventCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.bytes); }
    std::string bytes;
    bool valid;
    bool complete;
    char letter;
    unsigned long number;
    long value;
};

class EventRecords : public ::testing::TestWithParam<EventCase> {};

TEST_P(EventRecords, ReadWhatThePatternAllows) {
    const EventCase& c = GetParam();
    // The record is handed over as bytes with a length, so a NUL inside it does not shorten what
    // the parser receives.
    const auto* data = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
    const ZelFWEventRecord r = ZelFWParseEventRecord(data, c.bytes.size());
    EXPECT_EQ(r.Valid, c.valid);
    EXPECT_EQ(r.Complete, c.complete);
    EXPECT_EQ(r.TypeLetter, c.letter);
    EXPECT_EQ(r.Number, c.number);
    EXPECT_EQ(r.Value, c.value);
    // The time is compared for complete records alone, because an incomplete one carries the
    // current time, which no table can predict.
    if (c.complete) {
        EXPECT_EQ(std::chrono::system_clock::to_time_t(r.DateTime), 1700000000);
    }
}

// A number too large to hold stops the reading, so the value after it stays 0. A time that
// consists of digits but is out of range does not: the value 1 behind it is still read, though the
// record counts as incomplete. A NUL after the number ends the reading there.
INSTANTIATE_TEST_SUITE_P(
    Cases, EventRecords,
    ::testing::Values(EventCase{"EC 10,1700000000,0", true, true, 'C', 10, 0},
                      EventCase{"EV 9001,1700000000,-20", true, true, 'V', 9001, -20},
                      // Six bytes or fewer are ignored.
                      EventCase{"EC 1,2", false, false, ' ', 0, 0},
                      // Items after the first unreadable one stay 0; the time is then "now".
                      EventCase{"EV 9001,x,5", true, false, 'V', 9001, 0},
                      EventCase{"garbage!", true, false, ' ', 0, 0},
                      EventCase{"EV 99999999999999999999999,1,1", true, false, 'V', 0, 0},
                      EventCase{"EV 1,99999999999999,1", true, false, 'V', 1, 1},
                      EventCase{std::string("EV 1\0,1700000000,2", 19), true, false, 'V', 1, 0}));

struct AltCase {
    friend void PrintTo(const AltCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.id); }
    std::string id;
    bool has;
    std::string alternative;
};

class AlternativeName : public ::testing::TestWithParam<AltCase> {};

// The part before the first ':' decides: a "-R" at its end is removed, otherwise one is added.
// "K7730A-R:DE1234" becomes "K7730A:DE1234", and "A:B:C" becomes "A-R:B:C". Applying it twice
// leads back to the start.
TEST_P(AlternativeName, SwitchesBetweenMainAndResidentIdentifier) {
    const AltCase& c = GetParam();
    std::string out = "unchanged";
    EXPECT_EQ(ZelFWInstrument::GetAlternativeSystemName(c.id, out), c.has);
    // Without a ':' there is no alternative and the output keeps its old content, so callers must
    // look at the return value first.
    EXPECT_EQ(out, c.has ? c.alternative : "unchanged");
}

INSTANTIATE_TEST_SUITE_P(Cases, AlternativeName,
                         ::testing::Values(AltCase{"AB:1", true, "AB-R:1"}, AltCase{"AB-R:1", true, "AB:1"},
                                           AltCase{"K7730A-R:DE1234", true, "K7730A:DE1234"},
                                           AltCase{"AB-R", false, ""}, AltCase{"AB", false, ""},
                                           AltCase{"A:B:C", true, "A-R:B:C"},
                                           // A serial containing "-R" does not mark the resident system.
                                           AltCase{"AB:S-R1", true, "AB-R:S-R1"}));

TEST(ModelWithoutServer, InstrumentWithoutServerObjectAnswersEmpty) {
    ZelFWInstrument instrument("lab", "127.0.0.2");
    EXPECT_EQ(instrument.GetNumModules(), 0);
    EXPECT_FALSE(instrument.GetInstrumentConnected());
    std::string name = "unchanged";
    // With no modules, index 0 is already out of range. The name must stay untouched on this
    // failure.
    EXPECT_EQ(instrument.GetModuleName(0, name), ZELFW_E_MODULE_INDEX);
    EXPECT_EQ(name, "unchanged");
    // A pointer that is not null but points to nothing usable. It must not be dereferenced; it
    // serves to show that ConnectModule sets its output to null when it fails.
    ZelFWModule* module = reinterpret_cast<ZelFWModule*>(1);
    EXPECT_EQ(instrument.ConnectModule("X:1", module), ZELFW_E_UNEXPECTED);
    EXPECT_EQ(module, nullptr);
    // Unlike ConnectModule, this reports success, so a caller has to check the pointer as well as
    // the result.
    EXPECT_EQ(instrument.GetCAP(module), 0);
    EXPECT_EQ(module, nullptr);
    tarvo::VARIANT_BOOL success = tarvo::VARIANT_FALSE;
    // Disconnecting when nothing is connected counts as done, so cleanup code can call it without
    // asking first. Releasing an unknown module, below, is an error instead.
    EXPECT_EQ(instrument.Disconnect(success), 0);
    EXPECT_EQ(instrument.ReleaseModule("X:1"), ZELFW_E_MODULE_RELEASE);
    EXPECT_EQ(instrument.GetInstrumentTimeout(), 3);
}

TEST(ModelWithoutServer, ModuleWithoutInterfaceRefusesCommands) {
    ZelFWModule module;
    sRC rc;
    std::string reply = "x";
    EXPECT_FALSE(module.InCommand("REV?", reply, rc, 30000, true));
    EXPECT_EQ(rc.Result, ZELFW_E_MODULE_BROKEN);
    // OpenINCU succeeds even without an interface, while the two calls after it fail, each with
    // its own code.
    EXPECT_EQ(module.OpenINCU(), 0);
    EXPECT_EQ(module.OpenDIAGCU(), ZELFW_E_MODULE_BROKEN);
    EXPECT_EQ(module.OpenEVENTCU(), ZELFW_E_UNEXPECTED);
    // The constant has its top bit set and does not fit a signed int, so it is cast to the
    // negative value that ModInfo holds.
    EXPECT_EQ(module.ModInfo, static_cast<int>(0x80000000U));
    // Starts as true so that the check below proves the call writes false, even though it returns
    // success.
    bool has = true;
    EXPECT_EQ(module.HasTessaro(5000, has, false), 0);
    EXPECT_FALSE(has);
}

TEST(ModelWithoutServer, EventRecordEndsAMatchingWaitAndReachesTheHandler) {
    // The using-declarations make the two members callable from the test, which then needs neither
    // a server nor a second thread to drive the wait.
    struct Probe : ZelFWModule {
        using ZelFWModule::ArmAwaitedEvent;
        using ZelFWModule::PollAwaitedEvent;
    } module;
    // The type is stored as int so that it can be compared directly with the letters in the
    // expected list.
    std::vector<std::pair<int, long>> seen;
    module.OnModEVData = [&](tarvo::TComponent*, const std::string&, TModEVType type, unsigned long, auto,
                             long value) { seen.emplace_back(type, value); };
    // Letter, number and value must all match: a later 'V' 9001 with another value leaves the wait
    // armed.
    module.ArmAwaitedEvent('V', 9001, 12, true);
    // A value that does not match is kept but does not end the wait.
    module.ProcessBufferedEvent(nullptr, tarvo::Variant::FromBytes(std::string("EV 9001,1700000000,-20")));
    EXPECT_FALSE(module.PollAwaitedEvent(0));
    module.ProcessBufferedEvent(nullptr, tarvo::Variant::FromText("EV 9001,1700000000,12"));
    module.ProcessBufferedEvent(nullptr, tarvo::Variant::FromBytes(std::string("EV 901")));
    module.ProcessBufferedEvent(nullptr, tarvo::Variant::FromBytes(std::string("EV 9001,1700000000,12")));
    EXPECT_TRUE(module.PollAwaitedEvent(0));
    // Four records went in and two came out. The one passed as text instead of bytes and the one
    // of six bytes are dropped before the handler, whereas the -20 arrives although it did not end
    // the wait.
    EXPECT_EQ(seen, (std::vector<std::pair<int, long>>{{'V', -20}, {'V', 12}}));
}

TEST(ModelWithoutServer, BootModuleNeverTouchesTheInstrument) {
    ZelFWBootModule boot("G4213A", "G4213A:CS20000002", nullptr);
    // A boot module counts as connected from construction on, without a Connect call before it.
    EXPECT_TRUE(boot.GetIsConnected());
    EXPECT_TRUE(boot.GetIsCanSlave());
    EXPECT_TRUE(boot.GetIsBootModule());
    EXPECT_FALSE(boot.GetIsVarnel());
    EXPECT_EQ(boot.SetModuleName(), "G4213A");
    EXPECT_EQ(boot.SetModuleID(), "G4213A:CS20000002");
    sRC rc;
    std::string text = "x";
    EXPECT_FALSE(boot.InCommand("REV?", text, rc, 30000, false));
    EXPECT_FALSE(rc.Accepted);
    // Starts at 7 so that the 0 below proves that the failed download resets the count of bytes
    // sent.
    int sent = 7;
    const unsigned char bytes[3] = {1, 2, 3};
    EXPECT_FALSE(boot.DownLoadBytes(bytes, 3, rc, sent));
    EXPECT_EQ(sent, 0);
    EXPECT_FALSE(boot.DownLoadTessaroBytes(5000, bytes, 3, rc, sent));
    // Reports success with an empty text, so callers must be prepared for a boot module without a
    // revision.
    EXPECT_EQ(boot.GetMainRev(text, true), 0);
    EXPECT_EQ(text, "");
    EXPECT_EQ(boot.Disconnect(), 0);
    EXPECT_FALSE(boot.GetIsConnected());
    // Called through the base class, as code that handles modules of different kinds would do.
    // Connecting after a Disconnect works again, and a null argument is enough for it.
    ZelFWModule& base = boot;
    EXPECT_EQ(base.Connect(nullptr), 0);
    EXPECT_TRUE(base.GetIsConnected());
}

} // namespace
