#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"

// The folders that every user of the machine shares (settings, logs, the
// sent history): each user must be able to add files of their own there,
// while nobody may remove or replace another user's files.
namespace dorvane::platform {

// Creates folder and any missing parent folders. On Linux each folder made
// here gets mode 1777, like /tmp: every user may add files, and only a
// file's owner may remove or rename it. On Windows the folders are made with
// the rights they inherit (the installer gives the shared folder rights that
// let every user add files). Folders that already exist are left as they
// are.
Status create_shared_folder(const std::filesystem::path& folder);

// Whether this process may write file: an existing file is opened for
// writing (and closed at once); a missing one is tried by whether its folder
// lets this user add a file. The error says why not.
Status writable(const std::filesystem::path& file);

}  // namespace dorvane::platform
