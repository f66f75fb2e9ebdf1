#include "dispatch/resend.h"

#include <exception>
#include <mutex>
#include <set>

#include "common/log.h"
#include "common/utf8.h"
#include "common/worker.h"
#include "configuration/config.h"
#include "dispatch/xml_file_handler.h"
#include "gateway/whatsapp_api.h"
#include "platform/paths.h"
#include "util/data_url.h"

namespace dorvane::dispatch {

namespace {

std::string text_value(const configuration::Json& value) {
    return value.is_string() ? value.get<std::string>() : std::string();
}

}  // namespace

namespace {

// Rows whose changed document the automatic resend has reported, so that
// the line comes once per run and not at every check.
std::mutex skipped_mutex;
std::set<std::int64_t> skipped_rows;

// The refusal of a document that cannot go out, as a send result.
gateway::SendResult refusal(const util::DocumentOpen& opened, const std::string& shown) {
    using Outcome = util::DocumentOpen::Outcome;
    switch (opened.outcome) {
        case Outcome::missing:
            return {400, "File to send does not exist at " + shown};
        case Outcome::not_regular:
            return {400, "Not a regular file: " + shown + " (" + opened.what + ")"};
        case Outcome::too_large:
            return {400, "Document too large to send: " + shown};
        case Outcome::not_pdf:
            return {400, "Not a PDF document: " + shown};
        case Outcome::opened:
        case Outcome::failed:
            break;
    }
    return {400, opened.what};
}

}  // namespace

bool document_changed(const history::Row& row, util::FileDataUrl& media) {
    const history::Entry& e = row.entry;
    if (e.document_size >= 0 && static_cast<std::uint64_t>(e.document_size) != media.file_size()) return true;
    return !e.document_sha256.empty() && media.sha256_now() != e.document_sha256;
}

std::optional<bool> document_changed(const history::Row& row) {
    util::DocumentOpen opened = util::open_document(platform::from_utf8(row.entry.document_path));
    if (!opened.url) return std::nullopt;
    return document_changed(row, *opened.url);
}

std::optional<history::FailureClass> resend_row(history::History& history, std::int64_t id,
                                                const gateway::Timeouts& timeouts, bool session_working,
                                                const SendObserver& on_send, bool changed_allowed) {
    const auto row = history.row(id);
    // A failed row, or one left pending by an interrupted run (begin_resend
    // tells which pending rows are that).
    if (!row || row->status == history::SendStatus::sent) return std::nullopt;
    const history::Entry& e = row->entry;
    // Checked as a first send is, on the file that is then sent.
    const auto document = platform::from_utf8(e.document_path);
    const std::string shown = utf8::for_log(e.document_path);
    util::DocumentOpen opened = util::open_document(document);
    if (opened.url && !changed_allowed && document_changed(*row, *opened.url)) {
        std::lock_guard lock(skipped_mutex);
        if (skipped_rows.insert(id).second)
            log::warning("Not resent automatically: the document {} has changed since it was first sent ({}).", shown,
                         e.trn_no);
        return std::nullopt;
    }
    if (!history.begin_resend(id)) return std::nullopt;
    log::info("Resending to {} ({})…", e.number, e.trn_no);
    gateway::SendResult result;
    try {
        std::string api_key, session, base_url;
        {
            const configuration::Config store;
            api_key = text_value(store.get({"whatsapp", "api_key"}));
            session = text_value(store.get({"whatsapp", "session"}));
            base_url = text_value(store.get({"whatsapp", "base_url"}));
        }
        if (!opened.url) {
            if (!document_refused(opened, shown)) log::error("Cannot read {}: {}", shown, opened.what);
            result = refusal(opened, shown);
        } else {
            // The data URL is made from the open file as it goes out, as for
            // a first send: a large document is never held whole in memory.
            result =
                gateway::send_whatsapp_message(e.number, e.caption, *opened.url, platform::to_utf8(document.filename()),
                                               api_key, session, base_url, timeouts);
        }
    } catch (const std::exception& ex) {
        log::error("Resending to {} ({}) failed: {}", e.number, e.trn_no, ex.what());
        // Whatever went wrong, the document may have gone out: no further
        // automatic attempt.
        history.complete(id, 0, ex.what());
        return history::FailureClass::may_have_reached;
    }
    log::info("✅ Sent to {}: {} – {}", e.number, result.status, result.text);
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
        const auto outcome = resend_row(history, row.id, timeouts, true, on_send, false);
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
