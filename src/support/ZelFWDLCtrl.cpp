#include "support/ZelFWDLCtrl.hpp"

#include "base/Address.hpp"
#include "support/ZelFWConfig.hpp"
#include "support/ZelFWInstrument.hpp"
#include "support/ZelFWMessages.hpp"
#include "support/ZelFWModule.hpp"
#include "support/ZelFWReporter.hpp"
#include "support/ZelFWSupportPackage.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Days between the date-time epoch (1899-12-30) and 1970-01-01.
constexpr double kUnixEpochDays = 25569.0;

double MonotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

ZelFWReporter* OpenReport() {
    ZelFWReporter* report = ZelFWReporter::Instance();
    return report != nullptr && report->GetIsReportOpen() ? report : nullptr;
}

std::string ResourceText(int id) {
    std::string text;
    ZelFWGetResourceString(id, text);
    return text;
}

std::string BaseName(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Size of a regular file, 0 when it cannot be looked at (the download then fails at opening).
std::uint32_t StatSize(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return 0;
    }
    return static_cast<std::uint32_t>(st.st_size);
}

} // namespace

const char* ZelFWDLPhaseText(TDLPhase phase) {
    switch (phase) {
    case dlpQueued:
        return "queued";
    case dlpSending:
        return "sending";
    case dlpFlashing:
        return "flashing";
    case dlpTransferring:
        return "transferring";
    case dlpVerifying:
        return "verifying";
    case dlpDone:
        return "done";
    case dlpFailed:
        return "failed";
    }
    return "";
}

double ZelFWNowDateTime() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return kUnixEpochDays + std::chrono::duration<double>(now).count() / kSecondsPerDay;
}

// ---------------------------------------------------------------------------------------------------
// ZelFWDLCtrl

ZelFWDLCtrl::ZelFWDLCtrl(ZelFWModule* module, const std::string& fileName, int blockSize)
    : m_pModule(module), m_FileName(fileName), m_BlockSize(blockSize) {
    if (module != nullptr) {
        m_ModuleID = module->GetModuleID();
        // The revision that the download replaces: a module in its resident system is loaded with main
        // firmware and the other way round.
        if (module->GetRunsResident()) {
            module->GetMainRev(m_CurRev, false);
            module->GetMainBuild(m_CurBuild, false);
        } else {
            module->GetResidentRev(m_CurRev, false);
            module->GetResidentBuild(m_CurBuild, false);
        }
    }
    std::string target;
    std::string moduleType;
    TFWFileType type = fwtUnknown;
    TFWFileSystem system = fwsUnknown;
    if (ZelFWFilesInfo::FileInfo(fileName, type, system, target, moduleType, m_FileRev, m_FileBuild) >= 0) {
        m_FileType = type;
        m_FileSystem = system;
    }
    m_SystemName = SystemNameFor(m_FileSystem, m_FileType);
    // Known before the first block, so that a run's overall total is right from its start.
    m_FileSize = StatSize(fileName);
}

ZelFWDLCtrl::~ZelFWDLCtrl() {
    ZelFWDLCtrl::Close();
}

std::string ZelFWDLCtrl::SystemNameFor(TFWFileSystem system, TFWFileType type) {
    switch (system) {
    case fwsResident:
        return ResourceText(28689);
    case fwsMain:
        return ResourceText(type == fwtControlModule ? 28690 : 28688);
    case fwsCanSlave:
        return ResourceText(28691);
    default:
        return ResourceText(28692);
    }
}

ZelFWDLCtrl::ModInfoBits ZelFWDLCtrl::ModInfoBitsFor(TFWFileSystem system, TFWFileType type) {
    using namespace dlmodinfo;
    switch (system) {
    case fwsMain:
        if (type == fwtControlModule) {
            return {kControlStarted, kControlEnded, kControlSucceeded, kControlAborted};
        }
        return {kMainStarted, kMainEnded, kMainSucceeded, kMainAborted};
    case fwsResident:
        return {kResidentStarted, kResidentEnded, kResidentSucceeded, kResidentAborted};
    case fwsCanSlave:
        return {kCanStarted, kCanEnded, kCanSucceeded, kCanAborted};
    default:
        return {};
    }
}

bool ZelFWDLCtrl::ParseLoadStat(const std::string& reply, int& status, int& error) {
    const auto tag = reply.find("LOAD:STAT");
    if (tag == std::string::npos) {
        return false;
    }
    const char* p = reply.c_str() + tag + 9;
    while (*p == ' ') {
        ++p;
    }
    char* end = nullptr;
    errno = 0;
    const long s = std::strtol(p, &end, 10);
    if (end == p || errno != 0 || *end != ',') {
        return false;
    }
    p = end + 1;
    const long e = std::strtol(p, &end, 10);
    if (end == p || errno != 0) {
        return false;
    }
    status = static_cast<int>(s);
    error = static_cast<int>(e);
    return true;
}

ZelFWResult ZelFWDLCtrl::Command(ZelFWModule* module, const std::string& command, std::string& reply,
                                 ZelFWResult notAccepted, bool expectReply) {
    if (module == nullptr) {
        return ZELFW_E_MODULE_BROKEN;
    }
    sRC rc;
    const bool ok = module->InCommand(command, reply, rc, kCommandTimeoutMs, expectReply);
    if (rc.Result < 0) {
        return rc.Result;
    }
    return ok ? rc.Result : notAccepted;
}

std::uint32_t ZelFWDLCtrl::NextCount() const {
    const std::uint32_t left = m_FileSize > m_BytesRead ? m_FileSize - m_BytesRead : 0;
    const auto block = static_cast<std::uint32_t>(m_BlockSize > 0 ? m_BlockSize : 0);
    return left < block ? left : block;
}

ZelFWResult ZelFWDLCtrl::OpenFile() {
    if (m_hFile >= 0) {
        return ZELFW_E_FILE_ALREADY_OPEN;
    }
    // Not blocking: a FIFO in the firmware's place must not hang the worker; it is refused below.
    const int fd = ::open(m_FileName.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return ZELFW_E_FILE_OPEN;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 0xFFFFFFFFLL) {
        ::close(fd);
        return ZELFW_E_FILE_OPEN;
    }
    // Others may still read it; a shared lock keeps cooperating writers (another instance of the
    // program replacing firmware) out while it is being sent.
    ::flock(fd, LOCK_SH | LOCK_NB);
    m_hFile = fd;
    m_FileDev = static_cast<std::uint64_t>(st.st_dev);
    m_FileIno = static_cast<std::uint64_t>(st.st_ino);
    m_FileSize = static_cast<std::uint32_t>(st.st_size);
    m_bClosed = false;
    m_Block.assign(static_cast<std::size_t>(m_BlockSize > 0 ? m_BlockSize : 0), 0);
    m_BytesRead = 0;
    m_BytesDone = 0;
    m_FirstAcceptSecond = -1.0;
    m_FirstAcceptBytes = 0;
    m_LastAcceptSecond = -1.0;
    m_bSucceeded = false;
    m_bStarted = false;
    return 0;
}

bool ZelFWDLCtrl::CloseFile() {
    if (m_hFile < 0) {
        return false;
    }
    ::close(m_hFile);
    m_hFile = -1;
    m_Block.clear();
    m_Block.shrink_to_fit();
    return true;
}

ZelFWResult ZelFWDLCtrl::ReadNext(std::uint32_t n) {
    // A file removed or replaced under the same name, or one that changed its length, is no longer
    // the file whose start was reported: the loader would get a mixed image.
    struct stat now {};
    if (::fstat(m_hFile, &now) != 0) {
        return ZelFWLastSystemError();
    }
    struct stat byName {};
    if (now.st_nlink == 0 || ::stat(m_FileName.c_str(), &byName) != 0) {
        return ZelFWSystemError(ENOENT);
    }
    if (static_cast<std::uint64_t>(byName.st_dev) != m_FileDev ||
        static_cast<std::uint64_t>(byName.st_ino) != m_FileIno) {
        return ZelFWSystemError(ENOENT);
    }
    if (static_cast<std::uint64_t>(now.st_size) != m_FileSize) {
        return ZELFW_E_SHORT_READ;
    }
    std::uint32_t got = 0;
    while (got < n) {
        const ssize_t r =
            ::pread(m_hFile, m_Block.data() + got, n - got, static_cast<off_t>(m_BytesRead) + got);
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            return ZelFWLastSystemError();
        }
        if (r == 0) {
            return ZELFW_E_SHORT_READ;
        }
        got += static_cast<std::uint32_t>(r);
    }
    return 0;
}

void ZelFWDLCtrl::NoteAccepted(std::uint32_t count) {
    if (count == 0) {
        return;
    }
    const double now = MonotonicSeconds();
    if (m_FirstAcceptSecond < 0.0) {
        m_FirstAcceptSecond = now;
        m_FirstAcceptBytes = count;
    }
    m_LastAcceptSecond = now;
    m_BytesDone += count;
}

bool ZelFWDLCtrl::GetStatusAfterLastBlock() const {
    // A status asked before the last block went out says nothing of how the loader took it: a loader
    // that finds its error only in the whole image reports it after the last block.
    return m_bPolled && m_LastPollTime >= m_LastAcceptSecond;
}

std::string ZelFWDLCtrl::GetBlockCommandText() const {
    return "the data blocks on LD";
}

double ZelFWDLCtrl::GetTransferSeconds() const {
    if (m_FirstAcceptSecond < 0.0) {
        return 0.0;
    }
    return (m_hFile >= 0 ? MonotonicSeconds() : m_LastAcceptSecond) - m_FirstAcceptSecond;
}

std::string ZelFWDLCtrl::GetResultText() const {
    if (m_LastError != culeNone) {
        std::string text = ZelFWLoadErrorText(m_LastError);
        return text.empty() ? "loader error " + std::to_string(static_cast<int>(m_LastError)) : text;
    }
    std::string text;
    if (m_lResult < 0) {
        ZelFWReporter::ErrorText(m_lResult, text);
    }
    return text;
}

bool ZelFWDLCtrl::JudgeSuccess(ZelFWResult closeResult) const {
    // Every byte accepted and no loader error is not enough: a unit the worker gave up (its result
    // set before it closes) or a loader last seen busy has not delivered a running firmware, and must
    // not be reported as a success.
    return !m_bAborted && closeResult >= 0 && m_lResult >= 0 && m_LastError == culeNone &&
           m_LastStatus == culsIdle && m_BytesDone == m_FileSize;
}

double ZelFWDLCtrl::GetTransferRate() const {
    const double seconds = GetTransferSeconds();
    if (seconds <= 0.0 || m_BytesDone <= m_FirstAcceptBytes) {
        return 0.0;
    }
    return static_cast<double>(m_BytesDone - m_FirstAcceptBytes) / seconds;
}

void ZelFWDLCtrl::ReportStart() {
    m_bStarted = true;
    if (ZelFWReporter* report = OpenReport()) {
        report->ReportDLStart(GetMTDID(), m_SystemName, m_FileName, m_CurRev, m_CurBuild, m_FileRev,
                              m_FileBuild);
    }
}

void ZelFWDLCtrl::ReportEnd(bool success) {
    // A unit that never started (its loader refused "LOAD:RSET") has no start line for an end line to
    // close; the worker's error line tells what happened.
    if (!m_bStarted) {
        return;
    }
    if (ZelFWReporter* report = OpenReport()) {
        // Each class closes itself in its own destructor, so the identification there is its own.
        // NOLINTNEXTLINE(clang-analyzer-optin.cplusplus.VirtualCall)
        report->ReportDLEnd(GetMTDID(), m_SystemName, m_FileName, m_CurRev, m_CurBuild, m_FileRev,
                            m_FileBuild, success);
    }
}

void ZelFWDLCtrl::ReportAbort() {
    if (ZelFWReporter* report = OpenReport()) {
        report->ReportDLAbort(GetMTDID(), m_SystemName, m_FileName, m_CurRev, m_CurBuild, m_FileRev,
                              m_FileBuild);
    }
}

ZelFWResult ZelFWDLCtrl::Open() {
    m_StartTime = ZelFWNowDateTime();
    ZelFWResult result = OpenFile();
    if (result < 0) {
        return result;
    }
    std::string reply;
    result = Command(m_pModule, "LOAD:RSET", reply, ZELFW_E_LOAD_RSET);
    if (result >= 0) {
        UpdateModInfoDLStart(m_pModule);
        ReportStart();
    }
    return result;
}

ZelFWResult ZelFWDLCtrl::OpenOnFirstBlock() {
    return m_hFile < 0 ? Open() : 0;
}

ZelFWResult ZelFWDLCtrl::ReadBlock(std::uint32_t& n) {
    n = 0;
    if (m_bAborted) {
        return 0;
    }
    const ZelFWResult opened = OpenOnFirstBlock();
    if (opened < 0) {
        return opened;
    }
    const std::uint32_t count = NextCount();
    if (count == 0) {
        return 0;
    }
    const ZelFWResult result = ReadNext(count);
    if (result < 0) {
        return result;
    }
    n = count;
    return 0;
}

ZelFWResult ZelFWDLCtrl::WriteBlock(unsigned long& accepted) {
    accepted = 0;
    if (m_News && !m_bSimulate) {
        if (m_bAborted) {
            return 0;
        }
        const ZelFWResult opened = OpenOnFirstBlock();
        if (opened < 0) {
            return opened;
        }
        return m_pModule == nullptr ? ZELFW_E_MODULE_BROKEN : StreamBlocks(accepted);
    }
    std::uint32_t n = 0;
    ZelFWResult result = ReadBlock(n);
    if (result < 0 || n == 0) {
        return result;
    }
    if (m_bSimulate) {
        m_BytesRead += n;
        NoteAccepted(n);
        accepted = n;
        return 0;
    }
    if (m_pModule == nullptr) {
        return ZELFW_E_MODULE_BROKEN;
    }
    sRC rc;
    int sent = 0;
    const bool ok = m_pModule->DownLoadBytes(m_Block.data(), static_cast<int>(n), rc, sent);
    const auto taken =
        static_cast<std::uint32_t>(sent > 0 ? (static_cast<std::uint32_t>(sent) > n ? n : sent) : 0);
    if (rc.Result < 0) {
        // What the module took of the block is lost with the failure: the unit ends here.
        m_BytesRead += n;
        result = rc.Result;
    } else if (ok) {
        m_BytesRead += n;
        NoteAccepted(taken);
        result = 0;
    } else {
        // Only part of the block went through: the rest is read and sent again by a later step.
        m_BytesRead += taken;
        NoteAccepted(taken);
        result = ZELFW_E_DL_BLOCK;
    }
    accepted = taken;
    return result;
}

void ZelFWDLCtrl::SetBlockStreaming(std::function<void()> news) {
    EndBlockStreaming();
    m_News = std::make_shared<StreamNews>();
    m_News->Wake = std::move(news);
}

void ZelFWDLCtrl::EndBlockStreaming() {
    if (m_StreamModule != nullptr) {
        m_StreamModule->SetDownLoadNews({});
        m_StreamModule = nullptr;
    }
    if (m_News) {
        // A callback already on its way finds no one to wake.
        std::lock_guard lock(m_News->Mutex);
        m_News->Wake = nullptr;
    }
}

bool ZelFWDLCtrl::TakeStreamNews() {
    return m_News && m_News->Arrived.exchange(false);
}

std::uint32_t ZelFWDLCtrl::GetBytesInFlight() const {
    return m_News && m_BytesRead > m_BytesDone ? m_BytesRead - m_BytesDone : 0;
}

void ZelFWDLCtrl::SettleBlocks() {
    if (m_StreamModule == nullptr) {
        return;
    }
    int taken = 0;
    sRC rc;
    m_StreamModule->SettleDownLoad(taken, rc);
    const std::uint32_t inFlight = GetBytesInFlight();
    NoteAccepted(std::min(static_cast<std::uint32_t>(std::max(taken, 0)), inFlight));
    // What did not arrive is not on its way any more either.
    m_BytesRead = m_BytesDone;
}

ZelFWResult ZelFWDLCtrl::TakeBlockAnswers(unsigned long& accepted) {
    accepted = 0;
    if (GetBytesInFlight() == 0 || m_StreamModule == nullptr) {
        return 0;
    }
    sRC rc;
    bool answered = false;
    bool refused = false;
    int taken = 0;
    if (!m_StreamModule->TakeDownLoadAnswer(answered, refused, taken, rc)) {
        // What was on its way is lost with the failure: the unit ends here.
        m_BytesRead = m_BytesDone;
        return rc.Result < 0 ? rc.Result : ZELFW_E_DL_BLOCK;
    }
    if (!answered) {
        return 0;
    }
    const std::uint32_t took = std::min(static_cast<std::uint32_t>(std::max(taken, 0)), GetBytesInFlight());
    NoteAccepted(took);
    accepted = took;
    if (refused) {
        // The stream dropped everything after the refused chunk: it is read and sent again from
        // there by a later step.
        m_BytesRead = m_BytesDone;
        return ZELFW_E_DL_BLOCK;
    }
    return 0;
}

std::uint32_t ZelFWDLCtrl::StreamWindow() const {
    // The first block goes alone, and nothing follows it before the loader was asked after it: a
    // loader that refuses the file's start (its system, its type) says so before more data comes.
    if (m_BytesDone == 0) {
        return m_BytesRead == 0 ? 1 : 0;
    }
    if (!m_bPolled || m_LastPollTime < m_FirstAcceptSecond) {
        return 0;
    }
    if (m_StreamSerial) {
        return 1;
    }
    const double ahead = GetTransferRate() * kStreamAheadSeconds;
    return static_cast<std::uint32_t>(
        std::clamp(ahead, static_cast<double>(kStreamWindowLeast), static_cast<double>(kStreamWindowMost)));
}

ZelFWResult ZelFWDLCtrl::StreamBlocks(unsigned long& accepted) {
    ZelFWModule* module = m_pModule;
    if (module != m_StreamModule) {
        // A new target (a CAN slave's blocks go to its access point once it has switched): its answers
        // are what the unit waits for.
        if (m_StreamModule != nullptr) {
            m_StreamModule->SetDownLoadNews({});
        }
        std::weak_ptr<StreamNews> weak = m_News;
        module->SetDownLoadNews([weak] {
            if (auto news = weak.lock()) {
                news->Arrived = true;
                std::lock_guard lock(news->Mutex);
                if (news->Wake) {
                    news->Wake();
                }
            }
        });
        m_StreamModule = module;
        // A serial line, not the round trip, sets the pace there, and what is on its way also holds up
        // a status query or a cancel: one block at a time, as without a stream.
        ZelFWInstrument* instrument = module->GetInstrument();
        m_StreamSerial = instrument != nullptr && tarvo::SerialPortOf(instrument->GetAddress()) > 0;
    }
    const ZelFWResult answers = TakeBlockAnswers(accepted);
    if (answers < 0) {
        return answers;
    }
    sRC rc;
    bool queued = false;
    std::uint32_t unasked = 0;
    const std::uint32_t window = StreamWindow();
    while (GetBytesInFlight() < window) {
        const std::uint32_t count = NextCount();
        if (count == 0 || !module->DownLoadRoom(static_cast<int>(count))) {
            break;
        }
        const ZelFWResult read = ReadNext(count);
        if (read < 0) {
            return read;
        }
        if (!module->QueueDownLoad(m_Block.data(), static_cast<int>(count), rc)) {
            // Nothing of this block went; what went before is still answered for.
            if (rc.Result < 0) {
                m_BytesRead = m_BytesDone;
                return rc.Result;
            }
            break;
        }
        m_BytesRead += count;
        queued = true;
        unasked += count;
        // An answer asked for every so often comes while the rest is still on its way, so the next
        // step tops the window up before the module runs out of data.
        if (unasked >= kStreamAskBytes || GetBytesInFlight() >= window || NextCount() == 0) {
            if (!module->AskDownLoad(rc)) {
                m_BytesRead = m_BytesDone;
                return rc.Result < 0 ? rc.Result : ZELFW_E_DL_BLOCK;
            }
            unasked = 0;
        }
    }
    if (unasked > 0 && !module->AskDownLoad(rc)) {
        m_BytesRead = m_BytesDone;
        return rc.Result < 0 ? rc.Result : ZELFW_E_DL_BLOCK;
    }
    if (!queued && window > 0 && GetBytesInFlight() == 0 && NextCount() > 0) {
        // The module takes no data at all (a module that refuses downloads): as a refused block.
        return ZELFW_E_DL_BLOCK;
    }
    return 0;
}

ZelFWResult ZelFWDLCtrl::ReadStat(eCULoadStatus& status, eCULoadError& error) {
    status = m_LastStatus;
    error = m_LastError;
    const double nowSecond = MonotonicSeconds();
    if (m_bPolled && (nowSecond - m_LastPollTime) * 1000.0 <= static_cast<double>(m_PollInterval)) {
        return 0;
    }
    m_LastPollTime = nowSecond;
    m_bPolled = true;
    ZelFWResult result = 0;
    std::string reply;
    sRC rc;
    const bool ok =
        m_pModule != nullptr && m_pModule->InCommand("LOAD:STAT?", reply, rc, kCommandTimeoutMs, true);
    if (!ok) {
        result = rc.Result < 0 ? rc.Result : ZELFW_E_READ_STAT;
    } else {
        int s = 0;
        int e = 0;
        if (ParseLoadStat(reply, s, e)) {
            m_LastStatus = static_cast<eCULoadStatus>(s);
            m_LastError = static_cast<eCULoadError>(e);
            status = m_LastStatus;
            error = m_LastError;
        } else {
            result = ZELFW_E_READ_STAT;
        }
    }
    if (m_bSimulate && result == 0) {
        m_LastStatus = (m_FileSize != 0 && m_BytesDone < m_FileSize) ? culsReceiving : culsIdle;
        m_LastError = culeNone;
        status = m_LastStatus;
        error = m_LastError;
    }
    return result;
}

double ZelFWDLCtrl::GetNextPollSecond() const {
    return m_bPolled ? m_LastPollTime + static_cast<double>(m_PollInterval) / 1000.0 : -1.0;
}

ZelFWResult ZelFWDLCtrl::Close() {
    SettleBlocks();
    EndBlockStreaming();
    if (CloseFile()) {
        m_EndTime = ZelFWNowDateTime();
        const bool success = JudgeSuccess(0);
        m_bSucceeded = success;
        // NOLINTNEXTLINE(clang-analyzer-optin.cplusplus.VirtualCall): as in ReportEnd
        UpdateModInfoDLEnd(m_pModule, success);
        if (!m_bAborted) {
            ReportEnd(success);
        }
    }
    m_bClosed = true;
    return 0;
}

bool ZelFWDLCtrl::LoadFinished() {
    if (m_hFile < 0 || m_FileSize == 0 || m_BytesDone != m_FileSize || m_lResult < 0 ||
        m_LastError != culeNone) {
        return false;
    }
    // The worker may not have polled since the flash ended: ask the module, not the last answer.
    m_bPolled = false;
    eCULoadStatus status = culsIdle;
    eCULoadError error = culeNone;
    return ReadStat(status, error) >= 0 && status == culsIdle && error == culeNone;
}

void ZelFWDLCtrl::StartPause(double seconds) {
    m_PauseUntil = seconds > 0.0 ? MonotonicSeconds() + seconds : -1.0;
}

void ZelFWDLCtrl::WaitOutPause() {
    const double left = m_PauseUntil - MonotonicSeconds();
    if (left > 0.0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(left));
    }
    m_PauseUntil = -1.0;
}

ZelFWResult ZelFWDLCtrl::Abort() {
    // The cancel may arrive after the loader finished flashing: the module then runs the new firmware,
    // and resetting the loader would stop nothing. Calling such a unit cancelled would misreport the
    // module, so it ends as a finished one, judged (and later verified) like any other.
    // Whatever is still on its way arrives before the loader is asked or reset, and counts.
    SettleBlocks();
    if (LoadFinished()) {
        return Close();
    }
    std::string reply;
    const ZelFWResult result = Command(m_pModule, "LOAD:RSET", reply, ZELFW_E_LOAD_RSET);
    m_bAborted = true;
    ReportAbort();
    const ZelFWResult closed = Close();
    return result < 0 ? result : closed;
}

std::string ZelFWDLCtrl::GetMTDID() const {
    return m_ModuleID;
}

const double& ZelFWDLCtrl::GetTimeConsumed() {
    m_TimeConsumed = (m_hFile < 0 ? m_EndTime : ZelFWNowDateTime()) - m_StartTime;
    return m_TimeConsumed;
}

std::int32_t ZelFWDLCtrl::UpdateModInfoDLStart(ZelFWModule* module) {
    if (module == nullptr) {
        return dlmodinfo::kLocked;
    }
    if ((module->ModInfo & dlmodinfo::kLocked) != 0) {
        return module->ModInfo;
    }
    module->ModInfo |= ModInfoBitsFor(m_FileSystem, m_FileType).Started;
    return module->ModInfo;
}

std::int32_t ZelFWDLCtrl::UpdateModInfoDLEnd(ZelFWModule* module, bool success) {
    if (module == nullptr) {
        return dlmodinfo::kLocked;
    }
    if ((module->ModInfo & dlmodinfo::kLocked) != 0) {
        return module->ModInfo;
    }
    const ModInfoBits bits = ModInfoBitsFor(m_FileSystem, m_FileType);
    if (success) {
        module->ModInfo |= bits.Ended | bits.Succeeded;
    } else if (m_bAborted) {
        module->ModInfo |= bits.Aborted;
    } else {
        module->ModInfo |= bits.Ended;
    }
    return module->ModInfo;
}

// ---------------------------------------------------------------------------------------------------
// ZelFWDLCtrlCAN

ZelFWDLCtrlCAN::ZelFWDLCtrlCAN(ZelFWModule* slave, ZelFWModule* accessPoint, const std::string& fileName,
                               int blockSize)
    : ZelFWDLCtrl(slave, fileName, blockSize), m_pCAP(accessPoint) {
    // A slave's resident system is not loadable; what is replaced is always its main system.
    if (slave != nullptr) {
        slave->GetMainRev(m_CurRev, false);
        slave->GetMainBuild(m_CurBuild, false);
    }
}

TDLPhase ZelFWDLCtrlCAN::GetOpeningPhase() const {
    ZelFWModule* slave = m_bSwapped ? m_pCAP : m_pModule;
    return slave != nullptr && !slave->GetIsBootModule() ? dlpTransferring : dlpSending;
}

TDLPhase ZelFWDLCtrlCAN::GetClosingPhase() const {
    return m_bSwapped ? dlpTransferring : dlpDone;
}

double ZelFWDLCtrlCAN::GetPauseSecondsAhead() const {
    if (m_PauseSeconds < 0.0) {
        // Read when the unit runs, as the pauses themselves are.
        m_PauseSeconds = CanPauseSeconds();
    }
    const double left = std::max(m_PauseUntil - MonotonicSeconds(), 0.0);
    if (m_bOpening) {
        return left + m_PauseSeconds;
    }
    if (m_bSwapped) {
        return m_PauseSeconds;
    }
    if (m_bClosing) {
        return left;
    }
    if (m_bClosed || GetIsOpen()) {
        return 0.0;
    }
    // Not opened yet: the switch into the update mode and the one back.
    return GetOpeningPhase() == dlpTransferring ? 2 * m_PauseSeconds : m_PauseSeconds;
}

ZelFWDLCtrlCAN::~ZelFWDLCtrlCAN() {
    ZelFWDLCtrlCAN::Close();
}

int ZelFWDLCtrlCAN::CanWaitMs() {
    std::string text;
    int value = zelfwini::kDefCanWaitXFER;
    ZelFWConfig* config = nullptr;
    try {
        config = ZelFWConfig::Instance();
    } catch (...) {
        // No settings file: the default pause.
    }
    if (config != nullptr &&
        config->ReadIniString(zelfwini::kSecGeneral, zelfwini::kKeyCanWaitXFER, text) >= 0) {
        char* end = nullptr;
        errno = 0;
        const long v = std::strtol(text.c_str(), &end, 10);
        if (end != text.c_str() && *end == '\0' && errno == 0 && v <= 600000 && v >= -600000) {
            value = static_cast<int>(v);
        }
    }
    return value;
}

double ZelFWDLCtrlCAN::CanPauseSeconds() {
    const int ms = CanWaitMs();
    return ms > 0 ? (ms / 100 + 1) * 0.1 : 0.0;
}

ZelFWResult ZelFWDLCtrlCAN::BeginOpen() {
    m_StartTime = ZelFWNowDateTime();
    ZelFWResult result = OpenFile();
    if (result < 0) {
        return result;
    }
    ZelFWModule* slave = m_pModule;
    if (slave == nullptr || m_pCAP == nullptr) {
        return ZELFW_E_MODULE_BROKEN;
    }
    bool has = false;
    std::string type;
    std::string serial;
    result = m_pCAP->HasBootModule(has, type, serial, true);
    const std::string slaveID = slave->GetModuleID();
    if (!slave->GetIsBootModule()) {
        if (result >= 0 && has) {
            result = ZELFW_E_CAN_OTHER_IN_UPDATE;
        }
        if (result >= 0) {
            if (ZelFWReporter* report = OpenReport()) {
                report->Report("Transferring " + slaveID + " to update mode");
            }
            std::string reply;
            result = Command(slave, "XFER", reply, ZELFW_E_CAN_XFER, false);
            // The slave restarts in its update mode behind the access point meanwhile; the pause is kept
            // whatever the command gave, so a slave that took it all the same has restarted before
            // anything else is asked of the access point.
            m_bOpening = true;
            m_OpeningResult = result;
            StartPause(CanPauseSeconds());
            return m_PauseUntil >= 0.0 ? 0 : FinishOpen();
        }
    } else if (result >= 0 && !has) {
        result = ZELFW_E_CAN_NONE_IN_UPDATE;
    }
    return result < 0 ? result : FinishOpen();
}

ZelFWResult ZelFWDLCtrlCAN::FinishOpen() {
    m_bOpening = false;
    m_PauseUntil = -1.0;
    ZelFWResult result = m_OpeningResult;
    if (result >= 0) {
        std::string reply;
        result = Command(m_pCAP, "LOAD:RSET", reply, ZELFW_E_LOAD_RSET);
    }
    if (result >= 0) {
        UpdateModInfoDLStart(m_pModule);
        // From here on blocks and status queries go to the access point's loader.
        std::swap(m_pModule, m_pCAP);
        m_bSwapped = true;
        ReportStart();
    }
    return result;
}

void ZelFWDLCtrlCAN::CompleteOpening() {
    if (m_bOpening) {
        WaitOutPause();
        FinishOpen();
    }
}

ZelFWResult ZelFWDLCtrlCAN::Open() {
    m_OpeningResult = 0;
    const ZelFWResult result = BeginOpen();
    if (!m_bOpening) {
        return result;
    }
    WaitOutPause();
    return FinishOpen();
}

ZelFWResult ZelFWDLCtrlCAN::WriteBlock(unsigned long& accepted) {
    accepted = 0;
    if (!m_bAborted && !GetIsOpen()) {
        m_OpeningResult = 0;
        const ZelFWResult result = BeginOpen();
        if (result < 0 || m_bOpening) {
            // Nothing to send before the pause is over; the worker steps the unit again then.
            return result;
        }
    } else if (m_bOpening) {
        if (MonotonicSeconds() < m_PauseUntil) {
            return 0;
        }
        const ZelFWResult result = FinishOpen();
        if (result < 0) {
            return result;
        }
    }
    return ZelFWDLCtrl::WriteBlock(accepted);
}

ZelFWResult ZelFWDLCtrlCAN::Abort() {
    // An abort in the pause after "XFER" finds the slave restarting into its update mode: the access
    // point's loader is reset and the slave switched back as after any other step.
    CompleteOpening();
    return ZelFWDLCtrl::Abort();
}

ZelFWResult ZelFWDLCtrlCAN::BeginClose() {
    CompleteOpening();
    // The slave's last blocks reach it before the access point switches it back.
    SettleBlocks();
    if (m_bClosing || !GetIsOpen()) {
        return m_bClosing ? m_ClosingResult : 0;
    }
    m_bClosing = true;
    m_EndTime = ZelFWNowDateTime();
    ZelFWResult result = 0;
    if (m_bSwapped) {
        std::swap(m_pModule, m_pCAP);
        m_bSwapped = false;
        if (m_pCAP != nullptr && m_pCAP->GetIsConnected()) {
            if (ZelFWReporter* report = OpenReport()) {
                report->Report("Transferring " + m_ModuleID + " to main");
            }
            std::string reply;
            result = Command(m_pCAP, "LOAD:BXFR", reply, ZELFW_E_CAN_BXFR);
            if (result >= 0) {
                StartPause(CanPauseSeconds());
            }
        } else {
            result = ZELFW_E_CAN_BXFR;
        }
        if (result < 0) {
            // The close reports its own failure, whoever closes (the worker, an abort, the end).
            if (ZelFWReporter* report = OpenReport()) {
                report->ReportError(m_ModuleID, result);
            }
        }
    }
    m_ClosingResult = result;
    return result;
}

ZelFWResult ZelFWDLCtrlCAN::Close() {
    ZelFWResult result = 0;
    if (GetIsOpen()) {
        result = BeginClose();
        EndBlockStreaming();
        WaitOutPause();
        m_bClosing = false;
        CloseFile();
        const bool success = JudgeSuccess(result);
        m_bSucceeded = success;
        UpdateModInfoDLEnd(m_pModule, success);
        if (!m_bAborted) {
            ReportEnd(success);
        }
    }
    m_bClosed = true;
    return result;
}

// ---------------------------------------------------------------------------------------------------
// ZelFWDLCtrlTessaro

ZelFWDLCtrlTessaro::ZelFWDLCtrlTessaro(ZelFWModule* module, const std::string& fileName, int blockSize)
    : ZelFWDLCtrl(module, fileName, blockSize) {
    if (m_BlockSize >= 3) {
        m_BlockSize -= m_BlockSize % 3;
    }
    m_CurRev.clear();
    m_CurBuild.clear();
    ZelFWResult result = ZELFW_E_MODULE_BROKEN;
    if (module != nullptr) {
        bool has = false;
        result = module->HasTessaro(kStepTimeoutMs, has, true);
        if (result >= 0) {
            bool ok = false;
            result = module->TessaroID(kStepTimeoutMs, m_TessaroID, true, ok);
            if (result >= 0) {
                result = module->TessaroRevision(kStepTimeoutMs, m_CurRev, true, ok);
            }
        }
    }
    if (result < 0) {
        // Nothing can be sent to a control module that does not answer: the unit starts out aborted,
        // and the worker ends it with this failure.
        m_lResult = result;
        ZelFWDLCtrlTessaro::Abort();
    }
}

ZelFWDLCtrlTessaro::~ZelFWDLCtrlTessaro() {
    ZelFWDLCtrlTessaro::Close();
}

int ZelFWDLCtrlTessaro::FinishTimeoutMs(std::uint32_t fileSize) {
    return static_cast<int>(fileSize / 65536U) * 1500 + 3000;
}

std::string ZelFWDLCtrlTessaro::GetBlockCommandText() const {
    return "FILE:DATA \"*UPDATE*\",\"9010\" with ~EVN 9000,3,11";
}

std::string ZelFWDLCtrlTessaro::GetMTDID() const {
    // Without an answer from the control module its report lines name the module it is reached through,
    // rather than nothing.
    return m_TessaroID.empty() ? m_ModuleID : m_TessaroID;
}

ZelFWResult ZelFWDLCtrlTessaro::Open() {
    m_StartTime = ZelFWNowDateTime();
    ZelFWResult result = OpenFile();
    if (result < 0) {
        return result;
    }
    if (m_pModule == nullptr) {
        return ZELFW_E_MODULE_BROKEN;
    }
    if (ZelFWReporter* report = OpenReport()) {
        report->Report("Transferring " + m_TessaroID + " to update mode");
    }
    bool ok = false;
    result = m_pModule->TessaroPrepareUpdate(kStepTimeoutMs, BaseName(m_FileName), m_FileSize, ok);
    m_LastTessaroError = m_pModule->GetLastTessaroError();
    if (result >= 0 && !ok) {
        result = ZELFW_E_CM_PREPARE;
    }
    if (result >= 0) {
        UpdateModInfoDLStart(m_pModule);
        ReportStart();
    }
    return result;
}

ZelFWResult ZelFWDLCtrlTessaro::WriteBlock(unsigned long& accepted) {
    accepted = 0;
    std::uint32_t n = 0;
    ZelFWResult result = ReadBlock(n);
    if (result < 0 || n == 0) {
        return result;
    }
    if (m_bSimulate) {
        m_BytesRead += n;
        NoteAccepted(n);
        accepted = n;
        m_LastTessaroError = m_pModule != nullptr ? m_pModule->GetLastTessaroError() : 0;
        return 0;
    }
    if (m_pModule == nullptr) {
        return ZELFW_E_MODULE_BROKEN;
    }
    sRC rc;
    int sent = 0;
    const bool ok =
        m_pModule->DownLoadTessaroBytes(kBlockTimeoutMs, m_Block.data(), static_cast<int>(n), rc, sent);
    m_LastTessaroError = m_pModule->GetLastTessaroError();
    if (rc.Result < 0) {
        m_BytesRead += n;
        return rc.Result;
    }
    if (!ok) {
        // The pieces the control module confirmed are in its image; only the rest of the block is read
        // and sent again by a later step (sending them twice would give it more than announced).
        const auto taken = static_cast<std::uint32_t>(std::clamp(sent, 0, static_cast<int>(n)));
        m_BytesRead += taken;
        NoteAccepted(taken);
        accepted = taken;
        return ZELFW_E_CM_BLOCK;
    }
    m_BytesRead += n;
    NoteAccepted(n);
    accepted = n;
    return 0;
}

ZelFWResult ZelFWDLCtrlTessaro::ReadStat(eCULoadStatus& status, eCULoadError& error) {
    if (m_LastTessaroError != 0) {
        m_LastStatus = culsHalted;
        m_LastError = static_cast<eCULoadError>(m_LastTessaroError);
    } else {
        m_LastStatus = m_BytesDone == m_FileSize ? culsIdle : culsReceiving;
        m_LastError = culeNone;
    }
    status = m_LastStatus;
    error = m_LastError;
    return 0;
}

ZelFWResult ZelFWDLCtrlTessaro::Abort() {
    ZelFWResult result = 0;
    if (m_pModule != nullptr) {
        bool ok = false;
        result = m_pModule->TessaroAbortUpdate(kStepTimeoutMs, ok);
        if (result >= 0 && !ok) {
            result = ZELFW_E_CM_ABORT;
        }
    }
    ReportAbort();
    m_bAborted = true;
    const ZelFWResult closed = ZelFWDLCtrlTessaro::Close();
    return result < 0 ? result : closed;
}

ZelFWResult ZelFWDLCtrlTessaro::Close() {
    ZelFWResult result = 0;
    if (m_hFile >= 0 && m_pModule != nullptr) {
        m_LastTessaroError = m_pModule->GetLastTessaroError();
        ZelFWReporter* report = OpenReport();
        ZelFWResult finish = 0;
        if (m_LastTessaroError == 0) {
            if (report != nullptr) {
                report->Report("Verifying firmware of " + m_TessaroID);
            }
            bool ok = false;
            finish = m_pModule->TessaroFinishUpdate(FinishTimeoutMs(m_FileSize), ok);
            if (finish >= 0 && !ok) {
                finish = ZELFW_E_CM_FINISH;
            }
        }
        if (report != nullptr) {
            report->Report("Transferring " + m_TessaroID + " to main");
        }
        bool ok = false;
        ZelFWResult reboot = m_pModule->TessaroReboot(kStepTimeoutMs, ok);
        if (reboot >= 0 && !ok) {
            reboot = ZELFW_E_CM_REBOOT;
        }
        result = finish < 0 ? finish : (reboot < 0 ? reboot : 0);
        m_LastTessaroError = m_pModule->GetLastTessaroError();
        if (m_LastTessaroError != 0) {
            m_LastError = static_cast<eCULoadError>(m_LastTessaroError);
        }
    }
    if (CloseFile()) {
        const bool success = JudgeSuccess(result);
        m_bSucceeded = success;
        UpdateModInfoDLEnd(m_pModule, success);
        if (ZelFWReporter* report = OpenReport()) {
            if (result < 0) {
                // NOLINTNEXTLINE(clang-analyzer-optin.cplusplus.VirtualCall): as in ReportEnd
                report->ReportError(GetMTDID(), result);
            }
            if (!m_bAborted) {
                ReportEnd(success);
            }
        }
        m_EndTime = ZelFWNowDateTime();
    }
    m_bClosed = true;
    return result;
}
