#pragma once
// What the three object classes share: fault handling of automation members and the conversions
// between the wire's variants and the link engine's.

#include "automation/Variant.hpp"
#include "link/Variant.hpp"

#include <exception>
#include <kj/async.h>
#include <string>

namespace tarvo::server {

// Members answer refusals as values. Only an unexpected fault escapes: it is traced as
// "exception: %s" (level 1, source = class::member) and reaches the client as DISP_E_EXCEPTION with
// the fault's text, the class's ProgID and its main interface as error information.
[[noreturn]] void ThrowDispException(const char* source, const char* progId, const char* iid,
                                     const std::string& text);

// Runs a member's body; synchronous and asynchronous faults of it become DISP_E_EXCEPTION.
template <typename Body>
kj::Promise<void> Guarded(const char* source, const char* progId, const char* iid, Body&& body) {
    kj::Promise<void> promise = nullptr;
    try {
        promise = body();
    } catch (const std::exception& e) {
        ThrowDispException(source, progId, iid, e.what());
    } catch (const kj::Exception& e) {
        ThrowDispException(source, progId, iid, e.getDescription().cStr());
    }
    return promise.catch_([source, progId, iid](kj::Exception&& e) -> kj::Promise<void> {
        ThrowDispException(source, progId, iid, e.getDescription().cStr());
    });
}

link::CVariant ToLinkVariant(const Variant& value);
Variant FromLinkVariant(const link::CVariant& value);

} // namespace tarvo::server
