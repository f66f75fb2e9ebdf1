#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"

namespace dorvane::platform {

enum class InstanceCheck {
    first,         // this process holds the marker and may run
    another_runs,  // another instance holds it
};

// One running instance per machine. The first successful call in a process
// takes a machine-wide marker and holds it until the process ends (the system
// releases it when the process dies, also after a crash); later calls in the
// same process answer `first` again.
//
// The marker is tried in three places, in this order, and the first place
// that works decides: a place that cannot be used (a missing or read-only
// folder, a file system without locks, a failing mutex) is skipped, but a
// marker held by another instance ends the search, and so does a lock file
// that exists but cannot be opened (another user may have made it, and that
// user's instance may be running): then the error names that file. When no
// place works the error names each place and why. On an error the caller
// must not start: running unchecked could send every voucher twice.
//
// Linux: a non-blocking flock on "dorvane-<name>.lock" in the lock folder
// (DORVANE_LOCK_DIR when set, else /run/lock), then in the temporary folder
// (TMPDIR, else /tmp), then in settings_dir.
// Windows: CreateMutexW with the name ("Global\\DorvaneMutex"), where "already
// exists" (183) and "access denied" (another user's instance holds the name)
// mean that another instance runs; then a lock file opened without sharing in
// the temporary folder, then in settings_dir.
Result<InstanceCheck> acquire_single_instance(const std::filesystem::path& settings_dir, const std::string& name);

// The marker's name for the application.
inline constexpr const char* INSTANCE_NAME = "Global\\DorvaneMutex";

// "dorvane-<name>.lock" with every character of name that is not an ASCII
// letter, digit or '-' replaced by '_', so the name can never point elsewhere.
std::string lock_file_name(const std::string& name);

}  // namespace dorvane::platform
