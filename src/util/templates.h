#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "configuration/settings.h"

namespace dorvane::util {

// The caption template of a VOUCHER word in the given settings (null when
// the file has none; may be a non-string value from a hand-edited file).
// Prints "No template found for voucher type: '{voucher_type}'" to standard
// output for a word that has no template.
configuration::Json template_render(const configuration::Settings& settings,
                                    const std::optional<std::string>& voucher_type);

using SubstitutionValues = std::vector<std::pair<std::string, std::string>>;

// Replaces "{{ NAME }}" then "{{NAME}}" for each pair in order. A null
// template gives the empty text; a template that is not text throws
// std::invalid_argument.
std::string render_template_with_values(const configuration::Json& template_str, const SubstitutionValues& values);

// The caption of a voucher: the template of voucher type template_name with
// the values, where a placeholder of a name that means a drop-file value is
// filled too ("*_number" from TRN_NO, "*_date" from TRN_DATE, "*_amount" and
// "amount_due" from AMOUNT), and a line holding a placeholder that has no
// value (another name, or such a name whose value is empty) is left out, so
// that no customer receives "{{...}}". Each template and field left without
// a value is said once per run, at WARNING: "Template '{template_name}' has
// no value for {{{field}}}; that line was left out." A null template gives
// the empty text; one that is not text throws std::invalid_argument.
std::string render_caption(std::string_view template_name, const configuration::Json& template_str,
                           const SubstitutionValues& values);

// Forgets which fields render_caption has already warned about (tests).
void forget_caption_warnings();

}  // namespace dorvane::util
