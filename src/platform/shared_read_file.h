#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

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

    // The same, for a file that may name anything: opens only a regular
    // file, never follows a symbolic link (on Windows a reparse point) in
    // the last component and never blocks on the open (a FIFO without a
    // writer, a device), and tells what it refused. Every check is made on
    // the open handle, so what is read is what was checked.
    struct Regular;
    static Regular open_regular(const std::filesystem::path& file);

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

    // The open file's size, last-write and last-change times as the file
    // system keeps them (to the nanosecond on Linux, to 100 ns on Windows,
    // where the C++ library's times through a path are whole seconds), or
    // nullopt when they cannot be read. Any write changes the change time,
    // even one whose writer sets the write time back.
    struct Stamp {
        std::uint64_t size = 0;
        std::int64_t written = 0;  // in the system's own unit and epoch
        std::int64_t changed = 0;
        bool operator==(const Stamp&) const = default;
    };
    std::optional<Stamp> stamp() const;

private:
    explicit SharedReadFile(std::intptr_t handle) : handle_(handle) {}
    void close() noexcept;

    std::intptr_t handle_ = -1;  // a descriptor, or a HANDLE on Windows
};

struct SharedReadFile::Regular {
    enum class Outcome {
        opened,       // file holds it
        missing,      // nothing at the path
        not_regular,  // a folder, FIFO, device, socket or symbolic link; what names which
        failed,       // what is the system's description
    };
    Outcome outcome = Outcome::failed;
    std::optional<SharedReadFile> file;
    std::string what;
};

}  // namespace dorvane::platform
