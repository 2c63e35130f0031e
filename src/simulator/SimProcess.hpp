// Starts the real tarvo-sim executable as a child process for tests and tools, waits until it listens,
// and tells where its instruments are. Shares no code with the link engine.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tarvo::sim {

struct SimEndpoint {
    std::string name;
    bool lan = false;
    std::string address; // LAN: the instrument's loopback address
    int dataPort = 0;    // LAN
    int setupPort = 0;   // LAN
    std::string ptyPath; // serial: the pseudo-terminal's device path
    std::string com;     // serial: "COMn" or empty
};

class SimProcess {
public:
    // scenario: a path to a scenario file, or the JSON text itself (anything that starts with "{").
    // Extra arguments go to tarvo-sim after "--ports auto". Returns null and sets error on failure.
    static std::unique_ptr<SimProcess> Start(const std::string& scenario, std::string& error,
                                             int readyTimeoutMs = 20000,
                                             const std::vector<std::string>& extraArgs = {});
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    const std::vector<SimEndpoint>& Instruments() const { return m_Instruments; }
    // The instrument with this name, or null.
    const SimEndpoint* Find(const std::string& name) const;
    // Sends one control line and returns its answer ("ok ..." or "error ..."), or "" when none came in time.
    std::string Control(const std::string& line, int timeoutMs = 10000);
    // True when the answer begins with "ok".
    bool ControlOk(const std::string& line, int timeoutMs = 10000);
    // Sets TARVO_DATA_PORT, TARVO_SETUP_PORT and TARVO_SERIAL_MAP for this process.
    void ExportEnvironment() const;
    // The TARVO_SERIAL_MAP text for the serial instruments that name a COM port.
    std::string SerialMap() const;
    pid_t Pid() const { return m_Pid; }
    bool Running();
    // Ends the child (SIGTERM, then SIGKILL after a grace period) and reaps it.
    void Stop();

private:
    SimProcess() = default;
    bool ReadLine(std::string& line, int timeoutMs);

    pid_t m_Pid = -1;
    int m_In = -1;  // child's standard input
    int m_Out = -1; // child's standard output
    std::string m_Buffer;
    std::string m_TempFile;
    std::vector<SimEndpoint> m_Instruments;
    std::mutex m_Mutex;
};

} // namespace tarvo::sim
