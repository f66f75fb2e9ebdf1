#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "common/result.h"

namespace dorvane::platform {

// A new entry in a watched folder.
struct CreatedEvent {
    bool is_directory = false;
    // The watched folder's path as registered, joined with the entry's name.
    std::filesystem::path path;
    // For an entry renamed within the same folder, its old path (formed like
    // path); empty for a new entry or one moved in from elsewhere.
    std::filesystem::path renamed_from{};
};

// Watches folders for new entries, without recursion. One delivery thread per
// watcher hands the creations of all its folders, in arrival order, to the
// handler of their folder.
//
// A creation is a new entry made in the folder, an entry moved in from
// outside the folder (another watched folder included), or an entry renamed
// within the folder (then with renamed_from set: the handler decides). Lost
// events (a kernel queue overflow) are logged at WARNING "File system event
// queue overflowed: drop files created meanwhile may have been missed.". A
// watched folder that disappears is logged at ERROR "Watch directory
// disappeared: {folder}"; the others go on, and its path is looked at every
// folder_check: once a folder is there again it is watched again (INFO
// "Watch directory is back: {folder}"). A folder missing when it is
// registered is watched as soon as it appears (INFO "👀 Watching directory:
// {folder}"). A folder registered twice gets each creation once per
// registration, each with its own handler. A handler that throws is logged
// at ERROR with the trace; delivery goes on.
//
// Linux backend: inotify. Windows backend: overlapped ReadDirectoryChangesW.
class DirectoryWatcher {
public:
    using Handler = std::function<void(const CreatedEvent&)>;
    // Runs on the delivery thread once at its start and whenever no event is
    // waiting: does one piece of work and says how long until it wants to
    // run again (zero: as soon as waiting events are delivered; nullopt:
    // only after the next event).
    using Idle = std::function<std::optional<std::chrono::milliseconds>()>;
    // Told, on the delivery thread, the number of registrations now watched
    // whenever it changes after start.
    using WatchingChanged = std::function<void(std::size_t)>;
    // Told, on the delivery thread, that events were lost (the system's
    // queue or buffer overflowed), after the WARNING line: the caller looks
    // at the folders itself.
    using Overflowed = std::function<void()>;

    enum class Registered {
        watching,  // the folder is watched from now on
        waiting,   // nothing is at the path yet: watched once a folder appears there
    };

    static std::unique_ptr<DirectoryWatcher> create(
        std::chrono::milliseconds folder_check = std::chrono::milliseconds(1000));
    virtual ~DirectoryWatcher() = default;

    // Registers a folder with its handler. Before start only. Fails, with
    // "Cannot watch {folder}: {reason}", when something is at the path that
    // cannot be watched (a file, no permission, the system's watch limit).
    virtual Result<Registered> schedule(const std::filesystem::path& folder, Handler handler) = 0;
    // The number of registrations watched now. Before start only.
    virtual std::size_t watching() const = 0;
    // Before start only.
    virtual void set_idle(Idle idle) = 0;
    virtual void set_watching_changed(WatchingChanged changed) = 0;
    virtual void set_overflowed(Overflowed overflowed) = 0;
    // Starts the delivery thread.
    virtual Status start() = 0;
    // Asks the thread to stop; wakes it at once and returns without waiting.
    // A handler that is running is not interrupted; no further event is
    // delivered, and the idle work is not run again, after it.
    virtual void stop() = 0;
    // Waits for the delivery thread to end, at most timeout; true when it has
    // ended. A thread still running after the wait is left to end by itself
    // (destroying the watcher waits for it once more, and the end of the run
    // names it if it never ends).
    virtual bool join(std::chrono::milliseconds timeout) = 0;
    // Asks what a handler or the idle work is doing on the delivery thread
    // (an HTTP exchange) to end now rather than finish; for the end of the
    // run. Any thread.
    virtual void interrupt() = 0;
    // True while the delivery thread runs.
    virtual bool is_alive() const = 0;
};

}  // namespace dorvane::platform
