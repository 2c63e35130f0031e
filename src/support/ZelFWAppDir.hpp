#pragma once
// The application's directories: one for the settings file ("Mlift.ini"), one for what the program
// writes as it runs (the report and its history, the trace file) and where the firmware directory points
// by default. $MLIFT_HOME puts both in one directory; an existing ~/.local/share/mlift/ keeps serving as
// both; otherwise $XDG_CONFIG_HOME/mlift/ and $XDG_STATE_HOME/mlift/ (automation/AppDirectories.hpp has
// the rules).

#include <string>

// Each directory with a trailing '/'. Created (with mode 0700 for what is new) when missing; if that
// fails the path is still returned and the first file operation there reports the error.
std::string ZelFWSettingsDirectory();
std::string ZelFWStateDirectory();

// Joins a directory and a file name with exactly one '/' between them.
std::string ZelFWJoinPath(const std::string& dir, const std::string& name);

// Whether path names an existing directory.
bool ZelFWDirectoryExists(const std::string& path);

// Whether path names an existing file of any kind.
bool ZelFWFileExists(const std::string& path);
