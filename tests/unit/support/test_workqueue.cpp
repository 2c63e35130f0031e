// The serial work queue that carries work to the main thread and to an instrument's event thread, and
// the reconnect's hand-over of an attempt through it.

#include "support/ZelFWInstrReconnect.hpp"
#include "support/ZelFWUI.hpp"
#include "support/ZelFWWorkQueue.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

TEST(WorkQueue, RunsWorkFromOtherThreadsInOrderAndSurvivesWorkThatThrows) {
    ZelFWWorkQueue queue;
    std::string ran;
    std::thread poster([&] {
        queue.Post([&] { ran += "a"; });
        queue.Post([] { throw std::runtime_error("faulty"); });
        queue.Post([&] { ran += "b"; });
    });
    poster.join();
    while (queue.RunOne()) {
    }
    EXPECT_EQ(ran, "ab");
    EXPECT_TRUE(queue.IsEmpty());
}

TEST(WorkQueue, ClosingDropsWhatWaitsAndRefusesNewWork) {
    ZelFWWorkQueue queue;
    bool ran = false;
    ASSERT_TRUE(queue.Post([&] { ran = true; }));
    queue.Close();
    EXPECT_FALSE(queue.RunOne());
    EXPECT_FALSE(queue.Post([&] { ran = true; }));
    EXPECT_FALSE(ran);
}

TEST(WorkQueue, ClosingEndsTheLoopOfAThreadThatWaitsForWork) {
    ZelFWWorkQueue queue;
    int runs = 0;
    std::thread runner([&] {
        while (queue.Wait()) {
            runs += queue.RunOne() ? 1 : 0;
        }
    });
    queue.Post([] {});
    while (!queue.IsEmpty()) {
        std::this_thread::yield();
    }
    queue.Close();
    runner.join();
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(queue.Wait());
}

TEST(WorkQueue, WakeEndsAWaitWithoutWork) {
    ZelFWWorkQueue queue;
    std::thread waker([&] { queue.Wake(); });
    EXPECT_TRUE(queue.Wait());
    waker.join();
    EXPECT_FALSE(queue.RunOne());
}

// A main loop that the test runs by hand; no thread counts as its main thread, so every hand-over goes
// through Post.
class QueueDispatcher : public ZelFWMainThreadDispatcher {
public:
    QueueDispatcher() { ZelFWSetMainThreadDispatcher(this); }
    ~QueueDispatcher() override { ZelFWSetMainThreadDispatcher(nullptr); }
    [[nodiscard]] bool IsMainThread() const override { return false; }
    void Synchronize(const std::function<void()>&) override { ADD_FAILURE() << "a hand-over must not block"; }
    void Post(std::function<void()> work) override { Work.Post(std::move(work)); }
    void WaitForPosted() {
        while (Work.IsEmpty()) {
            std::this_thread::yield();
        }
    }
    ZelFWWorkQueue Work;
};

TEST(MainThreadMailbox, AnAttemptPostedToTheMainLoopRunsThereAndReleasesTheWaiter) {
    QueueDispatcher loop;
    auto mailbox = std::make_shared<ZelFWMainThreadMailbox>();
    std::thread::id ranOn;
    bool ran = false;
    std::thread reconnect([&] { ran = mailbox->Run([&] { ranOn = std::this_thread::get_id(); }); });
    loop.WaitForPosted();
    EXPECT_TRUE(loop.Work.RunOne());
    reconnect.join();
    EXPECT_TRUE(ran);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(MainThreadMailbox, AnAttemptTheMainLoopNeverGetsToEndsAtCancelAndLeavesNothingThatRunsLater) {
    QueueDispatcher loop;
    auto mailbox = std::make_shared<ZelFWMainThreadMailbox>();
    bool worked = false;
    bool ran = true;
    std::thread reconnect([&] { ran = mailbox->Run([&] { worked = true; }); });
    loop.WaitForPosted();
    mailbox->Cancel();
    reconnect.join();
    EXPECT_FALSE(ran);
    // The loop gets to the posted copy after all: the hand-over is over, so it does nothing.
    EXPECT_TRUE(loop.Work.RunOne());
    EXPECT_FALSE(worked);
}

} // namespace
