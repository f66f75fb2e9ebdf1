/*
 * Converts bytes to base64 text and back, using tables built at compile time. The string encoders
 * size their output and leave the work to encode_to(), which writes through a raw pointer.
 * Decoding is a single pass that gathers six bits per character and emits three bytes for each
 * full group of four; a padded last group is settled after the loop.
 */
#include "common/base64.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace dorvane::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters for every 12-bit value: halves the table look-ups of
// the inner loop.
struct PairTable {
    char pairs[4096][2]{};
    constexpr PairTable() {
        for (unsigned i = 0; i < 4096; ++i) {
            // The upper six bits choose the first character and the lower six the second. For i =
            // 77 these are 1 and 13, which gives "BN".
            pairs[i][0] = kAlphabet[i >> 6];
            pairs[i][1] = kAlphabet[i & 63];
        }
    }
};
constexpr PairTable kPairs;

// Maps each byte to its six-bit value, or to -1 outside the alphabet. '=' is -1 as well, so
// decode() has to test for it before the look-up.
constexpr std::array<std::int8_t, 256> make_decode_table() {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}
constexpr auto kDecode = make_decode_table();

inline void put_pair(char* out, unsigned v) { std::memcpy(out, kPairs.pairs[v], 2); }

}  // namespace

void encode_append(std::string_view bytes, std::string& out) {
    const std::size_t start = out.size();
    // Resizing may move the buffer, so bytes must not be a view into out.
    out.resize(start + encoded_size(bytes.size()));
    encode_to(bytes, out.data() + start);
}

char* encode_to(std::string_view bytes, char* dst) {
    const std::size_t n = bytes.size();
    const auto* src = reinterpret_cast<const unsigned char*>(bytes.data());

    std::size_t i = 0;
    // Six input bytes -> eight characters per step.
    for (; i + 6 <= n; i += 6, dst += 8) {
        const std::uint32_t a = (std::uint32_t{src[i]} << 16) | (std::uint32_t{src[i + 1]} << 8) | src[i + 2];
        const std::uint32_t b = (std::uint32_t{src[i + 3]} << 16) | (std::uint32_t{src[i + 4]} << 8) | src[i + 5];
        // For "Man" a is 0x4D616E: the upper twelve bits 0x4D6 give "TW" and the lower twelve
        // 0x16E give "Fu".
        put_pair(dst, a >> 12);
        put_pair(dst + 2, a & 0xFFF);
        put_pair(dst + 4, b >> 12);
        put_pair(dst + 6, b & 0xFFF);
    }
    for (; i + 3 <= n; i += 3, dst += 4) {
        const std::uint32_t a = (std::uint32_t{src[i]} << 16) | (std::uint32_t{src[i + 1]} << 8) | src[i + 2];
        put_pair(dst, a >> 12);
        put_pair(dst + 2, a & 0xFFF);
    }
    // Zero, one or two bytes are left here. With none, nothing more is written and dst is already
    // the end.
    const std::size_t rest = n - i;
    if (rest == 1) {
        // The missing bytes count as zero bits. A lone "M" (0x4D) yields the values 19 and 16,
        // hence "TQ==".
        const std::uint32_t a = std::uint32_t{src[i]} << 16;
        dst[0] = kAlphabet[(a >> 18) & 63];
        dst[1] = kAlphabet[(a >> 12) & 63];
        dst[2] = '=';
        dst[3] = '=';
    } else if (rest == 2) {
        const std::uint32_t a = (std::uint32_t{src[i]} << 16) | (std::uint32_t{src[i + 1]} << 8);
        dst[0] = kAlphabet[(a >> 18) & 63];
        dst[1] = kAlphabet[(a >> 12) & 63];
        dst[2] = kAlphabet[(a >> 6) & 63];
        dst[3] = '=';
    }
    return dst + (rest ? 4 : 0);
}

std::string encode(std::string_view bytes) {
    std::string out;
    encode_append(bytes, out);
    return out;
}

std::optional<std::string> decode(std::string_view text) {
    std::string out;
    // Enough for all whole groups plus a partial one, so the string does not grow again in the
    // loop.
    out.reserve(text.size() / 4 * 3 + 3);
    std::uint32_t acc = 0;
    int quad = 0;     // significant characters in the current group
    int padding = 0;  // '=' seen in the final group
    bool finished = false;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '=') {
            if (finished) continue;  // surplus padding after a complete group
            // One character carries six bits, less than a byte, so padding may start only after
            // two or three characters.
            if (quad < 2) return std::nullopt;
            ++padding;
            if (quad + padding == 4) finished = true;
            continue;
        }
        const int v = kDecode[c];
        // Skipped before the padding test below, so a line break after the final '=' does no harm.
        if (v < 0) continue;                               // outside the alphabet: skipped
        if (padding > 0 || finished) return std::nullopt;  // data after padding
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        if (++quad == 4) {
            out.push_back(static_cast<char>((acc >> 16) & 0xFF));
            out.push_back(static_cast<char>((acc >> 8) & 0xFF));
            out.push_back(static_cast<char>(acc & 0xFF));
            acc = 0;
            quad = 0;
        }
    }
    // Empty text, or text made only of skipped characters, also ends here and decodes to an empty
    // string, not to a failure.
    if (quad == 0 && padding == 0) return out;
    if (!finished) return std::nullopt;  // a short group without its padding
    if (quad == 2) {
        // Two characters hold twelve bits: the upper eight are the byte and the lower four are
        // filler. "TQ==" gives 0x4D0, and shifting by four leaves 0x4D, "M".
        out.push_back(static_cast<char>((acc >> 4) & 0xFF));
    } else {  // quad == 3
        // Three characters hold eighteen bits: two bytes and two filler bits, which are dropped.
        out.push_back(static_cast<char>((acc >> 10) & 0xFF));
        out.push_back(static_cast<char>((acc >> 2) & 0xFF));
    }
    return out;
}

}  // namespace dorvane::base64
