#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/whatsapp_api.h"
#include "history/history.h"
#include "util/data_url.h"

namespace dorvane::dispatch {

// Records one drop file's sends in the sent history: a pending row before
// each recipient's request, completed after it. Without a (working) history
// it does nothing, and nothing it does stops a send.
// Lives on the watcher's thread for one drop file.
class SendRecorder final {
public:
    struct Voucher {
        std::string drop_file;
        std::string voucher_type;
        std::string trn_no;
        std::string party;
        std::string amount;
        std::filesystem::path document;
        std::string caption;
        // The open document the sends read: its size and SHA-256 come from
        // the first send's reading (none: left unknown).
        const util::FileDataUrl* media = nullptr;
    };

    SendRecorder(std::shared_ptr<history::History> history, Voucher voucher);

    // The pending row for number (as written), before its request; chat_id
    // is where it goes (empty: the number's own chat), number_unchecked says
    // that the gateway could not be asked whether it is on WhatsApp.
    std::optional<std::int64_t> before(std::string_view number, std::string_view chat_id = {},
                                       bool number_unchecked = false,
                                       std::optional<history::NumberCheckEntry> answer = std::nullopt);
    // Completes the row with the send's outcome; a row of nullopt is none.
    void after(std::optional<std::int64_t> row, const SendOutcome& outcome);
    // Completes the row of a send that ended in a failure other than an
    // outcome: it may have gone out.
    void after_failure(std::optional<std::int64_t> row, std::string_view error);
    // A completed row for number (empty when none could be read) that was
    // refused before any request (an unfit number, more numbers than are
    // sent to): not sent locally, for reason.
    void not_sent(std::string_view number, std::string_view reason);
    // A completed row for number that was not sent because the gateway said
    // it is not on WhatsApp: refused, for reason (never resent on its own).
    void not_on_whatsapp(std::string_view number, std::string_view reason,
                         std::optional<history::NumberCheckEntry> answer = std::nullopt);

private:
    std::shared_ptr<history::History> history_;
    history::Entry entry_;
    const util::FileDataUrl* media_ = nullptr;
};

// The chat id the gateway is given for number, empty when it is refused.
std::string chat_id_for(std::string_view number);

}  // namespace dorvane::dispatch
