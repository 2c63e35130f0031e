/*
 * Converts variants to and from their Cap'n Proto form, a type number and a union holding the
 * value. MemberFor ties a type number to one union member, and both directions use it, so they
 * agree on where a value sits. EncodeVariant writes what it is given, while decoding checks the
 * type number first, then that the member fits it and, for integers, that the value fits the
 * type's range. DecodeVariant wraps the recursive Decode and turns exceptions from reading into an
 * ordinary failure.
 */
#include "automation/VariantWire.hpp"

namespace tarvo {

namespace {

enum class Member { Empty, Integer, Real, Boolean, Text, Bytes, Ref };

// Unlisted type numbers count as integers, so Decode must ask IsSupportedVarType before it relies
// on the answer.
Member MemberFor(std::uint16_t vt) {
    switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
        return Member::Empty;
    case VT_R8:
        return Member::Real;
    case VT_BOOL:
        return Member::Boolean;
    case VT_BSTR:
        return Member::Text;
    case VT_ARRAY | VT_UI1:
        return Member::Bytes;
    case VT_BYREF | VT_VARIANT:
    case VT_VARIANT:
        return Member::Ref;
    default:
        return Member::Integer;
    }
}

void Fail(std::string* error, const char* text) {
    if (error != nullptr) {
        *error = text;
    }
}

// One union member serves all integer widths, so the type number sets the limits: 200 is accepted
// for VT_UI1 but refused for VT_I1.
bool InRange(std::uint16_t vt, std::int64_t v) {
    switch (vt) {
    case VT_I1:
        return v >= INT8_MIN && v <= INT8_MAX;
    case VT_UI1:
        return v >= 0 && v <= UINT8_MAX;
    case VT_I2:
        return v >= INT16_MIN && v <= INT16_MAX;
    case VT_UI2:
        return v >= 0 && v <= UINT16_MAX;
    case VT_I4:
    case VT_INT:
    case VT_ERROR:
        return v >= INT32_MIN && v <= INT32_MAX;
    case VT_UI4:
    case VT_UINT:
        return v >= 0 && v <= static_cast<std::int64_t>(UINT32_MAX);
    default:
        return false;
    }
}

} // namespace

void EncodeVariant(const Variant& value, rpc::Variant::Builder out) {
    out.setVt(value.Type());
    switch (MemberFor(value.Type())) {
    case Member::Empty:
        out.setEmpty();
        break;
    case Member::Integer:
        out.setInteger(value.IntValue());
        break;
    case Member::Real:
        out.setReal(value.RealValue());
        break;
    case Member::Boolean:
        out.setBoolean(value.IntValue() != 0);
        break;
    case Member::Text:
        // Cap'n Proto text needs a NUL right after its last character, which std::string
        // guarantees at data()[size()].
        out.setText(capnp::Text::Reader(value.Text().data(), value.Text().size()));
        break;
    case Member::Bytes: {
        const auto& bytes = value.Bytes();
        out.setBytes(kj::arrayPtr(bytes.data(), bytes.size()));
        break;
    }
    case Member::Ref:
        if (value.Ref() != nullptr) {
            EncodeVariant(*value.Ref(), out.initRef());
        } else {
            // The type number is already written, so a null reference travels as a reference type
            // with the empty member, and Decode reads it back as a null reference.
            out.setEmpty();
        }
        break;
    }
}

namespace {

std::optional<Variant> Decode(rpc::Variant::Reader in, int depth, std::string* error) {
    // The outermost variant has depth 0, so eight nested references are accepted and a ninth is
    // refused before its content is read. This bounds the recursion.
    if (depth > kMaxVariantDepth) {
        Fail(error, "variant references nested too deeply");
        return std::nullopt;
    }
    const std::uint16_t vt = in.getVt();
    if (!IsSupportedVarType(vt)) {
        Fail(error, "unsupported variant type");
        return std::nullopt;
    }
    Variant v = Variant::Raw(vt);
    const Member member = MemberFor(vt);
    // A break inside a case leads to the shared mismatch error after the switch; a matching value
    // returns directly.
    switch (in.which()) {
    case rpc::Variant::EMPTY:
        // A reference may be null; every other type must carry its value.
        if (member != Member::Empty && member != Member::Ref) {
            break;
        }
        return v;
    case rpc::Variant::INTEGER:
        if (member != Member::Integer || !InRange(vt, in.getInteger())) {
            break;
        }
        v.SetInt(in.getInteger());
        return v;
    case rpc::Variant::REAL:
        if (member != Member::Real) {
            break;
        }
        v.SetReal(in.getReal());
        return v;
    case rpc::Variant::BOOLEAN:
        if (member != Member::Boolean) {
            break;
        }
        // The same -1 as in FromBool, so that a decoded boolean equals a locally built one in
        // operator==, which compares m_int.
        v.SetInt(in.getBoolean() ? -1 : 0);
        return v;
    case rpc::Variant::TEXT:
        if (member != Member::Text) {
            break;
        }
        // Passing the size keeps NUL characters inside the text.
        v.SetText(std::string(in.getText().cStr(), in.getText().size()));
        return v;
    case rpc::Variant::BYTES: {
        if (member != Member::Bytes) {
            break;
        }
        auto data = in.getBytes();
        v.SetBytes(std::vector<std::uint8_t>(data.begin(), data.end()));
        return v;
    }
    case rpc::Variant::REF: {
        if (member != Member::Ref) {
            break;
        }
        auto inner = Decode(in.getRef(), depth + 1, error);
        if (!inner) {
            // The inner call has already put its reason into error.
            return std::nullopt;
        }
        v.SetRef(std::make_unique<Variant>(std::move(*inner)));
        return v;
    }
    default:
        Fail(error, "unknown variant member");
        return std::nullopt;
    }
    Fail(error, "variant value does not match its type");
    return std::nullopt;
}

} // namespace

std::optional<Variant> DecodeVariant(rpc::Variant::Reader in, std::string* error) {
    // Cap'n Proto validates pointers as they are followed, so the try has to span the whole
    // recursive decode.
    try {
        return Decode(in, 0, error);
    } catch (const kj::Exception& e) {
        // A malformed message (bad pointer, limit exceeded) surfaces as a kj exception while reading.
        Fail(error, "malformed variant");
        return std::nullopt;
    }
}

} // namespace tarvo
