#include "update/download_name.h"

#include "common/utf8.h"

namespace dorvane::update {
namespace {

// The URL without fragment and query, and where its path starts.
struct UrlParts {
    std::string_view before_query;  // scheme, authority and path
    std::size_t path_start = 0;     // index of the path's "/" in before_query, or its size
};

UrlParts split(std::string_view url) {
    if (auto hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
    if (auto q = url.find('?'); q != std::string_view::npos) url = url.substr(0, q);
    UrlParts parts{url, 0};
    if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
        const auto slash = url.find('/', scheme + 3);
        parts.path_start = slash == std::string_view::npos ? url.size() : slash;
    }
    return parts;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%XX" becomes its byte; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

}  // namespace

Result<std::string> installer_file_name(std::string_view url) {
    const UrlParts parts = split(url);
    const std::string_view path = parts.before_query.substr(parts.path_start);
    const auto last_slash = path.rfind('/');
    const std::string_view segment = last_slash == std::string_view::npos ? path : path.substr(last_slash + 1);

    std::string name = percent_decode(segment);
    // A decoded separator or drive must not take the file out of the
    // download folder: keep only what follows the last of them.
    if (auto cut = name.find_last_of("/\\:"); cut != std::string::npos) name.erase(0, cut + 1);

    const auto no_name = [&] { return make_error("the download URL has no file name: " + utf8::sanitize(url)); };
    if (name.empty() || name == "." || name == "..") return no_name();
    if (!utf8::is_valid(name)) return no_name();
    for (const char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return no_name();
    return name;
}

std::string signature_url(std::string_view url) {
    if (auto hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
    const auto q = url.find('?');
    if (q == std::string_view::npos) return std::string(url) + ".sig";
    return std::string(url.substr(0, q)) + ".sig" + std::string(url.substr(q));
}

}  // namespace dorvane::update
