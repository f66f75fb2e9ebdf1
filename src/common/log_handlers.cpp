#include "common/log_handlers.h"

#include <cerrno>
#include <cstring>
#include <ctime>

namespace dorvane::log {

Result<std::shared_ptr<FileHandler>> FileHandler::open(const std::filesystem::path& file) {
#if defined(_WIN32)
    std::FILE* f = _wfopen(file.c_str(), L"ab");
#else
    std::FILE* f = std::fopen(file.c_str(), "ab");
#endif
    if (!f) return make_error(fmt::format("cannot open log file {}: {}", file.string(), std::strerror(errno)));
    return std::shared_ptr<FileHandler>(new FileHandler(f, file));
}

FileHandler::~FileHandler() {
    if (file_) std::fclose(file_);
}

void FileHandler::emit(const Record& record) {
    std::string line = format_line(record);
    line += '\n';
    std::lock_guard lock(mutex_);
    // A short write leaves the rest of the record out of the file; the
    // caller is not disturbed either way.
    if (std::fwrite(line.data(), 1, line.size(), file_) == line.size()) std::fflush(file_);
    else std::clearerr(file_);
}

std::string daily_file_name(std::chrono::system_clock::time_point day) {
    const std::time_t t = std::chrono::system_clock::to_time_t(day);
    std::tm tm{};
#if defined(_WIN32)
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    char buf[32];
    std::strftime(buf, sizeof buf, "app_%Y-%m-%d.log", &tm);
    return buf;
}

}  // namespace dorvane::log
