/*
 * Words a failed connect for a person. The error number is looked at first, because it names the
 * cause more exactly than the connect result; the result decides only when that number is 0. Both
 * switches have a default, so an unforeseen number still yields a text.
 */
#include "link/ConnectCause.hpp"

#include <cerrno>
#include <cstring>

namespace tarvo::link {

namespace {

std::string ErrnoWords(int errorNumber) {
    char buffer[128];
    // The GNU strerror_r returns the text, which need not be in the buffer.
    std::string text = ::strerror_r(errorNumber, buffer, sizeof buffer);
    // Lowered because the text follows the target and a colon inside a message; an empty text has
    // no first letter to change.
    if (!text.empty()) {
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return text;
}

// "10.0.0.5" of "10.0.0.5 port 23".
std::string HostOf(const std::string& target) {
    // Without " port " in the target, find gives npos and substr keeps all of it, as for "COM3
    // (/dev/ttyS2)".
    return target.substr(0, target.find(" port "));
}

} // namespace

std::string ConnectCauseText(int result, int errorNumber, const std::string& target, bool serial,
                             int timeoutSeconds) {
    const std::string within = " within " + std::to_string(timeoutSeconds) + " s (time-out)";
    switch (errorNumber) {
    case 0:
        break;
    case ECONNREFUSED:
        return "connection refused by " + target + " (nothing listens there)";
    case EHOSTUNREACH:
    case EHOSTDOWN:
        return "no route to " + HostOf(target);
    case ENETUNREACH:
        return "no route to " + HostOf(target) + " (network unreachable)";
    case ETIMEDOUT:
        return "no answer from " + target + within;
    // For these same four numbers CComm::Open returns 2, so the wording matches that of result 2
    // on a serial line.
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case EIO:
        return "no such device: " + target;
    case EACCES:
    case EPERM:
        return "permission denied: " + target +
               (serial ? " (the user may not open the device; ask for the rights of its group)" : "");
    // flock with LOCK_NB fails with EWOULDBLOCK while another opener holds the line, which
    // CComm::Open reports as result 3.
    case EWOULDBLOCK:
    case EBUSY:
        return target + " is in use by another program";
    default:
        return target + ": " + ErrnoWords(errorNumber);
    }
    switch (result) {
    case 2:
        return serial ? "no such device: " + target : "host name " + HostOf(target) + " does not resolve";
    case 3:
        return target + " cannot be opened";
    case 4:
        return "the connection to " + target + " failed";
    case 5:
        return serial ? "no answer from the instrument on " + target + within
                      : "no answer from " + target + within;
    case 6:
        return "the LAN interface card at " + HostOf(target) + " refused its set-up";
    case 7:
        return target + " accepted the connection but sent no handshake" + within +
               ": it is no instrument, or another program holds the instrument";
    case 8:
        return "the instrument at " + HostOf(target) + " did not list its modules";
    default:
        return "connect result " + std::to_string(result);
    }
}

} // namespace tarvo::link
