// One simulated instrument: its modules, CAN slaves and control module, the command language of the
// modules, the firmware loaders, system transfers and the run-time faults. The link protocol itself is
// in LinkSession; the transports are in SimServer.
#pragma once

#include "simulator/LinkSession.hpp"
#include "simulator/Scenario.hpp"
#include "simulator/SimModule.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::sim {

class SimInstrument {
public:
    using Clock = std::chrono::steady_clock;

    explicit SimInstrument(InstrumentSpec spec, bool verbose = false);

    const InstrumentSpec& Spec() const { return m_Spec; }
    const std::string& Name() const { return m_Spec.name; }
    LinkSession& Session() { return m_Session; }
    bool Silent() const { return m_Spec.faults.silence; }
    bool Pacing() const { return m_Spec.pacing; }
    // The transport should drop its connection (fault "drop").
    bool TakeDropRequest();

    // Transport events.
    void LinkStarted();
    void LinkEnded();
    void Receive(const uint8_t* data, size_t len);
    std::string& Outgoing() { return m_Session.Outgoing(); }
    // Runs due timers and the heartbeat; returns when it wants to run next.
    Clock::time_point Tick(Clock::time_point now);

    // Used by the link session.
    std::vector<SimModule*> Directory(bool slaves) const;
    SimModule* FindPresent(const std::string& displayName, const std::string& serial) const;
    void OnUnitOpened(SimModule& module, const std::string& unitName);
    // Executes one command line of the module's command language; returns the reply ("" for none).
    std::string ExecuteLine(SimModule& module, const std::string& line);
    void LoaderData(SimModule& module, const std::string& data);
    // Runs fn after ms milliseconds, from Tick.
    void After(uint32_t ms, std::function<void()> fn);
    void Log(const std::string& text) const;

    // One control command (its words after the instrument name); returns "ok ..." or "error ...".
    std::string Control(const std::vector<std::string>& words, const std::string& rest);

private:
    struct Result {
        bool accepted = true;
        int code = 0;
        std::string value; // appended after the echoed command
    };
    struct Timer {
        Clock::time_point at;
        std::function<void()> fn;
    };

    Result Execute(SimModule& module, const std::string& header, const std::string& args);
    Result LoaderCommand(SimModule& module, const std::string& header, const std::string& args);
    Result ControlModuleStep(SimModule& module, const std::string& args);
    Result FileCommand(const std::string& header, const std::string& args);
    Result DiagList(SimModule& module, const std::string& args);
    SimModule* AccessPoint() const;
    SimModule* BootSlave() const;
    SimModule* LoaderTarget(SimModule& module);
    SimModule* FindModule(const std::string& key) const;
    void Leave(SimModule& module, uint32_t awayMs, std::function<void(SimModule&)> change);
    void Return(SimModule& module);
    void ModuleEvent(SimModule& module, char type, unsigned number, long value);
    void ConfigChanged();
    void FinishImage(SimModule& target);

    InstrumentSpec m_Spec;
    bool m_Verbose;
    LinkSession m_Session;
    std::vector<std::unique_ptr<SimModule>> m_Modules;
    std::vector<std::unique_ptr<SimModule>> m_Slaves;
    std::vector<Timer> m_Timers;
    bool m_DropRequested = false;

    // Control module behind the access point.
    struct ControlModuleState {
        bool receiving = false;
        uint32_t announced = 0;
        std::string image;
        Base64Decoder decoder;
        std::string pendingRevision; // takes effect at the reboot
        Clock::time_point unavailableUntil{};
    } m_Ctl;
    // Files of the instrument's file system ("*UPDATE*" is the exchange file): file -> record -> text.
    std::map<std::string, std::map<std::string, std::string>> m_Files;
};

} // namespace tarvo::sim
