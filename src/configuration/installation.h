#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace dorvane::configuration {

// Values that come with the installation and are not kept in config.json.
// Read from installation.json beside the executable (or, for an installed
// build, from the share folder); a missing file gives the built-in defaults,
// a malformed one prints a warning line and gives them too.
struct InstallationSettings {
    std::string default_base_url = "http://localhost:3000/api/";
    std::vector<std::string> retired_hosts;
    // Session name -> API key, in the file's order.
    std::vector<std::pair<std::string, std::string>> provisioning;
    std::string update_check_url;
    // Base64 of the Ed25519 public key that signs update installers; empty
    // when the installation has none (then no update can be installed).
    std::string update_public_key;
};

// The installation's own settings, loaded from its installation.json on first
// use (thread-safe) and unchanged afterwards. Start-up reads them and passes
// them on; stores made without settings of their own use them. Tests pass
// settings of their own instead.
const InstallationSettings& installation_settings();

// Parses installation.json text; prints "Warning: ..." and returns defaults
// when malformed.
InstallationSettings load_installation_settings(const std::filesystem::path& file);

}  // namespace dorvane::configuration
