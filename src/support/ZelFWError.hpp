#pragma once
// Result codes of the update library. Every fallible operation returns one of these 32-bit values in the
// HRESULT convention (negative = failure); the values are binding because callers and stored reports
// compare them.

#include "base/HResult.hpp"

#include <cstdint>
#include <string>

using ZelFWResult = tarvo::HRESULT;

constexpr ZelFWResult ZelFWCode(std::uint32_t value) {
    return static_cast<ZelFWResult>(value);
}

constexpr std::uint32_t ZELFW_OWN_BASE = 0xA0071000U;
constexpr std::uint32_t ZELFW_SYS_BASE = 0xA0072000U;

// HRESULTs that reach the library from the platform, the broker or the server: the shared values under
// the library's names.
constexpr ZelFWResult ZELFW_S_OK = tarvo::S_OK;
constexpr ZelFWResult ZELFW_E_NOTIMPL = tarvo::E_NOTIMPL;
constexpr ZelFWResult ZELFW_E_NOINTERFACE = tarvo::E_NOINTERFACE;
constexpr ZelFWResult ZELFW_E_POINTER = tarvo::E_POINTER;
constexpr ZelFWResult ZELFW_E_ABORT = tarvo::E_ABORT;
constexpr ZelFWResult ZELFW_E_FAIL = tarvo::E_FAIL;
constexpr ZelFWResult ZELFW_E_UNEXPECTED = tarvo::E_UNEXPECTED;
constexpr ZelFWResult ZELFW_E_ACCESSDENIED = tarvo::E_ACCESSDENIED;
constexpr ZelFWResult ZELFW_E_OUTOFMEMORY = tarvo::E_OUTOFMEMORY;
constexpr ZelFWResult ZELFW_E_INVALIDARG = tarvo::E_INVALIDARG;
constexpr ZelFWResult ZELFW_DISP_E_EXCEPTION = tarvo::DISP_E_EXCEPTION;
constexpr ZelFWResult ZELFW_CONNECT_E_ADVISELIMIT = tarvo::CONNECT_E_ADVISELIMIT;
constexpr ZelFWResult ZELFW_REGDB_E_CLASSNOTREG = tarvo::REGDB_E_CLASSNOTREG;
constexpr ZelFWResult ZELFW_CO_E_SERVER_EXEC_FAILURE = tarvo::CO_E_SERVER_EXEC_FAILURE;
constexpr ZelFWResult ZELFW_RPC_E_DISCONNECTED = tarvo::RPC_E_DISCONNECTED;

// Own codes: firmware files and downloads.
constexpr ZelFWResult ZELFW_E_FILE_ALREADY_OPEN = ZelFWCode(0xA0071010U);
constexpr ZelFWResult ZELFW_E_FILE_OPEN = ZelFWCode(0xA0071011U);
constexpr ZelFWResult ZELFW_E_NO_TEXT_HEADER = ZelFWCode(0xA0071015U);
constexpr ZelFWResult ZELFW_E_NO_BINARY_HEADER = ZelFWCode(0xA0071016U);
constexpr ZelFWResult ZELFW_E_FW_PATH = ZelFWCode(0xA0071017U);
constexpr ZelFWResult ZELFW_E_NO_FW_FILE = ZelFWCode(0xA0071018U);
constexpr ZelFWResult ZELFW_E_SHORT_READ = ZelFWCode(0xA0071019U);
constexpr ZelFWResult ZELFW_E_NO_MAIN_FILE = ZelFWCode(0xA007101AU);
constexpr ZelFWResult ZELFW_E_NO_RESIDENT_FILE = ZelFWCode(0xA007101BU);
constexpr ZelFWResult ZELFW_E_READ_STAT = ZelFWCode(0xA0071021U);

// Own codes: channels, instrument and modules.
constexpr ZelFWResult ZELFW_E_LD_OPEN = ZelFWCode(0xA0071022U);
constexpr ZelFWResult ZELFW_E_LD_MISSING = ZelFWCode(0xA0071023U);
constexpr ZelFWResult ZELFW_E_LD_CLOSE = ZelFWCode(0xA0071024U);
constexpr ZelFWResult ZELFW_E_DISCONNECT = ZelFWCode(0xA0071031U);
constexpr ZelFWResult ZELFW_E_MODULE_INDEX = ZelFWCode(0xA0071032U);
constexpr ZelFWResult ZELFW_E_CLEAR_MODULES = ZelFWCode(0xA0071033U);
constexpr ZelFWResult ZELFW_E_MODULE_ID = ZelFWCode(0xA0071034U);
constexpr ZelFWResult ZELFW_E_CONNECT = ZelFWCode(0xA0071035U);
constexpr ZelFWResult ZELFW_E_SERVER_DISCONNECT = ZelFWCode(0xA0071041U);
constexpr ZelFWResult ZELFW_E_SERVER_CREATE = ZelFWCode(0xA0071042U);
constexpr ZelFWResult ZELFW_E_CSIO_OPEN = ZelFWCode(0xA0071051U);
constexpr ZelFWResult ZELFW_E_CSIO_MISSING = ZelFWCode(0xA0071052U);
constexpr ZelFWResult ZELFW_E_CSIO_CLOSE = ZelFWCode(0xA0071053U);
constexpr ZelFWResult ZELFW_E_CSIO_NOT_SLAVE = ZelFWCode(0xA0071061U);
constexpr ZelFWResult ZELFW_E_CHANNEL_ON_SLAVE = ZelFWCode(0xA0071062U);
constexpr ZelFWResult ZELFW_E_MODULE_BROKEN = ZelFWCode(0xA0071063U);
constexpr ZelFWResult ZELFW_E_MODULE_RELEASE = ZelFWCode(0xA0071064U);
constexpr ZelFWResult ZELFW_E_MODULE_CONNECT = ZelFWCode(0xA0071065U);
constexpr ZelFWResult ZELFW_E_XFER_MAIN = ZelFWCode(0xA0071067U);
constexpr ZelFWResult ZELFW_E_XFER_RESIDENT = ZelFWCode(0xA0071068U);
constexpr ZelFWResult ZELFW_E_XFER_MAIN_TIMEOUT = ZelFWCode(0xA0071069U);
constexpr ZelFWResult ZELFW_E_XFER_RESIDENT_TIMEOUT = ZelFWCode(0xA007106AU);
constexpr ZelFWResult ZELFW_E_IN_OPEN = ZelFWCode(0xA0071071U);
constexpr ZelFWResult ZELFW_E_IN_MISSING = ZelFWCode(0xA0071072U);
constexpr ZelFWResult ZELFW_E_IN_CLOSE = ZelFWCode(0xA0071073U);
constexpr ZelFWResult ZELFW_E_COMMAND = ZelFWCode(0xA0071074U);
constexpr ZelFWResult ZELFW_E_REPLY_MISMATCH = ZelFWCode(0xA0071075U);
constexpr ZelFWResult ZELFW_E_DI_OPEN = ZelFWCode(0xA0071081U);
constexpr ZelFWResult ZELFW_E_DI_MISSING = ZelFWCode(0xA0071082U);
constexpr ZelFWResult ZELFW_E_DI_CLOSE = ZelFWCode(0xA0071083U);
constexpr ZelFWResult ZELFW_E_EV_OPEN = ZelFWCode(0xA0071091U);
constexpr ZelFWResult ZELFW_E_EV_MISSING = ZelFWCode(0xA0071092U);
constexpr ZelFWResult ZELFW_E_EV_CLOSE = ZelFWCode(0xA0071093U);

// Own codes: download worker, control module, CAN slaves.
constexpr ZelFWResult ZELFW_E_UOW_REFUSED = ZelFWCode(0xA00710A1U);
constexpr ZelFWResult ZELFW_E_UOW_DUPLICATE = ZelFWCode(0xA00710A2U);
constexpr ZelFWResult ZELFW_E_UOW_EXCEPTION = ZelFWCode(0xA00710A3U);
constexpr ZelFWResult ZELFW_E_CM_PREPARE = ZelFWCode(0xA00710B1U);
constexpr ZelFWResult ZELFW_E_CM_BLOCK = ZelFWCode(0xA00710B2U);
constexpr ZelFWResult ZELFW_E_CM_FINISH = ZelFWCode(0xA00710B3U);
constexpr ZelFWResult ZELFW_E_CM_ABORT = ZelFWCode(0xA00710B4U);
constexpr ZelFWResult ZELFW_E_CM_REBOOT = ZelFWCode(0xA00710B5U);
// A firmware file name the control module's prepare command cannot carry (it would end the quoted text).
constexpr ZelFWResult ZELFW_E_CM_FILE_NAME = ZelFWCode(0xA00710B6U);
constexpr ZelFWResult ZELFW_E_DL_BLOCK = ZelFWCode(0xA00710D1U);
constexpr ZelFWResult ZELFW_E_CAN_XFER = ZelFWCode(0xA00710D2U);
constexpr ZelFWResult ZELFW_E_LOAD_RSET = ZelFWCode(0xA00710D3U);
constexpr ZelFWResult ZELFW_E_CAN_BXFR = ZelFWCode(0xA00710D5U);
constexpr ZelFWResult ZELFW_E_CAN_OTHER_IN_UPDATE = ZelFWCode(0xA00710D6U);
constexpr ZelFWResult ZELFW_E_CAN_NONE_IN_UPDATE = ZelFWCode(0xA00710D7U);

// Own codes: settings, report, operator input.
constexpr ZelFWResult ZELFW_E_INI = ZelFWCode(0xA00710C1U);
constexpr ZelFWResult ZELFW_E_NAME_EXISTS = ZelFWCode(0xA00710C2U);
constexpr ZelFWResult ZELFW_E_ADDRESS_EXISTS = ZelFWCode(0xA00710C3U);
constexpr ZelFWResult ZELFW_E_KEY_MISSING = ZelFWCode(0xA00710C4U);
constexpr ZelFWResult ZELFW_E_REPORT_WRITE = ZelFWCode(0xA00710C5U);
constexpr ZelFWResult ZELFW_E_NAME_INVALID = ZelFWCode(0xA00710C6U);
constexpr ZelFWResult ZELFW_E_ADDRESS_INVALID = ZelFWCode(0xA00710C7U);
constexpr ZelFWResult ZELFW_E_DIR_MISSING = ZelFWCode(0xA00710C8U);
constexpr ZelFWResult ZELFW_E_REPORT_EXCLUSIVE = ZelFWCode(0xA00710E1U);
constexpr ZelFWResult ZELFW_E_COMMAND_LINE = ZelFWCode(0xA00710F1U);

constexpr bool ZelFWFailed(ZelFWResult code) {
    return tarvo::FAILED(code);
}

// A code counts as own when all bits of the own base are set; that test comes first because the
// own base and the system base share bits.
constexpr bool ZelFWIsOwnCode(ZelFWResult code) {
    return (static_cast<std::uint32_t>(code) & ZELFW_OWN_BASE) == ZELFW_OWN_BASE;
}
constexpr bool ZelFWIsSystemCode(ZelFWResult code) {
    return !ZelFWIsOwnCode(code) && (static_cast<std::uint32_t>(code) & ZELFW_SYS_BASE) == ZELFW_SYS_BASE;
}

// The system-error family: the operating system's error number in the low bits.
constexpr ZelFWResult ZelFWSystemError(int err) {
    return static_cast<ZelFWResult>(ZELFW_SYS_BASE | static_cast<std::uint32_t>(err));
}
// ZelFWSystemError of the calling thread's errno.
ZelFWResult ZelFWLastSystemError();

// The catalogue id of a code's own message, or 0 when the code uses the generic message.
int ZelFWMessageIdForCode(ZelFWResult code);

// The message text that belongs to any result code (only meaningful for negative codes).
std::string ZelFWCodeText(ZelFWResult code);
