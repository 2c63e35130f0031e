#pragma once
// The update report (protocol file) and the error and warning boxes. One process-wide instance; report
// lines can be written from any thread, boxes can be asked for from any thread.

#include "support/ZelFWError.hpp"
#include "support/ZelFWLoadStatus.hpp"
#include "support/ZelFWUI.hpp"

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <thread>

enum TReportWarning : std::int32_t {
    rwResidentSystem = 1,
    rwCannotUpdate = 2,
    rwNoFirmware = 3,
};

// Carries one message box from a worker thread to the main thread: starts running at construction,
// asks the main-thread dispatcher to show the box and ends when the box has been closed.
class TSyncMessage {
public:
    TSyncMessage(std::string text, std::string caption, TMsgDlgType type, TMsgDlgButtons buttons);
    ~TSyncMessage();
    TSyncMessage(const TSyncMessage&) = delete;
    TSyncMessage& operator=(const TSyncMessage&) = delete;

    // Waits until the box has been closed; returns the button that closed it.
    int WaitFor();

private:
    void Execute();

    std::string m_Text;
    std::string m_Caption;
    TMsgDlgType m_Type;
    TMsgDlgButtons m_Buttons;
    int m_Result = 0;
    std::thread m_Thread;
};

class ZelFWReporter;

// Deletes the instance when the library unloads.
class ZelFWReporterDestroyer {
public:
    ZelFWReporterDestroyer() = default;
    ~ZelFWReporterDestroyer();
    ZelFWReporterDestroyer(const ZelFWReporterDestroyer&) = delete;
    ZelFWReporterDestroyer& operator=(const ZelFWReporterDestroyer&) = delete;
    void SetReporter(ZelFWReporter* reporter) { m_pReporter = reporter; }

private:
    ZelFWReporter* m_pReporter = nullptr;
};

class ZelFWReporter {
public:
    static ZelFWReporter* Instance();

    ZelFWReporter() = default;
    virtual ~ZelFWReporter();
    ZelFWReporter(const ZelFWReporter&) = delete;
    ZelFWReporter& operator=(const ZelFWReporter&) = delete;

    // Boxes become lines on standard output. Boxes also do so while no UI provider is installed.
    bool m_bConsole = false;

    ZelFWResult Init(const std::string& fileName);
    ZelFWResult OpenReportFile(const std::string& fileName);
    ZelFWResult CloseReportFile();
    std::string GetReportFName() const;
    bool GetIsReportOpen() const;
    // Why the last open failed: the file and the cause (a lock held by another program, not a regular
    // file, the system's reason); empty after a successful open.
    std::string GetOpenError() const;

    // Appends one line "[date time]\ttext\r\n" with one write. Control characters in the text other
    // than the tab are written escaped (\n, \r, \xHH); the operations below also escape tabs in the texts
    // they fill in, so that no outside text can start a line of its own or add a field.
    ZelFWResult Report(const std::string& text);
    ZelFWResult ReportDLStart(const std::string& ident, const std::string& system, const std::string& file,
                              const std::string& curRev, const std::string& curBuild,
                              const std::string& fileRev, const std::string& fileBuild);
    ZelFWResult ReportDLEnd(const std::string& ident, const std::string& system, const std::string& file,
                            const std::string& curRev, const std::string& curBuild,
                            const std::string& fileRev, const std::string& fileBuild, bool success);
    ZelFWResult ReportDLAbort(const std::string& ident, const std::string& system, const std::string& file,
                              const std::string& curRev, const std::string& curBuild,
                              const std::string& fileRev, const std::string& fileBuild);
    ZelFWResult ReportError(const std::string& module, ZelFWResult code);
    ZelFWResult ReportStatusError(const std::string& module, eCULoadError error);

    // Sets text to the message of a negative code; always 0.
    static ZelFWResult ErrorText(ZelFWResult code, std::string& text);
    // The text of a warning for the module text; empty for an unknown warning.
    static std::string WarningText(const std::string& text, TReportWarning warning);

    // Boxes: they return when the operator has closed them, whatever thread asks; always 0.
    ZelFWResult ErrorMessage(const std::string& text);
    ZelFWResult WarningMessage(const std::string& text);
    ZelFWResult ErrorMessageForModule(const std::string& module, ZelFWResult code);
    ZelFWResult Warning(const std::string& text, TReportWarning warning);

private:
    friend class ZelFWReporterDestroyer;
    static ZelFWReporter* m_pInstance;
    static ZelFWReporterDestroyer m_Destroyer;

    int ShowBox(const std::string& text, TMsgDlgType type, int captionId) const;
    ZelFWResult CloseLocked();

    int m_hReport = -1;
    std::string m_ReportFName;
    std::string m_OpenError;
    // Writers share it (each line is one append); opening and closing take it alone.
    mutable std::shared_mutex m_FileMutex;
};
