// Byte blocks in bulk through a channel's block stream: proxy in this process, a real TarvoServer,
// and the simulated lab, whose LOOP unit sends every message back so the test sees what arrived.

#include "Rig.hpp"
#include "proxy/Tarvo_tlb.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace tarvo::test {
namespace {

class BlockStreamTest : public LabSuite<> {
protected:
    void SetUp() override {
        ASSERT_TRUE(s_sim);
        m_instrument = std::make_unique<TTarvoInstrument>();
        m_instrument->ConnectKind = ckNewInstance;
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(m_instrument->Connect("127.0.0.2", ok), S_OK);
        ASSERT_TRUE(ok);
        ITarvoModulePtr module;
        ASSERT_EQ(m_instrument->FindModule("K7730A:DE10000001", module), S_OK);
        ASSERT_TRUE(module);
        ASSERT_EQ(module->FindChannel("LOOP", m_loop), S_OK);
        ASSERT_TRUE(m_loop);
        ASSERT_EQ(m_loop->Open(ok), S_OK);
        ASSERT_TRUE(ok);
    }

    // Block i of a run: its own index in the first bytes, so a lost or reordered block shows.
    static std::vector<std::uint8_t> Block(int i, std::size_t size = 4096) {
        std::vector<std::uint8_t> bytes(size);
        for (std::size_t k = 0; k < size; ++k) {
            bytes[k] = static_cast<std::uint8_t>(k * 31 + static_cast<std::size_t>(i));
        }
        bytes[0] = static_cast<std::uint8_t>(i);
        bytes[1] = static_cast<std::uint8_t>(i >> 8);
        return bytes;
    }

    struct Finished {
        VARIANT_BOOL success = VARIANT_FALSE;
        std::int32_t failedBlock = -2;
        std::int32_t acceptedBlocks = -1;
        std::int64_t acceptedBytes = -1;
    };
    static Finished Finish(ITarvoBlockStream& stream) {
        Finished f;
        EXPECT_EQ(stream.Finish(f.success, f.failedBlock, f.acceptedBlocks, f.acceptedBytes), S_OK);
        return f;
    }

    // The next message the instrument sent back, or nothing within the wait.
    std::optional<std::vector<std::uint8_t>> Echo(int waitMs = 5000) {
        Variant reply;
        VARIANT_BOOL ok = VARIANT_FALSE;
        EXPECT_EQ(m_loop->ReadBinary(reply, waitMs, ok), S_OK);
        if (!ok) {
            return std::nullopt;
        }
        return reply.Bytes();
    }

    std::unique_ptr<TTarvoInstrument> m_instrument;
    ITarvoChannelPtr m_loop;
};

TEST_F(BlockStreamTest, ManyBlocksArriveWholeAndInOrder) {
    ITarvoBlockStreamPtr stream;
    ASSERT_EQ(m_loop->OpenBlockStream(stream), S_OK);
    ASSERT_TRUE(stream);
    constexpr int kBlocks = 200; // many times the flow-control window on either side
    for (int i = 0; i < kBlocks; ++i) {
        const auto block = Block(i, i == kBlocks - 1 ? 17 : 4096);
        ASSERT_EQ(stream->WriteBlock(block.data(), block.size()), S_OK) << "block " << i;
    }
    const Finished f = Finish(*stream);
    EXPECT_TRUE(f.success);
    EXPECT_EQ(f.failedBlock, -1);
    EXPECT_EQ(f.acceptedBlocks, kBlocks);
    EXPECT_EQ(f.acceptedBytes, (kBlocks - 1) * 4096 + 17);
    for (int i = 0; i < kBlocks; ++i) {
        const auto echo = Echo();
        ASSERT_TRUE(echo) << "block " << i << " did not arrive";
        ASSERT_EQ(*echo, Block(i, i == kBlocks - 1 ? 17 : 4096)) << "block " << i;
    }
    EXPECT_FALSE(Echo(300));
}

TEST_F(BlockStreamTest, ARefusedBlockIsReportedAndNothingAfterItReachesTheInstrument) {
    ITarvoBlockStreamPtr stream;
    ASSERT_EQ(m_loop->OpenBlockStream(stream), S_OK);
    // Block 5 is one byte longer than the unit's input buffer, which WriteBinary refuses; the
    // channel itself stays usable, so anything after it would go through if it were not dropped.
    for (int i = 0; i < 12; ++i) {
        const auto block = Block(i, i == 5 ? 4097 : 4096);
        ASSERT_EQ(stream->WriteBlock(block.data(), block.size()), S_OK);
    }
    Finished f = Finish(*stream);
    EXPECT_FALSE(f.success);
    EXPECT_EQ(f.failedBlock, 5);
    EXPECT_EQ(f.acceptedBlocks, 5);
    EXPECT_EQ(f.acceptedBytes, 5 * 4096);
    for (int i = 0; i < 5; ++i) {
        const auto echo = Echo();
        ASSERT_TRUE(echo);
        EXPECT_EQ(*echo, Block(i));
    }
    EXPECT_FALSE(Echo(500)) << "a block after the refused one reached the instrument";

    // A stopped stream stays stopped; a new stream on the same channel works.
    const auto late = Block(99);
    ASSERT_EQ(stream->WriteBlock(late.data(), late.size()), S_OK);
    f = Finish(*stream);
    EXPECT_EQ(f.failedBlock, 5);
    EXPECT_EQ(f.acceptedBlocks, 5);
    ITarvoBlockStreamPtr fresh;
    ASSERT_EQ(m_loop->OpenBlockStream(fresh), S_OK);
    ASSERT_EQ(fresh->WriteBlock(late.data(), late.size()), S_OK);
    EXPECT_TRUE(Finish(*fresh).success);
    const auto echo = Echo();
    ASSERT_TRUE(echo);
    EXPECT_EQ(*echo, late);
}

TEST_F(BlockStreamTest, AnswersAskedForOnTheWayCountFromTheStartAndTellWhenTheyCome) {
    ITarvoBlockStreamPtr stream;
    ASSERT_EQ(m_loop->OpenBlockStream(stream), S_OK);
    std::mutex mutex;
    std::condition_variable told;
    int news = 0;
    stream->SetNews([&] {
        std::lock_guard lock(mutex);
        ++news;
        told.notify_all();
    });
    bool ready = true;
    Finished f;
    ASSERT_EQ(stream->TakeAnswer(ready, f.success, f.failedBlock, f.acceptedBlocks, f.acceptedBytes), S_OK);
    EXPECT_FALSE(ready) << "an answer before any was asked for";
    // Two requests with blocks between and after them: nobody waits, and the latest answer covers
    // every block written before its request. Block 25 is refused (one byte longer than the buffer).
    struct Expected {
        int Blocks;
        bool Success;
        std::int32_t FailedBlock;
        std::int32_t AcceptedBlocks;
    };
    const Expected steps[] = {{20, true, -1, 20}, {10, false, 25, 25}};
    int written = 0;
    for (const Expected& step : steps) {
        for (int i = 0; i < step.Blocks; ++i, ++written) {
            const auto block = Block(written, written == 25 ? 4097 : 4096);
            ASSERT_EQ(stream->WriteBlock(block.data(), block.size()), S_OK);
        }
        ASSERT_EQ(stream->RequestAnswer(), S_OK);
        ready = false;
        for (int wait = 0; wait < 500 && !ready; ++wait) {
            {
                std::unique_lock lock(mutex);
                told.wait_for(lock, std::chrono::milliseconds(20), [&] { return news > 0; });
                news = 0;
            }
            ASSERT_EQ(stream->TakeAnswer(ready, f.success, f.failedBlock, f.acceptedBlocks, f.acceptedBytes),
                      S_OK);
        }
        ASSERT_TRUE(ready) << "no answer after " << written << " blocks";
        EXPECT_EQ(f.success != VARIANT_FALSE, step.Success);
        EXPECT_EQ(f.failedBlock, step.FailedBlock);
        EXPECT_EQ(f.acceptedBlocks, step.AcceptedBlocks);
        EXPECT_EQ(f.acceptedBytes, step.AcceptedBlocks * 4096);
    }
    for (int i = 0; i < 25; ++i) {
        const auto echo = Echo();
        ASSERT_TRUE(echo) << "block " << i << " did not arrive";
        EXPECT_EQ(*echo, Block(i));
    }
    EXPECT_FALSE(Echo(300)) << "a block after the refused one reached the instrument";
    stream->SetNews({});
}

TEST_F(BlockStreamTest, AClosedChannelRefusesTheFirstBlock) {
    ITarvoBlockStreamPtr stream;
    ASSERT_EQ(m_loop->OpenBlockStream(stream), S_OK);
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(m_loop->Close(ok), S_OK);
    const auto block = Block(0);
    ASSERT_EQ(stream->WriteBlock(block.data(), block.size()), S_OK);
    const Finished f = Finish(*stream);
    EXPECT_FALSE(f.success);
    EXPECT_EQ(f.failedBlock, 0);
    EXPECT_EQ(f.acceptedBlocks, 0);
}

} // namespace
} // namespace tarvo::test
