// Write credits of a unit: what a socket brings, what a trigger adds.
#include "link/CuDesc.hpp"
#include "link/CuIO.hpp"
#include "link/TarvoInstr.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <thread>

using namespace tarvo::link;

namespace {

std::shared_ptr<CCuDesc> Desc(CTarvoInstr* instr, int inCount) {
    const std::uint8_t raw[] = {
        0x04, 'M', 0, 'S', 0, 'U', 0, 2, 0x01, 0x00, static_cast<std::uint8_t>(inCount), 0x00, 0x40};
    auto desc = std::make_shared<CCuDesc>(instr, nullptr);
    EXPECT_TRUE(desc->Parse(raw, sizeof(raw)));
    return desc;
}

// The connection is marked open without a transport: writes take their credits and, with no writer
// thread to hand the frame to, return at once.
class Credits : public ::testing::Test {
protected:
    void SetUp() override { instr.SetOpen(true); }
    void TearDown() override { instr.SetOpen(false); }
    CTarvoInstr instr;
};

TEST_F(Credits, ATriggerOfFiveLetsTheWaitingWriteAndFourMoreGo) {
    CCuIO unit(Desc(&instr, 1));
    unit.SetSocket(0x200);
    const std::uint8_t byte = 'x';
    EXPECT_EQ(unit.Write(&byte, 1), 0); // the credit the socket brought
    EXPECT_EQ(unit.GetWriteCredits(), 0);
    unit.AddTrigger(5);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(unit.Write(&byte, 1), 0) << i;
    }
    EXPECT_EQ(unit.GetWriteCredits(), 0);
    EXPECT_EQ(unit.GetTriggerCount(), 0);
}

TEST_F(Credits, UnitWithoutInputBuffersGetsNoCreditWithItsSocket) {
    CCuIO unit(Desc(&instr, 0));
    unit.SetSocket(0x201);
    EXPECT_EQ(unit.GetWriteCredits(), 0);
}

TEST_F(Credits, UnusableUnitRefusesAtOnce) {
    CCuIO unit(Desc(&instr, 1));
    const std::uint8_t byte = 'x';
    EXPECT_EQ(unit.Write(&byte, 1), 1); // no socket yet
    unit.SetSocket(0x202);
    instr.SetOpen(false);
    EXPECT_EQ(unit.Write(&byte, 1), 1);
}

TEST_F(Credits, ReadThatFoundTheConnectionClosedEndsWhenTheUnitIsAbandoned) {
    // A directory re-read that passed its checks just before a close: the close abandons the unit and
    // must not have to wait out the re-read's 30 s.
    CCuIO unit(Desc(&instr, 1));
    unit.SetSocket(0x205);
    instr.SetOpen(false);
    auto read = std::async(std::launch::async, [&] {
        std::uint8_t buffer[16];
        int size = sizeof(buffer);
        return unit.Read(buffer, size, CTarvoInstr::DIRECTORY_WAIT);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    unit.Abandon();
    ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(read.get(), 1);
}

TEST_F(Credits, ReadOfAFrameLongerThanTheBufferKeepsSizeMinusOneAndATerminator) {
    CCuIO unit(Desc(&instr, 1));
    unit.SetSocket(0x203);
    const std::uint8_t payload[] = {'a', 'b', 'c', 'd', 'e', 'f'};
    unit.Deliver(MakeFrame(0x203, payload, sizeof(payload)));
    std::uint8_t buffer[8];
    int size = sizeof(buffer);
    ASSERT_EQ(unit.Read(buffer, size, 0), 0);
    EXPECT_EQ(size, 7);
    EXPECT_EQ(buffer[6], 'c');
    EXPECT_EQ(buffer[7], 0);
}

TEST_F(Credits, ClosingAUnitDropsItsWaitingFrames) {
    CCuIO unit(Desc(&instr, 1));
    unit.SetSocket(0x204);
    const std::uint8_t payload[] = {'a'};
    unit.Deliver(MakeFrame(0x204, payload, 1));
    unit.Deliver(MakeFrame(0x204, payload, 1));
    EXPECT_EQ(unit.CloseSocket(true), 0);
    EXPECT_EQ(unit.GetQueuedCount(), 0);
    EXPECT_FALSE(unit.IsOpen());
    EXPECT_EQ(unit.GetSocket(), SOCKET_NONE);
}

// A channel's reading thread waits for frames without end and is woken to stop. The wake ends the
// wakeable wait under way, or the next one if it came first, and leaves plain reads as they are.
struct WakeCase {
    bool open;      // the connection is open (else the unit is unusable and the read only waits)
    bool wakeFirst; // the wake comes before the read begins
};

class ReaderWake : public Credits, public ::testing::WithParamInterface<WakeCase> {};

TEST_P(ReaderWake, EndsTheWakeableReadAndNoPlainOne) {
    const WakeCase c = GetParam();
    CCuIO unit(Desc(&instr, 1));
    unit.SetSocket(0x206);
    instr.SetOpen(c.open);
    std::uint8_t buffer[16];
    int size = sizeof(buffer);
    if (c.wakeFirst) {
        unit.WakeReader();
        EXPECT_EQ(unit.Read(buffer, size, 0), 1); // a plain read's time-out, the wake left for the reader
    }
    std::atomic<bool> reading{false};
    auto read = std::async(std::launch::async, [&] {
        int n = sizeof(buffer);
        reading = true;
        return unit.Receive(buffer, n, INFINITE_WAIT, true);
    });
    if (!c.wakeFirst) {
        while (!reading.load()) {
            std::this_thread::yield();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50)); // let the read reach its wait
        unit.WakeReader();
    }
    ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(read.get(), c.open ? LinkResult::Timeout : LinkResult::Unusable);
    if (c.open) {
        const std::uint8_t payload[] = {'a'};
        unit.Deliver(MakeFrame(0x206, payload, 1));
        size = sizeof(buffer);
        EXPECT_EQ(unit.Read(buffer, size, 0), 0); // frames still reach the reads after a wake
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ReaderWake,
                         ::testing::Values(WakeCase{true, false}, WakeCase{true, true},
                                           WakeCase{false, false}, WakeCase{false, true}));

} // namespace
