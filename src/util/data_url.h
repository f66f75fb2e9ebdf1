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
#include "platform/sha256.h"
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
struct DocumentOpen;

class FileDataUrl {
public:
    // Opened by open_document().
    friend DocumentOpen open_document(const std::filesystem::path& file_path, std::uint64_t max_bytes);

    // Fails with "File not found: {file_path}" when nothing exists at the
    // path, or "Cannot read {file_path}: {reason}" (a folder, no permission).
    static Result<FileDataUrl> open(const std::filesystem::path& file_path);

    const std::filesystem::path& path() const { return path_; }
    // Length of the whole text.
    std::uint64_t size() const { return prefix_.size() + base64::encoded_size(file_size_); }
    // Writes the text from offset (below size()) on into out (not empty): how
    // many characters, at least one; nullopt when the file has changed.
    std::optional<std::size_t> read(std::uint64_t offset, std::span<char> out);

    // The file's size when it was opened.
    std::uint64_t file_size() const { return file_size_; }
    // The SHA-256 of the file's bytes (64 lower-case hex digits), worked out
    // as the text is read, without a pass of its own: known once a read has
    // covered the whole file in order and found it unchanged, empty before.
    const std::string& sha256() const { return sha256_; }
    // The same, read from the open file now in a pass of its own (for a
    // check before the text is read); empty when it cannot be read.
    std::string sha256_now();

private:
    FileDataUrl() = default;
    static Result<FileDataUrl> from(platform::SharedReadFile file, const std::filesystem::path& file_path);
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
    std::unique_ptr<platform::Sha256> sha_;  // while the digest is being worked out
    std::uint64_t hashed_ = 0;               // bytes given to sha_, from the start
    std::string sha256_;
};

// The most a document may have to be sent: WhatsApp's own limit for a
// document, 2 GiB.
inline constexpr std::uint64_t kMaxDocumentBytes = std::uint64_t{2} << 30;
// "%PDF-" begins every PDF document; every send declares application/pdf.
inline constexpr std::string_view kPdfMagic = "%PDF-";

// A document opened for sending, or why it was not.
struct DocumentOpen {
    enum class Outcome {
        opened,       // url holds it
        missing,      // nothing at the path
        not_regular,  // a folder, FIFO, device, socket or symbolic link; what names which
        too_large,    // more than the limit
        not_pdf,      // does not begin with "%PDF-"
        failed,       // what is the system's description
    };
    Outcome outcome = Outcome::failed;
    std::optional<FileDataUrl> url;
    std::string what;
};

// The one way a document is opened for sending, first sends and resends
// alike: opened once, only as a regular file (no symbolic link in the last
// component, no waiting on a FIFO or device), of at most max_bytes and
// beginning with "%PDF-", all checked on that open file, whose bytes are
// then the ones sent.
DocumentOpen open_document(const std::filesystem::path& file_path, std::uint64_t max_bytes = kMaxDocumentBytes);

// "data:{mime};base64,{base64 of the file's bytes}". Fails with
// "File not found: {file_path}" when nothing exists at the path; a read
// failure is passed on.
Result<std::string> file_to_base64_url(const std::filesystem::path& file_path);

}  // namespace dorvane::util
