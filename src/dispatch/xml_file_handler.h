#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "history/history.h"
#include "platform/dir_watch.h"

namespace dorvane::dispatch {

// Turns one voucher drop file into WhatsApp messages: reads the voucher's
// details, finds the PDF by the export-folder rule, renders the caption from
// the template of the voucher type and sends the document to every listed
// number. Holds nothing from one file to the next and never changes the drop
// file. Registered by the folder watcher for each watched folder; runs on the
// watcher's delivery thread, one file at a time. Every outcome is a log line;
// no failure is passed back to the watcher.
class XMLFileHandler final {
public:
    // history: where each recipient's send is recorded; none records nothing.
    explicit XMLFileHandler(std::chrono::milliseconds settle_wait = std::chrono::seconds(1),
                            std::shared_ptr<history::History> history = nullptr)
        : settle_wait_(settle_wait), history_(std::move(history)) {}

    // The creation handler. Folders and names not ending in ".xml" (any case)
    // are ignored without a log line.
    void on_created(const platform::CreatedEvent& event) const;

private:
    std::chrono::milliseconds settle_wait_;
    std::shared_ptr<history::History> history_;
};

// The document path for a drop file's PATH by the export-folder rule, over
// Windows path syntax (backslash and slash separators, drive and UNC
// anchors, repeated separators collapsed): the components up to and
// including the first one that is "export" (any case), then the file name.
// Without such a component the path itself. The result is written with
// backslashes; a relative PATH gives a relative result.
std::string export_folder_rule_windows(std::string_view path);

// The same rule over this platform's native paths.
std::filesystem::path export_folder_rule(std::string_view path);

}  // namespace dorvane::dispatch
