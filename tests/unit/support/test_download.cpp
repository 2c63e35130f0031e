// The download engine's parts that need no instrument: the loader status reply, the control module's
// finish time-out, and the worker thread's list, events, waits and ending.

#include "support/ZelFWDLCtrl.hpp"
#include "support/ZelFWDLWorkerThread.hpp"
#include "support/ZelFWUI.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct StatCase {
    const char* Reply;
    bool Ok;
    int Status;
    int Error;
};

TEST(DownloadLoadStat, RepliesAreReadOnlyWithBothNumbers) {
    const StatCase cases[] = {
        {"LOAD:STAT 2,0", true, 2, 0},       {"LOAD:STAT4,10", true, 4, 10}, {"LOAD:STAT   0, 0", true, 0, 0},
        {"LOAD:STAT -1,-20", true, -1, -20}, {"LOAD:STAT 1", false, 0, 0},   {"LOAD:STAT 1,", false, 0, 0},
        {"LOAD:STAT", false, 0, 0},          {"STAT 1,0", false, 0, 0},      {"LOAD:STAT x,0", false, 0, 0},
    };
    for (const auto& c : cases) {
        int s = 0;
        int e = 0;
        EXPECT_EQ(ZelFWDLCtrl::ParseLoadStat(c.Reply, s, e), c.Ok) << c.Reply;
        if (c.Ok) {
            EXPECT_EQ(s, c.Status) << c.Reply;
            EXPECT_EQ(e, c.Error) << c.Reply;
        }
    }
}

TEST(DownloadControlModule, FinishTimeOutGrowsWithWhole64KiB) {
    EXPECT_EQ(ZelFWDLCtrlTessaro::FinishTimeoutMs(0), 3000);
    EXPECT_EQ(ZelFWDLCtrlTessaro::FinishTimeoutMs(65535), 3000);
    EXPECT_EQ(ZelFWDLCtrlTessaro::FinishTimeoutMs(200000), 7500);
}

TEST(DownloadModInfo, BitsPerFirmwareSystem) {
    using B = ZelFWDLCtrl::ModInfoBits;
    auto same = [](B a, B b) {
        return a.Started == b.Started && a.Ended == b.Ended && a.Succeeded == b.Succeeded &&
               a.Aborted == b.Aborted;
    };
    EXPECT_TRUE(same(ZelFWDLCtrl::ModInfoBitsFor(fwsMain, fwtModule), B{0x1, 0x2, 0x4, 0x8000}));
    EXPECT_TRUE(same(ZelFWDLCtrl::ModInfoBitsFor(fwsResident, fwtModule), B{0x8, 0x10, 0x20, 0x10000}));
    EXPECT_TRUE(same(ZelFWDLCtrl::ModInfoBitsFor(fwsCanSlave, fwtModule), B{0x40, 0x80, 0x100, 0x20000}));
    EXPECT_TRUE(
        same(ZelFWDLCtrl::ModInfoBitsFor(fwsMain, fwtControlModule), B{0x200, 0x400, 0x800, 0x40000}));
    EXPECT_TRUE(same(ZelFWDLCtrl::ModInfoBitsFor(fwsBoot, fwtModule), B{}));
    EXPECT_TRUE(same(ZelFWDLCtrl::ModInfoBitsFor(fwsUnknown, fwtUnknown), B{}));
}

// A controller with a module ID of its own, for the list operations: nothing is stepped.
class ListedCtrl : public ZelFWDLCtrl {
public:
    explicit ListedCtrl(const std::string& id) : ZelFWDLCtrl(nullptr, "/nonexistent", 1024) {
        m_ModuleID = id;
    }
};

TEST(DownloadWorker, ListRefusesDuplicatesAndNull) {
    // The worker closes the controllers still listed when it goes: they must outlive it.
    ListedCtrl a("A:1");
    ListedCtrl b("B:1");
    ListedCtrl a2("A:1");
    ZelFWDLWorkerThread worker(true, false);
    EXPECT_EQ(worker.AddUnitOfWork(&a, false), 0);
    EXPECT_EQ(worker.AddUnitOfWork(&b, false), 0);
    EXPECT_EQ(worker.AddUnitOfWork(&a, false), ZELFW_E_UOW_DUPLICATE);
    EXPECT_EQ(worker.AddUnitOfWork(&a2, false), ZELFW_E_UOW_DUPLICATE);
    EXPECT_EQ(worker.AddUnitOfWork(nullptr, false), ZELFW_E_UOW_REFUSED);
    EXPECT_EQ(worker.FindUnitOfWork(&a2), &a);
    EXPECT_EQ(worker.RemoveUOW(&a2), 0); // not listed: ignored
    EXPECT_EQ(worker.GetUnitCount(), 2);
    EXPECT_EQ(worker.RemoveUOW(&a), 0);
    EXPECT_EQ(worker.FindUnitOfWork(&a), nullptr);
    EXPECT_EQ(worker.AddUnitOfWork(&a2, false), 0);
}

TEST(DownloadWorker, NextIndexTakesTheUnitsInTurn) {
    ListedCtrl a("A:1");
    ListedCtrl b("B:1");
    ListedCtrl c("C:1");
    ZelFWDLWorkerThread worker(true, false);
    EXPECT_FALSE(worker.NextIndex());
    for (ListedCtrl* ctrl : {&a, &b, &c}) {
        ASSERT_EQ(worker.AddUnitOfWork(ctrl, false), 0);
    }
    std::vector<std::string> order;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(worker.NextIndex());
        order.push_back(worker.GetCurrentController()->GetModuleID());
    }
    EXPECT_EQ(order, (std::vector<std::string>{"B:1", "C:1", "A:1", "B:1"}));
}

TEST(DownloadWorker, IdleUntilAbortThenDoneAndRefusing) {
    ZelFWDLWorkerThread worker(true, false);
    std::atomic<int> idle{0};
    std::atomic<int> done{0};
    worker.OnThreadIdle = [&](ZelFWDLWorkerThread*) { ++idle; };
    worker.OnThreadDone = [&](ZelFWDLWorkerThread*) { ++done; };
    worker.SetIdleInterval(-5);
    EXPECT_EQ(worker.GetIdleInterval(), ZelFWDLWorkerThread::kDefaultIdleIntervalMs);
    worker.Resume();
    while (idle.load() < 3) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(worker.Abort(), 0);
    worker.WaitFor();
    EXPECT_TRUE(worker.GetFinished());
    EXPECT_EQ(done.load(), 1);
    ListedCtrl a("A:1");
    EXPECT_EQ(worker.AddUnitOfWork(&a, false), ZELFW_E_UOW_REFUSED);
}

TEST(DownloadWorker, ThrowingHandlerDoesNotStopTheThread) {
    ZelFWDLWorkerThread worker(true, false);
    std::atomic<int> idle{0};
    std::atomic<bool> done{false};
    worker.OnThreadIdle = [&](ZelFWDLWorkerThread*) {
        ++idle;
        throw std::runtime_error("handler failed");
    };
    worker.OnThreadDone = [&](ZelFWDLWorkerThread*) { done = true; };
    worker.Resume();
    while (idle.load() < 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    worker.Terminate();
    worker.WaitFor();
    EXPECT_TRUE(done.load());
}

double NowSecond() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A loader without a module: it takes every block at once and then writes its flash for a number of
// polls (busy), and may be asked at most once per interval, as a real one. It counts the times it was
// asked again before that, once every byte is out: each is a step that could change nothing.
class FlashingCtrl : public ZelFWDLCtrl {
public:
    FlashingCtrl(const std::string& id, std::uint32_t size, int busyPolls, int intervalMs)
        : ZelFWDLCtrl(nullptr, "/nonexistent", 1024), m_BusyPolls(busyPolls) {
        m_ModuleID = id;
        m_FileSize = size;
        m_PollInterval = intervalMs;
    }
    ZelFWResult WriteBlock(unsigned long& accepted) override {
        const std::uint32_t n = std::min<std::uint32_t>(1024, m_FileSize - m_BytesDone);
        m_BytesRead += n;
        NoteAccepted(n);
        accepted = n;
        return 0;
    }
    ZelFWResult ReadStat(eCULoadStatus& status, eCULoadError& error) override {
        const double now = NowSecond();
        if (m_bPolled && now <= GetNextPollSecond()) {
            EarlyAfterLastBlock += m_BytesDone == m_FileSize ? 1 : 0;
        } else {
            m_bPolled = true;
            m_LastPollTime = now;
            m_LastStatus =
                m_BytesDone < m_FileSize ? culsReceiving : (m_Polls++ < m_BusyPolls ? culsBusyA : culsIdle);
            IdleSeen = m_LastStatus == culsIdle;
        }
        status = m_LastStatus;
        error = culeNone;
        return 0;
    }
    ZelFWResult Close() override {
        m_bSucceeded = JudgeSuccess(0);
        m_bClosed = true;
        return 0;
    }
    int EarlyAfterLastBlock = 0;
    std::atomic<bool> IdleSeen{false};

private:
    int m_BusyPolls;
    int m_Polls = 0;
};

TEST(DownloadWorker, UnitsWaitingForTheirLoadersAreAskedOnlyWhenTheyMayBeAskedAgain) {
    // Two units flash for a few polls at different intervals. A worker that stepped them meanwhile
    // would ask them thousands of times; one that sleeps until the first is due asks each only when its
    // loader may be asked again. Only the two steps around the last block answer from the last values
    // (three times: after the last block, and before and after finding nothing more to send).
    FlashingCtrl fast("A:1", 3000, 4, 40);
    FlashingCtrl slow("B:1", 5000, 3, 90);
    std::atomic<int> done{0};
    ZelFWDLWorkerThread worker(true, false);
    worker.OnDLCtrlDone = [&](ZelFWDLWorkerThread*, ZelFWDLCtrl*) { ++done; };
    ASSERT_EQ(worker.AddUnitOfWork(&fast, false), 0);
    ASSERT_EQ(worker.AddUnitOfWork(&slow, false), 0);
    worker.Resume();
    while (done.load() < 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (FlashingCtrl* c : {&fast, &slow}) {
        EXPECT_TRUE(c->GetSucceeded()) << c->GetModuleID();
        EXPECT_EQ(c->m_lResult, 0) << c->GetModuleID();
        EXPECT_LE(c->EarlyAfterLastBlock, 3) << c->GetModuleID();
    }
}

// A main thread whose loop is not running: work is queued and runs only when the test pumps it.
class QueueDispatcher : public ZelFWMainThreadDispatcher {
public:
    [[nodiscard]] bool IsMainThread() const override { return std::this_thread::get_id() == m_Main; }
    void Synchronize(const std::function<void()>& work) override {
        ++m_Inside;
        auto done = std::make_shared<std::atomic<bool>>(false);
        {
            std::lock_guard lock(m_Mutex);
            m_Queue.emplace_back([work, done] {
                work();
                *done = true;
            });
        }
        while (!*done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        --m_Inside;
    }
    void Post(std::function<void()> work) override {
        std::lock_guard lock(m_Mutex);
        m_Queue.push_back(std::move(work));
    }
    void Pump() {
        std::deque<std::function<void()>> queue;
        {
            std::lock_guard lock(m_Mutex);
            queue.swap(m_Queue);
        }
        for (auto& w : queue) {
            w();
        }
    }

    // Threads blocked in Synchronize: they hold the dispatcher and must not outlive its users.
    [[nodiscard]] int Inside() const { return m_Inside.load(); }

private:
    std::thread::id m_Main = std::this_thread::get_id();
    std::mutex m_Mutex;
    std::deque<std::function<void()>> m_Queue;
    std::atomic<int> m_Inside{0};
};

TEST(DownloadWorker, EventsRunOnTheMainThreadAndWaitingThereCannotDeadlock) {
    QueueDispatcher dispatcher;
    ZelFWSetMainThreadDispatcher(&dispatcher);
    const auto main = std::this_thread::get_id();
    std::atomic<int> idleOnMain{0};
    std::atomic<int> idleElsewhere{0};
    std::atomic<bool> doneOnMain{false};
    {
        ZelFWDLWorkerThread worker(true, false);
        worker.OnThreadIdle = [&](ZelFWDLWorkerThread*) {
            ++(std::this_thread::get_id() == main ? idleOnMain : idleElsewhere);
        };
        worker.OnThreadDone = [&](ZelFWDLWorkerThread*) { doneOnMain = std::this_thread::get_id() == main; };
        worker.Resume();
        while (idleOnMain.load() < 2) {
            dispatcher.Pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // The loop stops being pumped while the worker is blocked delivering an event: waiting here
        // must still end, with the events run on this thread.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        worker.Abort();
        worker.WaitFor();
        EXPECT_TRUE(worker.GetFinished());
    }
    EXPECT_TRUE(doneOnMain.load());
    EXPECT_EQ(idleElsewhere.load(), 0);
    // Once the worker is gone nothing of it may still be inside the dispatcher, or be about to enter
    // it: the main loop (and with it the dispatcher) may end right now. A thread left behind would wait
    // there for a loop that never runs again, or touch it after its destruction.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(dispatcher.Inside(), 0);
    // Calls still queued find themselves already run.
    dispatcher.Pump();
    ZelFWSetMainThreadDispatcher(nullptr);
}

TEST(DownloadWorker, ProgressGoesOnWhileTheMainThreadIsBusyAndEveryPhaseAndTheEndArrive) {
    // The main thread runs nothing until the unit's loader is idle: the worker sends the whole file and
    // waits for the flash meanwhile, without waiting for the main thread. Then the queued updates come,
    // one per phase with its latest figure, and the end after them.
    QueueDispatcher dispatcher;
    ZelFWSetMainThreadDispatcher(&dispatcher);
    const auto main = std::this_thread::get_id();
    constexpr std::uint32_t kSize = 200 * 1024;
    FlashingCtrl unit("A:1", kSize, 2, 20);
    std::vector<TDLProgress> updates;
    bool elsewhere = false;
    std::atomic<bool> done{false};
    {
        ZelFWDLWorkerThread worker(true, false);
        worker.OnUpdate = [&](ZelFWDLWorkerThread*, ZelFWDLCtrl*, const std::string&, eCULoadStatus,
                              eCULoadError, ZelFWResult, std::int32_t, double, const TDLProgress& p) {
            elsewhere = elsewhere || std::this_thread::get_id() != main;
            updates.push_back(p);
        };
        worker.OnDLCtrlDone = [&](ZelFWDLWorkerThread*, ZelFWDLCtrl*) { done = true; };
        ASSERT_EQ(worker.AddUnitOfWork(&unit, false), 0);
        worker.Resume();
        for (int i = 0; i < 1000 && !unit.IdleSeen.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(unit.IdleSeen.load()) << "the worker waited for the main thread";
        for (int i = 0; i < 1000 && !done.load(); ++i) {
            dispatcher.Pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(done.load());
        worker.Terminate();
        worker.WaitFor();
    }
    dispatcher.Pump();
    ZelFWSetMainThreadDispatcher(nullptr);
    EXPECT_FALSE(elsewhere);
    std::vector<TDLPhase> phases;
    for (const TDLProgress& p : updates) {
        phases.push_back(p.Phase);
    }
    EXPECT_EQ(phases, (std::vector<TDLPhase>{dlpSending, dlpFlashing, dlpDone}));
    ASSERT_EQ(updates.size(), 3U);
    EXPECT_EQ(updates[1].UnitBytesDone, kSize);
    EXPECT_EQ(updates[2].UnitPerMille, 1000);
    EXPECT_TRUE(unit.GetSucceeded());
}

} // namespace
