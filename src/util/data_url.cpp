/*
 * Presents a file as a base64 data URL whose characters are worked out on demand, so a large file
 * can be sent without being held in memory. A source is built from an open handle, whose size and
 * times are recorded before the content is encoded. Each read then maps an offset in the URL
 * either to the text prefix or to a group of four characters, which stands for three file bytes.
 * Reads share one staging buffer and one running SHA-256, so a single pass in order also yields
 * the file's digest. The read that reaches the end checks that the file is still the one that was
 * opened.
 */
#include "util/data_url.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>
#include <utility>

#include "common/base64.h"
#include "platform/paths.h"

namespace dorvane::util {
namespace {

// Common types by lower-case extension, sorted for a binary search.
constexpr std::array<std::pair<std::string_view, std::string_view>, 52> kMimeTypes = {{
    {".3gp", "video/3gpp"},
    {".7z", "application/x-7z-compressed"},
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".csv", "text/csv"},
    {".doc", "application/msword"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".heic", "image/heic"},
    {".htm", "text/html"},
    {".html", "text/html"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpe", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript"},
    {".json", "application/json"},
    {".m4a", "audio/mp4"},
    {".mov", "video/quicktime"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".mpeg", "video/mpeg"},
    {".mpg", "video/mpeg"},
    {".odp", "application/vnd.oasis.opendocument.presentation"},
    {".ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {".odt", "application/vnd.oasis.opendocument.text"},
    {".oga", "audio/ogg"},
    {".ogg", "audio/ogg"},
    {".ogv", "video/ogg"},
    {".opus", "audio/opus"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".ppt", "application/vnd.ms-powerpoint"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".rar", "application/vnd.rar"},
    {".rtf", "application/rtf"},
    {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".tsv", "text/tab-separated-values"},
    {".txt", "text/plain"},
    {".vcf", "text/vcard"},
    {".wav", "audio/wav"},
    {".weba", "audio/webm"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".xml", "text/xml"},
    {".zip", "application/zip"},
}};

// Strictly less, so a duplicate extension fails as well as a misplaced one. The assertion below
// then stops the build, because a binary search over unsorted rows could miss an extension that is
// listed.
constexpr bool sorted_table() {
    for (std::size_t i = 1; i < kMimeTypes.size(); ++i)
        if (!(kMimeTypes[i - 1].first < kMimeTypes[i].first)) return false;
    return true;
}
static_assert(sorted_table());

// The most file bytes encoded in one read: what fills libcurl's largest usual
// upload buffer.
constexpr std::size_t kMaxStaging = 3 * 256 * 1024;

std::string read_failure(const std::filesystem::path& file_path, const std::string& reason) {
    return "Cannot read " + platform::to_utf8(file_path) + ": " + reason;
}

}  // namespace

// Only the last extension counts: "a.tar.gz" is looked up as ".gz". A name without an extension
// falls through to application/octet-stream. The lower-casing covers A to Z alone and so does not
// depend on the locale.
std::string guess_mime_type(const std::filesystem::path& file) {
    std::string ext = platform::to_utf8(file.extension());
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    // lower_bound gives the first row not below the key, which need not be a match: ".aaa" lands
    // on ".avif". Hence the test for equality that follows.
    const auto it = std::lower_bound(kMimeTypes.begin(), kMimeTypes.end(), ext,
                                     [](const auto& row, const std::string& key) { return row.first < key; });
    if (it != kMimeTypes.end() && it->first == ext) return std::string(it->second);
    return "application/octet-stream";
}

Result<FileDataUrl> FileDataUrl::open(const std::filesystem::path& file_path) {
    std::error_code ec;
    const auto st = std::filesystem::status(file_path, ec);
    // ec is not looked at: when the lookup fails with no known file type, exists is false and the
    // file is reported as not found.
    if (!std::filesystem::exists(st)) return make_error("File not found: " + platform::to_utf8(file_path));
    if (std::filesystem::is_directory(st)) return make_error(read_failure(file_path, "Is a directory"));
    // Each read goes straight from the file into the staging buffer, with
    // no read-ahead to throw away after a rewind.
    auto opened = platform::SharedReadFile::open(file_path);
    if (!opened) return make_error(read_failure(file_path, opened.error_message()));
    return from(std::move(*opened), file_path);
}

// Takes over the handle and records what unchanged() later compares. The stamp is taken before any
// content is encoded, so that a write during the upload shows up as a difference.
Result<FileDataUrl> FileDataUrl::from(platform::SharedReadFile file, const std::filesystem::path& file_path) {
    FileDataUrl url;
    url.path_ = file_path;
    url.in_.emplace(std::move(file));
    url.stamp_ = url.in_->stamp();
    std::error_code ec;
    // The handle's own size is preferred, since the path may by now name another file. The path is
    // asked only when the handle gives no stamp.
    if (url.stamp_) {
        url.file_size_ = url.stamp_->size;
    } else {
        url.file_size_ = std::filesystem::file_size(file_path, ec);
        if (ec) return make_error(read_failure(file_path, ec.message()));
    }
    url.modified_ = std::filesystem::last_write_time(file_path, ec);
    if (ec) return make_error(read_failure(file_path, ec.message()));
    url.prefix_ = "data:" + guess_mime_type(file_path) + ";base64,";
    url.sha_ = std::make_unique<platform::Sha256>();
    return url;
}

// Checks run from cheap to costly: kind of file, size, first bytes. A file of exactly max_bytes is
// accepted. The paths that fail to read set only the message and leave the outcome at its initial
// value.
DocumentOpen open_document(const std::filesystem::path& file_path, std::uint64_t max_bytes) {
    using Regular = platform::SharedReadFile::Regular;
    DocumentOpen out;
    Regular opened = platform::SharedReadFile::open_regular(file_path);
    out.what = std::move(opened.what);
    switch (opened.outcome) {
        case Regular::Outcome::opened:
            break;
        case Regular::Outcome::missing:
            out.outcome = DocumentOpen::Outcome::missing;
            return out;
        case Regular::Outcome::not_regular:
            out.outcome = DocumentOpen::Outcome::not_regular;
            return out;
        case Regular::Outcome::failed:
            out.what = read_failure(file_path, out.what);
            return out;
    }
    const auto stamp = opened.file->stamp();
    if (!stamp) {
        out.what = read_failure(file_path, "its size cannot be read");
        return out;
    }
    if (stamp->size > max_bytes) {
        out.outcome = DocumentOpen::Outcome::too_large;
        return out;
    }
    char head[kPdfMagic.size()] = {};
    const auto got = opened.file->read_at(0, std::span<char>(head, sizeof head));
    if (!got) {
        out.what = read_failure(file_path, "the file cannot be read");
        return out;
    }
    // The magic must stand at the very start. A file shorter than it gives a shorter view, which
    // compares unequal and so counts as not a PDF.
    if (std::string_view(head, *got) != kPdfMagic) {
        out.outcome = DocumentOpen::Outcome::not_pdf;
        return out;
    }
    // The handle that was just checked is passed on rather than the path being opened again, so
    // the content sent comes from the same open file.
    auto url = FileDataUrl::from(std::move(*opened.file), file_path);
    if (!url) {
        out.what = url.error_message();
        return out;
    }
    out.outcome = DocumentOpen::Outcome::opened;
    out.url.emplace(std::move(*url));
    return out;
}

// Leaves exactly count bytes at the start of staging_, replacing what was there. The buffer only
// grows. A short read is a failure, because callers ask only for bytes within the recorded size.
bool FileDataUrl::read_bytes(std::uint64_t position, std::size_t count) {
    if (count > staging_size_) {
        // Not zero-filled: every byte is read before it is used.
        staging_ = std::make_unique_for_overwrite<char[]>(count);
        staging_size_ = count;
    }
    const auto got = in_->read_at(position, std::span<char>(staging_.get(), count));
    if (!got || *got != count) return false;
    // The digest rides along the first read of the file in order.
    if (sha_ && position == hashed_) {
        sha_->update(std::string_view(staging_.get(), count));
        hashed_ += count;
    }
    return true;
}

// Uses the digest of a completed pass if there is one. Otherwise it reads the file from the start
// with its own hasher, leaving the running one alone, and does not keep the result. An empty
// string means that a read failed, the file ended early or it changed.
std::string FileDataUrl::sha256_now() {
    if (!sha256_.empty()) return sha256_;
    platform::Sha256 sha;
    std::string buffer(256 * 1024, '\0');
    for (std::uint64_t at = 0; at < file_size_;) {
        const auto got = in_->read_at(at, std::span<char>(buffer.data(), buffer.size()));
        if (!got || *got == 0) return {};
        // Bytes beyond the recorded size are left out of the hash; the check after the loop then
        // rejects a file that has grown.
        sha.update(std::string_view(buffer.data(), std::min<std::uint64_t>(*got, file_size_ - at)));
        at += *got;
    }
    if (!unchanged()) return {};
    return sha.finish();
}

// A check that cannot be carried out counts as a change, so true means that every comparison was
// made and held.
bool FileDataUrl::unchanged() {
    // Nothing may follow the promised bytes, the file must not have been
    // removed or written to (its own size and time, finer than the path's on
    // Windows), and the path must still name a file of that size and time.
    if (in_->removed()) return false;
    if (stamp_ && in_->stamp() != stamp_) return false;
    char next = 0;
    const auto after = in_->read_at(file_size_, std::span<char>(&next, 1));
    if (!after || *after != 0) return false;
    std::error_code ec;
    const auto size = std::filesystem::file_size(path_, ec);
    if (ec || size != file_size_) return false;
    const auto modified = std::filesystem::last_write_time(path_, ec);
    return !ec && modified == modified_;
}

// Returns the number of characters written, which may be fewer than asked for, or nothing when a
// read fails or the file has changed. With a 22-character prefix and a buffer of 100, 78 places
// remain; 19 groups fill 76 of them and the call returns 98, so the next one starts on a group.
std::optional<std::size_t> FileDataUrl::read(std::uint64_t offset, std::span<char> out) {
    const std::uint64_t total = size();
    std::size_t written = 0;
    while (written < out.size() && offset + written < total) {
        const std::uint64_t at = offset + written;
        char* dst = out.data() + written;
        const std::size_t room = out.size() - written;
        if (at < prefix_.size()) {
            const std::size_t n = std::min<std::size_t>(room, prefix_.size() - static_cast<std::size_t>(at));
            std::memcpy(dst, prefix_.data() + at, n);
            written += n;
            continue;
        }
        const std::uint64_t pos = at - prefix_.size();
        const std::uint64_t group = pos / 4;
        // Rounded up for a partial last group: 5 bytes make 2 groups.
        const std::uint64_t groups_left = (file_size_ + 2) / 3 - group;
        const std::size_t within = static_cast<std::size_t>(pos % 4);
        // A buffer that ends inside a group is returned short instead, so that
        // the next read starts on a group again.
        if (written > 0 && (within != 0 || room < 4) && offset + written < total) break;
        if (within == 0 && room >= 4) {
            // Whole groups straight into the caller's buffer.
            const std::uint64_t groups = std::min<std::uint64_t>({room / 4, groups_left, kMaxStaging / 3});
            const std::uint64_t first = group * 3;
            // Only the file's last group can have fewer than three bytes, so padding never falls
            // in the middle of the URL. For 5 bytes, 2 groups would cover 6, and count is cut to
            // 5.
            const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(groups * 3, file_size_ - first));
            if (!read_bytes(first, count)) return std::nullopt;
            base64::encode_to(std::string_view(staging_.get(), count), dst);
            written += static_cast<std::size_t>(groups) * 4;
        } else {
            // Part of one group: after a rewind to an odd position, or a
            // buffer smaller than a group.
            const std::uint64_t first = group * 3;
            // The whole group is encoded and the wanted part copied. In a 5-byte file, position 6
            // is group 1, within 2: bytes 3 and 4 are read and the last two characters copied.
            const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(3, file_size_ - first));
            if (!read_bytes(first, count)) return std::nullopt;
            char quad[4];
            base64::encode_to(std::string_view(staging_.get(), count), quad);
            const std::size_t n = std::min(room, 4 - within);
            std::memcpy(dst, quad + within, n);
            written += n;
        }
    }
    // The check comes before the final characters are reported, so a changed file never yields a
    // complete URL. Resetting the hasher keeps a repeated read of the end from finishing it twice.
    if (offset + written == total) {
        if (!unchanged()) return std::nullopt;
        if (sha_ && hashed_ == file_size_) {
            sha256_ = sha_->finish();
            sha_.reset();
        }
    }
    return written;
}

Result<std::string> file_to_base64_url(const std::filesystem::path& file_path) {
    auto source = FileDataUrl::open(file_path);
    if (!source) return source.error();
    std::string url(static_cast<std::size_t>(source->size()), '\0');
    // A read may stop short, but it writes at least one character while any are left, so the loop
    // always advances.
    for (std::size_t done = 0; done < url.size();) {
        const auto n = source->read(done, std::span<char>(url.data() + done, url.size() - done));
        if (!n) return make_error(read_failure(file_path, "the file changed while it was read"));
        done += *n;
    }
    return url;
}

}  // namespace dorvane::util
