// Variants on the wire: what goes out comes back the same, and what does not fit its type is refused.

#include "automation/VariantWire.hpp"

#include "base/Enumerations.hpp"

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>

namespace tarvo {
namespace {

// Sends a variant through the full path: encode, flatten to words, read back, decode. A refused
// decode fails the test and yields an empty variant, so the caller can still compare. For an empty
// input that comparison would pass, and only the check in here reports the failure.
Variant RoundTrip(const Variant& v) {
    capnp::MallocMessageBuilder message;
    EncodeVariant(v, message.initRoot<rpc::Variant>());
    // The reader below works directly on these words without copying them, so they must stay alive
    // until decoding is done.
    auto words = capnp::messageToFlatArray(message);
    capnp::FlatArrayMessageReader reader(words);
    auto decoded = DecodeVariant(reader.getRoot<rpc::Variant>());
    EXPECT_TRUE(decoded.has_value());
    return decoded ? *decoded : Variant();
}

TEST(VariantWireTest, ValuesSurviveTheWire) {
    std::vector<Variant> values{
        Variant(),
        Variant::FromInt(-42),
        Variant::FromBool(true),
        Variant::FromText("RA 0 REV \"A.06.02\""),
        Variant::FromText(std::string("before\0after", 12)), // a text keeps its zero bytes
        Variant::FromBytes(std::string("\x00\x01\xff", 3)),
        Variant::ByRef(Variant::ByRef(Variant::FromBytes(std::string("abc"))))};
    for (const auto& v : values) {
        EXPECT_EQ(RoundTrip(v), v) << "vt " << v.Type();
    }
}

TEST(VariantWireTest, InnermostFollowsEveryReference) {
    Variant v = Variant::ByRef(Variant::ByRef(Variant::FromText("inner")));
    EXPECT_EQ(v.Innermost().Text(), "inner");
    // Innermost gives a reference into the chain, not a copy: assigning through it replaces the
    // text at the bottom, and following Ref twice by hand finds the 5.
    v.Innermost() = Variant::FromInt(5);
    EXPECT_EQ(v.Ref()->Ref()->IntValue(), 5);
}

struct BadCase {
    const char* name;
    // Fills the message with content that DecodeVariant must refuse.
    std::function<void(rpc::Variant::Builder)> build;
};

class VariantRejectTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(VariantRejectTest, IsRefused) {
    capnp::MallocMessageBuilder message;
    GetParam().build(message.initRoot<rpc::Variant>());
    std::string error;
    // A refusal has two parts: no value comes back, and the error text is filled in.
    EXPECT_FALSE(DecodeVariant(message.getRoot<rpc::Variant>().asReader(), &error).has_value());
    EXPECT_FALSE(error.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VariantRejectTest,
    ::testing::Values(BadCase{"UnknownType", [](rpc::Variant::Builder b) { b.setVt(0x0FFF); }},
                      BadCase{"TextClaimsToBeBytes",
                              [](rpc::Variant::Builder b) {
                                  // The type announces a byte array while the value set is a text;
                                  // the two must agree.
                                  b.setVt(VT_ARRAY | VT_UI1);
                                  b.setText("x");
                              }},
                      BadCase{"ByteOutOfRange",
                              [](rpc::Variant::Builder b) {
                                  // An unsigned byte ends at 255, so 300 must be refused rather
                                  // than cut down to 44.
                                  b.setVt(VT_UI1);
                                  b.setInteger(300);
                              }},
                      BadCase{"IntegerWithoutValue", [](rpc::Variant::Builder b) { b.setVt(VT_I4); }},
                      BadCase{"ReferencesTooDeep",
                              [](rpc::Variant::Builder b) {
                                  // Each turn makes b a reference and then steps into its target,
                                  // so the next turn nests one level deeper. Counting from 0
                                  // through kMaxVariantDepth + 1 gives kMaxVariantDepth + 2
                                  // references.
                                  for (int i = 0; i <= kMaxVariantDepth + 1; ++i) {
                                      b.setVt(VT_BYREF | VT_VARIANT);
                                      b = b.initRef();
                                  }
                                  // The chain ends in a valid integer, so its depth is the only
                                  // reason left to refuse it.
                                  b.setVt(VT_I4);
                                  b.setInteger(1);
                              }}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

TEST(VariantConversionTest, ConvertsLikeTheEventDispatchNeeds) {
    std::int32_t n = 0;
    EXPECT_TRUE(Variant::FromText("100").ToInt32(n));
    EXPECT_EQ(n, 100);
    EXPECT_FALSE(Variant::FromText("ten").ToInt32(n));
    EXPECT_EQ(n, 100); // a failed conversion leaves the value
    std::string s;
    EXPECT_TRUE(Variant::FromInt(7).ToString(s));
    EXPECT_EQ(s, "7");
    // A byte array is not taken as text, even when its bytes are printable.
    EXPECT_FALSE(Variant::FromBytes(std::string("x")).ToString(s));
}

TEST(EnumerationTest, OnlyMembersPassValidation) {
    // The valid codes are not one continuous range: 5 is a gap, and so is everything from 7 to 99.
    // A plain check between lowest and highest would let those through, which is why the list
    // below tries 5, 7 and 99 as well as the outer neighbours 0 and 102.
    for (int v : {1, 2, 3, 4, 6, 100, 101}) {
        EXPECT_TRUE(ToTarvoError(v).has_value()) << v;
    }
    for (int v : {0, 5, 7, 99, 102, -1}) {
        EXPECT_FALSE(ToTarvoError(v).has_value()) << v;
    }
    // For the two other enumerations the checks sit on the upper edge: the last member passes and
    // the next number is refused.
    EXPECT_TRUE(ToConfigChangeReason(1).has_value());
    EXPECT_FALSE(ToConfigChangeReason(2).has_value());
    EXPECT_TRUE(ToConnectError(8).has_value());
    EXPECT_FALSE(ToConnectError(9).has_value());
    EXPECT_EQ(TarvoErrorText(teTimeout), "teTimeout");
    EXPECT_EQ(ConnectErrorText(ceMio), "ceMio");
}

} // namespace
} // namespace tarvo
