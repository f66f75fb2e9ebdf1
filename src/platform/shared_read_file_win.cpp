#include <algorithm>
#include <utility>

#include <windows.h>

#include "platform/shared_read_file.h"
#include "platform/system_text_win.h"

namespace dorvane::platform {

namespace {

constexpr std::intptr_t kNone = -1;

HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

Result<SharedReadFile> SharedReadFile::open(const std::filesystem::path& file) {
    // Sharing deletion too: the program that wrote the file may remove or
    // replace it while it is read here.
    const HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return make_error(win::system_message(GetLastError()));
    return SharedReadFile(reinterpret_cast<std::intptr_t>(h));
}

SharedReadFile::Regular SharedReadFile::open_regular(const std::filesystem::path& file) {
    Regular out;
    // FILE_FLAG_OPEN_REPARSE_POINT opens a symbolic link or junction itself
    // instead of its target, so it is refused below; a folder cannot be
    // opened without FILE_FLAG_BACKUP_SEMANTICS. Opening a device or a pipe
    // does not wait.
    const HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        const DWORD attributes = GetFileAttributesW(file.c_str());
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
            out.outcome = Regular::Outcome::missing;
        } else if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            out.outcome = Regular::Outcome::not_regular;
            out.what = "a folder";
            return out;
        }
        out.what = win::system_message(err);
        return out;
    }
    SharedReadFile opened(reinterpret_cast<std::intptr_t>(h));
    const DWORD type = GetFileType(h);
    if (type != FILE_TYPE_DISK) {
        out.outcome = Regular::Outcome::not_regular;
        out.what = type == FILE_TYPE_PIPE ? "a pipe" : "a device";
        return out;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) {
        out.what = win::system_message(GetLastError());
        return out;
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        out.outcome = Regular::Outcome::not_regular;
        out.what = "a symbolic link";
        return out;
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        out.outcome = Regular::Outcome::not_regular;
        out.what = "a folder";
        return out;
    }
    out.outcome = Regular::Outcome::opened;
    out.file.emplace(std::move(opened));
    return out;
}

SharedReadFile::SharedReadFile(SharedReadFile&& other) noexcept : handle_(std::exchange(other.handle_, kNone)) {}

SharedReadFile& SharedReadFile::operator=(SharedReadFile&& other) noexcept {
    // Without this test a self-move would close the handle and then keep `kNone`.
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, kNone);
    }
    return *this;
}

SharedReadFile::~SharedReadFile() { close(); }

void SharedReadFile::close() noexcept {
    if (handle_ != kNone) CloseHandle(as_handle(handle_));
    // The reset makes a second call, such as the destructor's after an explicit close, do nothing.
    handle_ = kNone;
}

std::optional<std::size_t> SharedReadFile::read_at(std::uint64_t position, std::span<char> out) {
    std::size_t got = 0;
    while (got < out.size()) {
        // The offset travels with each request, split into two 32-bit halves: position 0x100000010
        // gives `Offset` 0x10 and `OffsetHigh` 1.
        const std::uint64_t at = position + got;
        OVERLAPPED where{};
        where.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
        where.OffsetHigh = static_cast<DWORD>(at >> 32);
        // `ReadFile` counts in 32 bits. Uncapped, a request for exactly 4 GiB would be cast to 0
        // and look like the end of the file.
        const auto want = static_cast<DWORD>(std::min<std::size_t>(out.size() - got, 1u << 30));
        DWORD n = 0;
        if (!ReadFile(as_handle(handle_), out.data() + got, want, &n, &where)) {
            // With an explicit offset, the end of the file may arrive as this error. It keeps the
            // bytes read so far, while another error discards them.
            if (GetLastError() == ERROR_HANDLE_EOF) break;
            return std::nullopt;
        }
        if (n == 0) break;
        got += n;
    }
    return got;
}

bool SharedReadFile::removed() const {
    FILE_STANDARD_INFO info{};
    // A handle that cannot be queried counts as removed.
    if (!GetFileInformationByHandleEx(as_handle(handle_), FileStandardInfo, &info, sizeof info)) return true;
    return info.DeletePending || info.NumberOfLinks == 0;
}

std::optional<SharedReadFile::Stamp> SharedReadFile::stamp() const {
    FILE_BASIC_INFO basic{};
    FILE_STANDARD_INFO standard{};
    if (!GetFileInformationByHandleEx(as_handle(handle_), FileBasicInfo, &basic, sizeof basic) ||
        !GetFileInformationByHandleEx(as_handle(handle_), FileStandardInfo, &standard, sizeof standard))
        return std::nullopt;
    return Stamp{static_cast<std::uint64_t>(standard.EndOfFile.QuadPart),
                 static_cast<std::int64_t>(basic.LastWriteTime.QuadPart),
                 static_cast<std::int64_t>(basic.ChangeTime.QuadPart)};
}

}  // namespace dorvane::platform
