#include "platform/paths.h"

namespace dorvane::platform {

// Below the home folder by rule, like the Windows backend: XDG_DATA_HOME is
// not consulted, so the download folder is the same whoever set up the
// environment.
std::filesystem::path local_app_data_dir() { return home_dir() / ".local" / "share"; }

}  // namespace dorvane::platform
