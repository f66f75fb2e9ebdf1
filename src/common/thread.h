#pragma once

#include <functional>
#include <string>

#include "common/result.h"

namespace dorvane {

// Only for a thread that touches nothing but what it owns and may end with
// the process at any moment (the reaper of a program started detached);
// everything else runs on a Worker (common/worker.h), which is waited for.
//
// Starts body on a new, detached thread called name (what debuggers and
// `top -H` show; Linux keeps the first 15 bytes). Every background thread of
// the application starts here, so each has a name and none can end the
// process: an exception escaping body is logged at ERROR with its trace as
// "Thread {name} ended by an unexpected error: {what}" and ends that thread
// alone. Nothing waits for the thread; whatever body touches it must own
// (shared_ptr) or outlive the process. Fails, starting nothing, when the
// system has no thread to spare (the failure is the system's description).
// Callable from any thread.
Status start_detached_thread(std::string name, std::function<void()> body);

// Runs body on the calling thread under name, as every background thread of
// the application does: the thread carries the name, and an exception
// escaping body is logged as above and goes no further.
void run_as_named_thread(const std::string& name, const std::function<void()>& body) noexcept;

}  // namespace dorvane
