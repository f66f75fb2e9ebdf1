/*
 * Checks how log records become lines and file names, and what the file, memory and queue handlers
 * make of them. The daily-file tests hand records with chosen times straight to a FileHandler, so
 * the record's time decides which file it goes to; other tests log through the global functions to
 * registered handlers. The handler list and the threshold belong to the whole process, so the
 * fixture resets both before each test. Files are read back while their handler is still open, so
 * a line must have reached the file by the time the logging call returns.
 */
#include "common/log.h"

#include <ctime>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_handlers.h"
#include "test_support.h"

namespace dorvane {
namespace {

class LogTest : public ::testing::Test {
protected:
    // The threshold is set as well, because a level left by an earlier test would decide whether
    // info and debug records pass.
    void SetUp() override {
        log::remove_all_handlers();
        log::set_threshold(log::Level::Info);
    }
    void TearDown() override { log::remove_all_handlers(); }
};

// Takes local calendar fields, as the formatter prints local time: the expected texts then hold in
// whatever time zone the tests run.
std::chrono::system_clock::time_point local_time(int y, int mo, int d, int h, int mi, int s, int ms) {
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0, so March 2025 goes in as 125 and 2.
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // -1 lets mktime find out whether daylight saving applies on that date; a fixed 0 would shift
    // summer times in zones that have it.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(ms);
}

TEST_F(LogTest, FormatsTheRecordLineInLocalTime) {
    // The small values show the zero padding: 42 ms must come out as 042, after a comma.
    log::Record r{log::Level::Warning, local_time(2025, 3, 7, 9, 5, 3, 42), "message", {}};
    EXPECT_EQ(log::format_line(r), "2025-03-07 09:05:03,042 [WARNING] message");
    EXPECT_EQ(log::daily_file_name(r.time), "app_2025-03-07.log");
}

// The records' own times are the clock: no test waits for midnight.
TEST_F(LogTest, TheDailyFileRollsOverAtMidnightWithoutLosingOrSplittingALine) {
    testing::TempDir dir;
    const auto name_of = [&](log::FileHandler::TimePoint day) { return dir / log::daily_file_name(day); };
    // The two times lie 15 ms apart, yet day, month and year all change between them.
    const auto before = local_time(2026, 12, 31, 23, 59, 59, 990);
    const auto after = local_time(2027, 1, 1, 0, 0, 0, 5);
    auto file = log::FileHandler::open_daily(
        [&](log::FileHandler::TimePoint day) { return std::vector<std::filesystem::path>{name_of(day)}; }, before);
    ASSERT_TRUE(file.ok()) << file.error_message();
    EXPECT_EQ((*file)->path(), dir / "app_2026-12-31.log");

    // Several threads log across midnight at once, each record long enough
    // that a split would show.
    constexpr int kThreads = 4;
    constexpr int kEach = 200;
    const std::string filler(300, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // The threads do not wait for each other, so one may deliver its first record of
                // the new day while another still has old ones. Such late records may land in the
                // new file, which the checks below allow.
                const auto when = i < kEach / 2 ? before : after;
                (*file)->deliver({log::Level::Info, when, fmt::format("t{} n{} {}", t, i, filler), {}});
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ((*file)->path(), dir / "app_2027-01-01.log");

    int lines = 0;
    int in_new_day = 0;
    for (const char* name : {"app_2026-12-31.log", "app_2027-01-01.log"}) {
        std::istringstream text(testing::read_file(dir / name));
        for (std::string line; std::getline(text, line);) {
            ++lines;
            // A record cut in two would leave a line without the right start or the right end.
            EXPECT_TRUE(line.ends_with(" " + filler)) << line;
            const bool new_day = line.starts_with("2027-01-01 00:00:00,005 [INFO] t");
            EXPECT_TRUE(new_day || line.starts_with("2026-12-31 23:59:59,990 [INFO] t")) << line;
            // Nothing of the new day lands in the old day's file.
            if (std::string(name) == "app_2026-12-31.log") {
                EXPECT_FALSE(new_day) << line;
            }
            in_new_day += new_day;
        }
    }
    // 4 threads with 200 records each give 800 lines over both files, 400 of them stamped with the
    // new day.
    EXPECT_EQ(lines, kThreads * kEach);
    EXPECT_EQ(in_new_day, kThreads * kEach / 2);
}

// A day's first file that cannot be opened gives way to the next candidate,
// and the handler tells which and why; a day whose files all fail keeps the
// records in the file already open.
TEST_F(LogTest, ADaysFileThatCannotBeOpenedGivesWayAndNothingIsLost) {
    testing::TempDir dir;
    const auto first_day = local_time(2027, 1, 1, 12, 0, 0, 0);
    const auto second_day = local_time(2027, 1, 2, 0, 0, 1, 0);
    const auto third_day = local_time(2027, 1, 3, 0, 0, 1, 0);
    // Directories take the names of log files, which makes opening them fail: on the second day
    // only in "shared", on the third in both folders.
    std::filesystem::create_directories(dir / "shared" / "app_2027-01-02.log");  // no user can append to it
    std::filesystem::create_directories(dir / "shared" / "app_2027-01-03.log");
    std::filesystem::create_directories(dir / "own" / "app_2027-01-03.log");
    std::vector<std::string> told;
    auto file = log::FileHandler::open_daily(
        [&](log::FileHandler::TimePoint day) {
            return std::vector<std::filesystem::path>{dir / "shared" / log::daily_file_name(day),
                                                      dir / "own" / log::daily_file_name(day)};
        },
        first_day,
        [&](const std::filesystem::path& wanted, const std::string& why, const std::filesystem::path& used) {
            // The system's words for why differ between platforms.
            const std::string prefix = "cannot open log file " + wanted.string() + ": ";
            // The reason shrinks to "why" when it starts as expected; otherwise it stays whole, so
            // that a failure shows the real text.
            told.push_back(wanted.filename().string() + "|" + (why.starts_with(prefix) ? "why" : why) + "|" +
                           used.string());
        });
    ASSERT_TRUE(file.ok()) << file.error_message();
    EXPECT_TRUE((*file)->fallback_reason().empty());
    (*file)->deliver({log::Level::Info, first_day, "one", {}});
    (*file)->deliver({log::Level::Info, second_day, "two", {}});
    (*file)->deliver({log::Level::Info, third_day, "three", {}});
    // Only the second day is reported, once. On the third no candidate opens, so there is no new
    // file to name and the callback stays silent.
    EXPECT_EQ(told,
              std::vector<std::string>{"app_2027-01-02.log|why|" + (dir / "own" / "app_2027-01-02.log").string()});
    EXPECT_EQ(testing::read_file(dir / "shared" / "app_2027-01-01.log"), "2027-01-01 12:00:00,000 [INFO] one\n");
    // The record of the third day keeps its own date in the line although it goes to the second
    // day's file.
    EXPECT_EQ(testing::read_file(dir / "own" / "app_2027-01-02.log"),
              "2027-01-02 00:00:01,000 [INFO] two\n2027-01-03 00:00:01,000 [INFO] three\n");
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
        // The call belongs inside the catch block: it is given only the text of the exception, yet
        // the trace must also name the type, which comes from the exception being handled.
        log::error_trace("Something went wrong: {}", e.what());
    }
    // The last argument is itself a pair of braces and must come out unchanged; formatting the
    // finished message a second time would trip over it.
    log::info("✅ Sent to {}: {} – {}", "98765", 201, "{}");

    const auto text = testing::read_file(dir / "app.log");
    // The search starts at the level, because the time before it comes from the real clock.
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
            for (int i = 0; i < 500; ++i) log::info("thread {} line {} {}", t, i, std::string(100, 'x'));
        });
    for (auto& th : threads) th.join();
    const auto text = testing::read_file(dir / "app.log");
    // rfind from position 0 can match only at the start, so this asks whether the earlier content
    // is still in front.
    ASSERT_EQ(text.rfind("earlier run\n", 0), 0u);
    std::size_t lines = 0;
    // The walk begins behind the earlier line, which has neither level nor filler and is not
    // counted.
    std::size_t pos = std::string("earlier run\n").size();
    while (pos < text.size()) {
        const auto end = text.find('\n', pos);
        ASSERT_NE(end, std::string::npos);
        const auto line = text.substr(pos, end - pos);
        EXPECT_NE(line.find(" [INFO] thread "), std::string::npos) << line;
        // Text of another thread inside the filler would break the run of 100 characters.
        EXPECT_EQ(line.substr(line.size() - 100), std::string(100, 'x'));
        pos = end + 1;
        ++lines;
    }
    EXPECT_EQ(lines, 2000u);
}

TEST_F(LogTest, UnopenableFileIsAnErrorNamingTheFile) {
    testing::TempDir dir;
    // The parent folder does not exist, so the file cannot be opened.
    auto file = log::FileHandler::open(dir.path() / std::filesystem::path(u8"f\u00e4lt \u65e5\u672c") / "app.log");
    ASSERT_FALSE(file.ok());
    // The path must appear in UTF-8 whatever encoding the platform uses for paths: U+00E4 is
    // expected as the bytes C3 A4.
    EXPECT_NE(file.error_message().find("f\xc3\xa4lt \xe6\x97\xa5\xe6\x9c\xac"), std::string::npos)
        << file.error_message();
}

}  // namespace
}  // namespace dorvane
