// How an operation inside the link engine ended: the one result type of its waits, queues and unit I/O.
#pragma once

namespace tarvo::link {

// Inner layers answer with a LinkResult; the members that callers and trace lines see keep their
// historical numbers and convert with ResultCode where they return. A value an instrument sent (the status
// byte of an open or close answer) is data and travels beside the result, never inside it.
enum class LinkResult {
    Done,         // did what was asked (a wait: signalled; a take: an entry in hand)
    Timeout,      // the wait ran out
    Abandoned,    // the queue or unit went away for good while waited on
    Failed,       // the wait itself could not be made
    Unusable,     // the unit has no socket or the connection is not open
    Pending,      // a non-waiting try found nothing yet; try again when the arrival is signalled
    InvalidFrame, // a frame whose length field was wrong was taken and dropped
    NoAnswer,     // a request could not go out, or its answer did not come within the wait
    Refused,      // the instrument answered with an error status (given beside the result)
    Closed,       // the peer closed the connection: nothing more will arrive on it
};

// The result's name for trace and test messages.
const char* ResultName(LinkResult result);

// The number the engine's waits and unit operations have always given their callers: 0 done, 1 time-out
// (an unusable unit and a dropped frame read as one), 2 abandoned, 3 failed, -1 pending or no answer.
// Refused has no number of its own: the instrument's status stands for it. Closed never reaches those
// members (only the receiving gives it) and reads as abandoned.
int ResultCode(LinkResult result);

} // namespace tarvo::link
