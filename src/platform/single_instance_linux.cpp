#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/single_instance.h"

namespace dorvane::platform {

namespace {

// "Global\DorvaneMutex" -> "dorvane-Global_DorvaneMutex.lock": only letters,
// digits, '-' and '_' reach the file name, so the name can never point
// elsewhere.
std::string lock_file_name(const std::string& name) {
    std::string out = "dorvane-";
    for (char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        out += plain ? c : '_';
    }
    return out + ".lock";
}

std::string lock_folder() {
    // DORVANE_LOCK_DIR moves the lock elsewhere, so that test runs and a real
    // instance on the same machine do not see each other.
    if (const char* dir = std::getenv("DORVANE_LOCK_DIR"); dir && *dir) return dir;
    struct stat st {};
    if (::stat("/run/lock", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/run/lock", W_OK) == 0) return "/run/lock";
    return "/tmp";
}

}  // namespace

bool acquire_single_instance(const std::string& name) {
    // The descriptor is held for the whole run and never closed: the kernel
    // drops the lock when the process ends, also after a crash.
    static int held_fd = -1;
    if (held_fd >= 0) return true;

    const std::string path = lock_folder() + "/" + lock_file_name(name);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    // A file made by another user before its mode was widened can still be
    // locked through a read-only descriptor.
    if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // A lock file that cannot be opened at all says nothing about another
    // instance; like a mutex that could not be created, it does not refuse
    // the start.
    if (fd < 0) return true;
    // The umask would otherwise keep another user's instance from opening
    // the file; failing here (a file owned by someone else) is harmless.
    (void)::fchmod(fd, 0666);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    held_fd = fd;
    return true;
}

}  // namespace dorvane::platform
