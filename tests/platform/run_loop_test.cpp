/*
 * Checks RunLoop. post queues a callback from any thread, and runFor or runUntil run the queued
 * callbacks on the calling thread in posting order, waiting in between and returning no earlier
 * than the deadline. A callback posted by a running callback joins the current turn only while the
 * deadline has not passed. deadlineAfter turns seconds into a steady_clock deadline, with
 * negatives and NaN clamped to now.
 */
#include "platform/run_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace olvek {
namespace {

using namespace std::chrono_literals;

TEST(RunLoop, RunsCallbacksFromOtherThreadsOnTheCallingThreadInOrder) {
    RunLoop loop;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::thread poster([&] {
        for (int i = 0; i < 100; ++i) {
            loop.post([&, i] {
                order.push_back(i);
                threads.push_back(std::this_thread::get_id());
            });
        }
    });
    // Joined before the loop runs, so all 100 posts have happened; after that, order and threads
    // are touched only by this thread.
    poster.join();
    EXPECT_TRUE(order.empty()) << "nothing runs outside runUntil";
    loop.runFor(0.05);
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
        EXPECT_EQ(threads[static_cast<std::size_t>(i)], std::this_thread::get_id());
    }
}

TEST(RunLoop, ReturnsNoEarlierThanItsDeadlineEvenWithWorkToDo) {
    RunLoop loop;
    int runs = 0;
    loop.post([&] { ++runs; });
    auto start = RunLoop::Clock::now();
    // The one callback runs at once, yet runUntil keeps waiting until the deadline.
    loop.runUntil(start + 30ms);
    EXPECT_GE(RunLoop::Clock::now() - start, 30ms);
    EXPECT_EQ(runs, 1);
}

TEST(RunLoop, WakesForACallbackPostedWhileItWaits) {
    RunLoop loop;
    std::atomic<bool> ran{false};
    std::thread poster([&] {
        std::this_thread::sleep_for(20ms);
        loop.post([&] { ran = true; });
    });
    // The loop is already waiting when the post comes at about 20 ms, and it must run the callback
    // before its 0.2 s deadline.
    loop.runFor(0.2);
    poster.join();
    EXPECT_TRUE(ran);
}

TEST(RunLoop, ACallbackPostedByACallbackRunsInTheSameTurn) {
    RunLoop loop;
    std::vector<int> order;
    loop.post([&] {
        order.push_back(1);
        loop.post([&] { order.push_back(2); });
    });
    loop.runFor(0.02);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(RunLoop, APassedDeadlineRunsOnlyWhatWasAlreadyQueued) {
    RunLoop loop;
    std::vector<int> order;
    loop.post([&] {
        order.push_back(1);
        loop.post([&] { order.push_back(3); });
    });
    loop.post([&] { order.push_back(2); });
    loop.runUntil(RunLoop::Clock::now() - 1ms);
    EXPECT_EQ(order, (std::vector<int>{1, 2})) << "what the callbacks posted waits for a later turn";
    // With a zero timeout, only the callback left over from the previous turn runs. runFor(-1)
    // then finds nothing queued.
    loop.runFor(0);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    loop.runFor(-1);
    EXPECT_EQ(order.size(), 3u);
}

// now and after bracket the calls, so negative and NaN inputs must land at the moment of the call.
// Infinity must land more than a year ahead.
TEST(RunLoop, DeadlineAfterClampsOddValues) {
    auto now = std::chrono::steady_clock::now();
    auto negative = deadlineAfter(-5);
    auto notANumber = deadlineAfter(std::numeric_limits<double>::quiet_NaN());
    auto after = std::chrono::steady_clock::now();
    for (const auto& [name, deadline] : {std::pair{"negative", negative}, std::pair{"not a number", notANumber}}) {
        SCOPED_TRACE(name);
        EXPECT_GE(deadline, now);
        EXPECT_LE(deadline, after);
    }
    EXPECT_GT(deadlineAfter(std::numeric_limits<double>::infinity()), now + std::chrono::hours(24 * 365));
    auto inOne = deadlineAfter(1.0);
    EXPECT_GE(inOne, now + 1s);
    EXPECT_LT(inOne, now + 2s);
}

} // namespace
} // namespace olvek
