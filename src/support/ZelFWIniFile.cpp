/*
 * Reads and changes settings files in INI form while leaving untouched lines as they were. A text
 * is parsed into a preamble and sections of lines, with indexes from folded names to line
 * positions, and is written back from those same lines. Reads load the file afresh under the
 * object's mutex. Changes share one path: lock the object, lock the directory, load, apply the
 * change to the parsed document, and replace the file through a temporary one if the text differs.
 * Failures surface as ZelFWIniError with an errno value.
 */
#include "support/ZelFWIniFile.hpp"

#include <algorithm>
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

// Strips spaces and tabs only. Carriage returns are not blanks here, which is why Parse takes them
// off the line's end before names and values are read.
std::string_view Trim(std::string_view s) {
    const std::size_t b = s.find_first_not_of(kBlanks);
    if (b == std::string_view::npos) {
        return {};
    }
    const std::size_t e = s.find_last_not_of(kBlanks);
    return s.substr(b, e - b + 1);
}

// The name of a section line, or nothing for any other line.
std::optional<std::string_view> SectionName(std::string_view line) {
    const std::string_view t = Trim(line);
    if (t.empty() || t.front() != '[') {
        return std::nullopt;
    }
    const std::size_t close = t.find(']');
    // The name starts at index 1, so its length is close - 1: in "[ab]" the bracket is at 3 and
    // the name has 2 characters. Without a closing bracket the rest of the line is the name, and
    // text behind the bracket is ignored.
    return Trim(t.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
}

// The key of an entry line, or nothing for blank and comment lines. A line without "=" is a key
// without value, as the profile functions read it; a line with an empty name ("=x") is no key.
std::optional<std::string_view> KeyName(std::string_view line) {
    const std::string_view t = Trim(line);
    if (t.empty() || t.front() == ';' || t.front() == '[') {
        return std::nullopt;
    }
    // Without "=" find returns npos, and substr then takes the whole line as the name.
    const std::string_view name = Trim(t.substr(0, t.find('=')));
    if (name.empty()) {
        return std::nullopt;
    }
    return name;
}

// Gives the text behind the first "=", so a value may itself contain "=". A key without "=" has an
// empty value.
std::string ValueOf(std::string_view line) {
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
        return {};
    }
    std::string_view v = Trim(line.substr(eq + 1));
    // One matching pair of quotes is removed, which keeps blanks inside it: "' a '" gives " a ".
    // The size check keeps a lone quote character from counting as both ends of a pair.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        v = v.substr(1, v.size() - 2);
    }
    return std::string(v);
}

bool HasLineBreakOrNul(std::string_view s) {
    // The length 3 is given explicitly because the set contains a NUL, at which a plain literal
    // would end.
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Names and values are checked after their blanks are trimmed, as the profile functions trim them.
void CheckSection(std::string_view section) {
    if (section.empty() || HasLineBreakOrNul(section) || section.find(']') != std::string_view::npos) {
        throw ZelFWIniError("invalid section name", EINVAL);
    }
}

// Refuses names that would not be read back as the same key: "=" would cut the name short, a
// leading "[" would make the line a section header, and a leading ";" a comment.
void CheckKey(std::string_view key) {
    if (key.empty() || HasLineBreakOrNul(key) || key.find('=') != std::string_view::npos ||
        key.front() == '[' || key.front() == ';') {
        throw ZelFWIniError("invalid key name", EINVAL);
    }
}

// A line break in a value would start a new line in the file and so could add entries or sections
// of its own.
void CheckValue(std::string_view value) {
    if (HasLineBreakOrNul(value)) {
        throw ZelFWIniError("invalid value", EINVAL);
    }
}

[[noreturn]] void ThrowErrno(const std::string& what, int err) {
    char buf[256];
    // This relies on the GNU strerror_r, which returns the message pointer. That message need not
    // be in buf, so the returned pointer is what counts.
    throw ZelFWIniError(what + ": " + strerror_r(err, buf, sizeof buf), err);
}

// Works out the permissions a newly created file would normally get, since mkostemp creates its
// file with owner access only. A umask of 022 gives 0666 & ~022 = 0644, which is also the result
// when the umask cannot be read.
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
                // If no digits were parsed, end still points at the start and the default mask
                // stays.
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

// Writes the whole text, going on after partial writes and interrupts. Failures are thrown as a
// plain int errno, which Store catches to clean up its temporary file before it reports the error.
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
            // A write that makes no progress is treated as a full disk; otherwise the loop could
            // spin for ever.
            throw ENOSPC;
        }
        done += static_cast<std::size_t>(n);
    }
}

[[noreturn]] void Throw(const std::string& what, int err) {
    throw ZelFWIniError(what, err);
}

// The file that a path stands for: symbolic links are followed to their end even when the last one
// leads nowhere yet, so that writing through a dangling link creates the link's target instead of
// replacing the link.
std::string ResolveLinks(const std::string& fileName) {
    std::string path = fileName;
    for (int hops = 0;; ++hops) {
        struct stat st {};
        // An lstat failure also ends the walk, so a path that does not exist yet is returned as
        // the place where the file is to be created.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            return path;
        }
        // Links that point at each other would never end, so the walk stops after 40 hops.
        if (hops >= 40) {
            Throw(fileName + ": symbolic link loop", ELOOP);
        }
        // Some file systems report size 0 for a link, so 255 is assumed then.
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0) {
            ThrowErrno("cannot follow " + fileName, errno);
        }
        target.resize(static_cast<std::size_t>(n));
        if (target.empty() || target.front() != '/') {
            const std::size_t slash = path.rfind('/');
            // A relative target counts from the directory of the link, not from the working
            // directory: "/etc/a.ini" pointing to "b.ini" leads to "/etc/b.ini".
            target = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + target;
        }
        path = std::move(target);
    }
}

// Gives "." for "a.ini", "/" for "/a.ini" and "/etc" for "/etc/a.ini". The root needs its own case
// because cutting at the slash would leave an empty path.
std::string DirectoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// An exclusive lock on the settings file's directory (the file itself is replaced by every write, so it
// cannot carry the lock). A holder that does not let go within a few seconds fails the change: going
// on without the lock could silently undo the other process's change.
class DirectoryLock {
public:
    explicit DirectoryLock(const std::string& fileName) {
        // Links are resolved first so that programs reaching the same file through different links
        // lock the same directory, the one in which Store replaces the file.
        const std::string target = ResolveLinks(fileName);
        const std::string dir = DirectoryOf(target);
        m_Fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (m_Fd < 0) {
            ThrowErrno("cannot open the directory " + dir + " of " + fileName +
                           (target != fileName ? " (the link's target " + target + ")" : ""),
                       errno);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // The lock is polled without blocking because flock itself has no timeout. A busy lock or
        // an interrupt is retried every 2 ms until the deadline; other errors fail at once.
        while (::flock(m_Fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            // The descriptor has to be closed by hand before throwing, since the destructor does
            // not run for an object whose constructor throws.
            if ((err != EWOULDBLOCK && err != EINTR) || std::chrono::steady_clock::now() >= deadline) {
                ::close(m_Fd);
                if (err == EWOULDBLOCK) {
                    Throw(fileName + " is locked by another program (for more than 5 s)", err);
                }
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
    // A copy would close the same descriptor a second time and drop the lock early.
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

private:
    int m_Fd = -1;
};

} // namespace

// ---------------------------------------------------------------------------------------------------
// ZelFWIniDocument

std::string ZelFWIniDocument::Fold(std::string_view name) {
    // Trimming and lower-casing make lookups ignore case and outer blanks, so " Port " and "PORT"
    // both become "port". Every index key and every looked-up name must pass through here, or they
    // will not match.
    std::string folded(Trim(name));
    for (char& c : folded) {
        // The cast to unsigned char is required: tolower is undefined for negative values, which
        // bytes above 127 may have.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return folded;
}

// Rebuilds both indexes from the lines: Keys maps a folded name to its line, and KeyLines lists
// those lines in file order. It must run again whenever line positions shift. Later duplicates
// stay in Lines but are in neither index.
void ZelFWIniDocument::Section::IndexKeys() {
    Keys.clear();
    KeyLines.clear();
    Keys.reserve(Lines.size());
    for (std::size_t i = 0; i < Lines.size(); ++i) {
        if (const auto name = KeyName(Lines[i].Text)) {
            // The first key of a name wins.
            if (Keys.try_emplace(Fold(*name), i).second) {
                KeyLines.push_back(i);
            }
        }
    }
}

// Maps folded names to positions in m_Sections, so it must run again after a section is removed
// from anywhere but the end.
void ZelFWIniDocument::IndexSections() {
    m_SectionIndex.clear();
    for (std::size_t i = 0; i < m_Sections.size(); ++i) {
        m_SectionIndex.try_emplace(Fold(m_Sections[i].Name), i); // the first section of a name wins
    }
}

ZelFWIniDocument ZelFWIniDocument::Parse(std::string_view text) {
    ZelFWIniDocument doc;
    // New lines get the line end the file starts with.
    const std::size_t firstBreak = text.find('\n');
    if (firstBreak != std::string_view::npos && firstBreak > 0 && text[firstBreak - 1] == '\r') {
        doc.m_LineEnd = "\r\n";
    }
    // Lines before the first section header go to the preamble. They are written back, but no
    // lookup reaches them, since lookups start from a section.
    std::vector<Line>* lines = &doc.m_Preamble;
    std::size_t from = 0;
    while (from < text.size()) {
        const std::size_t lf = text.find('\n', from);
        // The end includes the line feed; a last line without one ends with the text and gets an
        // empty line end.
        const std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
        std::string_view content = text.substr(from, (lf == std::string_view::npos ? end : lf) - from);
        // Carriage returns at a line's end belong to its line end: they are no part of a name or value
        // and are written back as they were.
        while (!content.empty() && content.back() == '\r') {
            content.remove_suffix(1);
        }
        // The text and its line end are kept apart: "a=1\r\n" is stored as "a=1" and "\r\n".
        Line line{std::string(content),
                  std::string(text.substr(from + content.size(), end - from - content.size()))};
        if (const auto name = SectionName(line.Text)) {
            doc.m_Sections.push_back(Section{std::move(line), std::string(*name), {}, {}, {}});
            // The pointer is set anew after each push_back because the vector may have moved its
            // sections.
            lines = &doc.m_Sections.back().Lines;
        } else {
            lines->push_back(std::move(line));
        }
        from = end;
    }
    for (auto& s : doc.m_Sections) {
        s.IndexKeys();
    }
    doc.IndexSections();
    return doc;
}

std::string ZelFWIniDocument::Serialize() const {
    std::size_t size = 0;
    // The 2 extra bytes leave room for a line end that append may have to add.
    const auto measure = [&size](const Line& l) { size += l.Text.size() + l.End.size() + 2; };
    std::for_each(m_Preamble.begin(), m_Preamble.end(), measure);
    for (const auto& s : m_Sections) {
        measure(s.Header);
        std::for_each(s.Lines.begin(), s.Lines.end(), measure);
    }
    std::string out;
    out.reserve(size);
    const auto append = [this, &out](const Line& l) {
        // A last line without a line break gets one once something follows it.
        if (!out.empty() && out.back() != '\n') {
            out += m_LineEnd;
        }
        out += l.Text;
        out += l.End;
    };
    std::for_each(m_Preamble.begin(), m_Preamble.end(), append);
    for (const auto& s : m_Sections) {
        append(s.Header);
        std::for_each(s.Lines.begin(), s.Lines.end(), append);
    }
    return out;
}

const ZelFWIniDocument::Section* ZelFWIniDocument::FindSection(std::string_view section) const {
    const auto it = m_SectionIndex.find(Fold(section));
    return it == m_SectionIndex.end() ? nullptr : &m_Sections[it->second];
}

ZelFWIniDocument::Section* ZelFWIniDocument::FindSection(std::string_view section) {
    const auto it = m_SectionIndex.find(Fold(section));
    return it == m_SectionIndex.end() ? nullptr : &m_Sections[it->second];
}

std::vector<std::string> ZelFWIniDocument::Sections() const {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < m_Sections.size(); ++i) {
        // Only the section the index points to is listed, so a repeated name appears once, with
        // the spelling of its first header.
        if (m_SectionIndex.at(Fold(m_Sections[i].Name)) == i) {
            names.push_back(m_Sections[i].Name);
        }
    }
    return names;
}

bool ZelFWIniDocument::SectionExists(std::string_view section) const {
    return FindSection(section) != nullptr;
}

std::vector<std::string> ZelFWIniDocument::SectionKeys(std::string_view section) const {
    std::vector<std::string> keys;
    const Section* s = FindSection(section);
    if (s == nullptr) {
        return keys;
    }
    keys.reserve(s->KeyLines.size());
    for (const std::size_t i : s->KeyLines) {
        // KeyName cannot come back empty here, because IndexKeys records only lines for which it
        // found a name. The key is returned as spelled in the file, not folded.
        keys.emplace_back(*KeyName(s->Lines[i].Text));
    }
    return keys;
}

std::vector<std::pair<std::string, std::string>>
ZelFWIniDocument::SectionEntries(std::string_view section) const {
    std::vector<std::pair<std::string, std::string>> entries;
    const Section* s = FindSection(section);
    if (s == nullptr) {
        return entries;
    }
    entries.reserve(s->KeyLines.size());
    for (const std::size_t i : s->KeyLines) {
        entries.emplace_back(*KeyName(s->Lines[i].Text), ValueOf(s->Lines[i].Text));
    }
    return entries;
}

// Nothing means that the section or key is absent; a key that is there without a value gives an
// empty string instead.
std::optional<std::string> ZelFWIniDocument::Read(std::string_view section, std::string_view key) const {
    const Section* s = FindSection(section);
    if (s == nullptr) {
        return std::nullopt;
    }
    const auto at = s->Keys.find(Fold(key));
    if (at == s->Keys.end()) {
        return std::nullopt;
    }
    return ValueOf(s->Lines[at->second].Text);
}

// Sets a key in one of three ways: in a new section at the end, in the key's existing line, or in
// a new line behind the section's last entry. Invalid input throws before the document is touched.
void ZelFWIniDocument::Write(std::string_view section, std::string_view key, std::string_view value) {
    section = Trim(section);
    key = Trim(key);
    value = Trim(value);
    CheckSection(section);
    CheckKey(key);
    CheckValue(value);
    std::string text;
    text.reserve(key.size() + value.size() + 1);
    text.append(key).append("=").append(value);

    Section* s = FindSection(section);
    if (s == nullptr) {
        m_Sections.push_back(Section{Line{"[" + std::string(section) + "]", m_LineEnd},
                                     std::string(section),
                                     {Line{std::move(text), m_LineEnd}},
                                     {},
                                     {}});
        m_Sections.back().Keys.emplace(Fold(key), 0);
        m_Sections.back().KeyLines.push_back(0);
        m_SectionIndex.try_emplace(Fold(section), m_Sections.size() - 1);
        m_Modified = true;
        return;
    }
    if (const auto at = s->Keys.find(Fold(key)); at != s->Keys.end()) {
        // The key keeps the spelling it is stored with and its line end; only the value changes.
        Line& line = s->Lines[at->second];
        std::string changed = std::string(*KeyName(line.Text)) + "=" + std::string(value);
        // The whole line is compared, so writing 80 over "Port = 80" still counts as a change and
        // stores "Port=80".
        if (changed != line.Text) {
            line.Text = std::move(changed);
            m_Modified = true;
        }
        return;
    }
    // Behind the section's last entry, so that trailing blank lines and comments stay where they are.
    // Only lines without a key follow that place, so no key's index moves.
    std::size_t insertAt = s->Lines.size();
    // With the lines "a=1", "" and "; note" the position goes from 3 down to 1, and the new entry
    // lands right behind "a=1". In a section without entries it ends at 0, directly under the
    // header.
    while (insertAt > 0 && !KeyName(s->Lines[insertAt - 1].Text)) {
        --insertAt;
    }
    s->Lines.insert(s->Lines.begin() + static_cast<std::ptrdiff_t>(insertAt),
                    Line{std::move(text), m_LineEnd});
    s->Keys.emplace(Fold(key), insertAt);
    // The new line lies behind all indexed ones, so appending keeps KeyLines in file order.
    s->KeyLines.push_back(insertAt);
    m_Modified = true;
}

bool ZelFWIniDocument::DeleteKey(std::string_view section, std::string_view key) {
    Section* s = FindSection(section);
    if (s == nullptr) {
        return false;
    }
    const auto at = s->Keys.find(Fold(key));
    if (at == s->Keys.end()) {
        return false;
    }
    s->Lines.erase(s->Lines.begin() + static_cast<std::ptrdiff_t>(at->second));
    // Every line behind the erased one has moved up by one, so the positions are rebuilt. If the
    // section repeats the key further down, that line is now the one found.
    s->IndexKeys();
    m_Modified = true;
    return true;
}

bool ZelFWIniDocument::EraseSection(std::string_view section) {
    const auto it = m_SectionIndex.find(Fold(section));
    if (it == m_SectionIndex.end()) {
        return false;
    }
    // The section's comments and blank lines go with it. A later section of the same name becomes
    // the one found after reindexing.
    m_Sections.erase(m_Sections.begin() + static_cast<std::ptrdiff_t>(it->second));
    IndexSections();
    m_Modified = true;
    return true;
}

// ---------------------------------------------------------------------------------------------------
// ZelFWIniFile

ZelFWIniFile::ZelFWIniFile(std::string fileName) : m_FileName(std::move(fileName)) {}

std::string ZelFWIniFile::TooBig() const {
    return m_FileName + " is larger than " + std::to_string(kMaxFileSize / (1024U * 1024U)) +
           " MiB, the limit for a settings file";
}

// Takes no lock itself; the callers here hold m_Mutex.
ZelFWIniDocument ZelFWIniFile::Load() const {
    return ZelFWIniDocument::Parse(LoadText());
}

std::string ZelFWIniFile::LoadText() const {
    // O_NONBLOCK keeps the open from hanging on a named pipe without a writer; the file type check
    // below then refuses the pipe.
    const int fd = ::open(m_FileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // A missing file reads as an empty text, so reads fall back to their defaults and the
        // first write creates the file.
        if (errno == ENOENT) {
            return {};
        }
        if (errno == ELOOP) {
            Throw(m_FileName + ": symbolic link loop", ELOOP);
        }
        ThrowErrno("cannot open " + m_FileName, errno);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // The error is saved first because close may overwrite errno.
        const int err = errno;
        ::close(fd);
        ThrowErrno("cannot read " + m_FileName, err);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        Throw(m_FileName + " is not a regular file", EINVAL);
    }
    if (static_cast<std::size_t>(st.st_size) > kMaxFileSize) {
        ::close(fd);
        Throw(TooBig(), EFBIG);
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
        // The size is checked again while reading, since the file may have grown after fstat.
        if (text.size() > kMaxFileSize) {
            ::close(fd);
            Throw(TooBig(), EFBIG);
        }
    }
    ::close(fd);
    return text;
}

// Replaces the file as a whole: the text goes to a temporary file, which is flushed and then
// renamed over the target. A failure before the rename leaves the old file as it was and removes
// the temporary one. Update calls this with the directory lock held.
void ZelFWIniFile::Store(const std::string& text) const {
    // A settings file that is a symbolic link keeps being one: the link's target is replaced (or
    // created, when the link leads nowhere yet).
    const std::string target = ResolveLinks(m_FileName);
    const std::size_t slash = target.rfind('/');
    const std::string dir = DirectoryOf(target);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);

    mode_t mode = DefaultFileMode();
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
        // A read-only settings file stays as it is: the write fails, as writing into it would. No
        // write bit at all counts as read-only even for a user whom the system lets write anyway.
        if (::access(target.c_str(), W_OK) != 0 || (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
            Throw(m_FileName + " is read-only", EACCES);
        }
        // The temporary file becomes the settings file, so it has to take over the old
        // permissions. The default mode stays only when there is no old file.
        mode = st.st_mode & 07777;
    }

    // The temporary file lies beside the target because rename cannot cross file systems. For
    // "/etc/a.ini" the pattern is "/etc/.a.ini.XXXXXX", and mkostemp fills in the last six
    // characters in place.
    std::string tmp = dir + "/." + base + ".XXXXXX";
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        ThrowErrno("cannot write " + m_FileName +
                       (target != m_FileName ? " (the link's target " + target + ")" : ""),
                   errno);
    }
    // Steps that fail while fd is open throw an int, and the handler closes and removes the file.
    // A failing close throws ZelFWIniError instead, which passes that handler by, so fd is not
    // closed twice.
    try {
        if (::fchmod(fd, mode) != 0) {
            throw errno;
        }
        WriteAll(fd, text);
        // The data must be on disk before the rename; otherwise a crash could leave the new name
        // on an incomplete file.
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
    // The new file is already in place here, so a directory that cannot be opened or flushed is
    // not reported as a failure.
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

// If change throws, nothing is stored and both locks are released. The directory lock covers every
// settings file in that directory, so change must not update another of them: that call would wait
// for this lock until it times out.
void ZelFWIniFile::Update(const std::function<void(ZelFWIniDocument&)>& change) {
    std::lock_guard lock(m_Mutex);
    // Read, change and replace under a lock that other processes (the GUI and the terminal program may
    // share the file) respect too, so that no change of theirs is lost in between.
    const DirectoryLock dirLock(m_FileName);
    const std::string before = LoadText();
    ZelFWIniDocument doc = ZelFWIniDocument::Parse(before);
    change(doc);
    // A document that was not changed serialises to the very bytes it was read from.
    if (doc.Modified()) {
        const std::string after = doc.Serialize();
        // Changes that cancel each other out leave the same text, and the file is then not
        // replaced.
        if (after != before) {
            Store(after);
        }
    }
}

// Reads take no directory lock. Store swaps files by rename, so a reader sees either the whole old
// text or the whole new one. Several values that belong together should come from one snapshot, as
// separate reads may straddle a change.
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
    // The default stands in only for an absent key; a key with an empty value gives an empty
    // string.
    return v ? std::move(*v) : std::string(defaultValue);
}

// No lock is taken here because ReadString takes it. An absent key arrives as an empty text and so
// gives the default.
int ZelFWIniFile::ReadInteger(std::string_view section, std::string_view key, int defaultValue) {
    return ParseInteger(ReadString(section, key, ""), defaultValue);
}

// Accepts an optional sign followed by decimal digits only, with blanks around them. Anything
// else, such as "12x", "-" or a number outside the int range, gives the default rather than a
// partial result.
int ZelFWIniFile::ParseInteger(std::string_view text, int defaultValue) {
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
        // One more than INT_MAX is let through because "-2147483648" passes through 2147483648
        // before its sign is applied; without the minus the range check below refuses it. Checking
        // after each digit also keeps the long long from overflowing on long input.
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

// The caller's list is replaced, not added to, and ends up empty when the section does not exist.
void ZelFWIniFile::ReadSection(std::string_view section, std::vector<std::string>& keys) {
    std::lock_guard lock(m_Mutex);
    keys = Load().SectionKeys(section);
}

std::vector<std::string> ZelFWIniFile::ReadSections() {
    std::lock_guard lock(m_Mutex);
    return Load().Sections();
}

// An invalid section, key or value throws ZelFWIniError out of the change, so the file stays
// untouched.
void ZelFWIniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
    Update([&](ZelFWIniDocument& doc) { doc.Write(section, key, value); });
}

void ZelFWIniFile::WriteInteger(std::string_view section, std::string_view key, int value) {
    WriteString(section, key, std::to_string(value));
}

// Deleting a key that is not there marks no change, so the file is not rewritten and no error is
// raised.
void ZelFWIniFile::DeleteKey(std::string_view section, std::string_view key) {
    Update([&](ZelFWIniDocument& doc) { doc.DeleteKey(section, key); });
}

void ZelFWIniFile::EraseSection(std::string_view section) {
    Update([&](ZelFWIniDocument& doc) { doc.EraseSection(section); });
}
