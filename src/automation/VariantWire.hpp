#pragma once
// Moving variants across the socket pair. Decoding is strict: a type number this system does not
// carry, a union member that does not fit the type number, or a reference chain deeper than
// kMaxVariantDepth is refused (the caller turns that into a failed call, never a crash).

#include "automation/Variant.hpp"
#include "tarvo.capnp.h"

#include <optional>
#include <string>

namespace tarvo {

constexpr int kMaxVariantDepth = 8;

void EncodeVariant(const Variant& value, rpc::Variant::Builder out);
// The decoded variant, or nothing with the reason in `error`.
std::optional<Variant> DecodeVariant(rpc::Variant::Reader in, std::string* error = nullptr);

} // namespace tarvo
