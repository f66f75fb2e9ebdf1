/*
 * Checks the life of a Worker: its start, the stop token its body polls, the limited wait in its
 * destructor, and the process-wide view through running_workers and stop_all_workers. That view is
 * shared between tests, so each test sees its bodies end before it returns.
 */
#include "common/worker.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/event.h"
#include "common/log.h"
#include "log_capture.h"

namespace dorvane {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::Not;

class WorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        log::set_threshold(log::Level::Info);
        logs_.install();
    }
    testing::LogCapture logs_{false};
};

TEST_F(WorkerTest, TheOwnerStopsAndWaitsForTheBodyWhichSeesItsTokenAsTheCurrentOne) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto same_token = std::make_shared<std::atomic<bool>>(false);
    {
        Worker w;
        ASSERT_TRUE(w.start("dorvane-test", [ended, same_token](std::stop_token stop) {
            same_token->store(current_stop_token() == stop);
            while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
            ended->store(true);
        }));
        EXPECT_TRUE(w.running());
        EXPECT_THAT(running_workers(), Contains("dorvane-test"));
        // A second start is refused while the first body runs.
        EXPECT_FALSE(w.start("again", [](std::stop_token) {}));
    }
    // The destructor returned only after the body did.
    EXPECT_TRUE(ended->load());
    EXPECT_TRUE(same_token->load());
    EXPECT_THAT(running_workers(), Not(Contains("dorvane-test")));
    // Off a worker's thread the current token never stops.
    EXPECT_FALSE(current_stop_token().stop_possible());
}

TEST_F(WorkerTest, AnEscapingExceptionEndsThatThreadAloneWithOneLine) {
    Worker w;
    ASSERT_TRUE(w.start("dorvane-throws", [](std::stop_token) { throw std::runtime_error("boom"); }));
    EXPECT_TRUE(w.wait(10s));
    EXPECT_FALSE(w.running());
    EXPECT_THAT(logs_.messages(), Contains("Thread dorvane-throws ended by an unexpected error: boom"));
}

TEST_F(WorkerTest, ABodyThatIgnoresTheStopIsLetGoAfterItsWaitAndNamedUntilItEnds) {
    // The body outlives the Worker here, so it shares ownership of the event instead of referring
    // to a local.
    auto release = std::make_shared<Event>();
    const auto started = std::chrono::steady_clock::now();
    {
        Worker w;
        // The last argument limits the destructor's wait to 100 ms. Waiting for the body itself
        // would take up to 60 s and break the 10 s bound below.
        ASSERT_TRUE(w.start(
            "dorvane-stuck", [release](std::stop_token) { release->wait_for(60s); }, 100ms));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_THAT(running_workers(), Contains("dorvane-stuck"));
    EXPECT_THAT(stop_all_workers(50ms), Contains("dorvane-stuck"));
    release->set();
    // With the event set the body can end, and this second call waits until it has.
    EXPECT_TRUE(stop_all_workers(10s).empty());
}

TEST_F(WorkerTest, StopAllAsksEveryWorkerAndWaitsForThem) {
    Worker a, b;
    for (Worker* w : {&a, &b})
        ASSERT_TRUE(w->start("dorvane-loop", [](std::stop_token stop) {
            while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
        }));
    EXPECT_TRUE(stop_all_workers(10s).empty());
    // Both workers are still in scope, so it was stop_all_workers and not a destructor that ended
    // them.
    EXPECT_FALSE(a.running());
    EXPECT_FALSE(b.running());
}

}  // namespace
}  // namespace dorvane
