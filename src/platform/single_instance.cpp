/*
 * Builds a lock file name byte by byte: "Global\DorvaneMutex" gives
 * "dorvane-Global_DorvaneMutex.lock", and a two-byte UTF-8 character gives two underscores.
 */
#include "platform/single_instance.h"

namespace dorvane::platform {

std::string lock_file_name(const std::string& name) {
    std::string out = "dorvane-";
    for (char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        out += plain ? c : '_';
    }
    return out + ".lock";
}

}  // namespace dorvane::platform
