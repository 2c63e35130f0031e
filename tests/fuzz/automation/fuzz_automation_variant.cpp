// Untrusted bytes where a variant or a registry command line is expected: decoding must refuse or
// accept, never crash, hang or exceed the reader limits.

#include "automation/Broker.hpp"
#include "automation/ClassRegistry.hpp"
#include "automation/VariantWire.hpp"

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <cstdint>
#include <cstring>
#include <kj/exception.h>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // First byte picks the target.
    const std::uint8_t mode = data[0] % 3;
    ++data;
    --size;
    if (mode == 2) {
        const std::string command(reinterpret_cast<const char*>(data), size);
        auto args = tarvo::ClassRegistry::SplitCommand(command);
        (void)args;
        (void)tarvo::ClassRegistry::ServerCommand(command);
        return 0;
    }
    // A message as it would arrive on the socket pair (mode 0: segment table included; mode 1: a bare
    // single segment), read with the limits every connection uses.
    std::vector<capnp::word> words((size + sizeof(capnp::word) - 1) / sizeof(capnp::word) + 1);
    std::memcpy(words.data(), data, size);
    try {
        kj::ArrayPtr<const capnp::word> array(words.data(), words.size());
        if (mode == 0) {
            capnp::FlatArrayMessageReader reader(array, tarvo::broker::ReaderLimits());
            auto decoded = tarvo::DecodeVariant(reader.getRoot<tarvo::rpc::Variant>());
            if (decoded) {
                // What is accepted must go out again unchanged.
                capnp::MallocMessageBuilder builder;
                tarvo::EncodeVariant(*decoded, builder.initRoot<tarvo::rpc::Variant>());
                auto again = tarvo::DecodeVariant(builder.getRoot<tarvo::rpc::Variant>().asReader());
                if (!again || !(*again == *decoded)) {
                    __builtin_trap();
                }
            }
        } else {
            kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>> segments(&array, 1);
            capnp::SegmentArrayMessageReader reader(segments, tarvo::broker::ReaderLimits());
            (void)tarvo::DecodeVariant(reader.getRoot<tarvo::rpc::Variant>());
        }
    } catch (const kj::Exception&) {
        // A malformed message is refused by the reader: the connection would end here.
    }
    return 0;
}
