// A small telnet client for the set-up port of an instrument's LAN interface card.
#pragma once

#include <string>

namespace tarvo::link {

class CTelnetSocket {
public:
    CTelnetSocket() = default;
    ~CTelnetSocket();
    CTelnetSocket(const CTelnetSocket&) = delete;
    CTelnetSocket& operator=(const CTelnetSocket&) = delete;

    // Connect result 1, 2 (address), 4 (socket) or 5 (no connection within timeoutSeconds).
    int Open(const std::string& address, int timeoutSeconds);
    // Sends text and a line feed when the text has 1..127 characters; returns the characters sent.
    int SendLine(const std::string& text);
    // Collects what arrives until a chunk ends in the card's prompt "> ", the peer closes, or timeoutMs.
    int ReadReply(std::string& reply, int timeoutMs);
    void Close();
    bool IsConnected() const { return m_bConnected; }
    // The error number of the last Open that failed (ETIMEDOUT for a time-out), 0 after a success.
    int GetOpenErrno() const { return m_OpenErrno; }

private:
    static constexpr int RECEIVE_SIZE = 512;
    static constexpr int SEND_SIZE = 128;

    int m_Socket = -1;
    bool m_bConnected = false;
    bool m_bPeerOpen = false;
    int m_OpenErrno = 0;
};

// Resolves an IPv4 host name or dotted address; false when it does not resolve.
bool ResolveIPv4(const std::string& address, unsigned int& addressNetworkOrder);
// Closes a socket; a hard close resets the connection (linger on, 0 s), a graceful one shuts it down.
bool CloseSocket(int socket, bool hard);

} // namespace tarvo::link
