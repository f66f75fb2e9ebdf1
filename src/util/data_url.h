#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/base64.h"
#include "common/result.h"
#include "platform/shared_read_file.h"

namespace dorvane::util {

// MIME type for a file name's extension, compared without regard to case;
// "application/octet-stream" when unknown.
std::string guess_mime_type(const std::filesystem::path& file);

// A file's data URL, "data:{mime};base64,{base64 of the file's bytes}", made
// piece by piece where it is asked for instead of held whole: the file is
// opened once, the length of the text follows from the file's size at that
// moment, and each read encodes only the bytes it returns. So a document of
// any size is sent with a few hundred KiB of memory, and several sends of one
// file read it again rather than keep it.
//
// A file that no longer matches what was opened (shorter or longer than its
// size then, rewritten with another modification time, or gone from its path)
// cannot give the promised text: read returns nullopt, at the latest before
// the text's last bytes. Used by one thread at a time.
class FileDataUrl {
public:
    // Fails with "File not found: {file_path}" when nothing exists at the
    // path, or "Cannot read {file_path}: {reason}" (a folder, no permission).
    static Result<FileDataUrl> open(const std::filesystem::path& file_path);

    const std::filesystem::path& path() const { return path_; }
    // Length of the whole text.
    std::uint64_t size() const { return prefix_.size() + base64::encoded_size(file_size_); }
    // Writes the text from offset (below size()) on into out (not empty): how
    // many characters, at least one; nullopt when the file has changed.
    std::optional<std::size_t> read(std::uint64_t offset, std::span<char> out);

private:
    FileDataUrl() = default;
    // Reads count bytes from the file at position into the staging buffer.
    bool read_bytes(std::uint64_t position, std::size_t count);
    // Whether the file at the path is still the one that was opened.
    bool unchanged();

    std::filesystem::path path_;
    std::string prefix_;  // "data:{mime};base64,"
    std::uintmax_t file_size_ = 0;
    std::filesystem::file_time_type modified_{};
    std::optional<platform::SharedReadFile::Stamp> stamp_;
    // Opened sharing deletion: the writer may remove or replace the file
    // meanwhile (and the text then fails).
    std::optional<platform::SharedReadFile> in_;
    std::unique_ptr<char[]> staging_;
    std::size_t staging_size_ = 0;
};

// "data:{mime};base64,{base64 of the file's bytes}". Fails with
// "File not found: {file_path}" when nothing exists at the path; a read
// failure is passed on.
Result<std::string> file_to_base64_url(const std::filesystem::path& file_path);

}  // namespace dorvane::util
