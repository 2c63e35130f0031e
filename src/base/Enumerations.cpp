/*
 * Gives enumeration values their names and turns raw 32-bit integers into enumeration values,
 * refusing numbers that are not members. The conversions check before they cast, because the cast
 * alone would accept any 32-bit number. The names are views of string literals and stay valid for
 * the whole run.
 */
#include "base/Enumerations.hpp"

namespace tarvo {

std::string_view ConfigChangeReasonText(ConfigChangeReason value) {
    switch (value) {
    case crNewModule:
        return "crNewModule";
    case crRemovedModule:
        return "crRemovedModule";
    }
    // Reached when a cast has put a number outside the members into the enumeration. Without a
    // default label the compiler can warn about a new member that has no case.
    return {};
}

std::string_view TarvoErrorText(TarvoError value) {
    switch (value) {
    case teUnspecified:
        return "teUnspecified";
    case teEventOverflow:
        return "teEventOverflow";
    case teWrongSocket:
        return "teWrongSocket";
    case teNoBuffers:
        return "teNoBuffers";
    case teSocketFailed:
        return "teSocketFailed";
    case teTimeout:
        return "teTimeout";
    case teOutOfSync:
        return "teOutOfSync";
    }
    return {};
}

std::string_view ConnectErrorText(ConnectError value) {
    switch (value) {
    case ceUnspecified:
        return "ceUnspecified";
    case ceAddress:
        return "ceAddress";
    case ceSerial:
        return "ceSerial";
    case ceLan:
        return "ceLan";
    case ceTimeout:
        return "ceTimeout";
    case ceMio:
        return "ceMio";
    case ceAccess:
        return "ceAccess";
    case ceConfig:
        return "ceConfig";
    }
    return {};
}

std::optional<ConfigChangeReason> ToConfigChangeReason(std::int32_t value) {
    if (value == crNewModule || value == crRemovedModule) {
        return static_cast<ConfigChangeReason>(value);
    }
    return std::nullopt;
}

std::optional<TarvoError> ToTarvoError(std::int32_t value) {
    // The members have gaps, so they are listed one by one: a range test from 1 to 101 would let 5
    // and 7 to 99 through.
    switch (value) {
    case teUnspecified:
    case teEventOverflow:
    case teWrongSocket:
    case teNoBuffers:
    case teSocketFailed:
    case teTimeout:
    case teOutOfSync:
        return static_cast<TarvoError>(value);
    default:
        return std::nullopt;
    }
}

std::optional<ConnectError> ToConnectError(std::int32_t value) {
    // The members run from 1 to 8 without gaps, so testing both ends is enough; 0 and 9 give
    // nothing. A member added after ceConfig needs a new upper bound.
    if (value >= ceUnspecified && value <= ceConfig) {
        return static_cast<ConnectError>(value);
    }
    return std::nullopt;
}

} // namespace tarvo
