/*
 * Passes log records from the calling thread to a process-wide list of handlers and renders them
 * as text. write() drops what is below the threshold, takes the current handler list under the
 * lock and delivers after releasing it, so a change to the list affects later records only.
 * Exceptions are turned into trace lines before the record is made, and format_line() puts them
 * after the message.
 */
#include "common/log.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <typeinfo>

#if defined(__GNUG__)
#include <cstdlib>

#include <cxxabi.h>
#endif

namespace dorvane::log {
namespace {

struct Registry {
    // Guards the handlers pointer. A published vector is not modified again, so readers need the
    // lock only while they copy the pointer.
    std::mutex mutex;
    // Copied on write so that emitting never holds the registry lock.
    std::shared_ptr<const std::vector<std::shared_ptr<Handler>>> handlers =
        std::make_shared<std::vector<std::shared_ptr<Handler>>>();
    std::atomic<int> threshold{static_cast<int>(Level::Info)};
};

// Built on first use, so logging works even during static initialisation; the language lets only
// one of several simultaneous first calls create it.
Registry& registry() {
    // Never destroyed: background threads may still log while the process ends.
    static auto* r = new Registry;
    return *r;
}

// With GCC and Clang typeid gives mangled names. Elsewhere, or when demangling fails, the name is
// returned as it came.
std::string demangle(const char* name) {
#if defined(__GNUG__)
    int status = 0;
    char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (status == 0 && out) {
        std::string s(out);
        // The ABI function allocates the buffer with malloc, so it has to go back through free,
        // not delete.
        std::free(out);
        return s;
    }
#endif
    return name;
}

// Writes the outermost exception first and then recurses into the one nested in it. error must not
// be null, which trace_lines() checks, as rethrowing a null pointer is undefined.
void append_trace(const std::exception_ptr& error, std::vector<std::string>& lines) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        lines.push_back(fmt::format("  {}: {}", demangle(typeid(e).name()), e.what()));
        try {
            // Does nothing when e carries no nested exception, and that ends the recursion.
            std::rethrow_if_nested(e);
        } catch (...) {
            lines.emplace_back("The above exception was the direct cause of:");
            append_trace(std::current_exception(), lines);
        }
    } catch (...) {
        lines.emplace_back("  unknown exception");
    }
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Debug:
            return "DEBUG";
        case Level::Info:
            return "INFO";
        case Level::Warning:
            return "WARNING";
        case Level::Error:
            return "ERROR";
        case Level::Critical:
            return "CRITICAL";
    }
    // Reached only by a value outside the enumeration, such as one made by a cast.
    return "INFO";
}

void add_handler(std::shared_ptr<Handler> handler) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Builds a new list instead of extending the old one, which a write() on another thread may be
    // walking.
    auto next = std::make_shared<std::vector<std::shared_ptr<Handler>>>(*r.handlers);
    next->push_back(std::move(handler));
    r.handlers = std::move(next);
}

void remove_all_handlers() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.handlers = std::make_shared<std::vector<std::shared_ptr<Handler>>>();
}

void set_threshold(Level level) { registry().threshold.store(static_cast<int>(level)); }

Level threshold() { return static_cast<Level>(registry().threshold.load()); }

// Relaxed order is enough because the threshold guards no other data. With Info (20) set, Debug
// (10) is refused and Warning (30) passes.
bool enabled(Level level) { return static_cast<int>(level) >= registry().threshold.load(std::memory_order_relaxed); }

void write(Level level, std::string message, std::vector<std::string> trace) {
    // Repeated for direct callers; the templates in the header ask beforehand to save the
    // formatting.
    if (!enabled(level)) return;
    auto& r = registry();
    std::shared_ptr<const std::vector<std::shared_ptr<Handler>>> handlers;
    {
        std::lock_guard lock(r.mutex);
        // The copy keeps the handlers alive even if they are removed during delivery, and with the
        // lock released a handler may itself log or change the list without a deadlock.
        handlers = r.handlers;
    }
    const Record record{level, std::chrono::system_clock::now(), std::move(message), std::move(trace)};
    for (const auto& h : *handlers) {
        try {
            h->deliver(record);
        } catch (...) {
            // A destination that fails never disturbs the code that logged.
        }
    }
}

std::vector<std::string> trace_lines(std::exception_ptr error) {
    std::vector<std::string> lines;
    if (!error) return lines;
    lines.emplace_back("Traceback (most recent call last):");
    append_trace(error, lines);
    return lines;
}

std::string format_local_time(std::chrono::system_clock::time_point time, const char* pattern) {
    const std::time_t t = std::chrono::system_clock::to_time_t(time);
    std::tm tm{};
#if defined(_WIN32)
    // Both variants fill the caller's tm, unlike std::localtime, whose result is shared between
    // threads. Their argument orders differ.
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    char buf[64];
    // strftime returns 0 when the text does not fit into the buffer, so an overlong pattern result
    // becomes an empty string.
    const std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
    return std::string(buf, n);
}

std::string format_timestamp(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // floor, not a truncating cast, keeps the milliseconds within 0 to 999 before 1970 too: -0.25
    // s becomes second -1 and 750 ms.
    const auto secs = floor<seconds>(time);
    const auto ms = duration_cast<milliseconds>(time - secs).count();
    return fmt::format("{},{:03d}", format_local_time(secs, "%Y-%m-%d %H:%M:%S"), static_cast<int>(ms));
}

std::string format_line(const Record& record) {
    std::string line =
        fmt::format("{} [{}] {}", format_timestamp(record.time), level_name(record.level), record.message);
    for (const auto& t : record.trace) {
        line += '\n';
        line += t;
    }
    return line;
}

struct MemoryHandler::Impl {
    mutable std::mutex mutex;
    std::vector<Record> records;
};

// Defined here because Impl is complete only in this place, while the header's member initializer
// needs to create one.
std::shared_ptr<MemoryHandler::Impl> MemoryHandler::make_impl() { return std::make_shared<Impl>(); }

void MemoryHandler::deliver(const Record& record) {
    std::lock_guard lock(impl_->mutex);
    impl_->records.push_back(record);
}

// Returns a copy made under the lock, so the caller can read it while other threads go on logging.
std::vector<Record> MemoryHandler::records() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->records;
}

std::vector<std::string> MemoryHandler::messages() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<std::string> out;
    out.reserve(impl_->records.size());
    for (const auto& r : impl_->records) out.push_back(r.message);
    return out;
}

void MemoryHandler::clear() {
    std::lock_guard lock(impl_->mutex);
    impl_->records.clear();
}

}  // namespace dorvane::log
