/*
 * Turns the library's 32-bit result codes into readable text and errno values into such codes.
 * ZelFWCodeText sorts a code into one of three families, own, system or platform HRESULT, and asks
 * the source that belongs to it: the message catalogue and then kOwnCauses, strerror_r, or
 * kHResultTexts. A code that its family's tables do not know ends in Generic, which prints the
 * number. The tables are constant and searched from front to back, so a new code needs just a new
 * row.
 */
#include "support/ZelFWError.hpp"

#include "support/ZelFWMessages.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Links a result code to the catalogue message that describes it.
struct CodeMessage {
    ZelFWResult Code;
    // Must not be 0, because ZelFWMessageIdForCode returns 0 for "no message of its own".
    int Id;
};

// Several codes may share one message: ZELFW_E_CSIO_OPEN and ZELFW_E_IN_OPEN both lead to
// msgCommFailed, so an id cannot be turned back into a code. A code listed here hides a row for
// the same code in kOwnCauses, since this table is asked first.
constexpr CodeMessage kOwnMessages[] = {
    {ZELFW_E_FW_PATH, msgNoFWPath},
    {ZELFW_E_NO_FW_FILE, msgNoFWFile},
    {ZELFW_E_NO_MAIN_FILE, msgNoMainFile},
    {ZELFW_E_NO_RESIDENT_FILE, msgNoResidentFile},
    {ZELFW_E_DISCONNECT, msgDisconnectFailed},
    {ZELFW_E_MODULE_ID, msgModuleIdNotFound},
    {ZELFW_E_CONNECT, msgConnectFailed},
    {ZELFW_E_CSIO_OPEN, msgCommFailed},
    {ZELFW_E_MODULE_BROKEN, msgConnectionBroken},
    {ZELFW_E_XFER_MAIN, msgXferMainFailed},
    {ZELFW_E_XFER_RESIDENT, msgXferResidentFailed},
    {ZELFW_E_XFER_MAIN_TIMEOUT, msgXferMainTimeout},
    {ZELFW_E_XFER_RESIDENT_TIMEOUT, msgXferResidentTimeout},
    {ZELFW_E_IN_OPEN, msgCommFailed},
    {ZELFW_E_CM_PREPARE, msgCMPrepareFailed},
    {ZELFW_E_CM_BLOCK, msgCMBlockFailed},
    {ZELFW_E_CM_FINISH, msgCMFinishFailed},
    {ZELFW_E_CM_ABORT, msgCMAbortFailed},
    {ZELFW_E_CM_REBOOT, msgCMRebootFailed},
    {ZELFW_E_CM_FILE_NAME, msgCMFileName},
    {ZELFW_E_INI, msgIniAccess},
    {ZELFW_E_NAME_EXISTS, msgNameExists},
    {ZELFW_E_ADDRESS_EXISTS, msgAddressExists},
    {ZELFW_E_NAME_INVALID, msgNameInvalid},
    {ZELFW_E_ADDRESS_INVALID, msgAddressInvalid},
    {ZELFW_E_DIR_MISSING, msgDirMissing},
    {ZELFW_E_DL_BLOCK, msgBlockFailed},
    {ZELFW_E_REPORT_EXCLUSIVE, msgReportExclusive},
    {ZELFW_E_COMMAND_LINE, msgBadCommandLine},
};

// A code and a text of its own, outside the catalogue.
struct CodeText {
    ZelFWResult Code;
    const char* Text;
};

// Own codes that the catalogue gives only its generic text ("An error with code 0x%08lX occured"): where
// the cause is known it is said, and the code follows so that a report can still be matched to it.
constexpr CodeText kOwnCauses[] = {
    {ZELFW_E_FILE_ALREADY_OPEN, "A firmware file is already open"},
    {ZELFW_E_FILE_OPEN, "The firmware file cannot be opened"},
    {ZELFW_E_NO_TEXT_HEADER, "The firmware file has no complete text header"},
    {ZELFW_E_NO_BINARY_HEADER, "The firmware file has no valid binary header"},
    {ZELFW_E_SHORT_READ, "The firmware file ended before the data block was read"},
    {ZELFW_E_READ_STAT, "The module's loader status could not be read"},
    {ZELFW_E_LD_OPEN, "The module's download channel \"LD\" did not open"},
    {ZELFW_E_LD_MISSING, "The module has no download channel \"LD\""},
    {ZELFW_E_LD_CLOSE, "The module's download channel \"LD\" did not close"},
    {ZELFW_E_MODULE_INDEX, "No such module index, or the instrument is not connected"},
    {ZELFW_E_CLEAR_MODULES, "The instrument's modules could not be cleared"},
    {ZELFW_E_SERVER_DISCONNECT, "Disconnecting from the instrument server failed"},
    {ZELFW_E_SERVER_CREATE, "The instrument server's object could not be created"},
    {ZELFW_E_CSIO_MISSING, "The module has no channel \"CS_IO\""},
    {ZELFW_E_CSIO_CLOSE, "The module's channel \"CS_IO\" did not close"},
    {ZELFW_E_CSIO_NOT_SLAVE, "The module is not a CAN slave"},
    {ZELFW_E_CHANNEL_ON_SLAVE, "A CAN slave has no channel \"IN\" or \"LD\""},
    {ZELFW_E_MODULE_RELEASE, "The module could not be released from the instrument"},
    {ZELFW_E_MODULE_CONNECT, "Connecting the module failed"},
    {ZELFW_E_IN_MISSING, "The module has no command channel \"IN\""},
    {ZELFW_E_IN_CLOSE, "The module's command channel \"IN\" did not close"},
    {ZELFW_E_COMMAND, "The command exchange with the module failed"},
    {ZELFW_E_REPLY_MISMATCH, "The module's reply does not answer the command that was sent"},
    {ZELFW_E_DI_OPEN, "The module's diagnostic channel \"DI\" did not open"},
    {ZELFW_E_DI_MISSING, "The module has no diagnostic channel \"DI\""},
    {ZELFW_E_DI_CLOSE, "The module's diagnostic channel \"DI\" did not close"},
    {ZELFW_E_EV_OPEN, "The module's event channel \"EV\" did not open"},
    {ZELFW_E_EV_MISSING, "The module has no event channel \"EV\""},
    {ZELFW_E_EV_CLOSE, "The module's event channel \"EV\" did not close"},
    {ZELFW_E_UOW_REFUSED, "The download worker refused the download (it is ending)"},
    {ZELFW_E_UOW_DUPLICATE, "A download for this module is already queued"},
    {ZELFW_E_UOW_EXCEPTION, "The download worker failed to remove a finished download"},
    {ZELFW_E_KEY_MISSING, "A key is missing in the settings file"},
    {ZELFW_E_REPORT_WRITE, "No report file is open"},
    {ZELFW_E_CAN_XFER, "The CAN slave did not accept the command to enter its update mode"},
    {ZELFW_E_LOAD_RSET, "The module did not accept the loader's reset"},
    {ZELFW_E_CAN_BXFR, "The access point did not return the CAN slave to its main system"},
    {ZELFW_E_CAN_OTHER_IN_UPDATE, "Another module behind the access point is in its update mode"},
    {ZELFW_E_CAN_NONE_IN_UPDATE, "No module behind the access point is in its update mode"},
};

// There is no system message table for HRESULTs here; these are the texts the platform gives for the
// HRESULTs that can reach the library.
constexpr CodeText kHResultTexts[] = {
    {ZELFW_E_NOTIMPL, "Not implemented"},
    {ZELFW_E_NOINTERFACE, "No such interface supported"},
    {ZELFW_E_POINTER, "Invalid pointer"},
    {ZELFW_E_ABORT, "Operation aborted"},
    {ZELFW_E_FAIL, "Unspecified error"},
    {ZELFW_E_UNEXPECTED, "Catastrophic failure"},
    {ZELFW_E_ACCESSDENIED, "Access is denied."},
    {ZELFW_E_OUTOFMEMORY, "Not enough memory resources are available to complete this operation."},
    {ZELFW_E_INVALIDARG, "The parameter is incorrect."},
    {ZELFW_DISP_E_EXCEPTION, "Exception occurred."},
    {ZELFW_CONNECT_E_ADVISELIMIT, "The connection point has reached its limit of connections."},
    // The two failures of starting an instrument server say what brings it back.
    {ZELFW_REGDB_E_CLASSNOTREG,
     "Class not registered: the instrument server TarvoServer is not registered for "
     "this user (run `TarvoServer /RegServer` once)"},
    {ZELFW_CO_E_SERVER_EXEC_FAILURE,
     "Server execution failed: the instrument server TarvoServer could not be started "
     "(Tarvo.log names the reason; run `TarvoServer /RegServer` again after moving or "
     "reinstalling it)"},
    {ZELFW_RPC_E_DISCONNECTED, "The object invoked has disconnected from its clients."},
};

// The cast to unsigned keeps the bit pattern, so a failure code, which is negative as a
// ZelFWResult, is formatted as its eight hex digits.
std::string Generic(ZelFWResult code) {
    return ZelFWFormatMessage(msgGenericError, {static_cast<std::uint32_t>(code)});
}

} // namespace

// Reads errno at the moment of the call, so it has to follow the failed system call directly;
// another library call in between may change the value. An errno of 2 gives 0xA0072000 | 2 =
// 0xA0072002.
ZelFWResult ZelFWLastSystemError() {
    return ZelFWSystemError(errno);
}

// Linear search in which the first row with the code wins.
int ZelFWMessageIdForCode(ZelFWResult code) {
    for (const auto& m : kOwnMessages) {
        if (m.Code == code) {
            return m.Id;
        }
    }
    // Also the answer for own codes that have their text in kOwnCauses, and for codes of the other
    // two families.
    return 0;
}

// The order of the tests matters: own codes first, then system codes, and what is left is compared
// with the platform's HRESULTs.
std::string ZelFWCodeText(ZelFWResult code) {
    // The test masks with the own base: 0xA0071011 keeps 0xA0071000 and is own, while 0xA0072002
    // keeps 0xA0070000 and goes on to the system test.
    if (ZelFWIsOwnCode(code)) {
        const int id = ZelFWMessageIdForCode(code);
        if (id != 0) {
            // The catalogue text is returned without the code, unlike the causes below.
            return std::string(ZelFWMessageText(id));
        }
        // Reached for own codes without a catalogue message.
        for (const auto& c : kOwnCauses) {
            if (c.Code == code) {
                // "0x", eight digits and the terminator take 11 of the 16 bytes.
                char hex[16];
                std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
                return std::string(c.Text) + " (" + hex + ")";
            }
        }
        // An own code with a row in neither table still shows its number.
        return Generic(code);
    }
    if (ZelFWIsSystemCode(code)) {
        // Clearing the base bits gives back the error number that ZelFWSystemError put in:
        // 0xA0072002 becomes 2, which is ENOENT on Linux.
        const int err = static_cast<int>(static_cast<std::uint32_t>(code) & ~ZELFW_SYS_BASE);
        char buf[256];
        // The GNU strerror_r returns the text, which need not be in buf.
        const char* text = strerror_r(err, buf, sizeof buf);
        // The text may lie in buf, which ends with this block, so it is copied into a string
        // before the return.
        return text != nullptr ? std::string(text) : Generic(code);
    }
    // Here the whole value has to match; there are no family bits to mask.
    for (const auto& h : kHResultTexts) {
        if (h.Code == code) {
            return h.Text;
        }
    }
    // Takes in whatever no table knows, which includes success codes, as they have no row above.
    return Generic(code);
}
