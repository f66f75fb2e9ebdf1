#pragma once

#include <string>
#include <string_view>

namespace dorvane::platform {

// Every character outside ASCII letters, digits, '-', '_' and '.' as '_'.
std::string file_name_safe(std::string_view text);

}  // namespace dorvane::platform
