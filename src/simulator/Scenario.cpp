/*
 * Turns JSON text into checked specification structures, or into one error text that names the
 * offending place. Parsing runs top down from the scenario through instruments and modules to
 * units, and the parsers hand down a path such as instruments[0].modules[1].units[2] that Fail
 * puts before its message. The first problem throws; Guarded, which wraps both public JSON entry
 * points, turns the exception into an empty optional plus the error text. Absent optional keys
 * take defaults, while unknown keys are rejected, so a misspelt key cannot pass unnoticed as a
 * default. Uniqueness is checked by the parser of the enclosing object, since a single element
 * cannot see its siblings.
 */
#include "simulator/Scenario.hpp"

#include <arpa/inet.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

namespace tarvo::sim {
namespace {

using nlohmann::json;

// A scenario error names the place in the file so that a hand-written scenario can be fixed quickly.
struct ScenarioError {
    // Complete message, path included. The type does not derive from std::exception, so Guarded
    // needs a catch clause of its own for it.
    std::string text;
};

// Ends parsing by throwing, so the code after a failed check may rely on that check having passed.
// The two parts join to a text such as "instruments[0].name: must be a non-empty word".
[[noreturn]] void Fail(const std::string& where, const std::string& what) {
    throw ScenarioError{where + ": " + what};
}

// Runs before the fields of an object are read: it proves that j is an object, which the later
// contains and operator[] calls depend on. A new scenario key has to be added to the caller's
// allowed list as well, or files that use it are rejected here.
void CheckKeys(const json& j, const std::string& where, std::initializer_list<const char*> allowed) {
    if (!j.is_object()) {
        Fail(where, "must be an object");
    }
    for (const auto& item : j.items()) {
        bool known = false;
        for (const char* key : allowed) {
            known = known || item.key() == key;
        }
        if (!known) {
            Fail(where, "unknown key \"" + item.key() + "\"");
        }
    }
}

// Only an absent key yields def. A key that is present with null or a number fails, because
// is_string is false for it. The contains test must come first, since operator[] on a const json
// does not create a missing key.
std::string GetText(const json& j, const char* key, const std::string& where, const std::string& def) {
    if (!j.contains(key)) {
        return def;
    }
    if (!j[key].is_string()) {
        Fail(where + "." + key, "must be a text");
    }
    return j[key].get<std::string>();
}

bool GetBool(const json& j, const char* key, const std::string& where, bool def) {
    if (!j.contains(key)) {
        return def;
    }
    if (!j[key].is_boolean()) {
        Fail(where + "." + key, "must be true or false");
    }
    return j[key].get<bool>();
}

// Both bounds are inclusive and apply to the value from the file; def is returned without a range
// check, so callers must pass one that fits. A value written as 5.0 is a floating-point number in
// JSON and fails the whole-number test.
int64_t GetInt(const json& j, const char* key, const std::string& where, int64_t def, int64_t lo,
               int64_t hi) {
    if (!j.contains(key)) {
        return def;
    }
    if (!j[key].is_number_integer()) {
        Fail(where + "." + key, "must be a whole number");
    }
    const auto v = j[key].get<int64_t>();
    if (v < lo || v > hi) {
        Fail(where + "." + key, "must be between " + std::to_string(lo) + " and " + std::to_string(hi));
    }
    return v;
}

// An absent key and an empty list both give an empty result. A caller that must tell them apart
// tests the key itself first, as ParseModule does for diagBuffers.
std::vector<std::string> GetTextList(const json& j, const char* key, const std::string& where) {
    std::vector<std::string> out;
    if (!j.contains(key)) {
        return out;
    }
    if (!j[key].is_array()) {
        Fail(where + "." + key, "must be a list of texts");
    }
    for (const auto& e : j[key]) {
        if (!e.is_string()) {
            Fail(where + "." + key, "must be a list of texts");
        }
        out.push_back(e.get<std::string>());
    }
    return out;
}

void CheckText(const std::string& text, const std::string& where, size_t maxLen) {
    if (text.size() > maxLen) {
        Fail(where, "longer than " + std::to_string(maxLen) + " characters");
    }
    if (text.find('\0') != std::string::npos) {
        Fail(where, "contains a zero byte");
    }
}

// Null stands for "not given" here, which lets ParseModule pass an empty json for an absent key.
// The two fields default separately: {"rev": "B.02.00"} keeps the default build.
FirmwareVersion ParseVersion(const json& j, const std::string& where, const FirmwareVersion& def) {
    if (j.is_null()) {
        return def;
    }
    CheckKeys(j, where, {"rev", "build"});
    return {GetText(j, "rev", where, def.rev), GetText(j, "build", where, def.build)};
}

std::vector<HistoryEntry> ParseHistory(const json& j, const char* key, const std::string& where) {
    std::vector<HistoryEntry> out;
    if (!j.contains(key)) {
        return out;
    }
    const std::string w = where + "." + key;
    if (!j[key].is_array()) {
        Fail(w, "must be a list of [time, revision] pairs");
    }
    for (const auto& e : j[key]) {
        // The order of these tests matters: the size must be known to be 2 before e[0] and e[1]
        // are touched, since indexing a const array past its end is undefined.
        if (!e.is_array() || e.size() != 2 || !e[0].is_number_integer() || !e[1].is_string()) {
            Fail(w, "must be a list of [time, revision] pairs");
        }
        out.push_back({e[0].get<int64_t>(), e[1].get<std::string>()});
    }
    return out;
}

UnitSpec ParseUnit(const json& j, const std::string& where) {
    CheckKeys(j, where, {"name", "out", "in"});
    UnitSpec u;
    u.name = GetText(j, "name", where, "");
    if (u.name.empty()) {
        Fail(where + ".name", "missing");
    }
    CheckText(u.name, where + ".name", 15);
    // Leaves count and size untouched when the key is absent, so the defaults of UnitSpec stay in
    // force. When the key is present, both numbers must be given.
    auto buffers = [&](const char* key, uint8_t& count, uint16_t& size) {
        if (!j.contains(key)) {
            return;
        }
        const auto& b = j[key];
        if (!b.is_array() || b.size() != 2 || !b[0].is_number_integer() || !b[1].is_number_integer()) {
            Fail(where + "." + key, "must be [count, size]");
        }
        const auto c = b[0].get<int64_t>();
        const auto s = b[1].get<int64_t>();
        // Checked on the 64-bit values before they are narrowed; a count of 256 would otherwise
        // turn into 0 in the uint8_t.
        if (c < 0 || c > 255 || s < 0 || s > 4096) {
            Fail(where + "." + key, "count must be 0..255 and size 0..4096");
        }
        count = static_cast<uint8_t>(c);
        size = static_cast<uint16_t>(s);
    };
    buffers("out", u.outCount, u.outSize);
    buffers("in", u.inCount, u.inSize);
    return u;
}

// The slave flag decides two things: whether "boot" is accepted as the starting system, and which
// default units apply. Uniqueness of the serial is left to the callers, because one module cannot
// see the others.
ModuleSpec ParseModule(const json& j, const std::string& where, bool slave) {
    CheckKeys(j, where,
              {"name",
               "serial",
               "target",
               "originalType",
               "itype",
               "boardInfo",
               "bootType",
               "mode",
               "system",
               "main",
               "resident",
               "units",
               "convertTo",
               "diagBuffers",
               "historyMain",
               "historyResident",
               "descriptorExtra",
               "neverReturns",
               "refuse",
               "loaderError",
               "flashBytesPerSecond",
               "diagDelayMs",
               "replyDelayMs"});
    ModuleSpec m;
    m.name = GetText(j, "name", where, "");
    m.serial = GetText(j, "serial", where, "");
    if (m.name.empty() || m.serial.empty()) {
        Fail(where, "needs a name and a serial");
    }
    // A colon joins name and serial in the "name:serial" key that FindModule compares, so a colon
    // inside either part would make such keys ambiguous.
    if (m.name.find(':') != std::string::npos || m.serial.find(':') != std::string::npos) {
        Fail(where, "name and serial must not contain ':'");
    }
    // The descriptor carries name and serial with their terminators in at most 32 bytes.
    CheckText(m.name, where + ".name", 14);
    CheckText(m.serial, where + ".serial", 14);
    m.target = GetText(j, "target", where, "");
    // The original type and the "ITYP?" answer follow the name unless given, so the name has to be
    // read before them.
    m.originalType = GetText(j, "originalType", where, m.name);
    m.itype = GetText(j, "itype", where, m.name);
    m.boardInfo = GetText(j, "boardInfo", where, "Board " + m.name + " rev 1");
    // Takes the first five characters of the name and appends "-01": "K7730A" gives "K7730-01". A
    // shorter name is used whole, so "K77" gives "K77-01".
    const std::string defBoot = m.name.size() >= 5 ? m.name.substr(0, 5) + "-01" : m.name + "-01";
    m.bootType = GetText(j, "bootType", where, defBoot);
    m.mode = static_cast<int>(GetInt(j, "mode", where, 0, 0, 99));
    const std::string system = GetText(j, "system", where, "main");
    if (system == "main") {
        m.system = SystemKind::Main;
    } else if (system == "resident") {
        m.system = SystemKind::Resident;
    } else if (system == "boot" && slave) {
        m.system = SystemKind::Boot;
    } else {
        Fail(where + ".system", slave ? "must be main, resident or boot" : "must be main or resident");
    }
    // json() is null, which ParseVersion answers with the default already held in the member.
    m.main = ParseVersion(j.contains("main") ? j["main"] : json(), where + ".main", m.main);
    m.resident =
        ParseVersion(j.contains("resident") ? j["resident"] : json(), where + ".resident", m.resident);
    // The default set is used only when the key is absent; an explicit empty list is kept as a
    // module without units.
    if (j.contains("units")) {
        if (!j["units"].is_array()) {
            Fail(where + ".units", "must be a list");
        }
        int i = 0;
        std::set<std::string> names;
        for (const auto& u : j["units"]) {
            m.units.push_back(ParseUnit(u, where + ".units[" + std::to_string(i++) + "]"));
            // insert reports false for a name that is already in the set. Unit names must differ
            // within one module, but two modules may both have a unit of the same name.
            if (!names.insert(m.units.back().name).second) {
                Fail(where + ".units", "unit \"" + m.units.back().name + "\" twice");
            }
        }
        if (m.units.size() > 64) {
            Fail(where + ".units", "more than 64 units");
        }
    } else {
        m.units = DefaultUnits(slave);
    }
    m.convertTo = GetTextList(j, "convertTo", where);
    // An explicit empty list switches the diagnostic lists off, as DiagList then finds no name to
    // accept. An absent key enables both.
    if (j.contains("diagBuffers")) {
        m.diagBuffers = GetTextList(j, "diagBuffers", where);
    } else {
        m.diagBuffers = {"REVB", "REVS"};
    }
    m.historyMain = ParseHistory(j, "historyMain", where);
    m.historyResident = ParseHistory(j, "historyResident", where);
    m.descriptorExtra = GetText(j, "descriptorExtra", where, "");
    // Name and serial may have 14 bytes each, so with the 3 fixed bytes they reach 31 and leave 2
    // for the extra bytes. A name of 6 and a serial of 10 come to 19 and leave 14.
    if (m.name.size() + m.serial.size() + 3 + m.descriptorExtra.size() > 33) {
        Fail(where + ".descriptorExtra", "makes the descriptor longer than 33 bytes");
    }
    m.neverReturns = GetBool(j, "neverReturns", where, false);
    m.refuse = GetTextList(j, "refuse", where);
    m.loaderError = static_cast<int>(GetInt(j, "loaderError", where, 0, 0, 255));
    // Zero is allowed here, unlike in the instrument's timings, because it means "use the
    // instrument's rate" and FinishImage replaces it before dividing.
    m.flashBytesPerSecond = static_cast<uint32_t>(GetInt(j, "flashBytesPerSecond", where, 0, 0, 1000000000));
    m.diagDelayMs = static_cast<uint32_t>(GetInt(j, "diagDelayMs", where, 0, 0, 600000));
    m.replyDelayMs = static_cast<uint32_t>(GetInt(j, "replyDelayMs", where, 0, 0, 600000));
    return m;
}

InstrumentSpec ParseInstrument(const json& j, const std::string& where) {
    CheckKeys(j, where,
              {"name", "lan", "serial", "redcard", "socketList", "slaveList", "modules", "slaves",
               "controlModule", "timings", "faults"});
    InstrumentSpec in;
    in.name = GetText(j, "name", where, "");
    // The name must be one word without blanks, tabs or line ends.
    if (in.name.empty() || in.name.find_first_of(" \t\r\n") != std::string::npos) {
        Fail(where + ".name", "must be a non-empty word");
    }
    const bool lan = j.contains("lan");
    const bool serial = j.contains("serial");
    // The two flags are equal both when neither link is described and when both are, so one
    // comparison covers the two mistakes.
    if (lan == serial) {
        Fail(where, "needs exactly one of \"lan\" and \"serial\"");
    }
    if (lan) {
        const auto& l = j["lan"];
        const std::string w = where + ".lan";
        CheckKeys(l, w, {"address", "telnet", "greeting", "refuseSetupLine"});
        in.link = LinkKind::Lan;
        in.address = GetText(l, "address", w, "");
        in_addr a{};
        // inet_pton takes the full four-part form only; host names and short forms such as "127.1"
        // are refused. The parsed value is thrown away, and the text is what gets stored.
        if (inet_pton(AF_INET, in.address.c_str(), &a) != 1) {
            Fail(w + ".address", "must be a dotted IPv4 address");
        }
        in.telnet = GetBool(l, "telnet", w, true);
        in.greeting = GetBool(l, "greeting", w, true);
        in.refuseSetupLine = GetText(l, "refuseSetupLine", w, "");
    } else {
        const auto& s = j["serial"];
        const std::string w = where + ".serial";
        CheckKeys(s, w, {"com", "link", "pacing"});
        in.link = LinkKind::Serial;
        in.com = GetText(s, "com", w, "");
        if (!in.com.empty()) {
            // The length test guarantees at least one digit after the prefix: "COM12" passes,
            // while "COM" and "COM1a" do not. An empty text is accepted before this point and
            // means that no port name was given.
            const bool ok = in.com.size() > 3 && in.com.compare(0, 3, "COM") == 0 &&
                            in.com.find_first_not_of("0123456789", 3) == std::string::npos;
            if (!ok) {
                Fail(w + ".com", "must be COM followed by a number");
            }
        }
        in.linkPath = GetText(s, "link", w, "");
        in.pacing = GetBool(s, "pacing", w, false);
    }
    const std::string redcard = GetText(j, "redcard", where, "new");
    if (redcard != "new" && redcard != "old") {
        Fail(where + ".redcard", "must be \"new\" or \"old\"");
    }
    in.oldRedcard = redcard == "old";
    const std::string socketList = GetText(j, "socketList", where, "new");
    if (socketList != "new" && socketList != "old") {
        Fail(where + ".socketList", "must be \"new\" or \"old\"");
    }
    in.oldSocketList = socketList == "old";
    in.slaveList = GetBool(j, "slaveList", where, true);
    // Shared by both module lists. The element index goes into the path, so an error in the second
    // CAN slave of the first instrument starts with instruments[0].slaves[1].
    auto modules = [&](const char* key, bool slave, std::vector<ModuleSpec>& out) {
        if (!j.contains(key)) {
            return;
        }
        if (!j[key].is_array()) {
            Fail(where + "." + key, "must be a list");
        }
        int i = 0;
        for (const auto& m : j[key]) {
            out.push_back(ParseModule(m, where + "." + key + "[" + std::to_string(i++) + "]", slave));
        }
    };
    modules("modules", false, in.modules);
    modules("slaves", true, in.slaves);
    if (in.modules.size() + in.slaves.size() > 255) {
        Fail(where, "more than 255 modules");
    }
    if (!in.slaves.empty() && in.modules.empty()) {
        Fail(where + ".slaves", "CAN slaves need an access point (a first module)");
    }
    // Main modules and slaves share one set, because FindModule searches both lists and also
    // accepts a bare serial. With a duplicate, the later module could not be reached by its
    // serial.
    std::set<std::string> serials;
    for (const auto* list : {&in.modules, &in.slaves}) {
        for (const auto& m : *list) {
            if (!serials.insert(m.serial).second) {
                Fail(where, "serial \"" + m.serial + "\" used twice");
            }
        }
    }
    if (j.contains("controlModule")) {
        const auto& c = j["controlModule"];
        const std::string w = where + ".controlModule";
        CheckKeys(c, w, {"product", "serial", "revision", "failStep", "failValue"});
        if (in.modules.empty()) {
            Fail(w, "needs an access point (a first module)");
        }
        auto& cm = in.controlModule;
        // The key alone makes the control module present; an empty object gives one with the
        // default product, serial and revision.
        cm.present = true;
        cm.product = GetText(c, "product", w, cm.product);
        cm.serial = GetText(c, "serial", w, cm.serial);
        cm.revision = GetText(c, "revision", w, cm.revision);
        CheckText(cm.product, w + ".product", 258);
        cm.failStep = static_cast<int>(GetInt(c, "failStep", w, 0, 0, 9001));
        cm.failValue = static_cast<int>(GetInt(c, "failValue", w, -1, -1000, -1));
    }
    if (j.contains("timings")) {
        const auto& t = j["timings"];
        const std::string w = where + ".timings";
        CheckKeys(t, w,
                  {"transferMs", "canTransferMs", "flashBytesPerSecond", "heartbeatMs", "controlRebootMs",
                   "leaveMs"});
        // Each current member value is passed as the default, so a timing that is not listed keeps
        // the value from TimingSpec.
        auto& tm = in.timings;
        tm.transferMs = static_cast<uint32_t>(GetInt(t, "transferMs", w, tm.transferMs, 0, 3600000));
        tm.canTransferMs = static_cast<uint32_t>(GetInt(t, "canTransferMs", w, tm.canTransferMs, 0, 3600000));
        // The lower bound is 1, not 0, because FinishImage divides by this rate when the module
        // has none of its own.
        tm.flashBytesPerSecond =
            static_cast<uint32_t>(GetInt(t, "flashBytesPerSecond", w, tm.flashBytesPerSecond, 1, 1000000000));
        tm.heartbeatMs = static_cast<uint32_t>(GetInt(t, "heartbeatMs", w, tm.heartbeatMs, 100, 60000));
        tm.controlRebootMs =
            static_cast<uint32_t>(GetInt(t, "controlRebootMs", w, tm.controlRebootMs, 0, 3600000));
        tm.leaveMs = static_cast<uint32_t>(GetInt(t, "leaveMs", w, tm.leaveMs, 0, 60000));
    }
    if (j.contains("faults")) {
        const auto& f = j["faults"];
        const std::string w = where + ".faults";
        CheckKeys(f, w, {"silence", "noRedcard"});
        in.faults.silence = GetBool(f, "silence", w, false);
        in.faults.noRedcard = GetBool(f, "noRedcard", w, false);
    }
    return in;
}

// Runs fn and maps its exceptions to the error text, which stays untouched on success. fn must
// return an optional, since the last line returns nullopt through the same return type. The json
// clause must stand before the std::exception clause, because json::exception derives from it and
// would otherwise lose its "invalid JSON" prefix.
template <typename Fn> auto Guarded(Fn fn, std::string& error) -> decltype(fn()) {
    try {
        return fn();
    } catch (const ScenarioError& e) {
        error = e.text;
    } catch (const json::exception& e) {
        error = std::string("invalid JSON: ") + e.what();
    } catch (const std::exception& e) {
        error = e.what();
    }
    return std::nullopt;
}

} // namespace

// The numbers are out count, out size, in count and in size. "DI" and "EV" have no in buffers, so
// they carry data towards the host only.
std::vector<UnitSpec> DefaultUnits(bool slave) {
    if (slave) {
        return {{"CS_IO", 2, 512, 1, 512}};
    }
    return {{"IN", 2, 2048, 1, 512}, {"LD", 1, 256, 4, 4096}, {"DI", 2, 2048, 0, 0}, {"EV", 4, 256, 0, 0}};
}

bool IsLoopbackAddress(const std::string& address) {
    in_addr a{};
    if (inet_pton(AF_INET, address.c_str(), &a) != 1) {
        return false;
    }
    return (ntohl(a.s_addr) >> 24) == 127;
}

std::optional<Scenario> ParseScenario(const std::string& text, std::string& error) {
    return Guarded(
        [&]() -> std::optional<Scenario> {
            const json j = json::parse(text);
            // "comment" is accepted so that a file can carry a note; its value is not read.
            CheckKeys(j, "scenario", {"instruments", "comment"});
            if (!j.contains("instruments") || !j["instruments"].is_array() || j["instruments"].empty()) {
                Fail("scenario", "needs a non-empty list \"instruments\"");
            }
            Scenario s;
            std::set<std::string> names;
            std::set<std::string> addresses;
            int i = 0;
            for (const auto& e : j["instruments"]) {
                s.instruments.push_back(ParseInstrument(e, "instruments[" + std::to_string(i++) + "]"));
                const auto& in = s.instruments.back();
                if (!names.insert(in.name).second) {
                    Fail("scenario", "instrument name \"" + in.name + "\" used twice");
                }
                // The link test comes first because a serial instrument has an empty address, and
                // two of them would otherwise count as a duplicate.
                if (in.link == LinkKind::Lan && !addresses.insert(in.address).second) {
                    Fail("scenario", "address " + in.address + " used twice");
                }
            }
            return s;
        },
        error);
}

std::optional<Scenario> LoadScenarioFile(const std::string& path, std::string& error) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        error = "cannot read scenario file " + path;
        return std::nullopt;
    }
    std::stringstream ss;
    // An empty file leaves the buffer empty, and ParseScenario then reports it as invalid JSON
    // rather than as a file that cannot be read.
    ss << f.rdbuf();
    return ParseScenario(ss.str(), error);
}

// Paths in the error text start with "module", as there is no surrounding instrument. The caller
// has to compare the serial with existing modules itself, which Control does for its "add"
// command.
std::optional<ModuleSpec> ParseModuleSpec(const std::string& text, bool slave, std::string& error) {
    return Guarded(
        [&]() -> std::optional<ModuleSpec> { return ParseModule(json::parse(text), "module", slave); },
        error);
}

} // namespace tarvo::sim
