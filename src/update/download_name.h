#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

// Names derived from an installer's download URL. Plain text functions, no
// I/O; callable from any thread.
namespace dorvane::update {

// The name under which the installer at url is saved: the last segment of
// the URL's path (query and fragment are not part of it), percent-decoded,
// then reduced to a bare file name: whatever a decoded "/" or "\" or a drive
// ("C:") puts before it is dropped. An Error when nothing usable is left: an
// empty name (a path ending in "/", no path at all), "." or "..", or a name
// that decodes to control characters or to bytes that are not UTF-8.
Result<std::string> installer_file_name(std::string_view url);

// Where the installer's signature is published: url with ".sig" appended to
// its path, before any query; the fragment is dropped (it is never sent).
std::string signature_url(std::string_view url);

}  // namespace dorvane::update
