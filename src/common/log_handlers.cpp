#include "common/log_handlers.h"

#include <cerrno>
#include <cstring>

namespace dorvane::log {

Result<std::shared_ptr<FileHandler>> FileHandler::open(const std::filesystem::path& file) {
#if defined(_WIN32)
    std::FILE* f = _wfopen(file.c_str(), L"ab");
#else
    std::FILE* f = std::fopen(file.c_str(), "ab");
#endif
    if (!f) {
        const int error = errno;
        // u8string, not string: with MSVC string() converts to the ANSI code
        // page and throws for a name it cannot hold, here on a failure path.
        const std::u8string name = file.u8string();
        return make_error(fmt::format("cannot open log file {}: {}",
                                      std::string_view(reinterpret_cast<const char*>(name.data()), name.size()),
                                      std::strerror(error)));
    }
    return std::shared_ptr<FileHandler>(new FileHandler(f, file));
}

FileHandler::~FileHandler() {
    if (file_) std::fclose(file_);
}

void FileHandler::deliver(const Record& record) {
    std::string line = format_line(record);
    line += '\n';
    std::lock_guard lock(mutex_);
    // A short write leaves the rest of the record out of the file; the
    // caller is not disturbed either way.
    if (std::fwrite(line.data(), 1, line.size(), file_) == line.size())
        std::fflush(file_);
    else
        std::clearerr(file_);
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
