// dorvane-release-sign: makes the signing key of Dorvane's updates and signs
// installers and update manifests with it.
//
//   dorvane-release-sign keygen <secret-key-file>
//       writes a new secret key (readable by its owner only; an existing
//       file is never overwritten) and prints the public key in base64, the
//       value of "update_public_key" in installation.json.
//   dorvane-release-sign sign <secret-key-file> <file>
//       writes <file>.sig, the base64 signature of the file's exact bytes to
//       publish beside it: an installer, or a manifest written by hand.
//   dorvane-release-sign manifest <secret-key-file> <version> <download-url> <installer> <manifest-file> [<days>]
//       writes <manifest-file> (normally version.json) naming the version,
//       the installer's URL, SHA-256 digest and size, its serial and expiry,
//       and <manifest-file>.sig beside it. Installations with
//       update_public_key accept only a manifest signed so, and then trust
//       the installer by its digest. The serial is the time of signing in
//       seconds since 1970 UTC, and always above the serial of the manifest
//       being replaced; installations refuse a manifest with a lower serial
//       than one they have seen, and one past its expiry, <days> (90 unless
//       given) after signing: sign the manifest again before then.
//
// The secret key never leaves its file: it is not printed or logged.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "update/download_name.h"
#include "update/pep440.h"
#include "update/signature.h"

namespace {

using dorvane::update::SecretKey;

int usage() {
    std::fprintf(stderr,
                 "usage: dorvane-release-sign keygen <secret-key-file>\n"
                 "       dorvane-release-sign sign <secret-key-file> <file>\n"
                 "       dorvane-release-sign manifest <secret-key-file> <version> <download-url> <installer> "
                 "<manifest-file> [<days-valid>]\n");
    return 2;
}

bool read_file(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

int keygen(const std::string& key_file) {
    const SecretKey key = dorvane::update::generate_secret_key();
    // Created with owner-only permissions from the start, so the key is never
    // readable by others, not even for a moment; O_EXCL keeps an existing key.
    const int fd = ::open(key_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        std::fprintf(stderr, "Cannot create %s: %s\n", key_file.c_str(), std::strerror(errno));
        return 1;
    }
    std::string text = key.to_base64() + "\n";
    bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;  // whatever the umask
    for (std::size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    std::fill(text.begin(), text.end(), '\0');
    if (!ok) {
        std::fprintf(stderr, "Cannot write %s: %s\n", key_file.c_str(), std::strerror(errno));
        ::unlink(key_file.c_str());
        return 1;
    }
    std::printf("%s\n", key.public_key_base64().c_str());
    return 0;
}

bool write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) std::fprintf(stderr, "Cannot write %s\n", path.c_str());
    return static_cast<bool>(out);
}

// The key in key_file, or nullopt after saying why not.
std::optional<SecretKey> load_key(const std::string& key_file) {
    std::string key_text;
    if (!read_file(key_file, key_text)) {
        std::fprintf(stderr, "Cannot read %s: %s\n", key_file.c_str(), std::strerror(errno));
        return std::nullopt;
    }
    auto key = SecretKey::from_base64(key_text);
    std::fill(key_text.begin(), key_text.end(), '\0');
    if (!key) {
        std::fprintf(stderr, "%s: %s\n", key_file.c_str(), key.error_message().c_str());
        return std::nullopt;
    }
    return std::move(*key);
}

// Writes <file>.sig with the signature of bytes, the content of file.
bool write_signature(const std::string& file, const std::string& bytes, const SecretKey& key) {
    auto signature = dorvane::update::sign_detached(bytes, key);
    if (!signature) {
        std::fprintf(stderr, "%s\n", signature.error_message().c_str());
        return false;
    }
    if (!write_text(file + ".sig", *signature + "\n")) return false;
    std::printf("%s.sig\n", file.c_str());
    return true;
}

int sign(const std::string& key_file, const std::string& file) {
    const auto key = load_key(key_file);
    if (!key) return 1;
    std::string bytes;
    if (!read_file(file, bytes)) {
        std::fprintf(stderr, "Cannot read %s: %s\n", file.c_str(), std::strerror(errno));
        return 1;
    }
    return write_signature(file, bytes, *key) ? 0 : 1;
}

// The serial of the manifest that manifest_file holds now; 0 when none.
std::uint64_t previous_serial(const std::string& manifest_file) {
    std::string text;
    if (!read_file(manifest_file, text)) return 0;
    const auto old = nlohmann::json::parse(text, nullptr, false);
    if (!old.is_object()) return 0;
    const auto it = old.find("serial");
    return it != old.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

int manifest(const std::string& key_file, const std::string& version, const std::string& url,
             const std::string& installer, const std::string& manifest_file, const std::string& days_text) {
    std::uint64_t days = 90;
    if (!days_text.empty()) {
        std::size_t used = 0;
        try {
            days = std::stoull(days_text, &used);
        } catch (const std::exception&) {
            used = 0;
        }
        if (used != days_text.size() || days == 0 || days > 3650) {
            std::fprintf(stderr, "The days of validity must be a whole number from 1 to 3650: %s\n", days_text.c_str());
            return 1;
        }
    }
    const auto parsed = dorvane::update::Version::parse(version);
    if (!parsed) {
        std::fprintf(stderr, "%s\n", parsed.error_message().c_str());
        return 1;
    }
    if (const auto name = dorvane::update::installer_file_name(url); !name) {
        std::fprintf(stderr, "%s\n", name.error_message().c_str());
        return 1;
    }
    const auto key = load_key(key_file);
    if (!key) return 1;

    // Hashed as it is read: an installer of any size.
    std::ifstream in(installer, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "Cannot read %s: %s\n", installer.c_str(), std::strerror(errno));
        return 1;
    }
    dorvane::update::Sha256 digest;
    std::uint64_t size = 0;
    std::string buffer(1 << 16, '\0');
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto n = static_cast<std::size_t>(in.gcount());
        digest.update(std::string_view(buffer.data(), n));
        size += n;
    }
    if (in.bad()) {
        std::fprintf(stderr, "Cannot read %s\n", installer.c_str());
        return 1;
    }

    nlohmann::ordered_json m;
    m["latest_version"] = version;
    m["download_url"] = url;
    m["sha256"] = dorvane::update::to_hex(digest.finish());
    m["size"] = size;
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::uint64_t serial =
        std::max<std::uint64_t>(static_cast<std::uint64_t>(now), previous_serial(manifest_file) + 1);
    m["serial"] = serial;
    m["expires"] = serial + days * 86400;
    // The signature covers these exact bytes; the file is published as
    // written.
    const std::string text = m.dump(2) + "\n";
    if (!write_text(manifest_file, text)) return 1;
    std::printf("%s\n", manifest_file.c_str());
    return write_signature(manifest_file, text, *key) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 3 && std::string(argv[1]) == "keygen") return keygen(argv[2]);
        if (argc == 4 && std::string(argv[1]) == "sign") return sign(argv[2], argv[3]);
        if ((argc == 7 || argc == 8) && std::string(argv[1]) == "manifest")
            return manifest(argv[2], argv[3], argv[4], argv[5], argv[6], argc == 8 ? argv[7] : "");
        return usage();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dorvane-release-sign: %s\n", e.what());
        return 1;
    }
}
