#pragma once
// Download controllers: each moves one firmware file into one module. A controller is passive; the
// download worker thread steps it (WriteBlock, ReadStat) and closes it. The base controller speaks the
// module loader's commands ("LOAD:RSET", "LOAD:STAT?") and sends data over the module's download
// channel; ZelFWDLCtrlCAN reaches a CAN slave through its access point, and ZelFWDLCtrlTessaro loads
// the control module through its own handshake.
//
// Times are kept as the library's date-time values: days and fractions of days.

#include "support/ZelFWError.hpp"
#include "support/ZelFWFilesInfo.hpp"
#include "support/ZelFWLoadStatus.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class ZelFWModule;

// ModInfo bits a controller sets for the operator program's summary. The word changes only while
// its top bit is clear.
namespace dlmodinfo {
inline constexpr std::int32_t kLocked = static_cast<std::int32_t>(0x80000000U);
inline constexpr std::int32_t kMainStarted = 0x1;
inline constexpr std::int32_t kMainEnded = 0x2;
inline constexpr std::int32_t kMainSucceeded = 0x4;
inline constexpr std::int32_t kMainAborted = 0x8000;
inline constexpr std::int32_t kResidentStarted = 0x8;
inline constexpr std::int32_t kResidentEnded = 0x10;
inline constexpr std::int32_t kResidentSucceeded = 0x20;
inline constexpr std::int32_t kResidentAborted = 0x10000;
inline constexpr std::int32_t kCanStarted = 0x40;
inline constexpr std::int32_t kCanEnded = 0x80;
inline constexpr std::int32_t kCanSucceeded = 0x100;
inline constexpr std::int32_t kCanAborted = 0x20000;
inline constexpr std::int32_t kControlStarted = 0x200;
inline constexpr std::int32_t kControlEnded = 0x400;
inline constexpr std::int32_t kControlSucceeded = 0x800;
inline constexpr std::int32_t kControlAborted = 0x40000;
} // namespace dlmodinfo

// Where a unit of work stands, for the programs to show: waiting for its first step, sending blocks,
// waiting for the loader to write its flash, switching a module between its systems (a CAN slave's
// "XFER" and "LOAD:BXFR" with their pauses), having the control module check its image, and ended.
enum TDLPhase { dlpQueued, dlpSending, dlpFlashing, dlpTransferring, dlpVerifying, dlpDone, dlpFailed };
// "queued", "sending", "flashing", "transferring", "verifying", "done", "failed".
const char* ZelFWDLPhaseText(TDLPhase phase);

// The library's date-time: days since 1899-12-30, fractions of days for the time of day.
double ZelFWNowDateTime();
inline constexpr double kSecondsPerDay = 86400.0;

class ZelFWDLCtrl {
public:
    // Block sizes the operator program chooses per firmware system.
    static constexpr int kBlockMain = 4096;
    static constexpr int kBlockResident = 2048;
    static constexpr int kBlockCanSlave = 1024;
    static constexpr int kBlockControl = 256;

    static constexpr int kCommandTimeoutMs = 30000;
    static constexpr std::int64_t kPollIntervalMs = 500;

    ZelFWDLCtrl(ZelFWModule* module, const std::string& fileName, int blockSize);
    virtual ~ZelFWDLCtrl();
    ZelFWDLCtrl(const ZelFWDLCtrl&) = delete;
    ZelFWDLCtrl& operator=(const ZelFWDLCtrl&) = delete;

    // Sends the next block (the first call opens the file and resets the loader). accepted is what the
    // module took of it; 0 when everything has been read already.
    virtual ZelFWResult WriteBlock(unsigned long& accepted);
    // The loader's status and error; asks the module at most every 500 ms, else answers from the last
    // values.
    virtual ZelFWResult ReadStat(eCULoadStatus& status, eCULoadError& error);
    // The monotonic second (as std::chrono::steady_clock counts) after which ReadStat asks the module
    // again; until then it answers from the last values. Negative: it asks at the next call.
    [[nodiscard]] virtual double GetNextPollSecond() const;
    // Resets the loader, writes the abort line and closes. A unit whose loader already took every byte
    // and is idle again without an error has finished: it closes as a finished unit instead.
    virtual ZelFWResult Abort();
    // The identification under which the unit is reported.
    virtual std::string GetMTDID() const;
    virtual ZelFWResult Open();
    virtual ZelFWResult Close();
    virtual std::int32_t UpdateModInfoDLStart(ZelFWModule* module);
    virtual std::int32_t UpdateModInfoDLEnd(ZelFWModule* module, bool success);

    [[nodiscard]] const std::string& GetModuleID() const { return m_ModuleID; }
    // Time spent so far (running) or in all (closed), in days.
    const double& GetTimeConsumed();
    [[nodiscard]] TFWFileType GetFWT() const { return m_FileType; }
    [[nodiscard]] TFWFileSystem GetFWS() const { return m_FileSystem; }

    [[nodiscard]] ZelFWModule* GetModule() const { return m_pModule; }
    [[nodiscard]] const std::string& GetFileName() const { return m_FileName; }
    [[nodiscard]] const std::string& GetSystemName() const { return m_SystemName; }
    [[nodiscard]] const std::string& GetCurrentRev() const { return m_CurRev; }
    [[nodiscard]] const std::string& GetCurrentBuild() const { return m_CurBuild; }
    [[nodiscard]] const std::string& GetFileRev() const { return m_FileRev; }
    [[nodiscard]] const std::string& GetFileBuild() const { return m_FileBuild; }
    [[nodiscard]] std::uint32_t GetBytesRead() const { return m_BytesRead; }
    // What the module has accepted; never goes down during a download.
    [[nodiscard]] std::uint32_t GetBytesDone() const { return m_BytesDone; }
    // The file's size: taken when the controller is made, again when the file is opened.
    [[nodiscard]] std::uint32_t GetFileSize() const { return m_FileSize; }
    [[nodiscard]] eCULoadStatus GetLastStatus() const { return m_LastStatus; }
    [[nodiscard]] eCULoadError GetLastError() const { return m_LastError; }
    [[nodiscard]] bool GetIsOpen() const { return m_hFile >= 0; }
    [[nodiscard]] bool GetIsClosed() const { return m_bClosed; }
    [[nodiscard]] bool GetAborted() const { return m_bAborted; }
    // Start and end time (date-time values; 0 until set).
    [[nodiscard]] double GetStartTime() const { return m_StartTime; }
    [[nodiscard]] double GetEndTime() const { return m_EndTime; }
    // Seconds since the module accepted its first byte; 0 before that. What a transfer rate is
    // measured against (opening a CAN slave waits for it to restart, which is no transfer).
    [[nodiscard]] double GetTransferSeconds() const;
    // Bytes per second the module has been taking, counted from its first accepted block (whose
    // bytes started the clock); 0 while not known.
    [[nodiscard]] double GetTransferRate() const;
    // The second, as std::chrono::steady_clock counts from its epoch, at which the module's last
    // accepted byte was counted; negative before the first.
    [[nodiscard]] double GetLastAcceptSecond() const { return m_LastAcceptSecond; }
    // Whether the last Close judged the download a success.
    [[nodiscard]] bool GetSucceeded() const { return m_bSucceeded; }
    // Whether the last status (GetLastStatus) was asked after the module accepted its last block, so
    // that it tells how the loader took the whole file.
    [[nodiscard]] virtual bool GetStatusAfterLastBlock() const;
    // The phase of the step that opens the unit, and of the Close that ends a unit whose data all went
    // out (dlpDone: nothing that takes time).
    [[nodiscard]] virtual TDLPhase GetOpeningPhase() const { return dlpSending; }
    [[nodiscard]] virtual TDLPhase GetClosingPhase() const { return dlpDone; }
    // Seconds of pauses the unit still has ahead, known beforehand (a CAN slave's restarts).
    [[nodiscard]] virtual double GetPauseSecondsAhead() const { return 0.0; }
    // The monotonic second until which the unit waits for its module (a CAN slave restarting after a
    // switch); negative when it does not. A worker steps other units meanwhile, and this one again once
    // the pause is over; WriteBlock and ReadStat are not to be called before.
    [[nodiscard]] double GetPauseUntil() const { return m_PauseUntil; }
    // Starts what closing the unit sends that takes time to settle (a CAN slave's switch back to its main
    // system and the pause after it) and returns without waiting for it: GetPauseUntil then tells when
    // Close can finish without a wait. Close alone does both. The result is the one Close will return.
    virtual ZelFWResult BeginClose() { return 0; }
    // For a worker that steps other units meanwhile: WriteBlock then hands blocks to the module's
    // stream without waiting for their answers, up to StreamWindow() bytes ahead of what the module has
    // confirmed, and counts bytes as accepted only when their answer comes. `news` runs, on another
    // thread, when an answer came or the stream has room again (the unit is then worth a step); it must
    // only wake its owner. Set before the first step. Without it, each WriteBlock sends one block and
    // waits for its answer. A controller that speaks another protocol ignores it.
    virtual void SetBlockStreaming(std::function<void()> news);
    // No more news from now on (the worker is done with the unit); any time, from the stepping thread.
    void EndBlockStreaming();
    // Whether news came since the last call; clears it.
    bool TakeStreamNews();
    // Bytes handed to the module whose answer has not come: a WriteBlock that accepted nothing then
    // means "wait for news", not "everything sent".
    [[nodiscard]] std::uint32_t GetBytesInFlight() const;
    // Counts what the module took of the blocks on their way, from the answers that came since the
    // last step, without sending more (its loader is busy); 0, ZELFW_E_DL_BLOCK when it refused one
    // (the rest is sent again), or the failure that ends the unit.
    ZelFWResult TakeBlockAnswers(unsigned long& accepted);
    // Waits for the answer to every block still on its way and counts what the module took; a unit's
    // end calls it before anything else goes to the module. Nothing to do without blocks in flight.
    void SettleBlocks();
    // How far a streaming unit runs ahead of the module's answers once its loader, asked after the
    // first block, took the file's start: about a quarter of a second of the rate the module has been
    // taking, within these bounds, so that a slow line's answers (and with them the progress and the
    // stall limit's view) never lag far behind, and a cancel, which waits for what is on its way, is
    // not held up for long. Over a serial line one block at a time is on its way.
    static constexpr std::uint32_t kStreamWindowLeast = 2 * 1024;
    static constexpr std::uint32_t kStreamWindowMost = 256 * 1024;
    static constexpr double kStreamAheadSeconds = 0.25;
    // How much goes out between two requests for an answer.
    static constexpr std::uint32_t kStreamAskBytes = 64 * 1024;

    // What carries a block to the module, for a report line that names what the module refused.
    [[nodiscard]] virtual std::string GetBlockCommandText() const;
    // Whether the start line was written (the loader took "LOAD:RSET"); without it no end line is.
    [[nodiscard]] bool GetStarted() const { return m_bStarted; }
    // What went wrong, for the operator: the loader's error text when the loader reported one, else the
    // text of m_lResult; empty when nothing failed. The module and the file are GetMTDID and
    // GetFileName.
    [[nodiscard]] std::string GetResultText() const;

    // Simulation: commands still go to the module, no data does. Set before the first step.
    bool m_bSimulate = false;
    // The unit's final result, written by the worker thread: 0 on success and abort, else the failure.
    ZelFWResult m_lResult = 0;

    // "LOAD:STAT <status>,<error>" with optional blanks after the tag; false unless both numbers are
    // there.
    static bool ParseLoadStat(const std::string& reply, int& status, int& error);
    // The system name shown in the report for a file's system and type.
    static std::string SystemNameFor(TFWFileSystem system, TFWFileType type);
    // The ModInfo bits (started, ended, succeeded, aborted) for a file's system and type; all 0 for
    // files of no known system.
    struct ModInfoBits {
        std::int32_t Started = 0;
        std::int32_t Ended = 0;
        std::int32_t Succeeded = 0;
        std::int32_t Aborted = 0;
    };
    static ModInfoBits ModInfoBitsFor(TFWFileSystem system, TFWFileType type);

protected:
    // One loader command with the controller's time-out and reply evaluation; the command result is
    // the record's result, or `notAccepted` when the module refused.
    ZelFWResult Command(ZelFWModule* module, const std::string& command, std::string& reply,
                        ZelFWResult notAccepted, bool expectReply = true);
    // Opens the file and allocates the block buffer; no command is sent.
    ZelFWResult OpenFile();
    // Closes the file and frees the buffer; true when a file was open.
    bool CloseFile();
    // Reads the next n bytes at the read position into the buffer; 0 or a failure code. Notices a file
    // that was removed or changed size since it was opened.
    ZelFWResult ReadNext(std::uint32_t n);
    // The start of every block, whatever the module: nothing after an abort, the file opened if the
    // unit was not started yet, and the next block read. A failure code, or 0 with n = 0 when there is
    // nothing to send, or 0 with the block of n bytes in the buffer.
    ZelFWResult ReadBlock(std::uint32_t& n);
    // Open() unless the file is open already.
    ZelFWResult OpenOnFirstBlock();
    // How many bytes the next block holds.
    [[nodiscard]] std::uint32_t NextCount() const;
    void NoteAccepted(std::uint32_t count);
    // Whether a unit that is being closed delivered its file.
    [[nodiscard]] bool JudgeSuccess(ZelFWResult closeResult) const;
    // True when every byte was accepted, nothing failed and the loader, asked now, is idle without an
    // error: the firmware is written, a cancel comes too late for it.
    bool LoadFinished();
    // A pause of the unit's own from now on (GetPauseUntil), and the wait for what is left of it, for the
    // callers that cannot step other units meanwhile (a close or an abort outside the worker's steps).
    void StartPause(double seconds);
    void WaitOutPause();
    void ReportStart();
    void ReportEnd(bool success);
    void ReportAbort();

    ZelFWModule* m_pModule = nullptr;
    bool m_bClosed = false;
    double m_StartTime = 0.0;
    double m_EndTime = 0.0;
    double m_TimeConsumed = 0.0;
    eCULoadStatus m_LastStatus = culsIdle;
    eCULoadError m_LastError = culeNone;
    std::string m_FileName;
    std::string m_SystemName;
    int m_hFile = -1;
    int m_BlockSize = 0;
    std::uint32_t m_BytesRead = 0;
    std::uint32_t m_BytesDone = 0;
    std::uint32_t m_FileSize = 0;
    std::vector<unsigned char> m_Block;
    std::string m_ModuleID;
    std::string m_CurRev;
    std::string m_CurBuild;
    std::string m_FileRev;
    std::string m_FileBuild;
    bool m_bAborted = false;
    TFWFileSystem m_FileSystem = fwsUnknown;
    TFWFileType m_FileType = fwtUnknown;
    double m_LastPollTime = 0.0;
    bool m_bPolled = false;
    std::int64_t m_PollInterval = kPollIntervalMs;
    bool m_bSucceeded = false;
    bool m_bStarted = false;
    // Identity of the opened file, so that a file replaced or removed mid-way is noticed.
    std::uint64_t m_FileDev = 0;
    std::uint64_t m_FileIno = 0;
    // Monotonic second at which the first byte was accepted (negative: none yet).
    double m_FirstAcceptSecond = -1.0;
    std::uint32_t m_FirstAcceptBytes = 0;
    double m_LastAcceptSecond = -1.0;
    double m_PauseUntil = -1.0;

private:
    // WriteBlock for a streaming unit.
    ZelFWResult StreamBlocks(unsigned long& accepted);
    [[nodiscard]] std::uint32_t StreamWindow() const;
    // Shared with the module stream's callback, which may come after the controller is gone.
    struct StreamNews {
        std::atomic<bool> Arrived{false};
        std::mutex Mutex;
        std::function<void()> Wake; // guarded by Mutex
    };
    std::shared_ptr<StreamNews> m_News;
    // The module whose stream carries the blocks in flight (a CAN slave's go to its access point).
    ZelFWModule* m_StreamModule = nullptr;
    bool m_StreamSerial = false;
};

// A CAN slave, loaded through its access point: switched into its update mode ("XFER"), loaded over
// the access point's loader, and switched back ("LOAD:BXFR"). The pause after each switch, while the
// slave restarts, is a state of the unit (GetPauseUntil), not a wait of the thread that steps it: the
// first WriteBlock sends "XFER" and starts the pause, the first one after it resets the access point's
// loader and sends the first block; BeginClose sends "LOAD:BXFR" and starts the pause that Close ends.
// Open and Close called on their own still wait the pauses out.
class ZelFWDLCtrlCAN : public ZelFWDLCtrl {
public:
    ZelFWDLCtrlCAN(ZelFWModule* slave, ZelFWModule* accessPoint, const std::string& fileName, int blockSize);
    ~ZelFWDLCtrlCAN() override;
    ZelFWDLCtrlCAN(const ZelFWDLCtrlCAN&) = delete;
    ZelFWDLCtrlCAN& operator=(const ZelFWDLCtrlCAN&) = delete;

    ZelFWResult WriteBlock(unsigned long& accepted) override;
    ZelFWResult Abort() override;
    ZelFWResult Open() override;
    ZelFWResult BeginClose() override;
    ZelFWResult Close() override;

    [[nodiscard]] ZelFWModule* GetAccessPoint() const { return m_pCAP; }
    [[nodiscard]] bool GetSwapped() const { return m_bSwapped; }
    [[nodiscard]] TDLPhase GetOpeningPhase() const override;
    [[nodiscard]] TDLPhase GetClosingPhase() const override;
    [[nodiscard]] double GetPauseSecondsAhead() const override;

    // The pause after "XFER" and "LOAD:BXFR": "CanWaitXFER" of the settings (7000 when missing or not a
    // number), counted in whole steps of 100 ms (value / 100 + 1 of them; none for 0 or below).
    static int CanWaitMs();
    static double CanPauseSeconds();

private:
    // The part of opening before the pause: the file, the access point's check and "XFER"; the pause
    // is started unless the slave waits in its update mode already.
    ZelFWResult BeginOpen();
    // The part after it: the access point's loader reset and the swap.
    ZelFWResult FinishOpen();
    // Waits out an opening pause under way and finishes the opening, for the callers that cannot wait
    // for it as a state (an abort, a close).
    void CompleteOpening();

    ZelFWModule* m_pCAP = nullptr;
    bool m_bSwapped = false;
    // "XFER" was sent; the loader is reset once the pause after it is over. The result of the opening
    // so far, returned then.
    bool m_bOpening = false;
    ZelFWResult m_OpeningResult = 0;
    // BeginClose has sent what it sends; Close finishes with its result.
    bool m_bClosing = false;
    ZelFWResult m_ClosingResult = 0;
    // One pause after "XFER" or "LOAD:BXFR", in seconds (negative: not read yet).
    mutable double m_PauseSeconds = -1.0;
};

// The control module, loaded through its handshake on the access point.
class ZelFWDLCtrlTessaro : public ZelFWDLCtrl {
public:
    static constexpr int kStepTimeoutMs = 5000;
    static constexpr int kBlockTimeoutMs = 20000;

    // blockSize is taken down to a multiple of 3 bytes (whole Base64 groups): the control module decodes
    // the blocks as one text, which only the file's last block may end with padding.
    ZelFWDLCtrlTessaro(ZelFWModule* module, const std::string& fileName, int blockSize);
    ~ZelFWDLCtrlTessaro() override;
    ZelFWDLCtrlTessaro(const ZelFWDLCtrlTessaro&) = delete;
    ZelFWDLCtrlTessaro& operator=(const ZelFWDLCtrlTessaro&) = delete;

    ZelFWResult WriteBlock(unsigned long& accepted) override;
    // Each piece waits for the control module's confirmation by protocol: nothing to stream.
    void SetBlockStreaming(std::function<void()> /*news*/) override {}
    ZelFWResult ReadStat(eCULoadStatus& status, eCULoadError& error) override;
    ZelFWResult Abort() override;
    [[nodiscard]] std::string GetMTDID() const override;
    ZelFWResult Open() override;
    ZelFWResult Close() override;

    [[nodiscard]] int GetLastTessaroErrorValue() const { return m_LastTessaroError; }
    // The status is the controller's own count, never an earlier answer.
    [[nodiscard]] bool GetStatusAfterLastBlock() const override { return true; }
    [[nodiscard]] TDLPhase GetClosingPhase() const override { return dlpVerifying; }
    [[nodiscard]] std::string GetBlockCommandText() const override;
    // The finish step's time-out for a file of this size: 1500 ms per whole 64 KiB, plus 3000 ms.
    static int FinishTimeoutMs(std::uint32_t fileSize);

private:
    int m_LastTessaroError = 0;
    std::string m_TessaroID;
};
