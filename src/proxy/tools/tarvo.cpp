// tarvo: talk to an instrument through TarvoProxy and a TarvoServer process, from a shell.

#include "proxy/Tarvo_tlb.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace tarvo;

namespace {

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
    "options (before COMMAND):\n"
    "  --timeout SECONDS     instrument time-out (at least 3, default 5)\n"
    "  --trace FILE          the server's trace file\n"
    "  --trace-level N       the server's trace level, 0 (off) to 4\n"
    "  --help                this text; `tarvo COMMAND --help` describes a command\n"
    "\n"
    "exit codes: 0 done, 1 the command failed, 2 cannot connect, 3 no server, 64 bad usage\n";

const char* kModulesHelp =
    "usage: tarvo ADDRESS modules [--json]\n"
    "Connects, lists every module (index, ID, name, serial, slave) with its units (name, readable,\n"
    "writable, input and output buffer sizes) and disconnects. --json prints one JSON document.\n";
const char* kSendHelp =
    "usage: tarvo ADDRESS send MODULE UNIT TEXT [--timeout MS]\n"
    "Opens the unit, writes TEXT and prints the one reply read within MS milliseconds (default 5000).\n";
const char* kDownloadHelp =
    "usage: tarvo ADDRESS download MODULE UNIT FILE\n"
    "Opens the unit and writes FILE with WriteBinary in payloads of the unit's input buffer size;\n"
    "reports the bytes written and the rate.\n";
const char* kWatchHelp =
    "usage: tarvo ADDRESS watch [--seconds N]\n"
    "Stays connected and prints every OnError and OnConfigChange event as it arrives, one line each:\n"
    "the event, the enumeration name and its value (and the module ID). Runs N seconds, or until\n"
    "interrupted.\n";

constexpr int kExitFailed = 1;
constexpr int kExitConnect = 2;
constexpr int kExitServer = 3;
constexpr int kExitUsage = 64;

struct Options {
    std::optional<int> timeoutSeconds;
    std::string traceFile;
    std::optional<int> traceLevel;
    std::string address;
    std::string command;
    std::vector<std::string> args;
    bool help = false;
};

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

int ParseInt(const std::string& text, const char* what) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || v < INT32_MIN || v > INT32_MAX) {
        throw UsageError(std::string("not a number for ") + what + ": " + text);
    }
    return static_cast<int>(v);
}

Options ParseCommandLine(int argc, char** argv) {
    Options o;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](const char* name) {
            if (i + 1 >= argc) {
                throw UsageError(std::string(name) + " needs a value");
            }
            return std::string(argv[++i]);
        };
        // After the command word the command's own options come first (send's --timeout is in ms).
        const bool afterCommand = positional.size() >= 2;
        if (arg == "--help" || arg == "-h") {
            o.help = true;
        } else if (arg == "--timeout" && !(afterCommand && positional[1] == "send")) {
            o.timeoutSeconds = ParseInt(value("--timeout"), "--timeout");
        } else if (arg == "--trace") {
            o.traceFile = value("--trace");
        } else if (arg == "--trace-level") {
            o.traceLevel = ParseInt(value("--trace-level"), "--trace-level");
        } else if (afterCommand && arg.rfind("--", 0) == 0 && (arg == "--timeout" || arg == "--seconds")) {
            positional.push_back(arg);
            positional.push_back(value(arg.c_str()));
        } else if (afterCommand && arg == "--json") {
            positional.push_back(arg);
        } else if (arg.rfind("--", 0) == 0) {
            throw UsageError("unknown option " + arg);
        } else {
            positional.push_back(arg);
        }
    }
    if (!positional.empty()) {
        o.address = positional[0];
    }
    if (positional.size() >= 2) {
        o.command = positional[1];
        o.args.assign(positional.begin() + 2, positional.end());
    }
    return o;
}

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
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
            if (c < 0x20) {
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

// Text from the instrument, shown on a terminal: control characters escaped.
std::string Printable(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void Check(HRESULT hr, const char* what) {
    if (FAILED(hr)) {
        ErrorInfo info;
        std::string detail = GetErrorInfo(info) ? ": " + info.description : std::string();
        throw EOleSysError(std::string(what) + " failed" + detail, hr);
    }
}

class Session {
public:
    explicit Session(const Options& o) : m_options(o) { m_instrument.ConnectKind = ckNewInstance; }

    TTarvoInstrument& Instrument() { return m_instrument; }

    // Creates the server object and connects; false (with the message printed) when the instrument
    // refuses.
    bool Connect() {
        m_instrument.Connect();
        if (!m_options.traceFile.empty()) {
            Check(m_instrument.set_TraceFile(m_options.traceFile), "TraceFile");
        }
        if (m_options.traceLevel) {
            Check(m_instrument.set_TraceLevel(*m_options.traceLevel), "TraceLevel");
        }
        if (m_options.timeoutSeconds) {
            Check(m_instrument.set_Timeout(*m_options.timeoutSeconds), "Timeout");
        }
        auto second = m_instrument.GetDefaultInterface()->QueryInstrument2();
        std::int32_t code = 0;
        std::string info;
        VARIANT_BOOL ok = VARIANT_FALSE;
        Check(second->Connect(m_options.address, code, info, ok), "Connect");
        if (!ok) {
            const auto name = EnumName(static_cast<ConnectError>(code));
            std::fprintf(stderr, "tarvo: cannot connect to %s: %s (%d)\n", m_options.address.c_str(),
                         name.empty() ? "unknown" : std::string(name).c_str(), code);
            return false;
        }
        return true;
    }

    ~Session() {
        try {
            VARIANT_BOOL ok = VARIANT_FALSE;
            if (m_instrument.DefaultInterface()) {
                m_instrument.Disconnect(ok);
            }
        } catch (const EOleSysError&) {
        }
    }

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
    Options m_options;
    TTarvoInstrument m_instrument;
};

int Modules(Session& s, const std::vector<std::string>& args) {
    bool json = false;
    for (const auto& a : args) {
        if (a == "--json") {
            json = true;
        } else {
            throw UsageError("unexpected argument " + a);
        }
    }
    std::int32_t count = 0;
    Check(s.Instrument().get_NumModules(count), "NumModules");
    std::ostringstream out;
    if (json) {
        out << "{\"modules\": [";
    }
    for (std::int32_t i = 0; i < count; ++i) {
        ITarvoModulePtr module;
        Check(s.Instrument().GetModule(i, module), "GetModule");
        if (!module) {
            continue;
        }
        std::string id, name, serial;
        VARIANT_BOOL slave = VARIANT_FALSE;
        std::int32_t units = 0;
        Check(module->get_ID(id), "ID");
        Check(module->get_Name(name), "Name");
        Check(module->get_Serial(serial), "Serial");
        Check(module->get_Slave(slave), "Slave");
        Check(module->get_NumChannels(units), "NumChannels");
        if (json) {
            out << (i > 0 ? ", " : "") << "{\"index\": " << i << ", \"id\": " << JsonString(id)
                << ", \"name\": " << JsonString(name) << ", \"serial\": " << JsonString(serial)
                << ", \"slave\": " << (slave ? "true" : "false") << ", \"units\": [";
        } else {
            out << i << "  " << id << "  name " << name << "  serial " << serial << "  slave "
                << (slave ? "yes" : "no") << "\n";
        }
        for (std::int32_t u = 0; u < units; ++u) {
            ITarvoChannelPtr channel;
            Check(module->GetChannel(u, channel), "GetChannel");
            if (!channel) {
                continue;
            }
            std::string unitName;
            VARIANT_BOOL readable = VARIANT_FALSE, writable = VARIANT_FALSE;
            std::int32_t inSize = 0, outSize = 0;
            Check(channel->get_Name(unitName), "Name");
            Check(channel->get_Readable(readable), "Readable");
            Check(channel->get_Writable(writable), "Writable");
            Check(channel->get_InBufferSize(inSize), "InBufferSize");
            Check(channel->get_OutBufferSize(outSize), "OutBufferSize");
            if (json) {
                out << (u > 0 ? ", " : "") << "{\"name\": " << JsonString(unitName)
                    << ", \"readable\": " << (readable ? "true" : "false")
                    << ", \"writable\": " << (writable ? "true" : "false") << ", \"inBufferSize\": " << inSize
                    << ", \"outBufferSize\": " << outSize << "}";
            } else {
                out << "    " << unitName << "  readable " << (readable ? "yes" : "no") << "  writable "
                    << (writable ? "yes" : "no") << "  in " << inSize << "  out " << outSize << "\n";
            }
        }
        if (json) {
            out << "]}";
        }
    }
    if (json) {
        out << "]}\n";
    }
    std::cout << out.str() << std::flush;
    return 0;
}

int Send(Session& s, const std::vector<std::string>& args) {
    std::vector<std::string> pos;
    int waitMs = 5000;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--timeout" && i + 1 < args.size()) {
            waitMs = ParseInt(args[++i], "--timeout");
        } else {
            pos.push_back(args[i]);
        }
    }
    if (pos.size() != 3) {
        throw UsageError("send needs MODULE UNIT TEXT");
    }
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
    VARIANT_BOOL closed = VARIANT_FALSE;
    channel->Close(closed);
    if (!ok) {
        std::fprintf(stderr, "tarvo: no reply within %d ms\n", waitMs);
        return kExitFailed;
    }
    std::string text;
    reply.ToString(text);
    std::cout << Printable(text) << "\n" << std::flush;
    return 0;
}

int Download(Session& s, const std::vector<std::string>& args) {
    if (args.size() != 3) {
        throw UsageError("download needs MODULE UNIT FILE");
    }
    std::ifstream file(args[2], std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "tarvo: cannot read %s: %s\n", args[2].c_str(), ErrnoText(errno).c_str());
        return kExitFailed;
    }
    const std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(file)),
                                         std::istreambuf_iterator<char>());
    auto channel = s.Channel(s.Module(args[0]), args[1]);
    VARIANT_BOOL ok = VARIANT_FALSE;
    Check(channel->Open(ok), "Open");
    if (!ok) {
        std::fprintf(stderr, "tarvo: cannot open unit %s\n", args[1].c_str());
        return kExitFailed;
    }
    std::int32_t payload = 0;
    Check(channel->get_InBufferSize(payload), "InBufferSize");
    if (payload <= 0) {
        std::fprintf(stderr, "tarvo: unit %s takes no data\n", args[1].c_str());
        return kExitFailed;
    }
    const auto start = std::chrono::steady_clock::now();
    std::size_t sent = 0;
    while (sent < data.size()) {
        const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(payload), data.size() - sent);
        auto chunk = Variant::FromBytes(std::vector<std::uint8_t>(
            data.begin() + static_cast<long>(sent), data.begin() + static_cast<long>(sent + n)));
        Check(channel->WriteBinary(chunk, ok), "WriteBinary");
        if (!ok) {
            std::fprintf(stderr, "tarvo: write refused after %zu bytes\n", sent);
            return kExitFailed;
        }
        sent += n;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    VARIANT_BOOL closed = VARIANT_FALSE;
    channel->Close(closed);
    std::printf("downloaded %zu bytes in %.3f s (%.1f KiB/s, payload %d bytes)\n", sent, seconds,
                seconds > 0 ? static_cast<double>(sent) / 1024.0 / seconds : 0.0, payload);
    return 0;
}

std::atomic<bool> g_stop{false};
void OnSignal(int) {
    g_stop = true;
}

int Watch(Session& s, const std::vector<std::string>& args) {
    int seconds = -1;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--seconds" && i + 1 < args.size()) {
            seconds = ParseInt(args[++i], "--seconds");
        } else {
            throw UsageError("unexpected argument " + args[i]);
        }
    }
    std::mutex outLock;
    s.Instrument().OnError = [&](TTarvoInstrument*, TarvoError code) {
        std::lock_guard lock(outLock);
        const auto name = EnumName(code);
        std::printf("OnError %s (%d)\n", name.empty() ? "unknown" : std::string(name).c_str(),
                    static_cast<int>(code));
        std::fflush(stdout);
    };
    s.Instrument().OnConfigChange = [&](TTarvoInstrument*, ConfigChangeReason reason, const std::string& id) {
        std::lock_guard lock(outLock);
        const auto name = EnumName(reason);
        std::printf("OnConfigChange %s (%d) %s\n", name.empty() ? "unknown" : std::string(name).c_str(),
                    static_cast<int>(reason), Printable(id).c_str());
        std::fflush(stdout);
    };
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    std::printf("watching %s\n", "events");
    std::fflush(stdout);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds < 0 ? 0 : seconds);
    while (!g_stop && (seconds < 0 || std::chrono::steady_clock::now() < end)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    s.Instrument().OnError = nullptr;
    s.Instrument().OnConfigChange = nullptr;
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    try {
        o = ParseCommandLine(argc, argv);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "tarvo: %s\n%s", e.what(), kUsage);
        return kExitUsage;
    }
    if (o.help) {
        const char* text = o.command == "modules"    ? kModulesHelp
                           : o.command == "send"     ? kSendHelp
                           : o.command == "download" ? kDownloadHelp
                           : o.command == "watch"    ? kWatchHelp
                           : o.address == "modules"  ? kModulesHelp
                           : o.address == "send"     ? kSendHelp
                           : o.address == "download" ? kDownloadHelp
                           : o.address == "watch"    ? kWatchHelp
                                                     : kUsage;
        std::fputs(text, stdout);
        return 0;
    }
    if (o.address.empty() || o.command.empty()) {
        std::fputs(kUsage, stderr);
        return kExitUsage;
    }
    int (*run)(Session&, const std::vector<std::string>&) = nullptr;
    if (o.command == "modules") {
        run = Modules;
    } else if (o.command == "send") {
        run = Send;
    } else if (o.command == "download") {
        run = Download;
    } else if (o.command == "watch") {
        run = Watch;
    } else {
        std::fprintf(stderr, "tarvo: unknown command %s\n%s", o.command.c_str(), kUsage);
        return kExitUsage;
    }
    try {
        Session session(o);
        try {
            if (!session.Connect()) {
                return kExitConnect;
            }
        } catch (const EOleSysError& e) {
            std::fprintf(stderr, "tarvo: no server object: %s, hr = %s\n", e.what(),
                         HResultText(e.ErrorCode).c_str());
            std::fprintf(stderr, "tarvo: is TarvoServer registered? run `TarvoServer /RegServer` once\n");
            return kExitServer;
        }
        return run(session, o.args);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "tarvo: %s\n", e.what());
        return kExitUsage;
    } catch (const EOleSysError& e) {
        std::fprintf(stderr, "tarvo: %s, hr = %s\n", e.what(), HResultText(e.ErrorCode).c_str());
        return kExitFailed;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tarvo: %s\n", e.what());
        return kExitFailed;
    }
}
