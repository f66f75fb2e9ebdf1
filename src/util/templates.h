#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "configuration/config.h"

namespace dorvane::util {

// The store that util makes once, when the program starts, and keeps for the
// whole run: the source of the message templates. The first call constructs
// it; call it early in main. Only read after construction, so any thread may
// use it.
const configuration::Config& config();

// The template text for a voucher type word (null when none; may be a
// non-string value from a hand-edited file). Prints "No template found for
// voucher type: '{voucher_type}'" to standard output for an unknown word.
configuration::Json template_render(const std::optional<std::string>& voucher_type);

using SubstitutionValues = std::vector<std::pair<std::string, std::string>>;

// Replaces "{{ NAME }}" then "{{NAME}}" for each pair in order. A null
// template gives the empty text; a template that is not text throws
// std::invalid_argument.
std::string render_template_with_values(const configuration::Json& template_str, const SubstitutionValues& values);

}  // namespace dorvane::util
