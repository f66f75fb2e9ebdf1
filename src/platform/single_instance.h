#pragma once

#include <string>

namespace dorvane::platform {

// One running instance per machine. The first call in a process takes a
// machine-wide marker and holds it until the process ends (the system
// releases it when the process dies, also after a crash).
// Windows: CreateMutexW with the given name ("Global\\DorvaneMutex"); the
// answers "already exists" (183) and "access denied" (another user's instance
// holds the name) mean that another instance runs.
// Linux: a non-blocking flock on a lock file named after it under /run/lock
// (else /tmp).
// Returns true when this process may run.
bool acquire_single_instance(const std::string& name = "Global\\DorvaneMutex");

}  // namespace dorvane::platform
