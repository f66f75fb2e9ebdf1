#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include "common/result.h"

namespace dorvane::gateway_sim {

// One document that the gateway accepted.
struct Delivery {
    std::string session;
    std::string chat_id;  // already checked: digits followed by @c.us
    std::string caption;
    std::string filename;  // as sent; made safe for the file name here
    std::string mimetype;
    std::string bytes;
};

// The folder where accepted documents land: "<seq>-<chatId>-<filename>" with
// the decoded bytes, then "<same>.json" with chatId, caption, session,
// filename and mimetype. Both are written under a temporary name and renamed,
// the .json last, so a reader that sees the .json finds the document whole.
// Numbers go on from the highest already in the folder. Thread-safe.
class Outbox final {
public:
    explicit Outbox(std::filesystem::path folder);
    // Creates the folder and finds the last number used.
    Status open();
    // The path of the document written.
    Result<std::filesystem::path> write(const Delivery& delivery);

    // A sent file name as a harmless last path component: no separators,
    // control characters or leading dots, at most 120 bytes of whole UTF-8.
    static std::string safe_name(const std::string& filename);

private:
    std::filesystem::path folder_;
    std::mutex mutex_;
    std::uint64_t last_ = 0;
};

}  // namespace dorvane::gateway_sim
