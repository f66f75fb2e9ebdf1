/*
 * Follows a log call through the threshold to the registered handlers: a file, a queue and a list
 * in memory. The handler list and the threshold are shared by the whole process, so the fixture
 * sets both before each test and removes the handlers afterwards. The file gets a full line with
 * time, level and any trace, while the queue gets the message alone. Opening a file can fail, and
 * then gives an error in place of a handler.
 */
#include "common/log.h"

#include <ctime>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "common/log_handlers.h"
#include "test_support.h"

namespace dorvane {
namespace {

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        log::remove_all_handlers();
        log::set_threshold(log::Level::Info);
    }
    void TearDown() override { log::remove_all_handlers(); }
};

std::chrono::system_clock::time_point local_time(int y, int mo, int d, int h, int mi, int s, int ms) {
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0, so March 2025 is stored as 125 and 2.
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // Lets mktime work out whether daylight saving time applies; a fixed 0 could shift summer
    // times by an hour.
    tm.tm_isdst = -1;
    // time_t is used here for whole seconds, so the milliseconds are added afterwards.
    return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(ms);
}

TEST_F(LogTest, FormatsTheRecordLineInLocalTime) {
    log::Record r{log::Level::Warning, local_time(2025, 3, 7, 9, 5, 3, 42), "message", {}};
    EXPECT_EQ(log::format_line(r), "2025-03-07 09:05:03,042 [WARNING] message");
    EXPECT_EQ(log::daily_file_name(r.time), "app_2025-03-07.log");
}

TEST_F(LogTest, ThresholdDropsDebugEverywhere) {
    auto mem = std::make_shared<log::MemoryHandler>();
    log::add_handler(mem);
    log::debug("UI Status: Connected and watching.");
    log::info("kept {}", 1);
    EXPECT_EQ(mem->messages(), std::vector<std::string>{"kept 1"});
}

TEST_F(LogTest, FileGetsLineAndTraceQueueGetsMessageOnly) {
    testing::TempDir dir;
    auto file = log::FileHandler::open(dir / "app.log");
    ASSERT_TRUE(file.ok()) << file.error_message();
    auto queue = std::make_shared<log::LogQueue>();
    log::add_handler(*file);
    log::add_handler(std::make_shared<log::QueueHandler>(queue));

    try {
        throw std::runtime_error("disk on fire");
    } catch (const std::exception& e) {
        log::error_trace("Something went wrong: {}", e.what());
    }
    // The last argument is itself "{}" and must come out unchanged: values are inserted, not read
    // as a format again.
    log::info("✅ Sent to {}: {} – {}", "98765", 201, "{}");

    const auto text = testing::read_file(dir / "app.log");
    EXPECT_NE(text.find(" [ERROR] Something went wrong: disk on fire\nTraceback (most recent call last):\n"
                        "  std::runtime_error: disk on fire\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(" [INFO] ✅ Sent to 98765: 201 – {}\n"), std::string::npos);
    EXPECT_EQ(queue->try_pop(), "Something went wrong: disk on fire");
    EXPECT_EQ(queue->try_pop(), "✅ Sent to 98765: 201 – {}");
    EXPECT_FALSE(queue->try_pop());
}

TEST_F(LogTest, OpeningAppendsAndLinesFromThreadsNeverInterleave) {
    testing::TempDir dir;
    testing::write_file(dir / "app.log", "earlier run\n");
    auto file = log::FileHandler::open(dir / "app.log");
    ASSERT_TRUE(file.ok());
    log::add_handler(*file);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            // The run of 100 x's marks the end of a line, so text from another thread cut into it
            // shows up in the checks below.
            for (int i = 0; i < 500; ++i) log::info("thread {} line {} {}", t, i, std::string(100, 'x'));
        });
    for (auto& th : threads) th.join();
    const auto text = testing::read_file(dir / "app.log");
    ASSERT_EQ(text.rfind("earlier run\n", 0), 0u);
    std::size_t lines = 0;
    std::size_t pos = std::string("earlier run\n").size();
    while (pos < text.size()) {
        const auto end = text.find('\n', pos);
        // Must stop the test: with npos, end + 1 would wrap to 0 and the loop would start over for
        // ever.
        ASSERT_NE(end, std::string::npos);
        const auto line = text.substr(pos, end - pos);
        EXPECT_NE(line.find(" [INFO] thread "), std::string::npos) << line;
        EXPECT_EQ(line.substr(line.size() - 100), std::string(100, 'x'));
        pos = end + 1;
        ++lines;
    }
    // 4 threads with 500 lines each.
    EXPECT_EQ(lines, 2000u);
}

TEST_F(LogTest, UnopenableFileIsAnErrorNamingTheFile) {
    testing::TempDir dir;
    // The folder is never created, so opening fails. Its name is not ASCII, to show that the
    // message carries it as UTF-8.
    auto file = log::FileHandler::open(dir.path() / std::filesystem::path(u8"f\u00e4lt \u65e5\u672c") / "app.log");
    ASSERT_FALSE(file.ok());
    EXPECT_NE(file.error_message().find("f\xc3\xa4lt \xe6\x97\xa5\xe6\x9c\xac"), std::string::npos)
        << file.error_message();
}

}  // namespace
}  // namespace dorvane
