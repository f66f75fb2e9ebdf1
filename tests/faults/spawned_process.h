/*
 * Starts a child process and keeps track of it through two fields. A pid_ that is not positive
 * means nothing was started, a positive one with an empty status_ means the child has not been
 * reaped yet, and a filled status_ means it has. Only wait_for fills status_, and signal and the
 * destructor consult both fields before they send anything.
 */
#pragma once

// A real program started for a test: its own environment additions, standard
// output and error into files, ended by signal or waited for.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_spawn.h"

namespace dorvane::faults {

class SpawnedProcess {
public:
    SpawnedProcess(const std::string& exe, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env, const std::filesystem::path& out,
                   const std::filesystem::path& err) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_ = dorvane::testing::spawn_with_env(exe, args, env, &actions);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~SpawnedProcess() {
        // A child still unreaped is killed and then waited for, so that it neither outlives the
        // test nor stays behind as a zombie.
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            wait_for(std::chrono::seconds(10));
        }
    }
    // A copy would hold the same pid_, and both destructors would try to kill and reap one child.
    SpawnedProcess(const SpawnedProcess&) = delete;
    SpawnedProcess& operator=(const SpawnedProcess&) = delete;

    bool started() const { return pid_ > 0; }
    void signal(int sig) const {
        // Once the child is reaped the system may give its number to another process, so no signal
        // goes out after that.
        if (pid_ > 0 && !status_) kill(pid_, sig);
    }
    // The wait status once the process has ended within timeout.
    std::optional<int> wait_for(std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!status_ && pid_ > 0) {
            int status = 0;
            // WNOHANG returns at once, with 0 while the child runs, so the loop looks every 10 ms.
            // It looks before checking the time, so even a zero timeout collects a child that has
            // already ended.
            const pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                status_ = status;
                break;
            }
            if (std::chrono::steady_clock::now() >= end) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return status_;
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace dorvane::faults
