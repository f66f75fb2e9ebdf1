#include <cerrno>
#include <cstdint>
#include <string>

#include <iconv.h>

#include "platform/text_encoding.h"

namespace dorvane::platform {

std::optional<std::string> system_codepage_to_utf8(std::string_view) { return std::nullopt; }

std::optional<std::array<int, 256>> single_byte_encoding(std::string_view name) {
    const std::string from(name);
    // glibc's iconv matches names and aliases without regard to case.
    iconv_t cd = ::iconv_open("UTF-32LE", from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::array<int, 256> map{};
    bool single_byte = true;
    for (int b = 0; b < 256 && single_byte; ++b) {
        ::iconv(cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
        char in = static_cast<char>(b);
        unsigned char out[16];
        char* in_p = &in;
        std::size_t in_left = 1;
        char* out_p = reinterpret_cast<char*>(out);
        std::size_t out_left = sizeof out;
        const std::size_t r = ::iconv(cd, &in_p, &in_left, &out_p, &out_left);
        const std::size_t produced = sizeof out - out_left;
        if (r == static_cast<std::size_t>(-1)) {
            // EINVAL: the byte begins a longer sequence; EILSEQ: unassigned.
            if (errno == EINVAL) single_byte = false;
            map[static_cast<std::size_t>(b)] = -1;
            continue;
        }
        if (produced != 4) {
            // Stateful (shift sequences) or several characters: not a
            // single-byte encoding that a table can describe.
            single_byte = false;
            continue;
        }
        const std::uint32_t cp = out[0] | (out[1] << 8) | (out[2] << 16) | (static_cast<std::uint32_t>(out[3]) << 24);
        map[static_cast<std::size_t>(b)] = cp <= 0x10FFFF ? static_cast<int>(cp) : -1;
    }
    ::iconv_close(cd);
    if (!single_byte) return std::nullopt;
    return map;
}

}  // namespace dorvane::platform
