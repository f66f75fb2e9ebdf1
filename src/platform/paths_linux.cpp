/*
 * Looks up the home folder, user name and executable folder, each with a fallback when the system
 * gives no answer.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include "platform/paths.h"
#include "platform/paths_internal.h"

namespace dorvane::platform {

std::optional<std::string> env(const char* name) {
    if (const char* v = std::getenv(name)) return std::string(v);
    return std::nullopt;
}

std::filesystem::path home_dir() {
    // An empty HOME counts as unset.
    if (const char* home = std::getenv("HOME"); home && *home) return from_utf8(home);
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return from_utf8(pw->pw_dir);
    return std::filesystem::current_path();
}

// Asks for the effective user, where home_dir() asks for the real one; the two can differ in a
// set-user-ID program.
std::string user_name() {
    if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_name && *pw->pw_name) return file_name_safe(pw->pw_name);
    return std::to_string(geteuid());
}

std::filesystem::path executable_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::filesystem::current_path();
    return exe.parent_path();
}

}  // namespace dorvane::platform
