#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace dorvane::history {

// Size and SHA-256 of a document, as the history keeps them: they tell
// later whether the file at the stored path is still the one that was sent.
struct Digest {
    std::int64_t size = 0;
    std::string sha256;  // 64 lower-case hex digits
};

// Of bytes already in memory (the sender has read the document anyway).
Digest digest_of(std::string_view bytes);

// Of a file, read in pieces.
Result<Digest> digest_of_file(const std::filesystem::path& file);

}  // namespace dorvane::history
