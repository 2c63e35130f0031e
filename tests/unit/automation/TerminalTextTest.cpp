// Texts from outside on a terminal: every control character written out, every letter kept.

#include "automation/TerminalText.hpp"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

TEST(TerminalText, EscapesControlCharactersAndKeepsLetters) {
    const struct {
        std::string in;
        std::string shown;
    } cases[] = {
        {"A.06.02", "A.06.02"},
        {"\x1b]0;title\x07", "\\x1B]0;title\\x07"},
        {"\x1b[2Jrev", "\\x1B[2Jrev"},
        {"a\r\nb\tc\x7f", "a\\r\\nb\\tc\\x7F"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"C:\\fw", "C:\\\\fw"},
        // C1 controls as UTF-8 (U+009B is a CSI to some terminals) and as bare bytes.
        {"\xc2\x9b"
         "2J",
         "\\u009B2J"},
        {"\x9b"
         "2J",
         "\\x9B2J"},
        // Letters of other languages stay as they are; a broken sequence does not swallow what follows.
        {"Gr\xc3\xb6\xc3\x9f"
         "e \xc2\xb5s \xe6\xb8\xac",
         "Gr\xc3\xb6\xc3\x9f"
         "e \xc2\xb5s \xe6\xb8\xac"},
        {"\xe6\xb8"
         "A",
         "\\xE6\\xB8A"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TerminalText(c.in), c.shown) << c.shown;
    }
}

} // namespace
} // namespace tarvo
