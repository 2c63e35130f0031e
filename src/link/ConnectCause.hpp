// Why a connection to an instrument could not be made, in words a person knows.
#pragma once

#include <string>

namespace tarvo::link {

// The cause of a failed open: its connect result (2 to 8), the error number of the step that failed
// (0 when the step has none) and what that step tried to reach ("10.0.0.5 port 23", "COM3
// (/dev/ttyS2)"), and whether that is a serial line; timeoutSeconds is the connection's time-out. For example
// "connection refused by 10.0.0.5 port 23 (nothing listens there)".
std::string ConnectCauseText(int result, int errorNumber, const std::string& target, bool serial,
                             int timeoutSeconds);

} // namespace tarvo::link
