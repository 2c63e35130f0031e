/*
 * Turns a block of bytes into Base64 text, three bytes to four characters, with a padded group for
 * what is left over.
 */
#include "support/ZelBase64Coder.hpp"

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+*";
}

void ZelBase64Coder::Encode(const unsigned char* bytes, std::size_t length, std::string& text) {
    text.clear();
    if (bytes == nullptr || length == 0) {
        return;
    }
    // Four characters for each group begun: 4 bytes need (4 + 2) / 3 * 4 = 8.
    text.reserve((length + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        const unsigned v = (static_cast<unsigned>(bytes[i]) << 16) |
                           (static_cast<unsigned>(bytes[i + 1]) << 8) | static_cast<unsigned>(bytes[i + 2]);
        text.push_back(kAlphabet[(v >> 18) & 63]);
        text.push_back(kAlphabet[(v >> 12) & 63]);
        text.push_back(kAlphabet[(v >> 6) & 63]);
        text.push_back(kAlphabet[v & 63]);
    }
    const std::size_t rest = length - i;
    // One byte left over fills two characters (8 bits widened with zeros to 12), two bytes fill
    // three (16 bits widened to 18); "=" completes the four.
    if (rest == 1) {
        const unsigned v = static_cast<unsigned>(bytes[i]) << 16;
        text.push_back(kAlphabet[(v >> 18) & 63]);
        text.push_back(kAlphabet[(v >> 12) & 63]);
        text.append("==");
    } else if (rest == 2) {
        const unsigned v =
            (static_cast<unsigned>(bytes[i]) << 16) | (static_cast<unsigned>(bytes[i + 1]) << 8);
        text.push_back(kAlphabet[(v >> 18) & 63]);
        text.push_back(kAlphabet[(v >> 12) & 63]);
        text.push_back(kAlphabet[(v >> 6) & 63]);
        text.push_back('=');
    }
}
