#pragma once

#include <cstdint>

#include "platform/atomic_file.h"

namespace dorvane::platform {

// The end of read_regular_file, the same for both backends: a file that grew
// past max_bytes while it was read is refused (refuse_larger) or cut there;
// otherwise the read is complete.
RegularFileRead finish_regular_read(RegularFileRead out, std::uint64_t max_bytes, bool refuse_larger);

// Whether a process with this id runs on this machine now (a process of
// another user counts). Used to tell a save going on from one whose process
// was killed.
bool process_runs(std::uint64_t pid);

}  // namespace dorvane::platform
