// The simulated instrument's firmware image formats: building them (make-firmware) and checking what a
// loader receives.
//
// Module firmware: the catalogue's text header "#...#" (optionally preceded by /* comments */ and line
// breaks), then a body: the four bytes "TSFW", the payload length and the CRC-32 of the payload (both
// 32-bit big-endian), then the payload. Control-module firmware: the 1024-byte binary header (product
// number, header size 1024, total size, revision), the payload, and the CRC-32 of everything before it
// as the last four bytes (little-endian, like the header's integers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::sim {

uint32_t Crc32(const void* data, size_t len, uint32_t crc = 0);

// Base64 with the instrument's alphabet: value 63 is "*" instead of "/".
std::string Base64Encode(const std::string& bytes);

// Incremental decoder: pieces need not end on a four-character group.
class Base64Decoder {
public:
    // Appends the decoded bytes of text to out; false on a character outside the alphabet or on data
    // after "=" (the pieces make one text, which padding ends).
    bool Feed(const std::string& text, std::string& out);
    // True when no partial group is left over.
    bool Complete() const { return m_Pending.empty(); }
    void Reset();

private:
    std::string m_Pending;
    bool m_Ended = false;
};

struct ModuleImageSpec {
    std::string system = "MAIN"; // MAIN, RESIDENT, SLAVE or BOOT (any other text: no system flag)
    std::string types;           // one or more six-character type codes
    std::string rev;
    std::string build;
    std::string target;
    size_t payloadSize = 65536;
    bool corrupt = false; // the payload does not match its checksum
    std::string comment;  // a /* comment */ placed before the header
};

std::string BuildModuleImage(const ModuleImageSpec& spec);

struct ControlImageSpec {
    std::string product;
    std::string rev;
    size_t payloadSize = 65536;
    bool corrupt = false;
};

std::string BuildControlImage(const ControlImageSpec& spec);

// What the text header of a module image says.
struct ModuleImageHeader {
    std::string system;             // first flag found of MAIN, RESIDENT, SLAVE, BOOT; empty if none
    std::vector<std::string> types; // the six-character codes of TYPE and TYPE2
    std::string rev;
    std::string build;
    std::string target;
};

// Parses the text between the two "#" of a module image header.
ModuleImageHeader ParseModuleHeader(const std::string& text);

// Follows a module image as its bytes arrive at a loader.
class ModuleImageReader {
public:
    enum class State { Header, BodyHeader, Body, Complete, Bad };

    void Reset();
    // Takes the next bytes; returns the state afterwards. Bytes after a complete image make it Bad.
    State Feed(const uint8_t* data, size_t len);
    State GetState() const { return m_State; }
    // True once the header is complete (from BodyHeader on, and for Bad after it).
    bool HeaderComplete() const { return m_HeaderDone; }
    const ModuleImageHeader& Header() const { return m_Header; }
    bool ChecksumOk() const { return m_State == State::Complete && m_Crc == m_ExpectedCrc; }
    uint32_t PayloadSize() const { return m_PayloadSize; }
    uint64_t BytesTaken() const { return m_Taken; }

private:
    void TakeHeaderByte(uint8_t c);

    State m_State = State::Header;
    bool m_InHeader = false;
    bool m_InComment = false;
    bool m_AfterSlash = false;
    bool m_AfterStar = false;
    bool m_HeaderDone = false;
    std::string m_HeaderText;
    ModuleImageHeader m_Header;
    std::string m_BodyHeader;
    uint32_t m_PayloadSize = 0;
    uint32_t m_PayloadLeft = 0;
    uint32_t m_ExpectedCrc = 0;
    uint32_t m_Crc = 0;
    uint64_t m_Taken = 0;
};

struct ControlImageInfo {
    std::string product;
    std::string rev;
    uint32_t size = 0;
};

// Checks a complete control-module image; the error is the control module's error value
// (-10 another product, -11 not a valid image) or 0.
int CheckControlImage(const std::string& image, const std::string& product, ControlImageInfo& info);

// Reads the header of a control-module image (nothing when it is not one).
std::optional<ControlImageInfo> ReadControlHeader(const std::string& image);

} // namespace tarvo::sim
