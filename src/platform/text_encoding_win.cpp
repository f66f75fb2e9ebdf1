/*
 * Decodes text in the system's ANSI code page, and builds byte-to-code-point tables for named
 * single-byte encodings. A name is folded, looked up in the alias table, and otherwise read as a
 * code page number. The system then has to confirm that the page uses one byte per character
 * before each of the 256 bytes is converted on its own.
 */
#include <climits>
#include <string>

#include "platform/system_text_win.h"
#include "platform/text_encoding.h"

namespace dorvane::platform {

std::optional<std::string> system_codepage_to_utf8(std::string_view bytes) {
    // Empty text is valid, but `MultiByteToWideChar` fails on a length of 0, so it is answered
    // here.
    if (bytes.empty()) return std::string();
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    const int in = static_cast<int>(bytes.size());
    // The flag makes an invalid byte fail the call instead of being replaced, which is how the
    // caller learns that the text is not in this code page.
    const int n = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes.data(), in, nullptr, 0);
    if (n <= 0) return std::nullopt;
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    if (MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes.data(), in, wide.data(), n) != n) return std::nullopt;
    return win::narrow(wide);
}

namespace {

// Lower-case letters and digits only: "ISO_8859-5", "iso-8859-5" and
// "ISO8859_5" meet.
std::string folded(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (c >= 'A' && c <= 'Z')
            out += static_cast<char>(c - 'A' + 'a');
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            out += c;
    }
    return out;
}

// The IANA names and aliases of the single-byte code pages Windows converts.
struct Alias {
    // Must be stored as `folded` returns it, since the lookup compares exactly: an entry written
    // "koi8-r" would never match.
    const char* name;  // folded
    UINT code_page;
};
constexpr Alias kAliases[] = {
    {"usascii", 20127},    {"ascii", 20127},      {"iso646us", 20127},   {"us", 20127},           {"ibm437", 437},
    {"cp437", 437},        {"ibm850", 850},       {"cp850", 850},        {"ibm852", 852},         {"cp852", 852},
    {"ibm855", 855},       {"cp855", 855},        {"ibm857", 857},       {"cp857", 857},          {"ibm866", 866},
    {"cp866", 866},        {"windows874", 874},   {"tis620", 874},       {"koi8r", 20866},        {"koi8u", 21866},
    {"latin1", 28591},     {"l1", 28591},         {"iso88591", 28591},   {"iso885911987", 28591}, {"latin2", 28592},
    {"l2", 28592},         {"iso88592", 28592},   {"latin3", 28593},     {"iso88593", 28593},     {"latin4", 28594},
    {"iso88594", 28594},   {"cyrillic", 28595},   {"iso88595", 28595},   {"arabic", 28596},       {"iso88596", 28596},
    {"greek", 28597},      {"greek8", 28597},     {"iso88597", 28597},   {"hebrew", 28598},       {"iso88598", 28598},
    {"latin5", 28599},     {"l5", 28599},         {"iso88599", 28599},   {"iso885913", 28603},    {"iso885915", 28605},
    {"latin9", 28605},     {"windows1250", 1250}, {"cp1250", 1250},      {"windows1251", 1251},   {"cp1251", 1251},
    {"windows1252", 1252}, {"cp1252", 1252},      {"windows1253", 1253}, {"cp1253", 1253},        {"windows1254", 1254},
    {"cp1254", 1254},      {"windows1255", 1255}, {"cp1255", 1255},      {"windows1256", 1256},   {"cp1256", 1256},
    {"windows1257", 1257}, {"cp1257", 1257},      {"windows1258", 1258}, {"cp1258", 1258},        {"macintosh", 10000},
    {"mac", 10000},
};

}  // namespace

std::optional<std::array<int, 256>> single_byte_encoding(std::string_view name) {
    const std::string key = folded(name);
    UINT code_page = 0;
    for (const Alias& a : kAliases) {
        if (key == a.name) code_page = a.code_page;
    }
    // "cp" or "windows-" with a number names a code page directly.
    if (code_page == 0) {
        // Serves pages without an alias: "CP-737" folds to "cp737", which leaves "737".
        std::string digits;
        if (key.rfind("windows", 0) == 0)
            digits = key.substr(7);
        else if (key.rfind("cp", 0) == 0)
            digits = key.substr(2);
        // Five digits at most keep `std::stoul` in range, so it cannot throw. A bare "cp" or a
        // suffix with letters leaves `code_page` at 0, which is refused below.
        if (!digits.empty() && digits.size() <= 5 && digits.find_first_not_of("0123456789") == std::string::npos)
            code_page = static_cast<UINT>(std::stoul(digits));
    }
    std::array<int, 256> map{};
    // US-ASCII is the first half of every table and needs none from the
    // system (some Windows installations, and Wine, lack code page 20127).
    if (code_page == 20127) {
        for (int b = 0; b < 256; ++b) map[static_cast<std::size_t>(b)] = b < 128 ? b : -1;
        return map;
    }
    CPINFO info{};
    // A number may name a multi-byte page: "cp65001" is UTF-8, whose `MaxCharSize` is above 1, so
    // it gives nullopt.
    if (code_page == 0 || !GetCPInfo(code_page, &info) || info.MaxCharSize != 1) return std::nullopt;
    for (int b = 0; b < 256; ++b) {
        const char in = static_cast<char>(b);
        wchar_t out[2] = {};
        const int n = MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, &in, 1, out, 2);
        // In code page 1252 byte 0x80 becomes 0x20AC, stored as 8364. A byte that does not convert
        // to exactly one UTF-16 unit becomes -1.
        map[static_cast<std::size_t>(b)] = n == 1 ? static_cast<int>(out[0]) : -1;
    }
    return map;
}

}  // namespace dorvane::platform
