// mlift: the operator's work from a terminal. Every command reads and writes the same "Mlift.ini",
// report and history as MliftGUI, through the same operator core.

#include "MliftCommands.hpp"
#include "MliftConsoleView.hpp"
#include "automation/TerminalText.hpp"
#include "operator/MliftEventLoop.hpp"
#include "operator/MliftOperator.hpp"
#include "support/ZelFWConfig.hpp"
#include "support/ZelFWFilesInfo.hpp"
#include "support/ZelFWInstrument.hpp"
#include "support/ZelFWReporter.hpp"
#include "support/ZelFWSupportPackage.hpp"

#include <CLI/CLI.hpp>
#include <TarvoVersion.hpp>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace {

// Exit codes.
constexpr int kExitOk = 0;
// Also what a module tool returns when its module refuses or fails, what CmdUpdate returns when
// RunUpdate does not start, and what main returns after an exception.
constexpr int kExitRowFailed = 1;
// Returned by plan and update when no row is left to run. If an instrument could not be connected
// as well, kExitConnect is returned instead, because the empty list may then be due to the missing
// instrument.
constexpr int kExitNothingToDo = 2;
// Takes precedence over kExitConnect and kExitRowFailed at the end of CmdUpdate. The signal thread
// uses it too when a third interrupt ends the process without waiting.
constexpr int kExitCancelled = 3;
// Not fatal for show, plan, update and inspect: they finish their work with the instruments that
// answered and return this at the end. The tools for a single module stop on it, since they have
// no other instrument to go on with.
constexpr int kExitConnect = 4;
// An update that cannot open its report does not start; it shares the code of a run that cannot reach
// what it needs.
constexpr int kExitNoReport = 4;
// Covers bad input in a wide sense: the command line, a settings file that cannot be used, an
// unreadable firmware file or directory, and a history that cannot be read.
constexpr int kExitUsage = 64;

using json = nlohmann::json;
// Texts from outside (instruments, firmware files and their names, the settings) are printed through
// TerminalText, so that their control characters cannot drive the terminal; --json carries them exactly.
using tarvo::TerminalText;

// An indent of -1 keeps the whole document on one line, which the event-per-line output of update
// depends on. The replace handler puts U+FFFD in place of bytes that are not valid UTF-8; with the
// default handler the library would throw on them, and one odd name from an instrument would end
// the command.
std::string Dump(const json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Prefers the catalogue's text for the code and falls back to the number in hexadecimal, so that a
// message never ends in nothing after its colon. A code of -1 without a text reads "0xFFFFFFFF".
// The buffer has room to spare: two characters of prefix, eight digits and the terminator make 11
// of its 16.
std::string CodeText(ZelFWResult code) {
    std::string text;
    ZelFWReporter::ErrorText(code, text);
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
    return text.empty() ? std::string(hex) : text;
}

// The filter for control characters is applied here, so callers pass names and messages as they
// are. Text that goes to printf on standard output does not pass through here and has to be
// wrapped in TerminalText at the call.
void Error(const std::string& text) {
    std::fprintf(stderr, "mlift: %s\n", TerminalText(text).c_str());
}

// A text of several lines as one: each line break, with the blanks that indent the next line, becomes
// one blank (the catalogue's "file\n to update" reads "file to update").
std::string OneLine(const std::string& text) {
    std::string flat;
    // With "file\n to update" the break at index 4 first swallows the blank at index 5, then adds
    // one blank of its own. A break at the very start adds nothing, and a break after a blank adds
    // no second one, so several breaks in a row also shrink to a single blank.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n') {
            flat += text[i];
            continue;
        }
        // Looks one character ahead and stops on the last blank, not after it: the for loop's own
        // increment then moves on to the first character of the next line. Stopping one further
        // would lose that character.
        while (i + 1 < text.size() && text[i + 1] == ' ') {
            ++i;
        }
        if (!flat.empty() && flat.back() != ' ') {
            flat += ' ';
        }
    }
    return flat;
}

// Boxes of the library become lines on standard error, so that standard output stays the command's
// result (and valid JSON lines with --json).
class StderrUI : public ZelFWUIProvider {
public:
    // Called by the library in place of a message box. The text is flattened first so that one box
    // gives one line, then written either directly or, while an update is shown, through the view,
    // which takes its bars away for the moment. The answer depends on the buttons alone: a box
    // that offers No gets mrNo, any other gets mrOk.
    int MessageDialog(const std::string& text, const std::string& caption, TMsgDlgType,
                      TMsgDlgButtons buttons) override {
        const std::string flat = OneLine(text);
        auto write = [&] {
            std::fprintf(stderr, "mlift: %s: %s\n", TerminalText(caption).c_str(),
                         TerminalText(flat).c_str());
            std::fflush(stderr);
        };
        // View is set only while CmdUpdate has a view on its stack, and is null for the other
        // commands. This object belongs to the session and outlives that view, so CmdUpdate has to
        // clear the pointer on each way out after setting it.
        if (View != nullptr) {
            View->Above(write);
        } else {
            write();
        }
        // Nobody can answer: a question is declined.
        return buttons.Contains(mbNo) ? mrNo : mrOk;
    }
    void ShowAbout(const ZelFWAboutInfo& info) override {
        std::fprintf(stderr, "%s %s\n", info.ProductName.c_str(), info.Version.c_str());
    }
    // While an update is shown: its view, which the lines must not break into.
    MliftConsoleView* View = nullptr;
};

// SIGINT and SIGTERM are blocked in every thread (and in the server processes started from here, which
// inherit the mask, so a Ctrl-C on the terminal does not kill the link to the instruments); one thread
// waits for them and hands them to the main loop.
std::atomic<int> g_Signals{0};
// While no update runs an interrupt simply ends mlift; during an update it cancels the update.
std::atomic<bool> g_UpdateRunning{false};

// Has to run before the first thread is started, because a thread takes over the signal mask of
// the one that creates it. The filled set goes back to the caller, whose waiting thread passes the
// same set to sigwait; sigwait requires its signals to be blocked.
void BlockSignals(sigset_t& set) {
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// What plan and update are to load. The lists are parallel: entry i of Systems, Files and
// Instruments belongs to entry i of Modules. Systems may be empty or as long as Modules, Files
// needs Systems as well, and Select checks both rules. Instruments is filled by FailedSelection
// alone. An empty Modules means every module of the instruments named.
struct Selection {
    std::vector<std::string> Modules;
    std::vector<std::string> Systems;
    std::vector<std::string> Files;
    // The instrument of each module when it is known (the rows of an earlier run); else the module is
    // looked for on every instrument named.
    std::vector<std::string> Instruments;
    // Applied by Prepare after the rows are selected: it takes rows out of a finished list, it
    // does not steer the selection. The rows it removes end up in Session::LeftOut.
    TVersionPolicy Policy;
};

// Holds what a command works with, from the settings to the closing of the instruments. The order
// of the members matters: they are destroyed in reverse, so Core goes while UI and Loop still
// exist. The destructor's body runs before that and closes the instruments with the loop still
// usable.
struct Session {
    MliftEventLoop Loop;
    StderrUI UI;
    MliftOperator Core;
    bool Json = false;
    // Starts as the --control-module flag, and Open hands it to the core. FailedSelection and
    // CmdInspect may turn it on later; they then have to tell the core themselves, because Open
    // has already run.
    bool ControlModule = false;
    // How an update shows its progress (--no-progress, -q, -v).
    MliftConsoleView::Options View;
    // Instruments that could not be connected, with the cause: the commands go on with the others and
    // report these, so that one dead instrument does not hide a whole lab.
    std::map<std::string, std::string> Unreachable;
    // Rows the version policy took out of the update list.
    std::vector<TLeftOutRow> LeftOut;

    // Registers the member UI with the library for as long as the session lives. The destructor
    // takes it out again as its last step, after the threads that close the instruments have been
    // joined, so a message given while closing still finds its receiver.
    Session() { ZelFWSetUIProvider(&UI); }
    ~Session() {
        // Each instrument waits for its server process to end; side by side, a lab closes as fast as one
        // instrument. The main loop keeps running meanwhile for what the model hands to it.
        // A few dozen threads take them in turn: a settings file of thousands of instruments must not
        // cost a thread each.
        auto instruments = Core.TakeInstruments();
        // The next index to be taken. Each fetch and increment is one atomic step, so no two
        // workers get the same instrument, and a worker ends when the index it draws is past the
        // end.
        std::atomic<std::size_t> next{0};
        // Counts the instruments that are closed, not the threads that have ended; the loop below
        // waits for this number.
        std::atomic<std::size_t> done{0};
        std::vector<std::thread> threads;
        // Three instruments get three threads, a hundred get 32 that share the work. With no
        // instrument there is no thread, and the wait below is over at once because 0 equals 0.
        const std::size_t workers = std::min<std::size_t>(instruments.size(), 32);
        for (std::size_t w = 0; w < workers; ++w) {
            threads.emplace_back([this, &instruments, &next, &done] {
                for (std::size_t i = next++; i < instruments.size(); i = next++) {
                    instruments[i].reset();
                    // The count goes up before the empty task is posted, so a loop that wakes for
                    // the task already sees the new number. The other way round, it could check
                    // the old number after the last instrument and go on waiting.
                    ++done;
                    Loop.Post([] {});
                }
            });
        }
        // Comes before the joins on purpose. Joining first would hold up this thread, and an
        // instrument whose closing hands work to the main loop would wait for it without end.
        Loop.RunUntil([&] { return done.load() == instruments.size(); });
        // The workers refer to the local list and counters, so they must be over before these go
        // out of scope. Destroying a std::thread that was not joined would also terminate the
        // process.
        for (auto& t : threads) {
            t.join();
        }
        ZelFWSetUIProvider(nullptr);
    }
};

// Opens the settings and creates the instruments; false (message given) when that fails.
int Open(Session& s) {
    // Only an update opens the report: read-only commands never create it or take its lock.
    s.Core.Init(false);
    // Warnings about settings do not stop the command. They go to standard error like every other
    // message of Error, so JSON on standard output stays whole.
    for (const auto& warning : s.Core.GetSettingWarnings()) {
        Error("warning: " + warning);
    }
    if (s.Core.CreateInstruments() < 0) {
        Error("cannot read the configured instruments: " + ZelFWConfig::Instance()->GetLastError());
        return kExitUsage;
    }
    // Done here, before a command connects anything, because control modules turn up only when the
    // core was told to look for them.
    s.Core.SetSupportControlModule(s.ControlModule);
    return kExitOk;
}

// Stops at the first name that is not configured. An unknown name is a typing error and ends the
// command before anything is connected, whereas a known instrument that does not answer is
// reported and left aside.
int CheckNames(Session& s, const std::vector<std::string>& names) {
    for (const auto& n : names) {
        if (!s.Core.HasInstrument(n)) {
            Error("unknown instrument \"" + n + "\" (mlift instruments lists the configured ones)");
            return kExitUsage;
        }
    }
    return kExitOk;
}

std::string AddressOf(const Session& s, const std::string& name) {
    return s.Core.Snapshot(name).Address;
}

// Connects the instruments side by side (the core's ConnectAll); each one that cannot be connected is
// named with its cause and remembered, so that the command goes on with the others.
int ConnectAll(Session& s, const std::vector<std::string>& names) {
    // The causes are taken from the result list, one entry per instrument, and not from the call's
    // own return value. One failure is enough for kExitConnect, but the loop goes on so that each
    // dead instrument is named. What it stores in Unreachable is what Reachable, the listings and
    // the summary rely on afterwards.
    std::vector<MliftConnectResult> results;
    s.Core.ConnectAll(names, &results);
    int rc = kExitOk;
    for (const auto& r : results) {
        if (r.Result < 0) {
            Error("cannot connect to instrument " + r.Instrument + " (" + AddressOf(s, r.Instrument) +
                  "): " + r.Text);
            s.Unreachable[r.Instrument] = r.Text;
            rc = kExitConnect;
        }
    }
    return rc;
}

// Keeps the order of the names given. It means something only after ConnectAll has filled
// Unreachable; before that it returns the whole list.
std::vector<std::string> Reachable(const Session& s, const std::vector<std::string>& names) {
    std::vector<std::string> live;
    std::copy_if(names.begin(), names.end(), std::back_inserter(live),
                 [&s](const std::string& n) { return s.Unreachable.count(n) == 0; });
    return live;
}

// Gives an empty array when everything answered, so the key is there in each document that carries
// it. The entries come sorted by name, the order of the map, not in the order of the command line.
json UnreachableJson(Session& s) {
    json list = json::array();
    for (const auto& [name, reason] : s.Unreachable) {
        list.push_back(
            {{"name", name}, {"address", AddressOf(s, name)}, {"connected", false}, {"reason", reason}});
    }
    return list;
}

// Part of the command's result and therefore on standard output. ConnectAll has already written
// the same causes to standard error as they arose.
void PrintUnreachable(Session& s) {
    for (const auto& [name, reason] : s.Unreachable) {
        std::printf("%s (%s): not connected: %s\n", TerminalText(name).c_str(),
                    TerminalText(AddressOf(s, name)).c_str(), TerminalText(reason).c_str());
    }
}

std::vector<std::string> AllOr(Session& s, const std::vector<std::string>& names) {
    return names.empty() ? s.Core.GetInstrumentNames() : names;
}

// ---- instruments ----

int CmdInstruments(Session& s) {
    // Reads the settings only and connects nothing. The two lists are filled together: index i is
    // one instrument's name and its address.
    std::vector<std::string> names, addresses;
    ZelFWConfig::Instance()->GetInstruments(&names, &addresses);
    if (s.Json) {
        json list = json::array();
        for (std::size_t i = 0; i < names.size(); ++i) {
            list.push_back({{"name", names[i]}, {"address", addresses[i]}});
        }
        std::cout << Dump({{"instruments", list}}) << "\n";
        return kExitOk;
    }
    if (names.empty()) {
        std::cout << "No instruments configured (mlift instruments add NAME ADDRESS).\n";
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::printf("%-16s %s\n", TerminalText(names[i]).c_str(), TerminalText(addresses[i]).c_str());
    }
    return kExitOk;
}

// Turns the result of adding, changing or removing an instrument into an exit code, silently on
// success. A malformed address is checked a second time merely to get the reason in words, since
// the result code does not carry it.
int ConfigResult(ZelFWResult r, const std::string& name, const std::string& address) {
    if (r >= 0) {
        return kExitOk;
    }
    std::string why;
    if (r == ZELFW_E_ADDRESS_INVALID) {
        MliftOperator::CheckAddress(address, why);
        Error("malformed address \"" + address + "\" for instrument " + name + ": " + why);
    } else if (r == ZELFW_E_NAME_INVALID) {
        Error("invalid instrument name \"" + name + "\"");
    } else {
        Error("instrument " + name + " (" + address + "): " + CodeText(r));
    }
    // A settings file that cannot be written gives two lines: the general one above, which names
    // the instrument, and this one with the file's own error.
    if (r == ZELFW_E_INI) {
        Error("settings file: " + ZelFWConfig::Instance()->GetLastError());
    }
    return kExitUsage;
}

// ---- show ----

// `show` of a settings file without instruments: an empty listing is not an answer.
int NoInstruments(Session& s) {
    // Uses the same "instruments" key as a full listing, with an empty array, so a program needs
    // no special case. It counts as success.
    if (s.Json) {
        std::cout << Dump({{"instruments", json::array()}}) << "\n";
    } else {
        std::printf("No instruments configured (mlift instruments add NAME ADDRESS).\n");
    }
    return kExitOk;
}

// Revisions the module does not report stay empty strings here. The "-" that marks such a gap
// belongs to the text listing alone.
json ModuleJson(const TModuleSnapshot& m) {
    return {{"id", m.ID},
            {"type", m.Type},
            {"target", m.Target},
            {"mode", m.Mode},
            {"main", {{"revision", m.MainRev}, {"build", m.MainBuild}}},
            {"resident", {{"revision", m.ResidentRev}, {"build", m.ResidentBuild}}},
            {"can_slave", m.IsCanSlave},
            {"cap", m.IsCAP},
            {"resident_system", m.InResidentSystem},
            {"original_type", m.OriginalType}};
}

// Revision and build of one system in a cell of the listing. The build keeps its place after a
// revision the module does not report (a CAN slave has no resident revision), and "-" marks the gap.
std::string RevisionCell(const std::string& revision, const std::string& build) {
    // With no revision and build "002" the cell is "-", six blanks of filling, the separating
    // blank and "002", so the build stands where it stands in the rows above and below. If both
    // are missing the cell stays empty. A revision longer than seven characters is not cut; it
    // pushes the build to the right.
    if (revision.empty() && build.empty()) {
        return {};
    }
    constexpr std::size_t kRevisionWidth = 7; // "A.06.02"
    std::string cell = revision.empty() ? "-" : revision;
    if (cell.size() < kRevisionWidth) {
        cell.resize(kRevisionWidth, ' ');
    }
    return cell + " " + build;
}

int CmdShow(Session& s, const std::vector<std::string>& given) {
    // The names are settled and checked first, then all instruments are connected together, and
    // only then is anything listed. The connection result is kept until the end: the listing is
    // complete for the instruments that answered, and the exit code still tells that one was
    // missing.
    const auto names = AllOr(s, given);
    if (names.empty()) {
        return NoInstruments(s);
    }
    if (int rc = CheckNames(s, names); rc != kExitOk) {
        return rc;
    }
    const int rc = ConnectAll(s, names);
    json all = json::array();
    for (const auto& n : names) {
        // An instrument that did not answer keeps its place in the listing. Its JSON entry has the
        // same keys as a connected one, with an empty module list and null for the rest, plus the
        // reason, so a program can read both kinds alike.
        if (const auto dead = s.Unreachable.find(n); dead != s.Unreachable.end()) {
            if (s.Json) {
                all.push_back({{"name", n},
                               {"address", AddressOf(s, n)},
                               {"connected", false},
                               {"reason", dead->second},
                               {"modules", json::array()},
                               {"boot_module", nullptr},
                               {"control_module", nullptr}});
            } else {
                std::printf("%s (%s)\n  not connected: %s\n", TerminalText(n).c_str(),
                            TerminalText(AddressOf(s, n)).c_str(), TerminalText(dead->second).c_str());
            }
            continue;
        }
        const TInstrumentSnapshot snap = s.Core.Snapshot(n, false);
        if (s.Json) {
            json mods = json::array();
            for (const auto& m : snap.Modules) {
                mods.push_back(ModuleJson(m));
            }
            json j = {{"name", snap.Name},
                      {"address", snap.Address},
                      {"connected", snap.Connected},
                      {"modules", mods}};
            // The key is present in any case and holds null when there is no such module; leaving
            // it out would make readers test for the key as well as the value.
            j["boot_module"] = snap.HasBootModule
                                   ? json{{"type", snap.BootModuleType}, {"serial", snap.BootModuleSerial}}
                                   : json(nullptr);
            j["control_module"] = snap.ControlModule.Present ? json{{"id", snap.ControlModule.ID},
                                                                    {"revision", snap.ControlModule.Revision}}
                                                             : json(nullptr);
            all.push_back(j);
            continue;
        }
        std::printf("%s (%s)\n", TerminalText(snap.Name).c_str(), TerminalText(snap.Address).c_str());
        std::printf("  %-22s %-6s %-6s %4s  %-16s %-16s %s\n", "Module", "Type", "Target", "Mode", "Main",
                    "Resident", "");
        for (const auto& m : snap.Modules) {
            // Each flag brings its own leading blank because the format string puts none between
            // the resident cell and this last one. Several flags simply follow each other.
            std::string flags;
            if (m.IsCAP) {
                flags += " access point";
            }
            if (m.IsCanSlave) {
                flags += " CAN slave";
            }
            if (m.InResidentSystem) {
                flags += " runs resident system";
            }
            std::printf("  %-22s %-6s %-6s %4d  %-16s %-16s%s\n", TerminalText(m.ID).c_str(),
                        TerminalText(m.Type).c_str(), TerminalText(m.Target).c_str(), m.Mode,
                        TerminalText(RevisionCell(m.MainRev, m.MainBuild)).c_str(),
                        TerminalText(RevisionCell(m.ResidentRev, m.ResidentBuild)).c_str(), flags.c_str());
        }
        if (snap.HasBootModule) {
            std::printf("  boot module: %s:%s (waits in its boot system)\n",
                        TerminalText(snap.BootModuleType).c_str(),
                        TerminalText(snap.BootModuleSerial).c_str());
        }
        if (snap.ControlModule.Present) {
            std::printf("  control module: %s revision %s\n", TerminalText(snap.ControlModule.ID).c_str(),
                        TerminalText(snap.ControlModule.Revision).c_str());
        }
    }
    // The JSON is collected and printed as one document at the end, while the text listing is
    // printed instrument by instrument in the loop.
    if (s.Json) {
        std::cout << Dump({{"instruments", all}}) << "\n";
    }
    return rc;
}

// ---- files ----

// Scans the firmware directory and names what cannot be read; 64 when the directory itself cannot.
int ScanFiles(Session& s) {
    ZelFWFilesInfo& cat = s.Core.GetCatalogue();
    const ZelFWResult r = cat.ScanAllFWFiles();
    const auto& problems = cat.GetScanProblems();
    // A directory without firmware files is not a failure here: the command goes on and finds
    // nothing to list or to load. For other failures the first recorded problem is preferred to
    // the bare code, as it is the more exact message. After a usable scan the problems are mere
    // warnings about single files.
    if (r < 0 && r != ZELFW_E_NO_FW_FILE) {
        Error(problems.empty() ? "firmware directory " + cat.GetFWDirectory() + ": " + CodeText(r)
                               : problems.front());
        return kExitUsage;
    }
    for (const auto& p : problems) {
        Error("warning: " + p);
    }
    return kExitOk;
}

int CmdFiles(Session& s) {
    if (int rc = ScanFiles(s); rc != kExitOk) {
        return rc;
    }
    ZelFWFilesInfo& cat = s.Core.GetCatalogue();
    auto entries = cat.GetEntries();
    // Sorts by type and, within it, by system, target, revision and build. Revision and build
    // compare the other way round, so "A.06.02" comes before "A.06.01" for the same type, system
    // and target. The sort is stable, so entries equal in all five keep the order of the scan. It
    // works on a copy; the catalogue's own order is untouched.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const fileinfo::TFileInfo& a, const fileinfo::TFileInfo& b) {
                         if (a.GetFileType() != b.GetFileType()) {
                             return a.GetFileType() < b.GetFileType();
                         }
                         if (a.FileSystem != b.FileSystem) {
                             return a.FileSystem > b.FileSystem;
                         }
                         if (a.GetFileTarget() != b.GetFileTarget()) {
                             return a.GetFileTarget() < b.GetFileTarget();
                         }
                         if (a.GetFileRev() != b.GetFileRev()) {
                             return a.GetFileRev() > b.GetFileRev();
                         }
                         return a.GetFileBuild() > b.GetFileBuild();
                     });
    if (s.Json) {
        json list = json::array();
        for (const auto& e : entries) {
            list.push_back({{"type", e.GetFileType()},
                            {"system", MliftFirmwareSystemWord(e.FileSystem, e.FileType)},
                            {"target", e.GetFileTarget()},
                            {"revision", e.GetFileRev()},
                            {"build", e.GetFileBuild()},
                            {"file", e.GetFileName()}});
        }
        std::cout << Dump({{"directory", cat.GetFWDirectory()}, {"files", list}}) << "\n";
        return kExitOk;
    }
    std::printf("Firmware directory %s\n", TerminalText(cat.GetFWDirectory()).c_str());
    std::printf("  %-6s %-9s %-6s %-10s %-6s %s\n", "Type", "System", "Target", "Revision", "Build", "File");
    if (entries.empty()) {
        std::printf("  no firmware files\n");
    }
    for (const auto& e : entries) {
        std::printf("  %-6s %-9s %-6s %-10s %-6s %s\n", TerminalText(e.GetFileType()).c_str(),
                    MliftFirmwareSystemWord(e.FileSystem, e.FileType),
                    TerminalText(e.GetFileTarget()).c_str(), TerminalText(e.GetFileRev()).c_str(),
                    TerminalText(e.GetFileBuild()).c_str(), TerminalText(e.GetFileName()).c_str());
    }
    return kExitOk;
}

// ---- plan / update ----

// Finds a module of the named instruments; the instrument's name comes back in `instrument`.
bool FindModuleRef(Session& s, const std::vector<std::string>& names, const std::string& id,
                   MliftModuleRef& ref) {
    // The first instrument in the order given wins if two have a module with this ID. When nothing
    // is found `ref` is left as it was, so Select can try FindControlModule next with the same
    // variable.
    for (const auto& n : names) {
        MliftModuleRef r{n, id};
        if (s.Core.FindModule(r) != nullptr) {
            ref = r;
            return true;
        }
    }
    return false;
}

// The access point of the instrument whose control module has the ID (as `show` and the summary name
// it), so that a control module can be named by its own ID as well as by its access point's.
bool FindControlModule(Session& s, const std::vector<std::string>& names, const std::string& id,
                       MliftModuleRef& ref) {
    for (const auto& n : names) {
        const TInstrumentSnapshot snap = s.Core.Snapshot(n);
        // The reference carries the ID of the first module in the snapshot, not the ID that was
        // searched for, because the core is addressed through the access point. An instrument that
        // reports no modules has nothing to stand for it and is passed over; reading the front of
        // its empty list would be undefined.
        if (snap.ControlModule.Present && snap.ControlModule.ID == id && !snap.Modules.empty()) {
            ref = {n, snap.Modules.front().ID};
            return true;
        }
    }
    return false;
}

int Select(Session& s, const std::vector<std::string>& names, const Selection& sel) {
    // Also catches --system without --module: one system against zero modules differs in size.
    // Once both checks are passed, the loop below may index Systems and Files with the index of
    // Modules whenever they are not empty.
    if (!sel.Systems.empty() && sel.Systems.size() != sel.Modules.size()) {
        Error("give --system once for every --module, or not at all");
        return kExitUsage;
    }
    // A file chosen by hand needs its system because ChooseFile is told which system of the module
    // the file is meant for.
    if (!sel.Files.empty() && (sel.Files.size() != sel.Modules.size() || sel.Systems.empty())) {
        Error("give --file together with --system once for every --module");
        return kExitUsage;
    }
    if (sel.Modules.empty()) {
        // As the window's root: an instrument without a matching file for some module does not stop
        // the others, any other failure does.
        const ZelFWResult r = s.Core.SelectInstruments(names, true);
        // A missing file is let through here and shows later as a module without a row. If no row
        // comes of it at all, plan and update report that there is nothing to do.
        if (r < 0 && r != ZELFW_E_NO_FW_FILE) {
            Error("selecting the modules failed: " + CodeText(r));
            return kExitUsage;
        }
        return kExitOk;
    }
    for (std::size_t i = 0; i < sel.Modules.size(); ++i) {
        MliftModuleRef ref;
        // Applies to the rows of an earlier run, where the module's instrument is known. Without
        // this check such a row would fail as an unknown module and stop the rows of the
        // instruments that do answer.
        if (i < sel.Instruments.size() && s.Unreachable.count(sel.Instruments[i]) != 0) {
            continue; // its instrument does not answer and is reported as such
        }
        const std::vector<std::string> where =
            i < sel.Instruments.size() ? std::vector<std::string>{sel.Instruments[i]} : names;
        // The second lookup is tried only when the first one fails and the system asked for is
        // "control". The index is compared with the size of Systems before use, because Systems
        // may be empty here.
        if (!FindModuleRef(s, where, sel.Modules[i], ref) &&
            !(i < sel.Systems.size() && sel.Systems[i] == "control" &&
              FindControlModule(s, where, sel.Modules[i], ref))) {
            Error("no module " + sel.Modules[i] + " on instrument(s) " + [&] {
                std::string all;
                for (const auto& n : names) {
                    all += (all.empty() ? "" : ", ") + n;
                }
                return all;
            }());
            return kExitUsage;
        }
        if (sel.Systems.empty()) {
            // Without a system named, the core is left to select the module's update by itself.
            // The rest of the loop body deals with one system and does not apply.
            s.Core.SelectModuleUpdate(ref, true);
            continue;
        }
        TUpdateSystem system{};
        if (!MliftParseSystemWord(sel.Systems[i], system)) {
            Error("unknown system \"" + sel.Systems[i] + "\" (main, resident, can or control)");
            return kExitUsage;
        }
        if (!sel.Files.empty()) {
            // The core's own reason is used when it gives one; otherwise the code is put into
            // words. Any failure ends the command before a transfer has begun, so no run starts
            // with part of what was asked for.
            std::string why;
            const ZelFWResult r = s.Core.ChooseFile(ref, system, sel.Files[i], why);
            if (r < 0) {
                Error("instrument " + ref.Instrument + ", module " + ref.ModuleID + ": " +
                      (why.empty() ? CodeText(r) : why));
                return kExitUsage;
            }
        } else {
            // Takes the file from the catalogue that ScanFiles has filled, which is why the
            // message names the firmware directory.
            const ZelFWResult r = s.Core.SelectSystem(ref, system, true);
            if (r < 0) {
                Error("instrument " + ref.Instrument + ", module " + ref.ModuleID + ": no " + sel.Systems[i] +
                      " firmware for it in " + s.Core.GetCatalogue().GetFWDirectory());
                return kExitUsage;
            }
        }
    }
    return kExitOk;
}

// A row of the plan; `leftOut` names why the version policy left it out (its `run` is false then).
json RowJson(const TUpdateRow& r, const std::string& leftOut = {}) {
    // One shape serves both kinds of row. A row that will run has its id, "run" true and no
    // "reason"; a row left out has a null id, "run" false and the reason. An empty `leftOut` is
    // what tells them apart, so a row that was left out must come with a text.
    json j = {{"id", leftOut.empty() ? json(r.Id) : json(nullptr)},
              {"instrument", r.InstrumentName},
              {"module", r.ModuleText},
              {"system", MliftSystemWord(r.System)},
              {"file", r.File},
              {"current_revision", r.OldRev},
              {"current_build", r.OldBuild},
              {"file_revision", r.FileRev},
              {"file_build", r.FileBuild},
              {"relation", MliftRevisionRelationWord(r.Relation)},
              {"run", leftOut.empty()}};
    if (!leftOut.empty()) {
        j["reason"] = leftOut;
    }
    return j;
}

// The list is filled by Prepare. It stays empty when no instrument answered, since the policy is
// then never applied.
json LeftOutJson(const Session& s) {
    json list = json::array();
    for (const auto& l : s.LeftOut) {
        list.push_back(RowJson(l.Row, l.Reason));
    }
    return list;
}

// Used by plan as its whole result and by update as what comes before the run. In JSON it is one
// event with the rows to run first and those left out after them, told apart by "run".
void PrintPlan(Session& s) {
    const auto& rows = s.Core.GetUpdateRows();
    if (s.Json) {
        json list = json::array();
        for (const auto& r : rows) {
            list.push_back(RowJson(r));
        }
        for (const auto& l : LeftOutJson(s)) {
            list.push_back(l);
        }
        std::cout << Dump({{"event", "plan"}, {"rows", list}, {"unreachable", UnreachableJson(s)}}) << "\n";
        return;
    }
    std::printf("%-10s %-22s %-14s %-22s %s\n", "Instrument", "Module", "System", "Revision", "File");
    auto print = [](const TUpdateRow& r, const std::string& leftOut) {
        // The note is set off by two blanks only when there is one, so a line without a note does
        // not end in blanks. A revision the module did not report reads "?", as in "? -> A.06.02".
        const std::string note = MliftPlanNote(r.Relation, leftOut);
        std::printf("%-10s %-22s %-14s %-22s %s%s%s\n", TerminalText(r.InstrumentName).c_str(),
                    TerminalText(r.ModuleText).c_str(), MliftSystemText(r.System).c_str(),
                    TerminalText((r.OldRev.empty() ? "?" : r.OldRev) + " -> " + r.FileRev).c_str(),
                    TerminalText(r.File).c_str(), note.empty() ? "" : "  ", note.c_str());
    };
    for (const auto& r : rows) {
        print(r, {});
    }
    for (const auto& l : s.LeftOut) {
        print(l.Row, l.Reason);
    }
    PrintUnreachable(s);
}

// The steps shared by plan and update, cheapest first: names, files and directory are checked
// before anything is connected, so a typing error costs no waiting. The selection is taken by
// value because its file paths are rewritten here. A caller can go on after kExitOk and
// kExitConnect; any other code means that nothing usable was prepared.
int Prepare(Session& s, const std::vector<std::string>& names, Selection sel) {
    if (int rc = CheckNames(s, names); rc != kExitOk) {
        return rc;
    }
    // A file named on the command line is the one the shell would open: relative to the current
    // directory, also when it is a bare name. Exactly that file is checked, loaded and reported.
    for (auto& f : sel.Files) {
        // This form of absolute reports failure in `ec` and does not throw; the path then stays as
        // typed. From /home/u/fw the name "../x.bin" becomes "/home/u/x.bin". The cleaning up
        // works on the text alone and does not follow symbolic links.
        std::error_code ec;
        const std::filesystem::path full = std::filesystem::absolute(f, ec);
        if (!ec) {
            f = full.lexically_normal().string();
        }
    }
    for (const auto& f : sel.Files) {
        if (::access(f.c_str(), R_OK) != 0) {
            Error("firmware file " + f + " cannot be read");
            return kExitUsage;
        }
    }
    if (int rc = ScanFiles(s); rc != kExitOk) {
        return rc;
    }
    // The instruments that answer are prepared; the others are reported, and the command ends with 4.
    const int connected = ConnectAll(s, names);
    const auto live = Reachable(s, names);
    // With nobody connected there is nothing to select from, and the update list stays empty. The
    // caller sees kExitConnect and an empty list and reports both.
    if (!live.empty()) {
        if (int rc = Select(s, live, sel); rc != kExitOk) {
            return rc;
        }
        // Has to follow Select, because the policy works on the rows the selection has made. It
        // takes the refused ones out of the core's list and returns them with their reasons.
        s.LeftOut = MliftApplyVersionPolicy(s.Core, sel.Policy);
    }
    return connected;
}

// Stops short of a run: no report is opened and no firmware is sent. The plan is printed even if
// some instruments are missing, and their code is then returned ahead of kExitNothingToDo.
int CmdPlan(Session& s, const std::vector<std::string>& names, const Selection& sel) {
    const int rc = Prepare(s, names, sel);
    if (rc != kExitOk && rc != kExitConnect) {
        return rc;
    }
    PrintPlan(s);
    if (rc != kExitOk) {
        return rc;
    }
    // Rows left out do not count: a plan that shows nothing else still returns kExitNothingToDo.
    return s.Core.GetUpdateRows().empty() ? kExitNothingToDo : kExitOk;
}

// A table whose columns are as wide as their widest cell, so that a summary of usual names fits 80
// columns; the last column is not padded.
void PrintColumns(const std::vector<std::vector<std::string>>& table) {
    // Two passes: the first finds the widest cell of each column, the second writes. With "Module"
    // (6) above "K1311B:DE20000002" (17) the heading gets 12 blanks and the longer cell one. Rows
    // may differ in length, as in PrintHistory. Widths are counted in bytes, not in characters
    // shown.
    std::vector<std::size_t> widths;
    for (const auto& row : table) {
        // The larger of the two sizes is used, so a short row after a long one does not cut off
        // widths already found. New columns start at 0.
        widths.resize(std::max(widths.size(), row.size()), 0);
        for (std::size_t c = 0; c < row.size(); ++c) {
            widths[c] = std::max(widths[c], row[c].size());
        }
    }
    for (const auto& row : table) {
        std::string line;
        for (std::size_t c = 0; c < row.size(); ++c) {
            line += c + 1 < row.size() ? row[c] + std::string(widths[c] - row[c].size() + 1, ' ') : row[c];
        }
        // If the last cell is empty the padding of the one before it would be left at the end of
        // the line. In a line of nothing but blanks the search returns npos, which plus one wraps
        // to 0, so the whole line is erased.
        line.erase(line.find_last_not_of(' ') + 1);
        std::printf("%s\n", line.c_str());
    }
}

// The summary of a run, with a row for each instrument that could not be connected: none of its
// firmware was sent.
std::vector<TSummaryRow> SummaryRows(Session& s) {
    // The added rows have no module, system or file. Their result differs from "SUCCEEDED", so
    // they also keep CmdUpdate from calling the run complete.
    std::vector<TSummaryRow> rows = s.Core.GetSummary();
    for (const auto& [name, reason] : s.Unreachable) {
        TSummaryRow row;
        row.Instrument = name;
        row.Result = "NOT STARTED";
        row.Message = "not connected: " + reason;
        rows.push_back(row);
    }
    return rows;
}

// Carries an update from the report to the exit code. Prepare fills the update list; if it is
// empty a summary is given without a run. Otherwise a view is made, told the rows and set as the
// core's listener, RunUpdate starts the work, and the main loop drives it by a timer until the
// view has seen the end or the core is no longer updating. The summary is then built from the core
// and from the instruments that never answered.
int CmdUpdate(Session& s, const std::vector<std::string>& names, const Selection& sel, bool simulate) {
    // Before anything is sent: a run that could not be recorded does not start.
    if (s.Core.OpenReport() < 0) {
        Error("the update cannot start without its report: " + s.Core.GetReportProblem());
        return kExitNoReport;
    }
    const int prepared = Prepare(s, names, sel);
    if (prepared != kExitOk && prepared != kExitConnect) {
        return prepared;
    }
    if (s.Core.GetUpdateRows().empty()) {
        // An unreachable instrument weighs more than an empty list, so the code is 4 and not 2
        // when both apply.
        const int code = prepared == kExitOk ? kExitNothingToDo : prepared;
        // A program still gets a closing "summary" event with its exit code, though no plan event
        // came before it and no run took place.
        if (s.Json) {
            json rows = json::array();
            for (const auto& row : SummaryRows(s)) {
                rows.push_back(
                    {{"instrument", row.Instrument}, {"result", row.Result}, {"message", row.Message}});
            }
            std::cout << Dump({{"event", "summary"},
                               {"rows", rows},
                               {"left_out", LeftOutJson(s)},
                               {"unreachable", UnreachableJson(s)},
                               {"exit_code", code}})
                      << "\n";
        } else {
            // Two different reasons for an empty list. With nothing left out, no row was selected
            // in the first place. Otherwise the plan is printed, which shows the refused rows with
            // their reasons and lists the unreachable instruments itself.
            if (s.LeftOut.empty()) {
                PrintUnreachable(s);
                std::printf("Nothing to update.\n");
            } else {
                // What was selected is current, or older than what runs: the plan says which.
                PrintPlan(s);
                std::printf("Nothing to update: every selected module runs its file's revision or a newer "
                            "one.\n");
            }
        }
        return code;
    }
    if (simulate) {
        s.Core.SetSimulate(true);
    }
    const auto mode = MliftConsoleView::ChooseMode(s.Json, stdout);
    if (mode == MliftConsoleView::Mode::Terminal && !s.View.Quiet) {
        // The view lists the rows itself, cut to the terminal's width.
        PrintUnreachable(s);
    } else if (!s.Json && !s.View.Quiet) {
        PrintPlan(s);
        std::printf("\n");
    } else if (s.Json) {
        // JSON gets its plan event even with -q: quiet takes the plan away from the text output
        // only.
        PrintPlan(s);
    }
    MliftConsoleView view(mode, stdout, s.View);
    if (mode == MliftConsoleView::Mode::Terminal && !s.View.Quiet) {
        view.ListPlan(s.Core.GetUpdateRows(), s.LeftOut);
    }
    // Set before RunUpdate, so a message box the library raises while the run is starting already
    // goes through the view and does not break into the bars.
    s.UI.View = &view;
    // The rows are handed over before the view becomes the listener, so the first event about a
    // row finds that row known.
    view.SetRows(s.Core.GetUpdateRows());
    s.Core.SetListener(&view);
    // The core does its periodic work in Tick, which the timer calls on this thread from within
    // the loop. Nothing therefore may block the loop for long while a run is on.
    s.Loop.SetTimer(std::chrono::milliseconds(MliftOperator::kTickIntervalMs), [&s] { s.Core.Tick(); });
    const ZelFWResult r = s.Core.RunUpdate();
    if (r < 0) {
        // The view is local to this function, while the core and the UI live on in the session.
        // Both pointers to it are cleared before the return, or they would dangle.
        s.Core.SetListener(nullptr);
        s.UI.View = nullptr;
        Error("the update could not start: " + CodeText(r));
        return kExitRowFailed;
    }
    int seen = 0;
    // From here on the signal thread counts an interrupt and leaves it to the loop below; until
    // now it would have ended the process.
    g_UpdateRunning = true;
    s.Loop.RunUntil([&] {
        // The count is compared with the last one seen, so each change is acted on once, and two
        // interrupts between two checks count as one. The first cancels the run. If there is
        // nothing to cancel and the run was not cancelled before, the operator is told why it goes
        // on. A repeated interrupt after a cancel prints nothing; the signal thread ends the
        // process at the third.
        const int signals = g_Signals.load();
        if (signals != seen) {
            seen = signals;
            if (s.Core.CancelUpdate(false)) {
                view.Line("Cancelling: downloads are aborted and modules return to their main system...");
            } else if (!s.Core.IsCancelled()) {
                view.Line("Nothing left to cancel: every download is over; waiting for the modules to return "
                          "to their main system...");
            }
        }
        // Either sign is enough: the view has received the final event, or the core says that it
        // is no longer updating. The second ends the wait even if the event did not reach the
        // view.
        return view.Finished() || !s.Core.IsUpdating();
    });
    // Setting no callback takes the tick away. Listener and view pointer follow, because the view
    // ends with this function but the session goes on to close its instruments in the same loop.
    s.Loop.SetTimer(std::chrono::milliseconds(0), nullptr);
    s.Core.SetListener(nullptr);
    s.UI.View = nullptr;
    g_UpdateRunning = false;

    const auto summary = SummaryRows(s);
    // An empty summary does not count as success, and a row has to be both "SUCCEEDED" and
    // verified: one that succeeded without being verified makes the code 1. This flag is the last
    // to be asked: a cancelled run gives 3 and a missing instrument 4, whatever the rows say.
    bool allGood = !summary.empty();
    for (const auto& row : summary) {
        allGood = allGood && row.Result == "SUCCEEDED" && row.Verified;
    }
    // An instrument that was never reached makes the run incomplete, whatever became of the others.
    const int code = s.Core.IsCancelled()
                         ? kExitCancelled
                         : (prepared != kExitOk ? prepared : (allGood ? kExitOk : kExitRowFailed));
    if (s.Json) {
        json rows = json::array();
        for (const auto& row : summary) {
            json j = {
                {"instrument", row.Instrument}, {"module", row.Module},       {"system", row.System},
                {"result", row.Result},         {"verified", row.Verified},   {"file", row.File},
                {"old_revision", row.OldRev},   {"new_revision", row.NewRev}, {"duration_s", row.Seconds}};
            if (!row.Message.empty()) {
                j["message"] = row.Message;
            }
            rows.push_back(j);
        }
        std::cout << Dump({{"event", "summary"},
                           {"rows", rows},
                           {"left_out", LeftOutJson(s)},
                           {"unreachable", UnreachableJson(s)},
                           {"cancelled", s.Core.IsCancelled()},
                           {"report", s.Core.GetReportFile()},
                           {"history", s.Core.GetHistoryFile()},
                           {"elapsed_s", s.Core.GetElapsed().count()},
                           {"exit_code", code}})
                  << std::endl;
        return code;
    }
    std::printf("\nUpdate summary%s (%s)\n", s.Core.IsCancelled() ? ", cancelled" : "",
                MliftConsoleView::Clock(static_cast<long>(s.Core.GetElapsed().count())).c_str());
    std::vector<std::vector<std::string>> table = {
        {"Instrument", "Module", "System", "Result", "Revision", ""}};
    for (const auto& row : summary) {
        // The last cell says "verified" or carries the row's message, so a row that was verified
        // does not show its message here. The JSON summary has both.
        table.push_back({TerminalText(row.Instrument), TerminalText(row.Module), row.System, row.Result,
                         TerminalText((row.OldRev.empty() ? "?" : row.OldRev) + " -> " +
                                      (row.NewRev.empty() ? "?" : row.NewRev)),
                         row.Verified ? "verified" : TerminalText(row.Message)});
    }
    PrintColumns(table);
    std::printf("Report:  %s\nHistory: %s\n", TerminalText(s.Core.GetReportFile()).c_str(),
                TerminalText(s.Core.GetHistoryFile()).c_str());
    // Brings the summary out before the session closes its instruments, which may take a while.
    // Into a pipe or a file standard output is buffered in full, and the text would otherwise
    // appear only when the process ends.
    std::fflush(stdout);
    return code;
}

// ---- update --failed ----

bool SameInstrument(const std::string& a, const std::string& b) {
    // Ignores case, so "Lab1" matches "LAB1". The sizes are compared first because std::equal
    // reads as many characters of `b` as `a` has. The casts are needed because tolower is
    // undefined for a negative char.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Reads the history; 64 (message given) when it cannot be read.
int ReadHistory(Session& s, std::vector<THistoryRecord>& records) {
    // Lines that are no record are counted and passed over with a warning; the remaining records
    // are still used. Only a history that cannot be read at all ends the command.
    std::size_t skipped = 0;
    const std::string path = s.Core.GetHistoryFile();
    if (const ZelFWResult r = MliftHistory(path).Read(records, skipped); r < 0) {
        Error("history " + path + ": " + CodeText(r));
        return kExitUsage;
    }
    if (skipped > 0) {
        Error("warning: history " + path + ": " + std::to_string(skipped) +
              " line(s) that are no record left out");
    }
    return kExitOk;
}

// The selection of `update --failed`: the rows of the last recorded run that did not succeed, each with
// its instrument, module, system and file, restricted to the instruments named (all when none).
// The last recorded run as `update --failed` found it.
struct LastRun {
    std::string Started;        // empty when no run is recorded
    std::size_t Unfinished = 0; // its rows that did not succeed, of the instruments named
};

// Works on `names` in both directions: on entry it holds the instruments to restrict the rows to,
// on return those that have a row to run again. It connects nothing. If it succeeds with `names`
// still empty, Main calls NothingFailed and starts no update.
int FailedSelection(Session& s, std::vector<std::string>& names, Selection& sel, LastRun& last) {
    if (!sel.Modules.empty() || !sel.Systems.empty() || !sel.Files.empty()) {
        Error("--failed takes its rows from the history: give no --module, --system or --file with it");
        return kExitUsage;
    }
    if (int rc = CheckNames(s, names); rc != kExitOk) {
        return rc;
    }
    std::vector<THistoryRecord> records;
    if (int rc = ReadHistory(s, records); rc != kExitOk) {
        return rc;
    }
    last.Started = records.empty() ? std::string() : records.back().Run;
    // The restriction is copied because `names` is emptied and then filled with the spelling of
    // the history.
    const std::vector<std::string> given = names;
    names.clear();
    for (const THistoryRecord& r : MliftUnfinishedRowsOfLastRun(records)) {
        if (!given.empty() && std::none_of(given.begin(), given.end(), [&r](const std::string& n) {
                return SameInstrument(n, r.Instrument);
            })) {
            continue;
        }
        // Counted before the row is checked for what a new run needs. NothingFailed can thus tell
        // a last run without failures from one whose failed rows cannot be run again.
        ++last.Unfinished;
        TUpdateSystem system{};
        // A row that cannot be repeated is reported and skipped, and the others still run. The
        // instrument must still be configured and the record must name module, system and file,
        // since Select would otherwise refuse the whole selection.
        if (!s.Core.HasInstrument(r.Instrument) || !MliftParseSystemText(r.System, system) ||
            r.Module.empty() || r.File.empty()) {
            Error("warning: the row of " + r.Instrument + " " + r.Module + " " + r.System +
                  " of the last run cannot be run again: " +
                  (!s.Core.HasInstrument(r.Instrument)
                       ? "the instrument is no longer configured"
                       : "the history does not name its module, system and file"));
            continue;
        }
        // The history shows that a control module is involved, so the operator need not repeat
        // --control-module. The core is told directly because Open has already passed on the
        // earlier value, and before CmdUpdate connects.
        if (system == TUpdateSystem::ControlModule) {
            s.ControlModule = true;
            s.Core.SetSupportControlModule(true);
        }
        // An instrument is listed once however many rows it has: three failed rows of one
        // instrument give one name to connect and three entries in each list of the selection.
        if (std::none_of(names.begin(), names.end(),
                         [&r](const std::string& n) { return SameInstrument(n, r.Instrument); })) {
            names.push_back(r.Instrument);
        }
        // The four lists grow together, one entry each per row. That keeps their indices in step
        // and satisfies the size checks in Select.
        sel.Instruments.push_back(r.Instrument);
        sel.Modules.push_back(r.Module);
        // The history holds the system as its display text; the selection wants the command-line
        // word, which Select parses again.
        sel.Systems.push_back(MliftSystemWord(system));
        sel.Files.push_back(r.File);
    }
    return kExitOk;
}

// What `update --failed` says when the last run left nothing to do again.
int NothingFailed(Session& s, const LastRun& last) {
    if (s.Json) {
        std::cout << Dump({{"event", "summary"},
                           {"rows", json::array()},
                           {"left_out", json::array()},
                           {"unreachable", json::array()},
                           {"exit_code", kExitNothingToDo}})
                  << "\n";
    } else {
        // Starts from the usual case and replaces it when no run is recorded or when failed rows
        // exist but none of them can be repeated. The exit code is the same for all three.
        std::string why = "every row of the last recorded run (" + last.Started + ") succeeded";
        if (last.Started.empty()) {
            why = "no run is recorded in " + s.Core.GetHistoryFile();
        } else if (last.Unfinished > 0) {
            why = "no row of the last recorded run (" + last.Started +
                  ") that did not succeed can be run again";
        }
        std::printf("Nothing to update: %s.\n", TerminalText(why).c_str());
    }
    return kExitNothingToDo;
}

// ---- log ----

int CmdLog(Session& s, const std::string& since, const std::string& instrument) {
    std::string from;
    std::string why;
    // Puts --since, whether a date or a span back from now, into one text form in `from`. An empty
    // `from` lets all records through.
    if (!since.empty() && !MliftParseSince(since, std::time(nullptr), from, why)) {
        Error("--since: " + why);
        return kExitUsage;
    }
    std::vector<THistoryRecord> records;
    if (int rc = ReadHistory(s, records); rc != kExitOk) {
        return rc;
    }
    std::vector<THistoryRecord> shown;
    std::vector<int> runs;
    // Runs are numbered over the whole history, before the filter, so a run keeps its number
    // whatever is shown: with --instrument the only line left may well belong to run 3. A new
    // number starts where the run differs from that of the record before, which relies on the
    // records of a run standing together.
    int run = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const THistoryRecord& r = records[i];
        if (i == 0 || r.Run != records[i - 1].Run) {
            ++run;
        }
        // The time is compared as text. That gives the order in time as long as both sides are
        // written alike, year first and with fixed widths.
        if ((from.empty() || r.Time >= from) &&
            (instrument.empty() || SameInstrument(instrument, r.Instrument))) {
            shown.push_back(r);
            runs.push_back(run);
        }
    }
    if (s.Json) {
        json list = json::array();
        for (std::size_t i = 0; i < shown.size(); ++i) {
            const THistoryRecord& r = shown[i];
            json j = {{"run_number", runs[i]},    {"run", r.Run},
                      {"time", r.Time},           {"instrument", r.Instrument},
                      {"module", r.Module},       {"system", r.System},
                      {"file", r.File},           {"old_revision", r.OldRev},
                      {"new_revision", r.NewRev}, {"result", r.Result},
                      {"verified", r.Verified},   {"duration_s", r.Seconds}};
            if (!r.Message.empty()) {
                j["message"] = r.Message;
            }
            list.push_back(j);
        }
        std::cout << Dump({{"history", s.Core.GetHistoryFile()}, {"records", list}}) << "\n";
        return kExitOk;
    }
    if (shown.empty()) {
        std::printf("%s\n", records.empty() ? "No update recorded yet." : "No record matches.");
    } else {
        for (const std::string& line : MliftLogTable(shown, runs)) {
            std::printf("%s\n", line.c_str());
        }
    }
    std::printf("History: %s\n", TerminalText(s.Core.GetHistoryFile()).c_str());
    return kExitOk;
}

// ---- inspect ----

int CmdInspect(Session& s, const std::vector<std::string>& given) {
    // One file as the first pass left it: its facts if it is firmware, else the reason why not.
    // All files are read before anything is connected, so that a control module file among them
    // can still switch on the search for control modules.
    struct Inspected {
        TFirmwareFacts Facts;
        bool Firmware = false;
        std::string Why;
    };
    std::vector<Inspected> files;
    bool anyFirmware = false;
    bool anyBad = false;
    for (const auto& f : given) {
        // As --file: the file the shell would open.
        std::error_code ec;
        const std::filesystem::path full = std::filesystem::absolute(f, ec);
        Inspected i;
        // A file that is no firmware is reported and kept in the list with its reason; the files
        // after it are still looked at.
        i.Firmware = MliftInspectFile(ec ? f : full.lexically_normal().string(), i.Facts, i.Why);
        if (!i.Firmware) {
            Error(i.Why);
        }
        if (i.Firmware && i.Facts.Type == fwtControlModule) {
            // A control module is found only when it is looked for.
            s.ControlModule = true;
            s.Core.SetSupportControlModule(true);
        }
        anyFirmware = anyFirmware || i.Firmware;
        anyBad = anyBad || !i.Firmware;
        files.push_back(std::move(i));
    }
    const auto names = s.Core.GetInstrumentNames();
    // Instruments are connected once for all files, and not at all if there is no firmware to
    // match or no instrument configured. In the first case `live` holds names that were never
    // connected, but the loop below does not get as far as using them.
    const int connected = anyFirmware && !names.empty() ? ConnectAll(s, names) : kExitOk;
    const auto live = Reachable(s, names);
    json list = json::array();
    for (const Inspected& i : files) {
        const TFirmwareFacts& f = i.Facts;
        if (!i.Firmware) {
            list.push_back({{"file", f.Path}, {"firmware", false}, {"reason", i.Why}});
            continue;
        }
        const auto fits = MliftFitsOf(s.Core, f, live);
        if (s.Json) {
            json fitList = json::array();
            for (const auto& fit : fits) {
                fitList.push_back({{"instrument", fit.Instrument},
                                   {"module", fit.Module},
                                   {"system", MliftSystemWord(fit.System)},
                                   {"current_revision", fit.CurrentRev},
                                   {"current_build", fit.CurrentBuild},
                                   {"relation", MliftRevisionRelationWord(fit.Relation)}});
            }
            list.push_back({{"file", f.Path},
                            {"firmware", true},
                            {"format", f.Type == fwtControlModule ? "binary" : "text"},
                            {"system", MliftFirmwareSystemWord(f.System, f.Type)},
                            {"types", f.ModuleTypes},
                            {"target", f.Target},
                            {"revision", f.Revision},
                            {"build", f.Build},
                            {"size", f.Size},
                            {"fits", fitList}});
            continue;
        }
        std::string types;
        for (const auto& t : f.ModuleTypes) {
            types += (types.empty() ? "" : " ") + t;
        }
        std::printf("%s\n", TerminalText(f.Path).c_str());
        std::printf("  Firmware:  %s (%s header)\n", MliftFirmwareKindText(f).c_str(),
                    f.Type == fwtControlModule ? "binary" : "text");
        std::printf("  %-10s %s\n", f.Type == fwtControlModule ? "Product:" : "Type:",
                    types.empty() ? "any (the header names no module type)" : TerminalText(types).c_str());
        std::printf("  Target:    %s\n", f.Target.empty() ? "(none)" : TerminalText(f.Target).c_str());
        std::printf("  Revision:  %s\n", TerminalText(f.Revision).c_str());
        std::printf("  Build:     %s\n", f.Build.empty() ? "(none)" : TerminalText(f.Build).c_str());
        std::printf("  Size:      %ju bytes\n", f.Size);
        if (fits.empty()) {
            std::printf("  Fits:      %s\n", names.empty() ? "no instrument is configured"
                                                           : "no module of the connected instruments");
        }
        for (std::size_t k = 0; k < fits.size(); ++k) {
            const auto& fit = fits[k];
            // Reads for example "runs A.06.02 002: " followed by the word for the relation; the
            // build is left out when the module gives none. Without a current revision there is
            // nothing to compare, and the text says just that.
            const std::string runs = fit.CurrentRev.empty()
                                         ? "revision unknown"
                                         : "runs " + fit.CurrentRev +
                                               (fit.CurrentBuild.empty() ? "" : " " + fit.CurrentBuild) +
                                               ": " + MliftRevisionRelationWord(fit.Relation);
            // Only the first line carries the label. The others fill the same ten columns with
            // blanks, so the matches stand below each other.
            std::printf("  %-10s %s %s %s (%s)\n", k == 0 ? "Fits:" : "",
                        TerminalText(fit.Instrument).c_str(), TerminalText(fit.Module).c_str(),
                        MliftSystemWord(fit.System), TerminalText(runs).c_str());
        }
    }
    if (s.Json) {
        std::cout << Dump({{"files", list}, {"unreachable", UnreachableJson(s)}}) << "\n";
    } else {
        PrintUnreachable(s);
    }
    // A file that is no firmware weighs more than an instrument that did not answer: with both,
    // the code is 64. The report on the good files has been printed either way.
    return anyBad ? kExitUsage : connected;
}

// ---- config ----

int CmdConfig(Session& s, bool set, const std::string& name, const std::string& value) {
    // Holds pointers into the list behind MliftSettingKeys, which therefore has to outlive this
    // function. Without a name all keys are taken; with one, exactly that key. The set command
    // requires a KEY on its command line, so the front element used below is there.
    std::vector<const TSettingKey*> keys;
    if (name.empty()) {
        for (const auto& k : MliftSettingKeys()) {
            keys.push_back(&k);
        }
    } else if (const TSettingKey* found = MliftFindSettingKey(name)) {
        keys.push_back(found);
    } else {
        std::string all;
        for (const auto& k : MliftSettingKeys()) {
            all += (all.empty() ? "" : ", ") + std::string(k.Name);
        }
        Error("unknown setting \"" + name + "\" (the General keys mlift sets: " + all + ")");
        return kExitUsage;
    }
    std::string why;
    if (set) {
        // What is printed after a change is the value as it was stored, which the call returns
        // separately from the text the operator typed.
        std::string stored;
        if (!MliftSetSetting(*keys.front(), value, stored, why)) {
            Error(why);
            return kExitUsage;
        }
        if (s.Json) {
            std::cout << Dump({{"key", keys.front()->Name}, {"value", stored}}) << "\n";
        } else {
            std::printf("%s=%s\n", keys.front()->Name, TerminalText(stored).c_str());
        }
        return kExitOk;
    }
    json list = json::array();
    for (const TSettingKey* k : keys) {
        std::string v;
        bool isDefault = false;
        if (!MliftGetSetting(*k, v, isDefault, why)) {
            Error(why);
            return kExitUsage;
        }
        if (s.Json) {
            list.push_back({{"key", k->Name}, {"value", v}, {"default", isDefault}, {"meaning", k->Meaning}});
        } else if (keys.size() == 1) {
            // One setting prints as its bare value, ready for use in a script. The table with
            // meanings and default marks appears when all are listed.
            std::printf("%s\n", TerminalText(v).c_str());
        } else {
            std::printf("%-19s %-40s %s%s\n", k->Name, TerminalText(v).c_str(), k->Meaning,
                        isDefault ? " (default)" : "");
        }
    }
    if (s.Json) {
        // With a KEY the result is a single object; without one it is an object whose "settings"
        // array holds them all. The list has one entry in the first case, so taking its front is
        // valid.
        std::cout << Dump(name.empty() ? json{{"settings", list}} : list.front()) << "\n";
    }
    return kExitOk;
}

// ---- module tools ----

int ToolModule(Session& s, const std::string& instrument, const std::string& module, MliftModuleRef& ref) {
    // The common start of the commands that deal with one module. A failed connection ends the
    // command here, unlike in show or update. `ref` is usable by the caller only after kExitOk: it
    // is filled before the lookup, also for a module that does not exist.
    if (int rc = CheckNames(s, {instrument}); rc != kExitOk) {
        return rc;
    }
    if (int rc = ConnectAll(s, {instrument}); rc != kExitOk) {
        return rc;
    }
    ref = {instrument, module};
    if (s.Core.FindModule(ref) == nullptr) {
        Error("instrument " + instrument + " has no module " + module);
        return kExitUsage;
    }
    return kExitOk;
}

// How an update shows itself: bars or plain lines, and how much of it.
void AddViewFlags(CLI::App* update, MliftConsoleView::Options& view) {
    // Progress is on by default and the flag turns it off, hence a function and not a bound
    // variable. The flags keep references to `view`, so it has to exist until the command line has
    // been parsed.
    update->add_flag_function(
        "--no-progress", [&view](std::int64_t) { view.Progress = false; },
        "no progress bars or percentages: each row's phases and result, one line each");
    update->add_flag("-q,--quiet", view.Quiet, "results only: the summary (errors still on standard error)");
    update->add_flag("-v,--verbose", view.Verbose, "also the report's lines as they are written");
}

int CmdIdentify(Session& s, const MliftModuleRef& ref) {
    const ZelFWResult r = s.Core.IdentifyModule(ref);
    const std::string why = r < 0 ? CodeText(r) : std::string();
    // JSON is printed for both outcomes, with "error" added on failure; the message on standard
    // error comes in addition, as in the text output.
    if (s.Json) {
        json j = {{"instrument", ref.Instrument}, {"module", ref.ModuleID}, {"identified", r >= 0}};
        if (r < 0) {
            j["error"] = why;
        }
        std::cout << Dump(j) << "\n";
    }
    if (r < 0) {
        Error("instrument " + ref.Instrument + ", module " + ref.ModuleID + ": " + why);
        return kExitRowFailed;
    }
    if (!s.Json) {
        std::printf("Module %s of %s was asked to identify itself.\n", TerminalText(ref.ModuleID).c_str(),
                    TerminalText(ref.Instrument).c_str());
    }
    return kExitOk;
}

// Every column of the module's list: the date, the revision and the cells that follow them.
void PrintHistory(Session& s, const std::string& module, const std::string& board,
                  const std::vector<MliftRevisionEntry>& rows) {
    if (s.Json) {
        json list = json::array();
        for (const auto& e : rows) {
            list.push_back(
                {{"date", e.Date}, {"seconds", e.Seconds}, {"revision", e.Revision}, {"cells", e.Extra}});
        }
        std::cout << Dump({{"module", module}, {"board", board}, {"history", list}}) << "\n";
        return;
    }
    std::printf("%s\nBoard: %s\n", TerminalText(module).c_str(), TerminalText(board).c_str());
    // The heading names two columns, while a row may have more: the further cells of an entry
    // follow without a heading. PrintColumns copes with the different lengths.
    std::vector<std::vector<std::string>> table = {{"Date", "Revision"}};
    for (const auto& e : rows) {
        std::vector<std::string> line = {TerminalText(e.Date), TerminalText(e.Revision)};
        for (const auto& cell : e.Extra) {
            line.push_back(TerminalText(cell));
        }
        table.push_back(line);
    }
    PrintColumns(table);
}

// Blocks the signals and starts the thread that waits for them, describes and parses the command
// line, then opens the session and runs the one command chosen. The session is created only after
// parsing, so help and usage errors never touch settings or instruments. From then on each return
// destroys it and closes the instruments.
int Main(int argc, char** argv) {
    sigset_t signals;
    BlockSignals(signals);
    // The signal set is captured by value because the thread is detached and does not end with
    // this function's locals.
    std::thread([signals] {
        for (;;) {
            int sig = 0;
            if (sigwait(&signals, &sig) == 0) {
                // Counted first, then judged: without an update the process ends at once, with one
                // the main loop sees the new number at its next check.
                g_Signals.fetch_add(1);
                if (!g_UpdateRunning.load()) {
                    // The shell's convention for an end by signal: 130 for SIGINT (2) and 143 for
                    // SIGTERM (15). _Exit runs no destructors and flushes no streams, which suits
                    // a thread that must not take the session apart under the main thread.
                    std::_Exit(128 + sig);
                }
                if (g_Signals.load() >= 3) {
                    // Three interrupts: the operator insists; no orderly end is waited for.
                    std::_Exit(kExitCancelled);
                }
            }
        }
    }).detach();

    CLI::App app{
        "mlift - firmware updates for laboratory instruments from a terminal.\n"
        "Mlift.ini lives in $XDG_CONFIG_HOME/mlift/ (~/.config/mlift/), the report, its history and\n"
        "Tarvo.log in $XDG_STATE_HOME/mlift/ (~/.local/state/mlift/); all of them in $MLIFT_HOME\n"
        "when set, or in ~/.local/share/mlift/ when that exists.",
        "mlift"};
    // Exactly one command is required. The final branch of the dispatch below relies on it:
    // whatever was not matched before can only be one of the module tools.
    app.require_subcommand(1);
    app.set_version_flag("-V,--version", TarvoVersionLine("mlift", ZelFWProductVersion()));
    // --json and --control-module may also follow the command.
    app.fallthrough();
    bool jsonOut = false;
    bool controlModule = false;
    app.add_flag("--json", jsonOut, "machine-readable output: JSON (lines of events for update)");
    app.add_flag("--control-module", controlModule, "look for the control module behind each access point");

    auto* instruments =
        app.add_subcommand("instruments", "list, add, modify or remove the configured instruments");
    // Shared by add, modify and remove, which works because one command line holds just one of
    // them. The parser keeps references, so these variables must live until after parse. An empty
    // newName or newAddress means that the option was not given.
    std::string name, address, newName, newAddress;
    auto* add = instruments->add_subcommand("add", "configure an instrument");
    add->add_option("NAME", name, "instrument name")->required();
    add->add_option("ADDRESS", address, "IPv4 address, host name or COMn")->required();
    auto* modify = instruments->add_subcommand("modify", "change an instrument's name or address");
    modify->add_option("NAME", name, "instrument name")->required();
    modify->add_option("--name", newName, "new name");
    modify->add_option("--address", newAddress, "new address");
    auto* remove = instruments->add_subcommand("remove", "remove an instrument");
    remove->add_option("NAME", name, "instrument name")->required();

    std::vector<std::string> names;
    auto* show = app.add_subcommand("show", "connect and list modules with identity and revisions");
    show->add_option("INSTRUMENT", names, "instruments (all when none given)");

    app.add_subcommand("files", "the firmware files of the firmware directory, newest first");

    Selection sel;
    bool simulate = false;
    bool failed = false;
    // Gives plan and update the same options, bound to the same variables. INSTRUMENT is optional
    // for update because --failed can do without it; that it is needed otherwise is checked by
    // hand after parsing.
    auto addSelection = [&](CLI::App* cmd, bool instrumentsRequired) {
        auto* instrumentsArg = cmd->add_option(
            "INSTRUMENT", names,
            instrumentsRequired ? "instruments" : "instruments (with --failed: of the last run)");
        if (instrumentsRequired) {
            instrumentsArg->required();
        }
        cmd->add_option("--module", sel.Modules, "a module ID (repeat for several); default: every module");
        cmd->add_option("--system", sel.Systems, "main, resident, can or control, once per --module");
        cmd->add_option("--file", sel.Files,
                        "a firmware file chosen by hand, relative to the current directory, once per "
                        "--module (needs --system)");
        cmd->add_flag("--allow-reinstall", sel.Policy.AllowReinstall,
                      "also load a file of the revision the module runs (left out otherwise)");
        cmd->add_flag("--allow-older", sel.Policy.AllowOlder,
                      "also load a file older than what the module runs, a --file too (left out otherwise)");
    };
    auto* plan = app.add_subcommand("plan", "the update list a run would carry out");
    addSelection(plan, true);
    auto* update = app.add_subcommand("update", "run the update");
    MliftConsoleView::Options viewOptions;
    addSelection(update, false);
    update->add_flag("--simulate", simulate, "simulation mode: transfers run, no firmware data is sent");
    AddViewFlags(update, viewOptions);
    update->add_flag("--failed", failed,
                     "run again the rows of the last recorded run that did not succeed, with the same files "
                     "(of the INSTRUMENTs named, else of all)");

    std::vector<std::string> inspectFiles;
    auto* inspect = app.add_subcommand(
        "inspect", "what firmware files are and which modules of the configured instruments "
                   "they fit (connects them)");
    inspect->add_option("FILE", inspectFiles, "firmware files, relative to the current directory")
        ->required();

    std::string since, logInstrument;
    auto* logCmd = app.add_subcommand("log", "the update history: every row of every run, oldest first");
    logCmd
        ->add_option(
            "--since", since,
            "records from TIME on: YYYY-MM-DD[THH:MM[:SS]] in UTC, or a span back such as 90m, 12h, 7d")
        ->type_name("TIME");
    logCmd->add_option("--instrument", logInstrument, "the records of one instrument")->type_name("NAME");

    std::string settingKey, settingValue;
    auto* config = app.add_subcommand("config", "read or change the General settings of Mlift.ini");
    config->require_subcommand(1);
    auto* configGet = config->add_subcommand("get", "a setting's value (every setting without KEY)");
    configGet->add_option("KEY", settingKey, "FwFilesPath, ReportFile, TraceLevel, InstrumentTimeout, ...");
    auto* configSet =
        config->add_subcommand("set", "change a setting, checked first (a directory must exist, a number be "
                                      "in its range)");
    configSet->add_option("KEY", settingKey, "the setting")->required();
    configSet->add_option("VALUE", settingValue, "its new value")->required();

    std::string instrument, module, instruction, targetType;
    auto* identify = app.add_subcommand("identify", "make a module identify itself");
    identify->add_option("INSTRUMENT", instrument)->required();
    identify->add_option("MODULE", module)->required();
    auto* history = app.add_subcommand("history", "a module's revision history and board information");
    history->add_option("INSTRUMENT", instrument)->required();
    history->add_option("MODULE", module)->required();
    auto* convert =
        app.add_subcommand("convert", "convert a module to a related type (without TYPE: list them)");
    convert->add_option("INSTRUMENT", instrument)->required();
    convert->add_option("MODULE", module)->required();
    convert->add_option("TYPE", targetType);
    auto* send = app.add_subcommand("send", "send one instruction to a module and show the reply");
    send->add_option("INSTRUMENT", instrument)->required();
    send->add_option("MODULE", module)->required();
    send->add_option("INSTRUCTION", instruction)->required();

    // CLI11 would only say that a command is missing; the operator should hear which word was wrong.
    for (int i = 1; i < argc; ++i) {
        // Looks at the first word that does not begin with "-" and takes it for the command. This
        // holds as long as the options allowed before the command take no value, as --json and
        // --control-module do; the value of any other would be taken for an unknown command. Words
        // after the command are left to the parser.
        const std::string word = argv[i];
        if (word.empty() || word[0] == '-') {
            continue;
        }
        bool known = false;
        // The empty filter asks for all subcommands that are defined. Without an argument the call
        // would return those already parsed, and at this point there are none.
        for (const auto* sub : app.get_subcommands({})) {
            known = known || sub->get_name() == word;
        }
        if (!known) {
            Error("unknown command \"" + word + "\" (mlift --help lists the commands)");
            return kExitUsage;
        }
        break;
    }
    try {
        // Help and version requests arrive as exceptions too. They derive from ParseError by way
        // of Success, so they have to be caught ahead of it; they print and return success. For
        // real errors app.exit prints the message, but its own number is dropped in favour of
        // kExitUsage.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::Success& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return kExitUsage;
    }

    auto session = std::make_unique<Session>();
    Session& s = *session;
    s.Json = jsonOut;
    s.ControlModule = controlModule;
    s.View = viewOptions;
    try {
        // The settings are asked for here so that an exception from reading them is reported as
        // bad input with code 64. Further out, main would catch it as an unexpected failure with
        // code 1.
        ZelFWConfig::Instance();
    } catch (const std::exception& e) {
        // The message names the file and what is wrong with it; a settings file that cannot be used is
        // bad input.
        Error(std::string("settings file: ") + e.what());
        return kExitUsage;
    }
    if (int rc = Open(s); rc != kExitOk) {
        return rc;
    }

    int rc = kExitOk;
    if (instruments->parsed()) {
        // Without a subcommand `instruments` lists what is configured, which is the last branch
        // here.
        if (add->parsed()) {
            rc = ConfigResult(s.Core.AddInstrument(name, address), name, address);
        } else if (modify->parsed()) {
            if (!s.Core.HasInstrument(name)) {
                Error("unknown instrument \"" + name + "\"");
                return kExitUsage;
            }
            // An option that was not given keeps its present value: with --address alone the
            // instrument is modified under its old name. The address is looked up under the old
            // name, before the change.
            const std::string to = newName.empty() ? name : newName;
            const std::string addr = newAddress.empty() ? AddressOf(s, name) : newAddress;
            rc = ConfigResult(s.Core.ModifyInstrument(name, to, addr), to, addr);
        } else if (remove->parsed()) {
            if (!s.Core.HasInstrument(name)) {
                Error("unknown instrument \"" + name + "\"");
                return kExitUsage;
            }
            rc = ConfigResult(s.Core.RemoveInstrument(name), name, "");
        } else {
            rc = CmdInstruments(s);
        }
    } else if (show->parsed()) {
        rc = CmdShow(s, names);
    } else if (app.got_subcommand("files")) {
        rc = CmdFiles(s);
    } else if (plan->parsed()) {
        rc = CmdPlan(s, names, sel);
    } else if (update->parsed()) {
        LastRun last;
        // FailedSelection comes first because it fills `names` from the history; the demand for at
        // least one INSTRUMENT applies only without --failed.
        if (failed) {
            if (int r = FailedSelection(s, names, sel, last); r != kExitOk) {
                return r;
            }
        } else if (names.empty()) {
            Error("update needs the INSTRUMENTs to update, or --failed (mlift update --help)");
            return kExitUsage;
        }
        rc = failed && names.empty() ? NothingFailed(s, last) : CmdUpdate(s, names, sel, simulate);
    } else if (inspect->parsed()) {
        rc = CmdInspect(s, inspectFiles);
    } else if (logCmd->parsed()) {
        rc = CmdLog(s, since, logInstrument);
    } else if (config->parsed()) {
        rc = CmdConfig(s, configSet->parsed(), settingKey, settingValue);
    } else {
        // Identify, history, convert and send all work on one connected module, so finding it is
        // done once for the four of them.
        MliftModuleRef ref;
        rc = ToolModule(s, instrument, module, ref);
        if (rc != kExitOk) {
            return rc;
        }
        if (identify->parsed()) {
            rc = CmdIdentify(s, ref);
        } else if (history->parsed()) {
            std::vector<MliftRevisionEntry> rows;
            std::string board;
            const ZelFWResult r = s.Core.RevisionHistory(ref, rows, board);
            // This result has its own message because the operator can do something about it; it
            // has to be tested before the general check for failure below.
            if (r == MliftOperator::kHistoryNeedsMainSystem) {
                Error("instrument " + instrument + ", module " + module +
                      " runs its resident system: the revision history needs the main system");
                return kExitRowFailed;
            }
            // Prints what was obtained even if the result is negative; the exit code then tells
            // that the reading failed.
            PrintHistory(s, module, board, rows);
            rc = r < 0 ? kExitRowFailed : kExitOk;
        } else if (convert->parsed()) {
            // The list serves both uses: without TYPE it is the answer, with TYPE it is the check
            // that lets a type through. A type that is not in it is refused before the core is
            // asked to convert.
            const auto targets = s.Core.ConversionTargets(ref);
            if (targetType.empty()) {
                if (s.Json) {
                    std::cout << Dump({{"module", module}, {"targets", targets}}) << "\n";
                } else {
                    for (const auto& t : targets) {
                        std::printf("Convert to %s\n", TerminalText(t).c_str());
                    }
                    if (targets.empty()) {
                        std::printf("Module %s cannot be converted.\n", TerminalText(module).c_str());
                    }
                }
            } else if (std::find(targets.begin(), targets.end(), targetType) == targets.end()) {
                Error("module " + module + " of " + instrument + " cannot be converted to " + targetType);
                rc = kExitUsage;
            } else {
                const ZelFWResult r = s.Core.ConvertModule(ref, targetType);
                if (r < 0) {
                    Error(r == ZELFW_E_NO_FW_FILE ? std::string("The type of this module cannot be changed!")
                                                  : "module " + module + ": " + CodeText(r));
                    rc = kExitRowFailed;
                } else if (!s.Json) {
                    std::printf(
                        "Module %s is converted to %s; it restarts and comes back under its new type.\n",
                        TerminalText(module).c_str(), TerminalText(targetType).c_str());
                }
            }
        } else if (send->parsed()) {
            std::string reply;
            bool accepted = false;
            // Stays -1 in the JSON output if the core sets no code.
            int code = -1;
            const ZelFWResult r = s.Core.SendInstruction(ref, instruction, reply, accepted, code);
            if (s.Json) {
                std::cout << Dump({{"instruction", instruction},
                                   {"accepted", accepted},
                                   {"code", code},
                                   {"reply", reply}})
                          << "\n";
            } else if (reply.empty()) {
                std::printf("No reply from module!\n");
            } else {
                char line[64];
                // The reply is preceded by whether it was accepted and by its code in five digits:
                // code 12 of a refused instruction gives "RE 00012 " before the text.
                std::snprintf(line, sizeof line, "%s %05d ", accepted ? "RA" : "RE", code);
                std::printf("%s%s\n", line, TerminalText(reply).c_str());
            }
            // Two things must hold for success: the exchange itself worked, and the module
            // accepted the instruction.
            rc = r < 0 ? kExitRowFailed : (accepted ? kExitOk : kExitRowFailed);
        }
    }
    return rc;
}

} // namespace

int main(int argc, char** argv) {
    // By the time a handler here runs, the stack of Main has been unwound and with it the session,
    // so the instruments are closed before the message appears. Both handlers fall through to the
    // return below.
    try {
        return Main(argc, argv);
    } catch (const std::exception& e) {
        // Nothing of the library throws across its interface; this is a last guard against a crash.
        Error(std::string("unexpected failure: ") + e.what());
    } catch (...) {
        Error("unexpected failure");
    }
    return kExitRowFailed;
}
