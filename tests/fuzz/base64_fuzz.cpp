// Base64: decoding any text never fails other than by nullopt, and what
// decodes encodes back to text that decodes to the same bytes; encoding any
// bytes decodes back to them.

#include <cstdlib>
#include <string>

#include "common/base64.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace base64 = dorvane::base64;
    const std::string_view input = dorvane::fuzz::as_text(data, size);

    if (const auto decoded = base64::decode(input)) {
        const std::string again = base64::encode(*decoded);
        const auto twice = base64::decode(again);
        if (!twice || *twice != *decoded) std::abort();
    }

    const std::string encoded = base64::encode(input);
    if (encoded.size() != base64::encoded_size(input.size())) std::abort();
    std::string appended = "x";
    base64::encode_append(input, appended);
    if (appended.compare(1, std::string::npos, encoded) != 0) std::abort();
    const auto back = base64::decode(encoded);
    if (!back || *back != input) std::abort();
    return 0;
}
