#include "MliftConsoleView.hpp"

#include "automation/TerminalText.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

namespace {

std::string Bar(double percent, int width) {
    const int filled = std::clamp(static_cast<int>(percent / 100.0 * width), 0, width);
    return "[" + std::string(static_cast<std::size_t>(filled), '#') +
           std::string(static_cast<std::size_t>(width - filled), '.') + "]";
}

std::string Pad(const std::string& s, std::size_t n) {
    return s.size() >= n ? s : s + std::string(n - s.size(), ' ');
}

std::string Dump(const nlohmann::json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

MliftConsoleView::MliftConsoleView(Mode mode, std::FILE* out) : m_Mode(mode), m_Out(out) {}

std::string MliftConsoleView::Clock(long seconds) {
    if (seconds < 0) {
        return "--:--:--";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%02ld:%02ld:%02ld", seconds / 3600, (seconds / 60) % 60, seconds % 60);
    return text;
}

void MliftConsoleView::Emit(const std::string& jsonLine) {
    std::fputs(jsonLine.c_str(), m_Out);
    std::fputc('\n', m_Out);
    std::fflush(m_Out);
}

void MliftConsoleView::Line(const std::string& raw) {
    if (m_Mode == Mode::Json) {
        return;
    }
    // Lines carry texts from outside (module IDs, messages, report lines): their control characters
    // are written out, so that only the view's own sequences drive the terminal.
    const std::string text = tarvo::TerminalText(raw);
    if (m_Mode == Mode::Terminal && m_Drawn > 0) {
        // A line printed while the bars are shown goes above them; the bars follow below again.
        std::fprintf(m_Out, "\x1b[%dA\r\x1b[J", m_Drawn);
        m_Drawn = 0;
        std::fprintf(m_Out, "%s\n", text.c_str());
        Redraw(true);
        return;
    }
    std::fprintf(m_Out, "%s\n", text.c_str());
    std::fflush(m_Out);
}

void MliftConsoleView::SetRows(const std::vector<TUpdateRow>& rows) {
    m_Order.clear();
    m_Rows.clear();
    for (const auto& r : rows) {
        m_Order.push_back(r.Id);
        RowView v;
        v.Instrument = tarvo::TerminalText(r.InstrumentName);
        v.Module = tarvo::TerminalText(r.ModuleText);
        v.System = MliftSystemText(r.System);
        v.Result = "";
        m_Rows[r.Id] = v;
    }
}

void MliftConsoleView::Redraw(bool force) {
    if (m_Mode != Mode::Terminal) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - m_LastDraw < std::chrono::milliseconds(100)) {
        return;
    }
    m_LastDraw = now;
    if (m_Drawn > 0) {
        std::fprintf(m_Out, "\x1b[%dA", m_Drawn);
    }
    int lines = 0;
    for (int id : m_Order) {
        const RowView& v = m_Rows[id];
        std::fprintf(m_Out, "\r\x1b[2K%s %s %s %s %5.1f%% %s\n", Pad(v.Instrument, 10).c_str(),
                     Pad(v.Module, 22).c_str(), Pad(v.System, 14).c_str(), Bar(v.Progress, 24).c_str(),
                     v.Progress, (v.Result + (v.Phase.empty() ? "" : " " + v.Phase)).c_str());
        ++lines;
    }
    std::string states;
    for (const auto& [name, state] : m_States) {
        states += (states.empty() ? "" : ", ") + tarvo::TerminalText(name) + " " + state;
    }
    std::fprintf(m_Out, "\r\x1b[2K%s %s %5.1f%%  elapsed %s  ETA %s\n", Pad("Overall", 47).c_str(),
                 Bar(m_Overall, 24).c_str(), m_Overall, Clock(m_Elapsed).c_str(), Clock(m_Eta).c_str());
    std::fprintf(m_Out, "\r\x1b[2K%s\n", states.c_str());
    lines += 2;
    m_Drawn = lines;
    std::fflush(m_Out);
}

void MliftConsoleView::Flush() {
    Redraw(true);
    m_Drawn = 0;
}

void MliftConsoleView::OnStatus(const std::string&) {}

void MliftConsoleView::OnInstrumentStateChanged(const std::string& instrument, std::int32_t state) {
    m_States[instrument] = MliftUpdateStateText(state);
    switch (m_Mode) {
    case Mode::Json:
        Emit(Dump({{"event", "state"},
                   {"instrument", instrument},
                   {"state", MliftUpdateStateText(state)},
                   {"code", state}}));
        break;
    case Mode::Plain:
        Line(instrument + ": " + MliftUpdateStateText(state));
        break;
    case Mode::Terminal:
        Redraw(false);
        break;
    }
}

void MliftConsoleView::OnRowChanged(const TUpdateRow& row) {
    RowView& v = m_Rows[row.Id];
    const std::string result = row.Result == TRowResult::NotStarted ? "" : MliftRowResultText(row.Result);
    const bool resultChanged = result != v.Result;
    v.Progress = row.Progress;
    v.Result = result;
    v.Phase = row.Result == TRowResult::Running ? ZelFWDLPhaseText(row.Phase) : "";
    const int quarter = static_cast<int>(row.Progress / 25.0);
    switch (m_Mode) {
    case Mode::Json:
        if (resultChanged || quarter != v.LastQuarter || row.Verified) {
            nlohmann::json j = {{"event", "row"},
                                {"id", row.Id},
                                {"instrument", row.InstrumentName},
                                {"module", row.ModuleText},
                                {"system", MliftSystemWord(row.System)},
                                {"file", row.File},
                                {"progress", std::round(row.Progress * 10.0) / 10.0},
                                {"result", MliftRowResultText(row.Result)},
                                {"phase", ZelFWDLPhaseText(row.Phase)},
                                {"verified", row.Verified}};
            if (!row.NewRev.empty()) {
                j["new_revision"] = row.NewRev;
            }
            if (!row.Message.empty()) {
                j["message"] = row.Message;
            }
            Emit(Dump(j));
        }
        break;
    case Mode::Plain:
        if (resultChanged || quarter != v.LastQuarter) {
            char pct[16];
            std::snprintf(pct, sizeof pct, "%.0f%%", row.Progress);
            Line(row.InstrumentName + " " + row.ModuleText + " " + MliftSystemText(row.System) + ": " + pct +
                 (result.empty() ? "" : " " + result) +
                 (row.Message.empty() ? "" : " (" + row.Message + ")"));
        }
        break;
    case Mode::Terminal:
        Redraw(resultChanged);
        break;
    }
    v.LastQuarter = quarter;
}

void MliftConsoleView::OnOverallProgress(double percent, std::chrono::seconds elapsed,
                                         std::chrono::seconds eta) {
    m_Overall = percent;
    m_Elapsed = static_cast<long>(elapsed.count());
    m_Eta = static_cast<long>(eta.count());
    if (m_Mode == Mode::Json) {
        const int whole = static_cast<int>(percent);
        if (whole != m_LastOverallJson) {
            m_LastOverallJson = whole;
            Emit(Dump(
                {{"event", "progress"}, {"percent", whole}, {"elapsed_s", m_Elapsed}, {"eta_s", m_Eta}}));
        }
        return;
    }
    Redraw(false);
}

void MliftConsoleView::OnReportLine(const std::string& text) {
    if (m_Mode == Mode::Json) {
        Emit(Dump({{"event", "report"}, {"text", text}}));
    } else if (m_Mode == Mode::Plain) {
        Line("report: " + text);
    }
}

void MliftConsoleView::OnConnectionChanged(const std::string& instrument, bool connected) {
    if (m_Mode == Mode::Json) {
        Emit(Dump({{"event", "connection"}, {"instrument", instrument}, {"connected", connected}}));
    } else {
        Line(instrument + (connected ? ": connected" : ": disconnected"));
    }
}

void MliftConsoleView::OnInstrumentError(const std::string& instrument, int errorCode) {
    if (m_Mode == Mode::Json) {
        Emit(Dump({{"event", "instrument_error"}, {"instrument", instrument}, {"code", errorCode}}));
    } else {
        Line(instrument + ": link error " + std::to_string(errorCode) +
             (errorCode == 100 ? " (time-out)" : ""));
    }
}

void MliftConsoleView::OnFirmwareWarning(const std::string& instrument, const std::string& moduleId,
                                         const std::string& text) {
    if (m_Mode == Mode::Json) {
        Emit(Dump({{"event", "warning"}, {"instrument", instrument}, {"module", moduleId}, {"text", text}}));
    }
}

void MliftConsoleView::OnUpdateFinished(const std::vector<TSummaryRow>&) {
    m_bFinished = true;
    if (m_Mode == Mode::Terminal) {
        Flush();
    }
}
