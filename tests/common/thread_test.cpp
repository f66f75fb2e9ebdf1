/*
 * Checks that start_detached_thread runs a body on a named thread of its own and turns an
 * exception escaping from it into one log record. Such a thread cannot be joined, so each test
 * waits for a future that the body fulfils, with a limit that turns a hang into a failure.
 */
#include "common/thread.h"

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log.h"
#include "log_capture.h"

#if defined(__linux__)
#include <pthread.h>
#endif

namespace dorvane {
namespace {

using namespace std::chrono_literals;

class DetachedThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        log::set_threshold(log::Level::Info);
        logs_.install();
    }
    testing::LogCapture logs_{false};
};

// The name the calling thread carries; "unnamed" where it cannot be read.
std::string this_thread_name() {
#if defined(__linux__)
    // Linux thread names have at most 15 characters plus the terminating zero.
    char buffer[16] = {};
    if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) == 0) return buffer;
#endif
    return "unnamed";
}

TEST_F(DetachedThreadTest, RunsTheBodyOnAThreadOfItsOwnWithItsName) {
    std::promise<std::string> seen;
    auto named = seen.get_future();
    ASSERT_TRUE(
        start_detached_thread("dorvane-test-thread-long-name", [&seen] { seen.set_value(this_thread_name()); }));
    ASSERT_EQ(named.wait_for(10s), std::future_status::ready);
#if defined(__linux__)
    // The 29 characters given above are cut to the first 15.
    EXPECT_EQ(named.get(), "dorvane-test-th");
#endif
}

TEST_F(DetachedThreadTest, AnEscapingExceptionIsLoggedAndEndsOnlyThatThread) {
    std::promise<void> thrown;
    auto done = thrown.get_future();
    // The destructor runs during unwinding, so the promise is fulfilled although the body leaves
    // by a throw; a set_value placed after the throw would never run.
    struct Signal {
        std::promise<void>* p;
        ~Signal() { p->set_value(); }
    };
    ASSERT_TRUE(start_detached_thread("failing", [&thrown] {
        Signal on_exit{&thrown};
        throw std::runtime_error("boom");
    }));
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    // The log line follows the unwinding that fulfilled the promise.
    ASSERT_TRUE(logs_.wait_for([](const log::Record&) { return true; }, 5s));
    const auto records = logs_.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Error);
    EXPECT_EQ(records[0].message, "Thread failing ended by an unexpected error: boom");
    EXPECT_THAT(records[0].trace, ::testing::Contains(::testing::HasSubstr("boom")));
}

}  // namespace
}  // namespace dorvane
