// A module's reply is whatever the instrument sent: any bytes must split into tag, code and answer, and
// the echo check must finish, without reading outside the text.

#include "support/ZelFWReplyParser.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    // Up to the first NUL: the command; after it: the reply.
    const auto split = input.find('\0');
    const std::string command = split == std::string::npos ? std::string("REV?") : input.substr(0, split);
    const std::string text = split == std::string::npos ? input : input.substr(split + 1);
    const ZelFWParsedReply parsed = ZelFWParseReply(text);
    if (parsed.Reply.size() > text.size() || (parsed.Accepted && text.compare(0, 2, "RA") != 0)) {
        std::abort();
    }
    (void)ZelFWReplyEchoes(command, parsed.Reply);
    return 0;
}
