#pragma once
// How mlift shows an update run: progress bars redrawn in place on a terminal, plain lines when the
// output is a file, a pipe or a terminal that cannot move its cursor (TERM=dumb), or JSON lines (one
// event per line) for programs.

#include "MliftCommands.hpp"
#include "operator/MliftOperator.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

// What the operator asked to see of an update run.
struct MliftViewOptions {
    bool Progress = true; // bars, or the percentage lines of plain output (--no-progress: off)
    bool Quiet = false;   // -q: nothing while the run goes on; the results follow it
    bool Verbose = false; // -v: the report's lines as they are written
};

class MliftConsoleView : public MliftOperatorListener {
public:
    enum class Mode { Terminal, Plain, Json };

    using Options = MliftViewOptions;

    MliftConsoleView(Mode mode, std::FILE* out, Options options = {});

    // JSON when asked for; bars on a terminal that can move its cursor; plain lines otherwise.
    static Mode ChooseMode(bool json, std::FILE* out);

    // The rows to show; call before the run starts.
    void SetRows(const std::vector<TUpdateRow>& rows);
    // The update list as a terminal shows it before the bars: one line per row with the file by its
    // name and the plan's note, then the rows the version policy left out, each cut to the width.
    void ListPlan(const std::vector<TUpdateRow>& rows, const std::vector<TLeftOutRow>& leftOut);
    // Draws the final state of the bars (terminal) so that following output starts below them.
    void Flush();
    void Line(const std::string& text);
    // Runs `write`, which prints elsewhere on the same terminal (standard error), with the bars taken
    // away before and drawn again below it: output the view does not know of would push them up, and the
    // next redraw would leave their top in the scrollback.
    void Above(const std::function<void()>& write);

    void OnStatus(const std::string& text) override;
    void OnInstrumentStateChanged(const std::string& instrument, std::int32_t state) override;
    void OnRowChanged(const TUpdateRow& row) override;
    void OnOverallProgress(double percent, std::chrono::seconds elapsed, std::chrono::seconds eta) override;
    void OnReportLine(const std::string& text) override;
    void OnConnectionChanged(const std::string& instrument, bool connected) override;
    void OnInstrumentError(const std::string& instrument, int errorCode) override;
    void OnFirmwareWarning(const std::string& instrument, const std::string& moduleId,
                           const std::string& text) override;
    void OnUpdateFinished(const std::vector<TSummaryRow>& summary) override;

    [[nodiscard]] bool Finished() const { return m_bFinished; }

    static std::string Clock(long seconds);
    // What an instrument in `state` is doing, in words ("waiting for K1311B:DE20000002 to return to its
    // main system"); `switched` are the modules a transfer concerns.
    static std::string StateWords(std::int32_t state, const std::vector<std::string>& switched);
    // `text` cut to `width` columns at a character boundary (a cut text ends in "~").
    static std::string Fit(const std::string& text, int width);

private:
    struct RowView {
        std::string Instrument, Module, System;
        TUpdateSystem SystemKind = TUpdateSystem::Main;
        bool Switched = false; // a main-system row: its module goes to its resident system and back
        double Progress = 0.0;
        double Bytes = 0.0; // the file's size: the row's share of the overall figure
        TRowResult Result = TRowResult::NotStarted;
        bool Verified = false;
        std::string ResultText;
        std::string Phase; // while running: what the download is doing
        int LastQuarter = -1;
    };
    // One instrument's part in the run beside its rows: the transfers between its systems.
    struct InstrumentView {
        std::int32_t State = usIdle;
        std::string Words;
        int Transfers = 0;     // transfers it will make in all (to resident and back)
        int TransfersDone = 0; // transfers that have ended
        std::chrono::steady_clock::time_point TransferStart{};
        bool InTransfer = false;
    };
    void Redraw(bool force);
    void Emit(const std::string& jsonLine);
    // The terminal's size, asked at every redraw: it may change meanwhile.
    void Size(int& columns, int& lines) const;
    std::vector<std::string> Block(int columns, int lines) const;
    std::string RowLine(const RowView& v, int columns) const;
    std::vector<std::string> Switched(const std::string& instrument) const;
    // Whether the instrument has a row of the system: a phase without one is passed without a word.
    [[nodiscard]] bool HasRows(const std::string& instrument, TUpdateSystem system) const;
    void UpdateOverall();
    // Connection events while an instrument's modules switch systems (or after its part is done) are
    // the switch itself, not news.
    [[nodiscard]] bool Expected(const std::string& instrument) const;
    [[nodiscard]] bool TextOut() const { return m_Mode != Mode::Json && !m_Options.Quiet; }

    Mode m_Mode;
    std::FILE* m_Out;
    Options m_Options;
    std::vector<int> m_Order;
    std::map<int, RowView> m_Rows;
    std::map<std::string, InstrumentView> m_Instruments;
    double m_Overall = 0.0;
    long m_Elapsed = 0;
    long m_Eta = -1;
    std::chrono::steady_clock::time_point m_Start = std::chrono::steady_clock::now();
    double m_TransferSeconds = 0.0; // the time the ended transfers took, all together
    int m_Drawn = 0;
    std::chrono::steady_clock::time_point m_LastDraw{};
    int m_LastOverallJson = -1;
    bool m_bFinished = false;
};
