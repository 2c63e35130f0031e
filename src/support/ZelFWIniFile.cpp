#include "support/ZelFWIniFile.hpp"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr std::string_view kBlanks = " \t";

std::string_view Trim(std::string_view s) {
    const std::size_t b = s.find_first_not_of(kBlanks);
    if (b == std::string_view::npos) {
        return {};
    }
    const std::size_t e = s.find_last_not_of(kBlanks);
    return s.substr(b, e - b + 1);
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto ca = static_cast<unsigned char>(a[i]);
        const auto cb = static_cast<unsigned char>(b[i]);
        if (ca != cb && std::tolower(ca) != std::tolower(cb)) {
            return false;
        }
    }
    return true;
}

// The name of a section line, or nothing for any other line.
std::optional<std::string_view> SectionName(std::string_view line) {
    const std::string_view t = Trim(line);
    if (t.empty() || t.front() != '[') {
        return std::nullopt;
    }
    const std::size_t close = t.find(']');
    return Trim(t.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
}

// The key of an entry line, or nothing for blank and comment lines. A line without "=" is a key
// without value, as the profile functions read it; a line with an empty name ("=x") is no key.
std::optional<std::string_view> KeyName(std::string_view line) {
    const std::string_view t = Trim(line);
    if (t.empty() || t.front() == ';' || t.front() == '[') {
        return std::nullopt;
    }
    const std::string_view name = Trim(t.substr(0, t.find('=')));
    if (name.empty()) {
        return std::nullopt;
    }
    return name;
}

std::string ValueOf(std::string_view line) {
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
        return {};
    }
    std::string_view v = Trim(line.substr(eq + 1));
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        v = v.substr(1, v.size() - 2);
    }
    return std::string(v);
}

bool HasLineBreakOrNul(std::string_view s) {
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Names and values are checked after their blanks are trimmed, as the profile functions trim them.
void CheckSection(std::string_view section) {
    if (section.empty() || HasLineBreakOrNul(section) || section.find(']') != std::string_view::npos) {
        throw ZelFWIniError("invalid section name", EINVAL);
    }
}

void CheckKey(std::string_view key) {
    if (key.empty() || HasLineBreakOrNul(key) || key.find('=') != std::string_view::npos ||
        key.front() == '[' || key.front() == ';') {
        throw ZelFWIniError("invalid key name", EINVAL);
    }
}

void CheckValue(std::string_view value) {
    if (HasLineBreakOrNul(value)) {
        throw ZelFWIniError("invalid value", EINVAL);
    }
}

[[noreturn]] void ThrowErrno(const std::string& what, int err) {
    char buf[256];
    throw ZelFWIniError(what + ": " + strerror_r(err, buf, sizeof buf), err);
}

mode_t DefaultFileMode() {
    // The process umask, read without changing it (umask() would race with other threads).
    mode_t mask = 022;
    if (FILE* f = std::fopen("/proc/self/status", "re")) {
        char line[256];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            constexpr std::string_view kKey = "Umask:";
            if (std::string_view(line).substr(0, kKey.size()) == kKey) {
                char* end = nullptr;
                const unsigned long m = std::strtoul(line + kKey.size(), &end, 8);
                if (end != line + kKey.size()) {
                    mask = static_cast<mode_t>(m & 0777);
                }
                break;
            }
        }
        std::fclose(f);
    }
    return 0666 & ~mask;
}

void WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw errno;
        }
        if (n == 0) {
            throw ENOSPC;
        }
        done += static_cast<std::size_t>(n);
    }
}

// An exclusive lock on the settings file's directory (the file itself is replaced by every write, so it
// cannot carry the lock). A holder that does not let go within a few seconds fails the change: going
// on without the lock could silently undo the other process's change.
class DirectoryLock {
public:
    explicit DirectoryLock(const std::string& fileName) {
        std::string target = fileName;
        if (char* real = ::realpath(fileName.c_str(), nullptr)) {
            target = real;
            std::free(real);
        }
        const std::size_t slash = target.rfind('/');
        const std::string dir =
            slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
        m_Fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (m_Fd < 0) {
            ThrowErrno("cannot lock " + fileName, errno);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (::flock(m_Fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            if ((err != EWOULDBLOCK && err != EINTR) || std::chrono::steady_clock::now() >= deadline) {
                ::close(m_Fd);
                ThrowErrno("cannot lock " + fileName, err);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    ~DirectoryLock() {
        if (m_Fd >= 0) {
            ::close(m_Fd); // releases the lock
        }
    }
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

private:
    int m_Fd = -1;
};

} // namespace

// ---------------------------------------------------------------------------------------------------
// ZelFWIniDocument

ZelFWIniDocument ZelFWIniDocument::Parse(std::string_view text) {
    ZelFWIniDocument doc;
    // Changed files keep the line ends they had.
    const std::size_t firstBreak = text.find('\n');
    if (firstBreak != std::string_view::npos && firstBreak > 0 && text[firstBreak - 1] == '\r') {
        doc.m_LineEnd = "\r\n";
    }
    std::size_t from = 0;
    while (from < text.size()) {
        const std::size_t lf = text.find('\n', from);
        const std::size_t end = lf == std::string_view::npos ? text.size() : lf;
        std::string_view line = text.substr(from, end - from);
        // Every carriage return at a line's end goes: one kept would become part of the line and turn
        // into a different line once the file is written with its own line ends and read again.
        while (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        doc.m_Lines.emplace_back(line);
        if (lf == std::string_view::npos) {
            break;
        }
        from = lf + 1;
    }
    return doc;
}

std::string ZelFWIniDocument::Serialize() const {
    std::string out;
    std::size_t size = 0;
    for (const auto& l : m_Lines) {
        size += l.size() + m_LineEnd.size();
    }
    out.reserve(size);
    for (const auto& l : m_Lines) {
        out += l;
        out += m_LineEnd;
    }
    return out;
}

std::optional<ZelFWIniDocument::Span> ZelFWIniDocument::FindSection(std::string_view section) const {
    section = Trim(section);
    for (std::size_t i = 0; i < m_Lines.size(); ++i) {
        const auto name = SectionName(m_Lines[i]);
        if (name && EqualNoCase(*name, section)) {
            std::size_t end = i + 1;
            while (end < m_Lines.size() && !SectionName(m_Lines[end])) {
                ++end;
            }
            return Span{i, end};
        }
    }
    return std::nullopt;
}

std::optional<std::size_t> ZelFWIniDocument::FindKey(const Span& span, std::string_view key) const {
    key = Trim(key);
    for (std::size_t i = span.Header + 1; i < span.End; ++i) {
        const auto name = KeyName(m_Lines[i]);
        if (name && EqualNoCase(*name, key)) {
            return i;
        }
    }
    return std::nullopt;
}

std::vector<std::string> ZelFWIniDocument::Sections() const {
    std::vector<std::string> names;
    for (const auto& line : m_Lines) {
        const auto name = SectionName(line);
        if (!name) {
            continue;
        }
        bool seen = false;
        for (const auto& n : names) {
            seen = seen || EqualNoCase(n, *name);
        }
        if (!seen) {
            names.emplace_back(*name);
        }
    }
    return names;
}

bool ZelFWIniDocument::SectionExists(std::string_view section) const {
    return FindSection(section).has_value();
}

std::vector<std::string> ZelFWIniDocument::SectionKeys(std::string_view section) const {
    std::vector<std::string> keys;
    const auto span = FindSection(section);
    if (!span) {
        return keys;
    }
    for (std::size_t i = span->Header + 1; i < span->End; ++i) {
        const auto name = KeyName(m_Lines[i]);
        if (!name) {
            continue;
        }
        bool seen = false;
        for (const auto& k : keys) {
            seen = seen || EqualNoCase(k, *name);
        }
        if (!seen) {
            keys.emplace_back(*name);
        }
    }
    return keys;
}

std::optional<std::string> ZelFWIniDocument::Read(std::string_view section, std::string_view key) const {
    const auto span = FindSection(section);
    if (!span) {
        return std::nullopt;
    }
    const auto at = FindKey(*span, key);
    if (!at) {
        return std::nullopt;
    }
    return ValueOf(m_Lines[*at]);
}

void ZelFWIniDocument::Write(std::string_view section, std::string_view key, std::string_view value) {
    section = Trim(section);
    key = Trim(key);
    value = Trim(value);
    CheckSection(section);
    CheckKey(key);
    CheckValue(value);
    std::string line;
    line.reserve(key.size() + value.size() + 1);
    line.append(key).append("=").append(value);

    const auto span = FindSection(section);
    if (!span) {
        m_Lines.push_back("[" + std::string(section) + "]");
        m_Lines.push_back(std::move(line));
        return;
    }
    if (const auto at = FindKey(*span, key)) {
        // The key keeps the spelling it is stored with; only the value changes.
        const std::string stored(*KeyName(m_Lines[*at]));
        m_Lines[*at] = stored + "=" + std::string(value);
        return;
    }
    // Behind the section's last entry, so that trailing blank lines and comments stay where they are.
    std::size_t insertAt = span->Header + 1;
    for (std::size_t i = span->Header + 1; i < span->End; ++i) {
        if (KeyName(m_Lines[i])) {
            insertAt = i + 1;
        }
    }
    m_Lines.insert(m_Lines.begin() + static_cast<std::ptrdiff_t>(insertAt), std::move(line));
}

bool ZelFWIniDocument::DeleteKey(std::string_view section, std::string_view key) {
    const auto span = FindSection(section);
    if (!span) {
        return false;
    }
    const auto at = FindKey(*span, key);
    if (!at) {
        return false;
    }
    m_Lines.erase(m_Lines.begin() + static_cast<std::ptrdiff_t>(*at));
    return true;
}

bool ZelFWIniDocument::EraseSection(std::string_view section) {
    const auto span = FindSection(section);
    if (!span) {
        return false;
    }
    m_Lines.erase(m_Lines.begin() + static_cast<std::ptrdiff_t>(span->Header),
                  m_Lines.begin() + static_cast<std::ptrdiff_t>(span->End));
    return true;
}

// ---------------------------------------------------------------------------------------------------
// ZelFWIniFile

ZelFWIniFile::ZelFWIniFile(std::string fileName) : m_FileName(std::move(fileName)) {}

ZelFWIniDocument ZelFWIniFile::Load() const {
    const int fd = ::open(m_FileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) {
            return {};
        }
        ThrowErrno("cannot open " + m_FileName, errno);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        ThrowErrno("cannot read " + m_FileName, err);
    }
    if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kMaxFileSize) {
        ::close(fd);
        ThrowErrno("not a settings file: " + m_FileName, S_ISREG(st.st_mode) ? EFBIG : EINVAL);
    }
    std::string text;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int err = errno;
            ::close(fd);
            ThrowErrno("cannot read " + m_FileName, err);
        }
        if (n == 0) {
            break;
        }
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > kMaxFileSize) {
            ::close(fd);
            ThrowErrno("not a settings file: " + m_FileName, EFBIG);
        }
    }
    ::close(fd);
    return ZelFWIniDocument::Parse(text);
}

void ZelFWIniFile::Store(const std::string& text) const {
    // A settings file that is a symbolic link keeps being one: the link's target is replaced.
    std::string target = m_FileName;
    if (char* real = ::realpath(m_FileName.c_str(), nullptr)) {
        target = real;
        std::free(real);
    }
    const std::size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);

    mode_t mode = DefaultFileMode();
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
        // A read-only settings file stays as it is: the write fails, as writing into it would. No
        // write bit at all counts as read-only even for a user whom the system lets write anyway.
        if (::access(target.c_str(), W_OK) != 0 || (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
            ThrowErrno("cannot write " + m_FileName, EACCES);
        }
        mode = st.st_mode & 07777;
    }

    std::string tmp = dir + "/." + base + ".XXXXXX";
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        ThrowErrno("cannot write " + m_FileName, errno);
    }
    try {
        if (::fchmod(fd, mode) != 0) {
            throw errno;
        }
        WriteAll(fd, text);
        if (::fsync(fd) != 0) {
            throw errno;
        }
        const int rc = ::close(fd);
        if (rc != 0) {
            const int err = errno;
            ::unlink(tmp.c_str());
            ThrowErrno("cannot write " + m_FileName, err);
        }
    } catch (int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        ThrowErrno("cannot write " + m_FileName, err);
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        ThrowErrno("cannot replace " + m_FileName, err);
    }
    // The rename itself must reach the disk too.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

void ZelFWIniFile::Update(const std::function<void(ZelFWIniDocument&)>& change) {
    std::lock_guard lock(m_Mutex);
    // Read, change and replace under a lock that other processes (the GUI and the terminal program may
    // share the file) respect too, so that no change of theirs is lost in between.
    const DirectoryLock dirLock(m_FileName);
    ZelFWIniDocument doc = Load();
    const std::string before = doc.Serialize();
    change(doc);
    std::string after = doc.Serialize();
    if (after != before) {
        Store(after);
    }
}

ZelFWIniDocument ZelFWIniFile::Snapshot() {
    std::lock_guard lock(m_Mutex);
    return Load();
}

bool ZelFWIniFile::SectionExists(std::string_view section) {
    std::lock_guard lock(m_Mutex);
    return Load().SectionExists(section);
}

bool ZelFWIniFile::ValueExists(std::string_view section, std::string_view key) {
    std::lock_guard lock(m_Mutex);
    return Load().Read(section, key).has_value();
}

std::string ZelFWIniFile::ReadString(std::string_view section, std::string_view key,
                                     std::string_view defaultValue) {
    std::lock_guard lock(m_Mutex);
    auto v = Load().Read(section, key);
    return v ? std::move(*v) : std::string(defaultValue);
}

int ZelFWIniFile::ReadInteger(std::string_view section, std::string_view key, int defaultValue) {
    const std::string text = ReadString(section, key, "");
    const std::string_view t = Trim(text);
    if (t.empty()) {
        return defaultValue;
    }
    std::size_t i = 0;
    if (t[0] == '-' || t[0] == '+') {
        i = 1;
    }
    if (i >= t.size()) {
        return defaultValue;
    }
    long long value = 0;
    for (; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9') {
            return defaultValue;
        }
        value = value * 10 + (t[i] - '0');
        if (value > static_cast<long long>(INT_MAX) + 1) {
            return defaultValue;
        }
    }
    if (t[0] == '-') {
        value = -value;
    }
    if (value > INT_MAX || value < INT_MIN) {
        return defaultValue;
    }
    return static_cast<int>(value);
}

void ZelFWIniFile::ReadSection(std::string_view section, std::vector<std::string>& keys) {
    std::lock_guard lock(m_Mutex);
    keys = Load().SectionKeys(section);
}

std::vector<std::string> ZelFWIniFile::ReadSections() {
    std::lock_guard lock(m_Mutex);
    return Load().Sections();
}

void ZelFWIniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
    Update([&](ZelFWIniDocument& doc) { doc.Write(section, key, value); });
}

void ZelFWIniFile::WriteInteger(std::string_view section, std::string_view key, int value) {
    WriteString(section, key, std::to_string(value));
}

void ZelFWIniFile::DeleteKey(std::string_view section, std::string_view key) {
    Update([&](ZelFWIniDocument& doc) { doc.DeleteKey(section, key); });
}

void ZelFWIniFile::EraseSection(std::string_view section) {
    Update([&](ZelFWIniDocument& doc) { doc.EraseSection(section); });
}
