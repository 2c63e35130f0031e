#pragma once
// An automation variant: a variant type number and the value it announces. Instrument payloads
// cross the boundary as byte arrays (VT_ARRAY | VT_UI1) and texts (VT_BSTR, UTF-8 here); the in/out
// OnData argument is a reference to a variant (VT_BYREF | VT_VARIANT).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

enum VarType : std::uint16_t {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R8 = 5,
    VT_BSTR = 8,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_INT = 22,
    VT_UINT = 23,
    VT_ARRAY = 0x2000,
    VT_BYREF = 0x4000,
};

class Variant {
public:
    Variant() = default;
    Variant(const Variant& other);
    Variant& operator=(const Variant& other);
    Variant(Variant&&) noexcept = default;
    Variant& operator=(Variant&&) noexcept = default;
    ~Variant() = default;

    static Variant FromInt(std::int32_t value);
    static Variant FromBool(bool value);
    static Variant FromText(std::string_view text);
    static Variant FromBytes(std::vector<std::uint8_t> bytes);
    static Variant FromBytes(std::string_view bytes);
    // A VT_BYREF | VT_VARIANT wrapping `inner`.
    static Variant ByRef(Variant inner);

    std::uint16_t Type() const { return m_vt; }
    bool IsEmpty() const { return m_vt == VT_EMPTY; }
    bool IsByteArray() const { return m_vt == (VT_ARRAY | VT_UI1); }
    bool IsText() const { return m_vt == VT_BSTR; }
    bool IsRef() const { return m_vt == (VT_BYREF | VT_VARIANT) || m_vt == VT_VARIANT; }

    std::int64_t IntValue() const { return m_int; }
    double RealValue() const { return m_real; }
    const std::string& Text() const { return m_text; }
    const std::vector<std::uint8_t>& Bytes() const { return m_bytes; }
    std::vector<std::uint8_t>& Bytes() { return m_bytes; }
    // The referenced variant of a reference, or null.
    Variant* Ref() const { return m_ref.get(); }

    // Follows references as long as they are not null and returns the innermost variant.
    Variant& Innermost();

    // Conversions in the spirit of the platform's VariantChangeType: numbers, booleans and texts
    // convert among each other; anything else fails (the out value is left unchanged).
    bool ToInt32(std::int32_t& out) const;
    bool ToString(std::string& out) const;

    void Clear() { *this = Variant(); }

    bool operator==(const Variant& other) const;

    // Construction with an explicit type, for the wire decoder; callers use the factories above.
    static Variant Raw(std::uint16_t vt);
    void SetInt(std::int64_t v) { m_int = v; }
    void SetReal(double v) { m_real = v; }
    void SetText(std::string v) { m_text = std::move(v); }
    void SetBytes(std::vector<std::uint8_t> v) { m_bytes = std::move(v); }
    void SetRef(std::unique_ptr<Variant> v) { m_ref = std::move(v); }

private:
    std::uint16_t m_vt = VT_EMPTY;
    std::int64_t m_int = 0;
    double m_real = 0.0;
    std::string m_text;
    std::vector<std::uint8_t> m_bytes;
    std::unique_ptr<Variant> m_ref;
};

// Whether `vt` is a type number this system carries.
bool IsSupportedVarType(std::uint16_t vt);

} // namespace tarvo
