// PEP 440 versions: parsing any text never throws; a parsed version's
// normalised text parses again to an equal version with the same text, and the
// ordering is consistent with equality.

#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "update/pep440.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using dorvane::update::Version;
    const std::string_view input = dorvane::fuzz::as_text(data, size);
    const auto version = Version::parse(input);
    if (!version) {
        if (version.error_message().rfind("Invalid version: '", 0) != 0) std::abort();
        return 0;
    }
    const std::string text = version->str();
    const auto again = Version::parse(text);
    if (!again || !(*again == *version) || again->str() != text) std::abort();
    if ((*version <=> *again) != 0) std::abort();
    if (again->is_prerelease() != version->is_prerelease()) std::abort();

    // Against a fixed neighbour: exactly one of <, ==, > holds, both ways.
    static const Version reference = *Version::parse("1.1.7");
    const auto ab = *version <=> reference;
    const auto ba = reference <=> *version;
    if ((ab < 0) != (ba > 0) || (ab == 0) != (ba == 0)) std::abort();
    return 0;
}
