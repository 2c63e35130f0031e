// The update history as `log` shows it and as `update --failed` takes up its last run.

#include "MliftCommands.hpp"
#include "automation/TerminalText.hpp"

#include <algorithm>
#include <regex>

std::vector<THistoryRecord> MliftUnfinishedRowsOfLastRun(const std::vector<THistoryRecord>& records) {
    std::vector<THistoryRecord> rows;
    if (records.empty()) {
        return rows;
    }
    // Runs are told apart by their Run text. Matching records are collected from the whole list,
    // so they need not lie next to each other, and `last` refers into `records`, which is not
    // changed here.
    const std::string& last = records.back().Run;
    std::copy_if(records.begin(), records.end(), std::back_inserter(rows), [&last](const THistoryRecord& r) {
        // A row that succeeded but was not verified is kept as unfinished, just like one that
        // failed.
        return r.Run == last && !(r.Result == "SUCCEEDED" && r.Verified);
    });
    return rows;
}

bool MliftParseSystemText(const std::string& text, TUpdateSystem& system) {
    // The texts come from MliftSystemText, so parsing follows whatever the history writes. The
    // comparison is exact, letter case included, and `system` is left untouched when nothing
    // matches.
    for (TUpdateSystem s : {TUpdateSystem::Main, TUpdateSystem::Resident, TUpdateSystem::CanSlave,
                            TUpdateSystem::ControlModule}) {
        if (MliftSystemText(s) == text) {
            system = s;
            return true;
        }
    }
    return false;
}

bool MliftParseSince(const std::string& text, std::time_t now, std::string& utc, std::string& why) {
    static const std::regex span(R"(([0-9]{1,6})([mhd]))");
    static const std::regex time(
        R"(([0-9]{4})-([0-9]{2})-([0-9]{2})(?:[T ]([0-9]{2}):([0-9]{2})(?::([0-9]{2}))?)?[Zz]?)");
    std::smatch m;
    if (std::regex_match(text, m, span)) {
        // The pattern admits m, h and d only, so what is neither m nor h is a day. "90m" gives 90
        // * 60 = 5400 seconds before `now`. Six digits at most keep the product far inside a long
        // long: 999999 days are about 8.6e10 seconds.
        const char unit = m[2].str().front();
        const long long seconds = unit == 'm' ? 60 : unit == 'h' ? 3600 : 86400;
        utc = MliftHistory::UtcText(now - static_cast<std::time_t>(std::stoll(m[1].str()) * seconds));
        return true;
    }
    // Reads the groups of the latest match, as `m` is captured by reference; a group that took no
    // part gives 0. "2026-12-15" therefore means midnight.
    auto number = [&m](int i) { return m[i].matched ? std::stoi(m[i].str()) : 0; };
    if (std::regex_match(text, m, time)) {
        std::tm tm{};
        // struct tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11.
        tm.tm_year = number(1) - 1900;
        tm.tm_mon = number(2) - 1;
        tm.tm_mday = number(3);
        tm.tm_hour = number(4);
        tm.tm_min = number(5);
        tm.tm_sec = number(6);
        // The pattern checks only the number of digits, so the ranges are tested here. Years
        // before 1970 are refused, and second 60 is let through as a leap second.
        const bool inRange = tm.tm_year >= 70 && tm.tm_mon >= 0 && tm.tm_mon < 12 && tm.tm_mday >= 1 &&
                             tm.tm_mday <= 31 && tm.tm_hour < 24 && tm.tm_min < 60 && tm.tm_sec < 61;
        if (inRange) {
            // timegm reads the fields as UTC; mktime would apply the local time zone and shift the
            // limit against the history's times.
            utc = MliftHistory::UtcText(timegm(&tm));
            return true;
        }
    }
    why = "time \"" + text +
          "\" is none of YYYY-MM-DD, YYYY-MM-DDTHH:MM[:SS] (UTC, as the history keeps its times) or a span "
          "back from now such as 90m, 12h or 7d";
    return false;
}

std::vector<std::string> MliftLogTable(const std::vector<THistoryRecord>& records,
                                       const std::vector<int>& runNumbers) {
    std::vector<std::vector<std::string>> cells;
    cells.push_back(
        {"Run", "Time (UTC)", "Instrument", "Module", "System", "Old", "New", "Result", "Verified"});
    for (std::size_t i = 0; i < records.size(); ++i) {
        const THistoryRecord& r = records[i];
        // "2026-12-15T12:00:00Z" is shown as "2026-12-15 12:00:00"; the column's heading already
        // says UTC.
        std::string time = r.Time;
        std::replace(time.begin(), time.end(), 'T', ' ');
        if (!time.empty() && time.back() == 'Z') {
            time.pop_back();
        }
        // `runNumbers` runs parallel to `records`; a record without a number shows run 0 instead
        // of reading past the end.
        cells.push_back({std::to_string(i < runNumbers.size() ? runNumbers[i] : 0), time, r.Instrument,
                         r.Module, r.System, r.OldRev.empty() ? "-" : r.OldRev,
                         r.NewRev.empty() ? "-" : r.NewRev, r.Result, r.Verified ? "yes" : "no"});
    }
    // The heading row is part of `cells`, so a column is at least as wide as its title.
    std::vector<std::size_t> widths(cells.front().size(), 0);
    // Texts from outside are escaped before they are measured, so that the columns line up as printed.
    for (auto& row : cells) {
        for (std::size_t c = 0; c < row.size(); ++c) {
            row[c] = tarvo::TerminalText(row[c]);
            widths[c] = std::max(widths[c], row[c].size());
        }
    }
    std::vector<std::string> lines;
    for (const auto& row : cells) {
        std::string line;
        for (std::size_t c = 0; c < row.size(); ++c) {
            std::string cell = row[c];
            // The last column is not padded, which keeps trailing spaces out of the lines.
            if (c + 1 < row.size()) {
                cell.resize(widths[c], ' ');
                cell += "  ";
            }
            line += cell;
        }
        lines.push_back(line);
    }
    return lines;
}
