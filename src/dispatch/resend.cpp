#include "dispatch/resend.h"

#include <exception>

#include "common/log.h"
#include "common/utf8.h"
#include "common/worker.h"
#include "configuration/config.h"
#include "dispatch/xml_file_handler.h"
#include "gateway/whatsapp_api.h"
#include "history/document_digest.h"
#include "platform/paths.h"
#include "util/data_url.h"

namespace dorvane::dispatch {

namespace {

std::string text_value(const configuration::Json& value) {
    return value.is_string() ? value.get<std::string>() : std::string();
}

}  // namespace

std::optional<SendOutcome::Kind> resend_row(history::History& history, std::int64_t id,
                                            const gateway::Timeouts& timeouts, const SendObserver& on_send,
                                            bool also_sent) {
    const auto row = history.row(id);
    if (!row) return std::nullopt;
    if (row->status != history::SendStatus::failed && !(also_sent && row->status == history::SendStatus::sent))
        return std::nullopt;
    if (!history.begin_resend(id, history::Clock::now(), also_sent)) return std::nullopt;
    const history::Entry& e = row->entry;
    const std::string number = utf8::for_log(e.number);
    const std::string document_path = utf8::for_log(e.document_path);
    log::info("Resending to {} ({})…", number, utf8::for_log(e.trn_no));
    SendOutcome outcome;
    try {
        std::string api_key, session, base_url;
        {
            const configuration::Config store;
            api_key = text_value(store.get({"whatsapp", "api_key"}));
            session = text_value(store.get({"whatsapp", "session"}));
            base_url = text_value(store.get({"whatsapp", "base_url"}));
        }
        const auto document = platform::from_utf8(e.document_path);
        std::error_code ec;
        if (e.document_path.empty() || !std::filesystem::exists(document, ec)) {
            log::error("File to send does not exist at {}. Cannot send WhatsApp message.", document_path);
            outcome = SendOutcome::local("PDF not found: " + platform::to_utf8(document.filename()));
        } else {
            // The data URL is made from the file as it goes out, as for a
            // first send: a large document is never held whole in memory.
            auto media = util::FileDataUrl::open(document);
            if (!media) throw std::runtime_error(media.error_message());
            if (const auto digest = history::digest_of_file(document);
                digest && !e.document_sha256.empty() && digest->sha256 != e.document_sha256)
                log::warning("The document {} has changed since the first try; sending it as it is now.",
                             document_path);
            outcome =
                gateway::send_whatsapp_message(e.number, e.caption, *media, platform::to_utf8(document.filename()),
                                               api_key, session, base_url, timeouts);
        }
    } catch (const std::exception& ex) {
        log::error("Resending to {} ({}) failed: {}", number, utf8::for_log(e.trn_no), utf8::for_log(ex.what()));
        // Whatever went wrong, the document may have gone out: no further
        // automatic attempt.
        outcome = SendOutcome{};
        outcome.kind = SendOutcome::Kind::may_have_reached;
        outcome.reason = utf8::for_log(ex.what());
        history.complete(id, outcome);
        return outcome.kind;
    }
    log_send_result(number, outcome);
    history.complete(id, outcome);
    if (on_send) on_send(outcome);
    return outcome.kind;
}

int resend_due(history::History& history, history::TimePoint now, const gateway::Timeouts& timeouts,
               const SendObserver& on_send) {
    int sent = 0;
    const std::stop_token stop = current_stop_token();
    for (const auto& row : history.due_for_resend(now)) {
        if (stop.stop_requested()) break;
        const auto kind = resend_row(history, row.id, timeouts, on_send);
        if (!kind) continue;
        if (*kind == SendOutcome::Kind::sent) ++sent;
        if (*kind == SendOutcome::Kind::not_taken) break;
    }
    return sent;
}

int resend_rows(history::History& history, const std::vector<std::int64_t>& ids, const gateway::Timeouts& timeouts,
                const SendObserver& on_send, bool also_sent) {
    int sent = 0;
    const std::stop_token stop = current_stop_token();
    for (std::int64_t id : ids)
        if (!stop.stop_requested() &&
            resend_row(history, id, timeouts, on_send, also_sent) == SendOutcome::Kind::sent)
            ++sent;
    return sent;
}

}  // namespace dorvane::dispatch
