/*
 * Finds the settings and state directories, creating them on each request, and offers the small
 * path helpers that go with them.
 */
#include "support/ZelFWAppDir.hpp"

#include "automation/AppDirectories.hpp"

#include <sys/stat.h>

std::string ZelFWSettingsDirectory() {
    std::string dir = tarvo::FindAppDirectories().settings;
    tarvo::MakePrivateDirectories(dir);
    return dir;
}

std::string ZelFWStateDirectory() {
    std::string dir = tarvo::FindAppDirectories().state;
    tarvo::MakePrivateDirectories(dir);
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
    // stat follows symbolic links, so a link to a directory counts as one, while a dangling link
    // counts as missing.
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ZelFWFileExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}
