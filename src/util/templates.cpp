#include "util/templates.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/log.h"
#include "common/text.h"
#include "configuration/console.h"

namespace dorvane::util {
namespace {

// Every occurrence of `from`, left to right and not overlapping, replaced
// in one pass: in-place replacement would move the tail at every match and
// turn a long voucher value into quadratic work on the watcher's thread.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::size_t pos = text.find(from);
    if (pos == std::string::npos) return;
    std::string out;
    out.reserve(text.size());
    std::size_t done = 0;
    for (; pos != std::string::npos; pos = text.find(from, done)) {
        out.append(text, done, pos - done);
        out.append(to);
        done = pos + from.size();
    }
    out.append(text, done, std::string::npos);
    text = std::move(out);
}

// A placeholder as templates write it: "{{NAME}}" or "{{ NAME }}", NAME made
// of letters, digits and underscores.
struct Placeholder {
    std::string_view name;
};

bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::vector<std::string_view> placeholders_in(std::string_view line) {
    std::vector<std::string_view> names;
    for (std::size_t at = line.find("{{"); at != std::string_view::npos; at = line.find("{{", at + 2)) {
        std::size_t start = at + 2;
        const bool spaced = start < line.size() && line[start] == ' ';
        if (spaced) ++start;
        std::size_t end = start;
        while (end < line.size() && name_char(line[end])) ++end;
        if (end == start) continue;
        const std::string_view close = spaced ? " }}" : "}}";
        if (line.substr(end, close.size()) != close) continue;
        names.push_back(line.substr(start, end - start));
    }
    return names;
}

bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() > tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// The drop-file value that a name of the templates means, if any.
std::optional<std::string_view> meaning_of(std::string_view name) {
    if (ends_with(name, "_number")) return "TRN_NO";
    if (ends_with(name, "_date")) return "TRN_DATE";
    if (ends_with(name, "_amount") || name == "amount_due") return "AMOUNT";
    return std::nullopt;
}

const std::string* value_of(const SubstitutionValues& values, std::string_view name) {
    for (const auto& [n, v] : values)
        if (n == name) return &v;
    return nullptr;
}

struct Warned {
    std::mutex mutex;
    std::set<std::pair<std::string, std::string>> said;
};

// Never destroyed: the delivery thread may render while the process ends.
Warned& warned() {
    static auto* w = new Warned;
    return *w;
}

// Says once per run that a template has no value for a field.
void warn_once(std::string_view template_name, std::string_view field) {
    {
        std::lock_guard lock(warned().mutex);
        if (!warned().said.emplace(std::string(template_name), std::string(field)).second) return;
    }
    log::warning("Template '{}' has no value for {{{{{}}}}}; that line was left out.", template_name, field);
}

}  // namespace

configuration::Json template_render(const configuration::Settings& settings,
                                    const std::optional<std::string>& voucher_type) {
    if (voucher_type) {
        if (const configuration::Json* message = settings.caption_template(*voucher_type)) return *message;
    }
    // An absent (or empty) VOUCHER element is shown as None.
    configuration::print_line(fmt::format("No template found for voucher type: '{}'", voucher_type.value_or("None")));
    return nullptr;
}

std::string render_template_with_values(const configuration::Json& template_str, const SubstitutionValues& values) {
    if (template_str.is_null()) return {};
    if (!template_str.is_string())
        throw std::invalid_argument(fmt::format("template is not text but {}", template_str.type_name()));
    std::string text = template_str.get<std::string>();
    for (const auto& [name, value] : values) {
        replace_all(text, "{{ " + name + " }}", value);
        replace_all(text, "{{" + name + "}}", value);
    }
    return text;
}

void forget_caption_warnings() {
    std::lock_guard lock(warned().mutex);
    warned().said.clear();
}

std::string render_caption(std::string_view template_name, const configuration::Json& template_str,
                           const SubstitutionValues& values) {
    if (template_str.is_null()) return {};
    if (!template_str.is_string())
        throw std::invalid_argument(fmt::format("template is not text but {}", template_str.type_name()));
    const std::string& text = template_str.get_ref<const std::string&>();
    // The lines whose every placeholder has a value, and the values of the
    // names that mean drop-file values, after the template's own five.
    SubstitutionValues all = values;
    std::string kept;
    bool first = true;
    // A left-out line leaves no doubled blank line behind.
    bool last_kept_blank = false;
    bool left_out = false;
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line = std::string_view(text).substr(start, end - start);
        bool keep = true;
        for (std::string_view name : placeholders_in(line)) {
            if (value_of(values, name)) continue;
            const auto meaning = meaning_of(name);
            const std::string* value = meaning ? value_of(values, *meaning) : nullptr;
            if (value && !value->empty()) {
                if (!value_of(all, name)) all.emplace_back(std::string(name), *value);
                continue;
            }
            warn_once(template_name, name);
            keep = false;
        }
        const bool blank = text::trim(line).empty();
        if (keep && !(blank && last_kept_blank && left_out)) {
            if (!first) kept += '\n';
            kept.append(line);
            first = false;
            last_kept_blank = blank;
            left_out = false;
        } else if (!keep) {
            left_out = true;
        }
        start = end + 1;
    }
    return render_template_with_values(kept, all);
}

}  // namespace dorvane::util
