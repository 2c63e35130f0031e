/*
 * Turns the host's byte stream into frames and writes the answers to a buffer that the transport
 * empties. Input is collected until a redcard request sets up the link and its three fixed units;
 * after that, frames are cut off one at a time and dispatched by socket. Replies, events and
 * module output pass through Queue and Pump, which hold a frame until the host has granted a
 * credit for its socket, while control frames skip this. The unit table decides which sockets
 * exist, and Logout wipes it together with the output queues. A silent instrument writes nothing;
 * SilenceEnded then releases what was still waiting.
 */
#include "simulator/LinkSession.hpp"

#include "simulator/SimInstrument.hpp"
#include "simulator/SimModule.hpp"

#include <algorithm>

namespace tarvo::sim {
namespace {

// Error codes of the instrument's error reply (0x0E).
constexpr uint16_t kErrUnknownRequest = 1;
constexpr uint16_t kErrNoSlaveList = 2; // also: the newer request form is not known
constexpr uint16_t kErrUnknownModule = 3;
constexpr uint16_t kErrUnknownUnit = 4;
constexpr uint16_t kErrNoSocket = 5;
// The normal end of a listing, like kErrEndOfModules: the host asked for the entry after the last
// one.
constexpr uint16_t kErrEndOfUnits = 6;
constexpr uint16_t kErrEndOfModules = 8;
constexpr uint16_t kErrUnknownSocket = 9;

// Event codes on the event unit.
constexpr uint16_t kEvWrongSocket = 3;
// Sent when a message arrives without a credit left or is larger than the unit's input buffer.
constexpr uint16_t kEvNoBuffers = 4;

// High byte first: 0x0102 is appended as 01 02.
void PutBE16(std::string& s, uint16_t v) {
    s.push_back(static_cast<char>(v >> 8));
    s.push_back(static_cast<char>(v & 0xFF));
}

// The caller makes sure that two bytes are there; the bytes 11 94 give 4500.
uint16_t GetBE16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint16_t GetBE16(const std::string& s, size_t at) {
    return GetBE16(reinterpret_cast<const uint8_t*>(s.data()) + at);
}

} // namespace

// Keeps a reference, so the instrument has to outlive the session. Nothing in this class locks, so
// calls to it must not overlap.
LinkSession::LinkSession(SimInstrument& instrument) : m_Instrument(instrument) {}

// Drops half-received input and unsent output as well, since they belong to the previous
// connection; Logout alone leaves both buffers as they are.
void LinkSession::Reset() {
    m_Rx.clear();
    m_Tx.clear();
    Logout();
}

// Raising the link number makes delayed replies of the old link expire. m_Rx stays, because
// Receive may still be working through it and a new redcard request can follow in the same bytes.
void LinkSession::Logout() {
    ++m_LinkNumber;
    m_Linked = false;
    m_Heartbeat = false;
    m_Units.clear();
    m_Out.clear();
    m_Retired.clear();
    m_PendingTriggers.clear();
}

void LinkSession::SendRaw(const std::string& bytes) {
    if (m_Instrument.Silent()) {
        return;
    }
    m_Tx += bytes;
    // Every write restarts the heartbeat interval that Tick measures; output dropped during
    // silence does not.
    m_LastTx = Clock::now();
}

void LinkSession::SendFrame(uint16_t socket, const std::string& payload) {
    std::string f;
    // The length field counts its own two bytes and the socket's two: a payload of 3 bytes gives a
    // length of 7.
    PutBE16(f, static_cast<uint16_t>(payload.size() + 4));
    PutBE16(f, socket);
    f += payload;
    SendRaw(f);
}

// Output produced during silence is lost here, not postponed; only payloads queued before the
// silence wait for its end. A payload for a socket without a unit is dropped too.
void LinkSession::Queue(uint16_t socket, const std::string& payload) {
    if (m_Instrument.Silent()) {
        return;
    }
    auto unit = m_Units.find(socket);
    if (unit == m_Units.end()) {
        return;
    }
    // A payload never exceeds the output buffer the host was granted, or the host would lose sync.
    std::string p = payload.substr(0, unit->second.outSize);
    m_Out[socket].queue.push_back(std::move(p));
    Pump(socket);
}

// The delayed callback uses this session, so the session must still exist when the instrument runs
// it.
void LinkSession::QueueReply(const SimModule& module, uint16_t socket, const std::string& payload) {
    const uint32_t delay = module.Spec().replyDelayMs;
    if (delay == 0) {
        Queue(socket, payload);
        return;
    }
    // Sockets are not reused within a link, and Queue drops a payload for a unit that has closed.
    m_Instrument.After(delay, [this, socket, payload, link = m_LinkNumber] {
        if (link == m_LinkNumber) {
            Queue(socket, payload);
        }
    });
}

void LinkSession::Pump(uint16_t socket) {
    // A silent instrument's output is blocked: what waits keeps its place and the host's credit.
    if (m_Instrument.Silent()) {
        return;
    }
    // One credit pays for one frame, whatever its size. A socket the host has not granted anything
    // yet starts with zero credits, so its first payload waits here.
    auto& out = m_Out[socket];
    while (out.credits > 0 && !out.queue.empty()) {
        --out.credits;
        SendFrame(socket, out.queue.front());
        out.queue.pop_front();
    }
}

void LinkSession::FlushTriggers() {
    // The buffers of messages taken while silent are free, but the host only learns so once the
    // instrument speaks again; until then the counts stay owed.
    if (m_PendingTriggers.empty() || m_Instrument.Silent()) {
        return;
    }
    std::string p;
    for (auto [socket, count] : m_PendingTriggers) {
        while (count > 0) {
            // The count field is one byte, so a larger debt is split: 600 becomes entries of 255,
            // 255 and 90.
            const int n = std::min(count, 255);
            PutBE16(p, socket);
            p.push_back(static_cast<char>(n));
            count -= n;
            // A frame the host can take whole: at most 4500 bytes with the header.
            if (p.size() + 3 > kMaxFrame - 4) {
                SendFrame(kControlSocket, p);
                p.clear();
            }
        }
    }
    m_PendingTriggers.clear();
    // Holds the entries left after the last full frame; with none left, an empty control frame
    // would be pointless.
    if (!p.empty()) {
        SendFrame(kControlSocket, p);
    }
}

// The reply is 0x0E, the code and the request it answers. Cutting the request to 2045 bytes keeps
// the whole within the 2048 bytes of a fixed unit.
void LinkSession::ErrorReply(uint16_t socket, uint16_t code, const std::string& req) {
    std::string p(1, '\x0E');
    PutBE16(p, code);
    p += req.substr(0, kFixedOutSize - 3);
    Queue(socket, p);
}

// Hands out numbers from 0x0200 to 0xFF00 and then wraps, which keeps clear of the fixed sockets
// and of 0xFFFF, the control socket and the sign for "none". Retired numbers are skipped, because
// late frames for the lost unit could otherwise reach a new one. After 61440 occupied candidates
// it gives up.
uint16_t LinkSession::NewSocket() {
    for (int tries = 0; tries < 0xF000; ++tries) {
        const uint16_t s = m_NextSocket;
        m_NextSocket = m_NextSocket >= 0xFF00 ? 0x0200 : static_cast<uint16_t>(m_NextSocket + 1);
        if (m_Units.count(s) == 0 && m_Retired.count(s) == 0) {
            return s;
        }
    }
    return 0xFFFF;
}

// Calls need not match frame borders: an incomplete frame stays in m_Rx until more bytes arrive,
// and several frames in one call are handled in order.
void LinkSession::Receive(const uint8_t* data, size_t len) {
    m_Rx.append(reinterpret_cast<const char*>(data), len);
    for (;;) {
        if (!m_Linked) {
            // Until the redcard request, everything else on the line is noise.
            static const std::string kRequest("\x00\x06\xFF\xFF\xFF\xFF", 6);
            const auto at = m_Rx.find(kRequest);
            if (at == std::string::npos) {
                // The last five bytes may be the start of a six-byte request that the next call
                // completes.
                if (m_Rx.size() > 5) {
                    m_Rx.erase(0, m_Rx.size() - 5);
                }
                break;
            }
            m_Rx.erase(0, at + kRequest.size());
            Redcard();
            continue;
        }
        if (m_Rx.size() < 4) {
            break;
        }
        const size_t flen = GetBE16(m_Rx, 0);
        // The minimum of 5 means at least one payload byte, which HandleConfig and HandleOpenUnit
        // rely on when they read the type from req[0].
        if (flen < 5 || flen > kMaxFrame) {
            // The stream cannot be framed any more: look for the next redcard request in what follows.
            m_Instrument.Log("bad frame length " + std::to_string(flen) + ", waiting for a redcard request");
            m_Rx.erase(0, 2);
            Logout();
            continue;
        }
        if (m_Rx.size() < flen) {
            break;
        }
        const uint16_t socket = GetBE16(m_Rx, 2);
        const std::string payload = m_Rx.substr(4, flen - 4);
        m_Rx.erase(0, flen);
        HandleFrame(socket, reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
    }
    // Comes after all complete frames are handled, so credits from several messages share a
    // control frame and follow the replies that went out at once.
    FlushTriggers();
}

// Also runs on an established link when the host sends the request again; the old link is cleared
// first, so no unit or credit survives.
void LinkSession::Redcard() {
    Logout();
    if (m_Instrument.Spec().faults.noRedcard || m_Instrument.Silent()) {
        // Stays unlinked: the host sees an instrument that does not speak the protocol.
        return;
    }
    m_Linked = true;
    // The old form uses sockets 0 to 2 and does not name them in its reply, a 6-byte frame. The
    // newer form lists 0x0100 to 0x0102 after FF FF, a 12-byte frame.
    if (m_Instrument.Spec().oldRedcard) {
        m_CfgSocket = 0;
        m_EvtSocket = 1;
        m_OpnSocket = 2;
    } else {
        m_CfgSocket = 0x0100;
        m_EvtSocket = 0x0101;
        m_OpnSocket = 0x0102;
    }
    m_NextSocket = 0x0200;
    m_Units[m_CfgSocket] = Unit{nullptr, "CF", kFixedOutSize, 1, 2048, 1};
    // Takes no input: with zero credits and no buffers, whatever the host sends to it is answered
    // with kEvNoBuffers.
    m_Units[m_EvtSocket] = Unit{nullptr, "EV", kFixedOutSize, 0, 0, 0};
    m_Units[m_OpnSocket] = Unit{nullptr, "OP", kFixedOutSize, 1, 2048, 1};
    std::string p("\xFF\xFF", 2);
    if (!m_Instrument.Spec().oldRedcard) {
        PutBE16(p, m_CfgSocket);
        PutBE16(p, m_EvtSocket);
        PutBE16(p, m_OpnSocket);
    }
    // Sent directly because the control socket has no entry in m_Units, so Queue would drop it.
    SendFrame(kControlSocket, p);
}

void LinkSession::HandleFrame(uint16_t socket, const uint8_t* payload, size_t len) {
    if (socket == kControlSocket) {
        if (len >= 2 && payload[0] == 0xFF && payload[1] == 0xFF) {
            Redcard();
            return;
        }
        // Each entry is a socket and a count, three bytes; one or two leftover bytes at the end
        // are ignored.
        for (size_t i = 0; i + 3 <= len; i += 3) {
            const uint16_t s = GetBE16(payload + i);
            const uint8_t count = payload[i + 2];
            if (count == 0 || m_Units.count(s) == 0) {
                continue;
            }
            // A host may grant far ahead; the count only has to stay meaningful.
            m_Out[s].credits = std::min(m_Out[s].credits + count, 1 << 24);
            Pump(s);
        }
        return;
    }
    auto it = m_Units.find(socket);
    if (it == m_Units.end()) {
        // Frames to a retired socket may have been under way when the module left, so they pass
        // without an event.
        if (m_Retired.count(socket) == 0) {
            std::string details;
            PutBE16(details, socket);
            SendEvent(kEvWrongSocket, details);
        }
        return;
    }
    Unit& unit = it->second;
    if (unit.hostCredits <= 0 || len > unit.inSize) {
        // The host sent more than the buffers it was granted.
        std::string details;
        PutBE16(details, socket);
        SendEvent(kEvNoBuffers, details);
        return;
    }
    --unit.hostCredits;
    const std::string p(reinterpret_cast<const char*>(payload), len);
    // The buffer is free again once the message is taken: grant the host its buffers anew.
    const int topUp = unit.inCount - unit.hostCredits;
    if (topUp > 0) {
        unit.hostCredits += topUp;
        m_PendingTriggers[socket] += topUp;
    }
    if (socket == m_CfgSocket) {
        HandleConfig(p);
    } else if (socket == m_OpnSocket) {
        HandleOpenUnit(p);
    } else if (unit.module != nullptr) {
        HandleUnitData(socket, unit, p);
    }
}

// Reads count null-terminated texts after the type byte and sets end to the index behind the last
// terminator. For 04 'A' 'B' 00 '7' 00 and a count of 2 it gives "AB" and "7" with end 6. An empty
// text is valid; if a terminator is missing, it returns false and leaves end untouched.
bool LinkSession::ParseTexts(const std::string& req, int count, std::vector<std::string>& texts,
                             size_t& end) {
    texts.clear();
    size_t pos = 1;
    for (int i = 0; i < count; ++i) {
        const auto z = req.find('\0', pos);
        if (z == std::string::npos) {
            return false;
        }
        texts.push_back(req.substr(pos, z - pos));
        pos = z + 1;
    }
    end = pos;
    return true;
}

// The caller checks that unitIndex is in range. After the type come three null-terminated texts,
// then the buffer count and size for output and the same for input, in the order the open reply
// uses as well.
std::string LinkSession::UnitDescriptor(uint8_t type, const SimModule& m, size_t unitIndex) const {
    const auto& u = m.Spec().units[unitIndex];
    std::string d(1, static_cast<char>(type));
    d += m.DisplayName();
    d.push_back('\0');
    d += m.Spec().serial;
    d.push_back('\0');
    d += u.name;
    d.push_back('\0');
    d.push_back(static_cast<char>(u.outCount));
    PutBE16(d, u.outSize);
    d.push_back(static_cast<char>(u.inCount));
    PutBE16(d, u.inSize);
    return d;
}

void LinkSession::HandleConfig(const std::string& req) {
    const uint8_t type = static_cast<uint8_t>(req[0]);
    switch (type) {
    case 0x01:
    case 0x12:
    case 0x02:
    case 0x13: {
        // 0x01 and 0x02 walk the main directory, 0x12 and 0x13 the slave one; the first of each
        // pair starts the walk, the second continues it.
        const bool slave = type == 0x12 || type == 0x13;
        if (slave && !m_Instrument.Spec().slaveList) {
            ErrorReply(m_CfgSocket, kErrNoSlaveList, req);
            return;
        }
        const auto dir = m_Instrument.Directory(slave);
        size_t next = 0;
        if (type == 0x02 || type == 0x13) {
            std::vector<std::string> texts;
            size_t end = 0;
            if (!ParseTexts(req, 2, texts, end)) {
                ErrorReply(m_CfgSocket, kErrUnknownModule, req);
                return;
            }
            const auto it = std::find_if(dir.begin(), dir.end(), [&](const SimModule* m) {
                return m->DisplayName() == texts[0] && m->Spec().serial == texts[1];
            });
            if (it == dir.end()) {
                ErrorReply(m_CfgSocket, kErrUnknownModule, req);
                return;
            }
            // No position is kept between requests: the host names the entry it got last and
            // receives the one behind it. With two modules, naming the second gives next = 2 and
            // so the end-of-modules error; naming one that has since left gives kErrUnknownModule.
            next = static_cast<size_t>(it - dir.begin()) + 1;
        }
        if (next >= dir.size()) {
            ErrorReply(m_CfgSocket, kErrEndOfModules, req);
            return;
        }
        Queue(m_CfgSocket,
              dir[next]->Descriptor(slave ? (next == 0 ? 0x12 : 0x13) : (next == 0 ? 0x01 : 0x02)));
        return;
    }
    case 0x04:
    case 0x05: {
        std::vector<std::string> texts;
        size_t end = 0;
        // 0x04 names a module and asks for its first unit; 0x05 adds a unit name and asks for the
        // unit after it.
        const int count = type == 0x04 ? 2 : 3;
        SimModule* m = nullptr;
        if (ParseTexts(req, count, texts, end)) {
            m = m_Instrument.FindPresent(texts[0], texts[1]);
        }
        if (m == nullptr) {
            ErrorReply(m_CfgSocket, kErrUnknownModule, req);
            return;
        }
        const auto& units = m->Spec().units;
        size_t next = 0;
        if (type == 0x05) {
            const auto it = std::find_if(units.begin(), units.end(),
                                         [&](const UnitSpec& u) { return u.name == texts[2]; });
            if (it == units.end()) {
                ErrorReply(m_CfgSocket, kErrUnknownUnit, req);
                return;
            }
            next = static_cast<size_t>(it - units.begin()) + 1;
        }
        if (next >= units.size()) {
            ErrorReply(m_CfgSocket, kErrEndOfUnits, req);
            return;
        }
        Queue(m_CfgSocket, UnitDescriptor(next == 0 ? 0x04 : 0x05, *m, next));
        return;
    }
    case 0x07:
        m_Instrument.Log("logout");
        // No reply follows, and the credit just noted for this message is cleared along with the
        // link.
        Logout();
        return;
    case 0x0B:
    case 0x17: {
        if (type == 0x17 && m_Instrument.Spec().oldSocketList) {
            ErrorReply(m_CfgSocket, kErrNoSlaveList, req);
            return;
        }
        std::string p(1, static_cast<char>(type));
        for (const auto& [socket, unit] : m_Units) {
            PutBE16(p, socket);
        }
        // The limit of 2047 bytes holds the type and 1023 sockets; at 2048, the last socket would
        // be cut in half.
        Queue(m_CfgSocket, p.substr(0, kFixedOutSize - 1)); // type byte and whole socket numbers only
        return;
    }
    case 0x10: {
        if (req.size() < 3) {
            ErrorReply(m_CfgSocket, kErrUnknownRequest, req);
            return;
        }
        // Any nonzero 16-bit value turns the heartbeat on, zero turns it off; the request's first
        // three bytes are the confirmation.
        m_Heartbeat = GetBE16(req, 1) != 0;
        Queue(m_CfgSocket, req.substr(0, 3));
        return;
    }
    default:
        ErrorReply(m_CfgSocket, kErrUnknownRequest, req);
        return;
    }
}

void LinkSession::HandleOpenUnit(const std::string& req) {
    const uint8_t type = static_cast<uint8_t>(req[0]);
    if (type == 0x0A) {
        if (req.size() < 3) {
            ErrorReply(m_OpnSocket, kErrUnknownSocket, req);
            return;
        }
        const uint16_t s = GetBE16(req, 1);
        auto it = m_Units.find(s);
        // The fixed units have no module, so the host cannot close them this way.
        if (it == m_Units.end() || it->second.module == nullptr) {
            ErrorReply(m_OpnSocket, kErrUnknownSocket, req);
            return;
        }
        // Unlike in DropUnits, the socket is not retired: a later frame to it raises
        // kEvWrongSocket.
        m_Units.erase(it);
        m_Out.erase(s);
        Queue(m_OpnSocket, req.substr(0, 3));
        return;
    }
    if (type != 0x09) {
        ErrorReply(m_OpnSocket, kErrUnknownRequest, req);
        return;
    }
    std::vector<std::string> texts;
    size_t end = 0;
    // Six more bytes must follow the texts, but only the first, the number of output buffers asked
    // for, is used. The reply states the unit's own values for the rest.
    if (!ParseTexts(req, 3, texts, end) || req.size() < end + 6) {
        ErrorReply(m_OpnSocket, kErrUnknownUnit, req);
        return;
    }
    SimModule* m = m_Instrument.FindPresent(texts[0], texts[1]);
    if (m == nullptr) {
        ErrorReply(m_OpnSocket, kErrUnknownModule, req);
        return;
    }
    const auto& units = m->Spec().units;
    const auto it =
        std::find_if(units.begin(), units.end(), [&](const UnitSpec& u) { return u.name == texts[2]; });
    if (it == units.end()) {
        ErrorReply(m_OpnSocket, kErrUnknownUnit, req);
        return;
    }
    const uint16_t socket = NewSocket();
    if (socket == 0xFFFF) {
        ErrorReply(m_OpnSocket, kErrNoSocket, req);
        return;
    }
    const uint8_t asked = static_cast<uint8_t>(req[end]);
    // The request is limited to what the unit has, but is at least 1 if it has any: with 4
    // buffers, asking for 10 gives 4 and asking for 0 gives 1. The result is only reported; the
    // credits the host grants control the sending.
    uint8_t outCount = std::min(asked, it->outCount);
    if (outCount == 0 && it->outCount > 0) {
        outCount = 1;
    }
    Unit unit{m, it->name, it->outSize, it->inCount, it->inSize, it->inCount > 0 ? 1 : 0};
    // Begins with the request's type and three texts, followed by the buffer values and the new
    // socket.
    std::string reply = req.substr(0, end);
    reply.push_back(static_cast<char>(outCount));
    PutBE16(reply, it->outSize);
    reply.push_back(static_cast<char>(it->inCount));
    PutBE16(reply, it->inSize);
    PutBE16(reply, socket);
    Queue(m_OpnSocket, reply);
    m_Units[socket] = unit;
    // Begins without credits, so anything sent on the unit while OnUnitOpened runs waits until the
    // host knows the socket and grants some.
    m_Out[socket] = Outbound{};
    m_Instrument.OnUnitOpened(*m, it->name);
}

void LinkSession::HandleUnitData(uint16_t socket, Unit& unit, const std::string& payload) {
    // The module may leave the directory while it handles the message, so keep what is needed.
    auto* module = const_cast<SimModule*>(unit.module);
    const std::string name = unit.name;
    if (name == "LD") {
        m_Instrument.LoaderData(*module, payload);
        return;
    }
    // Both directions carry the prefix "IN" on this unit: "INabc" runs the line "abc", and a reply
    // "ok" goes back as "INok". A message without the prefix is dropped, though its credit has
    // already been renewed.
    if (name == "CS_IO") {
        if (payload.compare(0, 2, "IN") != 0) {
            return;
        }
        const std::string reply = m_Instrument.ExecuteLine(*module, payload.substr(2));
        if (!reply.empty()) {
            QueueReply(*module, socket, "IN" + reply);
        }
        return;
    }
    if (name == "IN") {
        const std::string reply = m_Instrument.ExecuteLine(*module, payload);
        if (!reply.empty()) {
            QueueReply(*module, socket, reply);
        }
        return;
    }
    if (name == "SINK") {
        return; // takes everything, answers nothing (for throughput measurements)
    }
    // Any other writable unit echoes what it receives (a loop-back for tests and measurements).
    Queue(socket, payload);
}

// The host may open the same unit several times; each socket then gets its own copy, subject to
// its own credits and cut to the unit's output size by Queue.
void LinkSession::SendToUnits(const SimModule* module, const std::string& unitName,
                              const std::string& payload) {
    if (!m_Linked) {
        return;
    }
    std::vector<uint16_t> sockets;
    for (const auto& [socket, unit] : m_Units) {
        if (unit.module == module && unit.name == unitName) {
            sockets.push_back(socket);
        }
    }
    for (auto s : sockets) {
        Queue(s, payload);
    }
}

// Events need credits on the event socket like any other output. A frame to the unknown socket
// 0x0305 yields the payload 0F 00 03 03 05.
void LinkSession::SendEvent(uint16_t code, const std::string& details) {
    if (!m_Linked) {
        return;
    }
    std::string p(1, '\x0F');
    PutBE16(p, code);
    p += details;
    Queue(m_EvtSocket, p);
}

// Units hold plain pointers to their module, so this has to run before the module is destroyed.
// The module must not be null, since that would match the fixed units.
void LinkSession::DropUnits(const SimModule* module) {
    for (auto it = m_Units.begin(); it != m_Units.end();) {
        if (it->second.module == module) {
            // Remembered until the link ends, so that late frames are ignored and NewSocket does
            // not reuse the number.
            m_Retired.insert(it->first);
            m_Out.erase(it->first);
            it = m_Units.erase(it);
        } else {
            ++it;
        }
    }
}

void LinkSession::Tick(Clock::time_point now) {
    if (!m_Linked || !m_Heartbeat || m_Instrument.Silent()) {
        return;
    }
    // Only a quiet line gets a heartbeat, and sending one restarts the interval. With the
    // configuration socket at 0x0100, the frame is 00 07 FF FF 01 00 00.
    if (now - m_LastTx >= std::chrono::milliseconds(m_Instrument.Spec().timings.heartbeatMs)) {
        // An empty trigger entry: it grants nothing but tells the host that the instrument is alive.
        std::string p;
        PutBE16(p, m_CfgSocket);
        p.push_back('\0');
        SendFrame(kControlSocket, p);
    }
}

// To be called once Silent() is false again; before that, both FlushTriggers and Pump return
// without sending.
void LinkSession::SilenceEnded() {
    if (!m_Linked) {
        return;
    }
    FlushTriggers();
    // Pump looks up a socket that already has an entry, so it adds nothing to the map during this
    // loop.
    for (const auto& entry : m_Out) {
        Pump(entry.first);
    }
}

// With a null module, the three fixed names are translated to the sockets of the current link. For
// a module unit opened several times, the lowest socket is returned. outSize is written only on
// success.
uint16_t LinkSession::FindSocket(const SimModule* module, const std::string& unitName,
                                 uint16_t* outSize) const {
    if (!m_Linked) {
        return 0xFFFF;
    }
    uint16_t socket = 0xFFFF;
    if (module == nullptr) {
        socket = unitName == "CfgIO"   ? m_CfgSocket
                 : unitName == "EvtIO" ? m_EvtSocket
                 : unitName == "OpnIO" ? m_OpnSocket
                                       : 0xFFFF;
    } else {
        for (const auto& [s, unit] : m_Units) {
            if (unit.module == module && unit.name == unitName) {
                socket = s;
                break;
            }
        }
    }
    // 0xFFFF is never a key in m_Units, so an unmatched name ends here as well.
    const auto it = m_Units.find(socket);
    if (it == m_Units.end()) {
        return 0xFFFF;
    }
    if (outSize != nullptr) {
        *outSize = it->second.outSize;
    }
    return socket;
}

std::vector<std::string> LinkSession::DescribeUnits() const {
    std::vector<std::string> out;
    for (const auto& [socket, unit] : m_Units) {
        // The fixed units are listed too, with "link" as their owner: "link/CF=256" for socket
        // 0x0100.
        const std::string owner = unit.module != nullptr ? unit.module->Id() : std::string("link");
        out.push_back(owner + "/" + unit.name + "=" + std::to_string(socket));
    }
    return out;
}

} // namespace tarvo::sim
