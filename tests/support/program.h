#pragma once

// The one way the tests start a real program (POSIX): posix_spawn with this
// process's environment plus the test's additions, its standard output and
// error either collected in memory or written to files, ended by a signal or
// waited for. A program still running when the object goes is killed.

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_spawn.h"

namespace dorvane::testing {

class Program {
public:
    // Standard output and error go together into output().
    Program(const std::string& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env = {}) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
        pid_ = spawn_with_env(program, args, env, &actions);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        // Read without blocking, under the lock, so that drain() sees
        // exactly what is still unread.
        ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
        read_fd_ = fds[0];
        reader_ = std::thread([this, fd = fds[0]] {
            char buf[4096];
            for (;;) {
                pollfd ready{fd, POLLIN, 0};
                (void)::poll(&ready, 1, 100);
                std::lock_guard lock(mutex_);
                for (;;) {
                    const ssize_t n = ::read(fd, buf, sizeof buf);
                    if (n > 0) {
                        output_.append(buf, static_cast<std::size_t>(n));
                        continue;
                    }
                    if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
                    read_fd_ = -1;  // the end of the pipe, or an error
                    ::close(fd);
                    return;
                }
            }
        });
    }

    // Standard input from in (/dev/null when empty); standard output to out
    // and standard error to err (the same file when err is empty).
    Program(const std::string& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env, const std::filesystem::path& out,
            const std::filesystem::path& err = {}, const std::filesystem::path& in = {}) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, in.empty() ? "/dev/null" : in.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err.empty())
            posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        else
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_ = spawn_with_env(program, args, env, &actions);
        posix_spawn_file_actions_destroy(&actions);
    }

    ~Program() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            wait_status(std::chrono::seconds(10));
        }
        if (reader_.joinable()) reader_.join();
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    void signal(int sig) const {
        if (pid_ > 0 && !status_) ::kill(pid_, sig);
    }
    // What the program wrote so far (the first constructor only).
    std::string output() const {
        std::lock_guard lock(mutex_);
        return output_;
    }

    // The wait status (waitpid's) once the program has ended within timeout.
    // Once it has ended, what it wrote has been read as well (a process it
    // left running may keep the pipe open, so the pipe's end is not awaited).
    std::optional<int> wait_status(std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!reap() && pid_ > 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (status_) drain(std::chrono::seconds(5));
        return status_;
    }

    // The exit status once the program has ended by itself (-1 after a
    // signal), nullopt while it runs.
    std::optional<int> poll() {
        reap();
        if (!status_) return std::nullopt;
        return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
    }
    std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
        wait_status(timeout);
        return poll();
    }

    // SIGTERM, then SIGKILL when it has not ended within grace; the exit
    // status as poll() gives it.
    std::optional<int> terminate(std::chrono::milliseconds grace = std::chrono::seconds(10)) {
        signal(SIGTERM);
        if (!wait_status(grace)) {
            signal(SIGKILL);
            wait_status(std::chrono::seconds(10));
        }
        return poll();
    }

private:
    // Waits until nothing is left unread in the pipe (or it has closed).
    void drain(std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                int unread = 0;
                if (read_fd_ < 0 || ::ioctl(read_fd_, FIONREAD, &unread) != 0 || unread == 0) return;
            }
            if (std::chrono::steady_clock::now() >= end) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    bool reap() {
        if (status_ || pid_ <= 0) return status_.has_value();
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
        return status_.has_value();
    }

    pid_t pid_ = -1;
    std::optional<int> status_;
    std::thread reader_;
    int read_fd_ = -1;  // the pipe's reading end while the reader has it
    mutable std::mutex mutex_;
    std::string output_;
};

}  // namespace dorvane::testing
