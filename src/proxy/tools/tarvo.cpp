// tarvo: talk to an instrument through TarvoProxy and a TarvoServer process, from a shell.

#include "automation/TerminalText.hpp"
#include "proxy/Tarvo_tlb.hpp"

#include <CLI/CLI.hpp>
#include <TarvoVersion.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tarvo;

namespace {

// The limits, defaults and exit codes in these texts are typed out by hand, so they must be
// changed together with the constants below and with the values Command starts with. The five
// seconds named for --timeout are not set by this tool: without the option Session::Connect leaves
// the time-out alone.
const char* kUsage =
    "usage: tarvo [OPTIONS] ADDRESS COMMAND [ARGS...]\n"
    "\n"
    "Connects to the instrument at ADDRESS (a LAN host or address, or COMn) through a TarvoServer\n"
    "process and runs one command.\n"
    "\n"
    "commands:\n"
    "  modules [--json]                         list modules and their units\n"
    "  send MODULE UNIT TEXT [--timeout MS]     write TEXT to the unit and print the one reply\n"
    "  download MODULE UNIT FILE                write FILE to the unit in payloads of its buffer size\n"
    "  watch [--seconds N]                      print OnError and OnConfigChange events as they arrive\n"
    "\n"
    "MODULE is a module index, ID (name:serial) or name; UNIT a unit name or index.\n"
    "\n"
    "options (before COMMAND, or after the command's own options):\n"
    "  --timeout SECONDS     instrument time-out, 3 to 2147483 (default 5)\n"
    "  --trace FILE          the server's trace file\n"
    "  --trace-level N       the server's trace level, 0 (off) to 4\n"
    "  -h, --help            this text; `tarvo COMMAND --help` describes a command\n"
    "  -V, --version         the product and package version\n"
    "  --                    ends the options: what follows is taken as it is (a TEXT may begin with -)\n"
    "\n"
    "exit codes: 0 done; 1 a call or the command failed (or watch saw an error event); 2 cannot\n"
    "connect to the instrument; 3 no server (class not registered, server cannot start);\n"
    "64 bad usage (nothing was started)\n";

// The JSON keys listed here are the ones Modules writes, in the same order. A key added or renamed
// there has to be changed here too.
const char* kModulesHelp =
    "usage: tarvo ADDRESS modules [--json]\n"
    "Connects, lists every module (index, ID, name, serial, slave) with its units (name, readable,\n"
    "writable, input and output buffer sizes) and disconnects. A module or unit that leaves while it\n"
    "is listed is left out.\n"
    "--json prints one document:\n"
    "  {\"modules\": [{\"index\": N, \"id\": S, \"name\": S, \"serial\": S, \"slave\": B,\n"
    "                \"units\": [{\"name\": S, \"readable\": B, \"writable\": B,\n"
    "                           \"inBufferSize\": N, \"outBufferSize\": N}]}]}\n"
    "exit codes: 0 listed, 1 a call failed, 2 cannot connect, 3 no server, 64 bad usage\n";
const char* kSendHelp =
    "usage: tarvo ADDRESS send MODULE UNIT TEXT [--timeout MS]\n"
    "Opens the unit, writes TEXT and prints the one reply read within MS milliseconds (0 or more,\n"
    "default 5000). Put -- before MODULE when TEXT begins with a minus sign.\n"
    "exit codes: 0 reply printed, 1 no such module or unit, refused, no reply or a call failed,\n"
    "2 cannot connect, 3 no server, 64 bad usage\n";
const char* kDownloadHelp =
    "usage: tarvo ADDRESS download MODULE UNIT FILE\n"
    "Opens the unit and writes FILE with WriteBinary in payloads of the unit's input buffer size;\n"
    "reports the bytes written and the rate. FILE is read before a server is started.\n"
    "exit codes: 0 written, 1 FILE unreadable, no such module or unit, refused or a call failed,\n"
    "2 cannot connect, 3 no server, 64 bad usage or FILE not a regular file (a directory, FIFO,\n"
    "device)\n";
const char* kWatchHelp =
    "usage: tarvo ADDRESS watch [--seconds N]\n"
    "Stays connected and prints every OnError and OnConfigChange event as it arrives, one line each:\n"
    "the event, the enumeration name and its value (and the module ID). Runs N seconds (0 or more),\n"
    "or until interrupted. An error event ends the watch: a lost connection and a server process that\n"
    "died both arrive as OnError teTimeout (100).\n"
    "exit codes: 0 watched without an error event, 1 an error event or a failed call, 2 cannot\n"
    "connect, 3 no server, 64 bad usage\n";

// main returns these as the process's exit status. Failures inside a command function come back as
// kExitFailed or as an exception that main turns into it, so 2 and 3 are kept for the two steps
// before the command runs.
constexpr int kExitFailed = 1;
constexpr int kExitConnect = 2;
constexpr int kExitServer = 3;
constexpr int kExitUsage = 64;

// The instrument takes its time-out in seconds and works in milliseconds.
constexpr int kMinTimeout = 3;
// The largest number of whole seconds whose milliseconds still fit into 32 bits: 2147483 s gives
// 2147483000, while 2147484 s would give 2147484000, which is above 2147483647.
constexpr int kMaxTimeout = INT32_MAX / 1000;
constexpr int kMaxTraceLevel = 4;

// Carries a mistake on the command line to main, which prints its message followed by kUsage and
// returns kExitUsage. It is caught that way only around ParseCommandLine and CheckCommand; thrown
// later it would count as an ordinary failure with exit code 1.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads the whole text as a decimal number within low and high, or throws UsageError with the
// option's name in the message. For example, "2" for --timeout gives "--timeout must be 3 to
// 2147483: 2".
int ParseInt(const std::string& text, const char* what, long low = INT32_MIN, long high = INT32_MAX) {
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would make a good number look bad.
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    // An empty text has to be refused separately: strtol stops at once on its terminating zero and
    // returns 0, which would pass as a number. With "5s" the end pointer stops at the "s", so
    // trailing characters are refused as well.
    if (text.empty() || *end != '\0' || errno != 0) {
        throw UsageError(std::string("not a number for ") + what + ": " + text);
    }
    // The comparison is made on the long, before the cast, so a number too big for an int is
    // reported and not cut down.
    if (v < low || v > high) {
        throw UsageError(std::string(what) + " must be " + std::to_string(low) + " to " +
                         std::to_string(high) + ": " + text);
    }
    return static_cast<int>(v);
}

// The command and its arguments, checked before any server is started.
struct Command {
    std::string name;
    std::vector<std::string> args; // the positional arguments after the command word
    bool json = false;
    // How long Send lets Read wait for the reply, in milliseconds, unlike the tool's own time-out,
    // which is in seconds.
    int waitMs = 5000;
    int seconds = -1; // watch: until interrupted
};

struct Options {
    // Empty means the option was not given, and then the server's setting is not touched. That
    // differs from a given 0, which is a valid trace level.
    std::optional<int> timeoutSeconds;
    // An empty string stands for "not given", so this option cannot be used to set an empty trace
    // file name.
    std::string traceFile;
    std::optional<int> traceLevel;
    std::string address;
    Command command;
    bool help = false;
    bool version = false;
};

// Help and version are answered by main, after the parse; CLI11's own help is replaced by the texts
// above, which name the JSON keys and exit codes.
struct Parsed {
    Options options;
    std::string helpFor; // the command the help was asked for, or empty
};

// Fills Parsed from the command line and checks the numbers, throwing UsageError for anything
// wrong. A missing address or command is accepted here, because a call with only --help or
// --version has neither; main refuses it afterwards.
Parsed ParseCommandLine(int argc, char** argv) {
    Parsed p;
    Options& o = p.options;
    CLI::App app{"tarvo", "tarvo"};
    // Removes CLI11's built-in help option, which would otherwise hold the names -h and --help
    // that are added below as a plain flag.
    app.set_help_flag();
    // The tool's options may also follow the command's own.
    app.fallthrough();
    // Keeps an argument that begins with a slash, such as an absolute FILE path, from being taken
    // for an option on any platform.
    app.allow_windows_style_options(false);
    app.positionals_at_end(false);
    bool help = false;
    // The numbers are taken as text, so that ParseInt does the range checks and words the messages
    // for all of them.
    std::string timeout, traceLevel;
    app.add_flag("-h,--help", help);
    app.add_flag("-V,--version", o.version);
    app.add_option("--timeout", timeout);
    app.add_option("--trace", o.traceFile);
    app.add_option("--trace-level", traceLevel);
    app.add_option("ADDRESS", o.address);
    std::string sendWait, seconds;
    auto command = [&](const char* name) {
        CLI::App* sub = app.add_subcommand(name);
        sub->set_help_flag();
        // An option the subcommand does not know is handed up to the tool, which is how `tarvo
        // ADDRESS watch --help` reaches the help flag above.
        sub->fallthrough();
        // All four subcommands fill the same vector. That works because at most one of them is
        // accepted per run.
        sub->add_option("ARGS", o.command.args);
        return sub;
    };
    CLI::App* modules = command("modules");
    modules->add_flag("--json", o.command.json);
    // The two --timeout options go to different variables because their units differ. With `tarvo
    // ADDRESS --timeout 10 send 0 A x --timeout 200` the instrument gets 10 seconds and the reply
    // 200 milliseconds.
    CLI::App* send = command("send");
    // After the send command its own --timeout (milliseconds) wins.
    send->add_option("--timeout", sendWait);
    CLI::App* download = command("download");
    CLI::App* watch = command("watch");
    watch->add_option("--seconds", seconds);
    // Zero subcommands must be allowed, or --help and --version alone would end as a parse error.
    app.require_subcommand(0, 1);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Gives the library's own complaints the same path through main as ours, with exit code
        // 64.
        throw UsageError(e.what());
    }
    for (CLI::App* sub : {modules, send, download, watch}) {
        if (sub->parsed()) {
            o.command.name = sub->get_name();
        }
    }
    // Help is answered before the numbers are checked, so it is shown even when, say, --seconds
    // has a bad value. A real address left in helpFor does no harm: main finds no command of that
    // name and prints the general usage.
    if (help) {
        // `tarvo watch --help` names the command where the address would stand.
        p.helpFor = o.command.name.empty() ? o.address : o.command.name;
        o.help = true;
        return p;
    }
    if (!timeout.empty()) {
        o.timeoutSeconds = ParseInt(timeout, "--timeout", kMinTimeout, kMaxTimeout);
    }
    if (!traceLevel.empty()) {
        o.traceLevel = ParseInt(traceLevel, "--trace-level", 0, kMaxTraceLevel);
    }
    // Asks whether the option was given, not whether its text is empty, so an empty value is
    // passed to ParseInt and refused instead of silently becoming the default.
    if (send->count("--timeout") > 0) {
        o.command.waitMs = ParseInt(sendWait, "send --timeout", 0, INT32_MAX);
    }
    if (watch->count("--seconds") > 0) {
        o.command.seconds = ParseInt(seconds, "--seconds", 0, INT32_MAX);
    }
    return p;
}

// Checks the command's arguments; UsageError when they do not fit.
void CheckCommand(const Command& c) {
    // An unknown name also gets 3 here, but the next check throws before the count is used.
    const std::size_t want = c.name == "modules" || c.name == "watch" ? 0 : 3;
    if (c.name != "modules" && c.name != "send" && c.name != "download" && c.name != "watch") {
        throw UsageError("unknown command " + c.name);
    }
    // Download and send index their arguments without looking at the size, and main takes args[2]
    // as the file name; they rely on this exact count.
    if (c.args.size() != want) {
        throw UsageError(
            want == 0 ? c.name + " takes no arguments"
                      : c.name + (c.name == "send" ? " needs MODULE UNIT TEXT" : " needs MODULE UNIT FILE"));
    }
    // A MODULE or UNIT of digits is an index.
    for (std::size_t i = 0; i < 2 && i < c.args.size(); ++i) {
        // Only the first two arguments are looked at, since a TEXT or FILE of digits is not an
        // index. A number such as 99999999999 is refused here, which is why Session::Module and
        // Session::Channel can parse the same text again without a usage error turning up after
        // the server has started.
        if (!c.args[i].empty() && c.args[i].find_first_not_of("0123456789") == std::string::npos) {
            ParseInt(c.args[i], i == 0 ? "MODULE" : "UNIT", 0, INT32_MAX);
        }
    }
}

// A JSON string. Instrument texts are bytes, not always UTF-8: a byte outside a well-formed
// sequence is written as the character of the same number (as Latin-1 reads it), so the document
// stays valid and nothing is lost.
std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            // A well-formed sequence is copied whole. The index moves by n - 1 because the loop
            // adds the last step: for a two-byte character at 4 it becomes 5 here and 6 at the
            // next round.
            if (const std::size_t n = Utf8Length(text, i); n > 0) {
                out.append(text, i, n);
                i += n - 1;
                continue;
            }
        }
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || c >= 0x80) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

// Turns a failing HRESULT into an EOleSysError that names the call and adds the server's
// description if there is one. It says nothing about the VARIANT_BOOL many calls also return: a
// refusal arrives there with a successful HRESULT and has to be tested separately.
void Check(HRESULT hr, const char* what) {
    if (FAILED(hr)) {
        ErrorInfo info;
        std::string detail = GetErrorInfo(info) ? ": " + info.description : std::string();
        throw EOleSysError(std::string(what) + " failed" + detail, hr);
    }
}

// The instrument refused the connection (its ConnectError is printed already), or the Connect call
// itself failed.
class ConnectFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Holds the component for one run of the tool. The order is Create, then Connect, then the
// command, which gets modules and units through Module and Channel; the destructor disconnects
// from the instrument on every way out, including an exception.
class Session {
public:
    // ConnectKind has to be set before Create, since the component's Connect is what makes use of
    // it.
    explicit Session(const Options& o) : m_options(o) { m_instrument.ConnectKind = ckNewInstance; }

    TTarvoInstrument& Instrument() { return m_instrument; }

    // Creates the server object (EOleSysError when there is none to be had: no server).
    void Create() { m_instrument.Connect(); }

    // Applies the options and connects to the instrument; EOleSysError for a failing call,
    // ConnectFailure when the connection cannot be made.
    void Connect() {
        // The trace settings and time-out go to the server before the connection is made, so they
        // already apply to the attempt to connect. A failure here is an EOleSysError and ends with
        // exit code 1, not 2.
        if (!m_options.traceFile.empty()) {
            Check(m_instrument.set_TraceFile(m_options.traceFile), "TraceFile");
        }
        if (m_options.traceLevel) {
            Check(m_instrument.set_TraceLevel(*m_options.traceLevel), "TraceLevel");
        }
        if (m_options.timeoutSeconds) {
            Check(m_instrument.set_Timeout(*m_options.timeoutSeconds), "Timeout");
        }
        // The second interface is used for its Connect, which also returns an error code and the
        // cause in words; the one on ITarvoInstrument returns only success or not.
        auto second = m_instrument.GetDefaultInterface()->QueryInstrument2();
        if (!second) {
            throw ConnectFailure("the server object has no ITarvoInstrument2");
        }
        std::int32_t code = 0;
        std::string info;
        VARIANT_BOOL ok = VARIANT_FALSE;
        const HRESULT hr = second->Connect(m_options.address, code, info, ok);
        // The call itself failed, so code and info are not used; the text comes from the error
        // information instead. Check is not used here because its EOleSysError would give exit
        // code 1 where a failed connection must give 2.
        if (FAILED(hr)) {
            ErrorInfo error;
            const std::string detail = GetErrorInfo(error) ? ": " + error.description : std::string();
            throw ConnectFailure("Connect failed" + detail + ", hr = " + HResultText(hr));
        }
        if (!ok) {
            // The server names the cause (refused, no route, time-out, no such device, ...); the
            // enumeration value follows for scripts that know it.
            const auto name = ConnectErrorText(static_cast<ConnectError>(code));
            throw ConnectFailure("cannot connect to " + m_options.address + ": " +
                                 (info.empty() ? std::string("the connection failed") : info) + " (" +
                                 (name.empty() ? std::string("unknown") : std::string(name)) + ", " +
                                 std::to_string(code) + ")");
        }
    }

    ~Session() {
        try {
            VARIANT_BOOL ok = VARIANT_FALSE;
            // Without a default interface, as when Create failed, the forwarding Disconnect would
            // throw. The overload with an argument is the instrument's own Disconnect; the one
            // without belongs to the component.
            if (m_instrument.DefaultInterface()) {
                m_instrument.Disconnect(ok);
            }
        } catch (const EOleSysError&) {
        }
    }

    // Finds a module by index when the text is all digits, otherwise by ID or name. A module whose
    // name consists of digits can therefore be reached only by its index or ID. A null result with
    // a successful HRESULT means there is no such module and ends the command with exit code 1.
    ITarvoModulePtr Module(const std::string& which) {
        ITarvoModulePtr module;
        if (!which.empty() && which.find_first_not_of("0123456789") == std::string::npos) {
            Check(m_instrument.GetModule(ParseInt(which, "MODULE"), module), "GetModule");
        } else {
            Check(m_instrument.FindModule(which, module), "FindModule");
        }
        if (!module) {
            throw std::runtime_error("no module " + which);
        }
        return module;
    }

    // The same rule as in Module: digits are an index into the module's units, anything else, an
    // empty text included, is looked up as a name.
    ITarvoChannelPtr Channel(const ITarvoModulePtr& module, const std::string& unit) {
        ITarvoChannelPtr channel;
        if (!unit.empty() && unit.find_first_not_of("0123456789") == std::string::npos) {
            Check(module->GetChannel(ParseInt(unit, "UNIT"), channel), "GetChannel");
        } else {
            Check(module->FindChannel(unit, channel), "FindChannel");
        }
        if (!channel) {
            throw std::runtime_error("no unit " + unit);
        }
        return channel;
    }

private:
    // A copy, so the session does not depend on the caller keeping its options.
    Options m_options;
    TTarvoInstrument m_instrument;
};

struct UnitInfo {
    std::string name;
    bool readable = false;
    bool writable = false;
    std::int32_t inSize = 0;
    std::int32_t outSize = 0;
};

struct ModuleInfo {
    std::int32_t index = 0;
    std::string id, name, serial;
    bool slave = false;
    // Units that vanished during the listing are missing here and no index is stored, so a
    // position in this list can differ from the index the UNIT argument takes.
    std::vector<UnitInfo> units;
};

// What one module shows; nothing when it left the directory while it was listed (its object then
// answers empty).
std::optional<ModuleInfo> ReadModule(Session& s, std::int32_t index) {
    ITarvoModulePtr module;
    Check(s.Instrument().GetModule(index, module), "GetModule");
    if (!module) {
        return std::nullopt;
    }
    ModuleInfo m;
    // The server's index is kept, not the position in the list: if index 1 is left out, the next
    // entry still shows 2, the number the MODULE argument needs.
    m.index = index;
    VARIANT_BOOL slave = VARIANT_FALSE;
    std::int32_t units = 0;
    Check(module->get_ID(m.id), "ID");
    Check(module->get_Name(m.name), "Name");
    Check(module->get_Serial(m.serial), "Serial");
    Check(module->get_Slave(slave), "Slave");
    Check(module->get_NumChannels(units), "NumChannels");
    if (m.id.empty()) {
        return std::nullopt;
    }
    // VARIANT_TRUE is -1, so truth is tested as "not zero" and never by comparing with 1.
    m.slave = slave != 0;
    for (std::int32_t u = 0; u < units; ++u) {
        ITarvoChannelPtr channel;
        Check(module->GetChannel(u, channel), "GetChannel");
        // A unit that can no longer be found is skipped, and the rest of the module is still
        // listed.
        if (!channel) {
            continue;
        }
        UnitInfo unit;
        VARIANT_BOOL readable = VARIANT_FALSE, writable = VARIANT_FALSE;
        Check(channel->get_Name(unit.name), "Name");
        Check(channel->get_Readable(readable), "Readable");
        Check(channel->get_Writable(writable), "Writable");
        Check(channel->get_InBufferSize(unit.inSize), "InBufferSize");
        Check(channel->get_OutBufferSize(unit.outSize), "OutBufferSize");
        if (unit.name.empty()) {
            continue; // the unit went with its module
        }
        unit.readable = readable != 0;
        unit.writable = writable != 0;
        m.units.push_back(std::move(unit));
    }
    return m;
}

// Collects all modules through ReadModule first and then formats them, as JSON or as indented
// text. With no modules the JSON is still a full document, {"modules": []}, while the text form
// prints nothing.
int Modules(Session& s, const Command& c) {
    std::int32_t count = 0;
    Check(s.Instrument().get_NumModules(count), "NumModules");
    std::vector<ModuleInfo> modules;
    for (std::int32_t i = 0; i < count; ++i) {
        if (auto m = ReadModule(s, i)) {
            modules.push_back(std::move(*m));
        }
    }
    // Written only once everything is read: a failing call prints no half document.
    std::ostringstream out;
    if (c.json) {
        out << "{\"modules\": [";
        for (std::size_t i = 0; i < modules.size(); ++i) {
            const auto& m = modules[i];
            out << (i > 0 ? ", " : "") << "{\"index\": " << m.index << ", \"id\": " << JsonString(m.id)
                << ", \"name\": " << JsonString(m.name) << ", \"serial\": " << JsonString(m.serial)
                << ", \"slave\": " << (m.slave ? "true" : "false") << ", \"units\": [";
            for (std::size_t u = 0; u < m.units.size(); ++u) {
                const auto& unit = m.units[u];
                out << (u > 0 ? ", " : "") << "{\"name\": " << JsonString(unit.name)
                    << ", \"readable\": " << (unit.readable ? "true" : "false")
                    << ", \"writable\": " << (unit.writable ? "true" : "false")
                    << ", \"inBufferSize\": " << unit.inSize << ", \"outBufferSize\": " << unit.outSize
                    << "}";
            }
            out << "]}";
        }
        out << "]}\n";
    } else {
        // Names go through TerminalText here because this form is meant for a terminal; the JSON
        // form escapes them in JsonString instead.
        for (const auto& m : modules) {
            out << m.index << "  " << TerminalText(m.id) << "  name " << TerminalText(m.name) << "  serial "
                << TerminalText(m.serial) << "  slave " << (m.slave ? "yes" : "no") << "\n";
            for (const auto& unit : m.units) {
                out << "    " << TerminalText(unit.name) << "  readable " << (unit.readable ? "yes" : "no")
                    << "  writable " << (unit.writable ? "yes" : "no") << "  in " << unit.inSize << "  out "
                    << unit.outSize << "\n";
            }
        }
    }
    std::cout << out.str() << std::flush;
    return 0;
}

// Runs the exchange in a fixed order: open the unit, write the text, read one reply, close. Each
// step has two ways to fail: a bad HRESULT throws through Check, a false success flag prints the
// reason and returns kExitFailed.
int Send(Session& s, const Command& c) {
    const auto& pos = c.args;
    const int waitMs = c.waitMs;
    auto channel = s.Channel(s.Module(pos[0]), pos[1]);
    VARIANT_BOOL ok = VARIANT_FALSE;
    Check(channel->Open(ok), "Open");
    if (!ok) {
        std::fprintf(stderr, "tarvo: cannot open unit %s\n", pos[1].c_str());
        return kExitFailed;
    }
    Check(channel->Write(pos[2], ok), "Write");
    if (!ok) {
        std::fprintf(stderr, "tarvo: the unit refused the text\n");
        return kExitFailed;
    }
    Variant reply;
    Check(channel->Read(reply, waitMs, ok), "Read");
    // Close gets its own flag, because ok still holds the outcome of Read, which is examined only
    // after the unit has been closed.
    VARIANT_BOOL closed = VARIANT_FALSE;
    channel->Close(closed);
    if (!ok) {
        std::fprintf(stderr, "tarvo: no reply within %d ms\n", waitMs);
        return kExitFailed;
    }
    std::string text;
    reply.ToString(text);
    std::cout << TerminalText(text) << "\n" << std::flush;
    return 0;
}

// Writes the data, already read by ReadDownloadFile, in pieces of the unit's input buffer size,
// each waiting for its answer before the next is sent. Empty data is no error: the unit is opened
// and closed and 0 bytes are reported.
int Download(Session& s, const Command& c, const std::vector<std::uint8_t>& data) {
    const auto& args = c.args;
    auto channel = s.Channel(s.Module(args[0]), args[1]);
    VARIANT_BOOL ok = VARIANT_FALSE;
    Check(channel->Open(ok), "Open");
    if (!ok) {
        std::fprintf(stderr, "tarvo: cannot open unit %s\n", args[1].c_str());
        return kExitFailed;
    }
    std::int32_t payload = 0;
    Check(channel->get_InBufferSize(payload), "InBufferSize");
    // The loop depends on a positive size: with 0 it would send empty pieces without end, and a
    // negative value cast to size_t would become huge and put the whole file into one write.
    if (payload <= 0) {
        std::fprintf(stderr, "tarvo: unit %s takes no data\n", args[1].c_str());
        return kExitFailed;
    }
    const auto start = std::chrono::steady_clock::now();
    std::size_t sent = 0;
    while (sent < data.size()) {
        // The last piece is whatever remains. With a payload of 512, a file of 1300 bytes goes out
        // as 512, 512 and 276.
        const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(payload), data.size() - sent);
        auto chunk = Variant::FromBytes(std::vector<std::uint8_t>(
            data.begin() + static_cast<long>(sent), data.begin() + static_cast<long>(sent + n)));
        Check(channel->WriteBinary(chunk, ok), "WriteBinary");
        if (!ok) {
            std::fprintf(stderr, "tarvo: write refused after %zu bytes\n", sent);
            return kExitFailed;
        }
        // Raised only after the piece was accepted, so the message about a refused write gives the
        // bytes taken before it.
        sent += n;
    }
    // The time covers the writes alone, without opening and closing. As an example of the rate,
    // 10240 bytes in 0.5 s are 20.0 KiB/s; the test for zero below avoids a division by zero for a
    // run too short to measure.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    VARIANT_BOOL closed = VARIANT_FALSE;
    channel->Close(closed);
    std::printf("downloaded %zu bytes in %.3f s (%.1f KiB/s, payload %d bytes)\n", sent, seconds,
                seconds > 0 ? static_cast<double>(sent) / 1024.0 / seconds : 0.0, payload);
    return 0;
}

// Set from a signal handler, which may do very little; it stores the flag and leaves the rest to
// the loop in Watch, which polls it.
std::atomic<bool> g_stop{false};
void OnSignal(int) {
    g_stop = true;
}

// Assigns both event handlers and then waits on the calling thread until a signal, an error event
// or the end of the time. The handlers run on the event thread, so they share the output under a
// lock and report an error through an atomic flag.
int Watch(Session& s, const Command& c) {
    const int seconds = c.seconds;
    std::mutex outLock;
    std::atomic<bool> failed{false};
    s.Instrument().OnError = [&](TTarvoInstrument*, TarvoError code) {
        std::lock_guard lock(outLock);
        const auto name = TarvoErrorText(code);
        // The temporary string lives until the end of the whole printf call, so the pointer taken
        // from it is still valid while the line is printed.
        std::printf("OnError %s (%d)\n", name.empty() ? "unknown" : std::string(name).c_str(),
                    static_cast<int>(code));
        // Flushed after each event, so a reader at the other end of a pipe sees the line at once
        // and not when the buffer fills.
        std::fflush(stdout);
        failed = true;
    };
    s.Instrument().OnConfigChange = [&](TTarvoInstrument*, ConfigChangeReason reason, const std::string& id) {
        std::lock_guard lock(outLock);
        const auto name = ConfigChangeReasonText(reason);
        std::printf("OnConfigChange %s (%d) %s\n", name.empty() ? "unknown" : std::string(name).c_str(),
                    static_cast<int>(reason), TerminalText(id).c_str());
        std::fflush(stdout);
    };
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    std::printf("watching %s\n", "events");
    std::fflush(stdout);
    // The steady clock keeps the length right when the system time is changed. For a watch without
    // a limit the end is merely set to now, and the loop never compares it because seconds is
    // negative.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds < 0 ? 0 : seconds);
    while (!g_stop && !failed && (seconds < 0 || std::chrono::steady_clock::now() < end)) {
        // The pause bounds how late a signal, an error or the end of the time is noticed, about 50
        // ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Both handlers refer to local variables of this function, so they must not stay assigned
    // after it returns.
    s.Instrument().OnError = nullptr;
    s.Instrument().OnConfigChange = nullptr;
    // An error event decides the exit code even if a signal arrived at the same time.
    if (failed) {
        // A lost connection and a dead server both arrive as teTimeout; only a call tells them apart.
        try {
            VARIANT_BOOL connected = VARIANT_FALSE;
            // Only the exception matters, not the value: a broken connection to the server throws,
            // and its message tells the user that the server is gone. If the server still answers,
            // nothing is added to the event already printed.
            s.Instrument().get_Connected(connected);
        } catch (const EOleSysError& e) {
            std::fprintf(stderr, "tarvo: %s\n", TerminalText(e.what()).c_str());
        }
        return kExitFailed;
    }
    return 0;
}

// What a file system node is, for a refusal.
const char* NodeKind(mode_t mode) {
    // Called only for nodes that are not regular files, so that case is not named.
    return S_ISDIR(mode)    ? "a directory"
           : S_ISFIFO(mode) ? "a FIFO"
           : S_ISCHR(mode)  ? "a character device"
           : S_ISBLK(mode)  ? "a block device"
           : S_ISSOCK(mode) ? "a socket"
                            : "a special file";
}

// Reads the file to download, before any server is started. Only a regular file is taken: a
// directory cannot be read as data, and a FIFO or a device may never end (opening without
// blocking lets a FIFO with no writer be refused instead of waiting for one). 0, or the exit code
// with the reason printed.
int ReadDownloadFile(const std::string& path, std::vector<std::uint8_t>& data) {
    // O_NOCTTY keeps a terminal given by mistake from becoming the controlling terminal of the
    // process.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        std::fprintf(stderr, "tarvo: cannot read %s: %s\n", TerminalText(path).c_str(),
                     ErrnoText(errno).c_str());
        return kExitFailed;
    }
    struct stat st {};
    // The kind is asked of the open descriptor and not of the path, so the node that is checked is
    // the one that is read, even if the path is replaced in between.
    if (::fstat(fd, &st) != 0) {
        std::fprintf(stderr, "tarvo: cannot read %s: %s\n", TerminalText(path).c_str(),
                     ErrnoText(errno).c_str());
        ::close(fd);
        return kExitFailed;
    }
    if (!S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "tarvo: %s: %s, not a regular file: nothing to download\n",
                     TerminalText(path).c_str(), NodeKind(st.st_mode));
        ::close(fd);
        // A path of the wrong kind counts as bad usage, 64, while a file that cannot be opened or
        // read gives 1.
        return kExitUsage;
    }
    data.clear();
    std::uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal has delivered nothing and is simply repeated.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            std::fprintf(stderr, "tarvo: cannot read %s: %s\n", TerminalText(path).c_str(),
                         ErrnoText(errno).c_str());
            ::close(fd);
            return kExitFailed;
        }
        if (n == 0) {
            break;
        }
        // A read may return less than the buffer holds, so only the n bytes received are added;
        // the end is recognised by a read of 0 and not by a short one.
        data.insert(data.end(), buffer, buffer + n);
    }
    ::close(fd);
    return 0;
}

} // namespace

// Goes from the cheap checks to the costly steps: parse, answer version or help, check the
// arguments, read the file, and only then create the server object, connect and run the command.
// Each stage has its own exit code.
int main(int argc, char** argv) {
    Parsed parsed;
    try {
        parsed = ParseCommandLine(argc, argv);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "tarvo: %s\n%s", TerminalText(e.what()).c_str(), kUsage);
        return kExitUsage;
    }
    const Options& o = parsed.options;
    const std::string& name = o.command.name;
    // Version comes first, so it wins when help is asked for too. Both are answered before the
    // address is looked at.
    if (o.version) {
        std::printf("%s\n", TarvoVersionLine("tarvo").c_str());
        return 0;
    }
    if (o.help) {
        const std::string& which = parsed.helpFor;
        const char* text = which == "modules"    ? kModulesHelp
                           : which == "send"     ? kSendHelp
                           : which == "download" ? kDownloadHelp
                           : which == "watch"    ? kWatchHelp
                                                 : kUsage;
        // Help that was asked for goes to standard output with exit code 0; the same usage text
        // after a mistake goes to standard error with 64.
        std::fputs(text, stdout);
        return 0;
    }
    if (o.address.empty() || name.empty()) {
        std::fputs(kUsage, stderr);
        return kExitUsage;
    }
    // Everything the command needs from the command line and the file system is checked before a
    // server is started.
    std::vector<std::uint8_t> file;
    try {
        CheckCommand(o.command);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "tarvo: %s\n%s", TerminalText(e.what()).c_str(), kUsage);
        return kExitUsage;
    }
    if (name == "download") {
        // CheckCommand has already made sure there are three arguments, so the index is valid
        // here.
        if (const int rc = ReadDownloadFile(o.command.args[2], file); rc != 0) {
            return rc;
        }
    }
    try {
        // Lives inside the outer try, so returning from a command or leaving by an exception
        // disconnects the instrument before main ends.
        Session session(o);
        try {
            // Has its own handler because the same exception type means something else here: no
            // server could be had, which is exit code 3, where a later EOleSysError is a failed
            // call and gives 1.
            session.Create();
        } catch (const EOleSysError& e) {
            std::fprintf(stderr, "tarvo: no server object: %s, hr = %s\n", TerminalText(e.what()).c_str(),
                         HResultText(e.ErrorCode).c_str());
            if (e.ErrorCode == REGDB_E_CLASSNOTREG) {
                std::fprintf(stderr, "tarvo: is TarvoServer registered? run `TarvoServer /RegServer` once\n");
            } else if (e.ErrorCode == CO_E_SERVER_EXEC_FAILURE) {
                std::fprintf(stderr,
                             "tarvo: the registered TarvoServer could not be started; after moving or "
                             "reinstalling it, run `TarvoServer /RegServer` again\n");
            }
            return kExitServer;
        }
        // Only ConnectFailure is caught here. An EOleSysError from applying the options passes on
        // to the outer handler and gives exit code 1.
        try {
            session.Connect();
        } catch (const ConnectFailure& e) {
            std::fprintf(stderr, "tarvo: %s\n", TerminalText(e.what()).c_str());
            return kExitConnect;
        }
        if (name == "modules") {
            return Modules(session, o.command);
        }
        if (name == "send") {
            return Send(session, o.command);
        }
        if (name == "download") {
            return Download(session, o.command, file);
        }
        // CheckCommand lets only four names through, so watch is what remains.
        return Watch(session, o.command);
    } catch (const EOleSysError& e) {
        std::fprintf(stderr, "tarvo: %s, hr = %s\n", TerminalText(e.what()).c_str(),
                     HResultText(e.ErrorCode).c_str());
        // Reached by any failing call after the server object was created, including a server that
        // dies during a command.
        return kExitFailed;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tarvo: %s\n", TerminalText(e.what()).c_str());
        return kExitFailed;
    }
}
