// `mlift config`: the "General" settings an operator may change, checked before they are written.

#include "MliftCommands.hpp"
#include "operator/MliftOperator.hpp"
#include "support/ZelFWAppDir.hpp"
#include "support/ZelFWConfig.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <regex>

namespace {

using Kind = TSettingKey::Kind;

// The sizes are compared first because std::equal reads as many characters from `other` as `a`
// has, so a shorter key name would be read past its end. Each char is cast to unsigned char since
// tolower is undefined for negative values, which bytes above 127 become where char is signed.
bool SameName(const std::string& a, const char* b) {
    const std::string other = b;
    return a.size() == other.size() && std::equal(a.begin(), a.end(), other.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Resolves a relative path against the working directory and folds "." and ".." by text alone,
// without following links: "/opt/fw/../new" becomes "/opt/new". Nothing has to exist for this, so
// callers test existence themselves. If no absolute path can be formed, the input comes back as it
// was.
std::string Absolute(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path full = std::filesystem::absolute(path, ec);
    return ec ? path : full.lexically_normal().string();
}

} // namespace

const std::vector<TSettingKey>& MliftSettingKeys() {
    // The three numbers of a row are minimum, maximum and default. Path keys leave them at 0, as
    // MliftGetSetting works their defaults out at run time. The two MliftOperator constants are in
    // milliseconds and are divided by 1000, because these settings are kept in seconds. The table
    // is built once and stays unchanged, so pointers into it remain valid.
    static const std::vector<TSettingKey> keys = {
        {zelfwini::kKeyFwFilesPath, Kind::Directory, 0, 0, 0, "the firmware directory"},
        {zelfwini::kKeyReportFile, Kind::File, 0, 0, 0, "the update report; its history lies beside it"},
        {zelfwini::kKeyTraceLevel, Kind::Number, 0, 4, zelfwini::kDefTraceLevel,
         "how much the link writes to Tarvo.log, 0 (nothing) to 4"},
        {zelfwini::kKeyInstrumentTimeout, Kind::Number, 3, 3600, zelfwini::kDefInstrumentTimeout,
         "s an instrument may stay silent before its link counts as lost"},
        {zelfwini::kKeySimulateDL, Kind::Number, 0, 1, zelfwini::kDefSimulateDL,
         "1: every download is a simulation (no firmware data is sent)"},
        {zelfwini::kKeyHistorySize, Kind::Number, 0, 1000, zelfwini::kDefHistorySize,
         "how many recently used instruments are kept"},
        {zelfwini::kKeyCanWaitXFER, Kind::Number, 0, 600000, zelfwini::kDefCanWaitXFER,
         "ms to wait after a CAN slave was switched"},
        {MliftOperator::kKeyTransferReturn, Kind::Number, 1, 86400, MliftOperator::kTransferReturnMs / 1000,
         "s an update waits for a module to come back after a switch between its systems"},
        {MliftOperator::kKeyControlModuleWait, Kind::Number, 1, 86400,
         MliftOperator::kControlModuleWaitMs / 1000,
         "s the start of an update looks for a control module to be updated"},
        {zelfwini::kKeyLoaderStallLimit, Kind::Number, 1, 86400, zelfwini::kDefLoaderStallLimit,
         "s a download may go on without its module taking any data"},
    };
    return keys;
}

const TSettingKey* MliftFindSettingKey(const std::string& name) {
    const auto& keys = MliftSettingKeys();
    const auto it = std::find_if(keys.begin(), keys.end(),
                                 [&name](const TSettingKey& k) { return SameName(name, k.Name); });
    // The pointer leads into the static table, so the caller must not free it.
    return it != keys.end() ? &*it : nullptr;
}

bool MliftGetSetting(const TSettingKey& key, std::string& value, bool& isDefault, std::string& why) {
    ZelFWConfig* config = ZelFWConfig::Instance();
    isDefault = false;
    // Three outcomes are told apart: a stored value is returned as it stands, without a range
    // check; a missing key leads to the default; any other code is an error, so that an unreadable
    // file does not pass for one that uses defaults.
    const ZelFWResult r = config->ReadIniString(zelfwini::kSecGeneral, key.Name, value);
    if (r == 0) {
        return true;
    }
    if (r != ZELFW_E_KEY_MISSING) {
        why = "settings file: " + config->GetLastError();
        return false;
    }
    // The path defaults depend on the state directory and are put together at each call; only
    // numbers come from the table.
    isDefault = true;
    switch (key.Type) {
    case Kind::Directory:
        value = ZelFWStateDirectory();
        break;
    case Kind::File:
        value = ZelFWStateDirectory() + zelfwini::kReportFileName;
        break;
    case Kind::Number:
        value = std::to_string(key.Default);
        break;
    }
    return true;
}

bool MliftSetSetting(const TSettingKey& key, const std::string& value, std::string& stored,
                     std::string& why) {
    ZelFWConfig* config = ZelFWConfig::Instance();
    const std::string name = key.Name;
    ZelFWResult r = 0;
    // Each case checks first and writes last, so a refused value leaves the settings file as it
    // was. `stored` may already hold the resolved path by then and counts only when the result is
    // true.
    switch (key.Type) {
    case Kind::Directory: {
        // As the directories dialog: the directory must be there; it is kept with a trailing "/".
        stored = Absolute(value);
        // The empty test comes first and also protects the stored.back() below, which needs at
        // least one character.
        if (value.empty() || !ZelFWDirectoryExists(stored)) {
            why = name + ": the specified directory does not exist: " + (value.empty() ? "(empty)" : stored);
            return false;
        }
        if (stored.back() != '/') {
            stored += '/';
        }
        r = config->SetFWFilesPath(stored);
        break;
    }
    case Kind::File: {
        // As the dialog's file chooser: the report's directory must be there, and the report cannot be a
        // directory itself.
        stored = Absolute(value);
        const std::filesystem::path path(stored);
        std::error_code ec;
        // A trailing "/" survives the normalisation in Absolute, so "/tmp/report/" is refused here
        // even if no such directory exists. The error code is not looked at: a path that does not
        // exist yet gives false and is accepted as a new report file.
        if (value.empty() || stored.back() == '/' || std::filesystem::is_directory(path, ec)) {
            why = name + ": " + (value.empty() ? std::string("(empty)") : stored) +
                  " is a directory, not a file";
            return false;
        }
        const std::string dir = path.parent_path().string();
        if (!ZelFWDirectoryExists(dir)) {
            why = name + ": the directory of " + stored + " does not exist";
            return false;
        }
        r = config->SetReportFile(stored);
        break;
    }
    case Kind::Number: {
        // At most nine digits are accepted, so stoll cannot overflow; the range test then narrows
        // the value. A leading "+", spaces and an empty text do not match.
        static const std::regex number(R"(-?[0-9]{1,9})");
        const bool isNumber = std::regex_match(value, number);
        const long long n = isNumber ? std::stoll(value) : 0;
        if (!isNumber || n < key.Min || n > key.Max) {
            why = name + ": \"" + value + "\" is not a whole number from " + std::to_string(key.Min) +
                  " to " + std::to_string(key.Max);
            return false;
        }
        // The number is written back in its plain form, so "007" is stored as "7".
        stored = std::to_string(n);
        r = config->WriteIniString(zelfwini::kSecGeneral, key.Name, stored);
        break;
    }
    }
    // Only negative codes count as a failure to write.
    if (r < 0) {
        why = "settings file: " + config->GetLastError();
        return false;
    }
    return true;
}
