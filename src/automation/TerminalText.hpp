#pragma once
// Texts from outside (what an instrument reports, a firmware file's header or name) shown on a
// terminal. A terminal acts on the control characters in what it is given: ESC ] 0 ; ... BEL sets
// its title, ESC [ 2 J clears the screen, a carriage return overwrites what the line said. Such a
// text is therefore printed with every control character written out, so that what a person reads
// is what was sent and nothing else.

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvo {

// `text` with its control characters escaped: "\n", "\r", "\t", "\xNN" for the other C0 characters
// and DEL, "\u0080" to "\u009F" for the C1 characters (which some terminals take as ESC sequences),
// "\xNN" for each byte outside a well-formed UTF-8 sequence, and "\\" for the backslash, so that
// an escape in the output always stands for a character of the text. Everything else, other
// languages' letters included, is left as it is.
std::string TerminalText(std::string_view text);

// The length of the well-formed UTF-8 sequence at `pos`, 0 when there is none.
std::size_t Utf8Length(std::string_view text, std::size_t pos);

} // namespace tarvo
