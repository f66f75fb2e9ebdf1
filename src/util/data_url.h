#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace dorvane::util {

// MIME type for a file name's extension, compared without regard to case;
// "application/octet-stream" when unknown.
std::string guess_mime_type(const std::filesystem::path& file);

// "data:{mime};base64,{base64 of the file's bytes}". Fails with
// "File not found: {file_path}" when nothing exists at the path; a read
// failure is passed on.
Result<std::string> file_to_base64_url(const std::filesystem::path& file_path);

}  // namespace dorvane::util
