#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_kind_posix.h"
#include "platform/shared_read_file.h"

namespace dorvane::platform {

Result<SharedReadFile> SharedReadFile::open(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return make_error(std::strerror(errno));
    return SharedReadFile(fd);
}

SharedReadFile::Regular SharedReadFile::open_regular(const std::filesystem::path& file) {
    Regular out;
    // O_NONBLOCK: opening a FIFO without a writer returns at once; the
    // descriptor is refused below before any read.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
    if (fd < 0) {
        const int err = errno;
        struct stat st {};
        if (err == ENOENT || err == ENOTDIR) {
            out.outcome = Regular::Outcome::missing;
            out.what = std::strerror(err);
        } else if ((err == ELOOP || err == ENXIO) && ::lstat(file.c_str(), &st) == 0) {
            out.outcome = Regular::Outcome::not_regular;
            out.what = kind_of(st.st_mode);
        } else {
            out.what = std::strerror(err);
        }
        return out;
    }
    SharedReadFile opened(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        out.what = std::strerror(errno);
        return out;
    }
    if (!S_ISREG(st.st_mode)) {
        out.outcome = Regular::Outcome::not_regular;
        out.what = kind_of(st.st_mode);
        return out;
    }
    // A regular file reads the same without O_NONBLOCK; cleared for file
    // systems that might say otherwise.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    out.outcome = Regular::Outcome::opened;
    out.file.emplace(std::move(opened));
    return out;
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
    // pread may return fewer bytes than asked, so the loop goes on behind what it has until out is
    // full or the file ends: 100 wanted, 60 got, then 40 from position + 60.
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
    // A rename leaves the link count alone; a failed fstat counts as removed.
    return ::fstat(static_cast<int>(handle_), &st) != 0 || st.st_nlink == 0;
}

std::optional<SharedReadFile::Stamp> SharedReadFile::stamp() const {
    struct stat st {};
    if (::fstat(static_cast<int>(handle_), &st) != 0) return std::nullopt;
    // 2 s and 5 ns become 2'000'000'005.
    const auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
    return Stamp{static_cast<std::uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

}  // namespace dorvane::platform
