#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace dorvane::utf8 {

// True when text is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid(std::string_view text);

// Bytes decoded as UTF-8 text: every ill-formed sequence becomes U+FFFD, so
// the result is always valid UTF-8.
std::string sanitize(std::string_view bytes);

// Outside text made fit for one log line: ill-formed UTF-8 becomes U+FFFD,
// control characters are written out as escapes (\n, \r, \t, \xNN), and so
// are the characters that viewers take as line breaks or that turn the
// text's direction (C1 controls such as U+0085, U+2028, U+2029, the
// bidirectional overrides, embeddings, isolates and marks such as U+202E) as
// \uXXXX. So a file name or a peer's answer can neither break a record into
// several lines, nor forge one, nor reorder what the line shows.
std::string for_log(std::string_view bytes);

// The first max_chars characters (code points) of valid UTF-8 text; never
// splits a sequence.
std::string_view prefix_chars(std::string_view text, std::size_t max_chars);

// Number of code points in valid UTF-8 text.
std::size_t length(std::string_view text);

// Decodes one code point at text[pos], advancing pos; nullopt on an
// ill-formed sequence (pos then moves past one byte).
std::optional<char32_t> next(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of a code point.
void append(std::string& out, char32_t cp);

}  // namespace dorvane::utf8
