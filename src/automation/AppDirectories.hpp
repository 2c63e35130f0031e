#pragma once
// Where a user's files live, for the operator programs and the server alike (the server needs the
// trace file's place before any client has named one).
//
// - $MLIFT_HOME, when set: everything in that one directory (test rigs, portable set-ups).
// - Else an existing ~/.local/share/mlift/ (where every file lived before the split below): everything
//   stays there, so that no user's settings, report or history are lost. Nothing moves files out of it.
// - Else the XDG base directories: the settings in $XDG_CONFIG_HOME/mlift/ (default ~/.config/mlift/),
//   the report, its history, the trace and the default firmware directory in $XDG_STATE_HOME/mlift/
//   (default ~/.local/state/mlift/). An XDG variable that is not an absolute path is ignored, as the
//   XDG rules say.
//
// Each path ends in '/'. Resolving creates nothing; MakePrivateDirectories does.

#include <string>

namespace tarvo {

struct AppDirectories {
    std::string settings; // "Mlift.ini"
    std::string state;    // the report and its history, the trace, the default firmware directory
};

// The directories the environment asks for now.
AppDirectories FindAppDirectories();

// $HOME, else the home directory of the user's account, else "/tmp".
std::string UserHomeDirectory();

// mkdir -p with mode 0700 for every directory it creates (existing ones are left as they are).
// False when dir does not exist afterwards.
bool MakePrivateDirectories(const std::string& dir);

} // namespace tarvo
