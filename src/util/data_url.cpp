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

constexpr bool sorted_table() {
    for (std::size_t i = 1; i < kMimeTypes.size(); ++i)
        if (!(kMimeTypes[i - 1].first < kMimeTypes[i].first)) return false;
    return true;
}
static_assert(sorted_table());

// Read in pieces of a multiple of three bytes, so that each piece encodes
// without padding and only one piece is held beside the growing text.
constexpr std::size_t kReadPiece = 3 * 1024 * 1024;

std::string read_failure(const std::filesystem::path& file_path, const std::string& reason) {
    return "Cannot read " + platform::to_utf8(file_path) + ": " + reason;
}

}  // namespace

std::string guess_mime_type(const std::filesystem::path& file) {
    std::string ext = platform::to_utf8(file.extension());
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    const auto it = std::lower_bound(kMimeTypes.begin(), kMimeTypes.end(), ext,
                                     [](const auto& row, const std::string& key) { return row.first < key; });
    if (it != kMimeTypes.end() && it->first == ext) return std::string(it->second);
    return "application/octet-stream";
}

Result<std::string> file_to_base64_url(const std::filesystem::path& file_path) {
    std::error_code ec;
    const auto st = std::filesystem::status(file_path, ec);
    if (!std::filesystem::exists(st)) return make_error("File not found: " + platform::to_utf8(file_path));
    if (std::filesystem::is_directory(st)) return make_error(read_failure(file_path, "Is a directory"));

    std::ifstream in(file_path, std::ios::binary);
    if (!in) return make_error(read_failure(file_path, std::strerror(errno)));
    const auto size = std::filesystem::file_size(file_path, ec);

    const std::string prefix = "data:" + guess_mime_type(file_path) + ";base64,";
    std::string url;
    url.reserve(prefix.size() + base64::encoded_size(ec ? 0 : size));
    url += prefix;

    std::string piece(kReadPiece, '\0');
    while (in) {
        in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (in.bad()) return make_error(read_failure(file_path, std::strerror(errno)));
        base64::encode_append(std::string_view(piece.data(), got), url);
        // A short read that is not the end would put padding in the middle.
        if (got < piece.size() && !in.eof()) return make_error(read_failure(file_path, "short read"));
    }
    return url;
}

}  // namespace dorvane::util
