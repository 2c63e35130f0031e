// Reads and writes that wait inside the server: a read issued before its frame exists is answered by the
// frame when it comes, and the server keeps delivering events meanwhile.

#include "Rig.hpp"
#include "proxy/Tarvo_tlb.hpp"

#include <chrono>
#include <future>
#include <sstream>
#include <thread>

namespace tarvo::test {
namespace {

class LoopWaitTest : public LabSuite<> {
protected:
    void SetUp() override {
        ASSERT_TRUE(s_sim);
        m_instrument = std::make_unique<TTarvoInstrument>();
        m_instrument->ConnectKind = ckNewInstance;
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(m_instrument->Connect("127.0.0.2", ok), S_OK);
        ASSERT_TRUE(ok);
        ITarvoModulePtr module;
        ASSERT_EQ(m_instrument->FindModule("K7730A", module), S_OK);
        ASSERT_TRUE(module);
        ASSERT_EQ(module->FindChannel("LOOP", m_loop), S_OK);
        ASSERT_TRUE(m_loop);
        ASSERT_EQ(m_loop->Open(ok), S_OK);
        ASSERT_TRUE(ok);
    }

    // The socket the instrument gave the open LOOP unit, from the simulator's unit list.
    static std::string LoopSocket() {
        const std::string units = s_sim->Control("lab units");
        const auto at = units.find("LOOP");
        if (at == std::string::npos) {
            return {};
        }
        std::istringstream rest(units.substr(at + 4));
        std::string word;
        while (rest >> word) {
            const auto digits = word.find_first_of("0123456789");
            if (digits != std::string::npos) {
                return word.substr(digits);
            }
        }
        return {};
    }

    std::unique_ptr<TTarvoInstrument> m_instrument;
    ITarvoChannelPtr m_loop;
};

TEST_F(LoopWaitTest, AReadWaitingForAFrameIsAnsweredWhenItComes) {
    const std::string socket = LoopSocket();
    ASSERT_FALSE(socket.empty()) << s_sim->Control("lab units");
    auto read = std::async(std::launch::async, [this] {
        Variant reply;
        VARIANT_BOOL ok = VARIANT_FALSE;
        m_loop->ReadBinary(reply, 20000, ok);
        return std::make_pair(ok != 0, reply);
    });
    // The read is in the server before the frame exists.
    EXPECT_EQ(read.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    ASSERT_TRUE(s_sim->ControlOk("lab rawframe " + socket + " 48490A")) << s_sim->Control("lab units");
    ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto [ok, reply] = read.get();
    ASSERT_TRUE(ok);
    EXPECT_EQ(reply.Bytes(), (std::vector<std::uint8_t>{0x48, 0x49, 0x0A}));

    // The unit's credits are intact: an echo exchange still works.
    VARIANT_BOOL written = VARIANT_FALSE;
    ASSERT_EQ(m_loop->Write("PING", written), S_OK);
    ASSERT_TRUE(written);
    Variant echo;
    VARIANT_BOOL got = VARIANT_FALSE;
    ASSERT_EQ(m_loop->Read(echo, 5000, got), S_OK);
    ASSERT_TRUE(got);
    EXPECT_EQ(echo.Text(), "PING");
}

TEST_F(LoopWaitTest, EventsArriveWhileAReadWaitsThatThenFailsAtItsTimeout) {
    std::promise<TarvoError> event;
    auto eventCame = event.get_future();
    m_instrument->OnError = [&event, done = false](TTarvoInstrument*, TarvoError code) mutable {
        if (!done) {
            done = true;
            event.set_value(code);
        }
    };
    auto read = std::async(std::launch::async, [this] {
        Variant reply;
        VARIANT_BOOL ok = VARIANT_TRUE;
        m_loop->Read(reply, 3000, ok);
        return ok != 0;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(s_sim->ControlOk("lab event 2"));
    ASSERT_EQ(eventCame.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(eventCame.get(), teEventOverflow);
    // The event came while the read was still waiting for its frame.
    EXPECT_EQ(read.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    ASSERT_EQ(read.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_FALSE(read.get());
}

} // namespace
} // namespace tarvo::test
