#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace dorvane::platform {

// SHA-256 in pieces, by the fastest code the system has: OpenSSL's libcrypto
// on Linux (with the processor's SHA instructions; loaded at the first use,
// so start-up does not pay for it, and libsodium's portable code when it is
// missing), the system's CNG provider on Windows. Used by one thread at a
// time.
class Sha256 final {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    // The digest of everything given, as 64 lower-case hex digits; empty when
    // the system could not compute it. Once only.
    std::string finish();

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace dorvane::platform
