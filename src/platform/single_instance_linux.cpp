#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/paths.h"
#include "platform/single_instance.h"

namespace dorvane::platform {

namespace {

std::string errno_text(int error) { return std::generic_category().message(error); }

std::filesystem::path lock_folder() {
    // DORVANE_LOCK_DIR moves the lock elsewhere, so that test runs and a real
    // instance on the same machine do not see each other.
    if (const char* dir = std::getenv("DORVANE_LOCK_DIR"); dir && *dir) return dir;
    return "/run/lock";
}

std::filesystem::path temp_folder() {
    if (const char* dir = std::getenv("TMPDIR"); dir && *dir) return dir;
    return "/tmp";
}

enum class Outcome { locked, held_elsewhere, unusable, blocked };

// Tries one place; on `unusable` and `blocked` why holds the reason.
// `blocked` is a lock file that exists but cannot be opened: whoever made it
// (another user's instance, or someone who wants two to run) may be running,
// so no other place may be tried.
Outcome try_lock(const std::filesystem::path& file, int& held_fd, std::string& why) {
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    // A file made by another user before its mode was widened can still be
    // locked through a read-only descriptor.
    if (fd < 0 && errno == EACCES) fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        const int error = errno;
        why = errno_text(error);
        struct stat st {};
        // Only a missing or unusable folder lets the search go on.
        if (::lstat(file.c_str(), &st) == 0) return Outcome::blocked;
        return Outcome::unusable;
    }
    // The umask would otherwise keep another user's instance from opening
    // the file; failing here (a file owned by someone else) is harmless.
    (void)::fchmod(fd, 0666);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) return Outcome::held_elsewhere;
        why = errno_text(error);
        return Outcome::unusable;
    }
    held_fd = fd;
    return Outcome::locked;
}

}  // namespace

Result<InstanceCheck> acquire_single_instance(const std::filesystem::path& settings_dir, const std::string& name) {
    // The descriptor is held for the whole run and never closed: the kernel
    // drops the lock when the process ends, also after a crash.
    static std::mutex guard;
    static int held_fd = -1;
    std::lock_guard lock(guard);
    if (held_fd >= 0) return InstanceCheck::first;

    std::vector<std::filesystem::path> folders{lock_folder(), temp_folder()};
    if (!settings_dir.empty()) folders.push_back(settings_dir);
    std::string reasons;
    for (const auto& folder : folders) {
        const std::filesystem::path file = folder / lock_file_name(name);
        std::string why;
        switch (try_lock(file, held_fd, why)) {
            case Outcome::locked:
                return InstanceCheck::first;
            case Outcome::held_elsewhere:
                return InstanceCheck::another_runs;
            case Outcome::blocked:
                return make_error("the lock file " + to_utf8(file) + " exists but cannot be opened: " + why);
            case Outcome::unusable:
                if (!reasons.empty()) reasons += "; ";
                reasons += to_utf8(file) + ": " + why;
                break;
        }
    }
    return make_error("no lock file could be used (" + reasons + ")");
}

}  // namespace dorvane::platform
