// The variant values that cross the channel interface: texts and byte arrays.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::link {

// Variant type numbers as the automation interface defines them.
enum : std::uint16_t {
    VT_EMPTY = 0,
    VT_BSTR = 8,
    VT_UI1 = 0x11,
    VT_ARRAY = 0x2000,
    VT_BYREF = 0x4000,
};

struct CVariant {
    std::uint16_t vt = VT_EMPTY;
    std::string text;                               // VT_BSTR (UTF-8)
    std::uint8_t byteValue = 0;                     // VT_UI1
    std::optional<std::vector<std::uint8_t>> array; // VT_ARRAY | VT_UI1; none = no array at all
    std::int32_t lowerBound = 0;
    int dimensions = 1;

    void Clear() { *this = CVariant(); }

    static CVariant FromText(std::string value) {
        CVariant v;
        v.vt = VT_BSTR;
        v.text = std::move(value);
        return v;
    }
    static CVariant FromBytes(std::vector<std::uint8_t> bytes) {
        CVariant v;
        v.vt = VT_ARRAY | VT_UI1;
        v.array = std::move(bytes);
        return v;
    }
};

} // namespace tarvo::link
