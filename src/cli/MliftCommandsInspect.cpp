// `mlift inspect`: what a firmware file is and which modules of the lab it fits.

#include "MliftCommands.hpp"

#include <cstring>
#include <filesystem>

namespace {

// This relies on the GNU form of strerror_r, which returns the text's address; that need not be
// `buf`, so the returned pointer is used and not the buffer.
std::string SystemText(int err) {
    char buf[256];
    return strerror_r(err, buf, sizeof buf);
}

// Which system of a module a file is for; false for one that no module takes (boot, unknown).
bool SystemOfFile(const TFirmwareFacts& facts, TUpdateSystem& system) {
    // The type decides before the system: control-module firmware goes to the control module
    // whatever system its header gives.
    if (facts.Type == fwtControlModule) {
        system = TUpdateSystem::ControlModule;
        return true;
    }
    switch (facts.System) {
    case fwsMain:
        system = TUpdateSystem::Main;
        return true;
    case fwsResident:
        system = TUpdateSystem::Resident;
        return true;
    case fwsCanSlave:
        system = TUpdateSystem::CanSlave;
        return true;
    default:
        return false;
    }
}

} // namespace

bool MliftInspectFile(const std::string& path, TFirmwareFacts& facts, std::string& why) {
    // Everything from an earlier call is cleared first, so one facts object can be used for
    // several files. After a failure only `why` is meant to be read.
    facts = {};
    facts.Path = path;
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec) {
        why = "firmware file " + path + " cannot be read: " + SystemText(ec.value());
        return false;
    }
    // status follows symbolic links, so a link to a firmware file passes. Directories and pipes
    // stop here, before the header is read; opening a pipe could block until something writes to
    // it.
    if (!std::filesystem::is_regular_file(status)) {
        why = "firmware file " + path + " is not a regular file";
        return false;
    }
    std::string types;
    const ZelFWResult r = ZelFWFilesInfo::FileInfo(path, facts.Type, facts.System, facts.Target, types,
                                                   facts.Revision, facts.Build);
    // The order of these tests shapes the message: a file that cannot be opened is reported with
    // its cause where one is found, a missing header means the file is something else, and other
    // negative codes are read errors. Codes of zero and above count as success.
    if (r == ZELFW_E_FILE_OPEN) {
        const std::string problem = ZelFWFilesInfo::ReadProblemOf(path, r);
        why = "firmware file " + path + " cannot be read" + (problem.empty() ? "" : ": " + problem);
        return false;
    }
    if (r == ZELFW_E_NO_TEXT_HEADER || r == ZELFW_E_NO_BINARY_HEADER) {
        why = path + " is no firmware: " + ZelFWCodeText(r);
        return false;
    }
    if (r < 0) {
        why = "firmware file " + path + " cannot be read: " + ZelFWCodeText(r);
        return false;
    }
    // The same codes the firmware directory's list holds the file under.
    facts.ModuleTypes = ZelFWFilesInfo::TypeCodes(types);
    facts.Size = std::filesystem::file_size(path, ec);
    return true;
}

std::vector<TFirmwareFit> MliftFitsOf(MliftOperator& core, const TFirmwareFacts& facts,
                                      const std::vector<std::string>& instruments) {
    std::vector<TFirmwareFit> fits;
    TUpdateSystem system{};
    // Boot and unknown files fit nothing, so the core is not asked for them.
    if (!SystemOfFile(facts, system)) {
        return fits;
    }
    for (const std::string& name : instruments) {
        const TInstrumentSnapshot snap = core.Snapshot(name);
        for (const TModuleSnapshot& m : snap.Modules) {
            // A control module is reached through the module that hosts it, so only modules with
            // IsCAP set are asked about such a file. The others would each be checked for a system
            // they do not carry.
            if (system == TUpdateSystem::ControlModule && !m.IsCAP) {
                continue;
            }
            std::string why;
            // The answer is the core's own check with the module's ID; a refusal only skips the
            // module, and its reason is dropped.
            if (core.CheckFileForModule(facts.Path, {name, m.ID}, system, why) < 0) {
                continue;
            }
            // The main revision and build are the starting values and stand for main and CAN slave
            // files; the branches below replace them for the other two systems.
            TFirmwareFit fit{name, m.ID, system, m.MainRev, m.MainBuild};
            if (system == TUpdateSystem::Resident) {
                fit.CurrentRev = m.ResidentRev;
                fit.CurrentBuild = m.ResidentBuild;
            } else if (system == TUpdateSystem::ControlModule) {
                // The check ran against the hosting module, but the fit names the control module
                // itself. The build is cleared because it still holds the host's, which would
                // distort the comparison below.
                fit.Module = snap.ControlModule.ID;
                fit.CurrentRev = snap.ControlModule.Revision;
                fit.CurrentBuild.clear();
            }
            // This has to follow the branches, since it compares the file with the revision they
            // settled on.
            fit.Relation =
                MliftCompareRevisions(facts.Revision, facts.Build, fit.CurrentRev, fit.CurrentBuild);
            fits.push_back(std::move(fit));
        }
    }
    return fits;
}

std::string MliftFirmwareKindText(const TFirmwareFacts& facts) {
    if (facts.Type == fwtControlModule) {
        return "control-module firmware";
    }
    const std::string word = MliftFirmwareSystemWord(facts.System, facts.Type);
    // Only "can" is spelled out; the other words are used as they are, giving for example "module
    // firmware, boot system".
    return "module firmware, " + (word == "can" ? std::string("CAN slave") : word) + " system";
}

const char* MliftFirmwareSystemWord(TFWFileSystem system, TFWFileType type) {
    // The type is looked at first, as in SystemOfFile, so that the word and the fits agree about
    // control-module firmware.
    if (type == fwtControlModule) {
        return "control";
    }
    switch (system) {
    case fwsMain:
        return "main";
    case fwsResident:
        return "resident";
    case fwsCanSlave:
        return "can";
    case fwsBoot:
        return "boot";
    default:
        return "unknown";
    }
}
