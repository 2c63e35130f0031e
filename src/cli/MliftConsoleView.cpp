/*
 * Shows a firmware update while it runs, as redrawn bars on a terminal, as plain lines, or as one
 * JSON object per line. SetRows must come before the run: it lays down the rows, their sizes and
 * the expected switches that the On... callbacks then update. Each callback that moves progress
 * stores its news, lets UpdateOverall recompute the weighted percentage and the time left, and
 * then prints for the current mode. On a terminal, m_Drawn holds how many lines of bars stand
 * above the cursor; whatever prints while it is above zero has to erase them first, as Line and
 * Above do. OnUpdateFinished lifts the cap on the percentage and leaves the last bars standing.
 */
#include "MliftConsoleView.hpp"

#include "automation/TerminalText.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// Until one transfer between systems has been seen, one is taken to last this long.
constexpr double kAssumedTransferSeconds = 10.0;

std::string Bar(double percent, int width) {
    // The cast rounds down, so the bar is full only from 100 percent on: 99.9 percent of 24 cells
    // gives 23. The clamp keeps both string lengths below from going negative.
    const int filled = std::clamp(static_cast<int>(percent / 100.0 * width), 0, width);
    return "[" + std::string(static_cast<std::size_t>(filled), '#') +
           std::string(static_cast<std::size_t>(width - filled), '.') + "]";
}

std::string Pad(const std::string& s, std::size_t n) {
    // Pads but does not cut: a longer text pushes the rest of the line to the right, and Fit trims
    // the line at the end.
    return s.size() >= n ? s : s + std::string(n - s.size(), ' ');
}

std::string Dump(const nlohmann::json& j) {
    // Indent -1 keeps the object on one line, which readers of line-based JSON depend on. With the
    // replace handler, bytes that are not valid UTF-8 become the replacement character; by default
    // dump would throw on them in the middle of an update.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string Percent(double value) {
    char text[16];
    // Values from 0 to 100 all take six characters ("  5.0%", "100.0%"), which the width sums in
    // RowLine and Block count on.
    std::snprintf(text, sizeof text, "%5.1f%%", value);
    return text;
}

bool IsTransfer(std::int32_t state) {
    // The states in which modules change between their main and resident systems. They are timed
    // as transfers, and a lost connection during them is expected.
    return state == usTransferToResident || state == usWaitResidentSystem ||
           state == usTransferVarnelToResident || state == usWaitVarnelResident ||
           state == usTransferToMain || state == usWaitMainSystem;
}

bool Ended(TRowResult result) {
    return result == TRowResult::Succeeded || result == TRowResult::Failed || result == TRowResult::Canceled;
}

int EnvNumber(const char* name) {
    const char* value = std::getenv(name);
    // Unset and non-numeric variables both give 0, which Size takes as no answer.
    return value != nullptr ? std::atoi(value) : 0;
}

} // namespace

MliftConsoleView::MliftConsoleView(Mode mode, std::FILE* out, Options options)
    : m_Mode(mode), m_Out(out), m_Options(options) {
    // Without bars a terminal gets what a file gets.
    if (m_Mode == Mode::Terminal && !m_Options.Progress) {
        m_Mode = Mode::Plain;
    }
}

MliftConsoleView::Mode MliftConsoleView::ChooseMode(bool json, std::FILE* out) {
    // JSON is chosen even on a terminal, so that the option gives the same output everywhere.
    if (json) {
        return Mode::Json;
    }
    if (::isatty(::fileno(out)) == 0) {
        return Mode::Plain;
    }
    // A terminal that cannot move its cursor would show every redraw below the last one.
    const char* term = std::getenv("TERM");
    return term == nullptr || *term == '\0' || std::strcmp(term, "dumb") == 0 ? Mode::Plain : Mode::Terminal;
}

std::string MliftConsoleView::Clock(long seconds) {
    // A negative time stands for unknown; m_Eta is -1 until a rate can be measured.
    if (seconds < 0) {
        return "--:--:--";
    }
    char text[32];
    // 3725 seconds give "01:02:05". Hours are not wrapped into days, so 360000 seconds give
    // "100:00:00".
    std::snprintf(text, sizeof text, "%02ld:%02ld:%02ld", seconds / 3600, (seconds / 60) % 60, seconds % 60);
    return text;
}

std::string MliftConsoleView::Fit(const std::string& text, int width) {
    if (width <= 0) {
        return {};
    }
    // Columns are counted as characters: a UTF-8 sequence takes one.
    std::size_t at = 0;
    int columns = 0;
    // The first pass only finds out whether the text ends within `width` characters. Where
    // Utf8Length gives 0, one byte is stepped over as one column, so the loop moves on in either
    // case.
    while (at < text.size() && columns < width) {
        const std::size_t n = tarvo::Utf8Length(text, at);
        at += n > 0 ? n : 1;
        ++columns;
    }
    if (at >= text.size()) {
        return text;
    }
    // One column less, for the mark that says the text goes on.
    std::size_t cut = 0;
    // Fit("abcdef", 4) gives "abc~", while "abcd" comes back whole above. No end check is needed
    // here, because the first pass has shown that the text holds more than `width` characters.
    for (int c = 0; c < width - 1; ++c) {
        const std::size_t n = tarvo::Utf8Length(text, cut);
        cut += n > 0 ? n : 1;
    }
    return text.substr(0, cut) + "~";
}

std::string MliftConsoleView::StateWords(std::int32_t state, const std::vector<std::string>& switched) {
    std::string modules;
    for (const auto& m : switched) {
        modules += (modules.empty() ? "" : ", ") + m;
    }
    // Singular wording needs exactly one known module. With none the phrase is "its modules",
    // which takes "their" like a list of several.
    const bool one = switched.size() == 1;
    const std::string which = modules.empty() ? std::string("its modules") : modules;
    switch (state) {
    case usStart:
        return "starting";
    case usQueueTessaro:
    case usWaitTessaroDownloads:
        return "updating the control module";
    case usQueueCanSlave:
    case usWaitCanSlaveDownloads:
        return "updating the CAN slaves";
    case usQueueResident:
    case usWaitResidentDownloads:
        return "loading resident firmware";
    case usTransferToResident:
    case usWaitResidentSystem:
    case usTransferVarnelToResident:
    case usWaitVarnelResident:
        return "waiting for " + which + " to start " + (one ? "its" : "their") + " resident system";
    case usQueueMain:
    case usWaitMainDownloads:
        return "loading main firmware";
    case usTransferToMain:
    case usWaitMainSystem:
        return "waiting for " + which + " to return to " + (one ? "its" : "their") + " main system";
    case usDone:
        return "done";
    case usFailed:
        return "stopped by a failure";
    default:
        // A state without words gives an empty text, which Block and the plain output leave out.
        return "";
    }
}

void MliftConsoleView::Emit(const std::string& jsonLine) {
    std::fputs(jsonLine.c_str(), m_Out);
    std::fputc('\n', m_Out);
    // Flushed after each event, so that a program reading a pipe gets it at once and not when the
    // buffer fills.
    std::fflush(m_Out);
}

void MliftConsoleView::Line(const std::string& raw) {
    // Free text would break the stream for a JSON reader, so it is dropped here; events go through
    // Emit instead.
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

void MliftConsoleView::Above(const std::function<void()>& write) {
    if (m_Mode != Mode::Terminal || m_Drawn == 0) {
        write();
        return;
    }
    std::fprintf(m_Out, "\x1b[%dA\r\x1b[J", m_Drawn);
    // The erasing has to reach the terminal before `write` runs, since `write` may print through
    // another stream. m_Drawn is zero by then, so a Line called inside it prints plainly and does
    // not erase a second time.
    std::fflush(m_Out);
    m_Drawn = 0;
    write();
    Redraw(true);
}

void MliftConsoleView::SetRows(const std::vector<TUpdateRow>& rows) {
    m_Order.clear();
    m_Rows.clear();
    m_Instruments.clear();
    for (const auto& r : rows) {
        // Ids are kept in list order here, because lookups go through m_Rows, which is keyed by id
        // and says nothing about the order of display.
        m_Order.push_back(r.Id);
        RowView v;
        // Rows hold the escaped name while m_Instruments is keyed by the raw one. HasRows and
        // Switched therefore escape the name they are given before comparing.
        v.Instrument = tarvo::TerminalText(r.InstrumentName);
        v.Module = tarvo::TerminalText(r.ModuleText);
        v.System = MliftSystemText(r.System);
        v.SystemKind = r.System;
        v.Switched = r.System == TUpdateSystem::Main;
        std::error_code ec;
        const auto size = std::filesystem::file_size(r.File, ec);
        // A file that cannot be measured counts as small rather than not at all.
        v.Bytes = ec ? 1.0 : std::max(1.0, static_cast<double>(size));
        m_Rows[r.Id] = v;
        InstrumentView& in = m_Instruments[r.InstrumentName];
        // Set once per instrument, not added per row: its main-system rows share one trip to the
        // resident system and one back. Instruments with only other rows expect no transfer.
        if (v.Switched) {
            in.Transfers = 2; // to the resident system and back
        }
    }
    m_Start = std::chrono::steady_clock::now();
}

void MliftConsoleView::ListPlan(const std::vector<TUpdateRow>& rows,
                                const std::vector<TLeftOutRow>& leftOut) {
    int columns = 0;
    int lines = 0;
    Size(columns, lines);
    // The file by its name: its directory is the firmware directory, or the one given by hand.
    auto print = [&](const TUpdateRow& r, const std::string& leftOutReason) {
        const std::string note = MliftPlanNote(r.Relation, leftOutReason);
        // Texts are escaped before they are padded, since escaping can lengthen them and would
        // shift the columns afterwards.
        const std::string line =
            Pad(tarvo::TerminalText(r.InstrumentName), 10) + " " +
            Pad(tarvo::TerminalText(r.ModuleText), 22) + " " + Pad(MliftSystemText(r.System), 14) + " " +
            Pad(tarvo::TerminalText((r.OldRev.empty() ? "?" : r.OldRev) + " -> " + r.FileRev), 22) + " " +
            tarvo::TerminalText(std::filesystem::path(r.File).filename().string()) +
            (note.empty() ? "" : "  " + note);
        std::fprintf(m_Out, "%s\n", Fit(line, columns - 1).c_str());
    };
    // Rows that will be loaded come first and those the policy left out follow, each group in its
    // given order.
    for (const auto& r : rows) {
        print(r, {});
    }
    for (const auto& l : leftOut) {
        print(l.Row, l.Reason);
    }
    std::fprintf(m_Out, "\n");
    std::fflush(m_Out);
}

bool MliftConsoleView::HasRows(const std::string& instrument, TUpdateSystem system) const {
    return std::any_of(m_Rows.begin(), m_Rows.end(), [&](const auto& entry) {
        return entry.second.SystemKind == system &&
               entry.second.Instrument == tarvo::TerminalText(instrument);
    });
}

std::vector<std::string> MliftConsoleView::Switched(const std::string& instrument) const {
    std::vector<std::string> modules;
    // Walking m_Order names the modules in list order, and a module with several rows appears
    // once.
    for (int id : m_Order) {
        const RowView& v = m_Rows.at(id);
        if (v.Switched && v.Instrument == tarvo::TerminalText(instrument) &&
            std::find(modules.begin(), modules.end(), v.Module) == modules.end()) {
            modules.push_back(v.Module);
        }
    }
    return modules;
}

void MliftConsoleView::Size(int& columns, int& lines) const {
    columns = 0;
    lines = 0;
    winsize ws{};
    // The size is asked for again at each call, so a resized window is followed at the next
    // redraw. A terminal may answer with zeros; then COLUMNS and LINES are tried, and 80 by 24 is
    // the last resort.
    if (::ioctl(::fileno(m_Out), TIOCGWINSZ, &ws) == 0) {
        columns = ws.ws_col;
        lines = ws.ws_row;
    }
    columns = columns > 0 ? columns : (EnvNumber("COLUMNS") > 0 ? EnvNumber("COLUMNS") : 80);
    lines = lines > 0 ? lines : (EnvNumber("LINES") > 0 ? EnvNumber("LINES") : 24);
}

std::string MliftConsoleView::RowLine(const RowView& v, int columns) const {
    const std::string head = Pad(v.Instrument, 10) + " " + Pad(v.Module, 22) + " " + Pad(v.System, 14) + " ";
    const std::string status =
        v.Result == TRowResult::Running ? v.Phase : (v.Result == TRowResult::NotStarted ? "" : v.ResultText);
    // The bar takes what the line leaves: a line never reaches the last column, where a terminal
    // would wrap it.
    constexpr int kStatusWidth = 12;
    // Besides the head and the status this takes off 2 for the brackets and 8 for the percentage
    // with a space on each side. At 80 columns a head of 49 leaves a bar of 8 cells, and the line
    // ends at 79. From 96 columns on the bar stays at 24; below 77 fewer than 5 cells remain and
    // it is dropped.
    const int room = columns - 1 - static_cast<int>(head.size()) - 2 - 8 - kStatusWidth;
    const int bar = std::min(room, 24);
    const std::string line =
        head + (bar >= 5 ? Bar(v.Progress, bar) : std::string()) + " " + Percent(v.Progress) + " " + status;
    return Fit(line, columns - 1);
}

std::vector<std::string> MliftConsoleView::Block(int columns, int lines) const {
    std::vector<std::string> block;
    // The block must fit the screen, or the lines that scrolled off cannot be drawn over and are
    // repeated in the scrollback at every redraw: one line for the overall figure, one for the
    // instruments, one for the cursor below them.
    std::vector<int> shown = m_Order;
    int hiddenDone = 0;
    int hiddenWaiting = 0;
    // With 24 lines and 30 rows, room is 21: 20 rows are shown, one line counts the other 10, and
    // with the two closing lines and the cursor's line the screen is exactly full.
    const int room = std::max(1, lines - 3);
    if (static_cast<int>(m_Order.size()) > room) {
        // The rows at work first, then those still to come, then those that ended; in list order.
        auto rank = [this](int id) {
            const TRowResult r = m_Rows.at(id).Result;
            return r == TRowResult::Running ? 0 : (r == TRowResult::NotStarted ? 1 : 2);
        };
        std::vector<int> byRank = m_Order;
        // The sort must be stable, so that rows of equal rank stay in list order and the same ones
        // are kept from one redraw to the next.
        std::stable_sort(byRank.begin(), byRank.end(), [&](int a, int b) { return rank(a) < rank(b); });
        const int keep = std::max(1, room - 1); // and one line that counts the others
        shown.assign(byRank.begin(), byRank.begin() + keep);
        for (auto it = byRank.begin() + keep; it != byRank.end(); ++it) {
            (Ended(m_Rows.at(*it).Result) ? hiddenDone : hiddenWaiting) += 1;
        }
        // The choice was made by rank, but the display goes back to list order, so rows do not
        // jump about when their state changes. Positions in m_Order are compared because ids need
        // not rise along the list.
        std::sort(shown.begin(), shown.end(), [this](int a, int b) {
            return std::find(m_Order.begin(), m_Order.end(), a) <
                   std::find(m_Order.begin(), m_Order.end(), b);
        });
    }
    for (int id : shown) {
        block.push_back(RowLine(m_Rows.at(id), columns));
    }
    if (hiddenDone + hiddenWaiting > 0) {
        block.push_back(Fit("... " + std::to_string(hiddenDone + hiddenWaiting) +
                                " more rows: " + std::to_string(hiddenDone) + " ended, " +
                                std::to_string(hiddenWaiting) + " still to come",
                            columns - 1));
    }
    const std::string times = "  elapsed " + Clock(m_Elapsed) + "  left " + Clock(m_Eta);
    // The 8 is "Overall " and the 9 covers the brackets, a space and the percentage. With two
    // clocks of eight characters `times` is 33 long, so 60 columns leave a bar of 9.
    const int bar = std::min(24, columns - 1 - 8 - 9 - static_cast<int>(times.size()));
    block.push_back(
        Fit("Overall " + (bar >= 5 ? Bar(m_Overall, bar) + " " : std::string()) + Percent(m_Overall) + times,
            columns - 1));
    std::string states;
    for (const auto& [name, in] : m_Instruments) {
        if (!in.Words.empty()) {
            states += (states.empty() ? "" : "; ") + tarvo::TerminalText(name) + ": " + in.Words;
        }
    }
    // Added even when empty, so the block keeps its height while instruments gain or lose their
    // words.
    block.push_back(Fit(states, columns - 1));
    return block;
}

void MliftConsoleView::Redraw(bool force) {
    if (m_Mode != Mode::Terminal || m_Options.Quiet) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    // Frequent progress calls are limited to ten draws a second. A skipped draw loses nothing,
    // since the next one reads the current values; callers force it when a result or a phase
    // changes.
    if (!force && now - m_LastDraw < std::chrono::milliseconds(100)) {
        return;
    }
    m_LastDraw = now;
    int columns = 0;
    int lines = 0;
    Size(columns, lines);
    const auto block = Block(columns, lines);
    // The whole frame is gathered into one string and written at once, which keeps half-drawn bars
    // off the screen. Each line is cleared before it is rewritten, so a shorter text leaves no
    // remains of a longer one.
    std::string out;
    if (m_Drawn > 0) {
        out += "\x1b[" + std::to_string(m_Drawn) + "A";
    }
    for (const auto& line : block) {
        out += "\r\x1b[2K" + line + "\n";
    }
    if (static_cast<int>(block.size()) < m_Drawn) {
        out += "\x1b[J"; // what the taller block left below
    }
    std::fputs(out.c_str(), m_Out);
    m_Drawn = static_cast<int>(block.size());
    std::fflush(m_Out);
}

void MliftConsoleView::Flush() {
    Redraw(true);
    // Forgetting the block turns it into ordinary output: later lines go below it and no redraw
    // erases it.
    m_Drawn = 0;
}

void MliftConsoleView::UpdateOverall() {
    const auto now = std::chrono::steady_clock::now();
    double bytesTotal = 0.0;
    double bytesDone = 0.0;
    for (const auto& [id, v] : m_Rows) {
        bytesTotal += v.Bytes;
        // A row that failed or was canceled counts in full as well, because nothing more will be
        // loaded for it.
        bytesDone += Ended(v.Result) ? v.Bytes : v.Bytes * v.Progress / 100.0;
    }
    int transfers = 0;
    int transfersDone = 0;
    int mostLeft = 0; // the instruments switch side by side: the one with most to go decides
    double inTransfer = 0.0;
    for (const auto& [name, in] : m_Instruments) {
        transfers += in.Transfers;
        transfersDone += in.TransfersDone;
        mostLeft = std::max(mostLeft, in.Transfers - in.TransfersDone);
        if (in.InTransfer) {
            inTransfer = std::max(inTransfer, std::chrono::duration<double>(now - in.TransferStart).count());
        }
    }
    const double elapsed = std::chrono::duration<double>(now - m_Start).count();
    // The average of the transfers seen so far replaces the assumed length as soon as one has
    // ended.
    const double perTransfer =
        transfersDone > 0 ? m_TransferSeconds / transfersDone : kAssumedTransferSeconds;
    // The bytes move while no module switches: their rate is taken over that time only.
    const double loading = std::max(1.0, elapsed - m_TransferSeconds - inTransfer);
    const double rate = bytesDone / loading;
    double percent = 0.0;
    long left = -1;
    // Until the first bytes are through there is no rate, so the percentage stays at 0 and the
    // time left unknown.
    if (rate > 0.0 && bytesTotal > 0.0) {
        // A transfer weighs as much as the bytes that would move in its time.
        const double weight = perTransfer * rate;
        // Take 1,000,000 bytes, half of them loaded in 50 s, and one of two transfers done in 20
        // s. The rate is 10,000 bytes a second, so a transfer weighs 200,000 bytes, and 700,000 of
        // 1,400,000 make 50 percent. The time left is 50 s for the bytes plus 20 s for the other
        // transfer.
        percent = 100.0 * (bytesDone + transfersDone * weight) / (bytesTotal + transfers * weight);
        const double seconds =
            (bytesTotal - bytesDone) / rate + std::max(0.0, mostLeft * perTransfer - inTransfer);
        // At least one second is shown while the run goes on, as 0 is kept for its end.
        left = std::max(1L, std::lround(seconds));
    }
    // The figure never goes back, and reaches 100 only when the run has ended.
    m_Overall = std::max(m_Overall, std::min(percent, m_bFinished ? 100.0 : 99.9));
    m_Eta = m_bFinished ? 0 : left;
}

void MliftConsoleView::OnStatus(const std::string&) {}

void MliftConsoleView::OnInstrumentStateChanged(const std::string& instrument, std::int32_t state) {
    InstrumentView& in = m_Instruments[instrument];
    const auto now = std::chrono::steady_clock::now();
    const std::int32_t before = in.State;
    in.State = state;
    // A transfer runs from its first switch to the step after its last wait.
    const bool starts = (state == usTransferToResident || state == usTransferToMain) && !in.InTransfer;
    const bool ends = in.InTransfer && !IsTransfer(state);
    if (ends) {
        in.InTransfer = false;
        m_TransferSeconds += std::chrono::duration<double>(now - in.TransferStart).count();
        // Limited to the expected number, so that extra switches cannot push the transfers done
        // above the total.
        in.TransfersDone = std::min(in.Transfers, in.TransfersDone + 1);
    }
    if (starts) {
        in.InTransfer = true;
        in.TransferStart = now;
    }
    if (state == usDone || state == usFailed) {
        in.TransfersDone = in.Transfers; // nothing more will be switched
    }
    // The run may pass through the steps of systems for which this instrument has no rows.
    // Announcing them would tell of work that does not happen, so the previous words stay.
    const bool passed = ((state == usQueueTessaro || state == usWaitTessaroDownloads) &&
                         !HasRows(instrument, TUpdateSystem::ControlModule)) ||
                        ((state == usQueueCanSlave || state == usWaitCanSlaveDownloads) &&
                         !HasRows(instrument, TUpdateSystem::CanSlave)) ||
                        ((state == usQueueResident || state == usWaitResidentDownloads) &&
                         !HasRows(instrument, TUpdateSystem::Resident));
    const std::string words = passed ? in.Words : StateWords(state, Switched(instrument));
    const bool newWords = words != in.Words;
    in.Words = words;
    UpdateOverall();
    switch (m_Mode) {
    case Mode::Json:
        // Sent at each call, even when the words are the same, as a reader may follow the codes
        // instead.
        Emit(Dump({{"event", "state"},
                   {"instrument", instrument},
                   {"state", MliftUpdateStateText(state)},
                   {"code", state},
                   {"text", words}}));
        break;
    case Mode::Plain:
        // Several states share their words, such as queueing and waiting for a download; only a
        // change of words earns a new line.
        if (TextOut() && newWords && !words.empty() && before != state) {
            Line(instrument + ": " + words);
        }
        break;
    case Mode::Terminal:
        Redraw(newWords);
        break;
    }
}

void MliftConsoleView::OnRowChanged(const TUpdateRow& row) {
    RowView& v = m_Rows[row.Id];
    // The changes are worked out against the stored view before it is overwritten below; the
    // printing at the end depends on them.
    const bool resultChanged = row.Result != v.Result;
    const bool verifiedChanged = row.Verified != v.Verified;
    const std::string phase = row.Result == TRowResult::Running ? ZelFWDLPhaseText(row.Phase) : "";
    const bool phaseChanged = phase != v.Phase;
    v.Progress = row.Progress;
    v.Result = row.Result;
    v.Verified = row.Verified;
    // A download that ended well is no success yet: the module has to be back in its main system and
    // report the file's revision, which the run checks at its end. Until then the row says what it is.
    if (row.Result == TRowResult::NotStarted) {
        v.ResultText.clear();
    } else if (row.Result == TRowResult::Succeeded && !row.Verified) {
        v.ResultText = "downloaded";
    } else {
        v.ResultText = MliftRowResultText(row.Result);
    }
    v.Phase = phase;
    // 0 to 4: 24.9 percent is quarter 0, 25 is 1 and 100 is 4. Plain and JSON output report
    // progress only when this number changes.
    const int quarter = static_cast<int>(row.Progress / 25.0);
    UpdateOverall();
    switch (m_Mode) {
    case Mode::Json:
        // Progress inside a quarter produces no event. A verified row is sent at each call, so the
        // closing confirmation gets through although result and progress have not moved.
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
            // Optional fields are left out while they are empty, so a reader has to test for their
            // presence.
            if (!row.NewRev.empty()) {
                j["new_revision"] = row.NewRev;
            }
            if (!row.Message.empty()) {
                j["message"] = row.Message;
            }
            Emit(Dump(j));
        }
        break;
    case Mode::Plain: {
        if (!TextOut()) {
            break;
        }
        const std::string head =
            row.InstrumentName + " " + row.ModuleText + " " + MliftSystemText(row.System) + ": ";
        char pct[16];
        std::snprintf(pct, sizeof pct, " %.0f%%", row.Progress);
        // One line at most per call, the most telling first: a new phase, then a new quarter, then
        // the outcome. A verified flag that comes after the download prints a second outcome line,
        // replacing "downloaded" with the final result.
        if (row.Result == TRowResult::Running && (phaseChanged || resultChanged)) {
            Line(head + phase + (m_Options.Progress ? pct : ""));
        } else if (row.Result == TRowResult::Running && m_Options.Progress && quarter != v.LastQuarter) {
            Line(head + phase + pct);
        } else if ((resultChanged || verifiedChanged) && row.Result != TRowResult::NotStarted) {
            Line(head + v.ResultText + (row.Message.empty() ? "" : " (" + row.Message + ")"));
        }
        break;
    }
    case Mode::Terminal:
        Redraw(resultChanged || verifiedChanged || phaseChanged);
        break;
    }
    // Stored last, because the JSON and plain branches above still compare with the previous
    // quarter.
    v.LastQuarter = quarter;
}

void MliftConsoleView::OnOverallProgress(double, std::chrono::seconds elapsed, std::chrono::seconds) {
    // The core's figure counts rows alike; the view weighs them by their bytes and adds the transfers.
    m_Elapsed = static_cast<long>(elapsed.count());
    UpdateOverall();
    if (m_Mode == Mode::Json) {
        const int whole = static_cast<int>(m_Overall);
        // Only a new whole percentage makes an event; the elapsed time alone does not, or the
        // stream would grow with each tick.
        if (whole != m_LastOverallJson) {
            m_LastOverallJson = whole;
            Emit(Dump(
                {{"event", "progress"}, {"percent", whole}, {"elapsed_s", m_Elapsed}, {"eta_s", m_Eta}}));
        }
        return;
    }
    // Not forced: this keeps the clocks running between row changes within the redraw limit.
    Redraw(false);
}

void MliftConsoleView::OnReportLine(const std::string& text) {
    if (m_Mode == Mode::Json) {
        Emit(Dump({{"event", "report"}, {"text", text}}));
    } else if (m_Options.Verbose && !m_Options.Quiet) {
        Line("report: " + text);
    }
}

bool MliftConsoleView::Expected(const std::string& instrument) const {
    const auto it = m_Instruments.find(instrument);
    // Modules drop off the link while they switch systems, and after the end a lost link no longer
    // concerns the run. An instrument that is not in the map is not expected to vanish, so its
    // loss is reported.
    return it != m_Instruments.end() &&
           (IsTransfer(it->second.State) || it->second.State == usDone || it->second.State == usFailed);
}

void MliftConsoleView::OnConnectionChanged(const std::string& instrument, bool connected) {
    if (m_Mode == Mode::Json) {
        Emit(Dump({{"event", "connection"}, {"instrument", instrument}, {"connected", connected}}));
    } else if (TextOut() && !Expected(instrument)) {
        Line(instrument + (connected ? ": connected again" : ": the connection was lost"));
    }
}

void MliftConsoleView::OnInstrumentError(const std::string& instrument, int errorCode) {
    if (m_Mode == Mode::Json) {
        Emit(Dump({{"event", "instrument_error"}, {"instrument", instrument}, {"code", errorCode}}));
    } else if (TextOut() && !Expected(instrument)) {
        Line(instrument + (errorCode == 100 ? ": the instrument stopped answering (time-out)"
                                            : ": the link reported error " + std::to_string(errorCode)));
    }
}

void MliftConsoleView::OnFirmwareWarning(const std::string& instrument, const std::string& moduleId,
                                         const std::string& text) {
    // The text modes print nothing for a warning here; it is passed on as an event only.
    if (m_Mode == Mode::Json) {
        Emit(Dump({{"event", "warning"}, {"instrument", instrument}, {"module", moduleId}, {"text", text}}));
    }
}

void MliftConsoleView::OnUpdateFinished(const std::vector<TSummaryRow>&) {
    // Set before UpdateOverall, which otherwise holds the figure at 99.9 and keeps a time left.
    // Flush comes last, so that the bars left on the screen show the final values.
    m_bFinished = true;
    UpdateOverall();
    if (m_Mode == Mode::Terminal) {
        Flush();
    }
}
