/*
 * Turns member faults into one KJ exception format and copies variants to and from the link
 * engine's type. Guarded calls the thrower for both synchronous and asynchronous faults. The
 * converters keep no state and pick the payload by type tag.
 */
#include "server/Automation.hpp"

#include "base/HResult.hpp"
#include "server/ServerTrace.hpp"

#include <kj/exception.h>

namespace tarvo::server {

void ThrowDispException(const char* source, const char* progId, const char* iid, const std::string& text) {
    Trace(1, source, "exception: %s", text.c_str());
    // kj::Exception has no HRESULT field, so the code travels in the description, starting
    // "hr=0x80020009".
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "hr=0x%08X", static_cast<unsigned>(DISP_E_EXCEPTION));
    const std::string description = std::string(prefix) + " source=" + progId + " iid=" + iid + ": " + text;
    kj::throwFatalException(
        kj::Exception(kj::Exception::Type::FAILED, __FILE__, __LINE__, kj::heapString(description.c_str())));
}

link::CVariant ToLinkVariant(const Variant& value) {
    link::CVariant out;
    // The tag is copied even when no branch below fills a payload.
    out.vt = value.Type();
    if (value.IsByteArray()) {
        out.array = value.Bytes();
    } else if (value.IsText()) {
        out.text = value.Text();
    } else if (value.Type() == VT_UI1) {
        out.byteValue = static_cast<std::uint8_t>(value.IntValue());
    }
    return out;
}

Variant FromLinkVariant(const link::CVariant& value) {
    if (value.vt == link::VT_BSTR) {
        return Variant::FromText(value.text);
    }
    if (value.vt == (link::VT_ARRAY | link::VT_UI1)) {
        // An array tag without data becomes an empty byte array.
        return Variant::FromBytes(value.array.value_or(std::vector<std::uint8_t>()));
    }
    if (value.vt == link::VT_UI1) {
        Variant v = Variant::Raw(VT_UI1);
        v.SetInt(value.byteValue);
        return v;
    }
    // Other tags are dropped, giving a default Variant.
    return Variant();
}

} // namespace tarvo::server
