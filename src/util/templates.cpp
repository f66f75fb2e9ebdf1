#include "util/templates.h"

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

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

}  // namespace

const configuration::Config& config() {
    // Never destroyed: the delivery thread may still render while the process
    // ends.
    static const configuration::Config* store = new configuration::Config();
    return *store;
}

configuration::Json template_render(const std::optional<std::string>& voucher_type) {
    static constexpr std::string_view kTypes[] = {"invoice", "quotation", "purchase_order", "payment_reminder"};
    if (voucher_type) {
        for (std::string_view type : kTypes) {
            if (*voucher_type == type) return config().get({"templates", type, "message"});
        }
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

}  // namespace dorvane::util
