#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "common/result.h"

namespace dorvane::platform {

// A new entry in a watched folder, as its handler is told of it.
struct CreatedEvent {
    bool is_directory = false;
    // The watched folder's path as registered, joined with the entry's name.
    std::filesystem::path path;
    // For an entry renamed within the same folder, its old path (formed like
    // path); empty for a new entry or one moved in from elsewhere.
    std::filesystem::path renamed_from{};
};

// One event of a directory watch, as the system reports it.
struct WatchEvent {
    enum class Kind {
        // An entry appeared in the folder: made there, moved in from outside
        // (another watched folder included), or renamed within the folder
        // (then renamed_from is set).
        created,
        // The watched folder itself went (removed, moved away, its share
        // lost): its watch is closed, and no event of it follows.
        gone,
        // Events were lost (the system's queue or buffer overflowed); watch is
        // the one affected, or -1 for all of them.
        lost,
    };
    Kind kind = Kind::created;
    // The watch (an id that add returned) the event belongs to.
    int watch = -1;
    // created: the entry's name within the folder; renamed_from: its old name
    // for a rename within the folder, else empty.
    std::filesystem::path name{};
    std::filesystem::path renamed_from{};
    bool is_directory = false;
};

// The system's watch on folders, without recursion: only entries made
// directly in a watched folder are reported. It only opens watches and reads
// their events; what to do about a folder that is missing, goes or comes back
// is the caller's.
//
// add, remove and read are called on one thread (the caller's delivery
// thread, or its owner's before that thread starts); wake on any.
//
// Linux backend: inotify. Windows backend: overlapped ReadDirectoryChangesW
// on one I/O completion port.
class DirectoryWatch {
public:
    static Result<std::unique_ptr<DirectoryWatch>> open();
    virtual ~DirectoryWatch() = default;

    // Watches folder; its id. Fails with the system's reason (no such
    // folder, not a folder, no permission, the system's watch limit).
    virtual Result<int> add(const std::filesystem::path& folder) = 0;
    // Closes a watch; no event of it is read after this. An id that is not
    // open (gone already) is ignored.
    virtual void remove(int watch) = 0;
    // The events that have come, waiting at most timeout for the first; none
    // after a time-out or a wake. Fails when the watch as a whole can no
    // longer be read.
    virtual Result<std::vector<WatchEvent>> read(std::chrono::milliseconds timeout) = 0;
    // Makes the read in progress, or else the next one, return at once. Any
    // thread.
    virtual void wake() = 0;
};

}  // namespace dorvane::platform
