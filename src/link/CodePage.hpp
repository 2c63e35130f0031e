// Texts between the instrument's 8-bit code page and the automation interface's UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace tarvo::link {

// Every byte becomes the Latin-1 character of the same number, so an instrument byte never makes the
// text invalid UTF-8.
std::string WireToUtf8(std::string_view bytes);

// Every character up to U+00FF becomes its one byte; a character beyond it, or a byte sequence that is no
// UTF-8, becomes '?' (what the code page cannot show).
std::string Utf8ToWire(std::string_view text);

} // namespace tarvo::link
