// Directory watch over overlapped ReadDirectoryChangesW and one I/O
// completion port.
//
// Every folder has its own directory handle, read buffer and outstanding
// read; all of them complete on one port, which the delivery thread waits on.
// The port takes any number of folders, and a packet posted to it wakes the
// thread at once for a stop.
//
// The delivery thread is detached from the moment it starts: it co-owns the
// watcher's state through a shared_ptr, so it may outlive the DirectoryWatcher
// object and never holds the process open. join() waits on a condition that
// the thread signals as its last act.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "common/log.h"
#include "platform/delivery_thread.h"
#include "platform/dir_watch.h"
#include "platform/paths.h"
#include "platform/system_text_win.h"

namespace dorvane::platform {
namespace {

// Larger reads fail on network folders.
constexpr DWORD kBufferBytes = 64 * 1024;
constexpr DWORD kNotifyFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME;
// Completion key of the stop packet; folders use their index plus one.
constexpr ULONG_PTR kStopKey = 0;
// The watched paths are looked at every folder_check: a folder renamed or
// moved away takes its handle along and reports nothing, so only its path
// shows it gone, and a folder made again at its path is watched again.

// One registration: a folder listed twice has two, each with its own handle.
struct Watch {
    std::filesystem::path folder;
    DirectoryWatcher::Handler handler;
    HANDLE directory = INVALID_HANDLE_VALUE;
    OVERLAPPED overlapped{};
    // DWORD elements: the records in it must be DWORD-aligned.
    std::vector<DWORD> buffer = std::vector<DWORD>(kBufferBytes / sizeof(DWORD));
    bool pending = false;
    // The old half of a rename whose new half has not come yet (it may come
    // with the next read).
    std::optional<std::wstring> renamed_from;
    bool ever_watched = false;
    bool refusal_logged = false;

    bool open() const { return directory != INVALID_HANDLE_VALUE; }
    void close() {
        if (open()) CloseHandle(directory);
        directory = INVALID_HANDLE_VALUE;
    }
};

struct Change {
    DWORD action;
    std::wstring name;
};

// Everything the delivery thread touches. Shared by the watcher object and
// the thread; destroyed (closing the handles) by whichever lets go last.
struct State : DeliveryThreadState {
    HANDLE port = nullptr;
    std::chrono::milliseconds folder_check{1000};
    // Written before start only, then owned by the thread.
    std::vector<std::unique_ptr<Watch>> watches;
    DirectoryWatcher::Idle idle;
    DirectoryWatcher::WatchingChanged watching_changed;
    DirectoryWatcher::Overflowed overflowed;

    std::size_t watching() const {
        std::size_t n = 0;
        for (const auto& w : watches) n += w && w->open() ? 1 : 0;
        return n;
    }
    void report_watching() {
        if (watching_changed) watching_changed(watching());
    }

    ~State() {
        release_folders();
        if (port) CloseHandle(port);
    }

    // Cancels every outstanding read and waits until the system has let go
    // of its buffer, then closes the folders' handles. The port stays open
    // until the state goes: the watcher object may still post a stop to it.
    void release_folders() {
        for (auto& w : watches) {
            if (w && w->pending && w->open()) CancelIoEx(w->directory, &w->overlapped);
        }
        while (port && any_pending()) {
            DWORD bytes = 0;
            ULONG_PTR key = 0;
            OVERLAPPED* overlapped = nullptr;
            const BOOL ok = GetQueuedCompletionStatus(port, &bytes, &key, &overlapped, 5000);
            if (!overlapped) {
                // A cancelled read that never reports back must not have its
                // buffer freed under the system's hands.
                if (!ok && GetLastError() == WAIT_TIMEOUT) break;
                continue;
            }
            if (key != kStopKey && key <= watches.size() && watches[key - 1]) watches[key - 1]->pending = false;
        }
        for (auto& w : watches) {
            if (!w) continue;
            // Leaked on purpose when still pending (see above).
            if (w->pending) {
                (void)w.release();
                continue;
            }
            w->close();
        }
    }

    bool any_pending() const {
        for (const auto& w : watches) {
            if (w && w->pending) return true;
        }
        return false;
    }
};

bool is_directory_at(const std::filesystem::path& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Asks for the next batch of changes; the Windows error code, or 0.
DWORD arm(Watch& w) {
    w.overlapped = OVERLAPPED{};
    if (!ReadDirectoryChangesW(w.directory, w.buffer.data(), kBufferBytes, FALSE, kNotifyFilter, nullptr, &w.overlapped,
                               nullptr))
        return GetLastError();
    w.pending = true;
    return 0;
}

std::vector<Change> parse(const Watch& w, DWORD bytes) {
    std::vector<Change> changes;
    const auto* base = reinterpret_cast<const unsigned char*>(w.buffer.data());
    for (DWORD offset = 0; offset + sizeof(FILE_NOTIFY_INFORMATION) <= bytes;) {
        const auto* record = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(base + offset);
        const DWORD chars = record->FileNameLength / sizeof(wchar_t);
        changes.push_back({record->Action, std::wstring(record->FileName, chars)});
        if (record->NextEntryOffset == 0) break;
        offset += record->NextEntryOffset;
    }
    return changes;
}

// Opens the folder's handle, ties it to the port under key and arms its first
// read; the Windows error code, or 0.
DWORD open_watch(State& state, Watch& w, ULONG_PTR key) {
    // Every sharing mode: the folder stays free to be renamed or removed
    // while it is watched.
    w.directory =
        CreateFileW(w.folder.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (!w.open()) return GetLastError();
    if (!is_directory_at(w.folder)) {
        w.close();
        return ERROR_DIRECTORY;
    }
    if (!CreateIoCompletionPort(w.directory, state.port, key, 0)) {
        const DWORD error = GetLastError();
        w.close();
        return error;
    }
    // Armed now, so that nothing made from here on is missed.
    if (const DWORD error = arm(w); error != 0) {
        w.close();
        return error;
    }
    w.renamed_from.reset();
    return 0;
}

// Gives up a folder; a read still outstanding reports back as aborted, and
// its buffer lives on with the Watch until then.
void folder_gone(State& state, Watch& w) {
    log::error("Watch directory disappeared: {}", display_path(w.folder));
    if (w.pending) CancelIoEx(w.directory, &w.overlapped);
    w.close();
    w.refusal_logged = false;
    state.report_watching();
}

void check_folders(State& state) {
    bool changed = false;
    for (std::size_t i = 0; i < state.watches.size(); ++i) {
        Watch& w = *state.watches[i];
        if (w.open()) {
            if (!is_directory_at(w.folder)) folder_gone(state, w);
            continue;
        }
        // A cancelled read has not reported back yet: its buffer is still
        // the system's.
        if (w.pending || !is_directory_at(w.folder)) continue;
        if (const DWORD error = open_watch(state, w, i + 1); error != 0) {
            if (!w.refusal_logged)
                log::error("Cannot watch {}: {}", display_path(w.folder), win::system_message(error));
            w.refusal_logged = true;
            continue;
        }
        changed = true;
        if (w.ever_watched)
            log::info("Watch directory is back: {}", display_path(w.folder));
        else
            log::info("👀 Watching directory: {}", display_path(w.folder));
        w.ever_watched = true;
    }
    if (changed) state.report_watching();
}

void deliver(State& state, Watch& w, const std::wstring& name, const std::wstring& old_name = {}) {
    // A handler already running finishes; none starts after a stop.
    if (state.stop_requested.load()) return;
    const std::filesystem::path path = w.folder / std::filesystem::path(name);
    CreatedEvent event{is_directory_at(path), path,
                       old_name.empty() ? std::filesystem::path() : w.folder / std::filesystem::path(old_name)};
    try {
        w.handler(event);
    } catch (...) {
        log::error_trace("Directory watch handler failed for {}", display_path(event.path));
    }
}

void handle_completion(State& state, Watch& w, DWORD bytes, DWORD error) {
    if (!w.open() || error == ERROR_OPERATION_ABORTED) return;
    const bool overflow = error == ERROR_NOTIFY_ENUM_DIR || (error == 0 && bytes == 0);
    if ((error != 0 && !overflow) || (overflow && GetFileAttributesW(w.folder.c_str()) == INVALID_FILE_ATTRIBUTES)) {
        folder_gone(state, w);
        return;
    }

    // Taken out of the buffer before the next read may fill it again.
    std::vector<Change> changes;
    if (overflow) {
        log::warning("File system event queue overflowed: drop files created meanwhile may have been missed.");
        w.renamed_from.reset();
    } else {
        changes = parse(w, bytes);
    }
    if (const DWORD e = arm(w); e != 0) {
        // The folder itself went away (or its share did); the others go on.
        folder_gone(state, w);
    }
    // Told once the folder is watched again, so that nothing written from
    // now on falls between the caller's look and the next event.
    if (overflow && state.overflowed) state.overflowed();

    for (const auto& change : changes) {
        if (state.stop_requested.load()) return;
        switch (change.action) {
            case FILE_ACTION_ADDED:
                deliver(state, w, change.name);
                break;
            case FILE_ACTION_RENAMED_OLD_NAME:
                w.renamed_from = change.name;
                break;
            case FILE_ACTION_RENAMED_NEW_NAME:
                // The new half of a rename within the folder tells its old
                // name; the handler decides. A new name without an old one
                // came from elsewhere.
                deliver(state, w, change.name, w.renamed_from.value_or(std::wstring()));
                w.renamed_from.reset();
                break;
            default:
                break;
        }
    }
}

void run(const std::shared_ptr<State>& state) {
    using clock = std::chrono::steady_clock;
    auto next_check = clock::now() + state->folder_check;
    // When the idle work wants to run next: once at the start (work may be
    // waiting from before it), then as it says or after the next event.
    std::optional<clock::time_point> idle_due = clock::now();
    while (!state->stop_requested.load()) {
        const auto until = idle_due && *idle_due < next_check ? *idle_due : next_check;
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - clock::now());
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* overlapped = nullptr;
        const BOOL ok = GetQueuedCompletionStatus(state->port, &bytes, &key, &overlapped,
                                                  wait.count() > 0 ? static_cast<DWORD>(wait.count()) : 0);
        const DWORD error = ok ? 0 : GetLastError();
        Watch* done = nullptr;
        if (overlapped && key != kStopKey && key <= state->watches.size()) {
            done = state->watches[key - 1].get();
            done->pending = false;
        }
        if (state->stop_requested.load()) break;
        if (clock::now() >= next_check) {
            check_folders(*state);
            next_check = clock::now() + state->folder_check;
        }
        if (!overlapped) {
            if (!ok && error != WAIT_TIMEOUT) {
                log::error("Directory watch stopped: {}", win::system_message(error));
                break;
            }
            // A time-out, or the stop packet (the loop condition sees the
            // request): the idle work's turn when it is due.
            if (state->idle && idle_due && clock::now() >= *idle_due && !state->stop_requested.load()) {
                const auto again = state->idle();
                idle_due = again ? std::optional(clock::now() + *again) : std::nullopt;
            }
            continue;
        }
        if (done) handle_completion(*state, *done, bytes, error);
        // The events may have brought work: the idle work runs once they are
        // through.
        idle_due = clock::now();
    }

    state->release_folders();
    state->finished();
}

class ReadDirectoryChangesWatcher final : public WatcherOnDeliveryThread<State> {
public:
    explicit ReadDirectoryChangesWatcher(std::chrono::milliseconds folder_check)
        : WatcherOnDeliveryThread(folder_check, &run) {}

    ~ReadDirectoryChangesWatcher() override { stop(); }

    Result<Registered> schedule(const std::filesystem::path& folder, Handler handler) override {
        const auto refuse = [&folder](const std::string& why) {
            return make_error("Cannot watch " + display_path(folder) + ": " + why);
        };
        if (started_) return refuse("the watcher has started");
        if (const Status s = open_handles(); !s) return s.error();

        auto w = std::make_unique<Watch>();
        w->folder = folder;
        w->handler = std::move(handler);
        const ULONG_PTR key = state_->watches.size() + 1;
        if (GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES) {
            const DWORD error = GetLastError();
            if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
                // Nothing there: watched once it appears.
                state_->watches.push_back(std::move(w));
                return Registered::waiting;
            }
        }
        if (const DWORD error = open_watch(*state_, *w, key); error != 0) return refuse(win::system_message(error));
        w->ever_watched = true;
        state_->watches.push_back(std::move(w));
        return Registered::watching;
    }

    void stop() override {
        state_->stop_requested.store(true);
        if (started_ && state_->port) PostQueuedCompletionStatus(state_->port, 0, kStopKey, nullptr);
    }

private:
    Status open_handles() override {
        if (!state_->port) {
            state_->port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
            if (!state_->port)
                return make_error("Cannot start a directory watch: " + win::system_message(GetLastError()));
        }
        return {};
    }
};

}  // namespace

std::unique_ptr<DirectoryWatcher> DirectoryWatcher::create(std::chrono::milliseconds folder_check) {
    return std::make_unique<ReadDirectoryChangesWatcher>(folder_check);
}

}  // namespace dorvane::platform
