/*
 * Simulates one instrument: it executes the command lines of its modules, loads firmware into
 * them, and lets a control channel change their behaviour at run time. Link bytes go to the
 * session, replies and events go back through it, and anything that takes time is a timer that
 * After stores and Tick runs. A module that restarts goes through Leave and usually Return, both
 * of which advance its epoch; timers compare the epoch they captured with the current one, so work
 * planned for an earlier life of the module is dropped. Running flash jobs are guarded in the same
 * way by the loader's generation. Modules are owned by two lists from which nothing is erased
 * here, which is why timers may hold plain pointers to them.
 */
#include "simulator/SimInstrument.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <random>

namespace tarvo::sim {
namespace {

// Reply codes after "RE".
constexpr int kReUnknown = 1;  // unknown command
// Used, among others, for loader requests about a waiting CAN slave when none waits, and for
// control module steps while that module reboots.
constexpr int kReState = 2;    // not possible in the module's present state
constexpr int kReArgument = 3; // bad or unknown argument
constexpr int kReMissing = 4;  // the asked-for data does not exist
constexpr int kReFull = 5;     // no room left
constexpr int kReRefused = 9;  // refused (fault)

// Serves as two limits in FileCommand: the records within one file and the number of files.
constexpr size_t kMaxFileRecords = 64;
constexpr uint16_t kEvConfigChange = 5;

std::string Trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) {
        return "";
    }
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

std::string Upper(std::string s) {
    for (auto& c : s) {
        // The cast to unsigned char is needed because toupper is undefined for negative values,
        // which bytes above 0x7F are where char is signed.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return s;
}

std::string Quote(const std::string& s) {
    return "\"" + s + "\"";
}

// Splits at the separator outside double quotes.
std::vector<std::string> SplitOutsideQuotes(const std::string& s, char sep) {
    // Quotes stay in the pieces, and Unquote removes them later. There is always at least one
    // piece, and a separator at the end adds an empty one: the input a,"b,c", split at commas
    // gives a, "b,c" and an empty text. After an unclosed quote the remainder is one piece.
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false;
    for (char c : s) {
        if (c == '"') {
            quoted = !quoted;
        }
        if (c == sep && !quoted) {
            out.push_back(cur);
            cur.clear();
            continue;
        }
        cur.push_back(c);
    }
    out.push_back(cur);
    return out;
}

// Removes one outer pair of quotes and keeps blanks inside it. A single quote character stays as
// it is, which the length test ensures; there is no escape character.
std::string Unquote(std::string s) {
    s = Trim(s);
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') {
        return s.substr(1, s.size() - 2);
    }
    return s;
}

// Blank input means no arguments, whereas splitting it would give one empty argument and upset the
// callers' count checks. Empty arguments between commas are kept, so 1,,2 has three.
std::vector<std::string> Arguments(const std::string& args) {
    std::vector<std::string> out;
    if (Trim(args).empty()) {
        return out;
    }
    for (const auto& a : SplitOutsideQuotes(args, ',')) {
        out.push_back(Unquote(a));
    }
    return out;
}

// Accepts a text only if all of it is a decimal number: "12x" fails because parsing stops before
// the end, and a number too large for long fails through errno. v may already have been
// overwritten when the result is false.
bool ToLong(const std::string& s, long& v) {
    const std::string t = Trim(s);
    if (t.empty()) {
        return false;
    }
    char* end = nullptr;
    // strtol does not clear errno on success, so an older error would otherwise look like an
    // overflow.
    errno = 0;
    v = std::strtol(t.c_str(), &end, 10);
    return errno == 0 && end != nullptr && *end == '\0';
}

// Each pair of digits becomes one byte: "4a" gives 4 * 16 + 10 = 74. Bytes are appended to out,
// and those decoded before a bad digit remain there, so out is meaningful only when the result is
// true. Empty input succeeds without adding anything.
bool FromHex(const std::string& hex, std::string& out) {
    if (hex.size() % 2 != 0) {
        return false;
    }
    for (size_t i = 0; i < hex.size(); i += 2) {
        int v = 0;
        for (int k = 0; k < 2; ++k) {
            const char c = hex[i + k];
            const int d = std::isdigit(static_cast<unsigned char>(c)) != 0 ? c - '0'
                          : (c >= 'a' && c <= 'f')                         ? c - 'a' + 10
                          : (c >= 'A' && c <= 'F')                         ? c - 'A' + 10
                                                                           : -1;
            if (d < 0) {
                return false;
            }
            v = v * 16 + d;
        }
        out.push_back(static_cast<char>(v));
    }
    return true;
}

int64_t Now() {
    return static_cast<int64_t>(std::time(nullptr));
}

} // namespace

// The session receives the instrument while both module lists are still unfilled. The order of the
// main modules is kept, which matters because the first one acts as access point.
SimInstrument::SimInstrument(InstrumentSpec spec, bool verbose)
    : m_Spec(std::move(spec)), m_Verbose(verbose), m_Session(*this) {
    for (const auto& m : m_Spec.modules) {
        m_Modules.push_back(std::make_unique<SimModule>(m, false));
    }
    for (const auto& m : m_Spec.slaves) {
        m_Slaves.push_back(std::make_unique<SimModule>(m, true));
    }
}

void SimInstrument::Log(const std::string& text) const {
    if (m_Verbose) {
        std::cerr << "tarvo-sim " << m_Spec.name << ": " << text << std::endl;
    }
}

// Reading the request clears it, so one "drop" command is reported once.
bool SimInstrument::TakeDropRequest() {
    const bool d = m_DropRequested;
    m_DropRequested = false;
    return d;
}

// The session is reset at the start as well as at the end of a link, so nothing from an earlier
// connection carries over. Modules, files and timers live on across links.
void SimInstrument::LinkStarted() {
    Log("link started");
    m_Session.Reset();
}

void SimInstrument::LinkEnded() {
    Log("link ended");
    m_Session.Reset();
}

void SimInstrument::Receive(const uint8_t* data, size_t len) {
    m_Session.Receive(data, len);
}

// Even a delay of 0 does not run fn here; it waits for the next Tick. ControlModuleStep relies on
// this to let its reply come before the event.
void SimInstrument::After(uint32_t ms, std::function<void()> fn) {
    m_Timers.push_back({Clock::now() + std::chrono::milliseconds(ms), std::move(fn)});
}

SimInstrument::Clock::time_point SimInstrument::Tick(Clock::time_point now) {
    // Timers may add timers; run only those due now, in the order they were set.
    std::vector<Timer> due;
    // Due timers are moved out of m_Timers before any of them runs, because a callback may call
    // After and thereby reallocate that vector under a running loop.
    for (auto it = m_Timers.begin(); it != m_Timers.end();) {
        if (it->at <= now) {
            due.push_back(std::move(*it));
            it = m_Timers.erase(it);
        } else {
            ++it;
        }
    }
    // Sorts by due time, and the stable sort keeps the order of setting for equal times. If A was
    // set first for 100 ms and B later for 80 ms, a tick at 120 ms runs B before A.
    std::stable_sort(due.begin(), due.end(), [](const Timer& a, const Timer& b) { return a.at < b.at; });
    for (auto& t : due) {
        t.fn();
    }
    // Comes after the timers, so the session works with the module state they have just changed.
    m_Session.Tick(now);
    // The caller is asked back after at most 50 ms, or earlier if a timer is due. The timers are
    // read after the callbacks ran, so those just added count too.
    auto next = now + std::chrono::milliseconds(50);
    for (const auto& t : m_Timers) {
        next = std::min(next, t.at);
    }
    return next;
}

// Lists present modules in the order of their list. The pointers are not owned by the caller.
std::vector<SimModule*> SimInstrument::Directory(bool slaves) const {
    std::vector<SimModule*> out;
    for (const auto& m : slaves ? m_Slaves : m_Modules) {
        if (m->Present()) {
            out.push_back(m.get());
        }
    }
    return out;
}

// Matches the display name and the serial together and skips modules that are absent at the
// moment; FindModule below is the lookup that also finds those.
SimModule* SimInstrument::FindPresent(const std::string& displayName, const std::string& serial) const {
    for (const auto* list : {&m_Modules, &m_Slaves}) {
        for (const auto& m : *list) {
            if (m->Present() && m->DisplayName() == displayName && m->Spec().serial == serial) {
                return m.get();
            }
        }
    }
    return nullptr;
}

// Accepts the module's Id, "name:serial" or the serial alone, and looks through main modules
// before slaves. Absent and removed modules are found as well, which lets Control show them or
// bring a lost one back.
SimModule* SimInstrument::FindModule(const std::string& key) const {
    for (const auto* list : {&m_Modules, &m_Slaves}) {
        for (const auto& m : *list) {
            if (m->Id() == key || m->Spec().name + ":" + m->Spec().serial == key || m->Spec().serial == key) {
                return m.get();
            }
        }
    }
    return nullptr;
}

// Returns the first main module whether or not it is present, and null when there are no main
// modules.
SimModule* SimInstrument::AccessPoint() const {
    return m_Modules.empty() ? nullptr : m_Modules.front().get();
}

// Picks the first slave that has arrived in its boot system. One that is still on its way is
// skipped through Away, so the access point gets no answer about it before its transfer time is
// over.
SimModule* SimInstrument::BootSlave() const {
    for (const auto& s : m_Slaves) {
        if (s->InBoot() && !s->Away()) {
            return s.get();
        }
    }
    return nullptr;
}

SimModule* SimInstrument::LoaderTarget(SimModule& module) {
    // While a CAN slave waits in its boot system, the access point's loader works for it.
    if (&module == AccessPoint()) {
        if (SimModule* boot = BootSlave()) {
            return boot;
        }
    }
    return &module;
}

// Builds a line from the type letter, the number, the current time and the value. Type V with
// number 9001 and value 11 gives "EV 9001,<seconds>,11", sent to the module's "EV" units.
void SimInstrument::ModuleEvent(SimModule& module, char type, unsigned number, long value) {
    std::string text = "E";
    text.push_back(type);
    text += " " + std::to_string(number) + "," + std::to_string(Now()) + "," + std::to_string(value);
    m_Session.SendToUnits(&module, "EV", text);
}

void SimInstrument::ConfigChanged() {
    m_Session.SendEvent(kEvConfigChange);
}

void SimInstrument::OnUnitOpened(SimModule& module, const std::string& unitName) {
    if (unitName == "EV") {
        // The module announces that its event channel is live.
        ModuleEvent(module, 'C', 10, 0);
    } else if (unitName == "CS_IO") {
        // Pending traffic of a CAN slave: an event record, then its ready line.
        m_Session.SendToUnits(&module, "CS_IO", "EC 10," + std::to_string(Now()) + ",0");
        m_Session.SendToUnits(&module, "CS_IO", "INRA 0 READY");
    }
}

// Takes a module away and plans its arrival. The arrive callback decides what happens then: after
// BOOT:XFER it sets the system and calls Return, whereas after XFER it puts a slave into boot,
// where it stays absent from the directory.
void SimInstrument::Leave(SimModule& module, uint32_t awayMs, std::function<void(SimModule&)> arrive) {
    module.SetPresent(false);
    module.SetAway(true);
    module.NextEpoch();
    // The units go before the configuration event, so a host that reacts to the event no longer
    // finds them open.
    m_Session.DropUnits(&module);
    Log("module " + module.Id() + " leaves");
    ConfigChanged();
    // Such a module stays away and absent with no timer pending. The "xfer" control command
    // recognises that state and brings it back.
    if (module.Spec().neverReturns) {
        return;
    }
    // Read after NextEpoch, so timers planned before the departure are void while this one is
    // valid. A later removal or early return advances the epoch again and cancels it.
    const uint64_t epoch = module.Epoch();
    SimModule* m = &module;
    After(awayMs, [m, epoch, arrive = std::move(arrive)] {
        if (m->Epoch() != epoch) {
            return;
        }
        m->SetAway(false);
        arrive(*m);
    });
}

// Callers change the system, name or boot flag first, because the event sent here may make the
// host read the module at once. The new epoch cancels an arrival that is still pending.
void SimInstrument::Return(SimModule& module) {
    module.SetPresent(true);
    module.NextEpoch();
    Log("module " + module.Id() + " is back");
    ConfigChanged();
}

// Runs the commands of a line in order and builds one reply. It starts with RA or RE and a code,
// then repeats the last command without its question mark, then adds that command's value: "REV?"
// may give RA 0 REV "A.01.00". Values of earlier commands in the line are not returned.
std::string SimInstrument::ExecuteLine(SimModule& module, const std::string& line) {
    const auto commands = SplitOutsideQuotes(line, ';');
    Result result;
    std::string echo;
    std::string lastArgs;
    for (const auto& raw : commands) {
        const std::string cmd = Trim(raw);
        if (cmd.empty()) {
            continue;
        }
        const auto blank = cmd.find(' ');
        // Without a blank the position is npos, and substr then returns the whole command as
        // header.
        const std::string header = cmd.substr(0, blank);
        lastArgs = blank == std::string::npos ? "" : Trim(cmd.substr(blank + 1));
        echo = cmd;
        const auto q = echo.find('?');
        if (q != std::string::npos) {
            echo.erase(q, 1);
        }
        Result r = Execute(module, header, lastArgs);
        if (result.accepted) {
            // Overwritten by every command that runs, so the code and value in the reply belong to
            // the latest one.
            result = r;
        }
        // In "REV?;FOO;BLDN?" the second command fails with code 1, BLDN? does not run, and the
        // reply is "RE 1 BLDN".
        if (!r.accepted) {
            // The rest of the line is not executed; the reply still names the line's last command.
            const auto& last = Trim(commands.back());
            echo = last;
            const auto q2 = echo.find('?');
            if (q2 != std::string::npos) {
                echo.erase(q2, 1);
            }
            result.value.clear();
            break;
        }
    }
    // Reached when the line holds nothing but blanks and semicolons.
    if (echo.empty()) {
        return "RE " + std::to_string(kReUnknown) + " ";
    }
    std::string reply =
        std::string(result.accepted ? "RA" : "RE") + " " + std::to_string(result.code) + " " + echo;
    if (!result.value.empty()) {
        // The value continues the echoed argument list after a comma when there were arguments,
        // and follows the header after a blank when there were none.
        reply += (lastArgs.empty() ? " " : ",") + result.value;
    }
    Log(module.Id() + ": " + line + " -> " + reply);
    return reply;
}

SimInstrument::Result SimInstrument::Execute(SimModule& module, const std::string& header,
                                             const std::string& args) {
    // Headers are compared in capitals, so commands and the refusals set for them ignore case.
    const std::string h = Upper(header);
    // Tested before anything else, so a refused command has no effect on the module and does not
    // count towards refuseNth either.
    for (const auto& r : module.Spec().refuse) {
        if (r == "*" || Upper(r) == h) {
            return {false, kReRefused, ""};
        }
    }
    auto& spec = module.Spec();
    // The counter goes down only for a matching header, because the tests before it short-circuit.
    // With 3, two matching commands pass, the third is refused, and the counter then stands at 0,
    // which disables the rule.
    if (spec.refuseNth > 0 && Upper(spec.refuseOnce) == h && --spec.refuseNth == 0) {
        spec.refuseOnce.clear();
        return {false, kReRefused, ""};
    }
    if (h == "REV?") {
        return {true, 0, Quote(module.Running().rev)};
    }
    if (h == "AREV?") {
        return {true, 0, Quote(module.Other().rev)};
    }
    if (h == "BLDN?") {
        return {true, 0, Quote(module.Running().build)};
    }
    if (h == "ABLD?") {
        return {true, 0, Quote(module.Other().build)};
    }
    if (h == "TRGT?") {
        return {true, 0, Quote(spec.target)};
    }
    if (h == "OTYP?") {
        return {true, 0, Quote(spec.originalType)};
    }
    if (h == "MOMO?") {
        return {true, 0, std::to_string(spec.mode)};
    }
    if (h == "ITYP?") {
        return {true, 0, Quote(spec.itype)};
    }
    if (h == "~BID?") {
        return {true, 0, Quote(spec.boardInfo)};
    }
    if (h == "IDN") {
        Log(module.Id() + " identifies itself");
        return {};
    }
    if (h == "DIAG:LIST") {
        return DiagList(module, args);
    }
    // rfind with position 0 matches only at the start, so this tests for a prefix.
    if (h.rfind("LOAD:", 0) == 0) {
        return LoaderCommand(module, h, args);
    }
    if (h == "BOOT:XFER") {
        const auto a = Arguments(args);
        long how = 0;
        long system = 0;
        // Expects two numbers: the first from 0 to 2, which is only range-checked, and the second
        // 0 for the main or 1 for the resident system. Slaves are rejected here; they change over
        // with XFER.
        if (module.IsSlave() || a.size() != 2 || !ToLong(a[0], how) || !ToLong(a[1], system) || how < 0 ||
            how > 2 || system < 0 || system > 1) {
            return {false, kReArgument, ""};
        }
        const bool toResident = system == 1;
        // A module that already runs the requested system accepts the command and stays.
        if (toResident != module.Resident()) {
            const uint64_t epoch = module.Epoch();
            SimModule* m = &module;
            // The delay lets the reply go out while the module still answers. With the default
            // timings it leaves after 100 ms and is back 1500 ms later, 1600 ms after the command.
            After(m_Spec.timings.leaveMs, [this, m, epoch, toResident] {
                // Two restart commands within the delay plan two timers with the same epoch. The
                // first to run makes the module leave and advances the epoch, so the second ends
                // here.
                if (m->Epoch() != epoch || !m->Present()) {
                    return;
                }
                Leave(*m, m_Spec.timings.transferMs, [this, toResident](SimModule& mm) {
                    mm.SetResident(toResident);
                    Return(mm);
                });
            });
        }
        return {};
    }
    if (h == "TYPE") {
        const std::string type = Unquote(args);
        // The original type is allowed even if convertTo does not list it, so a converted module
        // can be changed back.
        const bool allowed =
            type == spec.originalType ||
            std::find(spec.convertTo.begin(), spec.convertTo.end(), type) != spec.convertTo.end();
        // The same limits as ParseModule sets for a name, because this text becomes the module's
        // name later.
        if (!allowed || type.empty() || type.size() > 14 || type.find(':') != std::string::npos) {
            return {false, kReArgument, ""};
        }
        // Only remembered for now; the name changes when the module comes back from BOOT:RSET.
        module.PendingType() = type;
        return {};
    }
    if (h == "BOOT:RSET") {
        const uint64_t epoch = module.Epoch();
        SimModule* m = &module;
        After(m_Spec.timings.leaveMs, [this, m, epoch] {
            if (m->Epoch() != epoch || !m->Present()) {
                return;
            }
            Leave(*m, m_Spec.timings.transferMs, [this](SimModule& mm) {
                if (!mm.PendingType().empty()) {
                    // The name is replaced while the module is absent and before Return, so the
                    // host never sees a present module change its name.
                    mm.Spec().name = mm.PendingType();
                    mm.PendingType().clear();
                }
                Return(mm);
            });
        });
        return {};
    }
    if (h == "XFER") {
        // Main modules have no boot system in this simulation and use BOOT:XFER instead.
        if (!module.IsSlave()) {
            return {false, kReState, ""};
        }
        const uint64_t epoch = module.Epoch();
        SimModule* m = &module;
        After(m_Spec.timings.leaveMs, [this, m, epoch] {
            if (m->Epoch() != epoch || !m->Present()) {
                return;
            }
            Leave(*m, m_Spec.timings.canTransferMs, [this](SimModule& mm) {
                // There is no Return here: the slave stays out of the directory, and from now on
                // BootSlave finds it and the access point speaks for it. It begins with a fresh
                // loader.
                mm.SetBoot(true);
                mm.GetLoader() = Loader{};
                Log("CAN slave " + mm.Id() + " waits in its boot system");
            });
        });
        return {};
    }
    if (h == "~EVN") {
        return ControlModuleStep(module, args);
    }
    if (h.rfind("FILE:", 0) == 0) {
        // The module is not passed on, so files belong to the instrument and look the same through
        // every module.
        return FileCommand(h, args);
    }
    return {false, kReUnknown, ""};
}

SimInstrument::Result SimInstrument::DiagList(SimModule& module, const std::string& args) {
    const std::string name = Unquote(args);
    const auto& buffers = module.Spec().diagBuffers;
    // The name must match exactly, case included, and be one the module is set up to answer.
    if (std::find(buffers.begin(), buffers.end(), name) == buffers.end()) {
        return {false, kReArgument, ""};
    }
    // A copy, so the row made up below for an empty history does not end up in the specification.
    auto history = name == "REVS" ? module.Spec().historyResident : module.Spec().historyMain;
    if (history.empty()) {
        const auto& fw = name == "REVS" ? module.Spec().resident : module.Spec().main;
        history.push_back({1600000000, fw.rev});
    }
    std::string rows;
    size_t count = 0;
    for (const auto& e : history) {
        const std::string row = std::to_string(e.time) + "," + e.rev + "\n";
        // Counts the rows only, which leaves room for the heading line within the 2048 bytes of
        // the default "DI" buffer. A row such as "1600000000,A.01.00" has 19 bytes with its line
        // end, so 100 rows make exactly 1900 and the next one is left out.
        if (rows.size() + row.size() > 1900) {
            break; // one list travels in one message of the diagnostic unit
        }
        rows += row;
        ++count;
    }
    std::string list = "DIX:LST " + name + "," + std::to_string(count) + "\n" + rows;
    if (module.Spec().diagDelayMs == 0) {
        // Without a delay the list is handed to the session before ExecuteLine has built the reply
        // to the command.
        m_Session.SendToUnits(&module, "DI", list);
        return {};
    }
    // A busy instrument: the list comes after the reply, from a module that is still the same one.
    const uint64_t epoch = module.Epoch();
    SimModule* m = &module;
    After(module.Spec().diagDelayMs, [this, m, epoch, list = std::move(list)] {
        // The module may have left or been removed during the delay; the epoch also catches one
        // that left and has already come back.
        if (m->Epoch() == epoch && m->Present()) {
            m_Session.SendToUnits(m, "DI", list);
        }
    });
    return {};
}

// The first two commands concern a slave waiting in boot and work only through the access point.
// The others act on whatever LoaderTarget picks, so the same LOAD:STAT? describes the slave's
// loader while it waits and the access point's own loader afterwards.
SimInstrument::Result SimInstrument::LoaderCommand(SimModule& module, const std::string& h,
                                                   const std::string& args) {
    if (h == "LOAD:BBID?") {
        SimModule* boot = &module == AccessPoint() ? BootSlave() : nullptr;
        if (boot == nullptr) {
            return {false, kReState, ""};
        }
        return {true, 0, "TYPE " + Quote(boot->Spec().bootType) + ",SER " + Quote(boot->Spec().serial)};
    }
    if (h == "LOAD:BXFR") {
        SimModule* boot = &module == AccessPoint() ? BootSlave() : nullptr;
        if (boot == nullptr) {
            return {false, kReState, ""};
        }
        // Leave is not used because the slave is already absent and has no event to announce.
        // Clearing the boot flag at once also hands the access point's loader commands back to the
        // access point, unless another slave is waiting.
        boot->SetBoot(false);
        boot->SetAway(true);
        boot->NextEpoch();
        const uint64_t epoch = boot->Epoch();
        if (!boot->Spec().neverReturns) {
            After(m_Spec.timings.canTransferMs, [this, boot, epoch] {
                if (boot->Epoch() != epoch) {
                    return;
                }
                boot->SetAway(false);
                Return(*boot);
            });
        }
        return {};
    }
    SimModule* target = LoaderTarget(module);
    Loader& loader = target->GetLoader();
    if (h == "LOAD:RSET") {
        // Assigning a new Loader would reset the generation too. It is carried over and raised so
        // that a flash timer started before the reset finds a different number and gives up.
        const uint64_t gen = loader.generation + 1;
        loader = Loader{};
        loader.generation = gen;
        return {};
    }
    if (h == "LOAD:STAT?") {
        // With the loaderIdle fault only the reported status differs; the loader itself keeps
        // receiving.
        const int status = loader.status == lsReceiving && target->Spec().loaderIdle ? lsIdle : loader.status;
        return {true, 0, std::to_string(status) + "," + std::to_string(loader.error)};
    }
    return {false, kReUnknown, ""};
}

// Takes an image in pieces of any size. The reader keeps its position between calls, and the
// status moves from idle to receiving, then to busy when the image is complete, or to halted on an
// error. After a halt, further data is ignored until the loader is reset.
void SimInstrument::LoaderData(SimModule& module, const std::string& data) {
    SimModule* target = LoaderTarget(module);
    Loader& loader = target->GetLoader();
    if (loader.status != lsIdle && loader.status != lsReceiving) {
        return; // busy or halted: the data is dropped
    }
    loader.status = lsReceiving;
    // Remembered before feeding, so the header checks below run once, in the call whose data
    // completes the header.
    const bool headerBefore = loader.reader.HeaderComplete();
    const auto state = loader.reader.Feed(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    auto halt = [&](int error) {
        loader.status = lsHalted;
        loader.error = error;
        Log(target->Id() + ": loader error " + std::to_string(error));
    };
    if (!headerBefore && loader.reader.HeaderComplete()) {
        const auto& hd = loader.reader.Header();
        // A module can load only the system it is not running: in the main system it takes a
        // RESIDENT image, in the resident system a MAIN one. A slave in boot takes a SLAVE image.
        const std::string expected = target->InBoot() ? "SLAVE" : (target->Resident() ? "MAIN" : "RESIDENT");
        if (hd.system.empty()) {
            halt(leInfoBlock);
            return;
        }
        if (hd.system != expected) {
            halt(leWriteAccess);
            return;
        }
        // An image that lists no types fits any module; otherwise the module's type code must be
        // among them.
        if (!hd.types.empty() &&
            std::find(hd.types.begin(), hd.types.end(), target->TypeCode()) == hd.types.end()) {
            halt(leModuleType);
            return;
        }
        if (hd.target != target->Spec().target) {
            halt(leIncompatible);
            return;
        }
    }
    // Tested after the header, so a piece that completes an unsuitable header and also holds bad
    // data reports the header error.
    if (state == ModuleImageReader::State::Bad) {
        halt(leDataFormat);
        return;
    }
    if (target->Spec().loaderHalt && loader.reader.HeaderComplete()) {
        // Stops with the "no error" code, so the host sees a halted loader without a reason.
        halt(leNone);
        return;
    }
    if (state == ModuleImageReader::State::Complete) {
        FinishImage(*target);
    }
}

// Decides the result of a fully received image. A configured loaderError wins over the real
// checksum test, so the fault also hits good images. A good image keeps the loader busy for the
// simulated flash time, and only the timer at the end changes the module's firmware version.
void SimInstrument::FinishImage(SimModule& target) {
    Loader& loader = target.GetLoader();
    if (target.Spec().loaderError != 0) {
        loader.status = lsHalted;
        loader.error = target.Spec().loaderError;
        return;
    }
    if (!loader.reader.ChecksumOk()) {
        loader.status = lsHalted;
        loader.error = leVerification;
        return;
    }
    loader.status = lsBusyB;
    // The module's own rate has priority. The parser keeps the instrument's rate at 1 or more, so
    // the division below does not meet a zero from a scenario.
    const uint32_t rate = target.Spec().flashBytesPerSecond != 0 ? target.Spec().flashBytesPerSecond
                                                                 : m_Spec.timings.flashBytesPerSecond;
    const uint32_t ms =
        static_cast<uint32_t>(static_cast<uint64_t>(loader.reader.PayloadSize()) * 1000 / rate);
    const uint64_t gen = loader.generation;
    // Copied, because LOAD:RSET may replace the loader and its reader before the timer runs.
    const ModuleImageHeader header = loader.reader.Header();
    SimModule* t = &target;
    After(ms, [this, t, gen, header] {
        Loader& l = t->GetLoader();
        // A reset during flashing changes the generation, and the old image is then not installed.
        if (l.generation != gen || l.status != lsBusyB) {
            return;
        }
        auto& spec = t->Spec();
        // Anything but RESIDENT goes to the main version, so a SLAVE image updates the slave's
        // main system.
        FirmwareVersion& fw = header.system == "RESIDENT" ? spec.resident : spec.main;
        fw = {header.rev, header.build};
        auto& history = header.system == "RESIDENT" ? spec.historyResident : spec.historyMain;
        history.push_back({Now(), header.rev});
        l.status = lsIdle;
        Log(t->Id() + ": flashed " + header.system + " " + header.rev);
    });
}

// One step of the control module's update handshake. Data travels through records of the file
// "*UPDATE*", written and read with the FILE commands, and the outcome follows as a V event whose
// value is the step number on success or negative on failure. The order is 10 to announce the
// size, 11 for each piece, 12 to check the image and 20 to restart into it; 13 abandons the
// transfer.
SimInstrument::Result SimInstrument::ControlModuleStep(SimModule& module, const std::string& args) {
    const auto& cm = m_Spec.controlModule;
    // Answers with an error reply and no event when asked through another module, without a
    // control module, or while it restarts.
    if (&module != AccessPoint() || !cm.present || Clock::now() < m_Ctl.unavailableUntil) {
        return {false, kReState, ""};
    }
    const auto a = Arguments(args);
    long source = 0;
    long kind = 0;
    long step = 0;
    if (a.size() != 3 || !ToLong(a[0], source) || !ToLong(a[1], kind) || !ToLong(a[2], step) ||
        source != 9000 || kind != 3) {
        return {false, kReArgument, ""};
    }
    auto& update = m_Files["*UPDATE*"];
    // Success is the default: a step that finds nothing wrong reports its own number.
    long value = step;
    switch (step) {
    case 9001:
        break;
    case 1:
        // Steps 1 to 3 leave their answer in record 9001, where the host fetches it with
        // FILE:DATA?.
        update["9001"] = cm.product;
        break;
    case 2:
        update["9001"] = cm.serial;
        break;
    case 3:
        update["9001"] = cm.revision;
        break;
    case 10: {
        const auto parts = SplitOutsideQuotes(update.count("9000") ? update["9000"] : "", ',');
        // The announcement has three parts separated by commas: a text that is not checked, the
        // size in hexadecimal, and the record that will carry the data. With 0x2000 as the second
        // part, 8192 bytes are expected.
        if (parts.size() != 3 || parts[1].rfind("0x", 0) != 0 || parts[2] != "9010") {
            value = -3;
            break;
        }
        char* end = nullptr;
        const unsigned long size = std::strtoul(parts[1].c_str() + 2, &end, 16);
        if (end == nullptr || *end != '\0' || size > 64UL * 1024 * 1024) {
            value = -11;
            break;
        }
        m_Ctl.receiving = true;
        m_Ctl.announced = static_cast<uint32_t>(size);
        // Image and decoder are cleared together, so a repeated step 10 starts the transfer from
        // the beginning.
        m_Ctl.image.clear();
        m_Ctl.decoder.Reset();
        break;
    }
    case 11: {
        if (!m_Ctl.receiving) {
            value = -2;
            break;
        }
        const auto rec = update.find("9010");
        // The decoder adds its output to the image and keeps state from piece to piece, so the
        // pieces must come in order. A missing record and undecodable text give the same value.
        if (rec == update.end() || !m_Ctl.decoder.Feed(rec->second, m_Ctl.image)) {
            value = -4;
        } else if (m_Ctl.image.size() > m_Ctl.announced) {
            value = -11;
        }
        if (rec != update.end()) {
            // The record is used up, so a second step 11 without new data fails instead of adding
            // the same piece twice.
            update.erase(rec);
        }
        break;
    }
    case 12: {
        if (!m_Ctl.receiving) {
            value = -2;
            break;
        }
        // Cleared before the checks, so after a failed check the host has to begin again with step
        // 10.
        m_Ctl.receiving = false;
        ControlImageInfo info;
        if (!m_Ctl.decoder.Complete() || m_Ctl.image.size() != m_Ctl.announced) {
            value = -11;
            break;
        }
        const int err = CheckControlImage(m_Ctl.image, cm.product, info);
        if (err != 0) {
            value = err;
            break;
        }
        // The revision is only noted here; it takes effect with the restart in step 20.
        m_Ctl.pendingRevision = info.rev;
        break;
    }
    case 13:
        m_Ctl.receiving = false;
        m_Ctl.image.clear();
        break;
    case 20:
        if (!m_Ctl.pendingRevision.empty()) {
            m_Spec.controlModule.revision = m_Ctl.pendingRevision;
            m_Ctl.pendingRevision.clear();
        }
        m_Ctl.receiving = false;
        m_Ctl.unavailableUntil = Clock::now() + std::chrono::milliseconds(m_Spec.timings.controlRebootMs);
        // Leaves before the failure override and the event, so this step is answered by its reply
        // alone, and the control module then refuses steps until the restart time is over.
        return {};
    default:
        value = -3;
        break;
    }
    // Comes after the step's real work: the fault changes the reported value, while stored records
    // or received data stay as the step left them.
    if (cm.failStep != 0 && step == cm.failStep) {
        value = cm.failValue;
    }
    SimModule* m = &module;
    // Deferred to the next tick so that the reply to the command is built before its event is
    // sent.
    After(0, [this, m, value] { ModuleEvent(*m, 'V', 9001, value); });
    return {};
}

// The first argument names the file and the second the record; FILE:DATA takes the text as a
// third. The argument count must match exactly. Deleting a file that does not exist succeeds.
SimInstrument::Result SimInstrument::FileCommand(const std::string& h, const std::string& args) {
    const auto a = Arguments(args);
    if (h == "FILE:DATA:DEL") {
        if (a.size() != 1) {
            return {false, kReArgument, ""};
        }
        m_Files.erase(a[0]);
        return {};
    }
    if (h == "FILE:DATA?") {
        if (a.size() != 2) {
            return {false, kReArgument, ""};
        }
        const auto f = m_Files.find(a[0]);
        if (f == m_Files.end() || f->second.count(a[1]) == 0) {
            return {false, kReMissing, ""};
        }
        return {true, 0, Quote(f->second.at(a[1]))};
    }
    if (h == "FILE:DATA") {
        if (a.size() != 3) {
            return {false, kReArgument, ""};
        }
        // Creates the file on its first use, so the later check on the number of files already
        // counts it.
        auto& file = m_Files[a[0]];
        // A record that exists may be overwritten even in a full file; only a new one needs room.
        if (file.count(a[1]) == 0 && file.size() >= kMaxFileRecords) {
            return {false, kReFull, ""};
        }
        if (m_Files.size() > kMaxFileRecords) {
            m_Files.erase(a[0]);
            return {false, kReFull, ""};
        }
        file[a[1]] = a[2];
        return {};
    }
    return {false, kReUnknown, ""};
}

// Executes one command of the control channel and answers with a text that starts with "ok" or
// "error". w holds the words of the command, and rest is its text from which "add" cuts the JSON,
// which may contain blanks. Commands for the whole instrument come first; the later ones take a
// module as their second word, looked up once for all of them.
std::string SimInstrument::Control(const std::vector<std::string>& w, const std::string& rest) {
    if (w.empty()) {
        return "error missing command";
    }
    const std::string& cmd = w[0];
    // Leaves out untouched when the word is missing or is neither on nor off.
    auto onOff = [&](size_t i, bool& out) -> bool {
        if (w.size() <= i || (w[i] != "on" && w[i] != "off")) {
            return false;
        }
        out = w[i] == "on";
        return true;
    };
    if (cmd == "silence" || cmd == "noredcard" || cmd == "pacing") {
        bool v = false;
        if (!onOff(1, v)) {
            return "error usage: " + cmd + " on|off";
        }
        bool& flag = cmd == "silence"     ? m_Spec.faults.silence
                     : cmd == "noredcard" ? m_Spec.faults.noRedcard
                                          : m_Spec.pacing;
        // Worked out before the flag changes. The session is told only on a real change from on to
        // off, and after the flag is cleared, so that it may send again.
        const bool silenceEnds = cmd == "silence" && flag && !v;
        flag = v;
        if (silenceEnds) {
            m_Session.SilenceEnded();
        }
        return "ok " + cmd + " " + w[1];
    }
    if (cmd == "drop") {
        // The session is reset at once, while the request waits until TakeDropRequest collects it.
        m_DropRequested = true;
        m_Session.Reset();
        return "ok drop";
    }
    if (cmd == "garbage") {
        long n = 16;
        if (w.size() > 1 && (!ToLong(w[1], n) || n < 1 || n > 65536)) {
            return "error usage: garbage [1..65536]";
        }
        // The seed is the length, so the same command produces the same bytes each time and a test
        // can be repeated.
        std::mt19937 rng(static_cast<unsigned>(n));
        std::string bytes(static_cast<size_t>(n), '\0');
        for (auto& b : bytes) {
            b = static_cast<char>(rng() & 0xFF);
        }
        m_Session.SendRaw(bytes);
        return "ok garbage " + std::to_string(n);
    }
    if (cmd == "outofsync") {
        long len = 4501;
        if (w.size() > 1 && (!ToLong(w[1], len) || len < 0 || len > 65535)) {
            return "error usage: outofsync [0..65535]";
        }
        std::string f;
        // The length goes out with its high byte first: 4501 is 0x1195, sent as 0x11 and 0x95.
        // Only 18 more bytes follow, whatever length was given.
        f.push_back(static_cast<char>((len >> 8) & 0xFF));
        f.push_back(static_cast<char>(len & 0xFF));
        // The explicit length is needed because the text contains a zero byte, at which the plain
        // constructor would stop.
        f += std::string("\x01\x00", 2);
        f += std::string(16, '\x55');
        m_Session.SendRaw(f);
        return "ok outofsync " + std::to_string(len);
    }
    if (cmd == "raw" || cmd == "rawframe") {
        // Hex bytes, for the host's edge cases that no well-behaved instrument produces.
        const bool frame = cmd == "rawframe";
        // "rawframe" has the socket number before the hex text, so the hex text is one word
        // further on.
        const size_t hexAt = frame ? 2 : 1;
        long socket = 0;
        if (w.size() != hexAt + 1 || (frame && (!ToLong(w[1], socket) || socket < 0 || socket > 65535))) {
            return frame ? "error usage: rawframe SOCKET HEX" : "error usage: raw HEX";
        }
        std::string bytes;
        if (!FromHex(w[hexAt], bytes)) {
            return "error not hex: " + w[hexAt];
        }
        if (frame) {
            if (bytes.size() > 65531) {
                return "error payload too long";
            }
            m_Session.SendFrameNow(static_cast<uint16_t>(socket), bytes);
        } else {
            m_Session.SendRaw(bytes);
        }
        return "ok " + cmd + " " + std::to_string(bytes.size());
    }
    // The form with two words names a socket of the instrument itself. With three words the test
    // fails, and the command is handled further down, where the module has been looked up.
    if (cmd == "oversize" && w.size() == 2) {
        uint16_t size = 0;
        const uint16_t socket = m_Session.FindSocket(nullptr, w[1], &size);
        if (socket == 0xFFFF) {
            return "error usage: oversize CfgIO|EvtIO|OpnIO, or oversize MODULE UNIT (an open unit)";
        }
        // One byte more than the size found for the socket, so 2048 gives 2049. 0xFFFF is the
        // answer for an unknown socket.
        m_Session.SendFrameNow(socket, std::string(size + 1U, '\x0F'));
        return "ok oversize " + std::to_string(size + 1U);
    }
    if (cmd == "event") {
        long code = 0;
        if (w.size() != 2 || !ToLong(w[1], code) || code < 0 || code > 65535) {
            return "error usage: event CODE";
        }
        if (!m_Session.Linked()) {
            return "error not linked";
        }
        m_Session.SendEvent(static_cast<uint16_t>(code));
        return "ok event " + w[1];
    }
    if (cmd == "list") {
        std::string out = "ok";
        for (const auto* list : {&m_Modules, &m_Slaves}) {
            for (const auto& m : *list) {
                if (m->Present()) {
                    out += " " + m->Id();
                }
            }
        }
        return out;
    }
    if (cmd == "units") {
        std::string out = "ok";
        for (const auto& u : m_Session.DescribeUnits()) {
            out += " " + u;
        }
        return out;
    }
    if (cmd == "control") {
        const auto& cm = m_Spec.controlModule;
        if (!cm.present) {
            return "error no control module";
        }
        return "ok product=" + cm.product + " serial=" + cm.serial + " revision=" + cm.revision;
    }
    if (cmd == "add") {
        if (w.size() < 2 || (w[1] != "module" && w[1] != "slave")) {
            return "error usage: add module|slave {JSON}";
        }
        const bool slave = w[1] == "slave";
        const auto brace = rest.find('{');
        // The JSON is taken from the first brace of the unsplit text, since its blanks would have
        // broken it into several words.
        if (brace == std::string::npos) {
            return "error usage: add module|slave {JSON}";
        }
        std::string error;
        auto spec = ParseModuleSpec(rest.substr(brace), slave, error);
        if (!spec) {
            return "error " + error;
        }
        // ParseModuleSpec sees only the new module, so the serial is compared here. A removed
        // module is still in its list, and its serial stays taken.
        if (FindModule(spec->serial) != nullptr) {
            return "error serial " + spec->serial + " is already used";
        }
        if (slave && m_Modules.empty()) {
            return "error no access point";
        }
        auto& list = slave ? m_Slaves : m_Modules;
        list.push_back(std::make_unique<SimModule>(*spec, slave));
        if (list.back()->Present()) {
            ConfigChanged();
        }
        return "ok added " + list.back()->Id();
    }
    // The remaining commands name a module.
    if (w.size() < 2) {
        return "error unknown command " + cmd;
    }
    SimModule* m = FindModule(w[1]);
    if (m == nullptr) {
        return "error no module " + w[1];
    }
    auto& spec = m->Spec();
    if (cmd == "oversize") {
        uint16_t size = 0;
        const uint16_t socket = w.size() == 3 ? m_Session.FindSocket(m, w[2], &size) : 0xFFFF;
        if (socket == 0xFFFF) {
            return "error usage: oversize MODULE UNIT (an open unit)";
        }
        m_Session.SendFrameNow(socket, std::string(size + 1U, 'X'));
        return "ok oversize " + std::to_string(size + 1U);
    }
    // The epoch stays the same, so timers that are pending for the module still run.
    if (cmd == "dropunits") {
        // The module stays, but the instrument forgets its open units (their sockets vanish).
        m_Session.DropUnits(m);
        ConfigChanged();
        return "ok dropunits " + m->Id();
    }
    if (cmd == "remove") {
        // Read before the flags are cleared, as a module that was already absent causes no
        // configuration event.
        const bool wasPresent = m->Present();
        m->SetPresent(false);
        m->SetAway(false);
        m->SetBoot(false);
        // Cancels a pending return or restart, which would otherwise bring the removed module
        // back.
        m->NextEpoch();
        m_Session.DropUnits(m);
        if (wasPresent) {
            ConfigChanged();
        }
        return "ok removed " + m->Id();
    }
    if (cmd == "show") {
        const Loader& l = m->GetLoader();
        return "ok id=" + m->Id() + " present=" + (m->Present() ? "1" : "0") +
               " boot=" + (m->InBoot() ? "1" : "0") + " main=" + spec.main.rev + "/" + spec.main.build +
               " resident=" + spec.resident.rev + "/" + spec.resident.build +
               " loader=" + std::to_string(l.status) + "," + std::to_string(l.error) +
               " system=" + (m->Resident() ? "resident" : "main");
    }
    if (cmd == "refuse") {
        long nth = 0;
        if ((w.size() != 3 && w.size() != 4) || (w.size() == 4 && (!ToLong(w[3], nth) || nth < 1))) {
            return "error usage: refuse MODULE HEADER|*|off [N]";
        }
        if (w[2] == "off") {
            // "off" ends both kinds of refusal, the lasting list and the counted one.
            spec.refuse.clear();
            spec.refuseOnce.clear();
            spec.refuseNth = 0;
        } else if (w.size() == 4) {
            spec.refuseOnce = w[2];
            spec.refuseNth = static_cast<int>(nth);
        } else {
            spec.refuse.push_back(w[2]);
        }
        return "ok refuse " + w[2];
    }
    if (cmd == "loaderidle" || cmd == "loaderhalt") {
        bool v = false;
        if (!onOff(2, v)) {
            return "error usage: " + cmd + " MODULE on|off";
        }
        (cmd == "loaderidle" ? spec.loaderIdle : spec.loaderHalt) = v;
        return "ok " + cmd + " " + w[2];
    }
    if (cmd == "loadererror") {
        long code = 0;
        if (w.size() != 3 || !ToLong(w[2], code) || code < 0 || code > 255) {
            return "error usage: loadererror MODULE CODE";
        }
        // Zero switches the fault off, and FinishImage then goes by the checksum again.
        spec.loaderError = static_cast<int>(code);
        return "ok loadererror " + w[2];
    }
    if (cmd == "flashrate") {
        long rate = 0;
        if (w.size() != 3 || !ToLong(w[2], rate) || rate < 0 || rate > 1000000000) {
            return "error usage: flashrate MODULE BYTES_PER_SECOND";
        }
        // Read when an image is complete, so a flash job already running keeps its old time. Zero
        // returns to the instrument's rate.
        spec.flashBytesPerSecond = static_cast<uint32_t>(rate);
        return "ok flashrate " + w[2];
    }
    if (cmd == "diagdelay" || cmd == "replydelay") {
        long ms = 0;
        if (w.size() != 3 || !ToLong(w[2], ms) || ms < 0 || ms > 600000) {
            return "error usage: " + cmd + " MODULE MILLISECONDS";
        }
        (cmd == "diagdelay" ? spec.diagDelayMs : spec.replyDelayMs) = static_cast<uint32_t>(ms);
        return "ok " + cmd + " " + w[2];
    }
    if (cmd == "noreturn") {
        bool v = false;
        if (!onOff(2, v)) {
            return "error usage: noreturn MODULE on|off";
        }
        // Takes effect at the next departure: a return already planned still happens, and
        // switching it off does not bring back a module that is lost.
        spec.neverReturns = v;
        return "ok noreturn " + w[2];
    }
    if (cmd == "xfer") {
        if (w.size() != 3 || (w[2] != "main" && w[2] != "resident")) {
            return "error usage: xfer MODULE main|resident";
        }
        const bool toResident = w[2] == "resident";
        // This also holds for a module in the middle of a normal transfer. Return advances the
        // epoch, so its planned arrival does not run a second time.
        if (m->Away() && !m->Present()) {
            // One that never came back from a transfer: power-cycled, it is there again at once (a CAN
            // slave always in its main system).
            if (!m->IsSlave()) {
                m->SetResident(toResident);
            }
            m->SetBoot(false);
            m->SetAway(false);
            Return(*m);
            return "ok xfer " + w[2];
        }
        if (m->IsSlave() || !m->Present()) {
            return "error usage: xfer MODULE main|resident (a present main module, or one that never came "
                   "back)";
        }
        // The module leaves at once, without the leaveMs delay of BOOT:XFER, because no reply from
        // the module itself is waiting to go out. If it already runs the requested system, nothing
        // happens and the answer is still ok.
        if (toResident != m->Resident()) {
            Leave(*m, m_Spec.timings.transferMs, [this, toResident](SimModule& mm) {
                mm.SetResident(toResident);
                Return(mm);
            });
        }
        return "ok xfer " + w[2];
    }
    return "error unknown command " + cmd;
}

} // namespace tarvo::sim
