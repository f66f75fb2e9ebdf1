#pragma once

#include <string_view>

namespace dorvane::configuration {

// The maker's details that ship as configuration defaults. The logo is a
// 547 x 121 PNG (assets/maker_logo.png), kept here as base64 text so that the
// data URL in the defaults costs no decoding at start.
extern const std::string_view MAKER_LOGO_PNG_BASE64;

inline constexpr std::string_view MAKER_COMPANY_NAME = "Dorvane Systems";
inline constexpr std::string_view MAKER_STREET_ADDRESS = "21 Lakeview Road, Indiranagar, Bengaluru 560038";
inline constexpr std::string_view MAKER_PHONE = "08041234567";
inline constexpr std::string_view MAKER_MOBILE = "+919876501234";
inline constexpr std::string_view MAKER_WEBSITE = "www.dorvane.example";
inline constexpr std::string_view MAKER_EMAIL = "support@dorvane.example";

}  // namespace dorvane::configuration
