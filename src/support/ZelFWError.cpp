#include "support/ZelFWError.hpp"

#include "support/ZelFWMessages.hpp"

#include <cerrno>
#include <cstring>

namespace {

struct CodeMessage {
    std::uint32_t Code;
    int Id;
};

constexpr CodeMessage kOwnMessages[] = {
    {0xA0071017U, msgNoFWPath},
    {0xA0071018U, msgNoFWFile},
    {0xA007101AU, msgNoMainFile},
    {0xA007101BU, msgNoResidentFile},
    {0xA0071031U, msgDisconnectFailed},
    {0xA0071034U, msgModuleIdNotFound},
    {0xA0071035U, msgConnectFailed},
    {0xA0071051U, msgCommFailed},
    {0xA0071063U, msgConnectionBroken},
    {0xA0071067U, msgXferMainFailed},
    {0xA0071068U, msgXferResidentFailed},
    {0xA0071069U, msgXferMainTimeout},
    {0xA007106AU, msgXferResidentTimeout},
    {0xA0071071U, msgCommFailed},
    {0xA00710B1U, msgCMPrepareFailed},
    {0xA00710B2U, msgCMBlockFailed},
    {0xA00710B3U, msgCMFinishFailed},
    {0xA00710B4U, msgCMAbortFailed},
    {0xA00710B5U, msgCMRebootFailed},
    {0xA00710B6U, msgCMFileName},
    {0xA00710C1U, msgIniAccess},
    {0xA00710C2U, msgNameExists},
    {0xA00710C3U, msgAddressExists},
    {0xA00710C6U, msgNameInvalid},
    {0xA00710C7U, msgAddressInvalid},
    {0xA00710C8U, msgDirMissing},
    {0xA00710D1U, msgBlockFailed},
    {0xA00710E1U, msgReportExclusive},
    {0xA00710F1U, msgBadCommandLine},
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
        if (m.Code == static_cast<std::uint32_t>(code)) {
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
