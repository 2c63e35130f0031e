// The instrument's side of the framed link protocol on one byte stream: redcard, directory, unit
// descriptors, open and close, credits in both directions, events, heartbeat and logout.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tarvo::sim {

class SimInstrument;
class SimModule;

class LinkSession {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr uint16_t kControlSocket = 0xFFFF;
    static constexpr size_t kMaxFrame = 4500;
    static constexpr uint16_t kFixedOutSize = 2048;

    explicit LinkSession(SimInstrument& instrument);

    // A transport connection began or ended: the link waits for a redcard request again.
    void Reset();
    // Bytes from the host.
    void Receive(const uint8_t* data, size_t len);
    // Bytes for the host, taken by the transport.
    std::string& Outgoing() { return m_Tx; }
    bool Linked() const { return m_Linked; }
    // Heartbeat when idle.
    void Tick(Clock::time_point now);
    // The instrument speaks again after a silence: it grants the write credits it withheld and sends
    // the frames that waited, as far as the host's read credits allow.
    void SilenceEnded();

    // Sends a payload on every open unit of the module with this unit name (as far as the host's
    // read credits allow; the rest waits for them).
    void SendToUnits(const SimModule* module, const std::string& unitName, const std::string& payload);
    // Sends an event on the event unit.
    void SendEvent(uint16_t code, const std::string& details = "");
    // Forgets the units of a module that left the directory (the host closes them without a request).
    void DropUnits(const SimModule* module);
    // Faults: raw bytes on the stream, and a frame whose length field breaks the framing.
    void SendRaw(const std::string& bytes);
    // Faults: a frame on any socket, bypassing credits and buffer sizes.
    void SendFrameNow(uint16_t socket, const std::string& payload) { SendFrame(socket, payload); }
    // The socket of a fixed unit ("CfgIO", "EvtIO", "OpnIO") or of an open unit of a module; 0xFFFF if none.
    uint16_t FindSocket(const SimModule* module, const std::string& unitName,
                        uint16_t* outSize = nullptr) const;
    size_t OpenUnitCount() const { return m_Units.size(); }
    // The sockets the open units of a module hold, for the status command.
    std::vector<std::string> DescribeUnits() const;

private:
    struct Unit {
        const SimModule* module = nullptr; // null for the fixed units
        std::string name;
        uint16_t outSize = kFixedOutSize;
        uint8_t inCount = 1;
        uint16_t inSize = 2048;
        int hostCredits = 1; // messages the host may still send on this socket
    };
    struct Outbound {
        int credits = 0; // messages the host still accepts from this socket
        std::deque<std::string> queue;
    };

    void HandleFrame(uint16_t socket, const uint8_t* payload, size_t len);
    void HandleConfig(const std::string& req);
    void HandleOpenUnit(const std::string& req);
    void HandleUnitData(uint16_t socket, Unit& unit, const std::string& payload);
    void Redcard();
    void Logout();
    void Queue(uint16_t socket, const std::string& payload);
    // A command reply: now, or after the module's reply delay if the unit is still open on this link.
    void QueueReply(const SimModule& module, uint16_t socket, const std::string& payload);
    void Pump(uint16_t socket);
    void SendFrame(uint16_t socket, const std::string& payload);
    void FlushTriggers();
    void ErrorReply(uint16_t socket, uint16_t code, const std::string& req);
    uint16_t NewSocket();
    std::string UnitDescriptor(uint8_t type, const SimModule& m, size_t unitIndex) const;
    static bool ParseTexts(const std::string& req, int count, std::vector<std::string>& texts, size_t& end);

    SimInstrument& m_Instrument;
    std::string m_Rx;
    std::string m_Tx;
    bool m_Linked = false;
    bool m_Heartbeat = false;
    uint16_t m_CfgSocket = 0;
    uint16_t m_EvtSocket = 1;
    uint16_t m_OpnSocket = 2;
    uint16_t m_NextSocket = 0x0200;
    std::map<uint16_t, Unit> m_Units; // fixed and channel units by socket
    std::map<uint16_t, Outbound> m_Out;
    std::set<uint16_t> m_Retired; // sockets of units gone with their module: frames to them are dropped
    std::map<uint16_t, int> m_PendingTriggers;
    Clock::time_point m_LastTx{};
    // Counts the links; a delayed reply goes out only on the link its command came on.
    uint64_t m_LinkNumber = 0;
};

} // namespace tarvo::sim
