#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Folders and path text. Inside Dorvane paths are UTF-8 text or
// std::filesystem::path; these helpers convert between the two the same way
// on every platform (on Windows the API side is UTF-16).
namespace dorvane::platform {

// An environment variable's value, nullopt when it is not set.
std::optional<std::string> env(const char* name);

// The user's home folder (USERPROFILE on Windows, HOME or the password
// database elsewhere).
std::filesystem::path home_dir();

// The user's own application-data folder, derived from home_dir(): on
// Windows home\AppData\Local, on Linux ~/.local/share. Not created here.
std::filesystem::path local_app_data_dir();

// The folder of settings and logs shared by every user of the machine:
// ALLUSERSPROFILE/<app_name> when that variable is set and not empty, else
// home_dir()/.config/<app_name> (then from_home is true). An empty value
// counts as absent: it would put the settings into the working folder. Not
// created here.
struct SharedDataDir {
    std::filesystem::path path;
    bool from_home = false;
};
SharedDataDir shared_data_dir(std::string_view app_name);

// The folder that holds the running executable.
std::filesystem::path executable_dir();

// The name of the user this process runs as (for file names: every
// character outside ASCII letters, digits, '-', '_' and '.' becomes '_');
// the numeric user id when the system knows no name.
std::string user_name();

// UTF-8 text to a path, and back.
std::filesystem::path from_utf8(std::string_view text);
std::string to_utf8(const std::filesystem::path& path);

// A path in the platform's usual written form (backslashes on Windows).
std::string display_path(const std::filesystem::path& path);

}  // namespace dorvane::platform
