#include "support/ZelFWAppDir.hpp"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void MakeDirectories(const std::string& dir) {
    // mkdir -p: every prefix ending at a '/' in turn; existing ones are fine.
    for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos == dir.size() || dir[pos] == '/') {
            const std::string prefix = dir.substr(0, pos);
            if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
                return;
            }
        }
    }
}

std::string HomeDirectory() {
    const char* home = std::getenv("HOME"); // NOLINT(concurrency-mt-unsafe): nothing here sets it
    if (home != nullptr && *home != '\0') {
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

} // namespace

std::string ZelFWAppDirectory() {
    std::string dir;
    const char* env = std::getenv("MLIFT_HOME"); // NOLINT(concurrency-mt-unsafe): nothing here sets it
    if (env != nullptr && *env != '\0') {
        dir = env;
    } else {
        dir = HomeDirectory() + "/.local/share/mlift";
    }
    if (dir.back() != '/') {
        dir.push_back('/');
    }
    if (!ZelFWDirectoryExists(dir)) {
        MakeDirectories(dir);
    }
    return dir;
}

std::string ZelFWJoinPath(const std::string& dir, const std::string& name) {
    if (dir.empty()) {
        return name;
    }
    if (dir.back() == '/') {
        return dir + name;
    }
    return dir + "/" + name;
}

bool ZelFWDirectoryExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ZelFWFileExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}
