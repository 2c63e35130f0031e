// Run-time state of one simulated module: identity, the two firmware systems and the loader.
#pragma once

#include "simulator/FirmwareImage.hpp"
#include "simulator/Scenario.hpp"

#include <cstdint>
#include <string>

namespace tarvo::sim {

// Loader status and error values as "LOAD:STAT?" reports them.
enum LoaderStatus { lsIdle = 0, lsBusyA = 1, lsReceiving = 2, lsBusyB = 3, lsHalted = 4 };
enum LoaderError {
    leNone = 0,
    leSyntax = 1,
    leVerification = 2,
    leErase = 3,
    leWriteAccess = 4,
    leAddress = 5,
    leInfoBlock = 6,
    leModuleType = 7,
    leIncompatible = 8,
    leCanSlave = 9,
    leDataFormat = 10,
};

struct Loader {
    int status = lsIdle;
    int error = leNone;
    ModuleImageReader reader;
    uint64_t generation = 0; // bumps on every reset so that a pending flash completion is dropped
};

class SimModule {
public:
    SimModule(ModuleSpec spec, bool slave);

    const ModuleSpec& Spec() const { return m_Spec; }
    ModuleSpec& Spec() { return m_Spec; }
    bool IsSlave() const { return m_Slave; }

    // The name in the directory: the type name, with "-R" while the resident system runs.
    std::string DisplayName() const;
    std::string Id() const { return DisplayName() + ":" + m_Spec.serial; }
    // The six-character type code that firmware must name.
    std::string TypeCode() const { return m_Spec.name.substr(0, 6); }
    // The module descriptor with the given type byte.
    std::string Descriptor(uint8_t type) const;

    bool Present() const { return m_Present; }
    void SetPresent(bool present) { m_Present = present; }
    bool Resident() const { return m_Resident; }
    void SetResident(bool resident) { m_Resident = resident; }
    bool InBoot() const { return m_Boot; }
    void SetBoot(bool boot) { m_Boot = boot; }

    FirmwareVersion& Running() { return m_Resident ? m_Spec.resident : m_Spec.main; }
    FirmwareVersion& Other() { return m_Resident ? m_Spec.main : m_Spec.resident; }

    Loader& GetLoader() { return m_Loader; }
    std::string& PendingType() { return m_PendingType; }
    bool Away() const { return m_Away; }
    void SetAway(bool away) { m_Away = away; }
    // Identifies the current stay in the directory; a transfer timer of an earlier stay is ignored.
    uint64_t Epoch() const { return m_Epoch; }
    void NextEpoch() { ++m_Epoch; }

private:
    ModuleSpec m_Spec;
    bool m_Slave;
    bool m_Present = true;
    bool m_Resident = false;
    bool m_Boot = false;
    bool m_Away = false;
    uint64_t m_Epoch = 0;
    Loader m_Loader;
    std::string m_PendingType;
};

} // namespace tarvo::sim
