#include "dispatch/resend.h"

#include <exception>

#include "common/log.h"
#include "common/utf8.h"
#include "common/worker.h"
#include "configuration/config.h"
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

std::optional<history::FailureClass> resend_row(history::History& history, std::int64_t id,
                                                const gateway::Timeouts& timeouts, bool session_working,
                                                const SendObserver& on_send) {
    const auto row = history.row(id);
    if (!row || row->status != history::SendStatus::failed) return std::nullopt;
    if (!history.begin_resend(id)) return std::nullopt;
    const history::Entry& e = row->entry;
    // The row's texts came from a drop file: logged like a first send's.
    const std::string number = utf8::for_log(e.number);
    const std::string trn_no = utf8::for_log(e.trn_no);
    const std::string document_shown = utf8::for_log(e.document_path);
    log::info("Resending to {} ({})…", number, trn_no);
    gateway::SendResult result;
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
        if (!std::filesystem::exists(document, ec)) {
            log::error("File to send does not exist at {}. Cannot send WhatsApp message.", document_shown);
            result = {400, "File to send does not exist at " + e.document_path};
        } else {
            // The data URL is made from the file as it goes out, as for a
            // first send: a large document is never held whole in memory.
            auto media = util::FileDataUrl::open(document);
            if (!media) throw std::runtime_error(media.error_message());
            if (const auto digest = history::digest_of_file(document);
                digest && !e.document_sha256.empty() && digest->sha256 != e.document_sha256)
                log::warning("The document {} has changed since the first try; sending it as it is now.",
                             document_shown);
            result = gateway::send_whatsapp_message(e.number, e.caption, *media, platform::to_utf8(document.filename()),
                                                    api_key, session, base_url, timeouts);
        }
    } catch (const std::exception& ex) {
        log::error("Resending to {} ({}) failed: {}", number, trn_no, utf8::for_log(ex.what()));
        // Whatever went wrong, the document may have gone out: no further
        // automatic attempt.
        history.complete(id, 0, ex.what());
        return history::FailureClass::may_have_reached;
    }
    log::info("✅ Sent to {}: {} – {}", number, result.status, utf8::for_log(result.text));
    history.complete(id, result.status, result.text, {}, session_working);
    if (on_send) on_send(result);
    return history::classify(result.status, result.text, session_working);
}

int resend_due(history::History& history, history::TimePoint now, const gateway::Timeouts& timeouts,
               const SendObserver& on_send) {
    int sent = 0;
    const std::stop_token stop = current_stop_token();
    for (const auto& row : history.due_for_resend(now)) {
        if (stop.stop_requested()) break;
        const auto outcome = resend_row(history, row.id, timeouts, true, on_send);
        if (!outcome) continue;
        if (*outcome == history::FailureClass::none) ++sent;
        if (*outcome == history::FailureClass::not_taken) break;
    }
    return sent;
}

int resend_rows(history::History& history, const std::vector<std::int64_t>& ids, const gateway::Timeouts& timeouts,
                const SendObserver& on_send) {
    int sent = 0;
    const std::stop_token stop = current_stop_token();
    for (std::int64_t id : ids)
        if (!stop.stop_requested() && resend_row(history, id, timeouts, false, on_send) == history::FailureClass::none)
            ++sent;
    return sent;
}

}  // namespace dorvane::dispatch
