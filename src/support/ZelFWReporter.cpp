/*
 * Writes the update report, one time-stamped line per event, and shows messages to the user as a
 * box or a console line. The report methods format their text and pass it to Report(), which
 * appends it to the file that Init() or OpenReportFile() opened and locked; before that, Report()
 * returns an error. A shared mutex guards the descriptor, the file name and the last open error:
 * writers and getters share it, while opening and closing take it alone. The message methods go
 * through ShowBox(), which picks console, direct box or TSyncMessage by UI and thread.
 */
#include "support/ZelFWReporter.hpp"

#include "support/ZelFWMessages.hpp"
#include "support/ZelFWSupportPackage.hpp"

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <locale.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

ZelFWReporter* ZelFWReporter::m_pInstance = nullptr;
// Its destructor deletes the reporter when the program's static objects are destroyed.
ZelFWReporterDestroyer ZelFWReporter::m_Destroyer;

namespace {

// Covers the test and the creation in Instance(), so that two threads calling it first still get
// one reporter.
std::mutex g_InstanceMutex;

// The user's date and time format, as the locale settings give it; an unambiguous ISO form where the
// user has chosen none.
class DateTimeFormat {
public:
    DateTimeFormat() {
        const char* name = nullptr;
        // The order is the POSIX precedence: LC_ALL overrides LC_TIME, which overrides LANG. A
        // variable set to an empty text counts as not set.
        for (const char* var : {"LC_ALL", "LC_TIME", "LANG"}) {
            const char* v = std::getenv(var); // NOLINT(concurrency-mt-unsafe): read once, never set
            if (v != nullptr && *v != '\0') {
                name = v;
                break;
            }
        }
        const std::string n = name != nullptr ? name : "";
        // "C", "POSIX" and names such as "C.UTF-8" express no choice of the user. They leave
        // m_Locale null, as does a name for which newlocale fails, and Now() then uses the ISO
        // form.
        if (!n.empty() && n != "C" && n != "POSIX" && n.rfind("C.", 0) != 0) {
            m_Locale = ::newlocale(LC_TIME_MASK, n.c_str(), nullptr);
        }
    }
    ~DateTimeFormat() {
        if (m_Locale != nullptr) {
            ::freelocale(m_Locale);
        }
    }
    // A copy would free the same locale a second time.
    DateTimeFormat(const DateTimeFormat&) = delete;
    DateTimeFormat& operator=(const DateTimeFormat&) = delete;

    [[nodiscard]] std::string Now() const {
        const std::time_t t = std::time(nullptr);
        std::tm tm{};
        ::localtime_r(&t, &tm);
        char buf[128];
        std::size_t n = 0;
        if (m_Locale != nullptr) {
            n = ::strftime_l(buf, sizeof buf, "%x %X", &tm, m_Locale);
        }
        // strftime_l returns 0 when the text does not fit the buffer or is empty, so the ISO form
        // also serves as the fallback for a locale that yields nothing.
        if (n == 0) {
            n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
        }
        return std::string(buf, n);
    }

private:
    locale_t m_Locale = nullptr;
};

// Created at the first call, which C++ makes thread-safe. The locale variables are therefore read
// once, and later changes to them have no effect on the report.
const DateTimeFormat& Format() {
    static const DateTimeFormat format;
    return format;
}

// Texts from outside (file names, module identifiers, what an instrument sent) must not be able to end
// a report line and forge the next one: control characters are written escaped. The tab is kept only
// where the report itself puts it between the fields of a line.
std::string Escaped(const std::string& text, bool keepTab) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable.
        if ((c >= 0x20 && c != 0x7F) || (c == '\t' && keepTab)) {
            out.push_back(ch);
            continue;
        }
        switch (c) {
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default: {
            static constexpr char kHex[] = "0123456789abcdef";
            // Two hex digits, high half first: the byte 0x1B becomes \x1b.
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
        }
    }
    return out;
}

// For a single value inside a line: a tab is escaped too, since it would look like a field
// separator. Report() escapes the finished line again, which changes nothing here because the
// escapes consist of printable characters.
std::string Field(const std::string& text) {
    return Escaped(text, false);
}

std::string RevisionText(const std::string& rev) {
    return rev.empty() ? "?" : Field(rev);
}

// Puts the build in brackets unless it already starts with one: "42" becomes "[42]", "[42]" stays,
// and an empty build stays empty instead of becoming "[]".
std::string BuildText(const std::string& build) {
    if (build.empty() || build.front() == '[') {
        return Field(build);
    }
    return "[" + Field(build) + "]";
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// TSyncMessage

TSyncMessage::TSyncMessage(std::string text, std::string caption, TMsgDlgType type, TMsgDlgButtons buttons)
    : m_Text(std::move(text)), m_Caption(std::move(caption)), m_Type(type), m_Buttons(buttons),
      m_Thread([this] { Execute(); }) {}

// Destroying a std::thread that is still joinable ends the program, so an object nobody waited for
// is joined here. The join also keeps the members alive while Execute() uses them.
TSyncMessage::~TSyncMessage() {
    if (m_Thread.joinable()) {
        m_Thread.join();
    }
}

// Runs on the object's own thread and hands the dialog to the dispatcher. Without a dispatcher no
// dialog is shown and m_Result keeps its initial value.
void TSyncMessage::Execute() {
    if (ZelFWMainThreadDispatcher* dispatcher = ZelFWGetMainThreadDispatcher()) {
        dispatcher->Synchronize([this] { m_Result = MessageDialog(m_Text, m_Caption, m_Type, m_Buttons); });
    }
}

// Blocks until Execute() has returned. A repeated call finds the thread already joined and returns
// the stored result at once.
int TSyncMessage::WaitFor() {
    if (m_Thread.joinable()) {
        m_Thread.join();
    }
    return m_Result;
}

// ---------------------------------------------------------------------------------------------------
// ZelFWReporter

ZelFWReporterDestroyer::~ZelFWReporterDestroyer() {
    delete m_pReporter;
    ZelFWReporter::m_pInstance = nullptr;
}

ZelFWReporter* ZelFWReporter::Instance() {
    std::lock_guard lock(g_InstanceMutex);
    if (m_pInstance == nullptr) {
        m_pInstance = new ZelFWReporter();
        // Ownership passes to the destroyer; callers of Instance() must not delete the pointer.
        m_Destroyer.SetReporter(m_pInstance);
    }
    return m_pInstance;
}

ZelFWReporter::~ZelFWReporter() {
    std::unique_lock lock(m_FileMutex);
    CloseLocked();
}

// The caller must hold m_FileMutex exclusively; taking it here again would deadlock. Calling it
// with no report open does nothing.
ZelFWResult ZelFWReporter::CloseLocked() {
    if (m_hReport >= 0) {
        ::close(m_hReport); // also releases the lock
        m_hReport = -1;
    }
    return ZELFW_S_OK;
}

ZelFWResult ZelFWReporter::Init(const std::string& fileName) {
    // Needed because OpenReportFile() keeps a report that is already open and returns success
    // without looking at the new name.
    CloseReportFile();
    const ZelFWResult rc = OpenReportFile(fileName);
    // The name is stored only after a successful open. After a failure GetReportFName() still
    // gives the earlier name, although that report is closed.
    if (!ZelFWFailed(rc)) {
        std::unique_lock lock(m_FileMutex);
        m_ReportFName = fileName;
    }
    return rc;
}

ZelFWResult ZelFWReporter::OpenReportFile(const std::string& fileName) {
    std::unique_lock lock(m_FileMutex);
    if (m_hReport >= 0) {
        return ZELFW_S_OK;
    }
    // Records the reason for GetOpenError() and passes the code through. It writes m_OpenError, so
    // it may run only while the exclusive lock above is held.
    const auto fail = [this, &fileName](ZelFWResult code, const std::string& why) {
        m_OpenError = "report " + fileName + ": " + why;
        return code;
    };
    // Appending makes every line one atomic write at the end, whichever thread writes it. Not blocking:
    // a FIFO in the report's place must not stop the program.
    const int fd =
        ::open(fileName.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
    if (fd < 0) {
        // Saved at once, because later library calls may change errno.
        const int err = errno;
        char buf[256];
        return fail(ZelFWSystemError(err), strerror_r(err, buf, sizeof buf));
    }
    struct stat fst {};
    // Asks the opened descriptor, not the path, so the answer is about the very file that would be
    // written.
    if (::fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode)) {
        ::close(fd);
        return fail(ZELFW_E_REPORT_EXCLUSIVE, "not a regular file");
    }
    // Other writers are kept out by an exclusive lock: a second program instance cannot open the same
    // report.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return fail(ZELFW_E_REPORT_EXCLUSIVE,
                    "locked by another program: another update is running on this application directory, or "
                    "MliftGUI has the report open");
    }
    // Set only after all checks have passed, so a descriptor in m_hReport is a regular file that
    // holds the lock. Each failing path before this closes fd itself.
    m_hReport = fd;
    m_OpenError.clear();
    return ZELFW_S_OK;
}

std::string ZelFWReporter::GetOpenError() const {
    std::shared_lock lock(m_FileMutex);
    return m_OpenError;
}

ZelFWResult ZelFWReporter::CloseReportFile() {
    std::unique_lock lock(m_FileMutex);
    return CloseLocked();
}

std::string ZelFWReporter::GetReportFName() const {
    std::shared_lock lock(m_FileMutex);
    return m_ReportFName;
}

bool ZelFWReporter::GetIsReportOpen() const {
    std::shared_lock lock(m_FileMutex);
    return m_hReport >= 0;
}

ZelFWResult ZelFWReporter::Report(const std::string& text) {
    std::string line;
    line.reserve(text.size() + 40);
    // The line is the time in brackets, a tab, the escaped text and CR LF. It is built before the
    // lock is taken, so lines from several threads may land slightly out of time order.
    line.append("[").append(Format().Now()).append("]\t").append(Escaped(text, true)).append("\r\n");

    // Shared is enough: writers may run side by side, while closing needs the exclusive lock and
    // so cannot take the descriptor away during a write.
    std::shared_lock lock(m_FileMutex);
    if (m_hReport < 0) {
        return ZELFW_E_REPORT_WRITE;
    }
    ssize_t n = 0;
    do {
        n = ::write(m_hReport, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    // A line not written in full is the report's own failure, whether the system refused all of it
    // (full disk, file size limit) or only its end.
    return n >= 0 && static_cast<std::size_t>(n) == line.size() ? ZELFW_S_OK : ZELFW_E_REPORT_WRITE;
}

ZelFWResult ZelFWReporter::ReportDLStart(const std::string& ident, const std::string& system,
                                         const std::string& file, const std::string& curRev,
                                         const std::string& curBuild, const std::string& fileRev,
                                         const std::string& fileBuild) {
    // The message takes the system before the module, the reverse of the parameter order. An empty
    // revision is shown as "?".
    return Report(ZelFWFormatMessage(msgUpdateStarted,
                                     {Field(system), Field(ident), RevisionText(curRev), BuildText(curBuild),
                                      RevisionText(fileRev), BuildText(fileBuild), Field(file)}));
}

// Takes the same list as ReportDLStart(), but only the system, the module and the outcome reach
// the line.
ZelFWResult ZelFWReporter::ReportDLEnd(const std::string& ident, const std::string& system,
                                       const std::string&, const std::string&, const std::string&,
                                       const std::string&, const std::string&, bool success) {
    return Report(
        ZelFWFormatMessage(success ? msgUpdateSucceeded : msgUpdateFailed, {Field(system), Field(ident)}));
}

ZelFWResult ZelFWReporter::ReportDLAbort(const std::string& ident, const std::string& system,
                                         const std::string&, const std::string&, const std::string&,
                                         const std::string&, const std::string&) {
    return Report(ZelFWFormatMessage(msgUpdateCanceled, {Field(system), Field(ident)}));
}

// A code that is no failure writes nothing and returns success, so callers can pass any result
// without testing it first. Otherwise the return value tells whether the line was written, not
// what the code was.
ZelFWResult ZelFWReporter::ReportError(const std::string& module, ZelFWResult code) {
    if (!ZelFWFailed(code)) {
        return ZELFW_S_OK;
    }
    std::string text;
    ErrorText(code, text);
    return Report(ZelFWFormatMessage(msgModuleError, {Field(module), Field(text)}));
}

ZelFWResult ZelFWReporter::ReportStatusError(const std::string& module, eCULoadError error) {
    if (error == culeNone) {
        return ZELFW_S_OK;
    }
    return Report(ZelFWFormatMessage(msgModuleFailedWith, {Field(module), ZelFWLoadErrorText(error)}));
}

// Leaves text as it was for a code that is no failure, so callers start with an empty string.
ZelFWResult ZelFWReporter::ErrorText(ZelFWResult code, std::string& text) {
    if (ZelFWFailed(code)) {
        text = ZelFWCodeText(code);
    }
    return ZELFW_S_OK;
}

std::string ZelFWReporter::WarningText(const std::string& text, TReportWarning warning) {
    switch (warning) {
    case rwResidentSystem:
        return ZelFWFormatMessage(msgWarnResident, {text});
    case rwCannotUpdate:
        return ZelFWFormatMessage(msgWarnCannotUpdate, {text});
    case rwNoFirmware:
        return ZelFWFormatMessage(msgWarnNoFirmware, {text});
    // An unlisted warning kind gives an empty text.
    default:
        return {};
    }
}

int ZelFWReporter::ShowBox(const std::string& text, TMsgDlgType type, int captionId) const {
    // Without a UI, or from a worker when nobody can carry the box to the main thread, the box becomes
    // a line: a worker must never touch the user interface itself.
    if (m_bConsole || ZelFWGetUIProvider() == nullptr) {
        ZelFWConsoleLine(text);
        return mrNone;
    }
    const std::string caption(ZelFWMessageText(captionId));
    // The main thread shows the box directly. If it waited in TSyncMessage instead, it would block
    // the very thread the dispatcher needs for the dialog.
    if (ZelFWIsMainThread()) {
        return MessageDialog(text, caption, type, {mbOK});
    }
    if (ZelFWGetMainThreadDispatcher() == nullptr) {
        ZelFWConsoleLine(text);
        return mrNone;
    }
    // On a worker thread: the constructor starts the helper thread, and WaitFor() holds this
    // worker until that thread has finished.
    TSyncMessage message(text, caption, type, {mbOK});
    return message.WaitFor();
}

ZelFWResult ZelFWReporter::ErrorMessage(const std::string& text) {
    ShowBox(text, mtError, msgCaptionError);
    return ZELFW_S_OK;
}

ZelFWResult ZelFWReporter::WarningMessage(const std::string& text) {
    ShowBox(text, mtWarning, msgCaptionWarning);
    return ZELFW_S_OK;
}

// Unlike ReportError(), this shows the box even for a code that is no failure, with the error part
// of the message empty.
ZelFWResult ZelFWReporter::ErrorMessageForModule(const std::string& module, ZelFWResult code) {
    std::string text;
    ErrorText(code, text);
    ShowBox(ZelFWFormatMessage(msgModuleError, {module, text}), mtError, msgCaptionError);
    return ZELFW_S_OK;
}

ZelFWResult ZelFWReporter::Warning(const std::string& text, TReportWarning warning) {
    ShowBox(WarningText(text, warning), mtWarning, msgCaptionWarning);
    return ZELFW_S_OK;
}
