#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dorvane::util {

// "91" followed by the ten-digit national number, or nullopt when refused.
std::optional<std::string> sanitize_phone_number(std::optional<std::string_view> phone);

}  // namespace dorvane::util
