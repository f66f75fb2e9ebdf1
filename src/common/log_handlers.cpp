#include "common/log_handlers.h"

#include <cerrno>
#include <cstring>

namespace dorvane::log {

namespace {

std::FILE* open_for_append(const std::filesystem::path& file) {
#if defined(_WIN32)
    return _wfopen(file.c_str(), L"ab");
#else
    return std::fopen(file.c_str(), "ab");
#endif
}

std::string open_error(const std::filesystem::path& file, int error) {
    // u8string, not string: with MSVC string() converts to the ANSI code
    // page and throws for a name it cannot hold, here on a failure path.
    const std::u8string name = file.u8string();
    return fmt::format("cannot open log file {}: {}",
                       std::string_view(reinterpret_cast<const char*>(name.data()), name.size()), std::strerror(error));
}

std::string local_day(std::chrono::system_clock::time_point time) { return format_local_time(time, "%Y-%m-%d"); }

}  // namespace

Result<std::shared_ptr<FileHandler>> FileHandler::open(const std::filesystem::path& file) {
    std::FILE* f = open_for_append(file);
    if (!f) return make_error(open_error(file, errno));
    return std::shared_ptr<FileHandler>(new FileHandler(f, file));
}

Result<FileHandler::Opened> FileHandler::open_first(const std::vector<std::filesystem::path>& candidates) {
    Opened out;
    std::string errors;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const auto& file = candidates[i];
        if (i > 0) {
            std::error_code ignored;
            std::filesystem::create_directories(file.parent_path(), ignored);
        }
        if (std::FILE* f = open_for_append(file)) {
            out.file = f;
            out.path = file;
            return out;
        }
        const std::string error = open_error(file, errno);
        if (i == 0) out.first_error = error;
        if (!errors.empty()) errors += "; ";
        errors += error;
    }
    if (errors.empty()) return make_error("no log file to open");
    return make_error(errors);
}

Result<std::shared_ptr<FileHandler>> FileHandler::open_daily(DayFiles files, TimePoint now, Fallback on_fallback) {
    auto opened = open_first(files(now));
    if (!opened) return opened.error();
    std::shared_ptr<FileHandler> handler(new FileHandler(opened->file, opened->path));
    handler->day_files_ = std::move(files);
    handler->on_fallback_ = std::move(on_fallback);
    handler->day_ = local_day(now);
    handler->first_fallback_ = std::move(opened->first_error);
    return handler;
}

FileHandler::~FileHandler() {
    if (file_) std::fclose(file_);
}

std::filesystem::path FileHandler::path() const {
    std::lock_guard lock(mutex_);
    return path_;
}

void FileHandler::deliver(const Record& record) {
    std::string line = format_line(record);
    line += '\n';
    std::filesystem::path wanted, used;
    std::string why;
    {
        std::lock_guard lock(mutex_);
        if (day_files_) {
            // "YYYY-MM-DD" compares in date order as text.
            if (std::string day = local_day(record.time); day > day_) {
                const auto candidates = day_files_(record.time);
                if (auto opened = open_first(candidates)) {
                    std::fclose(file_);
                    file_ = opened->file;
                    path_ = opened->path;
                    if (!opened->first_error.empty()) {
                        wanted = candidates.front();
                        why = std::move(opened->first_error);
                        used = path_;
                    }
                }
                // Whether or not the new day's file opened, this day is
                // decided: no second try for every record.
                day_ = std::move(day);
            }
        }
        // A short write leaves the rest of the record out of the file; the
        // caller is not disturbed either way.
        if (std::fwrite(line.data(), 1, line.size(), file_) == line.size())
            std::fflush(file_);
        else
            std::clearerr(file_);
    }
    if (!used.empty() && on_fallback_) on_fallback_(wanted, why, used);
}

std::string daily_file_name(std::chrono::system_clock::time_point day) {
    return format_local_time(day, "app_%Y-%m-%d.log");
}

std::string daily_file_name(std::chrono::system_clock::time_point day, std::string_view user) {
    std::string name = format_local_time(day, "app_%Y-%m-%d-");
    name += user;
    name += ".log";
    return name;
}

}  // namespace dorvane::log
