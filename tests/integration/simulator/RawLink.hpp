// A deliberately small, independent host side for the simulator's own tests: raw frames over a TCP
// socket or a pseudo-terminal, raw telnet lines. It shares nothing with the link engine.
#pragma once

#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <deque>
#include <fcntl.h>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace simtest {

using Clock = std::chrono::steady_clock;

// The high byte goes first: 0x0102 becomes 01 02. The result often contains zero bytes, so it has
// to stay a std::string and never pass through a C string.
inline std::string BE16(uint16_t v) {
    return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
}

// The casts to uint8_t come first because char may be signed, and 0xFF would otherwise spread its
// sign over the upper bits. The caller makes sure that at + 1 is inside the string.
inline uint16_t GetBE16(const std::string& s, size_t at) {
    return static_cast<uint16_t>((static_cast<uint8_t>(s[at]) << 8) | static_cast<uint8_t>(s[at + 1]));
}

// Gives a connected descriptor that the caller has to close, or -1 with nothing left open.
inline int ConnectTcp(const std::string& address, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    const int one = 1;
    // Frames are small, and a test often waits for the answer to each. Without this option the
    // kernel may hold a short write back until earlier data is acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

inline int OpenSerial(const std::string& path) {
    // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
    // process.
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) {
        return -1;
    }
    termios t{};
    tcgetattr(fd, &t);
    // Raw mode switches off echo, line editing, character translation and flow control, all of
    // which would alter binary frames.
    cfmakeraw(&t);
    cfsetispeed(&t, B19200);
    cfsetospeed(&t, B19200);
    tcsetattr(fd, TCSANOW, &t);
    // Drops bytes left over from an earlier user of the line, which would otherwise be read as the
    // start of a frame.
    tcflush(fd, TCIOFLUSH);
    return fd;
}

// Reads what arrives within the time; stops early once the text ends with `until` (if given).
inline std::string ReadFor(int fd, int ms, const std::string& until = "") {
    std::string out;
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (!until.empty() && out.size() >= until.size() &&
            out.compare(out.size() - until.size(), until.size(), until) == 0) {
            return out;
        }
        // The remaining time is worked out anew in each round, so data that trickles in cannot
        // stretch the total wait.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return out;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) {
            return out;
        }
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof(buf));
        // The end of the stream and a read error look like a timeout to the caller: what has
        // arrived so far is returned.
        if (n <= 0) {
            return out;
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

struct Frame {
    uint16_t socket = 0;
    std::string payload;
};

// Owns one descriptor and speaks frames over it: two bytes of length, two bytes of socket, then
// the payload. Redcard() comes first, because it sets the sockets that Config and OpenRequest use;
// Open then gives a unit's socket, and Grant allows replies on it. Reading is driven by the calls
// themselves, without a thread, so triggers are noticed only while some method waits for a frame.
class RawLink {
public:
    explicit RawLink(int fd) : m_Fd(fd) {}
    ~RawLink() {
        if (m_Fd >= 0) {
            close(m_Fd);
        }
    }
    // A copy would close the same descriptor a second time.
    RawLink(const RawLink&) = delete;
    RawLink& operator=(const RawLink&) = delete;

    bool Valid() const { return m_Fd >= 0; }
    int Fd() const { return m_Fd; }

    bool SendBytes(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            // write may take only part of the data, especially on a terminal, so the loop goes on
            // from where it stopped.
            const ssize_t w = write(m_Fd, bytes.data() + done, bytes.size() - done);
            if (w <= 0) {
                return false;
            }
            done += static_cast<size_t>(w);
        }
        return true;
    }
    bool SendFrame(uint16_t socket, const std::string& payload) {
        // The length includes the four header bytes: "REV?" is sent with length 8. It has to fit
        // in 16 bits, which limits a payload to 65531 bytes.
        return SendBytes(BE16(static_cast<uint16_t>(payload.size() + 4)) + BE16(socket) + payload);
    }
    void Grant(uint16_t socket, uint8_t count) {
        // A credit list travels on socket 0xFFFF with three bytes per entry: socket and count. The
        // count is a single byte.
        SendFrame(0xFFFF, BE16(socket) + std::string(1, static_cast<char>(count)));
    }

    // The next frame from the wire (frames already set aside come first).
    bool ReadFrame(Frame& f, int timeoutMs = 10000) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            // The buffer is checked before the wire, because one read can deliver several frames.
            // Frames that Expect has set aside are not looked at here; Expect hands them out
            // itself.
            if (m_Rx.size() >= 4) {
                const size_t len = GetBE16(m_Rx, 0);
                // A length below the header size cannot be a frame. The bytes stay in the buffer,
                // so later calls fail at the same place.
                if (len < 4) {
                    return false;
                }
                // An incomplete frame stays in the buffer until the rest arrives, even across
                // calls.
                if (m_Rx.size() >= len) {
                    f.socket = GetBE16(m_Rx, 2);
                    f.payload = m_Rx.substr(4, len - 4);
                    m_Rx.erase(0, len);
                    ++m_FramesSeen;
                    return true;
                }
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                return false;
            }
            pollfd p{m_Fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) {
                return false;
            }
            char buf[8192];
            const ssize_t n = read(m_Fd, buf, sizeof(buf));
            if (n <= 0) {
                return false;
            }
            m_Rx.append(buf, static_cast<size_t>(n));
        }
    }

    // The next frame for this socket; triggers are counted, other frames set aside for later.
    bool Expect(uint16_t socket, std::string& payload, int timeoutMs = 10000) {
        // The oldest frame set aside for the socket wins, which keeps the order within one socket.
        for (auto it = m_Aside.begin(); it != m_Aside.end(); ++it) {
            if (it->socket == socket) {
                payload = it->payload;
                m_Aside.erase(it);
                return true;
            }
        }
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            Frame f;
            if (left <= 0 || !ReadFrame(f, static_cast<int>(left))) {
                return false;
            }
            // Socket 0xFFFF carries both trigger lists and redcard answers; a payload that starts
            // with FF FF is the latter and is not counted.
            if (f.socket == 0xFFFF &&
                !(f.payload.size() >= 2 && f.payload[0] == '\xFF' && f.payload[1] == '\xFF')) {
                // Each entry is a two-byte socket and a count, so 01 02 03 adds 3 credits to
                // socket 0x0102. The cast to uint8_t keeps counts above 127 from turning negative.
                for (size_t i = 0; i + 3 <= f.payload.size(); i += 3) {
                    writeTriggers[GetBE16(f.payload, i)] += static_cast<uint8_t>(f.payload[i + 2]);
                    ++triggerEntries;
                }
                // A caller waiting for another socket never sees the list, while one that asked
                // for 0xFFFF gets it as its result.
                if (socket != 0xFFFF) {
                    continue;
                }
            }
            if (f.socket == socket) {
                payload = f.payload;
                return true;
            }
            m_Aside.push_back(f);
        }
    }

    // Sends the redcard request and takes the fixed sockets from the answer.
    bool Redcard(const std::string& noise = "") {
        // The request goes out in two writes, so it can reach the instrument in pieces.
        SendBytes(noise + std::string("\x00\x06", 2));
        SendBytes(std::string("\xFF\xFF\xFF\xFF", 4));
        Frame f;
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        // Frames that arrive before the answer belong to the previous link and are dropped.
        while (Clock::now() < deadline) {
            if (!ReadFrame(f, 10000)) {
                return false;
            }
            if (f.socket == 0xFFFF && f.payload.size() >= 2 && f.payload.compare(0, 2, "\xFF\xFF") == 0) {
                redcard = f.payload;
                if (f.payload.size() == 8) {
                    cfg = GetBE16(f.payload, 2);
                    evt = GetBE16(f.payload, 4);
                    opn = GetBE16(f.payload, 6);
                } else {
                    cfg = 0;
                    evt = 1;
                    opn = 2;
                }
                // Read credits for the fixed units, as a host grants them on its first read.
                SendFrame(0xFFFF, BE16(cfg) + "\xEB" + BE16(evt) + "\xEB" + BE16(opn) + "\xEB");
                // Frames and credits from before the redcard no longer apply. triggerEntries is
                // not reset, so it can only be compared with an earlier reading.
                m_Aside.clear();
                writeTriggers.clear();
                return true;
            }
        }
        return false;
    }

    // One request on the configuration unit and its reply.
    std::string Config(const std::string& request) {
        SendFrame(cfg, request);
        std::string reply;
        // If no reply comes in time the text stays empty, and the list loops below take that as
        // their end.
        Expect(cfg, reply);
        return reply;
    }
    std::string OpenRequest(const std::string& request) {
        SendFrame(opn, request);
        std::string reply;
        Expect(opn, reply);
        return reply;
    }

    // Reads the main (or slave) module descriptors.
    std::vector<std::string> Modules(bool slaves, uint16_t* endCode = nullptr) {
        std::vector<std::string> out;
        std::string reply = Config(std::string(1, slaves ? '\x12' : '\x01'));
        // An error reply (0x0E) ends the list in the normal case. The limit of 300 stops an
        // instrument that never sends one.
        while (!reply.empty() && reply[0] != '\x0E' && out.size() < 300) {
            out.push_back(reply);
            // The "next" request is the previous descriptor with another type byte:
            // "\x01K7730A\0A1\0" becomes "\x02K7730A\0A1\0". The instrument finds its place by
            // those texts.
            reply = Config(std::string(1, slaves ? '\x13' : '\x02') + reply.substr(1));
        }
        // The code follows the 0x0E byte. A missing reply is reported as 0xFFFF.
        if (endCode != nullptr) {
            *endCode = reply.size() >= 3 ? GetBE16(reply, 1) : 0xFFFF;
        }
        return out;
    }
    std::vector<std::string> Units(const std::string& moduleDescriptor, uint16_t* endCode = nullptr) {
        std::vector<std::string> out;
        // Only the type byte is replaced, so descriptors of main and slave modules both work.
        std::string reply = Config("\x04" + moduleDescriptor.substr(1));
        while (!reply.empty() && reply[0] != '\x0E' && out.size() < 300) {
            out.push_back(reply);
            // Type byte and the three texts of the previous descriptor.
            size_t pos = 1;
            // The texts are counted because the buffer fields behind them can contain zeros too.
            // For "K7730A", "A1" and "IN" pos moves from 1 to 8, 11 and 14, and the request takes
            // the 13 bytes before it.
            for (int i = 0; i < 3; ++i) {
                pos = reply.find('\0', pos) + 1;
            }
            reply = Config("\x05" + reply.substr(1, pos - 1));
        }
        if (endCode != nullptr) {
            *endCode = reply.size() >= 3 ? GetBE16(reply, 1) : 0xFFFF;
        }
        return out;
    }

    // Opens a unit of a module ("name", "serial") and returns its socket (0xFFFF on failure).
    uint16_t Open(const std::string& name, const std::string& serial, const std::string& unit,
                  uint8_t outCount = 1, std::string* replyOut = nullptr) {
        // The zeros are added as one-character strings, since a "\0" literal would append nothing.
        std::string req = "\x09" + name + std::string(1, '\0') + serial + std::string(1, '\0') + unit +
                          std::string(1, '\0');
        // Asks for outCount output buffers of 2048 bytes and one input buffer of 512.
        req += std::string(1, static_cast<char>(outCount)) + BE16(2048) + std::string(1, '\x01') + BE16(512);
        const std::string reply = OpenRequest(req);
        if (replyOut != nullptr) {
            *replyOut = reply;
        }
        if (reply.size() < 2 || reply[0] != '\x09') {
            return 0xFFFF;
        }
        // The socket is the last field of the reply, so it is found without parsing the texts.
        return GetBE16(reply, reply.size() - 2);
    }

    // A command on a unit that the host granted read credits for; returns the reply text.
    std::string Command(uint16_t socket, const std::string& text, int timeoutMs = 10000) {
        SendFrame(socket, text);
        std::string reply;
        // The result is empty on a timeout. A frame already set aside for this socket is returned
        // before any newer one.
        if (!Expect(socket, reply, timeoutMs)) {
            return "";
        }
        return reply;
    }

    // Waits for a trigger that grants socket at least one more write.
    bool WaitWriteTrigger(uint16_t socket, int timeoutMs = 10000) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (writeTriggers[socket] <= 0) {
            std::string ignored;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                return false;
            }
            // Expect does the counting, and the loop only looks at the map again.
            if (Expect(0xFFFF, ignored, static_cast<int>(left)) && ignored.size() >= 2 &&
                ignored.compare(0, 2, "\xFF\xFF") == 0) {
                continue;
            }
        }
        // One credit is spent per call, so after a trigger of 3 three calls succeed without
        // further traffic.
        --writeTriggers[socket];
        return true;
    }

    // Frames set aside so far for a socket.
    size_t AsideCount(uint16_t socket) const {
        // Reads nothing from the wire. To prove that a frame was not sent, a test first has to
        // receive something that would have left after it.
        size_t n = 0;
        for (const auto& f : m_Aside) {
            n += f.socket == socket ? 1 : 0;
        }
        return n;
    }

    // The whole payload of the last answer including the marker, so its size tells the old form
    // from the new.
    std::string redcard;
    uint16_t cfg = 0;
    uint16_t evt = 1;
    uint16_t opn = 2;
    // Credits by socket, added by Expect and spent only by WaitWriteTrigger. SendFrame does not
    // check them, which lets tests overrun a unit on purpose.
    std::map<uint16_t, int> writeTriggers;
    size_t triggerEntries = 0;

private:
    int m_Fd;
    std::string m_Rx;
    // Kept in order of arrival for all sockets together.
    std::deque<Frame> m_Aside;
    size_t m_FramesSeen = 0;
};

// Each text gets a zero byte, the last one too, as descriptors need it: {"A1", "IN"} gives six
// bytes.
inline std::string Texts(std::initializer_list<std::string> texts) {
    std::string out;
    for (const auto& t : texts) {
        out += t;
        out.push_back('\0');
    }
    return out;
}

} // namespace simtest
