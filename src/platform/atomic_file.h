#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace dorvane::platform {

// Replaces target with contents as a whole: the bytes go to a new temporary
// file in the same folder, are flushed to disk, and the temporary file is
// renamed over target in one step (on Windows ReplaceFileW, else MoveFileExW,
// retried briefly while another process holds the file). A reader sees the
// old file or the new one, never a torn one. On failure the temporary file is
// removed and target keeps its previous content; the error is the system's
// description.
Status replace_file_atomically(const std::filesystem::path& target, std::string_view contents);

// Reads a whole file as bytes.
Result<std::string> read_file(const std::filesystem::path& file);

}  // namespace dorvane::platform
