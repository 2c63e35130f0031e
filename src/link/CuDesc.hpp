// A communication unit's descriptor: its names and the buffers it offers.
#pragma once

#include <cstdint>
#include <string>

namespace tarvo::link {

class CTarvoInstr;
class CModule;

class CCuDesc {
public:
    static constexpr int MAX_RAW = 60;

    CCuDesc(CTarvoInstr* instr, CModule* module) : m_pInstr(instr), m_pModule(module) {}

    // Takes a descriptor: type byte, three zero-terminated texts, six buffer bytes. False if malformed.
    bool Parse(const std::uint8_t* bytes, int length);
    // A built-in descriptor (type byte 0 and three texts) of a fixed unit, named for the traces.
    void SetFixed(const char* first, const char* second, const char* unit, const char* traceName);
    void SetOutBuffers(int count, int size);
    void SetInBuffers(int count, int size);

    // The unit name (the fixed units answer with their trace name).
    const std::string& GetName() const { return m_DisplayName; }
    const std::string& GetModuleName() const { return m_ModuleName; }
    const std::string& GetSecondText() const { return m_Second; }
    // The ID of the owning module; empty for a fixed unit.
    std::string GetModuleID() const;
    int GetTextLength() const { return m_TextLength; }
    int GetOutCount() const { return m_OutCount; }
    int GetOutSize() const { return m_OutSize; }
    int GetInCount() const { return m_InCount; }
    int GetInSize() const { return m_InSize; }
    int GetRawLength() const { return m_RawLength; }
    const std::uint8_t* GetRaw() const { return m_Raw; }
    // The descriptor bytes are re-sent with another type byte; the caller serialises changes.
    std::uint8_t* MutableRaw() { return m_Raw; }
    CTarvoInstr* GetInstr() const { return m_pInstr; }
    CModule* GetModule() const { return m_pModule; }

private:
    CTarvoInstr* m_pInstr;
    CModule* m_pModule;
    std::uint8_t m_Raw[MAX_RAW] = {};
    int m_RawLength = 0;
    int m_TextLength = 0;
    std::string m_ModuleName;
    std::string m_Second;
    std::string m_Unit;
    std::string m_DisplayName;
    std::string m_ModuleID;
    int m_OutCount = 0;
    int m_OutSize = 0;
    int m_InCount = 0;
    int m_InSize = 0;
};

// Finds the end of three zero-terminated texts from offset 1; 0 if they do not all end before limit.
int FindTextsEnd(const std::uint8_t* bytes, int limit, int texts);

} // namespace tarvo::link
