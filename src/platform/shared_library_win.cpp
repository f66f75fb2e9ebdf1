#include <windows.h>

#include "platform/shared_library.h"
#include "platform/system_text_win.h"

namespace dorvane::platform {

Result<SharedLibrary> SharedLibrary::open(const std::string& file) {
    // Only the system's own search order for a DLL a program loads by name;
    // never the current folder, which a user's document may sit in.
    HMODULE module = ::LoadLibraryExW(win::widen(file).c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (!module) return make_error(win::system_message(::GetLastError()));
    return SharedLibrary(reinterpret_cast<void*>(module));
}

void* SharedLibrary::symbol(const char* name) const {
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), name));
}

}  // namespace dorvane::platform
