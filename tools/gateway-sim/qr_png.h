#pragma once

#include <string>

#include "common/result.h"

namespace dorvane::gateway_sim {

// A QR code of text as PNG bytes (black modules on white, with the usual
// four-module quiet zone), drawn by libqrencode. Any thread.
Result<std::string> qr_png(const std::string& text);

}  // namespace dorvane::gateway_sim
