#pragma once
// What an instrument's address names: a serial port or a LAN host. The server opens the one or the
// other by it, and the update library paces a download by it.

#include <string>

namespace tarvo {

// "COMn" (letter case ignored, the first ":" after "COM" dropped) with n above 0 names serial port n;
// anything else (0) is a LAN address.
int SerialPortOf(const std::string& address);

} // namespace tarvo
