#include <mutex>

#include <windows.h>

#include "platform/single_instance.h"
#include "platform/system_text_win.h"

namespace dorvane::platform {

bool acquire_single_instance(const std::string& name) {
    // The handle is held for the whole run and never closed: the system
    // releases the name when the process ends, also after a crash.
    static std::mutex guard;
    static HANDLE held = nullptr;
    std::lock_guard lock(guard);
    if (held) return true;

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
        return false;
    }
    // No mutex at all (some other failure) says nothing about another
    // instance and does not refuse the start.
    held = handle;
    return true;
}

}  // namespace dorvane::platform
