/*
 * Derives a simulated module's starting flags from the system its spec names, and builds its name
 * and descriptor from that spec and the system now running.
 */
#include "simulator/SimModule.hpp"

namespace tarvo::sim {

SimModule::SimModule(ModuleSpec spec, bool slave) : m_Spec(std::move(spec)), m_Slave(slave) {
    m_Resident = m_Spec.system == SystemKind::Resident;
    m_Boot = m_Spec.system == SystemKind::Boot;
    m_Present = !m_Boot;
}

std::string SimModule::DisplayName() const {
    return m_Resident ? m_Spec.name + "-R" : m_Spec.name;
}

// Joins type byte, name, NUL, serial, NUL and extra data; the extra part has no terminator, so its
// end is the string's length.
std::string SimModule::Descriptor(uint8_t type) const {
    std::string d(1, static_cast<char>(type));
    d += DisplayName();
    d.push_back('\0');
    d += m_Spec.serial;
    d.push_back('\0');
    d += m_Spec.descriptorExtra;
    return d;
}

} // namespace tarvo::sim
