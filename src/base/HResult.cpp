/*
 * Turns error numbers into readable text: HResultText formats HRESULT codes with the names from
 * HResultName, and ErrnoText describes errno values. Both return a std::string of their own, so
 * nothing points into their local buffers afterwards.
 */
#include "base/HResult.hpp"

#include <cstdio>
#include <cstring>

namespace tarvo {

namespace {
// Null stands for a code without a name here; HResultText must test for it, since null is not a
// valid argument for %s.
const char* HResultName(HRESULT hr) {
    switch (hr) {
    case S_OK:
        return "S_OK";
    case S_FALSE:
        return "S_FALSE";
    case E_NOTIMPL:
        return "E_NOTIMPL";
    case E_NOINTERFACE:
        return "E_NOINTERFACE";
    case E_POINTER:
        return "E_POINTER";
    case E_ABORT:
        return "E_ABORT";
    case E_FAIL:
        return "E_FAIL";
    case E_UNEXPECTED:
        return "E_UNEXPECTED";
    case E_ACCESSDENIED:
        return "E_ACCESSDENIED";
    case E_OUTOFMEMORY:
        return "E_OUTOFMEMORY";
    case E_INVALIDARG:
        return "E_INVALIDARG";
    case DISP_E_EXCEPTION:
        return "DISP_E_EXCEPTION";
    case DISP_E_TYPEMISMATCH:
        return "DISP_E_TYPEMISMATCH";
    case DISP_E_BADINDEX:
        return "DISP_E_BADINDEX";
    case CONNECT_E_NOCONNECTION:
        return "CONNECT_E_NOCONNECTION";
    case CONNECT_E_ADVISELIMIT:
        return "CONNECT_E_ADVISELIMIT";
    case CLASS_E_CLASSNOTAVAILABLE:
        return "CLASS_E_CLASSNOTAVAILABLE";
    case REGDB_E_CLASSNOTREG:
        return "REGDB_E_CLASSNOTREG";
    case CO_E_SERVER_EXEC_FAILURE:
        return "CO_E_SERVER_EXEC_FAILURE";
    case CO_E_OBJNOTCONNECTED:
        return "CO_E_OBJNOTCONNECTED";
    case RPC_E_DISCONNECTED:
        return "RPC_E_DISCONNECTED";
    case RPC_E_SERVERFAULT:
        return "RPC_E_SERVERFAULT";
    case RPC_S_SERVER_UNAVAILABLE:
        return "RPC_S_SERVER_UNAVAILABLE";
    default:
        return nullptr;
    }
}
} // namespace

std::string ErrnoText(int error) {
    char buf[256];
    // The GNU strerror_r returns the text, which need not be in buf.
    return ::strerror_r(error, buf, sizeof buf);
}

std::string HResultText(HRESULT hr) {
    // The longest result, ten characters of number plus CLASS_E_CLASSNOTAVAILABLE in parentheses
    // after a space, takes 38 characters. A name too long for the buffer would be cut short by
    // snprintf.
    char buf[64];
    const char* name = HResultName(hr);
    if (name != nullptr) {
        // %X takes an unsigned argument; the cast keeps the bits, so E_FAIL prints as "0x80004005
        // (E_FAIL)".
        std::snprintf(buf, sizeof buf, "0x%08X (%s)", static_cast<unsigned>(hr), name);
    } else {
        std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
    }
    return buf;
}

} // namespace tarvo
