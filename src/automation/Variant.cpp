/*
 * Builds, copies, compares and converts variants. The type number tells which field holds the
 * value; integers, booleans and VT_ERROR share m_int. The factories start from Raw, which sets
 * just the type, and then fill the matching field. A reference owns its target through m_ref, so
 * copying and comparing recurse down the chain.
 */
#include "automation/Variant.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace tarvo {

// A unique_ptr cannot be copied, so the referenced variant is cloned, and with it the rest of its
// chain; the copy shares nothing with the source.
Variant::Variant(const Variant& other)
    : m_vt(other.m_vt), m_int(other.m_int), m_real(other.m_real), m_text(other.m_text),
      m_bytes(other.m_bytes), m_ref(other.m_ref ? std::make_unique<Variant>(*other.m_ref) : nullptr) {}

Variant& Variant::operator=(const Variant& other) {
    if (this != &other) {
        // The copy is finished before this variant changes, so an exception while copying leaves
        // it as it was, and assigning from a variant inside its own reference chain works too.
        Variant copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Variant Variant::Raw(std::uint16_t vt) {
    Variant v;
    v.m_vt = vt;
    return v;
}

Variant Variant::FromInt(std::int32_t value) {
    Variant v = Raw(VT_I4);
    v.m_int = value;
    return v;
}

Variant Variant::FromBool(bool value) {
    Variant v = Raw(VT_BOOL);
    // True is stored as -1, the automation convention of all bits set.
    v.m_int = value ? -1 : 0;
    return v;
}

Variant Variant::FromText(std::string_view text) {
    Variant v = Raw(VT_BSTR);
    v.m_text.assign(text);
    return v;
}

Variant Variant::FromBytes(std::vector<std::uint8_t> bytes) {
    Variant v = Raw(VT_ARRAY | VT_UI1);
    v.m_bytes = std::move(bytes);
    return v;
}

Variant Variant::FromBytes(std::string_view bytes) {
    return FromBytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

Variant Variant::ByRef(Variant inner) {
    Variant v = Raw(VT_BYREF | VT_VARIANT);
    v.m_ref = std::make_unique<Variant>(std::move(inner));
    return v;
}

Variant& Variant::Innermost() {
    Variant* v = this;
    // A null reference ends the walk and is itself returned, so the result can still have a
    // reference type.
    while (v->IsRef() && v->m_ref) {
        v = v->m_ref.get();
    }
    return *v;
}

bool Variant::ToInt32(std::int32_t& out) const {
    switch (m_vt) {
    case VT_I2:
    case VT_I4:
    case VT_I1:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_BOOL:
    case VT_ERROR:
        // Values up to UINT32_MAX pass and keep their 32-bit pattern: a VT_UI4 of 4294967295 comes
        // out as -1.
        if (m_int < INT32_MIN || m_int > static_cast<std::int64_t>(UINT32_MAX)) {
            return false;
        }
        out = static_cast<std::int32_t>(m_int);
        return true;
    case VT_R8:
        // The negated range test also refuses NaN, which fails every comparison. The cast below
        // drops the fraction: 2.9 gives 2 and -2.9 gives -2.
        if (!(m_real >= INT32_MIN && m_real <= INT32_MAX)) {
            return false;
        }
        out = static_cast<std::int32_t>(m_real);
        return true;
    case VT_BSTR: {
        std::int32_t value = 0;
        const char* begin = m_text.data();
        const char* end = begin + m_text.size();
        auto [ptr, ec] = std::from_chars(begin, end, value);
        // The whole text must be one decimal number: "12" and "-12" pass, while "12 ", "+12",
        // "1.5", an empty text and a number too large for 32 bits fail.
        if (ec != std::errc() || ptr != end || begin == end) {
            return false;
        }
        out = value;
        return true;
    }
    case VT_EMPTY:
        out = 0;
        return true;
    default:
        return false;
    }
}

bool Variant::ToString(std::string& out) const {
    switch (m_vt) {
    case VT_BSTR:
        out = m_text;
        return true;
    case VT_EMPTY:
        out.clear();
        return true;
    case VT_BOOL:
        out = m_int != 0 ? "True" : "False";
        return true;
    case VT_I2:
    case VT_I4:
    case VT_I1:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_ERROR:
        out = std::to_string(m_int);
        return true;
    case VT_R8:
        // std::to_string writes six decimals, so 1.5 becomes "1.500000".
        out = std::to_string(m_real);
        return true;
    // VT_NULL fails here together with byte arrays and references, unlike VT_EMPTY, which converts
    // to an empty text.
    default:
        return false;
    }
}

bool Variant::operator==(const Variant& other) const {
    // Reals compare by their bits, so that a NaN equals its own copy.
    if (m_vt != other.m_vt || m_int != other.m_int ||
        std::memcmp(&m_real, &other.m_real, sizeof m_real) != 0 || m_text != other.m_text ||
        m_bytes != other.m_bytes) {
        return false;
    }
    // References must be both null or both set; after this test, checking one m_ref is enough
    // before the targets are compared by value.
    if (static_cast<bool>(m_ref) != static_cast<bool>(other.m_ref)) {
        return false;
    }
    return !m_ref || *m_ref == *other.m_ref;
}

// VT_ARRAY and VT_BYREF are flags and pass only in the two combinations listed, not alone or with
// other types.
bool IsSupportedVarType(std::uint16_t vt) {
    switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_I2:
    case VT_I4:
    case VT_R8:
    case VT_BSTR:
    case VT_ERROR:
    case VT_BOOL:
    case VT_I1:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_ARRAY | VT_UI1:
    case VT_BYREF | VT_VARIANT:
    case VT_VARIANT:
        return true;
    default:
        return false;
    }
}

} // namespace tarvo
