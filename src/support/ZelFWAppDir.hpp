#pragma once
// The application directory: where the settings file, the report and the trace file live and where the
// firmware directory points by default. $MLIFT_HOME when set, else ~/.local/share/mlift/; created on
// first use.

#include <string>

// The directory with a trailing '/'. Creates it (and its parents) when missing; if that fails the path
// is still returned and the first file operation there reports the error.
std::string ZelFWAppDirectory();

// Joins a directory and a file name with exactly one '/' between them.
std::string ZelFWJoinPath(const std::string& dir, const std::string& name);

// Whether path names an existing directory.
bool ZelFWDirectoryExists(const std::string& path);

// Whether path names an existing file of any kind.
bool ZelFWFileExists(const std::string& path);
