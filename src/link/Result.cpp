/*
 * Translates a LinkResult into trace text or into the number that callers get.
 */
#include "link/Result.hpp"

namespace tarvo::link {

const char* ResultName(LinkResult result) {
    switch (result) {
    case LinkResult::Done:
        return "done";
    case LinkResult::Timeout:
        return "time-out";
    case LinkResult::Abandoned:
        return "abandoned";
    case LinkResult::Failed:
        return "failed";
    case LinkResult::Unusable:
        return "unusable";
    case LinkResult::Pending:
        return "pending";
    case LinkResult::InvalidFrame:
        return "invalid frame";
    case LinkResult::NoAnswer:
        return "no answer";
    case LinkResult::Refused:
        return "refused";
    case LinkResult::Closed:
        return "closed";
    }
    // The switch has no default, so a compiler can warn of a missing enumerator; only a value
    // outside the enumeration gets here.
    return "unknown";
}

int ResultCode(LinkResult result) {
    switch (result) {
    case LinkResult::Done:
        return 0;
    case LinkResult::Timeout:
    // These share a number, so a caller that must tell a dropped frame from a time-out needs the
    // LinkResult itself.
    case LinkResult::Unusable:
    case LinkResult::InvalidFrame:
        return 1;
    case LinkResult::Abandoned:
    case LinkResult::Closed:
        return 2;
    case LinkResult::Failed:
        return 3;
    case LinkResult::Pending:
    case LinkResult::NoAnswer:
    case LinkResult::Refused:
        return -1;
    }
    // An unknown value counts as failed.
    return 3;
}

} // namespace tarvo::link
