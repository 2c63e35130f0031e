/*
 * Stores each class as two small text files of key=value lines, one named by class id and one by
 * ProgID, and turns them back into a ClassEntry. Register checks the names, creates the folders
 * and hands both files to WriteKey. Lookup runs LookupHere on the user's registry and, if nothing
 * is there, on the system's; ReadKey has Trusted approve the folders and the file before it opens
 * anything. The scope decides whose ownership counts when reading and which modes are used when
 * writing. ServerCommand builds the command line that SplitCommand later takes apart.
 */
#include "automation/ClassRegistry.hpp"

#include "base/HResult.hpp"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvo {

namespace {

// The first usable source wins: our own variable as it stands, then XDG_DATA_HOME if absolute,
// then HOME. Without HOME the path starts at the root directory.
std::string DefaultDirectory() {
    if (const char* dir = std::getenv(ClassRegistry::kDirVariable); dir != nullptr && *dir != '\0') {
        return dir;
    }
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
        return std::string(xdg) + "/tarvo/classes";
    }
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : "") + "/.local/share/tarvo/classes";
}

// An empty result means that there is no system registry, and Lookup then stops at the user's.
std::string SystemDirectory() {
    // Set, even to nothing, it replaces the installed one: test rigs keep the machine's out of reach.
    if (const char* dir = std::getenv(ClassRegistry::kSystemDirVariable); dir != nullptr) {
        return dir;
    }
#ifdef TARVO_SYSTEM_REGISTRY_DIR_DEFAULT
    return TARVO_SYSTEM_REGISTRY_DIR_DEFAULT;
#else
    return {};
#endif
}

void SetError(std::string* error, std::string text) {
    if (error != nullptr) {
        *error = std::move(text);
    }
}

// Owned by `owner` and writable by nobody else: the condition for trusting what a file names.
bool TrustedNode(const std::string& path, bool directory, std::string* error, uid_t owner = ::geteuid(),
                 bool* absent = nullptr) {
    // lstat does not follow a symbolic link, so a link is neither a directory nor a regular file
    // here and is refused.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        // Written only when lstat fails, and true only for a missing node. Callers set it to false
        // first, so that a refusal for owner or mode does not read as absence.
        if (absent != nullptr) {
            *absent = errno == ENOENT;
        }
        SetError(error, path + ": " + ErrnoText(errno));
        return false;
    }
    if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
        SetError(error, path + ": not a " + (directory ? "directory" : "regular file"));
        return false;
    }
    if (st.st_uid != owner) {
        SetError(error, path + (owner == 0 ? ": not owned by root" : ": owned by another user"));
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        SetError(error, path + ": writable by other users");
        return false;
    }
    return true;
}

// The name becomes a file name below the registry folder. Leaving '/' out keeps it inside that
// folder; "." and ".." would pass the character test and are refused by name.
bool ValidKeyName(const std::string& name) {
    if (name.empty() || name.size() > 128 || name == "." || name == "..") {
        return false;
    }
    for (char c : name) {
        const bool ok = std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '{' || c == '}' ||
                        c == '-' || c == '.' || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// An entry holds one value per line, so a line break inside a value would be read back as the
// start of another key.
bool ValidValue(const std::string& value) {
    return value.find('\n') == std::string::npos && value.find('\r') == std::string::npos;
}

} // namespace

// When both variables name one folder it counts as the user's alone; otherwise a failed lookup
// would read it again under root's rules.
ClassRegistry::ClassRegistry() : m_dir(DefaultDirectory()), m_systemDir(SystemDirectory()) {
    if (m_systemDir == m_dir) {
        m_systemDir.clear();
    }
}

ClassRegistry::ClassRegistry(std::string directory, Scope scope) : m_dir(std::move(directory)), m_scope(scope) {}

ClassRegistry ClassRegistry::System() {
    return ClassRegistry(SystemDirectory(), Scope::System);
}

// In user scope only the node itself is checked. In system scope the node must be root's, and so
// must each folder above it.
bool ClassRegistry::Trusted(const std::string& path, bool directory, std::string* error, bool* absent) const {
    if (m_scope == Scope::User) {
        return TrustedNode(path, directory, error, ::geteuid(), absent);
    }
    if (!TrustedNode(path, directory, error, 0, absent)) {
        return false;
    }
    // Every folder above must be root's too and closed to others, or sticky: whoever may rename one of
    // them could put another registry in its place.
    std::string up = path;
    // "/usr/share/x" checks "/usr/share", "/usr" and then "/", which ends the loop after its own
    // check.
    while (!up.empty() && up != "/") {
        const auto slash = up.rfind('/');
        up = slash == 0 || slash == std::string::npos ? "/" : up.substr(0, slash);
        struct stat st {};
        if (::stat(up.c_str(), &st) != 0) {
            SetError(error, up + ": " + ErrnoText(errno));
            return false;
        }
        if (st.st_uid != 0) {
            SetError(error, up + ": not owned by root");
            return false;
        }
        // Mode 1777 passes because of the sticky bit, 0777 does not.
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
            SetError(error, up + ": writable by other users");
            return false;
        }
    }
    return true;
}

bool ClassRegistry::EnsureDirectory(const std::string& path, std::string* error) const {
    // Create every missing level private to the user.
    std::string partial;
    std::stringstream parts(path);
    std::string part;
    if (!path.empty() && path[0] == '/') {
        partial = "";
    }
    while (std::getline(parts, part, '/')) {
        if (part.empty()) {
            continue;
        }
        // "/a/b" creates "/a" and then "/a/b"; a relative "a/b" creates "a" and then "a/b".
        partial += (partial.empty() && path[0] != '/') ? part : "/" + part;
        // EEXIST also comes back for something that is not a directory; the next mkdir below it,
        // or the check at the end, then fails.
        if (::mkdir(partial.c_str(), m_scope == Scope::User ? 0700 : 0755) != 0 && errno != EEXIST) {
            SetError(error, partial + ": " + ErrnoText(errno));
            return false;
        }
    }
    // A system registry is written into a package's staging tree, owned by whoever builds it; root
    // owns it once installed, and that is checked when it is read.
    return m_scope == Scope::User ? TrustedNode(path, true, error) : TrustedNode(path, true, error, ::geteuid());
}

// All values are checked before a file is touched, so a refused value leaves the old entry as it
// was. The temporary file lies beside the target because rename works only within one file system.
bool ClassRegistry::WriteKey(const std::string& path, const std::map<std::string, std::string>& values,
                             std::string* error) const {
    std::string text;
    for (const auto& [key, value] : values) {
        if (!ValidValue(value)) {
            SetError(error, "value of " + key + " holds a line break");
            return false;
        }
        text += key + "=" + value + "\n";
    }
    // Replace atomically so that a reader never sees half an entry.
    const std::string tmp = path + ".tmp." + std::to_string(::getpid());
    const mode_t mode = m_scope == Scope::User ? 0600 : 0644;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
        SetError(error, tmp + ": " + ErrnoText(errno));
        return false;
    }
    // The umask cuts the mode given to open, and a leftover file keeps its old one. With umask 077
    // a system entry would end up 0600, unreadable to other users.
    bool ok = ::fchmod(fd, mode) == 0;
    size_t done = 0;
    while (ok && done < text.size()) {
        // A write may take only part of the text; `done` marks where the next one goes on.
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ok = n > 0;
        done += ok ? static_cast<size_t>(n) : 0;
    }
    // The data must be on disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    ok = ok && ::fsync(fd) == 0;
    // close stands first in the expression so that the descriptor is released after a failure too.
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        SetError(error, path + ": " + ErrnoText(errno));
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

std::optional<std::map<std::string, std::string>> ClassRegistry::ReadKey(const std::string& path, std::string* error,
                                                                         bool* absent) const {
    // Checked from the outside in: a file's own mode means little while others can write to the
    // folder holding it. A folder that is missing altogether sets `absent` just as a missing file
    // does.
    if (!Trusted(m_dir, true, error, absent)) {
        return std::nullopt;
    }
    const auto slash = path.rfind('/');
    if (!Trusted(path.substr(0, slash), true, error, absent) || !Trusted(path, false, error, absent)) {
        return std::nullopt;
    }
    std::ifstream in(path);
    if (!in) {
        SetError(error, path + ": cannot read");
        return std::nullopt;
    }
    std::map<std::string, std::string> values;
    std::string line;
    size_t lines = 0;
    while (std::getline(in, line)) {
        // A 65th line or one overlong line rejects the whole file rather than cutting it short.
        if (++lines > 64 || line.size() > 4096) {
            SetError(error, path + ": not a class entry");
            return std::nullopt;
        }
        // Split at the first '=', so a value may hold more of them: "LocalServer32=/opt/x --a=b"
        // yields "/opt/x --a=b". Of duplicate keys the last one counts.
        const auto eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

bool ClassRegistry::Register(const ClassEntry& entry, std::string* error) {
    if (!ValidKeyName(entry.clsid) || !ValidKeyName(entry.progId)) {
        SetError(error, "invalid class id or ProgID");
        return false;
    }
    if (!EnsureDirectory(m_dir, error) || !EnsureDirectory(m_dir + "/CLSID", error) ||
        !EnsureDirectory(m_dir + "/ProgID", error)) {
        return false;
    }
    std::map<std::string, std::string> classKey{
        {"Description", entry.description},
        {"LocalServer32", entry.localServer32},
        {"ThreadingModel", entry.threadingModel},
        {"ProgID", entry.progId},
        {"Version", entry.version},
        {"Typelib", entry.typeLib},
    };
    std::map<std::string, std::string> progIdKey{{"Description", entry.description}, {"CLSID", entry.clsid}};
    // The class file goes first, so that a new ProgID file does not name a class that failed to be
    // written. If the second write fails, the class file stays.
    return WriteKey(m_dir + "/CLSID/" + entry.clsid, classKey, error) &&
           WriteKey(m_dir + "/ProgID/" + entry.progId, progIdKey, error);
}

bool ClassRegistry::Unregister(const std::string& clsid, const std::string& progId, std::string* error) {
    if (!ValidKeyName(clsid) || !ValidKeyName(progId)) {
        SetError(error, "invalid class id or ProgID");
        return false;
    }
    bool ok = true;
    // Both files are tried even if the first fails, and one already gone counts as removed. With
    // two failures `error` keeps the second.
    for (const std::string& path : {m_dir + "/CLSID/" + clsid, m_dir + "/ProgID/" + progId}) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            SetError(error, path + ": " + ErrnoText(errno));
            ok = false;
        }
    }
    return ok;
}

std::optional<ClassEntry> ClassRegistry::Lookup(const std::string& clsidOrProgId, std::string* error) const {
    if (!ValidKeyName(clsidOrProgId)) {
        SetError(error, "invalid class id or ProgID");
        return std::nullopt;
    }
    bool absent = false;
    auto entry = LookupHere(clsidOrProgId, error, &absent);
    // Only a class the user's registry does not hold at all goes to the system's; an entry of the
    // user's that fails its check stays refused, with its reason.
    if (entry || !absent || m_systemDir.empty()) {
        return entry;
    }
    // Kept apart so that the user registry's reason survives when the class is in neither. After a
    // hit in the system registry `error` still holds the user registry's message, so callers must
    // go by the returned value.
    std::string systemError;
    bool systemAbsent = false;
    auto fromSystem = ClassRegistry(m_systemDir, Scope::System).LookupHere(clsidOrProgId, &systemError, &systemAbsent);
    if (!fromSystem && !systemAbsent) {
        SetError(error, systemError);
    }
    return fromSystem;
}

std::optional<ClassEntry> ClassRegistry::LookupHere(const std::string& clsidOrProgId, std::string* error,
                                                    bool* absent) const {
    std::string clsid = clsidOrProgId;
    // front() needs a non-empty name, which Lookup has ensured. A leading '{' marks a class id;
    // anything else is resolved through its ProgID file.
    if (clsid.front() != '{') {
        auto progKey = ReadKey(m_dir + "/ProgID/" + clsidOrProgId, error, absent);
        if (!progKey) {
            return std::nullopt;
        }
        clsid = (*progKey)["CLSID"];
        // This id comes from a file and becomes part of a path, so it passes the same test as a
        // caller's. A missing CLSID key reads as empty and fails here.
        if (!ValidKeyName(clsid)) {
            SetError(error, "ProgID names no class");
            return std::nullopt;
        }
    }
    // If a ProgID file names a class file that is missing, `absent` is set here as well and Lookup
    // goes on to the system registry with the original name.
    auto key = ReadKey(m_dir + "/CLSID/" + clsid, error, absent);
    if (!key) {
        return std::nullopt;
    }
    ClassEntry entry;
    entry.clsid = clsid;
    entry.progId = (*key)["ProgID"];
    entry.description = (*key)["Description"];
    entry.localServer32 = (*key)["LocalServer32"];
    entry.threadingModel = (*key)["ThreadingModel"];
    entry.version = (*key)["Version"];
    entry.typeLib = (*key)["Typelib"];
    // Other missing keys just stay empty. This refusal leaves `absent` false, so the system
    // registry is not asked.
    if (entry.localServer32.empty()) {
        SetError(error, "class has no local server");
        return std::nullopt;
    }
    return entry;
}

// Only the first argument may be quoted; later quotes are ordinary characters. `"/opt/my app/srv"
// /Automation` gives `/opt/my app/srv` and `/Automation`. An unclosed quote gives an empty list,
// which Activate refuses.
std::vector<std::string> ClassRegistry::SplitCommand(const std::string& command) {
    std::vector<std::string> args;
    size_t pos = 0;
    auto skipBlanks = [&] {
        while (pos < command.size() && std::isspace(static_cast<unsigned char>(command[pos])) != 0) {
            ++pos;
        }
    };
    skipBlanks();
    if (pos < command.size() && command[pos] == '"') {
        const auto end = command.find('"', pos + 1);
        if (end == std::string::npos) {
            return {};
        }
        args.push_back(command.substr(pos + 1, end - pos - 1));
        pos = end + 1;
    }
    while (true) {
        skipBlanks();
        if (pos >= command.size()) {
            break;
        }
        size_t end = pos;
        while (end < command.size() && std::isspace(static_cast<unsigned char>(command[end])) == 0) {
            ++end;
        }
        args.push_back(command.substr(pos, end - pos));
        pos = end;
    }
    return args;
}

// SplitCommand knows no escape for a quote, so a path holding one cannot be expressed and is
// refused, as is one with a line break that WriteKey would reject. Quotes are added only around a
// path with blanks.
std::optional<std::string> ClassRegistry::ServerCommand(const std::string& executable) {
    if (executable.empty() || executable.find('"') != std::string::npos || !ValidValue(executable)) {
        return std::nullopt;
    }
    bool blank = false;
    for (char c : executable) {
        blank = blank || std::isspace(static_cast<unsigned char>(c)) != 0;
    }
    return (blank ? "\"" + executable + "\"" : executable) + " /Automation";
}

} // namespace tarvo
