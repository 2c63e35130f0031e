#pragma once
// The three enumerations of the automation interface, with the checks applied to every value that
// arrives over the socket pair. The link engine reports its connect results and events in them, so they
// live at the bottom with the result codes.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarvo {

enum ConfigChangeReason : std::int32_t { crNewModule = 0, crRemovedModule = 1 };

enum TarvoError : std::int32_t {
    teUnspecified = 1,
    teEventOverflow = 2,
    teWrongSocket = 3,
    teNoBuffers = 4,
    teSocketFailed = 6,
    teTimeout = 100,
    teOutOfSync = 101
};

enum ConnectError : std::int32_t {
    ceUnspecified = 1,
    ceAddress = 2,
    ceSerial = 3,
    ceLan = 4,
    ceTimeout = 5,
    ceMio = 6,
    ceAccess = 7,
    ceConfig = 8
};

// The member's name ("teTimeout"), or an empty view for a value outside the enumeration.
std::string_view ConfigChangeReasonText(ConfigChangeReason value);
std::string_view TarvoErrorText(TarvoError value);
std::string_view ConnectErrorText(ConnectError value);

std::optional<ConfigChangeReason> ToConfigChangeReason(std::int32_t value);
std::optional<TarvoError> ToTarvoError(std::int32_t value);
// A connect result: 1 (success) or any ConnectError value.
std::optional<ConnectError> ToConnectError(std::int32_t value);

} // namespace tarvo
