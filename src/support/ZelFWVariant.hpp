#pragma once
// The value a module's diagnostic channel delivers: a variant type number and, for byte arrays, the
// array's dimensions and bytes. The library keeps it independent of the broker's own variant; the
// module layer converts one into the other.

#include <cstdint>
#include <utility>
#include <vector>

constexpr std::uint16_t ZELFW_VT_EMPTY = 0;
constexpr std::uint16_t ZELFW_VT_BSTR = 8;
constexpr std::uint16_t ZELFW_VT_UI1 = 17;
constexpr std::uint16_t ZELFW_VT_ARRAY = 0x2000;

struct ZelFWVariant {
    std::uint16_t VarType = ZELFW_VT_EMPTY;
    // Number of array dimensions; only meaningful with ZELFW_VT_ARRAY.
    std::uint32_t Dimensions = 0;
    // The array's elements from the lower to the upper bound (all dimensions flattened).
    std::vector<std::uint8_t> Bytes;

    static ZelFWVariant ByteArray(std::vector<std::uint8_t> bytes) {
        ZelFWVariant v;
        v.VarType = ZELFW_VT_ARRAY | ZELFW_VT_UI1;
        v.Dimensions = 1;
        v.Bytes = std::move(bytes);
        return v;
    }
};
