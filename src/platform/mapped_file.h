#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace dorvane::platform {

// A file's bytes, mapped read-only into this process's address space (mmap
// on Linux, a file mapping view on Windows). The pages are the file's own:
// the system reads them in as they are touched and may drop them again
// under memory pressure, so even a file of gigabytes can be read as one
// contiguous piece without being copied into memory. Whoever changes the
// file while it is mapped changes what bytes() shows; callers map files
// that they alone write.
//
// Move-only; the mapping ends with the object. Usable on any thread.
class MappedFile final {
public:
    // Maps the whole file; an empty file gives empty bytes.
    static Result<MappedFile> open(const std::filesystem::path& file);

    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

private:
    MappedFile(const void* data, std::size_t size) : data_(data), size_(size) {}
    void release() noexcept;

    const void* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace dorvane::platform
