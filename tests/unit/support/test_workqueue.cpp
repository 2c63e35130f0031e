// The serial work queue that carries work to the main thread and to an instrument's event thread.

#include "support/ZelFWWorkQueue.hpp"

#include <gtest/gtest.h>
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

} // namespace
