#include "operator/MliftTypes.hpp"

#include "support/ZelFWMessages.hpp"
#include "support/ZelFWSupportPackage.hpp"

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
