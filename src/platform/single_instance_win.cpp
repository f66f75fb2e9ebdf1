#include <mutex>
#include <string>

#include <windows.h>

#include "platform/paths.h"
#include "platform/single_instance.h"
#include "platform/system_text_win.h"

namespace dorvane::platform {

namespace {

std::filesystem::path temp_folder() {
    std::wstring buffer(MAX_PATH + 1, L'\0');
    const DWORD n = GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
    if (n == 0 || n >= buffer.size()) return {};
    buffer.resize(n);
    return std::filesystem::path(buffer);
}

}  // namespace

Result<InstanceCheck> acquire_single_instance(const std::filesystem::path& settings_dir, const std::string& name) {
    // The handle is held for the whole run and never closed: the system
    // releases the name (or the lock file) when the process ends, also after
    // a crash.
    static std::mutex guard;
    static HANDLE held = nullptr;
    std::lock_guard lock(guard);
    if (held) return InstanceCheck::first;

    const std::wstring wide_name = win::widen(name);
    SetLastError(ERROR_SUCCESS);
    HANDLE handle = CreateMutexW(nullptr, FALSE, wide_name.c_str());
    const DWORD error = GetLastError();
    // Access denied: the name exists and belongs to another user's
    // instance, whose default security keeps this user from opening it.
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_ACCESS_DENIED) {
        // A refused process holds nothing, so that a later try can succeed
        // once the other instance has ended.
        if (handle) CloseHandle(handle);
        return InstanceCheck::another_runs;
    }
    if (handle) {
        held = handle;
        return InstanceCheck::first;
    }
    std::string reasons = "the mutex " + name + ": " + win::system_message(error);

    // No mutex (another kind of object has the name, the namespace is
    // refused): a lock file that only one process can hold open.
    for (const std::filesystem::path& folder : {temp_folder(), settings_dir}) {
        if (folder.empty()) continue;
        const std::filesystem::path file = folder / lock_file_name(name);
        HANDLE f = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (f != INVALID_HANDLE_VALUE) {
            held = f;
            return InstanceCheck::first;
        }
        const DWORD open_error = GetLastError();
        if (open_error == ERROR_SHARING_VIOLATION) return InstanceCheck::another_runs;
        // A lock file that exists but cannot be opened may be another
        // instance's: only a missing or unusable folder lets the search go on.
        if (GetFileAttributesW(file.c_str()) != INVALID_FILE_ATTRIBUTES)
            return make_error("the lock file " + to_utf8(file) +
                              " exists but cannot be opened: " + win::system_message(open_error));
        reasons += "; " + to_utf8(file) + ": " + win::system_message(open_error);
    }
    return make_error("no lock could be used (" + reasons + ")");
}

}  // namespace dorvane::platform
