#pragma once
// The update history: one JSON object per line, one line per row of every update run, in a file beside
// the report, for tools that read it. Lines are only ever appended, each with one write, so a reader
// never sees half a record and a crash loses at most the line being written.

#include "operator/MliftTypes.hpp"

#include <string>

class MliftHistory {
public:
    // The history beside a report file: same directory and name, extension ".history.jsonl".
    static std::string PathForReport(const std::string& reportFile);

    explicit MliftHistory(std::string path) : m_Path(std::move(path)) {}

    [[nodiscard]] const std::string& GetPath() const { return m_Path; }

    // Appends one record; 0 or a system error code (0xA0072000 | errno).
    ZelFWResult Append(const TSummaryRow& row, const std::string& runStarted) const;

    // The record as it is written (without the line feed).
    static std::string Record(const TSummaryRow& row, const std::string& time, const std::string& runStarted);

private:
    std::string m_Path;
};
