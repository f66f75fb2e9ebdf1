#include "common/concurrent_queue.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace dorvane {
namespace {

using namespace std::chrono_literals;

TEST(ConcurrentQueueWake, ABurstCostsOneWakeAndTheNextPushAfterATakeWakesAgain) {
    ConcurrentQueue<int> q;
    int wakes = 0;
    q.push(1);  // before any consumer: kept, no one to wake
    (void)q.set_wake([&] { ++wakes; });
    EXPECT_EQ(wakes, 1) << "setting the wake calls it once, for what is queued";
    for (int i = 2; i <= 100; ++i) q.push(i);
    EXPECT_EQ(wakes, 1) << "the wake is pending until the consumer takes";

    const auto taken = q.take_all();
    ASSERT_EQ(taken.size(), 100u);
    EXPECT_EQ(taken.front(), 1);
    EXPECT_EQ(taken.back(), 100);
    EXPECT_TRUE(q.empty());

    q.push(101);
    EXPECT_EQ(wakes, 2);
    q.push(102);
    EXPECT_EQ(wakes, 2);
    EXPECT_EQ(q.take_all().size(), 2u);
    EXPECT_TRUE(q.take_all().empty());
}

TEST(ConcurrentQueueWake, AClearedWakeIsNeverCalledAndAStaleTokenLeavesTheNewerWake) {
    ConcurrentQueue<int> q;
    int first = 0;
    int second = 0;
    const auto first_token = q.set_wake([&] { ++first; });
    const auto second_token = q.set_wake([&] { ++second; });
    (void)q.take_all();
    q.clear_wake(first_token);  // a consumer that has been replaced goes
    q.push(1);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);

    q.clear_wake(second_token);
    (void)q.take_all();
    q.push(2);
    EXPECT_EQ(second, 2);
    EXPECT_EQ(q.size(), 1u) << "the entry stays for a consumer that takes it";
}

// A consumer that sleeps until woken, as the window's event loop does: every
// entry of several producers reaches it, however the pushes and the takes
// interleave, with fewer wakes than entries.
TEST(ConcurrentQueueWake, NothingIsLostBetweenConcurrentPushesAndTakes) {
    ConcurrentQueue<int> q;
    std::mutex m;
    std::condition_variable cv;
    int posted = 0;  // wakes not yet handled, as queued calls would be
    int wakes = 0;
    (void)q.set_wake([&] {
        std::lock_guard lock(m);
        ++posted;
        ++wakes;
        cv.notify_one();
    });

    constexpr int kProducers = 4;
    constexpr int kEach = 20000;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&q, p] {
            for (int i = 0; i < kEach; ++i) q.push(p * kEach + i);
        });

    std::vector<int> seen(kProducers * kEach, 0);
    int received = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (received < kProducers * kEach) {
        {
            std::unique_lock lock(m);
            ASSERT_TRUE(cv.wait_until(lock, deadline, [&] { return posted > 0; }))
                << "a wake is missing: " << received << " entries received";
            --posted;
        }
        for (int v : q.take_all()) {
            ++seen[static_cast<std::size_t>(v)];
            ++received;
        }
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(received, kProducers * kEach);
    for (int n : seen) ASSERT_EQ(n, 1);
    EXPECT_LT(wakes, kProducers * kEach);
}

// Clearing waits for a wake under way: after clear_wake returns, the
// consumer's state may go. (Were it not to wait, it would return while the
// wake is held, before the release.)
TEST(ConcurrentQueueWake, ClearWakeWaitsForAWakeUnderWay) {
    ConcurrentQueue<int> q;
    bool armed = false;  // set before the producer starts
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<bool> wake_done{false};
    const auto token = q.set_wake([&] {
        if (!armed) return;  // the call of set_wake itself
        entered = true;
        while (!release) std::this_thread::yield();
        wake_done = true;
    });
    (void)q.take_all();
    armed = true;
    std::thread producer([&] { q.push(1); });
    while (!entered) std::this_thread::yield();
    std::thread releaser([&] {
        std::this_thread::sleep_for(50ms);
        release = true;
    });
    q.clear_wake(token);
    const bool done_when_cleared = wake_done;
    producer.join();
    releaser.join();
    EXPECT_TRUE(done_when_cleared);
}

}  // namespace
}  // namespace dorvane
