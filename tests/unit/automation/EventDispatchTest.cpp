// The proxy components' event dispatch (InvokeEvent): which handler gets which parameters.

#include "proxy/Tarvo_tlb.hpp"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

// Gives the tests the dispatch entry that the event sink uses.
template <typename Component> class Dispatching : public Component {
public:
    // Takes the parameters by value, so a test can pass a braced list. What a handler does to them
    // stays in this copy and is lost on return.
    void Invoke(int dispId, std::vector<Variant> params) { this->InvokeEvent(dispId, params); }
    // Passes the caller's own vector on, so a test can look afterwards at what the handler left in
    // it.
    void InvokeRef(int dispId, std::vector<Variant>& params) { this->InvokeEvent(dispId, params); }
};

TEST(EventDispatchTest, InstrumentEventsReachTheirHandlers) {
    Dispatching<TTarvoInstrument> instrument;
    std::vector<std::string> seen;
    instrument.OnError = [&](TTarvoInstrument* sender, TarvoError code) {
        EXPECT_EQ(sender, &instrument);
        seen.push_back("error " + std::to_string(code));
    };
    instrument.OnConfigChange = [&](TTarvoInstrument*, ConfigChangeReason reason, const std::string& id) {
        seen.push_back("change " + std::to_string(reason) + " [" + id + "]");
    };
    // The id picks the event: 1 carries one error code, 2 a reason and a module ID. teTimeout has
    // the value 100, hence "error 100" in the list below.
    instrument.Invoke(1, {Variant::FromInt(teTimeout)});
    instrument.Invoke(2, {Variant::FromInt(crRemovedModule), Variant::FromText("K7730A:DE1")});
    instrument.Invoke(2, {Variant::FromInt(crNewModule), Variant::FromText("")}); // empty module ID
    instrument.Invoke(1, {Variant::FromText("101")});                             // converted
    instrument.Invoke(3, {Variant::FromInt(1)});                                  // unknown id: nothing
    EXPECT_EQ(seen,
              (std::vector<std::string>{"error 100", "change 1 [K7730A:DE1]", "change 0 []", "error 101"}));
}

TEST(EventDispatchTest, MissingParametersRaiseARangeErrorBeforeAnyHandler) {
    Dispatching<TTarvoInstrument> instrument;
    bool called = false;
    instrument.OnConfigChange = [&](TTarvoInstrument*, ConfigChangeReason, const std::string&) {
        called = true;
    };
    // Event 2 needs two parameters and gets one. The reason alone would be valid, so the flag
    // checked next proves that the handler does not run with a partial set.
    EXPECT_THROW(instrument.Invoke(2, {Variant::FromInt(0)}), ERangeError);
    EXPECT_FALSE(called);
}

TEST(EventDispatchTest, UnassignedHandlersAreNotCalled) {
    Dispatching<TTarvoInstrument> instrument;
    // Event 1 carries an error code, yet an empty list does not throw here: with no handler
    // assigned, missing parameters do not matter. The test above assigns one and gets ERangeError.
    EXPECT_NO_THROW(instrument.Invoke(1, {}));
}

TEST(EventDispatchTest, OnDataWorksOnTheInnermostReferencedVariant) {
    Dispatching<TTarvoChannel> channel;
    std::string seen;
    channel.OnData = [&](TTarvoChannel*, Variant& data) {
        // The bytes must be copied out first, since the Clear below empties the same variant.
        seen.assign(data.Bytes().begin(), data.Bytes().end());
        data.Clear();
    };
    // Two references lie around the bytes. The handler is given the variant at the bottom, so its
    // Clear must show through both levels once InvokeRef returns.
    std::vector<Variant> params{Variant::ByRef(Variant::ByRef(Variant::FromBytes(std::string("frame"))))};
    channel.InvokeRef(1, params);
    EXPECT_EQ(seen, "frame");
    // What the handler left is what the server gets back.
    EXPECT_TRUE(params[0].Innermost().IsEmpty());
}

TEST(EventDispatchTest, UnconnectedComponentsDisconnectQuietly) {
    TTarvoChannel channel;
    EXPECT_NO_THROW(channel.Disconnect());
    EXPECT_NO_THROW(channel.Disconnect());
    EXPECT_FALSE(channel.DefaultInterface());
}

TEST(EventDispatchTest, OwnedComponentsGoWithTheirOwner) {
    auto owner = std::make_unique<TComponent>();
    // A plain pointer on purpose: the owner deletes the module, so the test must not delete it or
    // use it after the reset.
    auto* module = new TTarvoModule(owner.get());
    EXPECT_EQ(module->Owner(), owner.get());
    owner.reset(); // deletes the module; a leak or double free shows under the sanitizers
}

} // namespace
} // namespace tarvo
