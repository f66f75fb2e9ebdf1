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

// The folder that holds the running executable.
std::filesystem::path executable_dir();

// UTF-8 text to a path, and back.
std::filesystem::path from_utf8(std::string_view text);
std::string to_utf8(const std::filesystem::path& path);

// A path in the platform's usual written form (backslashes on Windows).
std::string display_path(const std::filesystem::path& path);

}  // namespace dorvane::platform
