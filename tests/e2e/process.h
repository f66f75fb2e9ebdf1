/*
 * Runs a program with both output streams on one pipe, so a test can signal it, read what it has
 * printed so far and wait for its end. A reader thread drains the pipe into a buffer, which keeps
 * the child from stalling on a full pipe. Polling stores the exit status, and signalling and
 * destruction go by that stored value.
 */
#pragma once

// A child process for the end-to-end tests: started with posix_spawn and
// extra environment variables, its standard output and error collected.

#include <chrono>
#include <map>
#include <mutex>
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

namespace dorvane::testing {

class Process {
public:
    Process(const std::string& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env) {
        int fds[2];
        // Close-on-exec drops the pipe's own descriptors in the child; the copies at 1 and 2 lack
        // the flag and survive. If the pipe fails, pid_ stays -1.
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        pid_ = spawn_with_env(program, args, env, &actions);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        // Reading ends only when every write end is closed, so the parent must close its own
        // first.
        reader_ = std::thread([this, fd = fds[0]] {
            char buf[4096];
            for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
                std::lock_guard lock(mutex_);
                output_.append(buf, static_cast<std::size_t>(n));
            }
            ::close(fd);
        });
    }

    ~Process() {
        if (pid_ > 0 && !exit_status_) {
            ::kill(pid_, SIGKILL);
            wait_exit(std::chrono::seconds(10));
        }
        // Joined after the kill, since a living child would hold the pipe open.
        if (reader_.joinable()) reader_.join();
    }

    bool started() const { return pid_ > 0; }
    void signal(int sig) const {
        // Once reaped, the pid may belong to another process.
        if (pid_ > 0 && !exit_status_) ::kill(pid_, sig);
    }
    std::string output() const {
        std::lock_guard lock(mutex_);
        return output_;
    }

    // The exit status once the process has ended by itself (-1 after a
    // signal), nullopt while it runs.
    std::optional<int> poll() {
        // A child can be reaped only once, so the status is kept for later calls.
        if (exit_status_ || pid_ <= 0) return exit_status_;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return exit_status_;
    }

    std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!poll() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Catches an exit during the last sleep; on timeout the result is nullopt and the child
        // runs on.
        return poll();
    }

private:
    pid_t pid_ = -1;
    std::optional<int> exit_status_;
    std::thread reader_;
    // Guards output_ alone, which the reader thread shares with output().
    mutable std::mutex mutex_;
    std::string output_;
};

}  // namespace dorvane::testing
