#pragma once

#include <filesystem>

#include "common/result.h"

namespace dorvane::platform {

// Opens a folder with the desktop's default handler for folders (the file
// browser): xdg-open on Linux, ShellExecuteW on Windows. Does not wait for
// the browser; the outcome of the browser itself is not examined.
Status open_folder(const std::filesystem::path& folder);

// Starts program as a separate process with no arguments, detached: not
// waited for, and it goes on running after this process has ended
// (posix_spawn in a new session on Linux, CreateProcessW on Windows).
Status start_detached(const std::filesystem::path& program);

}  // namespace dorvane::platform
