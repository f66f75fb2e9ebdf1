/*
 * Turns a JSON tree into text of one fixed layout and reads such text back into a tree. Writing
 * starts in dump_config_text and recurses through append_value, which hands strings and floats to
 * helpers of their own; all of them append to the one output string. Reading checks the encoding
 * first, then the byte-order mark, then syntax and depth together, and turns the parser's
 * exceptions into a ParseFailure. No state is kept between calls.
 */
#include "configuration/json_format.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <system_error>

#include "common/utf8.h"

namespace dorvane::configuration {
namespace {

constexpr char HEX[] = "0123456789abcdef";
constexpr std::string_view NEWLINE = "\r\n";

void append_u_escape(std::string& out, unsigned unit) {
    out += "\\u";
    out += HEX[(unit >> 12) & 0xF];
    out += HEX[(unit >> 8) & 0xF];
    out += HEX[(unit >> 4) & 0xF];
    out += HEX[unit & 0xF];
}

// Each turn of the loop has to move pos forward, or it would not end: by the length of a plain
// run, by one for a short escape, or through utf8::next for the rest.
void append_string(std::string& out, std::string_view text) {
    out += '"';
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\') {
            // Copy the whole run of plain characters at once: most of the
            // file is the logo's base64 text.
            std::size_t end = pos + 1;
            while (end < text.size()) {
                const auto b = static_cast<unsigned char>(text[end]);
                if (b < 0x20 || b >= 0x7F || b == '"' || b == '\\') break;
                ++end;
            }
            out.append(text.substr(pos, end - pos));
            pos = end;
            continue;
        }
        switch (byte) {
            case '"':
                out += "\\\"";
                ++pos;
                continue;
            case '\\':
                out += "\\\\";
                ++pos;
                continue;
            case '\b':
                out += "\\b";
                ++pos;
                continue;
            case '\f':
                out += "\\f";
                ++pos;
                continue;
            case '\n':
                out += "\\n";
                ++pos;
                continue;
            case '\r':
                out += "\\r";
                ++pos;
                continue;
            case '\t':
                out += "\\t";
                ++pos;
                continue;
            default:
                break;
        }
        // Strings from outside the store may hold broken UTF-8; a broken
        // sequence is written as U+FFFD rather than failing the save.
        const char32_t cp = utf8::next(text, pos).value_or(U'\uFFFD');
        if (cp > 0xFFFF) {
            const char32_t v = cp - 0x10000;
            append_u_escape(out, 0xD800 + static_cast<unsigned>(v >> 10));
            append_u_escape(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
        } else {
            append_u_escape(out, static_cast<unsigned>(cp));
        }
    }
    out += '"';
}

void append_float(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // Shortest round-trip digits in exponent form, e.g. "-1.2345e+02".
    char buf[64];
    // The shortest form of a double takes at most 24 characters here, so buf cannot run out and
    // the error code is not looked at.
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    if (!sci.empty() && sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    // Split into bare digits and a number: "1.2345e+02" gives digits "12345" and exponent 2.
    const std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    int exponent = 0;
    std::string_view exp_text = sci.substr(e + 1);
    // from_chars accepts a minus sign but not a plus; with the plus left in, exponent would stay
    // 0.
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

    // decpt: where the decimal point falls relative to the digits.
    const int decpt = exponent + 1;
    const int n = static_cast<int>(digits.size());
    // The bounds count decpt, which is one more than the exponent: 0.0001 (decpt -3) and 1e15
    // (decpt 16) are still fixed, 0.00001 and 1e16 are not.
    if (decpt > -4 && decpt <= 16) {
        // 0.001 has digits "1" and decpt -2: "0.", two zeros, then the digit.
        if (decpt <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-decpt), '0');
            out += digits;
        } else if (decpt >= n) {
            // 100.0 has digits "1" and decpt 3, so two zeros are added. The closing ".0" makes the
            // parser read the number back as a float, not an integer.
            out += digits;
            out.append(static_cast<std::size_t>(decpt - n), '0');
            out += ".0";
        } else {
            // The point falls inside the digits: "12345" with decpt 3 gives 123.45.
            out.append(digits, 0, static_cast<std::size_t>(decpt));
            out += '.';
            out.append(digits, static_cast<std::size_t>(decpt));
        }
        return;
    }
    // One digit goes before the point, and a lone digit gets no point: 1e16 becomes "1e+16",
    // 1.5e-7 becomes "1.5e-07".
    out += digits[0];
    if (n > 1) {
        out += '.';
        out.append(digits, 1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
}

// level is the depth of the value itself: its members are indented one step further and its
// closing bracket lines up with level. The caller has already written the indent or key in front,
// so nothing is put before the value here. Recursion goes as deep as the tree, with no limit on
// the writing side.
void append_value(std::string& out, const Json& value, int level) {
    switch (value.type()) {
        case Json::value_t::object: {
            if (value.empty()) {
                out += "{}";
                return;
            }
            out += '{';
            bool first = true;
            for (const auto& [key, member] : value.items()) {
                // The comma is written ahead of the next member, not after the current one, so the
                // last member has none.
                if (!first) out += ',';
                first = false;
                out += NEWLINE;
                out.append(static_cast<std::size_t>(level + 1) * 4, ' ');
                append_string(out, key);
                out += ": ";
                append_value(out, member, level + 1);
            }
            out += NEWLINE;
            out.append(static_cast<std::size_t>(level) * 4, ' ');
            out += '}';
            return;
        }
        case Json::value_t::array: {
            if (value.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const auto& element : value) {
                if (!first) out += ',';
                first = false;
                out += NEWLINE;
                out.append(static_cast<std::size_t>(level + 1) * 4, ' ');
                append_value(out, element, level + 1);
            }
            out += NEWLINE;
            out.append(static_cast<std::size_t>(level) * 4, ' ');
            out += ']';
            return;
        }
        case Json::value_t::string:
            append_string(out, value.get_ref<const std::string&>());
            return;
        case Json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            return;
        case Json::value_t::number_integer:
            out += std::to_string(value.get<std::int64_t>());
            return;
        // Kept apart from the signed case because values above the int64 maximum, such as
        // 9223372036854775808, fit only the unsigned type.
        case Json::value_t::number_unsigned:
            out += std::to_string(value.get<std::uint64_t>());
            return;
        case Json::value_t::number_float:
            append_float(out, value.get<double>());
            return;
        case Json::value_t::null:
        case Json::value_t::binary:
        case Json::value_t::discarded:
            out += "null";
            return;
    }
}

// Thrown from the parser callback to stop at the first level too deep.
struct TooDeep final : std::exception {
    const char* what() const noexcept override { return "nesting too deep"; }
};

}  // namespace

std::string dump_config_text(const Json& value) {
    std::string out;
    out.reserve(8192);
    append_value(out, value, 0);
    return out;
}

std::variant<Json, ParseFailure> parse_config_text(std::string_view text) {
    // Checked before parsing so that broken UTF-8 is reported as Decode; the parser would raise it
    // as one more syntax error.
    if (!utf8::is_valid(text)) {
        std::size_t pos = 0;
        std::size_t bad = 0;
        while (pos < text.size()) {
            // Remembered before utf8::next moves pos, so the message names the first byte of the
            // broken sequence: "ab" followed by 0xFF reports byte 2.
            bad = pos;
            if (!utf8::next(text, pos)) break;
        }
        return ParseFailure{ParseFailure::Kind::Decode, "invalid UTF-8 at byte " + std::to_string(bad)};
    }
    // The parser would skip a byte-order mark; the file format does not
    // allow one.
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        return ParseFailure{ParseFailure::Kind::Malformed, "unexpected byte-order mark at byte 0"};
    try {
        const Json::parser_callback_t limit_depth = [](int depth, Json::parse_event_t event, Json&) {
            // The outermost container is reported with depth 0, so 512 nested levels pass and the
            // 513th throws as it opens, before its contents are read.
            if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
                depth >= MAX_CONFIG_DEPTH)
                throw TooDeep();
            return true;
        };
        return Json::parse(text.begin(), text.end(), limit_depth);
    } catch (const TooDeep& e) {
        // TooDeep does not derive from Json::exception, so it needs a handler of its own.
        return ParseFailure{ParseFailure::Kind::Malformed, e.what()};
    } catch (const Json::exception& e) {
        return ParseFailure{ParseFailure::Kind::Malformed, e.what()};
    }
}

}  // namespace dorvane::configuration
