#include <system_error>

#include <windows.h>

#include "platform/paths.h"
#include "platform/shared_folder.h"
#include "platform/system_text_win.h"

namespace dorvane::platform {

Status create_shared_folder(const std::filesystem::path& folder) {
    // The rights come from the parent (the installer sets them on the
    // shared folder); nothing is changed here.
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return make_error("cannot create the folder " + to_utf8(folder) + ": " + ec.message());
    if (!std::filesystem::is_directory(folder, ec))
        return make_error("cannot create the folder " + to_utf8(folder) + ": it is not a folder");
    return {};
}

Status writable(const std::filesystem::path& file) {
    if (GetFileAttributesW(file.c_str()) != INVALID_FILE_ATTRIBUTES) {
        // Opened for writing and closed at once; every kind of sharing is
        // allowed so that another process holding it open does not count.
        HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return make_error(to_utf8(file) + ": " + win::system_message(GetLastError()));
        CloseHandle(h);
        return {};
    }
    // A missing file: whether a file can be made in its folder, tried with
    // a file of this process's own that is deleted when closed.
    const std::filesystem::path probe =
        file.parent_path() / (".dorvane-write-probe-" + std::to_string(GetCurrentProcessId()));
    HANDLE h = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return make_error(to_utf8(file.parent_path()) + ": " + win::system_message(GetLastError()));
    CloseHandle(h);
    return {};
}

}  // namespace dorvane::platform
