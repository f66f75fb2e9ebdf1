#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

// Small ASCII text helpers shared by the subsystems.
namespace dorvane::text {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal without regard to ASCII letter case (other bytes compare exactly).
constexpr bool iequals_ascii(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

constexpr bool iends_with_ascii(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && iequals_ascii(text.substr(text.size() - suffix.size()), suffix);
}

// text without the given characters at both ends (ASCII white space unless
// told otherwise).
constexpr std::string_view trim(std::string_view text, std::string_view chars = " \t\n\r\f\v") {
    const auto first = text.find_first_not_of(chars);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(chars);
    return text.substr(first, last - first + 1);
}

// A system's error text ready to stand inside a sentence: trimmed, and
// without one final full stop (Windows ends its texts with one, which would
// give "...denied.. Will use").
constexpr std::string_view as_clause(std::string_view text) {
    text = trim(text);
    if (!text.empty() && text.back() == '.') text.remove_suffix(1);
    return text;
}

// Bytes as lower-case hexadecimal digits, two a byte (digests for people and
// files).
inline std::string lower_hex(const unsigned char* bytes, std::size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(n * 2, '0');
    for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0xF];
    }
    return out;
}

}  // namespace dorvane::text
