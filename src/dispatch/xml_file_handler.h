#pragma once

#include <chrono>
#include <filesystem>

#include "platform/dir_watch.h"

namespace dorvane::dispatch {

// Turns one voucher drop file into WhatsApp messages. Registered by the
// folder watcher for each watched folder; runs on the watcher's delivery
// thread, one file at a time. Never passes a failure back to the watcher.
class XMLFileHandler final {
public:
    explicit XMLFileHandler(std::chrono::milliseconds settle_wait = std::chrono::seconds(1))
        : settle_wait_(settle_wait) {}

    // The creation handler.
    void on_created(const platform::CreatedEvent& event) const;

private:
    std::chrono::milliseconds settle_wait_;
};

// The document path for a drop file's PATH by the export-folder rule, over
// Windows path syntax (backslash and slash separators, drive and UNC
// anchors); the result is written with backslashes.
std::string export_folder_rule_windows(std::string_view path);

// The same rule over this platform's native paths.
std::filesystem::path export_folder_rule(std::string_view path);

}  // namespace dorvane::dispatch
