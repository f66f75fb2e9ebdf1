#include "dispatch/resend.h"

#include <exception>
#include <mutex>
#include <set>

#include "common/log.h"
#include "common/utf8.h"
#include "common/worker.h"
#include "configuration/settings_store.h"
#include "dispatch/number_check.h"
#include "dispatch/send_recorder.h"
#include "dispatch/xml_file_handler.h"
#include "gateway/whatsapp_api.h"
#include "platform/paths.h"
#include "util/data_url.h"

namespace dorvane::dispatch {

namespace {

// Rows whose changed document the automatic resend has reported, so that
// the line comes once per run and not at every check.
std::mutex skipped_mutex;
std::set<std::int64_t> skipped_rows;

// The refusal of a document that cannot go out, as the attempt's outcome.
SendOutcome refusal(const util::DocumentOpen& opened, const std::string& shown, const std::string& filename) {
    using Outcome = util::DocumentOpen::Outcome;
    switch (opened.outcome) {
        case Outcome::missing:
            return SendOutcome::local("PDF not found: " + filename);
        case Outcome::not_regular:
            return SendOutcome::local("Not a regular file: " + shown + " (" + utf8::for_log(opened.what) + ")");
        case Outcome::too_large:
            return SendOutcome::local("Document too large to send: " + shown);
        case Outcome::not_pdf:
            return SendOutcome::local("Not a PDF document: " + shown);
        case Outcome::opened:
        case Outcome::failed:
            break;
    }
    return SendOutcome::local(utf8::for_log(opened.what));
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

std::optional<SendOutcome::Kind> resend_row(history::History& history, std::int64_t id,
                                            const gateway::Timeouts& timeouts, const SendObserver& on_send,
                                            bool also_sent, bool changed_allowed) {
    const auto row = history.row(id);
    // A failed row, or one left pending by an interrupted run (begin_resend
    // tells which pending rows are that); a sent one only with also_sent.
    if (!row || (row->status == history::SendStatus::sent && !also_sent)) return std::nullopt;
    const history::Entry& e = row->entry;
    const std::string number = utf8::for_log(e.number);
    // Checked as a first send is, on the file that is then sent.
    const auto document = platform::from_utf8(e.document_path);
    const std::string shown = utf8::for_log(e.document_path);
    util::DocumentOpen opened = util::open_document(document);
    if (opened.url && !changed_allowed && document_changed(*row, *opened.url)) {
        std::lock_guard lock(skipped_mutex);
        if (skipped_rows.insert(id).second)
            log::warning("Not resent automatically: the document {} has changed since it was first sent ({}).", shown,
                         utf8::for_log(e.trn_no));
        return std::nullopt;
    }
    if (!history.begin_resend(id, history::Clock::now(), also_sent)) return std::nullopt;
    log::info("Resending to {} ({})…", number, utf8::for_log(e.trn_no));
    SendOutcome outcome;
    try {
        const std::shared_ptr<const configuration::Settings> settings = configuration::settings();
        const auto& [api_key, session, base_url] = settings->gateway;
        if (!opened.url) {
            if (!document_refused(opened, shown)) log::error("Cannot read {}: {}", shown, utf8::for_log(opened.what));
            outcome = refusal(opened, shown, utf8::for_log(platform::to_utf8(document.filename())));
        } else {
            // The data URL is made from the open file as it goes out, as for
            // a first send: a large document is never held whole in memory.
            // To the chat the gateway named for the number at the first send,
            // when it named another.
            const std::string filename = platform::to_utf8(document.filename());
            outcome = sendable_chat_id(e.chat_id) && e.chat_id != chat_id_for(e.number)
                          ? gateway::send_whatsapp_message_to_chat(e.chat_id, e.caption, *opened.url, filename, api_key,
                                                                   session, base_url, timeouts)
                          : gateway::send_whatsapp_message(e.number, e.caption, *opened.url, filename, api_key, session,
                                                           base_url, timeouts);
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
        const auto kind = resend_row(history, row.id, timeouts, on_send, false, false);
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
        if (!stop.stop_requested() && resend_row(history, id, timeouts, on_send, also_sent) == SendOutcome::Kind::sent)
            ++sent;
    return sent;
}

}  // namespace dorvane::dispatch
