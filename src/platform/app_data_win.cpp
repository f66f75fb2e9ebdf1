#include "platform/paths.h"

namespace dorvane::platform {

// Below the home folder by rule, not from LOCALAPPDATA: the download folder
// is the same whoever set up the environment.
std::filesystem::path local_app_data_dir() { return home_dir() / "AppData" / "Local"; }

}  // namespace dorvane::platform
