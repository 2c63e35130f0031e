#include "operator/MliftHistory.hpp"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace {

std::string UtcNow() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

} // namespace

std::string MliftHistory::PathForReport(const std::string& reportFile) {
    const auto slash = reportFile.find_last_of('/');
    const auto dot = reportFile.find_last_of('.');
    std::string stem = reportFile;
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
    if (!row.Message.empty()) {
        j["message"] = row.Message;
    }
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

ZelFWResult MliftHistory::Append(const TSummaryRow& row, const std::string& runStarted) const {
    const std::string line = Record(row, UtcNow(), runStarted) + "\n";
    const int fd = ::open(m_Path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        return static_cast<ZelFWResult>(ZELFW_SYS_BASE | static_cast<std::uint32_t>(errno));
    }
    const ssize_t n = ::write(fd, line.data(), line.size());
    const int err = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(line.size())) {
        return static_cast<ZelFWResult>(ZELFW_SYS_BASE | static_cast<std::uint32_t>(n < 0 ? err : EIO));
    }
    return 0;
}
