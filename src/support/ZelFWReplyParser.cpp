/*
 * Turns two texts from an instrument, a command reply and an event record, into plain structs, and
 * checks whether a reply repeats its command. No state is kept between calls, and what cannot be
 * read leaves the struct's default value in place. Replies are cut at blanks by string searches.
 * Event records go through a scanner whose position only moves forward, so its methods have to be
 * called in the order of the record's fields.
 */
#include "support/ZelFWReplyParser.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

namespace {

bool IsBlankChar(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// A whole text as a decimal int with optional sign; false for anything else or a value out of range.
bool ToInt(const std::string& text, int& value) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // An empty text or a lone sign has no digit and is refused.
    if (i == text.size()) {
        return false;
    }
    long long v = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        v = v * 10 + (text[i] - '0');
        // The limit is one above the int maximum, because the sign is applied later: with a 32-bit
        // int, "-2147483648" must pass here, while "2147483648" is refused by the range check
        // below. Leaving the loop early also keeps a long row of digits from overflowing v.
        if (v > static_cast<long long>(std::numeric_limits<int>::max()) + 1) {
            return false;
        }
    }
    v = negative ? -v : v;
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
        return false;
    }
    value = static_cast<int>(v);
    return true;
}

char Lower(char c) {
    // tolower is undefined for negative values other than EOF, so a char above 0x7F has to go
    // through unsigned char first.
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// The scanner of one event record: reads what the record's pattern allows and stops at the first item
// that does not fit, like the formatted input it stands for, but never beyond the record's end.
class RecordScanner {
public:
    RecordScanner(const std::uint8_t* bytes, std::size_t length) : m_Bytes(bytes), m_Length(length) {
        // The record is text: an embedded NUL ends it.
        const auto* end = std::find(bytes, bytes + length, std::uint8_t{0});
        m_Length = static_cast<std::size_t>(end - bytes);
    }
    bool Literal(char c) {
        if (m_Pos < m_Length && static_cast<char>(m_Bytes[m_Pos]) == c) {
            ++m_Pos;
            return true;
        }
        return false;
    }
    // Takes whatever comes next, a blank included; it fails only at the end of the record.
    bool AnyChar(char& c) {
        if (m_Pos >= m_Length) {
            return false;
        }
        c = static_cast<char>(m_Bytes[m_Pos++]);
        return true;
    }
    void SkipBlanks() {
        while (m_Pos < m_Length && IsBlankChar(static_cast<char>(m_Bytes[m_Pos]))) {
            ++m_Pos;
        }
    }
    // Skips leading blanks, then reads an optional sign and digits. The value is written only on
    // success, but the position is not put back on failure, so a failed read ends the use of the
    // scanner.
    template <typename T> bool Number(T& value) {
        SkipBlanks();
        bool negative = false;
        if (m_Pos < m_Length && (m_Bytes[m_Pos] == '+' || m_Bytes[m_Pos] == '-')) {
            negative = m_Bytes[m_Pos] == '-';
            ++m_Pos;
        }
        if constexpr (std::is_unsigned_v<T>) {
            // For an unsigned type any minus sign is refused, even in "-0".
            if (negative) {
                return false;
            }
        }
        const std::size_t start = m_Pos;
        // Accumulate as a negative number so the signed minimum fits.
        using Wide = long long;
        constexpr Wide kMax = std::is_unsigned_v<T> ? std::numeric_limits<Wide>::max()
                                                    : static_cast<Wide>(std::numeric_limits<T>::max());
        Wide v = 0;
        bool overflow = false;
        while (m_Pos < m_Length && m_Bytes[m_Pos] >= '0' && m_Bytes[m_Pos] <= '9') {
            const int digit = m_Bytes[m_Pos] - '0';
            // Tests before multiplying, so v itself never overflows. With a maximum of
            // 9223372036854775807 and v at 922337203685477580, a digit 7 still fits, while for 8
            // the quotient drops to 922337203685477579 and overflow is set.
            if (v > (kMax - digit) / 10) {
                overflow = true;
            } else {
                v = v * 10 + digit;
            }
            ++m_Pos;
        }
        if (m_Pos == start || overflow) {
            return false;
        }
        if (std::is_unsigned_v<T> && static_cast<unsigned long long>(v) > std::numeric_limits<T>::max()) {
            return false;
        }
        value = static_cast<T>(negative ? -v : v);
        return true;
    }

private:
    // Not owned: the caller's bytes must outlive the scanner.
    const std::uint8_t* m_Bytes;
    std::size_t m_Length;
    std::size_t m_Pos = 0;
};

// Seconds since 1970 beyond this cannot be held by the clock; such a time counts as not read.
constexpr unsigned long kMaxEventSeconds = 9'000'000'000UL;

} // namespace

ZelFWParsedReply ZelFWParseReply(const std::string& text) {
    ZelFWParsedReply parsed;
    parsed.Accepted = text.size() >= 2 && text[0] == 'R' && text[1] == 'A';
    // Drops the tag and the one character after it, whatever that is. "RA 0 REV 2" leaves "0 REV
    // 2", which then splits into code 0 and answer "REV 2".
    std::string rest = text.size() > 3 ? text.substr(3) : std::string();
    const auto blank = rest.find(' ');
    // Without a second blank nothing is taken as a code: "RA 0" gives the answer "0" and leaves
    // ReplyCode at -1.
    if (blank == std::string::npos) {
        parsed.Reply = rest;
        return parsed;
    }
    int code = -1;
    // A first word that is not a number leaves the code at -1 and is still cut from the answer.
    if (ToInt(rest.substr(0, blank), code)) {
        parsed.ReplyCode = code;
    }
    parsed.Reply = rest.substr(blank + 1);
    return parsed;
}

bool ZelFWReplyEchoes(const std::string& command, const std::string& reply) {
    const auto semicolon = command.rfind(';');
    std::string echo = semicolon == std::string::npos ? command : command.substr(semicolon + 1);
    const auto first = echo.find_first_not_of(' ');
    const auto last = echo.find_last_not_of(' ');
    echo = first == std::string::npos ? std::string() : echo.substr(first, last - first + 1);
    const auto question = echo.find('?');
    if (question != std::string::npos) {
        echo.erase(question, 1);
    }
    // A command that ends in ";" or holds only blanks leaves nothing to look for and counts as
    // echoed.
    if (echo.empty()) {
        return true;
    }
    const auto it = std::search(reply.begin(), reply.end(), echo.begin(), echo.end(),
                                [](char a, char b) { return Lower(a) == Lower(b); });
    return it != reply.end();
}

ZelFWEventRecord ZelFWParseEventRecord(const std::uint8_t* bytes, std::size_t length) {
    ZelFWEventRecord record;
    if (bytes == nullptr || length <= 6) {
        return record;
    }
    record.Valid = true;
    RecordScanner scan(bytes, length);
    int items = 0;
    char letter = ' ';
    unsigned long number = 0;
    unsigned long seconds = 0;
    long value = 0;
    // Each item is tried only after the one before it was read. "EC 10,1700000000,0" gives the
    // letter C, then 10, 1700000000 and 0, so items ends at 4; "EC 10" stops at 2 and keeps its
    // letter and number.
    if (scan.Literal('E') && scan.AnyChar(letter)) {
        record.TypeLetter = letter;
        ++items;
        scan.SkipBlanks();
        if (scan.Number(number)) {
            record.Number = number;
            ++items;
            if (scan.Literal(',') && scan.Number(seconds)) {
                ++items;
                if (scan.Literal(',') && scan.Number(value)) {
                    record.Value = value;
                    ++items;
                }
            }
        }
    }
    // The limit matters for the conversion below: on a clock that counts nanoseconds in 64 bits,
    // 9000000000 seconds become 9e18 ticks, just under the maximum of about 9.22e18.
    record.Complete = items == 4 && seconds <= kMaxEventSeconds;
    record.DateTime = record.Complete ? std::chrono::system_clock::time_point(std::chrono::seconds(seconds))
                                      : std::chrono::system_clock::now();
    return record;
}
