#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "common/result.h"

namespace dorvane::platform {

// A file opened for reading at any position without standing in anybody's
// way: while it is open, other programs may still write, rename and remove
// it (Windows otherwise refuses to remove a file that is open; POSIX never
// does). Reads go straight to the file, with no buffer of their own.
//
// Move-only; the file is closed with the object. Used by one thread at a
// time.
class SharedReadFile final {
public:
    // Fails with the system's description (no such file, no permission).
    static Result<SharedReadFile> open(const std::filesystem::path& file);

    SharedReadFile(SharedReadFile&& other) noexcept;
    SharedReadFile& operator=(SharedReadFile&& other) noexcept;
    SharedReadFile(const SharedReadFile&) = delete;
    SharedReadFile& operator=(const SharedReadFile&) = delete;
    ~SharedReadFile();

    // Reads up to out.size() bytes from position on: how many (fewer only
    // at the end of the file, 0 past it), or nullopt when the read fails.
    std::optional<std::size_t> read_at(std::uint64_t position, std::span<char> out);
    // Whether the file was removed since it was opened (on Windows its name
    // may stay until the last handle is closed: the removal is pending).
    bool removed() const;

private:
    explicit SharedReadFile(std::intptr_t handle) : handle_(handle) {}
    void close() noexcept;

    std::intptr_t handle_ = -1;  // a descriptor, or a HANDLE on Windows
};

}  // namespace dorvane::platform
