// Secret sealing over DPAPI in machine scope: config.json is shared by all
// users of the machine, so any of them must be able to unseal the key, and
// no other machine can.

#include <windows.h>
// windows.h first: wincrypt.h builds on it.
#include <climits>

#include <dpapi.h>
#include <wincrypt.h>

#include "platform/secret_seal.h"
#include "platform/system_text_win.h"

namespace dorvane::platform {
namespace {

constexpr DWORD kFlags = CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN;

DATA_BLOB blob_of(std::string_view bytes) {
    DATA_BLOB blob{};
    blob.cbData = static_cast<DWORD>(bytes.size());
    blob.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
    return blob;
}

}  // namespace

Result<std::string> seal_secret(std::string_view plain, std::string_view purpose) {
    if (plain.size() > INT_MAX || purpose.size() > INT_MAX) return make_error("the secret is too long to seal");
    DATA_BLOB in = blob_of(plain);
    DATA_BLOB entropy = blob_of(purpose);
    DATA_BLOB out{};
    if (!CryptProtectData(&in, nullptr, purpose.empty() ? nullptr : &entropy, nullptr, nullptr, kFlags, &out))
        return make_error(win::system_message(GetLastError()));
    std::string sealed(reinterpret_cast<const char*>(out.pbData), out.cbData);
    LocalFree(out.pbData);
    return sealed;
}

std::optional<std::string> unseal_secret(std::string_view sealed, std::string_view purpose) {
    if (sealed.empty() || sealed.size() > INT_MAX || purpose.size() > INT_MAX) return std::nullopt;
    DATA_BLOB in = blob_of(sealed);
    DATA_BLOB entropy = blob_of(purpose);
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, purpose.empty() ? nullptr : &entropy, nullptr, nullptr, kFlags, &out))
        return std::nullopt;
    std::string plain(reinterpret_cast<const char*>(out.pbData), out.cbData);
    // The system's copy of the plain key is wiped before it goes back to the heap.
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return plain;
}

}  // namespace dorvane::platform
