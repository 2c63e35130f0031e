// Drives the simulated instrument's receive path with arbitrary host bytes: framing, redcard search,
// directory and open requests, triggers, commands, loader data. It must never crash or stall.
#include "simulator/Scenario.hpp"
#include "simulator/SimInstrument.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

const char* const kScenario = R"({"instruments": [
  {"name": "f", "lan": {"address": "127.0.0.2"},
   "modules": [{"name": "K7730A", "serial": "M1", "target": "LC"},
               {"name": "K1311B", "serial": "M2", "system": "resident",
                "units": [{"name": "IN", "out": [1, 64], "in": [2, 64]}, {"name": "LD", "out": [1, 16], "in": [2, 256]},
                          {"name": "LOOP", "out": [1, 32], "in": [1, 32]}]}],
   "slaves": [{"name": "G4212A", "serial": "C1"}],
   "controlModule": {"product": "G1500A"},
   "timings": {"transferMs": 0, "canTransferMs": 0}}]})";

tarvo::sim::InstrumentSpec Spec() {
    std::string error;
    auto scenario = tarvo::sim::ParseScenario(kScenario, error);
    return scenario->instruments.front();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const tarvo::sim::InstrumentSpec spec = Spec();
    tarvo::sim::SimInstrument instrument(spec);
    instrument.LinkStarted();
    // Most inputs start linked, so that the fuzzer spends its time behind the redcard.
    if (size > 0 && (data[0] & 1) != 0) {
        static const uint8_t request[] = {0x00, 0x06, 0xFF, 0xFF, 0xFF, 0xFF};
        instrument.Receive(request, sizeof(request));
    }
    // Feed in chunks whose size the input chooses, with timers run in between.
    size_t at = size > 0 ? 1 : 0;
    const size_t chunk = size > 1 ? 1 + data[0] % 97 : 1;
    auto now = tarvo::sim::SimInstrument::Clock::now();
    while (at < size) {
        const size_t n = std::min(chunk, size - at);
        instrument.Receive(data + at, n);
        at += n;
        now += std::chrono::milliseconds(100);
        instrument.Tick(now);
        instrument.Outgoing().clear();
    }
    return 0;
}
