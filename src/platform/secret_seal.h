#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace dorvane::platform {

// Seals a secret so that only this machine can read it back. Linux: libsodium
// XChaCha20-Poly1305 under a key derived by keyed BLAKE2b from /etc/machine-id;
// Windows: DPAPI in machine scope. `purpose` is bound to the sealed bytes
// (associated data on Linux, the optional entropy on Windows), so a value
// sealed for one field does not unseal as another.
Result<std::string> seal_secret(std::string_view plain, std::string_view purpose);

// The plain secret, or nullopt for bytes that do not unseal here (another
// machine, another purpose, damaged bytes).
std::optional<std::string> unseal_secret(std::string_view sealed, std::string_view purpose);

}  // namespace dorvane::platform
