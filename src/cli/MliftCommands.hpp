#pragma once
// The parts of mlift about firmware versions and what was done with them: what a plan leaves out, what a
// firmware file is, the update history, the settings. Each works on what main.cpp hands it and says in
// `why` what went wrong; main.cpp prints and chooses the exit code.

#include "operator/MliftHistory.hpp"
#include "operator/MliftOperator.hpp"
#include "support/ZelFWFilesInfo.hpp"

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// ---- version policy ----

// What an operator allows beyond loading newer firmware.
struct TVersionPolicy {
    bool AllowReinstall = false; // load a file of the revision the module runs
    bool AllowOlder = false;     // load a file older than what the module runs
};

// A row that the policy took out of the update list, and why: "current" (the module runs the file's
// revision) or "older" (the file goes back).
struct TLeftOutRow {
    TUpdateRow Row;
    std::string Reason;
};

// Takes out of the core's update list every row that the policy does not allow and returns them in list
// order. The rows that stay are renumbered by the core, as every rebuild does.
std::vector<TLeftOutRow> MliftApplyVersionPolicy(MliftOperator& core, const TVersionPolicy& policy);

// What the plan says beside a row: why it is left out, or that it goes back or loads again what runs
// (allowed by the policy); empty for a newer file or an unknown revision.
std::string MliftPlanNote(TRevisionRelation relation, const std::string& leftOutReason);

// ---- the update history ----

// The records of the last run in the history (the run of its last record) that did not end
// SUCCEEDED and verified, in the order written.
std::vector<THistoryRecord> MliftUnfinishedRowsOfLastRun(const std::vector<THistoryRecord>& records);

// Parses the system text of a record ("Main", "CAN Slave", ...); false for anything else.
bool MliftParseSystemText(const std::string& text, TUpdateSystem& system);

// A time for `log --since`: "2026-12-15", "2026-12-15T12:00", "2026-12-15 12:00:30", each optionally with
// a trailing "Z" and always UTC as the history's times are, or a span back from now ("90m", "12h", "7d").
// `utc` gets the history's form ("2026-12-15T12:00:00Z"); false with `why` for anything else.
bool MliftParseSince(const std::string& text, std::time_t now, std::string& utc, std::string& why);

// The table of `log`: one line per record (run number, time, instrument, module, system, old and new
// revision, result, verified), columns as wide as their texts; `runNumbers` are the records' runs
// counted from the history's first.
std::vector<std::string> MliftLogTable(const std::vector<THistoryRecord>& records,
                                       const std::vector<int>& runNumbers);

// ---- inspect ----

// What a firmware file is, from its header and its size.
struct TFirmwareFacts {
    std::string Path;
    TFWFileType Type = fwtUnknown;
    TFWFileSystem System = fwsUnknown;
    std::string Target;
    std::vector<std::string> ModuleTypes; // the six-character codes the header names, in order
    std::string Revision;
    std::string Build;
    std::uintmax_t Size = 0;
};

// Reads a file's header; false with `why` when it cannot be read or is no firmware.
bool MliftInspectFile(const std::string& path, TFirmwareFacts& facts, std::string& why);

// A module of a connected instrument that a file fits, with what it runs in that system now.
struct TFirmwareFit {
    std::string Instrument;
    std::string Module;
    TUpdateSystem System = TUpdateSystem::Main;
    std::string CurrentRev;
    std::string CurrentBuild;
    TRevisionRelation Relation = TRevisionRelation::Unknown;
};

// Every module of the connected instruments named that the file fits, as the core checks a file chosen
// by hand.
std::vector<TFirmwareFit> MliftFitsOf(MliftOperator& core, const TFirmwareFacts& facts,
                                      const std::vector<std::string>& instruments);

// "module firmware, main system", "control-module firmware".
std::string MliftFirmwareKindText(const TFirmwareFacts& facts);
// What a file's system is called on the command line and in JSON: "main", "resident", "can", "boot",
// "control" (for control-module firmware), "unknown".
const char* MliftFirmwareSystemWord(TFWFileSystem system, TFWFileType type);

// ---- settings ----

// The "General" keys of "Mlift.ini" that `config` reads and sets, in the order `config get` lists them.
struct TSettingKey {
    enum class Kind { Directory, File, Number };
    const char* Name;
    Kind Type;
    int Min = 0; // the range of a number
    int Max = 0;
    int Default = 0;
    const char* Meaning;
};
const std::vector<TSettingKey>& MliftSettingKeys();

// Finds a key regardless of letter case, as the settings file does; null for one that is not offered.
const TSettingKey* MliftFindSettingKey(const std::string& name);

// The value stored for a key, or its default (`isDefault` then) when the file has none.
bool MliftGetSetting(const TSettingKey& key, std::string& value, bool& isDefault, std::string& why);

// Checks a value as the window's dialogs do and writes it: the firmware directory must exist (it is
// stored with its full path and a trailing "/"), the report file's directory must exist and the report
// must not be a directory; numbers must be decimal and in their range. `stored` gets what was written.
bool MliftSetSetting(const TSettingKey& key, const std::string& value, std::string& stored, std::string& why);
