#pragma once

// Starting a real program for a test (POSIX): this process's environment
// with some variables added or replaced, and the caller's file actions for
// its standard streams.

#include <map>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/types.h>

extern char** environ;

namespace dorvane::testing {

// The pid of the started program, or -1.
inline pid_t spawn_with_env(const std::string& program, const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env, const posix_spawn_file_actions_t* actions) {
    std::map<std::string, std::string> all;
    for (char** e = environ; *e; ++e) {
        const std::string kv = *e;
        const auto eq = kv.find('=');
        if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) all[k] = v;
    std::vector<std::string> env_text;
    for (const auto& [k, v] : all) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_text) argv.push_back(s.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), actions, nullptr, argv.data(), envp.data()) != 0) return -1;
    return pid;
}

}  // namespace dorvane::testing
