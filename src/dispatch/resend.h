#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/send_outcome.h"
#include "dispatch/send_observer.h"
#include "gateway/whatsapp_api.h"
#include "history/history.h"
#include "util/data_url.h"

namespace dorvane::dispatch {

// Sends a failed row of the sent history again, as a new attempt on the same
// row: claims it (a row another thread is resending is left alone), logs
// "Resending to {mobile} ({TRN_NO})…", sends the stored caption with the
// document at the stored path using the settings in force, writes the same
// result line as a first send (log_send_result) and completes the row. The
// kind of the new attempt's outcome, or nullopt when the row was not
// claimed. The send's outcome is told to on_send. also_sent sends a sent row
// again too (the window's Resend, which the user has confirmed).
// The document is opened and checked as for a first send (util::
// open_document); one that is refused completes the row as not sent
// locally. A document whose size or SHA-256 differs from the row's is sent
// only with changed_allowed (the user has confirmed); otherwise the row is
// left as it is, with a WARNING once per run.
// Blocks the calling thread for the request; never throws.
std::optional<SendOutcome::Kind> resend_row(history::History& history, std::int64_t id,
                                            const gateway::Timeouts& timeouts = {}, const SendObserver& on_send = {},
                                            bool also_sent = false, bool changed_allowed = true);

// Whether the document at the row's path is no longer the one recorded
// (size or SHA-256); nullopt when it cannot be opened as a document.
std::optional<bool> document_changed(const history::Row& row);
bool document_changed(const history::Row& row, util::FileDataUrl& media);

// The automatic resend, run by the status worker when it sees the session
// WORKING: the rows due at now (history::History::due_for_resend), in their
// original order. Stops at the first attempt that the gateway certainly did
// not take again: it is not taking anything now, and the next working check
// tries again. The number of rows sent.
int resend_due(history::History& history, history::TimePoint now, const gateway::Timeouts& timeouts = {},
               const SendObserver& on_send = {});

// The window's Resend: the given failed rows (and with also_sent the sent
// ones), in the given order, whatever their class (the user has decided).
// The number of rows sent.
int resend_rows(history::History& history, const std::vector<std::int64_t>& ids, const gateway::Timeouts& timeouts = {},
                const SendObserver& on_send = {}, bool also_sent = false);

}  // namespace dorvane::dispatch
