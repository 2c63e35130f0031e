/*
 * Builds firmware images in memory and checks that they read back as built and that damaged ones
 * do not pass. BuildModuleImage turns a spec into bytes, and a ModuleImageReader takes them
 * through Feed, keeping its state between calls, so these tests make a new reader for each image.
 * Reaching the end and having a matching checksum are separate results. Control images get one
 * check over the whole buffer with a numeric result, and the Base64 tests feed a decoder
 * piecewise, as with the reader.
 */
#include "simulator/FirmwareImage.hpp"

#include <gtest/gtest.h>

using namespace tarvo::sim;

namespace {

// The length is passed explicitly, so zero bytes inside an image reach the reader instead of
// ending the data.
ModuleImageReader::State FeedAll(ModuleImageReader& r, const std::string& bytes) {
    return r.Feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

TEST(FirmwareImage, ModuleImageCarriesItsHeaderAndVerifies) {
    ModuleImageSpec spec;
    spec.system = "RESIDENT";
    spec.types = "K7730AK7731AK7732A";
    spec.rev = "A.02.02";
    spec.build = "0106";
    spec.target = "LC";
    spec.payloadSize = 5000;
    spec.comment = "made by a test";
    const std::string image = BuildModuleImage(spec);
    // A search with rfind limited to position 0 is a prefix test. The 18 characters of types come
    // out as three names of six: the first two share TYPE and the third goes to TYPE2.
    EXPECT_EQ(image.rfind("/* made by a test */\r\n#RESIDENT, TYPE=\"K7730AK7731A\", TYPE2=\"K7732A\"", 0),
              0u);

    ModuleImageReader r;
    EXPECT_EQ(FeedAll(r, image), ModuleImageReader::State::Complete);
    EXPECT_TRUE(r.ChecksumOk());
    EXPECT_EQ(r.PayloadSize(), 5000u);
    EXPECT_EQ(r.Header().system, "RESIDENT");
    EXPECT_EQ(r.Header().types, (std::vector<std::string>{"K7730A", "K7731A", "K7732A"}));
    EXPECT_EQ(r.Header().rev, "A.02.02");
    EXPECT_EQ(r.Header().build, "0106");
    EXPECT_EQ(r.Header().target, "LC");
}

TEST(FirmwareImage, ReaderTakesTheImageSplitAtEveryByte) {
    ModuleImageSpec spec;
    spec.types = "K1311B";
    spec.rev = "B.02.11";
    spec.payloadSize = 300;
    const std::string image = BuildModuleImage(spec);
    // Both ends are included: at cut 0 the first piece is empty, and at cut == size the second is,
    // so feeding nothing to a finished reader must still report Complete.
    for (size_t cut = 0; cut <= image.size(); ++cut) {
        ModuleImageReader r;
        FeedAll(r, image.substr(0, cut));
        EXPECT_EQ(FeedAll(r, image.substr(cut)), ModuleImageReader::State::Complete) << cut;
        EXPECT_TRUE(r.ChecksumOk()) << cut;
    }
}

// The state expected after the bytes went in with a single Feed, and whether the header had been
// read in full by then.
struct BadImage {
    const char* name;
    std::string bytes;
    bool headerComplete;
    ModuleImageReader::State state;
};

std::string Good() {
    ModuleImageSpec spec;
    spec.types = "K1311B";
    spec.rev = "B.1";
    spec.payloadSize = 64;
    return BuildModuleImage(spec);
}

class FirmwareImageBad : public ::testing::TestWithParam<BadImage> {};

TEST_P(FirmwareImageBad, IsNotTakenForAGoodImage) {
    ModuleImageReader r;
    const auto state = FeedAll(r, GetParam().bytes);
    EXPECT_EQ(state, GetParam().state);
    EXPECT_EQ(r.HeaderComplete(), GetParam().headerComplete);
    // Must be false in the truncated case too, where the reader is still in Body and waiting for
    // its last byte.
    EXPECT_FALSE(r.ChecksumOk());
}

// The wrongMagic bytes need their explicit length: 8 for the header line, 4 letters and 8 zeros
// make 20, while a plain literal would stop at the first zero, after 12.
INSTANTIATE_TEST_SUITE_P(
    Cases, FirmwareImageBad,
    ::testing::Values(BadImage{"letterBeforeHeader", "x#MAIN#", false, ModuleImageReader::State::Bad},
                      BadImage{"slashInComment", "/* a/b */#MAIN#", false, ModuleImageReader::State::Bad},
                      BadImage{"starOutsideComment", "#MAIN*#", false, ModuleImageReader::State::Bad},
                      BadImage{"wrongMagic", std::string("#MAIN#\r\nXXXX\0\0\0\0\0\0\0\0", 20), true,
                               ModuleImageReader::State::Bad},
                      BadImage{"dataBeyondTheEnd", Good() + "!", true, ModuleImageReader::State::Bad},
                      BadImage{"truncated", Good().substr(0, Good().size() - 1), true,
                               ModuleImageReader::State::Body}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(FirmwareImage, CorruptedImageFailsItsChecksum) {
    ModuleImageSpec spec;
    spec.types = "K1311B";
    spec.rev = "B.1";
    spec.corrupt = true;
    ModuleImageReader r;
    // Corruption does not show in the state, so a caller has to ask ChecksumOk as well as wait for
    // Complete.
    EXPECT_EQ(FeedAll(r, BuildModuleImage(spec)), ModuleImageReader::State::Complete);
    EXPECT_FALSE(r.ChecksumOk());
}

TEST(FirmwareImage, HeaderFlagsAndKeys) {
    // The text is passed without its enclosing # signs. BLDN has no quotes here, and its value
    // stays text, which keeps the leading zeros of 0021.
    const auto h = ParseModuleHeader("SLAVE, MAIN, TYPE=\"G4212A\", REV=\"D.01.04\", BLDN=0021");
    EXPECT_EQ(h.system, "MAIN") << "MAIN wins over the later flags";
    EXPECT_EQ(h.types, std::vector<std::string>{"G4212A"});
    EXPECT_EQ(h.build, "0021");
    EXPECT_EQ(ParseModuleHeader("TYPE=\"G4212A\"").system, "");
    EXPECT_EQ(ParseModuleHeader("BOOT, SLAVE").system, "SLAVE");
}

TEST(FirmwareImage, ControlImageCheck) {
    const std::string image = BuildControlImage({"G1500A", "1.05.00", 3000, false});
    ASSERT_EQ(image.size(), 1024u + 3000u + 4u);
    ControlImageInfo info;
    EXPECT_EQ(CheckControlImage(image, "G1500A", info), 0);
    EXPECT_EQ(info.rev, "1.05.00");
    EXPECT_EQ(info.size, image.size());
    // The image is intact here and only the product differs, which gives -10. One missing byte or
    // a corrupted image gives -11 with the right product.
    EXPECT_EQ(CheckControlImage(image, "G1501A", info), -10);
    EXPECT_EQ(CheckControlImage(image.substr(0, image.size() - 1), "G1500A", info), -11);
    EXPECT_EQ(CheckControlImage(BuildControlImage({"G1500A", "1.05.00", 3000, true}), "G1500A", info), -11);
}

struct Base64Case {
    std::string bytes;
    std::string text;
};

class InstrumentBase64 : public ::testing::TestWithParam<Base64Case> {};

TEST_P(InstrumentBase64, EncodesAndDecodesWithStarFor63) {
    EXPECT_EQ(Base64Encode(GetParam().bytes), GetParam().text);
    Base64Decoder d;
    std::string out;
    // Pieces that do not end on a four-character group.
    const std::string& t = GetParam().text;
    // For the 16-character text the cut is at 5, so the decoder has to carry the fifth character
    // over to the next piece. Both pieces append to the same out.
    ASSERT_TRUE(d.Feed(t.substr(0, t.size() / 3), out));
    ASSERT_TRUE(d.Feed(t.substr(t.size() / 3), out));
    EXPECT_TRUE(d.Complete());
    EXPECT_EQ(out, GetParam().bytes);
}

// Byte FF splits into 111111 and 11 padded with zeros, that is 63 and 48, written * and w. FB FF
// gives 62, 63 and 60, written +, * and 8.
INSTANTIATE_TEST_SUITE_P(Vectors, InstrumentBase64,
                         ::testing::Values(Base64Case{"", ""}, Base64Case{"abc", "YWJj"},
                                           Base64Case{"\xFF", "*w=="}, Base64Case{"\xFB\xFF", "+*8="},
                                           Base64Case{"hello world", "aGVsbG8gd29ybGQ="}));

TEST(InstrumentBase64, RejectsForeignCharactersAndDataAfterPadding) {
    Base64Decoder d;
    std::string out;
    // The slash is the standard alphabet's sign for 63; here the star has that place, so a slash
    // is foreign.
    EXPECT_FALSE(d.Feed("YW/j", out));
    Base64Decoder e;
    EXPECT_FALSE(e.Feed("*w==YWJj", out));
}

TEST(InstrumentBase64, APaddedPieceEndsTheTextAndALaterPieceIsRefused) {
    Base64Decoder d;
    std::string out;
    ASSERT_TRUE(d.Feed("*w==", out));
    EXPECT_FALSE(d.Feed("YWJj", out));
    // The refused piece must leave the earlier output as it was.
    EXPECT_EQ(out, "\xFF");
    // A new transfer starts a new text.
    d.Reset();
    // Feed appends and out belongs to the caller, so without this the text would read as FF
    // followed by abc.
    out.clear();
    ASSERT_TRUE(d.Feed("YWJj", out));
    EXPECT_EQ(out, "abc");
}

} // namespace
