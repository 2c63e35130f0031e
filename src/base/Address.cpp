#include "base/Address.hpp"

#include <algorithm>
#include <climits>
#include <strings.h>

namespace tarvo {

int SerialPortOf(const std::string& address) {
    if (address.size() < 3 || ::strncasecmp(address.c_str(), "COM", 3) != 0) {
        return 0;
    }
    std::string rest = address.substr(3);
    if (const auto colon = rest.find(':'); colon != std::string::npos) {
        rest.erase(colon, 1);
    }
    if (rest.empty() || rest.find_first_not_of("0123456789") != std::string::npos) {
        return 0;
    }
    // Any number above 0 names a serial port, however large: machines with many lines have COM256
    // and beyond. A number past the largest port number stays serial (and fails to open) rather
    // than turning into a host name.
    long long port = 0;
    for (const char c : rest) {
        port = std::min<long long>(port * 10 + (c - '0'), INT_MAX);
    }
    return static_cast<int>(port);
}

} // namespace tarvo
