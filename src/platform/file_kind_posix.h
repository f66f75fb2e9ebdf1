#pragma once

// How a path that is not a regular file is named in a refusal, for the POSIX
// backends that open files (atomic_file_linux.cpp, shared_read_file_linux.cpp).

#include <string>

#include <sys/stat.h>

namespace dorvane::platform {

inline std::string kind_of(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "not a regular file";
}

}  // namespace dorvane::platform
