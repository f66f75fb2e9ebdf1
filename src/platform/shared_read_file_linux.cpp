#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/shared_read_file.h"

namespace dorvane::platform {

Result<SharedReadFile> SharedReadFile::open(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return make_error(std::strerror(errno));
    return SharedReadFile(fd);
}

SharedReadFile::SharedReadFile(SharedReadFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

SharedReadFile& SharedReadFile::operator=(SharedReadFile&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

SharedReadFile::~SharedReadFile() { close(); }

void SharedReadFile::close() noexcept {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = -1;
}

std::optional<std::size_t> SharedReadFile::read_at(std::uint64_t position, std::span<char> out) {
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n =
            ::pread(static_cast<int>(handle_), out.data() + got, out.size() - got, static_cast<off_t>(position + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

bool SharedReadFile::removed() const {
    struct stat st {};
    return ::fstat(static_cast<int>(handle_), &st) != 0 || st.st_nlink == 0;
}

}  // namespace dorvane::platform
