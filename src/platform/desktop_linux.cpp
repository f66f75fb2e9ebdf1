#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>

#include "common/thread.h"
#include "platform/desktop.h"
#include "platform/paths.h"

extern char** environ;

namespace dorvane::platform {
namespace {

// Starts argv[0] (looked up in PATH when search is true) in a session of its
// own, so that it survives this process and its terminal. A detached thread
// waits for the child so that it never lingers as a zombie; the thread
// ends with the child or with this process, whichever comes first.
Status spawn_detached(std::vector<std::string> args, bool search) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawnattr_t attr;
    if (int rc = posix_spawnattr_init(&attr); rc != 0)
        return make_error(std::string("posix_spawnattr_init: ") + std::strerror(rc));
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);

    pid_t pid = 0;
    const int rc = search ? posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), environ)
                          : posix_spawn(&pid, argv[0], nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return make_error("Cannot start " + args[0] + ": " + std::strerror(rc));

    // With no thread to spare the child still runs; it is reaped when this
    // process ends.
    (void)start_detached_thread("dorvane-reaper", [pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    });
    return {};
}

}  // namespace

Status open_folder(const std::filesystem::path& folder) { return spawn_detached({"xdg-open", to_utf8(folder)}, true); }

Result<StartOutcome> start_detached(const std::filesystem::path& program) {
    if (Status s = spawn_detached({to_utf8(program)}, false); !s) return s.error();
    return StartOutcome::started;
}

}  // namespace dorvane::platform
