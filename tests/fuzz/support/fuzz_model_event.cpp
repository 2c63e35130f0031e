// Event records arrive from the instrument's event channel: any bytes must parse or be ignored.

#include "support/ZelFWReplyParser.hpp"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ZelFWEventRecord record = ZelFWParseEventRecord(data, size);
    if (record.Valid != (size > 6)) {
        std::abort();
    }
    if (!record.Valid && (record.Number != 0 || record.Value != 0 || record.TypeLetter != ' ')) {
        std::abort();
    }
    return 0;
}
