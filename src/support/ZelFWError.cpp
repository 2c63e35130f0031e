#include "support/ZelFWError.hpp"

#include "support/ZelFWMessages.hpp"

#include <cerrno>
#include <cstring>

namespace {

struct CodeMessage {
    ZelFWResult Code;
    int Id;
};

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

// There is no system message table for HRESULTs here; these are the texts the platform gives for the
// HRESULTs that can reach the library.
struct HResultText {
    ZelFWResult Code;
    const char* Text;
};

constexpr HResultText kHResultTexts[] = {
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
    {ZELFW_REGDB_E_CLASSNOTREG, "Class not registered"},
    {ZELFW_RPC_E_DISCONNECTED, "The object invoked has disconnected from its clients."},
};

std::string Generic(ZelFWResult code) {
    return ZelFWFormatMessage(msgGenericError, {static_cast<std::uint32_t>(code)});
}

} // namespace

ZelFWResult ZelFWLastSystemError() {
    return ZelFWSystemError(errno);
}

int ZelFWMessageIdForCode(ZelFWResult code) {
    for (const auto& m : kOwnMessages) {
        if (m.Code == code) {
            return m.Id;
        }
    }
    return 0;
}

std::string ZelFWCodeText(ZelFWResult code) {
    if (ZelFWIsOwnCode(code)) {
        const int id = ZelFWMessageIdForCode(code);
        return id != 0 ? std::string(ZelFWMessageText(id)) : Generic(code);
    }
    if (ZelFWIsSystemCode(code)) {
        const int err = static_cast<int>(static_cast<std::uint32_t>(code) & ~ZELFW_SYS_BASE);
        char buf[256];
        // The GNU strerror_r returns the text, which need not be in buf.
        const char* text = strerror_r(err, buf, sizeof buf);
        return text != nullptr ? std::string(text) : Generic(code);
    }
    for (const auto& h : kHResultTexts) {
        if (h.Code == code) {
            return h.Text;
        }
    }
    return Generic(code);
}
