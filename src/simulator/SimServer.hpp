// Runs simulated instruments: LAN listeners (card set-up port and data port on each instrument's own
// loopback address), pseudo-terminals for serial instruments, serial pacing, and the control commands
// on standard input. Everything runs in one poll loop, so no instrument state is shared between threads.
#pragma once

#include "simulator/Scenario.hpp"
#include "simulator/SimInstrument.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarvo::sim {

struct ServerOptions {
    bool autoPorts = false;
    uint16_t dataPort = 9100;
    uint16_t setupPort = 23;
    bool listenAny = false; // allow addresses outside 127.0.0.0/8
    bool verbose = false;
    bool useStdin = true; // control commands on standard input; its end stops the simulator
};

class SimServer {
public:
    using Clock = std::chrono::steady_clock;

    SimServer(Scenario scenario, ServerOptions options);
    ~SimServer();
    SimServer(const SimServer&) = delete;
    SimServer& operator=(const SimServer&) = delete;

    // Opens every listener and pseudo-terminal; false with a reason when one cannot be opened.
    bool Start(std::string& error);
    // One line per instrument, as printed before "ready".
    std::vector<std::string> ReadyLines() const;
    // Serves until Stop, a "quit" command or the end of standard input.
    void Run();
    // May be called from a signal handler.
    void Stop() { m_Stop = true; }
    // Executes one control line; returns the answer line.
    std::string Control(const std::string& line);

private:
    struct Telnet {
        int fd = -1;
        std::string in;
        std::string out;
        bool closing = false;
    };
    struct Pacer {
        double tokens = 0;
        Clock::time_point last{};
        size_t Allow(Clock::time_point now, size_t want);
        Clock::time_point When() const;
    };
    struct Station {
        std::unique_ptr<SimInstrument> instrument;
        int dataListen = -1;
        int setupListen = -1;
        int dataFd = -1;          // the active data connection, or the pseudo-terminal master
        std::vector<int> heldFds; // further data connections wait until the active one ends
        std::vector<std::string> heldIn;
        std::vector<Telnet> telnets;
        int slaveHold = -1; // keeps the terminal's slave side open between host sessions
        std::string ptyPath;
        std::string linkCreated;
        Pacer outPacer;
        Pacer inPacer;
    };

    bool OpenLan(std::string& error);
    bool OpenSerial(Station& s, std::string& error);
    void AcceptData(Station& s);
    void AcceptSetup(Station& s);
    void ServeTelnet(Station& s, Telnet& t);
    void ReadData(Station& s, Clock::time_point now);
    void WriteData(Station& s, Clock::time_point now);
    void EndDataConnection(Station& s);
    void ReadStdin();

    ServerOptions m_Options;
    std::vector<Station> m_Stations;
    uint16_t m_DataPort = 0;
    uint16_t m_SetupPort = 0;
    std::atomic<bool> m_Stop{false};
    std::string m_StdinBuffer;
    bool m_StdinOpen = true;
};

// Ports: binds one listening TCP socket; returns -1 and sets error on failure.
int ListenTcp(const std::string& address, uint16_t port, std::string& error);

} // namespace tarvo::sim
