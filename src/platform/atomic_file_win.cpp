#include <algorithm>
// Atomic replace: a temporary file beside the target, then one
// MoveFileExW(MOVEFILE_REPLACE_EXISTING), which swaps the name in a single
// rename. ReplaceFileW is not used: it may move the old file aside before the
// new one takes its name (Wine's does), and a reader in another process then
// finds no file at all. The new file has the folder's inherited access rules,
// like any file made there: permissions for all users belong on the folder.
//
// Another process (a second instance, a virus scanner, an editor) may hold
// config.json open for a moment; the replace is then retried for about a
// second before it is given up. Every other failure ends at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <utility>

#include <windows.h>

#include "platform/atomic_file.h"
#include "platform/atomic_file_internal.h"
#include "platform/paths.h"
#include "platform/system_text_win.h"

namespace dorvane::platform {
namespace {

constexpr auto kRetryFor = std::chrono::milliseconds(1000);
constexpr auto kRetryStep = std::chrono::milliseconds(10);

// Closes a handle on every way out of a function.
class Handle final {
public:
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() { close(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return h_; }
    bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
    void reset(HANDLE h) {
        if (valid()) CloseHandle(h_);
        h_ = h;
    }
    void close() { reset(INVALID_HANDLE_VALUE); }

private:
    HANDLE h_;
};

Error last_error() { return make_error(win::system_message(GetLastError())); }

// A name no other writer (thread or process) picks at the same time:
// process id, a per-process counter and random bits.
std::wstring temp_name(const std::filesystem::path& target) {
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937_64 gen{std::random_device{}()};
    const wchar_t digits[] = L"0123456789abcdef";
    std::wstring name = L"." + target.filename().wstring() + L"." + std::to_wstring(GetCurrentProcessId()) + L"-" +
                        std::to_wstring(counter.fetch_add(1)) + L"-";
    std::uint64_t bits = gen();
    for (int i = 0; i < 8; ++i, bits >>= 4) name += digits[bits & 0xF];
    return name + L".tmp";
}

bool write_all(HANDLE file, std::string_view bytes) {
    while (!bytes.empty()) {
        const DWORD chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
        DWORD written = 0;
        if (!WriteFile(file, bytes.data(), chunk, &written, nullptr)) return false;
        bytes.remove_prefix(written);
    }
    return true;
}

// Whether a failed replace comes from another process's open handle on the
// target, which goes away when that process closes the file. A sharing
// violation says so itself. Windows (and Wine) also answer "access denied"
// when the target is open elsewhere; that one is retried only when the
// target itself could be deleted now (it is neither a folder nor read-only,
// and opening it for deletion is refused for sharing, or allowed): a real
// denial (a folder without rights, a file this user may not delete) fails at
// once instead of holding the store lock, and every thread with it, for the
// retries' second.
bool is_transient(DWORD error, const std::filesystem::path& target) {
    if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) return true;
    if (error != ERROR_ACCESS_DENIED) return false;
    const DWORD attributes = GetFileAttributesW(target.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)))
        return false;
    Handle probe(CreateFileW(target.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    return probe.valid() || GetLastError() == ERROR_SHARING_VIOLATION;
}

}  // namespace

Status replace_file_atomically(const std::filesystem::path& target, std::string_view contents) {
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";

    // Windows refuses to rename over a read-only file, but not every file
    // system under it does; the rule is kept here, and it is no passing state
    // to wait out.
    const DWORD attributes = GetFileAttributesW(target.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
        return make_error(win::system_message(ERROR_ACCESS_DENIED));

    std::filesystem::path temp;
    Handle file(INVALID_HANDLE_VALUE);
    for (int attempt = 0; attempt < 8 && !file.valid(); ++attempt) {
        temp = folder / temp_name(target);
        file.reset(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file.valid() && GetLastError() != ERROR_FILE_EXISTS) return last_error();
    }
    if (!file.valid()) return make_error(win::system_message(ERROR_FILE_EXISTS));

    auto fail = [&](DWORD error) -> Status {
        file.close();
        DeleteFileW(temp.c_str());
        return make_error(win::system_message(error));
    };

    if (!write_all(file.get(), contents)) return fail(GetLastError());
    if (!FlushFileBuffers(file.get())) return fail(GetLastError());
    file.close();

    const auto give_up = std::chrono::steady_clock::now() + kRetryFor;
    for (;;) {
        if (MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
        const DWORD error = GetLastError();
        if (!is_transient(error, target) || std::chrono::steady_clock::now() >= give_up) return fail(error);
        std::this_thread::sleep_for(kRetryStep);
    }
}

bool process_runs(std::uint64_t pid) {
    if (pid == 0 || pid > 0xFFFFFFFFu) return false;
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (!process) {
        // Access denied: it runs, as another user (or a protected process).
        return GetLastError() == ERROR_ACCESS_DENIED;
    }
    const bool runs = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return runs;
}

Result<std::string> read_file(const std::filesystem::path& file) {
    Handle handle(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle.valid()) return last_error();

    std::string bytes;
    LARGE_INTEGER size{};
    if (GetFileSizeEx(handle.get(), &size) && size.QuadPart > 0) bytes.reserve(static_cast<std::size_t>(size.QuadPart));
    char buffer[16384];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(handle.get(), buffer, sizeof buffer, &n, nullptr)) return last_error();
        if (n == 0) break;
        bytes.append(buffer, n);
    }
    return bytes;
}

RegularFileRead read_regular_file(const std::filesystem::path& file, std::uint64_t max_bytes, bool refuse_larger) {
    RegularFileRead out;
    // The reparse point itself is opened, not what it leads to; a named
    // pipe or device path opens without waiting (no overlapped read is made
    // on it: it is refused by its type first).
    Handle handle(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                              nullptr));
    if (!handle.valid()) {
        const Error e = last_error();
        out.what = e.message;
        return out;
    }
    if (GetFileType(handle.get()) != FILE_TYPE_DISK) {
        out.outcome = RegularFileRead::Outcome::not_regular;
        out.what = "a pipe or device";
        return out;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle.get(), &info)) {
        out.what = last_error().message;
        return out;
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        out.outcome = RegularFileRead::Outcome::not_regular;
        out.what = "a folder";
        return out;
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        out.outcome = RegularFileRead::Outcome::not_regular;
        out.what = "a symbolic link";
        return out;
    }
    out.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    out.modified_ns =
        static_cast<std::int64_t>((static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                                  info.ftLastWriteTime.dwLowDateTime) *
        100;
    if (refuse_larger && out.size > max_bytes) {
        out.outcome = RegularFileRead::Outcome::too_large;
        return out;
    }
    char buffer[16384];
    while (out.bytes.size() < max_bytes + (refuse_larger ? 1 : 0)) {
        const auto room = static_cast<DWORD>(
            std::min<std::uint64_t>(sizeof buffer, max_bytes + 1 - static_cast<std::uint64_t>(out.bytes.size())));
        DWORD n = 0;
        if (!ReadFile(handle.get(), buffer, room, &n, nullptr)) {
            out.what = last_error().message;
            out.bytes.clear();
            return out;
        }
        if (n == 0) break;
        out.bytes.append(buffer, n);
    }
    return finish_regular_read(std::move(out), max_bytes, refuse_larger);
}

}  // namespace dorvane::platform
