// Directory watch over overlapped ReadDirectoryChangesW and one I/O
// completion port.
//
// Every watch has its own directory handle, read buffer and outstanding
// read; all of them complete on one port, which read waits on. A packet
// posted to the port is the wake.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <windows.h>

#include "platform/dir_watch.h"
#include "platform/system_text_win.h"

namespace dorvane::platform {
namespace {

// Larger reads fail on network folders.
constexpr DWORD kBufferBytes = 64 * 1024;
constexpr DWORD kNotifyFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME;
// Completion key of the wake packet; watches use their id.
constexpr ULONG_PTR kWakeKey = 0;

struct Watch {
    std::filesystem::path folder;
    HANDLE directory = INVALID_HANDLE_VALUE;
    OVERLAPPED overlapped{};
    // DWORD elements: the records in it must be DWORD-aligned.
    std::vector<DWORD> buffer = std::vector<DWORD>(kBufferBytes / sizeof(DWORD));
    // A read is outstanding: the system owns the buffer until it completes.
    bool pending = false;
    // Closed by remove or gone; kept until its cancelled read reports back.
    bool closed = false;
    // The old half of a rename whose new half has not come yet (it may come
    // with the next read).
    std::optional<std::wstring> renamed_from;

    void close() {
        if (directory != INVALID_HANDLE_VALUE) {
            if (pending) CancelIoEx(directory, &overlapped);
            CloseHandle(directory);
        }
        directory = INVALID_HANDLE_VALUE;
        closed = true;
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

class ReadDirectoryChangesWatch final : public DirectoryWatch {
public:
    explicit ReadDirectoryChangesWatch(HANDLE port) : port_(port) {}

    // Cancels every outstanding read and waits until the system has let go
    // of its buffer, then closes the port.
    ~ReadDirectoryChangesWatch() override {
        for (auto& [id, w] : watches_) w->close();
        while (any_pending()) {
            DWORD bytes = 0;
            ULONG_PTR key = 0;
            OVERLAPPED* overlapped = nullptr;
            const BOOL ok = GetQueuedCompletionStatus(port_, &bytes, &key, &overlapped, 5000);
            if (!overlapped) {
                if (!ok && GetLastError() == WAIT_TIMEOUT) break;
                continue;
            }
            if (const auto it = watches_.find(key); it != watches_.end()) it->second->pending = false;
        }
        // A cancelled read that never reported back must not have its buffer
        // freed under the system's hands: leaked on purpose.
        for (auto& [id, w] : watches_)
            if (w->pending) (void)w.release();
        CloseHandle(port_);
    }

    Result<int> add(const std::filesystem::path& folder) override {
        auto w = std::make_unique<Watch>();
        w->folder = folder;
        // Every sharing mode: the folder stays free to be renamed or removed
        // while it is watched.
        w->directory =
            CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
        if (w->directory == INVALID_HANDLE_VALUE) return make_error(win::system_message(GetLastError()));
        const auto refuse = [&w](DWORD error) {
            w->close();
            return make_error(win::system_message(error));
        };
        if (!is_directory_at(folder)) return refuse(ERROR_DIRECTORY);
        const ULONG_PTR id = next_id_++;
        if (!CreateIoCompletionPort(w->directory, port_, id, 0)) return refuse(GetLastError());
        // Armed now, so that nothing made from here on is missed.
        if (const DWORD error = arm(*w); error != 0) return refuse(error);
        watches_.emplace(id, std::move(w));
        return static_cast<int>(id);
    }

    void remove(int watch) override {
        const auto it = watches_.find(static_cast<ULONG_PTR>(watch));
        if (it == watches_.end() || it->second->closed) return;
        it->second->close();
        if (!it->second->pending) watches_.erase(it);
    }

    Result<std::vector<WatchEvent>> read(std::chrono::milliseconds timeout) override {
        std::vector<WatchEvent> events;
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* overlapped = nullptr;
        const DWORD wait = timeout.count() > 0 ? static_cast<DWORD>(std::min<long long>(timeout.count(), 1 << 30)) : 0;
        const BOOL ok = GetQueuedCompletionStatus(port_, &bytes, &key, &overlapped, wait);
        const DWORD error = ok ? 0 : GetLastError();
        if (!overlapped) {
            // A time-out, or the wake packet.
            if (!ok && error != WAIT_TIMEOUT) return make_error(win::system_message(error));
            return events;
        }
        const auto it = watches_.find(key);
        if (it == watches_.end()) return events;
        Watch& w = *it->second;
        w.pending = false;
        if (w.closed) {
            // A removed watch's cancelled read: its buffer is free now.
            watches_.erase(it);
            return events;
        }
        if (error == ERROR_OPERATION_ABORTED) return events;
        const int id = static_cast<int>(key);
        const bool overflow = error == ERROR_NOTIFY_ENUM_DIR || (error == 0 && bytes == 0);
        if ((error != 0 && !overflow) ||
            (overflow && GetFileAttributesW(w.folder.c_str()) == INVALID_FILE_ATTRIBUTES)) {
            gone(it, events);
            return events;
        }

        // Taken out of the buffer before the next read may fill it again.
        std::vector<std::pair<DWORD, std::wstring>> changes;
        if (overflow) {
            w.renamed_from.reset();
        } else {
            const auto* base = reinterpret_cast<const unsigned char*>(w.buffer.data());
            for (DWORD offset = 0; offset + sizeof(FILE_NOTIFY_INFORMATION) <= bytes;) {
                const auto* record = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(base + offset);
                changes.emplace_back(record->Action,
                                     std::wstring(record->FileName, record->FileNameLength / sizeof(wchar_t)));
                if (record->NextEntryOffset == 0) break;
                offset += record->NextEntryOffset;
            }
        }
        // Armed again before the events are told, so that nothing written
        // from now on falls between the caller's look and the next event.
        const bool rearmed = arm(w) == 0;
        if (overflow) events.push_back({WatchEvent::Kind::lost, id});
        for (const auto& [action, name] : changes) {
            switch (action) {
                case FILE_ACTION_ADDED:
                    events.push_back({WatchEvent::Kind::created,
                                      id,
                                      name,
                                      {},
                                      is_directory_at(w.folder / std::filesystem::path(name))});
                    break;
                case FILE_ACTION_RENAMED_OLD_NAME:
                    w.renamed_from = name;
                    break;
                case FILE_ACTION_RENAMED_NEW_NAME: {
                    // The new half of a rename within the folder tells its
                    // old name. A new name without an old one came from
                    // elsewhere.
                    const std::wstring old_name = w.renamed_from.value_or(std::wstring());
                    events.push_back({WatchEvent::Kind::created, id, name, old_name,
                                      is_directory_at(w.folder / std::filesystem::path(name))});
                    w.renamed_from.reset();
                    break;
                }
                default:
                    break;
            }
        }
        // The folder itself went away (or its share did).
        if (!rearmed) gone(it, events);
        return events;
    }

    void wake() override { PostQueuedCompletionStatus(port_, 0, kWakeKey, nullptr); }

private:
    using Watches = std::map<ULONG_PTR, std::unique_ptr<Watch>>;

    void gone(Watches::iterator it, std::vector<WatchEvent>& events) {
        events.push_back({WatchEvent::Kind::gone, static_cast<int>(it->first)});
        it->second->close();
        if (!it->second->pending) watches_.erase(it);
    }

    bool any_pending() const {
        for (const auto& [id, w] : watches_)
            if (w->pending) return true;
        return false;
    }

    HANDLE port_;
    Watches watches_;
    ULONG_PTR next_id_ = 1;
};

}  // namespace

Result<std::unique_ptr<DirectoryWatch>> DirectoryWatch::open() {
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
    if (!port) return make_error("Cannot start a directory watch: " + win::system_message(GetLastError()));
    return std::unique_ptr<DirectoryWatch>(std::make_unique<ReadDirectoryChangesWatch>(port));
}

}  // namespace dorvane::platform
