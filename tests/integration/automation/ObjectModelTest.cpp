// The automation objects end to end: proxy components in this process, a real TarvoServer process
// per instrument object, and the simulated lab on the other side.

#include "Rig.hpp"
#include "proxy/Tarvo_tlb.hpp"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

namespace tarvo::test {
namespace {

// Drives the proxy objects against a server process and the simulated lab and checks what a client
// program sees: lookups, exchanges of text and bytes, events, and what still works after
// disconnects and releases. The fixture prepares an instrument object but does not connect it, so
// that a test can set its timeout, trace file or address first; ConnectLab then connects, and
// Channel goes from instrument to module to channel. Commands sent through s_sim provoke events,
// module changes and silence. Handlers run on another thread than the test body, so their results
// travel through EventLog, atomics and promises. The simulator outlives a single test, so a test
// that changes the lab puts it back.
class ObjectModelTest : public LabSuite<> {
protected:
    void SetUp() override {
        ASSERT_TRUE(s_sim);
        m_instrument = std::make_unique<TTarvoInstrument>();
        m_instrument->ConnectKind = ckNewInstance;
    }

    // A refused connection is still S_OK, with ok false, so only a failing call is recorded here
    // and the caller decides what false means. The COM300 test relies on this to retry without
    // recording a failure for a refused attempt.
    bool ConnectLab(const std::string& address = "127.0.0.2") {
        VARIANT_BOOL ok = VARIANT_FALSE;
        EXPECT_EQ(m_instrument->Connect(address, ok), S_OK);
        return ok != 0;
    }

    // Null when the module or the unit is not found, so callers assert on the result before using
    // it. The module may be given with or without its serial. Two calls for the same unit give
    // separate channel objects, which the tests with several channels on LOOP depend on.
    ITarvoChannelPtr Channel(const std::string& module, const std::string& unit) {
        ITarvoModulePtr m;
        EXPECT_EQ(m_instrument->FindModule(module, m), S_OK);
        if (!m) {
            return nullptr;
        }
        ITarvoChannelPtr c;
        EXPECT_EQ(m->FindChannel(unit, c), S_OK);
        return c;
    }

    // Held by pointer so that a test can destroy the object halfway through with reset() and watch
    // what outlives it.
    std::unique_ptr<TTarvoInstrument> m_instrument;
};

TEST_F(ObjectModelTest, ListsModulesAndExchangesACommandOverLan) {
    ASSERT_TRUE(ConnectLab());
    std::int32_t count = 0;
    ASSERT_EQ(m_instrument->get_NumModules(count), S_OK);
    EXPECT_EQ(count, 2);
    std::string id;
    EXPECT_EQ(m_instrument->GetModuleID(0, id), S_OK);
    EXPECT_EQ(id, "K7730A:DE10000001");
    std::string address;
    m_instrument->get_Address(address);
    EXPECT_EQ(address, "127.0.0.2");

    // The name alone is enough to find the module, and the unit is found although it is written in
    // lower case here.
    auto channel = Channel("K7730A", "in");
    ASSERT_TRUE(channel);
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(channel->Open(ok), S_OK);
    ASSERT_TRUE(ok);
    ASSERT_EQ(channel->Write("REV?", ok), S_OK);
    ASSERT_TRUE(ok);
    Variant reply;
    ASSERT_EQ(channel->Read(reply, 5000, ok), S_OK);
    ASSERT_TRUE(ok);
    EXPECT_EQ(reply.Type(), VT_BSTR);
    EXPECT_EQ(reply.Text(), "RA 0 REV \"A.06.02\"");
    EXPECT_EQ(channel->Close(ok), S_OK);
    EXPECT_TRUE(ok);

    ASSERT_EQ(m_instrument->Disconnect(ok), S_OK);
    EXPECT_TRUE(ok);
    // count still holds the 2 from above, so a 0 shows that the disconnected object really wrote
    // an answer.
    m_instrument->get_NumModules(count);
    EXPECT_EQ(count, 0);
}

TEST_F(ObjectModelTest, ConnectsOverTheSerialLine) {
    // The port name is taken in lower case too. A different module at index 0 than over LAN shows
    // that the serial instrument answered.
    ASSERT_TRUE(ConnectLab("com3"));
    std::string id;
    m_instrument->GetModuleID(0, id);
    EXPECT_EQ(id, "K1600A:JP40000001");
}

TEST_F(ObjectModelTest, AnyComNumberAboveZeroIsASerialPort) {
    // The simulated line answers as COM300 too; the server inherits the map when it starts.
    const std::string saved = std::getenv("TARVO_SERIAL_MAP");
    // Takes the device out of an entry of the form NAME=device. With COM3=/dev/x the equals sign
    // is at index 4, so the text from index 5 on, /dev/x, is put behind the new port name.
    const std::string device = saved.substr(saved.find('=') + 1);
    ::setenv("TARVO_SERIAL_MAP", ("COM300=" + device).c_str(), 1);
    // The server of an earlier test may still hold the line while it ends.
    const bool connected = WaitFor([&] { return ConnectLab("com300"); });
    ::setenv("TARVO_SERIAL_MAP", saved.c_str(), 1);
    // Asserted only after the map is restored: a failing ASSERT returns from the test at once and
    // would leave COM300 in the environment for the tests that follow.
    ASSERT_TRUE(connected);
    std::string id;
    EXPECT_EQ(m_instrument->GetModuleID(0, id), S_OK);
    EXPECT_EQ(id, "K1600A:JP40000001");
}

TEST_F(ObjectModelTest, BytesGoOutAndComeBackAsByteArrays) {
    ASSERT_TRUE(ConnectLab());
    auto channel = Channel("K7730A:DE10000001", "LOOP");
    ASSERT_TRUE(channel);
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(channel->Open(ok), S_OK);
    ASSERT_TRUE(ok);
    std::int32_t size = 0;
    channel->get_InBufferSize(size);
    ASSERT_EQ(size, 4096);
    std::vector<std::uint8_t> bytes(4096);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The index times 7, cut to a byte: 36 gives 252, 37 gives 259 and so 3. Since 7 and 256
        // share no factor, every byte value occurs in each run of 256, and the 4096 bytes fill the
        // unit's input buffer exactly.
        bytes[i] = static_cast<std::uint8_t>(i * 7);
    }
    bytes[10] = 0; // a byte read keeps what follows a zero
    ASSERT_EQ(channel->WriteBinary(Variant::FromBytes(bytes), ok), S_OK);
    ASSERT_TRUE(ok);
    Variant reply;
    ASSERT_EQ(channel->ReadBinary(reply, 5000, ok), S_OK);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(reply.IsByteArray());
    EXPECT_EQ(reply.Bytes(), bytes);

    // Not a byte array: refused as a value, not as a fault.
    ASSERT_EQ(channel->WriteBinary(Variant::FromInt(17), ok), S_OK);
    EXPECT_FALSE(ok);
}

struct ConnectCase {
    const char* address;
    // Code 1 goes with success: the test expects ok to be true for it and false for the other
    // codes.
    std::int32_t errorCode;
    const char* cause; // what Info must contain; empty: Info is empty
};

// Takes the instrument object from ObjectModelTest's SetUp and adds the address as parameter. The
// TEST_F bodies are classes of their own and are not inherited, so only the TEST_P below runs once
// per address.
class ConnectErrorTest : public ObjectModelTest, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(ConnectErrorTest, RefusedConnectionsAreValuesWithTheirConnectError) {
    // The second interface has a Connect that also returns a code and a text, which the
    // component's own Connect does not. The start values are chosen to show an unwritten result: 0
    // is the code of no case, and "x" is neither empty nor one of the causes.
    auto second = m_instrument->GetDefaultInterface()->QueryInstrument2();
    std::int32_t code = 0;
    std::string info = "x";
    VARIANT_BOOL ok = VARIANT_TRUE;
    ASSERT_EQ(second->Connect(GetParam().address, code, info, ok), S_OK);
    EXPECT_EQ(code, GetParam().errorCode);
    EXPECT_EQ(ok != 0, GetParam().errorCode == 1);
    // A refusal names its cause, so that a client can tell the operator why.
    if (*GetParam().cause == '\0') {
        EXPECT_EQ(info, "");
    } else {
        EXPECT_NE(info.find(GetParam().cause), std::string::npos) << info;
    }
}

INSTANTIATE_TEST_SUITE_P(Addresses, ConnectErrorTest,
                         ::testing::Values(ConnectCase{"127.0.0.2", 1, ""},
                                           ConnectCase{"COM", 2, "host name COM does not resolve"},
                                           ConnectCase{"COMX", 2, "host name COMX does not resolve"},
                                           ConnectCase{"127.0.0.9", 4,
                                                       "connection refused by 127.0.0.9 port"}),
                         [](const auto& caseInfo) {
                             std::string name = caseInfo.param.address;
                             for (char& c : name) {
                                 c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name;
                         });

// Four channel objects on the same unit share one instrument connection while four threads
// exchange 25 messages each. Every text carries its thread and message number, so an answer handed
// to the wrong caller differs from what was sent.
TEST_F(ObjectModelTest, CallsFromManyThreadsEachGetTheirOwnAnswers) {
    ASSERT_TRUE(ConnectLab());
    constexpr int kThreads = 4;
    std::vector<ITarvoChannelPtr> channels;
    for (int t = 0; t < kThreads; ++t) {
        channels.push_back(Channel("K7730A", "LOOP"));
        ASSERT_TRUE(channels.back());
        VARIANT_BOOL ok = VARIANT_FALSE;
        channels.back()->Open(ok);
        ASSERT_TRUE(ok);
    }
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                const std::string text = "thread " + std::to_string(t) + " message " + std::to_string(i);
                VARIANT_BOOL ok = VARIANT_FALSE;
                Variant reply;
                channels[t]->Write(text, ok);
                channels[t]->Read(reply, 5000, ok);
                // The ok of Write is overwritten by Read, but a message that was not sent has no
                // echo, so it still counts here as a mismatch. The threads only count; the verdict
                // is given after the join.
                if (!ok || reply.Text() != text) {
                    ++mismatches;
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(ObjectModelTest, TimeoutIsTakenOnlyWhenDisconnectedAndAtLeastThree) {
    std::int32_t t = 0;
    m_instrument->get_Timeout(t);
    EXPECT_EQ(t, 5);
    // A value that is not taken leaves the earlier one in place, which only the getter shows: 2 is
    // below the minimum and keeps 5, 7 is taken, and 10 keeps 7 because the instrument is
    // connected by then.
    m_instrument->set_Timeout(2);
    m_instrument->get_Timeout(t);
    EXPECT_EQ(t, 5);
    m_instrument->set_Timeout(7);
    m_instrument->get_Timeout(t);
    EXPECT_EQ(t, 7);
    ASSERT_TRUE(ConnectLab());
    m_instrument->set_Timeout(10);
    m_instrument->get_Timeout(t);
    EXPECT_EQ(t, 7);
}

TEST_F(ObjectModelTest, DisconnectWithoutConnectSucceeds) {
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(m_instrument->Disconnect(ok), S_OK);
    EXPECT_TRUE(ok);
    VARIANT_BOOL connected = VARIANT_TRUE;
    m_instrument->get_Connected(connected);
    EXPECT_FALSE(connected);
}

TEST_F(ObjectModelTest, ModuleObjectsAreSharedAndChannelObjectsAreNew) {
    ASSERT_TRUE(ConnectLab());
    ITarvoModulePtr a, b, byName, byId, wrongSerial;
    m_instrument->GetModule(1, a);
    m_instrument->GetModule(1, b);
    m_instrument->FindModule("k1311b", byName);
    m_instrument->FindModule("K1311B:DE10000002", byId);
    // A serial that is given must match as well: the right name with another serial finds nothing,
    // although the name alone would.
    m_instrument->FindModule("K1311B:DE99999999", wrongSerial);
    ASSERT_TRUE(a && b && byName && byId);
    EXPECT_TRUE(a->IsSameObject(*b));
    EXPECT_TRUE(a->IsSameObject(*byName));
    EXPECT_TRUE(a->IsSameObject(*byId));
    EXPECT_FALSE(wrongSerial);

    ITarvoModulePtr none;
    // The lab has two modules, so index 2 is the first one past the end. It gives a null pointer.
    m_instrument->GetModule(2, none);
    EXPECT_FALSE(none);

    ITarvoChannelPtr c1, c2;
    a->GetChannel(0, c1);
    a->GetChannel(0, c2);
    ASSERT_TRUE(c1 && c2);
    EXPECT_FALSE(c1->IsSameObject(*c2));
    // Each has its own settings.
    c1->set_UseOnData(VARIANT_TRUE);
    VARIANT_BOOL use = VARIANT_TRUE;
    c2->get_UseOnData(use);
    EXPECT_FALSE(use);
}

TEST_F(ObjectModelTest, SixthEventConnectionIsRefused) {
    ASSERT_TRUE(ConnectLab());
    auto channel = Channel("K7730A", "LOOP");
    ASSERT_TRUE(channel);
    // Kept in the vector so that all five connections still exist when the sixth is tried.
    std::vector<std::unique_ptr<TTarvoChannel>> sinks;
    for (int i = 0; i < 5; ++i) {
        sinks.push_back(std::make_unique<TTarvoChannel>());
        ASSERT_NO_THROW(sinks.back()->ConnectTo(channel));
    }
    TTarvoChannel sixth;
    try {
        sixth.ConnectTo(channel);
        FAIL() << "a sixth sink was accepted";
    } catch (const EOleSysError& e) {
        EXPECT_EQ(e.ErrorCode, CONNECT_E_ADVISELIMIT);
    }
    // ConnectTo stores the interface before it advises the sink, so a refused advise has to take
    // it out again. Otherwise the component would look connected while getting no events.
    EXPECT_FALSE(sixth.DefaultInterface());
    // Unadvising one makes room again.
    sinks.front()->Disconnect();
    EXPECT_NO_THROW(sixth.ConnectTo(channel));
}

// Collects events from the broker thread.
struct EventLog {
    // Guards lines, which handlers append to while the test thread waits or reads.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;

    void Add(std::string line) {
        std::lock_guard lock(mutex);
        lines.push_back(std::move(line));
        changed.notify_all();
    }
    // The condition is checked under the lock before the first wait, so lines added before the
    // call count too. True means at least n lines, possibly more, which is why tests compare the
    // Snapshot afterwards. False means the time ran out.
    bool WaitCount(std::size_t n, int seconds = 20) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(seconds), [&] { return lines.size() >= n; });
    }
    // Returns a copy made under the lock, so the caller can compare it while handlers go on
    // adding.
    std::vector<std::string> Snapshot() {
        std::lock_guard lock(mutex);
        return lines;
    }
};

TEST_F(ObjectModelTest, ConfigurationChangesArriveRemovedThenNewAndOldObjectsGoEmpty) {
    ASSERT_TRUE(ConnectLab());
    EventLog log;
    m_instrument->OnConfigChange = [&](TTarvoInstrument* sender, ConfigChangeReason reason,
                                       const std::string& id) {
        EXPECT_EQ(sender, m_instrument.get());
        // As the update library does: look the module up from inside the handler.
        ITarvoModulePtr module;
        // The lookup calls the server while the server's own event is being delivered, so it must
        // be able to answer in that state. The result also shows the order: at the event a removed
        // module can no longer be found, and a new one already can.
        sender->FindModule(id, module);
        log.Add(std::to_string(reason) + " " + id + (module ? " found" : " gone"));
    };
    // Errors go into the same log, so an unexpected one spoils the comparison below.
    m_instrument->OnError = [&](TTarvoInstrument*, TarvoError code) {
        log.Add("error " + std::to_string(code));
    };
    ITarvoModulePtr leaving;
    // Fetched before the removal, since no lookup finds the module afterwards. The object held
    // here must turn empty rather than fail.
    m_instrument->FindModule("K1311B", leaving);
    ASSERT_TRUE(leaving);

    ASSERT_TRUE(s_sim->ControlOk("lab remove K1311B:DE10000002"));
    // Waiting for the removal before the module is added fixes the order of the two log lines:
    // reason 1 with the module gone, then reason 0 with the new one found.
    ASSERT_TRUE(log.WaitCount(1));
    ASSERT_TRUE(s_sim->ControlOk(
        R"(lab add module {"name": "K4000A", "serial": "DE40000001", "main": {"rev": "A.01.00", "build": "0001"}, "resident": {"rev": "A.00.01", "build": "0001"}})"));
    ASSERT_TRUE(log.WaitCount(2));
    EXPECT_EQ(log.Snapshot(),
              (std::vector<std::string>{"1 K1311B:DE10000002 gone", "0 K4000A:DE40000001 found"}));

    std::string name = "x";
    ASSERT_EQ(leaving->get_Name(name), S_OK);
    EXPECT_EQ(name, "");
    std::int32_t units = -1;
    leaving->get_NumChannels(units);
    EXPECT_EQ(units, 0);
    ITarvoChannelPtr none;
    leaving->GetChannel(0, none);
    EXPECT_FALSE(none);

    // Put the lab back for the tests that follow in this process.
    s_sim->ControlOk("lab remove K4000A:DE40000001");
}

TEST_F(ObjectModelTest, AnEventDuringTheInstrumentObjectsDestructionLeavesTheOtherObjectsWorking) {
    ASSERT_TRUE(ConnectLab());
    ITarvoModulePtr module;
    ASSERT_EQ(m_instrument->FindModule("K7730A", module), S_OK);
    ASSERT_TRUE(module);
    ITarvoChannelPtr loader;
    ASSERT_EQ(module->FindChannel("LD", loader), S_OK);
    ASSERT_TRUE(loader);
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(loader->Open(ok), S_OK);
    ASSERT_TRUE(ok);
    // A read that nothing answers keeps the server's link work busy, so the connection is still open
    // while the instrument object goes and the event comes in.
    auto read = std::async(std::launch::async, [&] {
        Variant reply;
        VARIANT_BOOL got = VARIANT_FALSE;
        return loader->Read(reply, 4000, got);
    });
    // Gives the read time to reach the server before the instrument object is destroyed. The
    // second pause lets the destruction take effect before the event is provoked. Both together
    // stay well inside the read's 4000 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    m_instrument.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(s_sim->ControlOk("lab event 2"));
    // The read completes as a call even though no data came; whether it got any is not checked.
    // The module and channel calls after it show that the remaining objects still reach their
    // server.
    EXPECT_EQ(read.get(), S_OK);
    std::string name;
    EXPECT_EQ(module->get_Name(name), S_OK);
    EXPECT_EQ(loader->Close(ok), S_OK);
}

TEST_F(ObjectModelTest, ErrorEventsArriveAndATimeoutDisconnectsFirst) {
    // Set before connecting, because a connected instrument ignores the new value. The smallest
    // value that is taken keeps the wait for the timeout short.
    m_instrument->set_Timeout(3);
    ASSERT_TRUE(ConnectLab());
    EventLog log;
    // Starts as true, so the test also fails if the timeout handler never stores its answer.
    std::atomic<bool> connectedDuringTimeout{true};
    m_instrument->OnError = [&](TTarvoInstrument* sender, TarvoError code) {
        if (code == teTimeout) {
            // The handler may call into the proxy again; the object has disconnected already.
            VARIANT_BOOL connected = VARIANT_TRUE;
            sender->get_Connected(connected);
            connectedDuringTimeout = connected != 0;
        }
        log.Add(std::to_string(code));
    };
    ASSERT_TRUE(s_sim->ControlOk("lab event 2"));
    ASSERT_TRUE(log.WaitCount(1));
    ASSERT_TRUE(s_sim->ControlOk("lab silence on"));
    ASSERT_TRUE(log.WaitCount(2, 30));
    s_sim->ControlOk("lab silence off");
    EXPECT_EQ(log.Snapshot(), (std::vector<std::string>{"2", "100"}));
    EXPECT_FALSE(connectedDuringTimeout);
    VARIANT_BOOL connected = VARIANT_TRUE;
    m_instrument->get_Connected(connected);
    EXPECT_FALSE(connected);
}

TEST_F(ObjectModelTest, DataEventsArriveInOrderAndTheHandlerSeesTheServersVariant) {
    ASSERT_TRUE(ConnectLab());
    auto loop = Channel("K7730A", "LOOP");
    ASSERT_TRUE(loop);
    TTarvoChannel component;
    EventLog log;
    component.OnData = [&](TTarvoChannel* sender, Variant& data) {
        EXPECT_EQ(sender, &component);
        // The interface is stored before the sink is advised, so a handler always finds it.
        EXPECT_TRUE(sender->DefaultInterface());
        EXPECT_TRUE(data.IsByteArray());
        log.Add(std::string(data.Bytes().begin(), data.Bytes().end()));
        // The variant comes by reference, so the handler may empty it. The text was copied into
        // the log before that.
        data.Clear();
    };
    component.ConnectTo(loop);
    VARIANT_BOOL ok = VARIANT_FALSE;
    component.set_UseOnData(VARIANT_TRUE);
    ASSERT_EQ(component.Open(ok), S_OK);
    ASSERT_TRUE(ok);
    // Reads fail at once while data events are on.
    Variant reply;
    component.Read(reply, 0, ok);
    EXPECT_FALSE(ok);
    // The three writes do not wait for their echoes, so several messages can be on the way at once
    // and the order in the log is a real result.
    for (const char* text : {"one", "two", "three"}) {
        ASSERT_EQ(component.Write(text, ok), S_OK);
        ASSERT_TRUE(ok);
    }
    ASSERT_TRUE(log.WaitCount(3));
    EXPECT_EQ(log.Snapshot(), (std::vector<std::string>{"one", "two", "three"}));
}

// A client that lets go of an open channel just as its instrument goes away (a test's simulator ending,
// an instrument switched off): the channel's close request is never answered. The server must still
// end in order, with its link clean-up done, instead of running out of time and ending at once.
TEST_F(ObjectModelTest, AServerEndsInOrderWhenItsInstrumentWentSilentBeforeAnOpenChannelWasReleased) {
    const std::string file = Rig::Root() + "/silent-release-" + std::to_string(::getpid()) + ".log";
    ASSERT_EQ(m_instrument->set_TraceFile(file), S_OK);
    ASSERT_EQ(m_instrument->set_TraceLevel(3), S_OK);
    ASSERT_TRUE(ConnectLab());
    // Asked now, because after the release below there is no object left that could tell the
    // process id.
    const int pid = m_instrument->DefaultInterface()->ServerProcessId();
    auto loop = Channel("K7730A", "LOOP");
    ASSERT_TRUE(loop);
    VARIANT_BOOL ok = VARIANT_FALSE;
    loop->set_UseOnData(VARIANT_TRUE);
    ASSERT_EQ(loop->Open(ok), S_OK);
    ASSERT_TRUE(ok);
    ASSERT_TRUE(s_sim->ControlOk("lab silence on"));
    // The order matters: the instrument is silent first, then the open channel is released, so its
    // close request gets no answer, and only then does the instrument object go.
    loop = nullptr;
    m_instrument.reset();
    const bool gone = WaitFor([&] { return ProcessGone(pid); }, 40);
    // Turned off before the assertion, which would otherwise leave the simulator silent for later
    // tests when it fails. The trace file is read only once the process has gone, so its closing
    // lines are in it.
    s_sim->ControlOk("lab silence off");
    ASSERT_TRUE(gone);
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("did not finish in time"), std::string::npos) << text;
    EXPECT_NE(text.find("TarvoServer, shut down"), std::string::npos) << text;
}

TEST_F(ObjectModelTest, NoDataEventReachesAComponentOnceItsDestructionBegan) {
    ASSERT_TRUE(ConnectLab());
    auto loop = Channel("K7730A", "LOOP");
    ASSERT_TRUE(loop);
    std::atomic<bool> destroyed{false};
    std::atomic<int> lateCalls{0};
    auto doomed = std::make_unique<TTarvoChannel>();
    doomed->OnData = [&](TTarvoChannel*, Variant&) {
        if (destroyed) {
            ++lateCalls;
        }
    };
    doomed->ConnectTo(loop);
    // A second component on the same channel. Without it, a missing call to the destroyed one
    // could just mean that the message had not arrived yet.
    TTarvoChannel witness;
    EventLog log;
    witness.OnData = [&](TTarvoChannel*, Variant& data) {
        log.Add(std::string(data.Bytes().begin(), data.Bytes().end()));
    };
    witness.ConnectTo(loop);
    VARIANT_BOOL ok = VARIANT_FALSE;
    loop->set_UseOnData(VARIANT_TRUE);
    ASSERT_EQ(loop->Open(ok), S_OK);
    ASSERT_TRUE(ok);
    loop->Write("before", ok);
    ASSERT_TRUE(log.WaitCount(1));
    doomed.reset();
    // Set only after reset() has returned, so lateCalls counts calls made after the destruction
    // ended, not one still running during it.
    destroyed = true;
    loop->Write("after", ok);
    // The witness has the later message, so it was fired to every sink still connected.
    ASSERT_TRUE(log.WaitCount(2));
    EXPECT_EQ(lateCalls.load(), 0);
}

TEST_F(ObjectModelTest, AHandlerThatEmptiesItsPropertyKeepsRunningOnItsOwnCopy) {
    ASSERT_TRUE(ConnectLab());
    auto loop = Channel("K7730A", "LOOP");
    ASSERT_TRUE(loop);
    // Sets the flag when the handler's callable is destroyed.
    struct Tracker {
        // Copies share one flag, and destroying any of them sets it. A Tracker that was moved from
        // holds a null pointer, so its destructor leaves the flag alone.
        std::shared_ptr<std::atomic<bool>> gone;
        explicit Tracker(std::shared_ptr<std::atomic<bool>> g) : gone(std::move(g)) {}
        Tracker(const Tracker&) = default;
        Tracker(Tracker&&) = default;
        ~Tracker() {
            if (gone) {
                *gone = true;
            }
        }
    };
    auto gone = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> aliveAfterEmptying{false};
    std::atomic<int> calls{0};
    TTarvoChannel component;
    component.OnData = [&, tracker = Tracker(gone)](TTarvoChannel* sender, Variant&) {
        sender->OnData = nullptr; // as the model does before it disconnects
        // Emptying the property must not destroy the callable that is running. Destroying any copy
        // that still holds the flag would set it and make this false.
        aliveAfterEmptying = !*tracker.gone;
        ++calls;
    };
    *gone = false; // moving the handler into the property destroyed temporaries
    component.ConnectTo(loop);
    VARIANT_BOOL ok = VARIANT_FALSE;
    loop->set_UseOnData(VARIANT_TRUE);
    ASSERT_EQ(loop->Open(ok), S_OK);
    ASSERT_EQ(loop->Write("one", ok), S_OK);
    ASSERT_TRUE(WaitFor([&] { return calls == 1; }));
    EXPECT_TRUE(aliveAfterEmptying);
    // The emptied handler goes once its last delivery is over.
    EXPECT_TRUE(WaitFor([&] { return gone->load(); }));
}

// A handler that waits for the thread which disconnects or destroys its component (as a handler
// that hands its work to the main thread does) must not stop that thread.
class HandlerWaitTest : public ObjectModelTest, public ::testing::WithParamInterface<bool> {};

// Runs once for Disconnect (false) and once for destruction (true). The handler blocks until the
// test frees it, and the call must return while it is still blocked.
TEST_P(HandlerWaitTest, DisconnectOrDestroyDoesNotWaitForARunningHandler) {
    const bool destroy = GetParam();
    ASSERT_TRUE(ConnectLab());
    auto loop = Channel("K7730A", "LOOP");
    ASSERT_TRUE(loop);
    std::promise<void> entered;
    std::promise<void> mainThreadFree;
    // A shared future can be copied, so the handler holds one of its own. A plain future could not
    // be captured that way.
    auto freeFuture = mainThreadFree.get_future().share();
    std::atomic<bool> once{false};
    auto component = std::make_unique<TTarvoChannel>();
    component->OnData = [&, freeFuture](TTarvoChannel*, Variant&) {
        // Lets only the first delivery signal and wait: a second set_value on the same promise
        // would throw.
        if (!once.exchange(true)) {
            entered.set_value();
            freeFuture.wait();
        }
    };
    component->ConnectTo(loop);
    VARIANT_BOOL ok = VARIANT_FALSE;
    loop->set_UseOnData(VARIANT_TRUE);
    ASSERT_EQ(loop->Open(ok), S_OK);
    ASSERT_EQ(loop->Write("ping", ok), S_OK);
    entered.get_future().wait();
    // Runs on a thread of its own so that a call which does block shows up as a timeout after 20
    // seconds and does not hang the test.
    auto done = std::async(std::launch::async, [&] {
        if (destroy) {
            component.reset();
        } else {
            component->Disconnect();
        }
    });
    const bool returned = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // The handler is freed after the result is recorded but before done.wait(). The other way
    // round, a call that waits for the handler would never end, and neither would the test.
    mainThreadFree.set_value();
    done.wait();
    EXPECT_TRUE(returned);
}

INSTANTIATE_TEST_SUITE_P(Kinds, HandlerWaitTest, ::testing::Values(false, true),
                         [](const auto& param) { return param.param ? "Destroy" : "Disconnect"; });

TEST_F(ObjectModelTest, ASlowHandlerHoldsBackOnlyItsOwnInstrumentsEvents) {
    ASSERT_TRUE(ConnectLab());
    TTarvoInstrument serial;
    serial.ConnectKind = ckNewInstance;
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(serial.Connect("COM3", ok), S_OK);
    ASSERT_TRUE(ok);
    std::promise<void> entered;
    std::promise<void> release;
    auto releaseFuture = release.get_future().share();
    m_instrument->OnError = [&, releaseFuture](TTarvoInstrument*, TarvoError) {
        entered.set_value();
        releaseFuture.wait();
    };
    EventLog log;
    serial.OnError = [&](TTarvoInstrument*, TarvoError code) { log.Add(std::to_string(code)); };
    ASSERT_TRUE(s_sim->ControlOk("lab event 2"));
    entered.get_future().wait();
    ASSERT_TRUE(s_sim->ControlOk("line event 4"));
    // Not an ASSERT, because the test must go on to release the first instrument's handler, which
    // is still waiting at this point.
    EXPECT_TRUE(log.WaitCount(1));
    release.set_value();
    // The handler refers to locals of this test, while the instrument object lives until the
    // fixture is torn down.
    m_instrument->OnError = nullptr;
    EXPECT_EQ(log.Snapshot(), std::vector<std::string>{"4"});
}

TEST_F(ObjectModelTest, AHandlerThatReleasesTheLastReferenceToItsServer) {
    ASSERT_TRUE(ConnectLab());
    const int pid = m_instrument->DefaultInterface()->ServerProcessId();
    std::atomic<bool> released{false};
    m_instrument->OnError = [&](TTarvoInstrument* sender, TarvoError) {
        // Drops the server while that server's event call is still being handled. The flag after
        // it is set only if Disconnect returns inside the handler.
        sender->Disconnect();
        released = true;
    };
    ASSERT_TRUE(s_sim->ControlOk("lab event 2"));
    ASSERT_TRUE(WaitFor([&] { return released.load(); }));
    EXPECT_TRUE(WaitFor([&] { return ProcessGone(pid); }));
    // The RPC thread and the event delivery still work for everything else.
    TTarvoInstrument next;
    next.ConnectKind = ckNewInstance;
    EventLog log;
    next.OnError = [&](TTarvoInstrument*, TarvoError code) { log.Add(std::to_string(code)); };
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(next.Connect("127.0.0.2", ok), S_OK);
    ASSERT_TRUE(ok);
    ASSERT_TRUE(s_sim->ControlOk("lab event 2"));
    EXPECT_TRUE(log.WaitCount(1));
}

TEST_F(ObjectModelTest, ASinkThatFailsIsDroppedAndTheChannelCloses) {
    ASSERT_TRUE(ConnectLab());
    auto loop = Channel("K7730A", "LOOP");
    ASSERT_TRUE(loop);
    TTarvoChannel component;
    std::atomic<int> calls{0};
    component.OnData = [&](TTarvoChannel*, Variant&) {
        ++calls;
        throw std::runtime_error("handler refuses the data");
    };
    component.ConnectTo(loop);
    VARIANT_BOOL ok = VARIANT_FALSE;
    loop->set_UseOnData(VARIANT_TRUE);
    ASSERT_EQ(loop->Open(ok), S_OK);
    ASSERT_TRUE(ok);
    ASSERT_EQ(loop->Write("ping", ok), S_OK);
    EXPECT_TRUE(WaitFor([&] {
        // Starts as true, so a getter that wrote nothing would not pass for a closed channel. The
        // channel is asked through loop, whose interface does not depend on the sink that was
        // dropped.
        VARIANT_BOOL opened = VARIANT_TRUE;
        loop->get_Opened(opened);
        return opened == 0;
    }));
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(ObjectModelTest, GetDefaultInterfaceCreatesOneServerObject) {
    // Taken before the new object exists, to tell its server from those already running. With 10
    // and 11 before and 11 and 12 after, only 12 counts, which gives the expected 1.
    const auto before = ServerChildren(::getpid());
    TTarvoInstrument instrument;
    instrument.ConnectKind = ckNewInstance;
    auto first = instrument.GetDefaultInterface();
    auto second = instrument.GetDefaultInterface();
    ASSERT_TRUE(first);
    EXPECT_EQ(first, second);
    // Servers of earlier objects may still be ending; only new ones count.
    std::size_t started = 0;
    for (pid_t pid : ServerChildren(::getpid())) {
        started += std::find(before.begin(), before.end(), pid) == before.end() ? 1 : 0;
    }
    EXPECT_EQ(started, 1u);
}

TEST_F(ObjectModelTest, ConnectToRebindsEventsToTheNewObject) {
    ASSERT_TRUE(ConnectLab());
    auto a = Channel("K7730A", "LOOP");
    auto b = Channel("K7730A", "LOOP");
    ASSERT_TRUE(a && b);
    VARIANT_BOOL ok = VARIANT_FALSE;
    for (auto& c : {a, b}) {
        c->set_UseOnData(VARIANT_TRUE);
        c->Open(ok);
        ASSERT_TRUE(ok);
    }
    TTarvoChannel component;
    EventLog log;
    component.OnData = [&](TTarvoChannel*, Variant& data) {
        log.Add(std::string(data.Bytes().begin(), data.Bytes().end()));
    };
    component.ConnectTo(a);
    // The second ConnectTo replaces the first without a Disconnect in between. Channel a stays
    // open and goes on producing data, so a connection left behind would show in the log.
    component.ConnectTo(b);
    EXPECT_TRUE(component.DefaultInterface()->IsSameObject(*b));
    a->Write("to a", ok);
    b->Write("to b", ok);
    ASSERT_TRUE(log.WaitCount(1));
    b->Write("again", ok);
    ASSERT_TRUE(log.WaitCount(2));
    // The echo of "to a" came back before these; none of a's data reaches the component.
    EXPECT_EQ(log.Snapshot(), (std::vector<std::string>{"to b", "again"}));
}

TEST_F(ObjectModelTest, ChannelsOfADisconnectedInstrumentAnswerEmpty) {
    ASSERT_TRUE(ConnectLab());
    auto channel = Channel("K7730A", "IN");
    ASSERT_TRUE(channel);
    VARIANT_BOOL ok = VARIANT_FALSE;
    channel->Open(ok);
    ASSERT_TRUE(ok);
    m_instrument->Disconnect(ok);
    std::string name = "x";
    channel->get_Name(name);
    EXPECT_EQ(name, "");
    channel->Write("REV?", ok);
    // After the disconnect the open channel answers calls without data: the name is empty and
    // Write reports false. Close still reports true, as Disconnect does on an instrument that was
    // never connected.
    EXPECT_FALSE(ok);
    channel->Close(ok);
    EXPECT_TRUE(ok);
}

TEST_F(ObjectModelTest, TraceSettingsReachTheServersTraceFile) {
    // The process id keeps test processes that share the root directory from writing to the same
    // file.
    const std::string file = Rig::Root() + "/trace-" + std::to_string(::getpid()) + ".log";
    ASSERT_EQ(m_instrument->set_TraceFile(file), S_OK);
    ASSERT_EQ(m_instrument->set_TraceLevel(3), S_OK);
    m_instrument->set_TraceLevel(9); // ignored
    std::int32_t level = 0;
    m_instrument->get_TraceLevel(level);
    EXPECT_EQ(level, 3);
    ASSERT_TRUE(ConnectLab());
    // Read while the server is still running, so the line about the connection must have reached
    // the file by the time Connect returns.
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("connected to instrument, address = 127.0.0.2"), std::string::npos) << text;
}

} // namespace
} // namespace tarvo::test
