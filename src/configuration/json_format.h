#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "configuration/config.h"

namespace dorvane::configuration {

// The on-disk form of config.json. Written by hand over ordered_json because
// the file must match a fixed layout byte for byte (four-blank indent, CR LF,
// pure ASCII with lowercase \u escapes, "," at line ends and ": " between key
// and value, no final line break), which nlohmann's dump does not produce.
//
// Floats are written as the shortest text that reads back to the same value,
// in fixed notation for decimal exponents -4 to 16 and in exponent notation
// (at least two exponent digits) outside that; NaN and infinities, which JSON
// cannot hold, are written as null so the file always reads back.
std::string dump_config_text(const Json& value);

// Deepest nesting of objects and arrays that parse_config_text accepts.
inline constexpr int MAX_CONFIG_DEPTH = 512;

// Why a text did not parse: Malformed is a JSON syntax error (an empty text,
// a byte-order mark, nesting deeper than MAX_CONFIG_DEPTH included); Decode
// is text that is not well-formed UTF-8.
struct ParseFailure {
    enum class Kind { Malformed, Decode } kind;
    std::string message;
};

// Parses one JSON value. Nesting is bounded before any deep tree is built,
// so neither parsing nor destroying the result can exhaust the stack.
std::variant<Json, ParseFailure> parse_config_text(std::string_view text);

}  // namespace dorvane::configuration
