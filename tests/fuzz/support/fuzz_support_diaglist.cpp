// Diagnostic lists come from instruments: any bytes must parse or be refused without crash or hang.

#include "support/ZelFWDiagHelper.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte chooses the variant's form; the rest is the list.
    ZelFWVariant v = ZelFWVariant::ByteArray({data + 1, data + size});
    if (data[0] == 1) {
        v.VarType = ZELFW_VT_BSTR;
    } else if (data[0] == 2) {
        v.Dimensions = 2;
    }
    ZelFWDiagHelper list(v);
    const std::string name = list.GetBufName();
    const int rows = list.GetNumRows();
    const int cols = list.GetNumCols();
    if (rows < 0 || cols < 0 || (rows == 0 && cols != 0) || name.size() > size) {
        std::abort();
    }
    std::string cell;
    for (int r = 0; r <= rows && r < 64; ++r) {
        for (int c = 0; c <= cols + 1 && c < 64; ++c) {
            if (list.GetCell(r, c, cell) && (r >= rows || cell.size() > size)) {
                std::abort();
            }
        }
    }
    return 0;
}
