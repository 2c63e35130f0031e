// Texts between the instrument's 8-bit bytes and UTF-8.
#include "link/CodePage.hpp"

#include <gtest/gtest.h>

using namespace tarvo::link;

namespace {

// One row of the table: text is the UTF-8 input, bytes what must go to the instrument. The name
// becomes part of the test's name, so it has to be unique and made of letters, digits or
// underscores.
struct ToWireCase {
    const char* name;
    std::string text;
    std::string bytes;
};

class ToWire : public ::testing::TestWithParam<ToWireCase> {};

TEST_P(ToWire, EachCharacterBecomesOneByte) {
    EXPECT_EQ(Utf8ToWire(GetParam().text), GetParam().bytes);
}

// A character above U+00FF becomes a single question mark however many bytes it takes: three for
// the first one in beyondLatin1, four for the second. Malformed input gives one too, and the
// overlong pair C0 AF must not turn into the slash it would spell.
INSTANTIATE_TEST_SUITE_P(Table, ToWire,
                         ::testing::Values(ToWireCase{"ascii", "REV?", "REV?"},
                                           ToWireCase{"latin1",
                                                      "25\xC2\xB0"
                                                      "C \xC3\xA9\xC3\xBF",
                                                      "25\xB0"
                                                      "C \xE9\xFF"},
                                           ToWireCase{"beyondLatin1", "\xE2\x82\xAC \xF0\x9F\x98\x80", "? ?"},
                                           ToWireCase{"strayContinuation",
                                                      "a\x80"
                                                      "b",
                                                      "a?b"},
                                           ToWireCase{"cutSequence", "a\xC3", "a?"},
                                           ToWireCase{"overlongAscii", "\xC0\xAF", "?"}),
                         [](const ::testing::TestParamInfo<ToWireCase>& p) {
                             return std::string(p.param.name);
                         });

TEST(WireToUtf8, EveryByteRoundTripsAsItsLatin1Character) {
    std::string all;
    for (int b = 1; b < 256; ++b) {
        all += static_cast<char>(b);
    }
    std::string text = WireToUtf8(all);
    // Bytes 1 to 127 stay one byte each, and the 128 bytes from 0x80 up take two each in UTF-8:
    // 127 + 256 = 383.
    EXPECT_EQ(text.size(), 127u + 2 * 128u);
    EXPECT_EQ(WireToUtf8("\xB0"), "\xC2\xB0");
    EXPECT_EQ(Utf8ToWire(text), all);
}

} // namespace
