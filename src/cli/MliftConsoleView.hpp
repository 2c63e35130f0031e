#pragma once
// How mlift shows an update run: progress bars redrawn in place on a terminal, plain lines when the
// output is a file or a pipe, or JSON lines (one event per line) for programs.

#include "operator/MliftOperator.hpp"

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

class MliftConsoleView : public MliftOperatorListener {
public:
    enum class Mode { Terminal, Plain, Json };

    MliftConsoleView(Mode mode, std::FILE* out);

    // The rows to show; call before the run starts.
    void SetRows(const std::vector<TUpdateRow>& rows);
    // Draws the final state of the bars (terminal) so that following output starts below them.
    void Flush();
    void Line(const std::string& text);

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

private:
    struct RowView {
        std::string Instrument, Module, System;
        double Progress = 0.0;
        std::string Result;
        std::string Phase; // while running: what the download is doing
        int LastQuarter = -1;
    };
    void Redraw(bool force);
    void Emit(const std::string& jsonLine);

    Mode m_Mode;
    std::FILE* m_Out;
    std::vector<int> m_Order;
    std::map<int, RowView> m_Rows;
    std::map<std::string, std::string> m_States;
    double m_Overall = 0.0;
    long m_Elapsed = 0;
    long m_Eta = -1;
    int m_Drawn = 0;
    std::chrono::steady_clock::time_point m_LastDraw{};
    int m_LastOverallJson = -1;
    bool m_bFinished = false;
};
