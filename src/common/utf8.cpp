/*
 * Decodes, encodes and cleans UTF-8 by hand, with next as the one strict decoder: is_valid and
 * sanitize walk the bytes through it, and for_log runs on what sanitize returns. prefix_chars and
 * length instead trust their input and look only at lead or continuation bytes, so ill-formed text
 * gives them inexact counts.
 */
#include "common/utf8.h"

namespace dorvane::utf8 {

// pos must be below text.size(), since the first byte is read without a check. A failure skips one
// byte rather than the length the lead byte claims, so a good character right after a broken one
// is still found: E2 41 gives nullopt, then 'A'.
std::optional<char32_t> next(std::string_view text, std::size_t& pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b0 = byte(pos);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    int len = 0;
    char32_t cp = 0;
    // The smallest code point that needs this length; a smaller result is an overlong form. C0 AF
    // decodes to 0x2F, below 0x80, and is rejected.
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        ++pos;
        return std::nullopt;
    }
    if (pos + static_cast<std::size_t>(len) > text.size()) {
        ++pos;
        return std::nullopt;
    }
    for (int i = 1; i < len; ++i) {
        const unsigned char b = byte(pos + static_cast<std::size_t>(i));
        if ((b & 0xC0) != 0x80) {
            ++pos;
            return std::nullopt;
        }
        // Each continuation byte adds six bits: for E2 82 AC, cp goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++pos;
        return std::nullopt;
    }
    pos += static_cast<std::size_t>(len);
    return cp;
}

// cp must be a valid code point, as it is not checked here: 0xD800 would come out as ED A0 80,
// which next rejects.
void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool is_valid(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (static_cast<unsigned char>(text[pos]) < 0x80) {
            ++pos;
            continue;
        }
        if (!next(text, pos)) return false;
    }
    return true;
}

std::string sanitize(std::string_view bytes) {
    if (is_valid(bytes)) return std::string(bytes);
    std::string out;
    // The spare 8 bytes are room for a few replacements, each of which can turn one bad byte into
    // three; with more of them the string simply grows.
    out.reserve(bytes.size() + 8);
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::size_t start = pos;
        if (auto cp = next(bytes, pos))
            out.append(bytes.substr(start, pos - start));
        else
            append(out, 0xFFFD);
    }
    return out;
}

std::string_view prefix_chars(std::string_view text, std::size_t max_chars) {
    std::size_t pos = 0;
    std::size_t count = 0;
    while (pos < text.size() && count < max_chars) {
        const auto b = static_cast<unsigned char>(text[pos]);
        std::size_t len = 1;
        if (b >= 0xF0)
            len = 4;
        else if (b >= 0xE0)
            len = 3;
        else if (b >= 0xC0)
            len = 2;
        // Clamped, so a sequence cut short at the end of the text cannot push pos past it.
        pos = std::min(text.size(), pos + len);
        ++count;
    }
    return text.substr(0, pos);
}

std::size_t length(std::string_view text) {
    std::size_t count = 0;
    // Continuation bytes (10xxxxxx) are skipped, so each character counts once, at its lead byte.
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    return count;
}

namespace {

// Characters that end a line or turn the text's direction in a viewer: the
// C1 controls (U+0085 is a line break to many), the Unicode line and
// paragraph separators, and the bidirectional embeddings, overrides,
// isolates and marks (U+202E shows what follows it right to left).
constexpr bool breaks_or_turns_line(char32_t cp) {
    return (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200E || cp == 0x200F || cp == 0x061C;
}

}  // namespace

std::string for_log(std::string_view bytes) {
    static constexpr char hex[] = "0123456789ABCDEF";
    const std::string text = sanitize(bytes);
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto c = static_cast<unsigned char>(text[pos]);
        if (c >= 0x80) {
            const std::size_t start = pos;
            // sanitize left only well-formed sequences.
            const char32_t cp = next(text, pos).value_or(0xFFFD);
            if (breaks_or_turns_line(cp)) {
                out += "\\u";
                // Four digits are enough, since the largest code point breaks_or_turns_line picks
                // is U+2069.
                for (int shift = 12; shift >= 0; shift -= 4) out += hex[(cp >> shift) & 0xF];
            } else {
                out.append(text, start, pos - start);
            }
            continue;
        }
        ++pos;
        if (c >= 0x20 && c != 0x7F) {
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

}  // namespace dorvane::utf8
