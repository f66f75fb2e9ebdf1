/*
 * Clears the process's dumpable flag through prctl and reads it back; a refused call returns
 * errno's text as the error.
 */
#include <cerrno>
#include <system_error>

#include <sys/prctl.h>

#include "platform/process_memory.h"

namespace dorvane::platform {

Status protect_process_memory() {
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return make_error(std::generic_category().message(errno));
    return {};
}

bool process_memory_protected() { return ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0; }

}  // namespace dorvane::platform
