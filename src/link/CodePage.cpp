/*
 * Converts text in both directions, building a new string. Both functions first test for pure
 * ASCII, which is the same in either form and is copied as it stands. Otherwise the input is
 * walked once, and neither function reports an error: on the way to the wire, what cannot be
 * converted becomes '?'.
 */
#include "link/CodePage.hpp"

#include <cstdint>

namespace tarvo::link {

namespace {
bool IsAscii(std::string_view text) {
    for (char c : text) {
        if ((static_cast<unsigned char>(c) & 0x80) != 0) {
            return false;
        }
    }
    return true;
}
} // namespace

std::string WireToUtf8(std::string_view bytes) {
    if (IsAscii(bytes)) {
        return std::string(bytes);
    }
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            out += c;
        } else {
            // Two bytes carry the eight bits: 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
            out += static_cast<char>(0xC0 | (b >> 6));
            out += static_cast<char>(0x80 | (b & 0x3F));
        }
    }
    return out;
}

std::string Utf8ToWire(std::string_view text) {
    if (IsAscii(text)) {
        return std::string(text);
    }
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        // Length of the sequence from its lead byte; a stray continuation byte or a bad lead is one '?'.
        size_t length = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
        if (length == 0 || i + length > text.size()) {
            out += '?';
            ++i;
            continue;
        }
        // The mask drops the length bits of the lead byte, so 0xC3 0xA9 starts with 3 and ends as
        // 0xE9.
        std::uint32_t code = b & (0x7F >> length);
        bool valid = true;
        for (size_t k = 1; k < length; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                valid = false;
                break;
            }
            code = (code << 6) | (next & 0x3F);
        }
        if (!valid) {
            out += '?';
            // Only the lead is skipped: 0xC3 0x41 gives "?A", and the letter survives.
            ++i;
            continue;
        }
        // Overlong forms of ASCII (0xC0 0x80 ...) are no character of their own.
        out += (code >= 0x80 && code <= 0xFF && length == 2) ? static_cast<char>(code) : '?';
        i += length;
    }
    return out;
}

} // namespace tarvo::link
