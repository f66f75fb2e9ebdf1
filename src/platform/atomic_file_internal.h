#pragma once

#include <cstdint>

#include "platform/atomic_file.h"

namespace dorvane::platform {

// The end of read_regular_file, the same for both backends: a file that grew
// past max_bytes while it was read is refused (refuse_larger) or cut there;
// otherwise the read is complete.
RegularFileRead finish_regular_read(RegularFileRead out, std::uint64_t max_bytes, bool refuse_larger);

}  // namespace dorvane::platform
