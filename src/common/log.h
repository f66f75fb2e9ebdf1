#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

// The process-wide logging facility. Callable from any thread; records below
// the threshold (INFO unless changed) reach no destination. Destinations
// ("handlers") are attached by the application at start: the daily file first,
// then the live-log queue, so a record is written to the file before it is
// queued.
//
// Call sites read like the lines they write:
//     log::info("🆕 XML File Detected: {}", path);
//     log::error_trace("Something went wrong with sending message for {}: {}", path, e.what());
namespace dorvane::log {

enum class Level : int { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

std::string_view level_name(Level level);

struct Record {
    Level level = Level::Info;
    std::chrono::system_clock::time_point time;
    std::string message;
    // Lines of the exception trace written after the record's line; empty
    // when the record carries none.
    std::vector<std::string> trace;
};

// A destination of records. deliver runs on the thread that logged (any
// thread, several at once); each handler serializes its own work.
class Handler {
public:
    virtual ~Handler() = default;
    virtual void deliver(const Record& record) = 0;
};

void add_handler(std::shared_ptr<Handler> handler);
void remove_all_handlers();
void set_threshold(Level level);
Level threshold();
bool enabled(Level level);

// Sends one record to every handler, in the order they were attached.
void write(Level level, std::string message, std::vector<std::string> trace = {});

// The trace lines of an exception: a header line, then "Type: message" for
// the exception and for each exception nested in it. C++ keeps no call stack
// with an exception, so type and message are what is written.
std::vector<std::string> trace_lines(std::exception_ptr error);

// A time in local time, formatted with a strftime pattern.
std::string format_local_time(std::chrono::system_clock::time_point time, const char* pattern);

// "YYYY-MM-DD HH:MM:SS,mmm" in local time.
std::string format_timestamp(std::chrono::system_clock::time_point time);

// "{timestamp} [{LEVEL}] {message}", then each trace line on a line of its
// own; no final line break.
std::string format_line(const Record& record);

template <class... Args>
void debug(fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(Level::Debug)) write(Level::Debug, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void info(fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(Level::Info)) write(Level::Info, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warning(fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(Level::Warning)) write(Level::Warning, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void error(fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(Level::Error)) write(Level::Error, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void critical(fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(Level::Critical)) write(Level::Critical, fmt::format(f, std::forward<Args>(args)...));
}

// The same at ERROR or CRITICAL with the trace of the exception being handled
// (call inside a catch block; outside one the record carries no trace).
template <class... Args>
void error_trace(fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(Level::Error))
        write(Level::Error, fmt::format(f, std::forward<Args>(args)...), trace_lines(std::current_exception()));
}
template <class... Args>
void critical_trace(fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(Level::Critical))
        write(Level::Critical, fmt::format(f, std::forward<Args>(args)...), trace_lines(std::current_exception()));
}

// A handler that collects records in memory (tests, diagnostics).
class MemoryHandler final : public Handler {
public:
    void deliver(const Record& record) override;
    std::vector<Record> records() const;
    std::vector<std::string> messages() const;
    void clear();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_ = make_impl();
    static std::shared_ptr<Impl> make_impl();
};

}  // namespace dorvane::log
