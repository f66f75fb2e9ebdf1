#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "common/result.h"

namespace dorvane::platform {

// A new entry in a watched folder.
struct CreatedEvent {
    bool is_directory = false;
    // The watched folder's path as registered, joined with the entry's name.
    std::filesystem::path path;
};

// Watches folders for new entries, without recursion. One delivery thread per
// watcher hands the creations of all its folders, in arrival order, to the
// handler of their folder.
//
// A creation is a new entry made in the folder, or an entry moved in from
// outside the watched folders; a rename within a watched folder is not one.
// Lost events (a kernel queue overflow) are logged at WARNING "File system
// event queue overflowed: drop files created meanwhile may have been
// missed."; a watched folder that disappears is logged at ERROR "Watch
// directory disappeared: {folder}" and the others go on. A folder registered
// twice gets each creation once per registration, each with its own handler.
// A handler that throws is logged at ERROR with the trace; delivery goes on.
//
// Linux backend: inotify. Windows backend: overlapped ReadDirectoryChangesW.
class DirectoryWatcher {
public:
    using Handler = std::function<void(const CreatedEvent&)>;

    static std::unique_ptr<DirectoryWatcher> create();
    virtual ~DirectoryWatcher() = default;

    // Registers a folder with its handler. Before start only.
    virtual Status schedule(const std::filesystem::path& folder, Handler handler) = 0;
    // Starts the delivery thread.
    virtual Status start() = 0;
    // Asks the thread to stop; wakes it at once and returns without waiting.
    // A handler that is running is not interrupted; no further event is
    // delivered after it.
    virtual void stop() = 0;
    // Waits for the delivery thread to end, at most timeout; true when it has
    // ended. A thread still running after the wait is left to end by itself
    // (it never keeps the process alive).
    virtual bool join(std::chrono::milliseconds timeout) = 0;
    // True while the delivery thread runs.
    virtual bool is_alive() const = 0;
};

}  // namespace dorvane::platform
