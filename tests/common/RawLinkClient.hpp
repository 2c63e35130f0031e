// A minimal link client on a raw TCP socket, single-threaded and written apart from the link engine: the
// measure the benchmarks hold the engine against. It speaks the frames, the redcard, write credits and
// the unit opening, and nothing else (no errors, no events, no serial lines).
#pragma once

#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace testrig {

class RawLinkClient {
public:
    RawLinkClient() = default;
    ~RawLinkClient() {
        if (m_Fd >= 0) {
            ::close(m_Fd);
        }
    }
    RawLinkClient(const RawLinkClient&) = delete;
    RawLinkClient& operator=(const RawLinkClient&) = delete;

    // Connects, asks for the redcard and learns the socket that opens units from it.
    bool Connect(const std::string& address, int port) {
        m_Fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        if (m_Fd < 0 || ::connect(m_Fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            return false;
        }
        int one = 1;
        ::setsockopt(m_Fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        SendBytes(std::string("\x00\x06\xFF\xFF\xFF\xFF", 6));
        std::string redcard;
        while (redcard.size() < 12) {
            std::string chunk = Receive();
            if (chunk.empty()) {
                return false;
            }
            redcard += chunk;
        }
        m_Opn = Be16(redcard, 10);
        m_Buffer = redcard.substr(12);
        SendFrame(kTriggerSocket, Entry(m_Opn, kCreditGrant));
        m_Credits[m_Opn] = 1;
        return true;
    }

    // Opens a unit of the module: its descriptor texts ("K7730A" or "K7730A-R", serial number, unit
    // name) and the buffers it offers; the socket the reply gives it, or -1.
    int OpenUnit(const std::string& type, const std::string& serial, const std::string& unit,
                 const std::string& buffers) {
        const std::string texts = std::string("\x09", 1) + type + '\0' + serial + '\0' + unit + '\0';
        if (!Send(m_Opn, texts + buffers)) {
            return -1;
        }
        for (;;) {
            auto [socket, payload] = NextFrame();
            if (socket < 0) {
                return -1;
            }
            if (socket == m_Opn && !payload.empty() && payload[0] == 0x09) {
                if (payload.size() < texts.size() + 8) {
                    return -1;
                }
                const int opened = Be16(payload, texts.size() + 6);
                m_Credits[opened] = 1;
                return opened;
            }
        }
    }

    // A message as soon as the unit's write credit allows it.
    bool Send(int socket, const std::string& payload) {
        while (m_Credits[socket] < 1) {
            if (NextFrame().first < 0) {
                return false;
            }
        }
        --m_Credits[socket];
        SendFrame(socket, payload);
        return true;
    }

    // A message and the unit's next one back, granting it read credits before they run out; none when
    // the link ended first.
    std::optional<std::string> Ask(int socket, const std::string& payload) {
        int& credits = m_ReadCredits[socket];
        if (credits <= kCreditLow) {
            SendFrame(kTriggerSocket, Entry(socket, kCreditGrant));
            credits += kCreditGrant;
        }
        if (!Send(socket, payload)) {
            return std::nullopt;
        }
        for (;;) {
            auto [from, reply] = NextFrame();
            if (from < 0) {
                return std::nullopt;
            }
            if (from == socket) {
                --credits;
                return reply;
            }
        }
    }

private:
    // Write triggers travel on this socket, three bytes an entry: the socket and the credits it gets.
    static constexpr int kTriggerSocket = 0xFFFF;
    static constexpr int kCreditGrant = 235;
    static constexpr int kCreditLow = 20;

    static int Be16(const std::string& s, std::size_t at) {
        return (static_cast<unsigned char>(s[at]) << 8) | static_cast<unsigned char>(s[at + 1]);
    }
    static std::string Entry(int socket, int count) {
        return std::string{static_cast<char>(socket >> 8), static_cast<char>(socket & 0xFF),
                           static_cast<char>(count)};
    }
    void SendBytes(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(m_Fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                return;
            }
            done += static_cast<std::size_t>(n);
        }
    }
    void SendFrame(int socket, const std::string& payload) {
        const std::size_t length = payload.size() + 4;
        const std::string frame{static_cast<char>(length >> 8), static_cast<char>(length & 0xFF),
                                static_cast<char>(socket >> 8), static_cast<char>(socket & 0xFF)};
        SendBytes(frame + payload);
    }
    std::string Receive() {
        char buffer[8192];
        const ssize_t n = ::recv(m_Fd, buffer, sizeof(buffer), 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }
    // The next frame, the write credits it carries counted on the way; socket -1 when the link ended or
    // sent a frame too short to be one.
    std::pair<int, std::string> NextFrame() {
        for (;;) {
            if (m_Buffer.size() >= 4) {
                const auto length = static_cast<std::size_t>(Be16(m_Buffer, 0));
                if (length < 4) {
                    return {-1, ""};
                }
                if (m_Buffer.size() >= length) {
                    const int socket = Be16(m_Buffer, 2);
                    std::string payload = m_Buffer.substr(4, length - 4);
                    m_Buffer.erase(0, length);
                    if (socket == kTriggerSocket) {
                        for (std::size_t i = 0; i + 3 <= payload.size(); i += 3) {
                            m_Credits[Be16(payload, i)] += static_cast<unsigned char>(payload[i + 2]);
                        }
                    }
                    return {socket, payload};
                }
            }
            std::string chunk = Receive();
            if (chunk.empty()) {
                return {-1, ""};
            }
            m_Buffer += chunk;
        }
    }

    int m_Fd = -1;
    int m_Opn = 0;
    std::map<int, int> m_Credits;     // write credits per socket, the unit opening's among them
    std::map<int, int> m_ReadCredits; // read credits granted per socket and not used yet
    std::string m_Buffer;
};

} // namespace testrig
