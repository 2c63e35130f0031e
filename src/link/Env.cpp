/*
 * Looks up connection settings in the environment on each call and caches nothing. Both port
 * getters share one parser with a fallback, while the serial lookup tries a comma-separated map
 * before deriving a path.
 */
#include "link/Env.hpp"

#include "link/Tracer.hpp"

#include <cctype>
#include <cstdlib>
#include <string_view>

namespace tarvo::link {

namespace {
int PortFromEnv(const char* name, int fallback) {
    // The environment is only read here; test rigs set it before they connect.
    const char* text = std::getenv(name); // NOLINT(concurrency-mt-unsafe)
    if (text == nullptr || *text == 0) {
        return fallback;
    }
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    // Trailing characters also count as invalid, so "9100x" gives the fallback; a number too big
    // for long is clamped by strtol and fails the range test.
    if (end == text || *end != 0 || value < 1 || value > 65535) {
        Tracer().Trace(tlWarning, "GetDataPort", "invalid port setting, %s = %s, using %d", name, text,
                       fallback);
        return fallback;
    }
    return static_cast<int>(value);
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}
} // namespace

int GetDataPort() {
    return PortFromEnv("TARVO_DATA_PORT", 9100);
}

int GetSetupPort() {
    return PortFromEnv("TARVO_SETUP_PORT", 23);
}

std::string GetSerialDevice(int port) {
    const std::string wanted = "COM" + std::to_string(port);
    if (const char* map = std::getenv("TARVO_SERIAL_MAP"); map != nullptr) { // NOLINT(concurrency-mt-unsafe)
        std::string_view rest(map);
        while (!rest.empty()) {
            size_t comma = rest.find(',');
            std::string_view entry = rest.substr(0, comma);
            // The last entry needs its own case: npos + 1 wraps to 0, so substr would return the
            // same text and the loop would never end.
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            size_t eq = entry.find('=');
            if (eq == std::string_view::npos) {
                continue;
            }
            // An entry with nothing after '=' is passed over; the first usable match wins.
            if (EqualNoCase(entry.substr(0, eq), wanted) && eq + 1 < entry.size()) {
                return std::string(entry.substr(eq + 1));
            }
        }
    }
    // Unmapped port 3 gives /dev/ttyS2.
    return "/dev/ttyS" + std::to_string(port - 1);
}

} // namespace tarvo::link
