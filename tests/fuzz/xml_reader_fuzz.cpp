// Drop-file reading: any bytes through the XML reader and the element look-up.
// Every outcome must be a value; a found text must be a part of what a
// well-formed document can hold.

#include <cstdlib>
#include <string>
#include <vector>

#include "dispatch/xml_reader.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<std::string> names{"MOBILE", "VOUCHER", "PARTY", "TRN_NO", "TRN_DATE",
                                                "AMOUNT", "TEXT",    "PATH",  "a"};
    const auto found = dorvane::dispatch::find_first_elements(dorvane::fuzz::as_text(data, size), names);
    if (found) {
        for (const auto& [name, text] : *found) {
            bool wanted = false;
            for (const auto& n : names) wanted = wanted || n == name;
            if (!wanted) std::abort();
        }
    } else if (found.error_message().empty()) {
        std::abort();
    }
    return 0;
}
