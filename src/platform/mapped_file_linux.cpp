/*
 * Opens the file, checks its kind and size on the descriptor, maps it whole and closes the
 * descriptor, so a MappedFile holds just an address and a length. Each failure after the open
 * closes the descriptor before it returns. release() undoes the mapping from those two values.
 */
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/mapped_file.h"
#include "platform/paths.h"

namespace dorvane::platform {

Result<MappedFile> MappedFile::open(const std::filesystem::path& file) {
    const auto failed = [&](int error) {
        return make_error("Cannot read " + display_path(file) + ": " + std::strerror(error));
    };
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failed(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        return failed(error);
    }
    // open() also accepts a directory, so the kind is checked here.
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return failed(EINVAL);
    }
    // mmap refuses a length of 0, so an empty file gets a null mapping.
    if (st.st_size == 0) {
        ::close(fd);
        return MappedFile(nullptr, 0);
    }
    if (static_cast<unsigned long long>(st.st_size) > std::numeric_limits<std::size_t>::max()) {
        ::close(fd);
        return failed(EFBIG);
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    // Saved first, since close() may overwrite errno.
    const int error = errno;
    ::close(fd);  // the mapping keeps the file
    if (data == MAP_FAILED) return failed(error);
    // Read once from start to end: read ahead, and drop pages behind.
    ::madvise(data, size, MADV_SEQUENTIAL);
    return MappedFile(data, size);
}

void MappedFile::release() noexcept {
    if (data_) ::munmap(const_cast<void*>(data_), size_);
    data_ = nullptr;
    size_ = 0;
}

}  // namespace dorvane::platform
