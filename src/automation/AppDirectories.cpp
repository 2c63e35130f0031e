#include "automation/AppDirectories.hpp"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvo {

namespace {

// The variable's value; empty when it is not set.
std::string Env(const char* name) {
    const char* value = std::getenv(name); // NOLINT(concurrency-mt-unsafe): nothing here sets it
    return value != nullptr ? value : "";
}

std::string WithSlash(std::string dir) {
    if (dir.empty() || dir.back() != '/') {
        dir.push_back('/');
    }
    return dir;
}

// An XDG base directory: the variable when it holds an absolute path, else the default below home.
std::string XdgBase(const char* variable, const std::string& home, const char* fallback) {
    const std::string value = Env(variable);
    return value.starts_with('/') ? value : home + fallback;
}

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

std::string UserHomeDirectory() {
    if (std::string home = Env("HOME"); !home.empty()) {
        return home;
    }
    struct passwd pw {};
    struct passwd* result = nullptr;
    char buf[4096];
    if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr) {
        return result->pw_dir;
    }
    return "/tmp";
}

AppDirectories FindAppDirectories() {
    if (std::string one = Env("MLIFT_HOME"); !one.empty()) {
        one = WithSlash(one);
        return {one, one};
    }
    const std::string home = UserHomeDirectory();
    // Literally this path, not $XDG_DATA_HOME: it is where earlier versions put everything.
    if (const std::string legacy = home + "/.local/share/mlift/"; IsDirectory(legacy)) {
        return {legacy, legacy};
    }
    return {WithSlash(XdgBase("XDG_CONFIG_HOME", home, "/.config")) + "mlift/",
            WithSlash(XdgBase("XDG_STATE_HOME", home, "/.local/state")) + "mlift/"};
}

bool MakePrivateDirectories(const std::string& dir) {
    if (IsDirectory(dir)) {
        return true;
    }
    // Every prefix ending at a '/' in turn; existing ones are fine.
    for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos == dir.size() || dir[pos] == '/') {
            const std::string prefix = dir.substr(0, pos);
            if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
                return false;
            }
        }
    }
    return IsDirectory(dir);
}

} // namespace tarvo
