#pragma once

#include "common/result.h"

namespace dorvane::platform {

// Keeps the plain API key in this process's memory out of core files and out
// of reach of other users' debuggers. Call once at start, before any secret is
// read.
// Linux: the process marks itself not dumpable (prctl PR_SET_DUMPABLE 0): no
// core file is written, and only root may attach to it or read its memory.
// Windows: nothing to do; a process's memory is open only to its own user and
// administrators, and crash dumps are the system's.
Status protect_process_memory();

// Whether the process is marked as protect_process_memory leaves it (always
// true on Windows).
bool process_memory_protected();

}  // namespace dorvane::platform
