#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dispatch/number_check.h"
#include "dispatch/send_observer.h"
#include "gateway/whatsapp_api.h"
#include "history/history.h"
#include "platform/dir_watch.h"
#include "util/data_url.h"

namespace dorvane::dispatch {

// Turns one voucher drop file into WhatsApp messages: reads the voucher's
// details, finds the PDF by the export-folder rule, renders the caption from
// the template of the voucher type and sends the document to every listed
// number. Holds nothing from one file to the next and never changes the drop
// file. Used by the folder watcher for all watched folders; runs on the
// watcher's thread, one file at a time. Every outcome is a log line; no
// failure is passed back to the watcher.
//
// A drop file is read only when it is a regular file of at most 1 MiB, and
// its document only when it is a regular file that begins with "%PDF-".
// Text from files and names goes into log lines through utf8::for_log.
class XMLFileHandler final {
public:
    using Clock = std::chrono::steady_clock;

    // The waits of one drop file. Defaults are the product's.
    struct Waits {
        std::chrono::milliseconds settle{1000};  // after the creation, before the first read
        // A drop file that does not parse while its writer is still at work
        // is read again after each settle wait, as long as it changed within
        // the last `quiet`, but not for longer than `writer` after the first
        // failed read.
        std::chrono::milliseconds quiet{5000};
        std::chrono::milliseconds writer{30000};
        // Whether and how each number is checked before its first send.
        NumberCheckOptions numbers{};
    };

    // The largest drop file that is read.
    static constexpr std::uint64_t kMaxDropFileBytes = 1 << 20;
    // The most numbers one voucher goes to; one with more is refused whole.
    static constexpr std::size_t kMaxNumbers = 50;

    // history: where each recipient's send is recorded; none records nothing.
    explicit XMLFileHandler(std::chrono::milliseconds settle_wait = std::chrono::seconds(1),
                            std::shared_ptr<history::History> history = nullptr)
        : XMLFileHandler(Waits{settle_wait}, std::move(history)) {}
    // on_send is told each recipient's send result; each send takes the
    // gateway time-outs given.
    explicit XMLFileHandler(Waits waits, std::shared_ptr<history::History> history = nullptr, SendObserver on_send = {},
                            gateway::Timeouts timeouts = {})
        : waits_(waits),
          history_(std::move(history)),
          on_send_(std::move(on_send)),
          timeouts_(timeouts),
          numbers_(std::make_shared<NumberChecker>(history_, waits_.numbers)) {}

    // The creation handler, all in one: the detected line, the settle wait,
    // then the processing. Folders, names not ending in ".xml" (any case)
    // and renames from one ".xml" name to another are ignored without a log
    // line.
    void on_created(const platform::CreatedEvent& event) const;

    // The same in steps, for a caller that overlaps the waits of many files
    // (DropFileQueue).
    struct Pending {
        std::filesystem::path path;
        std::string display;        // the path as log lines show it
        Clock::time_point due;      // the next read, not before
        Clock::time_point changed;  // when the file was last seen changing
        std::optional<Clock::time_point> first_failure;
        std::uint64_t size = 0;
        std::int64_t modified_ns = 0;
        // Set by attempt when it gave up on a file that still did not parse
        // (a writer slower than the waits allow): the caller may watch it
        // and try again when it changes (given_up_again).
        bool given_up = false;
    };
    // The file to process for this event, after writing its detected line;
    // nullopt when the event is ignored.
    std::optional<Pending> detect(const platform::CreatedEvent& event, Clock::time_point now) const;
    // One attempt at a detected file whose due time has come: true when it is
    // done with (sent, refused or failed, with its lines written); false when
    // its writer is still at work and it is due again at pending.due.
    bool attempt(Pending& pending) const;
    // A file given up on that has changed since: logged, and detected again
    // as if new (due after the settle wait).
    Pending given_up_again(const Pending& given_up, Clock::time_point now) const;

    const Waits& waits() const { return waits_; }

private:
    Waits waits_;
    std::shared_ptr<history::History> history_;
    SendObserver on_send_;
    gateway::Timeouts timeouts_;
    std::shared_ptr<NumberChecker> numbers_;
};

// The one line of a send's outcome, for first sends and resends alike:
// INFO "✅ Sent to {mobile}: {status} – {answer}" when it was sent; WARNING
// "No answer from the gateway for {mobile} within {n} s; it may still
// deliver the document." when the body went out and no answer came; ERROR
// "❌ Not sent to {mobile}: {status} – {reason}" otherwise, without
// "{status} – " when the gateway gave no answer. Every text is made fit for
// the log here.
void log_send_result(std::string_view mobile, const SendOutcome& outcome);

// ERROR "❌ Not sent to {mobile}: this number is not on WhatsApp." (the outcome
// of a number the gateway says is not on WhatsApp; log_send_result writes it).
SendOutcome not_on_whatsapp_outcome();

// The row of a drop file that could not even be read, for reason.
void record_unread_drop_file(const std::shared_ptr<history::History>& history, const std::string& display,
                             std::string_view reason);

// Logs why open_document refused a document (shown: its path as log lines
// show it): ERROR "File to send does not exist at {document}. Cannot send
// WhatsApp message.", "Not a regular file, skipped: {document} ({kind})",
// "Document too large to send: {document}" or "Not a PDF document:
// {document}". True when it was opened or refused with a line; false for a
// failure to read, which the caller reports (opened.what).
bool document_refused(const util::DocumentOpen& opened, const std::string& shown);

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
