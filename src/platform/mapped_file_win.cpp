/*
 * Goes from file handle to mapping object to view, and closes each handle once the next step has
 * been tried. Only the view outlives open(); a MappedFile keeps its address and size, and
 * release() unmaps it. Errors are read before the handle is closed, because CloseHandle may
 * replace the thread's last error.
 */
#include <limits>
#include <string>

#include <windows.h>

#include "platform/mapped_file.h"
#include "platform/paths.h"
#include "platform/system_text_win.h"

namespace dorvane::platform {

Result<MappedFile> MappedFile::open(const std::filesystem::path& file) {
    const auto failed = [&](DWORD error) {
        return make_error("Cannot read " + display_path(file) + ": " + win::system_message(error));
    };
    // Others may read the file meanwhile, not change it.
    HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return failed(GetLastError());
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handle, &size)) {
        const DWORD error = GetLastError();
        CloseHandle(handle);
        return failed(error);
    }
    // CreateFileMappingW fails on a file of length 0, so the empty case returns before it.
    if (size.QuadPart == 0) {
        CloseHandle(handle);
        return MappedFile(nullptr, 0);
    }
    if (static_cast<unsigned long long>(size.QuadPart) > std::numeric_limits<std::size_t>::max()) {
        CloseHandle(handle);
        return failed(ERROR_FILE_TOO_LARGE);
    }
    // Maximum size 0 in both halves means the file's current size.
    HANDLE mapping = CreateFileMappingW(handle, nullptr, PAGE_READONLY, 0, 0, nullptr);
    const DWORD mapping_error = GetLastError();
    CloseHandle(handle);  // the mapping keeps the file
    if (!mapping) return failed(mapping_error);
    // Length 0 maps from offset 0 to the end of the mapping.
    const void* data = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    const DWORD view_error = GetLastError();
    CloseHandle(mapping);  // the view keeps the mapping
    if (!data) return failed(view_error);
    return MappedFile(data, static_cast<std::size_t>(size.QuadPart));
}

void MappedFile::release() noexcept {
    if (data_) UnmapViewOfFile(data_);
    data_ = nullptr;
    size_ = 0;
}

}  // namespace dorvane::platform
