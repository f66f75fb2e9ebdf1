#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace dorvane::base64 {

// Standard alphabet (RFC 4648), padded with '=', no line breaks.
std::string encode(std::string_view bytes);

// Appends the encoding of bytes to out (no second copy for large inputs).
void encode_append(std::string_view bytes, std::string& out);

// Writes the encoding of bytes to out, which has room for
// encoded_size(bytes.size()) characters; returns the end of what it wrote.
char* encode_to(std::string_view bytes, char* out);

// Length of the encoding of n bytes.
constexpr std::size_t encoded_size(std::size_t n) { return (n + 2) / 3 * 4; }

// Decodes standard base64. Characters outside the alphabet (line breaks,
// blanks, anything else) are skipped; wrong padding is a failure (nullopt):
// the significant characters must form whole groups of four, '=' may only
// stand at the end of the last group, and a group cannot hold a lone
// character. A final group without its padding is wrong padding too; extra
// '=' after a complete final group is ignored.
std::optional<std::string> decode(std::string_view text);

}  // namespace dorvane::base64
