#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/atomic_file.h"
#include "platform/atomic_file_internal.h"
#include "platform/file_kind_posix.h"
#include "platform/paths.h"

namespace dorvane::platform {
namespace {

std::string errno_text(int error) { return std::generic_category().message(error); }

// Closes a descriptor on every way out of a function.
class Fd final {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now and reports the result (a failed close can mean lost data).
    int close() {
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A name no other writer (thread or process) picks at the same time:
// process id, a per-process counter and random bits.
std::string temp_name(const std::filesystem::path& target) {
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937_64 gen{std::random_device{}()};
    const char digits[] = "0123456789abcdef";
    // Built by appending: g++ 12 warns falsely on "." + std::string.
    std::string name(1, '.');
    name.append(to_utf8(target.filename()));
    name.append(1, '.');
    name.append(std::to_string(::getpid()));
    name.append(1, '-');
    name.append(std::to_string(counter.fetch_add(1)));
    name.append(1, '-');
    std::uint64_t bits = gen();
    for (int i = 0; i < 8; ++i, bits >>= 4) name += digits[bits & 0xF];
    return name + ".tmp";
}

}  // namespace

Status replace_file_atomically(const std::filesystem::path& target, std::string_view contents) {
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";

    // A file that this user may not write is read-only, as it is on Windows:
    // it is not replaced by a rename around its permissions. Root may write
    // anything, so for root a file that some may read and nobody may write
    // counts as read-only (one without any permission is a damaged one, and
    // is replaced by a readable file).
    struct stat old_stat {};
    const bool replaces = ::stat(target.c_str(), &old_stat) == 0 && S_ISREG(old_stat.st_mode);
    if (replaces) {
        if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0 && errno == EACCES)
            return make_error(errno_text(EACCES));
        if (::geteuid() == 0 && (old_stat.st_mode & 0444) != 0 && (old_stat.st_mode & 0222) == 0)
            return make_error(errno_text(EACCES));
    }

    std::filesystem::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        temp = folder / temp_name(target);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return make_error(errno_text(errno));
    }
    if (fd < 0) return make_error(errno_text(EEXIST));
    Fd file(fd);

    auto fail = [&temp](int error) -> Status {
        ::unlink(temp.c_str());
        return make_error(errno_text(error));
    };

    // The new file keeps the group and other permissions of the one it
    // replaces (an administrator may have opened it to all users), and is
    // always readable and writable by its owner: a file that lost those once
    // must not stay unreadable for ever.
    if (replaces) (void)::fchmod(file.get(), (old_stat.st_mode & 0777) | S_IRUSR | S_IWUSR);

    if (!write_all(file.get(), contents)) return fail(errno);
    if (::fsync(file.get()) != 0) return fail(errno);
    if (file.close() != 0) return fail(errno);
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);

    // Make the rename itself durable. The file is already replaced, so a
    // folder that cannot be synced (some file systems refuse) is no failure.
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return {};
}

bool process_runs(std::uint64_t pid) {
    if (pid == 0 || pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) return false;
    // EPERM: it runs, as another user.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

Result<std::string> read_file(const std::filesystem::path& file) {
    const int raw = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (raw < 0) return make_error(errno_text(errno));
    Fd fd(raw);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return make_error(errno_text(errno));
    if (S_ISDIR(st.st_mode)) return make_error(errno_text(EISDIR));

    std::string bytes;
    if (st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return make_error(errno_text(errno));
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

RegularFileRead read_regular_file(const std::filesystem::path& file, std::uint64_t max_bytes, bool refuse_larger) {
    RegularFileRead out;
    // O_NONBLOCK: opening a FIFO without a writer returns at once instead of
    // waiting for one; the descriptor is refused below before any read.
    const int raw = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
    if (raw < 0) {
        const int err = errno;
        struct stat st {};
        if (err == ELOOP && ::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            out.outcome = RegularFileRead::Outcome::not_regular;
            out.what = "a symbolic link";
        } else if (err == ENXIO) {
            // A socket, or a FIFO opened for writing only elsewhere.
            out.outcome = RegularFileRead::Outcome::not_regular;
            out.what = ::lstat(file.c_str(), &st) == 0 ? kind_of(st.st_mode) : "not a regular file";
        } else {
            out.what = errno_text(err);
        }
        return out;
    }
    Fd fd(raw);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        out.what = errno_text(errno);
        return out;
    }
    if (!S_ISREG(st.st_mode)) {
        out.outcome = RegularFileRead::Outcome::not_regular;
        out.what = kind_of(st.st_mode);
        return out;
    }
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    if (refuse_larger && out.size > max_bytes) {
        out.outcome = RegularFileRead::Outcome::too_large;
        return out;
    }
    // A regular file reads the same with O_NONBLOCK; it is switched off for
    // file systems that might say otherwise.
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    const std::uint64_t want = std::min<std::uint64_t>(out.size, max_bytes);
    out.bytes.reserve(static_cast<std::size_t>(want));
    char buffer[16384];
    while (out.bytes.size() < max_bytes + (refuse_larger ? 1 : 0)) {
        const std::size_t room =
            static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, max_bytes + 1 - out.bytes.size()));
        const ssize_t n = ::read(fd.get(), buffer, room);
        if (n < 0) {
            if (errno == EINTR) continue;
            out.what = errno_text(errno);
            out.bytes.clear();
            return out;
        }
        if (n == 0) break;
        out.bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return finish_regular_read(std::move(out), max_bytes, refuse_larger);
}

}  // namespace dorvane::platform
