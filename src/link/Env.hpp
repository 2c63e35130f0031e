// Where the engine reaches instruments: ports and serial devices, movable through the environment.
#pragma once

#include <string>

namespace tarvo::link {

// TARVO_DATA_PORT, default 9100: the instrument's data port.
int GetDataPort();
// TARVO_SETUP_PORT, default 23: the interface card's telnet set-up port.
int GetSetupPort();
// TARVO_SERIAL_MAP ("COM3=/dev/pts/5,COM4=/dev/pts/7") or /dev/ttyS(n-1).
std::string GetSerialDevice(int port);

} // namespace tarvo::link
