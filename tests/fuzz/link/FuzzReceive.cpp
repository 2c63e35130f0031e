// Everything an instrument sends is untrusted: this drives the whole receive path with arbitrary bytes.
//
// Input: [redcard-phase length][chunk size][bytes...]. The first bytes go through the redcard search as
// during the opening; the rest is received in chunks, taken as frames and dispatched. What dispatch put into
// the fixed units is then consumed as the connection's threads would: CfgIO replies by the directory reads
// (module and unit descriptors, open-socket list), EvtIO by the event handling, OpnIO by the open thread's
// reply matching against two pending units.
#include "link/CuDesc.hpp"
#include "link/CuIO.hpp"
#include "link/InstrThreads.hpp"
#include "link/Module.hpp"
#include "link/TarvoInstr.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

using namespace tarvo::link;

namespace {
void TakeAll(CTarvoInstr& instr) {
    // A taken frame always consumes input, so this loop ends.
    while (instr.HasMessage()) {
        instr.DispatchMsg(instr.TakeMessage());
    }
}

std::vector<std::vector<std::uint8_t>> Drain(CCuIO* unit) {
    std::vector<std::vector<std::uint8_t>> frames;
    std::vector<std::uint8_t> buffer(LINK_BUFFER_SIZE + 1);
    for (;;) {
        int size = static_cast<int>(buffer.size());
        if (unit->Read(buffer.data(), size, 0) != 0) {
            return frames;
        }
        frames.emplace_back(buffer.begin(), buffer.begin() + size);
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    size_t redcardPhase = data[0];
    size_t chunk = static_cast<size_t>(data[1]) * 8 + 1;
    data += 2;
    size -= 2;
    redcardPhase = redcardPhase < size ? redcardPhase : size;

    CTarvoInstr instr;
    instr.SetOpen(true);
    instr.CreateFixedUnits();
    // Redcard phase, byte by byte.
    bool redcard = false;
    for (size_t i = 0; i < redcardPhase && !redcard; ++i) {
        instr.InjectReceived(data + i, 1);
        if (instr.FindRedcard()) {
            PFrame frame = instr.TakeMessage();
            instr.HandleRedcard(*frame);
            redcard = true;
        }
    }
    if (!redcard) {
        static const std::uint8_t kRedcard[] = {0x00, 0x0C, 0xFF, 0xFF, 0xFF, 0xFF,
                                                0x00, 0x05, 0x00, 0x06, 0x00, 0x07};
        instr.HandleRedcard(TFrame(kRedcard, kRedcard + sizeof(kRedcard)));
    }
    instr.ResetReceiveBuffer();
    for (size_t pos = redcardPhase; pos < size; pos += chunk) {
        size_t n = size - pos < chunk ? size - pos : chunk;
        size_t done = 0;
        while (done < n) {
            int taken = instr.InjectReceived(data + pos + done, static_cast<int>(n - done));
            done += static_cast<size_t>(taken);
            TakeAll(instr);
            if (taken == 0) {
                break;
            }
        }
    }

    // Nothing more will arrive: reads and trigger waits on the fixed units end when their queues run dry.
    instr.GetCfgIO()->Abandon();
    instr.GetEvtIO()->Abandon();
    instr.GetOpnIO()->Abandon();

    TModuleTable table;
    if (instr.ReadModules(table) == 0) {
        for (auto& module : table) {
            instr.GetModCuDesc(module.get());
        }
    }
    std::vector<int> sockets;
    instr.ReadOpenSockets(sockets);

    {
        TTarvoEvent events(&instr, instr.GetEvtIO(), nullptr);
        for (const auto& frame : Drain(instr.GetEvtIO())) {
            if (frame.size() >= 7 && frame[5] == 0 && frame[6] == 5) {
                continue; // a configuration change re-reads the directory, covered above
            }
            events.HandleFrame(frame.data(), static_cast<int>(frame.size()));
        }
    }

    instr.SetOpen(true);
    {
        TTarvoOpen opener(&instr);
        std::vector<std::unique_ptr<CCuIO>> units;
        for (auto& module : table) {
            for (int i = 0; i < module->GetCuCount() && units.size() < 2; ++i) {
                units.push_back(std::make_unique<CCuIO>(module->GetCuDesc(i)));
            }
        }
        if (units.empty()) {
            auto desc = std::make_shared<CCuDesc>(&instr, nullptr);
            static const std::uint8_t kDesc[] = {0x09, 'M', 0, 'S', 0, 'U', 0, 1, 0x08, 0x00, 1, 0x08, 0x00};
            desc->Parse(kDesc, sizeof(kDesc));
            units.push_back(std::make_unique<CCuIO>(desc));
        }
        for (auto& unit : units) {
            unit->GetDesc().MutableRaw()[0] = 0x09;
            opener.AddPending(unit.get());
        }
        for (const auto& frame : Drain(instr.GetOpnIO())) {
            opener.HandleFrame(frame.data(), static_cast<int>(frame.size()));
        }
        for (auto& unit : units) {
            opener.RemovePending(unit.get());
            unit->CloseSocket(true);
        }
    }
    return 0;
}
