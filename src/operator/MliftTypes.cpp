/*
 * Turns the operator core's states, systems, results, phases and revision relations into texts,
 * and works out two of these values: the phase a row shows and how its file stands to the
 * installed firmware. The functions keep no state of their own, so they can be called in any
 * order. Some return fixed words for JSON and the command line, while MliftSystemText takes its
 * text from the resources. A row's phase is derived from its result, the wait for its module and
 * its download, in that order of weight.
 */
#include "operator/MliftTypes.hpp"

#include "support/ZelFWFilesInfo.hpp"
#include "support/ZelFWMessages.hpp"
#include "support/ZelFWSupportPackage.hpp"

// Takes a plain integer because the state is stored as one; a number without a state, such as 14,
// gives "Unknown". The two usTessaro states are shown under the name ControlModule.
const char* MliftUpdateStateText(std::int32_t state) {
    switch (state) {
    case usIdle:
        return "Idle";
    case usStart:
        return "Start";
    case usQueueResident:
        return "QueueResident";
    case usWaitResidentDownloads:
        return "WaitResidentDownloads";
    case usTransferToResident:
        return "TransferToResident";
    case usWaitResidentSystem:
        return "WaitResidentSystem";
    case usTransferVarnelToResident:
        return "TransferVarnelToResident";
    case usWaitVarnelResident:
        return "WaitVarnelResident";
    case usQueueMain:
        return "QueueMain";
    case usWaitMainDownloads:
        return "WaitMainDownloads";
    case usTransferToMain:
        return "TransferToMain";
    case usWaitMainSystem:
        return "WaitMainSystem";
    case usQueueCanSlave:
        return "QueueCanSlave";
    case usWaitCanSlaveDownloads:
        return "WaitCanSlaveDownloads";
    case usQueueTessaro:
        return "QueueControlModule";
    case usWaitTessaroDownloads:
        return "WaitControlModuleDownloads";
    case usDone:
        return "Done";
    case usFailed:
        return "Failed";
    default:
        return "Unknown";
    }
}

std::string MliftSystemText(TUpdateSystem system) {
    // The resource numbers do not follow the enumeration: CanSlave is 2 there but has 28691, and
    // ControlModule is 3 but has 28690. Adding the value to 28688 would swap the two texts.
    int id = 28688;
    switch (system) {
    case TUpdateSystem::Main:
        id = 28688;
        break;
    case TUpdateSystem::Resident:
        id = 28689;
        break;
    case TUpdateSystem::ControlModule:
        id = 28690;
        break;
    case TUpdateSystem::CanSlave:
        id = 28691;
        break;
    }
    std::string text;
    ZelFWGetResourceString(id, text);
    return text;
}

// These words must stay the same as those in MliftParseSystemWord, so that a word written out can
// be read in again.
const char* MliftSystemWord(TUpdateSystem system) {
    switch (system) {
    case TUpdateSystem::Main:
        return "main";
    case TUpdateSystem::Resident:
        return "resident";
    case TUpdateSystem::CanSlave:
        return "can";
    case TUpdateSystem::ControlModule:
        return "control";
    }
    return "main";
}

// The comparison is exact, so "Main" is refused. On false, system keeps the value the caller gave
// it.
bool MliftParseSystemWord(const std::string& word, TUpdateSystem& system) {
    static const struct {
        const char* Word;
        TUpdateSystem System;
    } kWords[] = {{"main", TUpdateSystem::Main},
                  {"resident", TUpdateSystem::Resident},
                  {"can", TUpdateSystem::CanSlave},
                  {"control", TUpdateSystem::ControlModule}};
    for (const auto& w : kWords) {
        if (word == w.Word) {
            system = w.System;
            return true;
        }
    }
    return false;
}

const char* MliftRowResultText(TRowResult result) {
    switch (result) {
    case TRowResult::NotStarted:
        return "NOT STARTED";
    case TRowResult::Running:
        return "RUNNING";
    case TRowResult::Succeeded:
        return "SUCCEEDED";
    case TRowResult::Failed:
        return "FAILED";
    case TRowResult::Canceled:
        return "CANCELED";
    }
    return "FAILED";
}

const char* MliftRowPhaseText(TRowPhase phase) {
    switch (phase) {
    case TRowPhase::Queued:
        return "Queued";
    case TRowPhase::Sending:
        return "Sending";
    case TRowPhase::Flashing:
        return "Flashing";
    case TRowPhase::Transferring:
        return "Transferring";
    case TRowPhase::WaitingForReturn:
        return "Waiting for return";
    case TRowPhase::Verifying:
        return "Verifying";
    case TRowPhase::Done:
        return "Done";
    case TRowPhase::Failed:
        return "Failed";
    case TRowPhase::Canceled:
        return "Canceled";
    }
    return "Failed";
}

bool MliftRowPhaseEnded(TRowPhase phase) {
    return phase == TRowPhase::Done || phase == TRowPhase::Failed || phase == TRowPhase::Canceled;
}

// The order of the tests decides. A failed or canceled result outweighs everything; then comes the
// wait, so a row that succeeded with 0 or more seconds left still shows "Waiting for return" and
// becomes Done once the value is -1.
TRowPhase MliftRowPhase(const TUpdateRow& row, bool runCancelled) {
    switch (row.Result) {
    case TRowResult::Failed:
        return TRowPhase::Failed;
    case TRowResult::Canceled:
        return TRowPhase::Canceled;
    default:
        break;
    }
    // A module on its way between its systems holds its row, whether its download is still to come
    // (the switch to resident) or written (the switch back to main, after which it runs the new code).
    if (row.ReturnSecondsLeft >= 0) {
        return TRowPhase::WaitingForReturn;
    }
    if (row.Result == TRowResult::Succeeded) {
        return TRowPhase::Done;
    }
    // A row that already has a controller is past this point even if its result is still
    // NotStarted, and shows its download's phase.
    if (row.Controller == nullptr && row.Result == TRowResult::NotStarted) {
        return runCancelled ? TRowPhase::Canceled : TRowPhase::Queued;
    }
    switch (row.Phase) {
    case dlpQueued:
        return TRowPhase::Queued;
    case dlpSending:
        return TRowPhase::Sending;
    case dlpFlashing:
        return TRowPhase::Flashing;
    case dlpTransferring:
        return TRowPhase::Transferring;
    case dlpVerifying:
    case dlpDone: // the download has ended; its result follows at once
        return TRowPhase::Verifying;
    // The download may report its failure before the row's result is set; the row already shows as
    // failed then.
    case dlpFailed:
        return TRowPhase::Failed;
    }
    return TRowPhase::Queued;
}

const char* MliftRevisionRelationWord(TRevisionRelation relation) {
    switch (relation) {
    case TRevisionRelation::Same:
        return "same";
    case TRevisionRelation::Older:
        return "older";
    case TRevisionRelation::Newer:
        return "newer";
    case TRevisionRelation::Unknown:
        break;
    }
    return "unknown";
}

TRevisionRelation MliftCompareRevisions(const std::string& fileRev, const std::string& fileBuild,
                                        const std::string& currentRev, const std::string& currentBuild) {
    if (fileRev.empty() || currentRev.empty()) {
        return TRevisionRelation::Unknown;
    }
    // One missing build drops both. File 1.2 build 7 against module 1.2 without a build is
    // compared as 1.2 with 1.2 and gives Same; passing the single build on would make the empty
    // one count in the order.
    const bool builds = !fileBuild.empty() && !currentBuild.empty();
    const int order = ZelFWFilesInfo::CompareRevisions(fileRev, builds ? fileBuild : std::string(),
                                                       currentRev, builds ? currentBuild : std::string());
    if (order == 0) {
        return TRevisionRelation::Same;
    }
    // A negative order means the file sorts before the module's firmware, so the relation
    // describes the file, not the module.
    return order < 0 ? TRevisionRelation::Older : TRevisionRelation::Newer;
}
