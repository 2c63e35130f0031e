#pragma once
// The update history: one JSON object per line, one line per row of every update run, in a file beside
// the report, for tools that read it. Lines are only ever appended, each with one write, so a reader
// never sees half a record and a crash loses at most the line being written.

#include "operator/MliftTypes.hpp"

#include <ctime>
#include <string>
#include <vector>

// One record of the history as it was written.
struct THistoryRecord {
    std::string Time; // when the row ended, UTC ("2026-12-15T12:18:23Z")
    std::string Run;  // when its run started, UTC; the same for every row of a run
    std::string Instrument;
    std::string Module;
    std::string System; // "Main", "Resident", "CAN Slave", "Control Module"
    std::string File;
    std::string OldRev;
    std::string NewRev;
    std::string Result; // "SUCCEEDED", "FAILED", "CANCELED", "NOT STARTED"
    bool Verified = false;
    double Seconds = 0.0;
    std::string Message;
};

class MliftHistory {
public:
    // A time as the records carry it: UTC, "2026-12-15T12:18:23Z".
    static std::string UtcText(std::time_t t);

    // The history beside a report file: same directory and name, extension ".history.jsonl".
    static std::string PathForReport(const std::string& reportFile);

    explicit MliftHistory(std::string path) : m_Path(std::move(path)) {}

    [[nodiscard]] const std::string& GetPath() const { return m_Path; }

    // Appends one record; 0 or a system error code (0xA0072000 | errno).
    ZelFWResult Append(const TSummaryRow& row, const std::string& runStarted) const;

    // The record as it is written (without the line feed).
    static std::string Record(const TSummaryRow& row, const std::string& time, const std::string& runStarted);
    // Reads one line back; false for a line that is no record (not JSON, or without time, run or
    // result).
    static bool Parse(const std::string& line, THistoryRecord& record);
    // Every record of the file, in the order written. A file that is not there holds none (no run was
    // recorded yet); `skipped` counts the lines that are no record (a line being written when the
    // program was killed, an edit by hand). 0 or a system error code (0xA0072000 | errno).
    ZelFWResult Read(std::vector<THistoryRecord>& records, std::size_t& skipped) const;

private:
    std::string m_Path;
};
