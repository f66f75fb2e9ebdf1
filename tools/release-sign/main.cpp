// dorvane-release-sign: makes the signing key of Dorvane's update installers
// and signs installers with it.
//
//   dorvane-release-sign keygen <secret-key-file>
//       writes a new secret key (readable by its owner only; an existing
//       file is never overwritten) and prints the public key in base64, the
//       value of "update_public_key" in installation.json.
//   dorvane-release-sign sign <secret-key-file> <installer>
//       writes <installer>.sig, the base64 signature to publish beside the
//       installer.
//
// The secret key never leaves its file: it is not printed or logged.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "update/signature.h"

namespace {

using dorvane::update::SecretKey;

int usage() {
    std::fprintf(stderr,
                 "usage: dorvane-release-sign keygen <secret-key-file>\n"
                 "       dorvane-release-sign sign <secret-key-file> <installer>\n");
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

int sign(const std::string& key_file, const std::string& installer) {
    std::string key_text;
    if (!read_file(key_file, key_text)) {
        std::fprintf(stderr, "Cannot read %s: %s\n", key_file.c_str(), std::strerror(errno));
        return 1;
    }
    auto key = SecretKey::from_base64(key_text);
    std::fill(key_text.begin(), key_text.end(), '\0');
    if (!key) {
        std::fprintf(stderr, "%s: %s\n", key_file.c_str(), key.error_message().c_str());
        return 1;
    }
    std::string bytes;
    if (!read_file(installer, bytes)) {
        std::fprintf(stderr, "Cannot read %s: %s\n", installer.c_str(), std::strerror(errno));
        return 1;
    }
    auto signature = dorvane::update::sign_detached(bytes, *key);
    if (!signature) {
        std::fprintf(stderr, "%s\n", signature.error_message().c_str());
        return 1;
    }
    const std::string sig_file = installer + ".sig";
    std::ofstream out(sig_file, std::ios::binary | std::ios::trunc);
    out << *signature << '\n';
    out.close();
    if (!out) {
        std::fprintf(stderr, "Cannot write %s\n", sig_file.c_str());
        return 1;
    }
    std::printf("%s\n", sig_file.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 3 && std::string(argv[1]) == "keygen") return keygen(argv[2]);
        if (argc == 4 && std::string(argv[1]) == "sign") return sign(argv[2], argv[3]);
        return usage();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dorvane-release-sign: %s\n", e.what());
        return 1;
    }
}
