/*
 * Rewrites text so that it can be printed without its control characters taking effect.
 * TerminalText walks the input one UTF-8 sequence at a time: Utf8Length gives the step, multi-byte
 * sequences are copied whole except for C1 controls, and a length of 0 turns just the current byte
 * into a hex escape.
 */
#include "automation/TerminalText.hpp"

#include <cstdio>

namespace tarvo {

std::size_t Utf8Length(std::string_view text, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    std::size_t n = 0;
    unsigned low = 0x80;
    unsigned high = 0xBF;
    if (lead < 0x80) {
        return 1;
    }
    // C0 and C1 could only start overlong forms of ASCII, so the two-byte leads begin at C2.
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        // The narrowed second byte refuses overlong forms after E0 and surrogates after ED; the
        // four-byte case does the same for overlong forms after F0 and for values past U+10FFFF
        // after F4.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (pos + n > text.size() || byte(pos + 1) < low || byte(pos + 1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < n; ++i) {
        if (byte(pos + i) < 0x80 || byte(pos + i) > 0xBF) {
            return 0;
        }
    }
    return n;
}

std::string TerminalText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    char code[8];
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const std::size_t n = Utf8Length(text, i);
        if (n == 0) {
            std::snprintf(code, sizeof code, "\\x%02X", c);
            out += code;
            // Stepping one byte finds the next good sequence: E2 82 41 comes out as \xE2\x82A.
            ++i;
            continue;
        }
        if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            // U+0080 to U+009F: C1 controls
            std::snprintf(code, sizeof code, "\\u%04X", static_cast<unsigned char>(text[i + 1]));
            out += code;
        } else if (n > 1) {
            out.append(text, i, n);
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            std::snprintf(code, sizeof code, "\\x%02X", c);
            out += code;
        } else {
            out += static_cast<char>(c);
        }
        i += n;
    }
    return out;
}

} // namespace tarvo
