#include "dispatch/send_recorder.h"

#include "common/utf8.h"
#include "platform/paths.h"
#include "util/phone.h"

namespace dorvane::dispatch {

std::string chat_id_for(std::string_view number) {
    const auto normalized = util::sanitize_phone_number(number);
    return normalized ? *normalized + "@c.us" : std::string();
}

SendRecorder::SendRecorder(std::shared_ptr<history::History> history, Voucher voucher) : history_(std::move(history)) {
    if (!history_ || !history_->enabled()) {
        history_.reset();
        return;
    }
    entry_.drop_file = std::move(voucher.drop_file);
    entry_.voucher_type = std::move(voucher.voucher_type);
    entry_.trn_no = std::move(voucher.trn_no);
    entry_.party = std::move(voucher.party);
    entry_.amount = std::move(voucher.amount);
    entry_.document_path = platform::display_path(voucher.document);
    entry_.caption = std::move(voucher.caption);
    media_ = voucher.media;
}

std::optional<std::int64_t> SendRecorder::before(std::string_view number, std::string_view chat_id,
                                                 bool number_unchecked,
                                                 std::optional<history::NumberCheckEntry> answer) {
    if (!history_) return std::nullopt;
    history::Entry e = entry_;
    e.when = history::Clock::now();
    e.number = std::string(number);
    e.chat_id = chat_id.empty() ? chat_id_for(number) : std::string(chat_id);
    e.number_unchecked = number_unchecked;
    e.number_check = std::move(answer);
    return history_->record_pending(e);
}

void SendRecorder::after(std::optional<std::int64_t> row, const SendOutcome& outcome) {
    if (!history_ || !row) return;
    // The digest was worked out while the first send read the document
    // (no pass of its own); later rows get it when they are recorded.
    if (media_ && entry_.document_sha256.empty() && !media_->sha256().empty()) {
        entry_.document_size = static_cast<std::int64_t>(media_->file_size());
        entry_.document_sha256 = media_->sha256();
        history_->set_document(*row, entry_.document_size, entry_.document_sha256);
    }
    history_->complete(*row, outcome);
}

void SendRecorder::after_failure(std::optional<std::int64_t> row, std::string_view error) {
    if (!history_ || !row) return;
    SendOutcome outcome;
    outcome.kind = SendOutcome::Kind::may_have_reached;
    outcome.reason = utf8::for_log(error);
    history_->complete(*row, outcome);
}

void SendRecorder::not_sent(std::string_view number, std::string_view reason) {
    if (!history_) return;
    history::Entry e = entry_;
    e.when = history::Clock::now();
    e.number = std::string(number);
    e.chat_id = number.empty() ? std::string() : chat_id_for(number);
    (void)history_->record(e, SendOutcome::local(utf8::for_log(reason)));
}

void SendRecorder::not_on_whatsapp(std::string_view number, std::string_view reason,
                                   std::optional<history::NumberCheckEntry> answer) {
    if (!history_) return;
    history::Entry e = entry_;
    e.when = history::Clock::now();
    e.number = std::string(number);
    e.chat_id = chat_id_for(number);
    e.number_check = std::move(answer);
    SendOutcome outcome;
    outcome.kind = SendOutcome::Kind::refused;
    outcome.reason = std::string(reason);
    (void)history_->record(e, outcome);
}

}  // namespace dorvane::dispatch
