/*
 * Builds firmware images of two layouts, reads them back, and converts binary data to and from a
 * base64 text. A module image is a text header between two # marks, then a 12-byte body header and
 * the payload; ModuleImageReader takes it in pieces of any size. A control image has a fixed
 * 1024-byte header, the payload and a four-byte checksum, and is checked as a whole. Numbers are
 * big-endian in the first and little-endian in the second, and both rely on Crc32. The builders
 * can damage an image on purpose, after its checksum has been taken.
 */
#include "simulator/FirmwareImage.hpp"

#include <array>
#include <cstring>

namespace tarvo::sim {
namespace {

// A symbol's position is its 6-bit value, for encoder and decoder alike, so the order must not
// change. Value 63 is '*', where standard base64 has '/'; a '/' is refused on decoding.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+*";
constexpr char kBodyMagic[] = "TSFW";

// Each entry is the CRC-32 (reflected polynomial 0xEDB88320) of one byte value. Entry 128 is
// shifted down to 1 in seven steps, and the eighth turns it into 0xEDB88320. The table is built
// once, on first use.
const std::array<uint32_t, 256>& CrcTable() {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1U) ? 0xEDB88320U ^ (c >> 1) : c >> 1;
            }
            t[i] = c;
        }
        return t;
    }();
    return table;
}

void PutBE32(std::string& out, uint32_t v) {
    out.push_back(static_cast<char>(v >> 24));
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}

// The caller makes sure that four bytes exist from `at` on. The step through uint8_t matters where
// char is signed: a byte of 0xFF would otherwise widen to 0xFFFFFFFF and spoil the bytes above it.
uint32_t GetBE32(const std::string& s, size_t at) {
    return (static_cast<uint32_t>(static_cast<uint8_t>(s[at])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 8) |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3]));
}

uint32_t GetLE32(const std::string& s, size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 8) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24);
}

// Overwrites bytes that must already exist in `out`, lowest byte first: 1024 in two bytes becomes
// 00 04.
void PutLE(std::string& out, size_t at, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    }
}

// Deterministic filler so that two builds of the same firmware are byte-identical.
std::string Payload(size_t size, const std::string& seedText) {
    // The generator below only shifts and XORs, so a state of 0 would stay 0 for ever; setting the
    // lowest bit rules that out.
    uint32_t x = Crc32(seedText.data(), seedText.size()) | 1U;
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<char>(x & 0xFF);
    }
    return out;
}

// Strips spaces only; tabs stay. A text of nothing but spaces becomes empty.
std::string Trim(const std::string& s) {
    const auto b = s.find_first_not_of(' ');
    if (b == std::string::npos) {
        return "";
    }
    const auto e = s.find_last_not_of(' ');
    return s.substr(b, e - b + 1);
}

// Each end is treated on its own, so a quote on one side only is removed too. A lone quote is gone
// after the first step, which is why the second tests for empty again.
std::string Unquote(std::string s) {
    if (!s.empty() && s.front() == '"') {
        s.erase(0, 1);
    }
    if (!s.empty() && s.back() == '"') {
        s.pop_back();
    }
    return s;
}

} // namespace

// The inversions on entry and exit cancel out between calls, so passing the previous result as
// `crc` continues the checksum over the next piece. Starting from 0, "123456789" gives 0xCBF43926;
// a length of 0 returns `crc` unchanged.
uint32_t Crc32(const void* data, size_t len, uint32_t crc) {
    const auto& t = CrcTable();
    const auto* p = static_cast<const uint8_t*>(data);
    crc = ~crc;
    for (size_t i = 0; i < len; ++i) {
        crc = t[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    }
    return ~crc;
}

std::string Base64Encode(const std::string& bytes) {
    std::string out;
    // Four symbols for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) |
                           (static_cast<uint8_t>(bytes[i + 1]) << 8) | static_cast<uint8_t>(bytes[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const size_t rest = bytes.size() - i;
    // One byte fills two symbols, the second padded with four zero bits: "M" (0x4D) gives the
    // values 19 and 16, so "TQ==".
    if (rest == 1) {
        const uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Needed before a new text, because Feed keeps unfinished groups and the end mark from call to
// call.
void Base64Decoder::Reset() {
    m_Pending.clear();
    m_Ended = false;
}

// Decodes groups of four symbols and appends the bytes to `out`; up to three symbols wait in
// m_Pending for the next piece. True therefore means only that nothing was wrong so far. On false,
// bytes of earlier groups may already be in `out`. Line breaks and spaces count as errors.
bool Base64Decoder::Feed(const std::string& text, std::string& out) {
    // The pieces are one text: padding ends it, and nothing may follow in this piece or a later one.
    for (char c : text) {
        if (m_Ended) {
            return false;
        }
        if (c != '=' && std::strchr(kAlphabet, c) == nullptr) {
            return false;
        }
        // strchr also finds the terminating zero of the alphabet, so a zero byte passes the test
        // above and needs its own.
        if (c == '\0') {
            return false;
        }
        m_Pending.push_back(c);
        if (m_Pending.size() < 4) {
            continue;
        }
        uint32_t v = 0;
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char g = m_Pending[k];
            if (g == '=') {
                // One byte needs two symbols, so padding can only stand in the third and fourth
                // place.
                if (k < 2) {
                    return false;
                }
                ++pad;
                // Padding still moves the value along, so the bytes sit at the same shifts in each
                // group: "TQ==" gives 0x4D0000, and only the top byte is written.
                v <<= 6;
                continue;
            }
            if (pad > 0) {
                return false;
            }
            v = (v << 6) | static_cast<uint32_t>(std::strchr(kAlphabet, g) - kAlphabet);
        }
        out.push_back(static_cast<char>((v >> 16) & 0xFF));
        if (pad < 2) {
            out.push_back(static_cast<char>((v >> 8) & 0xFF));
        }
        if (pad < 1) {
            out.push_back(static_cast<char>(v & 0xFF));
        }
        m_Ended = pad > 0;
        m_Pending.clear();
    }
    return true;
}

std::string BuildModuleImage(const ModuleImageSpec& spec) {
    std::string out;
    if (!spec.comment.empty()) {
        out += "/* " + spec.comment + " */\r\n";
    }
    out += "#";
    std::string tokens;
    auto add = [&](const std::string& t) {
        if (!tokens.empty()) {
            tokens += ", ";
        }
        tokens += t;
    };
    // The system word stands without a key; ParseModuleHeader recognises it by the missing '='.
    if (!spec.system.empty()) {
        add(spec.system);
    }
    // Six-character codes beyond the second go to TYPE2, as the catalogue joins the two values.
    const std::string type1 = spec.types.substr(0, std::min<size_t>(spec.types.size(), 12));
    const std::string type2 = spec.types.size() > 12 ? spec.types.substr(12) : "";
    add("TYPE=\"" + type1 + "\"");
    if (!type2.empty()) {
        add("TYPE2=\"" + type2 + "\"");
    }
    add("REV=\"" + spec.rev + "\"");
    add("BLDN=\"" + spec.build + "\"");
    if (!spec.target.empty()) {
        add("TARGET=\"" + spec.target + "\"");
    }
    out += tokens + "#\r\n";
    // The filler depends on these four texts and the size; comment and target do not change it.
    std::string payload = Payload(spec.payloadSize, spec.types + spec.rev + spec.build + spec.system);
    out += kBodyMagic;
    PutBE32(out, static_cast<uint32_t>(payload.size()));
    // Taken before the damage below. A flipped bit leaves the size right, so the reader still
    // reaches Complete and only the checksums differ.
    PutBE32(out, Crc32(payload.data(), payload.size()));
    if (spec.corrupt) {
        if (payload.empty()) {
            payload.push_back('\x5A'); // an empty image is corrupted by a byte too many
        } else {
            payload[payload.size() / 2] = static_cast<char>(payload[payload.size() / 2] ^ 0x01);
        }
    }
    out += payload;
    return out;
}

std::string BuildControlImage(const ControlImageSpec& spec) {
    std::string out(1024, '\0');
    // At most 258 bytes, so byte 258 stays zero and ends the text in front of the header size at
    // 259. The revision likewise fills at most bytes 268 to 1022.
    std::memcpy(out.data(), spec.product.data(), std::min<size_t>(spec.product.size(), 258));
    // The announced size counts header, payload and checksum: a payload of 1000 gives 2028.
    const uint32_t total = static_cast<uint32_t>(1024 + spec.payloadSize + 4);
    PutLE(out, 259, 1024, 2);
    PutLE(out, 261, total, 4);
    std::memcpy(out.data() + 268, spec.rev.data(), std::min<size_t>(spec.rev.size(), 755));
    out += Payload(spec.payloadSize, spec.product + spec.rev);
    const uint32_t crc = Crc32(out.data(), out.size());
    if (spec.corrupt && spec.payloadSize > 0) {
        out[1024] = static_cast<char>(out[1024] ^ 0x01);
    }
    std::string tail(4, '\0');
    PutLE(tail, 0, crc, 4);
    out += tail;
    return out;
}

// Cuts the text at each comma, even inside quotes, so values cannot contain one. The order of the
// tokens is free, unknown keys are skipped, and a repeated key keeps its last value.
ModuleImageHeader ParseModuleHeader(const std::string& text) {
    ModuleImageHeader h;
    std::string type1;
    std::string type2;
    bool flags[4] = {false, false, false, false};
    static const char* const kFlags[4] = {"MAIN", "RESIDENT", "SLAVE", "BOOT"};
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        if (comma == std::string::npos) {
            comma = text.size();
        }
        const std::string token = Trim(text.substr(pos, comma - pos));
        pos = comma + 1;
        const auto eq = token.find('=');
        if (eq == std::string::npos) {
            for (int i = 0; i < 4; ++i) {
                flags[i] = flags[i] || token == kFlags[i];
            }
            continue;
        }
        const std::string key = token.substr(0, eq);
        const std::string value = Unquote(token.substr(eq + 1));
        if (key == "TYPE") {
            type1 = value;
        } else if (key == "TYPE2") {
            type2 = value;
        } else if (key == "REV") {
            h.rev = value;
        } else if (key == "BLDN") {
            h.build = value;
        } else if (key == "TARGET") {
            h.target = value;
        }
    }
    // If several system words are present, the order of kFlags decides, not that of the text:
    // "SLAVE, MAIN" gives MAIN.
    for (int i = 0; i < 4; ++i) {
        if (flags[i]) {
            h.system = kFlags[i];
            break;
        }
    }
    const std::string all = type1 + type2;
    // Joined first, then cut into codes of six; a shorter rest is dropped, so 14 characters give
    // two codes.
    for (size_t i = 0; i + 6 <= all.size(); i += 6) {
        h.types.push_back(all.substr(i, 6));
    }
    return h;
}

void ModuleImageReader::Reset() {
    *this = ModuleImageReader();
}

// Takes one byte at a time. The After flags remember a '/' or '*' whose partner may only arrive
// with the next piece.
void ModuleImageReader::TakeHeaderByte(uint8_t c) {
    if (m_AfterSlash) {
        m_AfterSlash = false;
        if (c == '*') {
            m_InComment = true;
        } else {
            m_State = State::Bad;
        }
        return;
    }
    if (m_AfterStar) {
        m_AfterStar = false;
        if (c == '/') {
            m_InComment = false;
        }
        return;
    }
    if (c == '\r' || c == '\n') {
        return;
    }
    if (c == '/') {
        m_AfterSlash = true;
        return;
    }
    if (m_InComment) {
        if (c == '*') {
            m_AfterStar = true;
        }
        return;
    }
    if (c == '*') {
        m_State = State::Bad;
        return;
    }
    // The first mark opens the header, the second closes it and has the collected text parsed.
    if (c == '#') {
        if (!m_InHeader) {
            m_InHeader = true;
            return;
        }
        m_HeaderDone = true;
        m_Header = ParseModuleHeader(m_HeaderText);
        m_State = State::BodyHeader;
        return;
    }
    // Outside comments, only line breaks may come before the first mark. The limit keeps a header
    // that is never closed from growing without end.
    if (!m_InHeader || m_HeaderText.size() > 4096) {
        m_State = State::Bad;
        return;
    }
    m_HeaderText.push_back(static_cast<char>(c));
}

// Bad is final until Reset(); later pieces are then only counted. One piece may cross several
// states, as each pass of the loop looks at the state anew.
ModuleImageReader::State ModuleImageReader::Feed(const uint8_t* data, size_t len) {
    size_t i = 0;
    while (i < len && m_State != State::Bad) {
        const uint8_t c = data[i];
        switch (m_State) {
        case State::Header:
            TakeHeaderByte(c);
            ++i;
            break;
        case State::BodyHeader:
            ++i;
            // Skips the line end after the header. Once the magic has begun, such bytes are data:
            // a payload size of 13 contains 0x0D.
            if (m_BodyHeader.empty() && (c == '\r' || c == '\n')) {
                break;
            }
            m_BodyHeader.push_back(static_cast<char>(c));
            if (m_BodyHeader.size() == 12) {
                if (m_BodyHeader.compare(0, 4, kBodyMagic) != 0) {
                    m_State = State::Bad;
                    break;
                }
                m_PayloadSize = GetBE32(m_BodyHeader, 4);
                m_PayloadLeft = m_PayloadSize;
                m_ExpectedCrc = GetBE32(m_BodyHeader, 8);
                // An empty payload is complete at once; with no further byte to come, the loop
                // would not run again to leave Body.
                m_State = m_PayloadLeft == 0 ? State::Complete : State::Body;
            }
            break;
        case State::Body: {
            // With 1000 bytes announced and two pieces of 600, the second pass takes 400 and
            // reaches Complete; the 200 left over then turn the state to Bad.
            const size_t n = std::min<size_t>(len - i, m_PayloadLeft);
            m_Crc = Crc32(data + i, n, m_Crc);
            m_PayloadLeft -= static_cast<uint32_t>(n);
            i += n;
            if (m_PayloadLeft == 0) {
                m_State = State::Complete;
            }
            break;
        }
        case State::Complete:
            m_State = State::Bad; // more data than the image announced
            break;
        case State::Bad:
            break;
        }
    }
    m_Taken += len;
    return m_State;
}

// The length test comes first, because the fixed offsets below reach up to byte 1023. strnlen
// stops at the end of a field that has no terminating zero.
std::optional<ControlImageInfo> ReadControlHeader(const std::string& image) {
    if (image.size() < 1024) {
        return std::nullopt;
    }
    ControlImageInfo info;
    info.product = std::string(image.c_str(), strnlen(image.c_str(), 259));
    const uint32_t headerSize = static_cast<uint8_t>(image[259]) | (static_cast<uint8_t>(image[260]) << 8);
    info.size = GetLE32(image, 261);
    info.rev = std::string(image.data() + 268, strnlen(image.data() + 268, 756));
    if (headerSize != 1024) {
        return std::nullopt;
    }
    return info;
}

// Returns 0 for a good image, -10 for another product and -11 for a wrong size, header or
// checksum. The product is compared before the checksum, so a damaged image of another product
// gives -10. `info` is left alone if the header or size test fails, and filled in otherwise.
int CheckControlImage(const std::string& image, const std::string& product, ControlImageInfo& info) {
    const auto header = ReadControlHeader(image);
    if (!header || header->size != image.size() || image.size() < 1028) {
        return -11;
    }
    info = *header;
    if (info.product != product) {
        return -10;
    }
    // Covers everything but the last four bytes, the same range BuildControlImage sums up before
    // it appends the checksum.
    const uint32_t crc = Crc32(image.data(), image.size() - 4);
    if (crc != GetLE32(image, image.size() - 4)) {
        return -11;
    }
    return 0;
}

} // namespace tarvo::sim
