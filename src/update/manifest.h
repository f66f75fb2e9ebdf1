#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// Reading the update manifest, which comes from the network and so may be
// anything: JSON nested without end, megabytes of text, values of any type.
// Nothing here recurses deeper than kMaxManifestDepth or writes out more
// than a description's worth of a value.
//
// Plain functions; callable from any thread.
namespace dorvane::update {

// Deeper nesting than this is refused. A real manifest is one object of
// plain values; the bound keeps every later walk over the value (copying,
// describing, destroying) shallow.
inline constexpr int kMaxManifestDepth = 32;

// JSON that is well-formed but nested deeper than kMaxManifestDepth.
struct ManifestTooDeep : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Parses body as JSON. Throws nlohmann::json::parse_error for malformed
// JSON and ManifestTooDeep for nesting beyond the bound.
nlohmann::json parse_manifest(std::string_view body);

// At most max_chars characters describing value as JSON text, for a log
// line or a dialog: a long string, list or object is cut short without
// being written out whole. Never throws for a value parse_manifest made.
std::string describe_json(const nlohmann::json& value, std::size_t max_chars = 200);

}  // namespace dorvane::update
