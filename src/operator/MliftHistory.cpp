/*
 * Keeps a run history as a text file with one JSON object per line. Append turns a summary row
 * into a line through Record and adds it to the end of the file; Read takes the file line by line
 * through Parse back into records. Record and Parse share their key names, so a key has to change
 * in both. The file is opened anew for each call.
 */
#include "operator/MliftHistory.hpp"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace {

std::string UtcNow() {
    return MliftHistory::UtcText(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
}

} // namespace

std::string MliftHistory::UtcText(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

std::string MliftHistory::PathForReport(const std::string& reportFile) {
    const auto slash = reportFile.find_last_of('/');
    const auto dot = reportFile.find_last_of('.');
    std::string stem = reportFile;
    // Only a dot past the first character of the last path component starts an extension:
    // "out/run.html" gives "out/run.history.jsonl", while "out.d/run" and "out/.run" keep their
    // whole name as the stem.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1)) {
        stem = reportFile.substr(0, dot);
    }
    return stem + ".history.jsonl";
}

std::string MliftHistory::Record(const TSummaryRow& row, const std::string& time,
                                 const std::string& runStarted) {
    // Texts from instruments and file names may hold any byte; the replacement keeps a record valid
    // JSON instead of making the writer throw halfway through a run.
    nlohmann::json j = {{"time", time},
                        {"run", runStarted},
                        {"instrument", row.Instrument},
                        {"module", row.Module},
                        {"system", row.System},
                        {"file", row.File},
                        {"old_revision", row.OldRev},
                        {"new_revision", row.NewRev},
                        {"result", row.Result},
                        {"verified", row.Verified},
                        {"duration_s", row.Seconds}};
    // Left out when empty; Parse answers an empty text for a missing key, so the record reads back
    // the same.
    if (!row.Message.empty()) {
        j["message"] = row.Message;
    }
    // Indent -1 puts the object on one line, and line breaks inside texts are escaped, so a record
    // never spans two lines.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

ZelFWResult MliftHistory::Append(const TSummaryRow& row, const std::string& runStarted) const {
    const std::string line = Record(row, UtcNow(), runStarted) + "\n";
    // O_APPEND moves to the end of the file at each write, so records already there are not
    // overwritten, even with several writers.
    const int fd = ::open(m_Path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        return static_cast<ZelFWResult>(ZELFW_SYS_BASE | static_cast<std::uint32_t>(errno));
    }
    const ssize_t n = ::write(fd, line.data(), line.size());
    // Saved at once, because close may change errno.
    const int err = errno;
    ::close(fd);
    // A short write counts as a failure too; it sets no errno, so EIO stands for it.
    if (n != static_cast<ssize_t>(line.size())) {
        return static_cast<ZelFWResult>(ZELFW_SYS_BASE | static_cast<std::uint32_t>(n < 0 ? err : EIO));
    }
    return 0;
}

bool MliftHistory::Parse(const std::string& line, THistoryRecord& record) {
    // With exceptions off, malformed text gives a discarded value, which is no object either: the
    // one check below covers both cases.
    const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object()) {
        return false;
    }
    auto text = [&j](const char* key) {
        const auto it = j.find(key);
        return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    THistoryRecord r;
    r.Time = text("time");
    r.Run = text("run");
    r.Result = text("result");
    // These three are required. Any other key may be missing or of the wrong type and then takes
    // its default: empty, false or 0.0. The caller's record is untouched on failure.
    if (r.Time.empty() || r.Run.empty() || r.Result.empty()) {
        return false;
    }
    r.Instrument = text("instrument");
    r.Module = text("module");
    r.System = text("system");
    r.File = text("file");
    r.OldRev = text("old_revision");
    r.NewRev = text("new_revision");
    r.Message = text("message");
    const auto verified = j.find("verified");
    r.Verified = verified != j.end() && verified->is_boolean() && verified->get<bool>();
    const auto seconds = j.find("duration_s");
    r.Seconds = seconds != j.end() && seconds->is_number() ? seconds->get<double>() : 0.0;
    record = std::move(r);
    return true;
}

ZelFWResult MliftHistory::Read(std::vector<THistoryRecord>& records, std::size_t& skipped) const {
    records.clear();
    skipped = 0;
    std::error_code ec;
    const auto status = std::filesystem::status(m_Path, ec);
    // Tested before ec, since a missing file may set ec as well.
    if (status.type() == std::filesystem::file_type::not_found) {
        return 0; // the first run makes it; before that there is nothing to read
    }
    if (ec) {
        return ZelFWSystemError(ec.value());
    }
    // Checked before opening: a FIFO, for instance, would block the open until a writer came.
    if (!std::filesystem::is_regular_file(status)) {
        return ZelFWSystemError(std::filesystem::is_directory(status) ? EISDIR : EINVAL);
    }
    std::ifstream in(m_Path);
    if (!in) {
        return ZelFWSystemError(errno != 0 ? errno : EIO);
    }
    std::string line;
    while (std::getline(in, line)) {
        THistoryRecord r;
        if (MliftHistory::Parse(line, r)) {
            records.push_back(std::move(r));
        } else if (!line.empty()) {
            ++skipped;
        }
    }
    // The loop also ends at the normal end of the file; only bad() tells a read error. Records
    // read before it stay in the vector.
    if (in.bad()) {
        return ZelFWSystemError(EIO);
    }
    return 0;
}
