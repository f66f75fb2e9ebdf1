#pragma once

#include <filesystem>

#include "common/result.h"

namespace dorvane::platform {

// Opens a folder with the desktop's default handler for folders (the file
// browser): xdg-open on Linux, ShellExecuteW on Windows. Does not wait for
// the browser; the outcome of the browser itself is not examined.
Status open_folder(const std::filesystem::path& folder);

// How a start that raised no error ended.
enum class StartOutcome {
    started,
    // The user said No to the system's question whether the program may run
    // with administrator rights (Windows' elevation prompt); nothing runs.
    declined,
};

// Starts program as a separate process with no arguments, detached: not
// waited for, and it goes on running after this process has ended. On
// Linux: posix_spawn in a new session. On Windows: through the shell
// (ShellExecuteExW, default verb), so that an installer that asks for
// administrator rights gets the elevation prompt and an .msi package opens
// with the Windows Installer; the shell shows no error box of its own.
Result<StartOutcome> start_detached(const std::filesystem::path& program);

}  // namespace dorvane::platform
