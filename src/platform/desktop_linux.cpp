#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

// The standard output of a short command (looked up in PATH), or nullopt
// when it cannot be run or fails.
std::optional<std::string> output_of(std::vector<std::string> args) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    std::string out;
    if (rc == 0) {
        char buffer[512];
        for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 || out.size() > 4096) break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(pipe_fds[0]);
    if (rc != 0) return std::nullopt;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

}  // namespace

Status open_pdf(const std::filesystem::path& document) {
    const auto viewer = output_of({"xdg-mime", "query", "default", "application/pdf"});
    if (!viewer || viewer->find_first_not_of(" \t\r\n") == std::string::npos)
        return make_error("No program is set to open PDF documents.");
    return spawn_detached({"xdg-open", to_utf8(document)}, true);
}

Status open_folder(const std::filesystem::path& folder) { return spawn_detached({"xdg-open", to_utf8(folder)}, true); }

Result<StartOutcome> start_detached(const std::filesystem::path& program) {
    if (Status s = spawn_detached({to_utf8(program)}, false); !s) return s.error();
    return StartOutcome::started;
}

}  // namespace dorvane::platform
