#pragma once
// Base64 as the control module expects it: RFC 4648 with "*" in place of "/" for the value 63 (the
// slash cannot travel inside the instrument's file-data command), padding with "=", no line breaks.

#include <cstddef>
#include <string>

class ZelBase64Coder {
public:
    ZelBase64Coder() = default;

    static void Encode(const unsigned char* bytes, std::size_t length, std::string& text);
};
