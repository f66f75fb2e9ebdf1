#pragma once

#include <filesystem>

#include "common/result.h"

namespace dorvane::platform {

// Opens a folder with the desktop's default handler for folders (the file
// browser): xdg-open on Linux, ShellExecuteW on Windows. Does not wait for
// the browser; the outcome of the browser itself is not examined.
Status open_folder(const std::filesystem::path& folder);

// Opens a PDF document with the system's handler for PDF documents, whatever
// else the file may be taken for: on Windows the shell's ".pdf" class
// (ShellExecuteExW with SEE_MASK_CLASSNAME, so that no other association of
// the name can run it), on Linux the desktop's default application for
// application/pdf through xdg-open. Fails, saying so, when no program is set
// for PDF documents. The caller checks that the file is one.
Status open_pdf(const std::filesystem::path& document);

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
