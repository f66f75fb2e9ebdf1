#include "update/manifest.h"

#include <string>

#include <fmt/format.h>

#include "common/utf8.h"

namespace dorvane::update {
namespace {

using Json = nlohmann::json;

// Appends value to out until out holds limit bytes; the caller cuts the
// rest. Recursion is bounded by the value's depth, which parse_manifest
// bounds.
void append_brief(const Json& value, std::string& out, std::size_t limit) {
    if (out.size() >= limit) return;
    switch (value.type()) {
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : value) {
                if (out.size() >= limit) return;
                if (!first) out += ", ";
                first = false;
                append_brief(item, out, limit);
            }
            out += ']';
            return;
        }
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, item] : value.items()) {
                if (out.size() >= limit) return;
                if (!first) out += ", ";
                first = false;
                append_brief(Json(key.substr(0, limit)), out, limit);
                out += ": ";
                append_brief(item, out, limit);
            }
            out += '}';
            return;
        }
        case Json::value_t::string: {
            // Only the part that can show is copied and quoted.
            const auto& text = value.get_ref<const std::string&>();
            out += Json(text.substr(0, limit)).dump(-1, ' ', false, Json::error_handler_t::replace);
            return;
        }
        default:
            out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
            return;
    }
}

}  // namespace

Json parse_manifest(std::string_view body) {
    // The callback sees every container as it opens; one too deep is dropped
    // (its content is still read, but not kept) and the whole is refused.
    // The parser itself keeps its state on the heap, not the stack.
    bool too_deep = false;
    const Json::parser_callback_t bound = [&too_deep](int depth, Json::parse_event_t event, Json&) {
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
            depth >= kMaxManifestDepth) {
            too_deep = true;
            return false;
        }
        return !too_deep;
    };
    Json value = Json::parse(body.begin(), body.end(), bound);
    if (too_deep)
        throw ManifestTooDeep(fmt::format("the update information is nested deeper than {} levels", kMaxManifestDepth));
    return value;
}

std::string describe_json(const Json& value, std::size_t max_chars) {
    std::string out;
    // Four bytes per character at most: enough text to cut max_chars from.
    append_brief(value, out, max_chars * 4 + 8);
    const std::string_view cut = utf8::prefix_chars(out, max_chars);
    if (cut.size() == out.size()) return out;
    return std::string(cut) + "...";
}

}  // namespace dorvane::update
