#include "util/phone.h"

#include <algorithm>
#include <array>

#include "common/utf8.h"

namespace dorvane::util {
namespace {

// The zero of every run of decimal digits (Unicode general category Nd, as of
// Unicode 15.0). Each run holds the ten digits 0-9 at consecutive code points,
// so the zero alone says where a run starts and what each digit is worth.
constexpr std::array<char32_t, 68> kDigitZeros = {
    0x0030,  0x0660,  0x06F0,  0x07C0,  0x0966,  0x09E6,  0x0A66,  0x0AE6,  0x0B66,  0x0BE6,  0x0C66,  0x0CE6,
    0x0D66,  0x0DE6,  0x0E50,  0x0ED0,  0x0F20,  0x1040,  0x1090,  0x17E0,  0x1810,  0x1946,  0x19D0,  0x1A80,
    0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,  0xA8D0,  0xA900,  0xA9D0,  0xA9F0,  0xAA50,  0xABF0,
    0xFF10,  0x104A0, 0x10D30, 0x11066, 0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0,
    0x11730, 0x118E0, 0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x11F50, 0x16A60, 0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8,
    0x1D7E2, 0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E4F0, 0x1E950, 0x1FBF0,
};

// The value 0-9 of a decimal digit of any script, or -1.
int digit_value(char32_t cp) {
    if (cp < 0x80) return (cp >= '0' && cp <= '9') ? static_cast<int>(cp - '0') : -1;
    auto it = std::upper_bound(kDigitZeros.begin(), kDigitZeros.end(), cp);
    if (it == kDigitZeros.begin()) return -1;
    const char32_t zero = *--it;
    return cp - zero < 10 ? static_cast<int>(cp - zero) : -1;
}

}  // namespace

std::optional<std::string> sanitize_phone_number(std::optional<std::string_view> phone) {
    if (!phone || phone->empty()) return std::nullopt;

    // Digits of other scripts count, but the chat id the gateway accepts is
    // made of ASCII digits, so each one is kept as its ASCII equivalent.
    std::string digits;
    std::size_t pos = 0;
    while (pos < phone->size()) {
        const auto cp = utf8::next(*phone, pos);
        if (!cp) continue;
        const int value = digit_value(*cp);
        if (value >= 0) digits.push_back(static_cast<char>('0' + value));
    }

    if (!digits.empty() && digits.front() == '0') digits.erase(0, 1);
    if (digits.size() == 12 && digits.starts_with("91")) return digits;
    if (digits.size() == 10) return "91" + digits;
    return std::nullopt;
}

}  // namespace dorvane::util
