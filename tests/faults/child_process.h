#pragma once

// Runs a piece of the test in a forked child process, so that it can be
// killed, limited or crash without taking the test with it.

#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace dorvane::faults {

// Forks; the child sends its standard output to stdout_file and its standard
// error to stderr_file (each when given), runs body and exits 0. Returns the
// child's pid (the caller waits).
inline pid_t fork_child(const std::function<void()>& body, const std::filesystem::path& stdout_file = {},
                        const std::filesystem::path& stderr_file = {}) {
    std::cout.flush();
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid != 0) return pid;
    if (!stdout_file.empty()) {
        const int fd = open(stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(70);
        close(fd);
    }
    if (!stderr_file.empty()) {
        const int fd = open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) _exit(70);
        close(fd);
    }
    try {
        body();
    } catch (...) {
        _exit(71);
    }
    std::cout.flush();
    std::fflush(nullptr);
    _exit(0);
}

// Waits for the child; its wait status.
inline int wait_child(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return status;
}

}  // namespace dorvane::faults
