#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/concurrent_queue.h"
#include "common/log.h"
#include "common/result.h"

namespace dorvane::log {

// The daily log file: opened once for appending (created when missing) and
// kept open for the whole run. Each record is written as its formatted line
// and a line break, then flushed, so the file is current at every moment. A
// record that cannot be written is dropped from the file.
class FileHandler final : public Handler {
public:
    static Result<std::shared_ptr<FileHandler>> open(const std::filesystem::path& file);
    ~FileHandler() override;
    void deliver(const Record& record) override;
    const std::filesystem::path& path() const { return path_; }

private:
    FileHandler(std::FILE* f, std::filesystem::path p) : file_(f), path_(std::move(p)) {}
    std::mutex mutex_;
    std::FILE* file_;
    std::filesystem::path path_;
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
