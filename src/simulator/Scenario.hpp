// Description of simulated instruments, as read from a scenario file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::sim {

// One communication unit that a module offers (buffers seen from the instrument: "out" goes to the host).
struct UnitSpec {
    std::string name;
    uint8_t outCount = 1;
    uint16_t outSize = 2048;
    uint8_t inCount = 1;
    uint16_t inSize = 512;
};

struct FirmwareVersion {
    std::string rev;
    std::string build;
};

struct HistoryEntry {
    int64_t time = 0; // seconds since 1970
    std::string rev;
};

// Which firmware system a module runs when the scenario starts.
enum class SystemKind { Main, Resident, Boot };

struct ModuleSpec {
    std::string name;         // module type name, e.g. "K7730A"; the first six characters are its type code
    std::string serial;       // serial number
    std::string target;       // answer to "TRGT?"
    std::string originalType; // answer to "OTYP?"; defaults to the name
    std::string itype;        // answer to "ITYP?" (used by modules of mode 1)
    std::string boardInfo;    // answer to "~BID?"
    std::string bootType;     // type a CAN slave reports while it waits in its boot (update) system
    int mode = 0;             // answer to "MOMO?"
    SystemKind system = SystemKind::Main;
    FirmwareVersion main{"A.01.00", "0001"};
    FirmwareVersion resident{"A.01.00", "0001"};
    std::vector<UnitSpec> units;          // empty: the default set for a module or a CAN slave
    std::vector<std::string> convertTo;   // types a "TYPE" command may convert this module into
    std::vector<std::string> diagBuffers; // diagnostic lists it answers ("REVB", "REVS")
    std::vector<HistoryEntry> historyMain;
    std::vector<HistoryEntry> historyResident;
    std::string descriptorExtra; // further descriptor bytes after the serial (kept by the host unchanged)
    // Faults that can also be switched at run time.
    bool neverReturns = false;        // leaves on a system transfer and never comes back
    std::vector<std::string> refuse;  // command headers answered "RE" ("*" refuses everything)
    int loaderError = 0;              // every download ends with this loader error (0: real checks)
    uint32_t flashBytesPerSecond = 0; // 0: the instrument's rate
    uint32_t diagDelayMs = 0;         // a diagnostic list follows the command's reply this much later
    uint32_t replyDelayMs = 0;        // replies on "IN" and "CS_IO" go out this much later (a slow module)
    // Run-time only: the refuseNth-th command with header refuseOnce from now on is refused, once.
    std::string refuseOnce;
    int refuseNth = 0;
    bool loaderIdle = false; // "LOAD:STAT?" answers 0 (idle) instead of 2 while the loader receives
    bool loaderHalt =
        false; // the loader stops (status 4) without an error at the first data after the header
};

struct ControlModuleSpec {
    bool present = false;
    std::string product = "G1500A";
    std::string serial = "CM000001";
    std::string revision = "1.00.00";
    int failStep = 0;   // handshake step that answers with an error value (0: none)
    int failValue = -1; // the error value it answers with
};

struct TimingSpec {
    uint32_t transferMs = 1500;             // a module is away this long after "BOOT:XFER" / "BOOT:RSET"
    uint32_t canTransferMs = 1000;          // a CAN slave is away this long after "XFER" / "LOAD:BXFR"
    uint32_t flashBytesPerSecond = 2000000; // how fast a verified image is written to flash
    uint32_t heartbeatMs = 1000;            // idle time after which a heartbeat frame goes out (once set)
    uint32_t controlRebootMs = 1000;        // the control module does not answer this long after a reboot
    uint32_t leaveMs = 100; // a module still answers this long after a command that restarts it
};

struct FaultSpec {
    bool silence = false;   // sends nothing at all
    bool noRedcard = false; // never answers the redcard request
};

enum class LinkKind { Lan, Serial };

struct InstrumentSpec {
    std::string name;
    LinkKind link = LinkKind::Lan;
    // LAN
    std::string address;         // its own loopback address
    bool telnet = true;          // answers on the card set-up port
    bool greeting = true;        // the greeting names the "HP JetDirect" card
    std::string refuseSetupLine; // a card set-up line it refuses
    // serial
    std::string com;      // "COMn" the pseudo-terminal stands for (may be empty)
    std::string linkPath; // optional symbolic link to the pseudo-terminal
    bool pacing = false;  // pace bytes to 19200 baud
    // protocol
    bool oldRedcard = false;         // 6-byte redcard (sockets 0, 1, 2)
    bool oldSocketList = false;      // answers only the older open-socket request 0x0B
    bool slaveList = true;           // answers the slave requests (false: error 2 "no slave list")
    std::vector<ModuleSpec> modules; // main modules; index 0 is the access point
    std::vector<ModuleSpec> slaves;  // CAN slaves behind the access point
    ControlModuleSpec controlModule; // attached to the access point
    TimingSpec timings;
    FaultSpec faults;
};

struct Scenario {
    std::vector<InstrumentSpec> instruments;
};

// Parses a scenario from JSON text. On failure returns nothing and sets error to a clear reason.
std::optional<Scenario> ParseScenario(const std::string& json, std::string& error);
std::optional<Scenario> LoadScenarioFile(const std::string& path, std::string& error);
// Parses one module description (used by the "module add" control command).
std::optional<ModuleSpec> ParseModuleSpec(const std::string& json, bool slave, std::string& error);

// The units a module offers when the scenario lists none.
std::vector<UnitSpec> DefaultUnits(bool slave);

// True for an IPv4 dotted address in 127.0.0.0/8.
bool IsLoopbackAddress(const std::string& address);

} // namespace tarvo::sim
