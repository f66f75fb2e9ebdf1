#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace dorvane::platform {

// Replaces target with contents as a whole: the bytes go to a new temporary
// file in the same folder, are flushed to disk, and the temporary file is
// renamed over target in one step (on Windows ReplaceFileW, else MoveFileExW,
// retried briefly while another process holds the file). A reader sees the
// old file or the new one, never a torn one. On failure the temporary file is
// removed and target keeps its previous content; the error is the system's
// description.
//
// The temporary file is named ".<target's name>.<unique part>.tmp". A file
// that this user may not write is not replaced (Windows: the read-only
// attribute; Linux: no write permission for this user, or for root a file
// that some may read and nobody may write). On Linux the new file keeps the group and other permissions of
// the old one and is always readable and writable by its owner.
Status replace_file_atomically(const std::filesystem::path& target, std::string_view contents);

// Removes the temporary files that replace_file_atomically left for target
// when its process was killed during a save: only names of the form it
// writes (".<target's name>.<pid>-<counter>-<8 hex digits>.tmp"), at once
// when no process of that id runs, else once they are older than min_age (a
// younger one may belong to a save going on now). Returns how many it
// removed; a file that cannot be removed is left.
std::size_t remove_stale_temporaries(const std::filesystem::path& target,
                                     std::chrono::seconds min_age = std::chrono::seconds(60));

// Reads a whole file as bytes.
Result<std::string> read_file(const std::filesystem::path& file);

// What read_regular_file found at a path.
struct RegularFileRead {
    enum class Outcome {
        read,         // bytes holds the content (or its first max_bytes)
        not_regular,  // a FIFO, device, socket, folder or symbolic link; what names which
        too_large,    // larger than max_bytes; nothing was read
        failed,       // what is the system's description
    };
    Outcome outcome = Outcome::failed;
    std::string bytes;
    std::string what;
    // Size and modification time from the open file, for telling whether a
    // writer is still at work.
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
};

// Reads a file only when it is a regular file, without ever blocking on the
// open (a FIFO with no writer, a device) and without following a symbolic
// link in the last component. With refuse_larger, a file of more than
// max_bytes is refused unread; without it, only the first max_bytes are
// read. Any thread.
RegularFileRead read_regular_file(const std::filesystem::path& file, std::uint64_t max_bytes, bool refuse_larger);

}  // namespace dorvane::platform
