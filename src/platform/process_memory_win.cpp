/*
 * Both functions are constants here: success and true, without a system call.
 */
#include "platform/process_memory.h"

namespace dorvane::platform {

Status protect_process_memory() { return {}; }

bool process_memory_protected() { return true; }

}  // namespace dorvane::platform
