#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "common/result.h"

namespace dorvane::gateway_sim {

// One document that the gateway accepted, apart from its bytes.
struct Delivery {
    std::string session;
    std::string chat_id;  // already checked: digits followed by @c.us
    std::string caption;
    std::string filename;  // as sent; made safe for the file name here
    std::string mimetype;
};

// The folder where accepted documents land: "<seq>-<chatId>-<filename>" with
// the decoded bytes, then "<same>.json" with chatId, caption, session,
// filename and mimetype. A document is received into a hidden file in the
// folder while its request arrives and renamed when accepted; the .json is
// written under a temporary name and renamed last, so a reader that sees the
// .json finds the document whole. Numbers go on from the highest already in
// the folder. Thread-safe.
class Outbox final {
public:
    // A document being received. Its hidden file goes away with it unless
    // the outbox took it.
    class Incoming final {
    public:
        Incoming(Incoming&& other) noexcept;
        Incoming& operator=(Incoming&&) = delete;
        ~Incoming();

        Status append(std::string_view bytes);
        // Forgets what was written.
        Status rewind();
        std::uint64_t size() const { return size_; }

    private:
        friend class Outbox;
        Incoming(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
        int fd_ = -1;
        std::filesystem::path path_;
        std::uint64_t size_ = 0;
    };

    explicit Outbox(std::filesystem::path folder);
    // Creates the folder and finds the last number used.
    Status open();
    // A hidden file for the next document.
    Result<Incoming> receive();
    // Names the received document and writes its .json; the document's path.
    Result<std::filesystem::path> accept(Incoming& document, const Delivery& delivery);

    // A sent file name as a harmless last path component: no separators,
    // control characters or leading dots, at most 120 bytes of whole UTF-8.
    static std::string safe_name(const std::string& filename);

private:
    std::filesystem::path folder_;
    std::mutex mutex_;
    std::uint64_t last_ = 0;
    std::atomic<std::uint64_t> incoming_{0};
};

}  // namespace dorvane::gateway_sim
