/*
 * Keeps a descriptor in two forms: the raw bytes, and the names and buffer figures as members.
 * Parse fills both from the bytes it is given, SetFixed builds the texts of both for a built-in
 * unit, and the buffer setters then patch the six bytes behind the texts. m_TextLength ties the
 * forms together, being the offset of those six bytes.
 */
#include "link/CuDesc.hpp"

#include "link/Frame.hpp"

#include <cstring>

namespace tarvo::link {

int FindTextsEnd(const std::uint8_t* bytes, int limit, int texts) {
    int pos = 1;
    for (int t = 0; t < texts; ++t) {
        while (pos < limit && bytes[pos] != 0) {
            ++pos;
        }
        // 0 can stand for failure because a found end is at least 1. A type byte and the texts
        // "A", "B" and "C" end at 7.
        if (pos >= limit) {
            return 0;
        }
        ++pos; // past the terminator
    }
    return pos;
}

bool CCuDesc::Parse(const std::uint8_t* bytes, int length) {
    if (bytes == nullptr || length < 1 || length > MAX_RAW) {
        return false;
    }
    int end = FindTextsEnd(bytes, length, 3);
    // Nothing is stored before this check passes, so a rejected descriptor leaves the old
    // contents. With end 7, length must be at least 13.
    if (end == 0 || end + 6 > length) {
        return false;
    }
    std::memcpy(m_Raw, bytes, static_cast<size_t>(length));
    m_RawLength = length;
    m_TextLength = end;
    const char* text = reinterpret_cast<const char*>(m_Raw) + 1;
    m_ModuleName = text;
    text += m_ModuleName.size() + 1;
    m_Second = text;
    text += m_Second.size() + 1;
    m_Unit = text;
    m_DisplayName = m_Unit;
    m_ModuleID = m_ModuleName + ":" + m_Second;
    m_OutCount = m_Raw[end];
    m_OutSize = Get16(m_Raw + end + 1);
    m_InCount = m_Raw[end + 3];
    m_InSize = Get16(m_Raw + end + 4);
    return true;
}

void CCuDesc::SetFixed(const char* first, const char* second, const char* unit, const char* traceName) {
    size_t pos = 0;
    m_Raw[pos++] = 0;
    for (const char* text : {first, second, unit}) {
        size_t len = std::strlen(text);
        std::memcpy(m_Raw + pos, text, len + 1);
        pos += len + 1;
    }
    m_TextLength = static_cast<int>(pos);
    m_RawLength = m_TextLength + 6;
    m_ModuleName = first;
    m_Second = second;
    m_Unit = unit;
    m_DisplayName = traceName;
    m_ModuleID.clear();
}

void CCuDesc::SetOutBuffers(int count, int size) {
    m_OutCount = count;
    m_OutSize = size;
    // Before Parse or SetFixed the text length is 0, and only the members change.
    if (m_TextLength > 0 && m_TextLength + 3 <= MAX_RAW) {
        m_Raw[m_TextLength] = static_cast<std::uint8_t>(count);
        Put16(m_Raw + m_TextLength + 1, size);
    }
}

void CCuDesc::SetInBuffers(int count, int size) {
    m_InCount = count;
    m_InSize = size;
    if (m_TextLength > 0 && m_TextLength + 6 <= MAX_RAW) {
        m_Raw[m_TextLength + 3] = static_cast<std::uint8_t>(count);
        Put16(m_Raw + m_TextLength + 4, size);
    }
}

std::string CCuDesc::GetModuleID() const {
    return m_pModule != nullptr ? m_ModuleID : std::string();
}

} // namespace tarvo::link
