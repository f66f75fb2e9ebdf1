#pragma once

namespace dorvane::update {

// The application's own version, a PEP 440 version. The window title shows
// it and the update check compares the manifest's version with it.
inline constexpr char CURRENT_APP_VERSION[] = "1.1.7";

}  // namespace dorvane::update
