#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/concurrent_queue.h"
#include "common/log.h"
#include "common/result.h"

namespace dorvane::log {

// The log file. Each record is written as its formatted line and a line
// break, under the handler's lock and then flushed, so the file is current at
// every moment and lines from several threads never mix. A record that cannot
// be written is dropped from the file.
//
// A daily handler keeps one file per local day: the first record whose local
// date is later than the open file's day opens that day's file and goes
// there whole, so nothing is lost or split at midnight. The day's file is the
// first of its candidates that opens for appending (missing folders of the
// later candidates are created); when none opens, records stay in the file
// already open. A record stamped earlier than the open day (a thread that
// logged just before midnight and reached the lock just after) stays in the
// open file: files are never switched back.
class FileHandler final : public Handler {
public:
    using TimePoint = std::chrono::system_clock::time_point;
    // The files to try for the local day of a time, in order.
    using DayFiles = std::function<std::vector<std::filesystem::path>(TimePoint day)>;
    // Told, outside the handler's lock, when a day's records go to another
    // file than its first candidate: that candidate, why it could not be
    // opened, and the file used.
    using Fallback = std::function<void(const std::filesystem::path& wanted, const std::string& why,
                                        const std::filesystem::path& used)>;

    // One file for the whole run.
    static Result<std::shared_ptr<FileHandler>> open(const std::filesystem::path& file);
    // The file of now's day; on_fallback is told of later days only (the
    // caller sees the first day's choice in path() and fallback_reason()).
    static Result<std::shared_ptr<FileHandler>> open_daily(DayFiles files, TimePoint now, Fallback on_fallback = {});

    ~FileHandler() override;
    void deliver(const Record& record) override;
    // The file written now.
    std::filesystem::path path() const;
    // Why the first day's first candidate was not used; empty when it was.
    const std::string& fallback_reason() const { return first_fallback_; }

private:
    struct Opened {
        std::FILE* file = nullptr;
        std::filesystem::path path;
        std::string first_error;  // empty when the first candidate opened
    };
    static Result<Opened> open_first(const std::vector<std::filesystem::path>& candidates);

    FileHandler(std::FILE* f, std::filesystem::path p) : file_(f), path_(std::move(p)) {}
    mutable std::mutex mutex_;
    std::FILE* file_;
    std::filesystem::path path_;
    DayFiles day_files_;
    Fallback on_fallback_;
    std::string day_;  // local "YYYY-MM-DD" of the open file, for a daily handler
    std::string first_fallback_;
};

// One entry of the live-log queue: the message text (no timestamp or
// trace) and its level, by which the window marks faults.
struct LiveLine {
    Level level = Level::Info;
    std::string message;

    friend bool operator==(const LiveLine& line, std::string_view text) { return line.message == text; }
    friend bool operator==(const LiveLine&, const LiveLine&) = default;
};

using LogQueue = ConcurrentQueue<LiveLine>;

// Second destination of the process-wide logger: puts each record's message
// text and level on the live-log queue without blocking. No threshold of its
// own.
class QueueHandler final : public Handler {
public:
    explicit QueueHandler(std::shared_ptr<LogQueue> queue) : queue_(std::move(queue)) {}
    void deliver(const Record& record) override { queue_->push(LiveLine{record.level, record.message}); }
    const std::shared_ptr<LogQueue>& queue() const { return queue_; }

private:
    std::shared_ptr<LogQueue> queue_;
};

// "app_YYYY-MM-DD.log" for the given local date (strftime "app_%Y-%m-%d.log").
std::string daily_file_name(std::chrono::system_clock::time_point day);

// "app_YYYY-MM-DD-{user}.log": the day's file of one user, for when the
// shared one cannot be opened.
std::string daily_file_name(std::chrono::system_clock::time_point day, std::string_view user);

}  // namespace dorvane::log
