#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/send_outcome.h"

// The sent history: one row per voucher and recipient, written as pending
// before the request and completed after it, so that every voucher is
// accounted for ("did invoice 1234 reach the customer?") and failed sends
// can be resent.
//
// The database is an SQLite file in WAL mode (history.sqlite3 beside
// config.json). A committed row survives the process being killed at any
// point; two processes may open the file at once (a busy writer is waited
// for, up to busy_timeout). What is stored is what the drop file and the
// gateway gave: the caption and the answer, never the API key.
namespace dorvane::history {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

enum class SendStatus { pending, sent, failed };

std::string_view status_name(SendStatus status);  // "pending", "sent", "failed"

// What is known before the request: the voucher, the recipient and the
// document. document_size is -1 and document_sha256 empty when the document
// could not be read.
struct Entry {
    TimePoint when{};
    std::string drop_file;
    std::string voucher_type;
    std::string trn_no;
    std::string party;
    std::string amount;
    std::string number;   // as the drop file gave it
    std::string chat_id;  // the normalised number with the gateway's suffix; empty when refused
    std::string document_path;
    std::int64_t document_size = -1;
    std::string document_sha256;  // lower-case hex
    std::string caption;
};

// A stored row.
struct Row {
    std::int64_t id = 0;
    Entry entry;  // entry.when is the first try
    TimePoint last_try{};
    SendStatus status = SendStatus::pending;
    // What the last attempt came to; nullopt while pending.
    std::optional<SendOutcome::Kind> outcome;
    // The gateway's HTTP status, when it answered.
    std::optional<int> status_code;
    // A sent row's answer (its first 500 characters); a failed row's reason.
    std::string response;
    int attempts = 1;
    std::string message_id;
};

// Which rows a query selects. An empty text matches every row; otherwise a
// row matches when the text occurs, without regard to ASCII case, in its
// voucher type, TRN_NO, party, amount, number, chat id or document path, in
// the answer of a failed row or in the message id of a sent one.
struct Filter {
    std::string text;
    std::optional<SendStatus> status;
};

struct Counts {
    std::int64_t all = 0;  // rows matching the text filter
    std::int64_t sent = 0;
    std::int64_t failed = 0;
    std::int64_t pending = 0;
};

// What the window shows: one page of rows and the counts for the filter's
// text.
struct Page {
    std::vector<Row> rows;
    Counts counts;
};

struct Options {
    // Rows first tried longer ago are removed at open, unless prune_at_open
    // is false (the window's own History leaves that to start-up).
    std::chrono::hours retention{24 * 365};
    bool prune_at_open = true;
    // How long a writer waits for another process's write to end.
    std::chrono::milliseconds busy_timeout{2000};
    // The moment used for pruning at open (a parameter for tests).
    std::optional<TimePoint> now;
    // Run SQLite's quick check at open, so that a file damaged inside is
    // found and replaced at start rather than failing later. It reads the
    // whole file: start-up does it, the window's own History does not.
    bool check_at_open = true;
    // The file whose permissions the database takes (config.json); none
    // keeps the file's own.
    std::optional<std::filesystem::path> rights_from;
};

// One run of the folder watcher as begin_watcher_run records it.
struct WatcherRun {
    std::int64_t id = 0;
    // The last heartbeat of the runs before this one: until then a watcher
    // ran. None in a history without any (one just created).
    std::optional<TimePoint> previous;
};

// The sent-history database. A History that could not be opened, or whose
// file could not be written, has logged one ERROR line and does nothing from
// then on: recording never stands in the way of a send. Every method may be
// called from any thread (calls on one History are serialized); the window
// keeps its own History so that its queries do not hold up a send.
class History final {
public:
    // history.sqlite3 in the given folder.
    static std::filesystem::path file_in(const std::filesystem::path& folder);

    // Opens (creating when missing) the database and removes rows whose
    // first try is older than options.retention. A file that is not a
    // database, or is damaged, is moved aside (".damaged" added to its name)
    // and a new one started. Never throws.
    explicit History(std::filesystem::path file, Options options = {});
    ~History();
    History(const History&) = delete;
    History& operator=(const History&) = delete;

    // False once the database could not be opened or written.
    bool enabled() const;
    const std::filesystem::path& path() const { return path_; }

    // A new row, pending, one attempt, first and last try at entry.when.
    // nullopt when the history is off.
    std::optional<std::int64_t> record_pending(const Entry& entry);

    // Claims a failed row for another attempt: pending again, attempts + 1,
    // last try at now. False when the row is not failed (already resent by
    // someone else, being sent, sent, gone) or the history is off: the
    // caller does not send then. also_sent claims a sent row as well (the
    // user has asked to send it again: "it never arrived").
    bool begin_resend(std::int64_t id, TimePoint now = Clock::now(), bool also_sent = false);

    // Completes the attempt with its outcome, stored as it is given: sent
    // for SendOutcome::Kind::sent, failed with the outcome's kind otherwise.
    void complete(std::int64_t id, const SendOutcome& outcome);

    // A row for a drop file that ends without a request (a document that is
    // not there, a file that does not parse): pending and completed at once.
    // nullopt when the history is off.
    std::optional<std::int64_t> record(const Entry& entry, const SendOutcome& outcome);

    // Failed rows that may be resent without asking: outcome not_taken,
    // first try within `window` before now; in original order.
    std::vector<Row> due_for_resend(TimePoint now, std::chrono::hours window = std::chrono::hours(24));

    // Rows matching filter, newest first, from offset, at most limit.
    std::vector<Row> query(const Filter& filter, std::int64_t offset = 0, std::int64_t limit = 200);
    // Row counts for filter.text, per status (filter.status is not applied).
    Counts counts(const Filter& filter);
    // query() and counts() together, in one pass over the rows for a text.
    Page page(const Filter& filter, std::int64_t offset = 0, std::int64_t limit = 200);
    std::optional<Row> row(std::int64_t id);

    // Rows first tried at or after since that did not end sent: failed
    // rows, and pending rows whose last try is older than in_flight (a send
    // never takes that long, so such a row was left by a crash).
    std::int64_t unsent_since(TimePoint since, TimePoint now = Clock::now(),
                              std::chrono::minutes in_flight = std::chrono::minutes(5));

    // The same refusal that the gateway gave for the latest completed
    // attempts, newest first, until one that was sent or failed otherwise
    // (attempts refused before any request do not count either way): how
    // many and the reason. nullopt when fewer than at_least.
    struct RefusalRun {
        std::int64_t count = 0;
        std::string reason;
    };
    std::optional<RefusalRun> refusal_run(std::int64_t at_least = 2);

    // Writes the rows matching filter, newest first, as CSV (UTF-8, a header
    // line, RFC 4180 quoting) to file, replacing it as a whole.
    Status export_csv(const std::filesystem::path& file, const Filter& filter = {});

    // Removes rows first tried before cutoff; the number removed.
    std::int64_t prune(TimePoint cutoff);

    // Records a run of the folder watcher that begins at now (its first
    // heartbeat); nullopt when the history is off.
    std::optional<WatcherRun> begin_watcher_run(TimePoint now);
    // The run is still going at now.
    void watcher_heartbeat(std::int64_t run, TimePoint now);
    // Whether any row came from this drop file (its path as the rows hold
    // it). False when the history is off.
    bool has_drop_file(std::string_view drop_file);

    // SQLite's integrity check: "ok", or its findings, or the failure.
    Result<std::string> integrity_check();

    // The connection (opaque outside history.cpp).
    struct Db;

private:
    bool open_locked(Options& options);
    void disable_locked(std::string_view what);
    std::int64_t prune_locked(TimePoint cutoff);

    std::filesystem::path path_;
    mutable std::mutex mutex_;
    std::unique_ptr<Db> db_;
};

// What the window's and the export's Reason says of a completed row's
// outcome: empty for a sent one, else the kind in words and the reason.
std::string outcome_text(const Row& row);

// The start of the local calendar day that holds t.
TimePoint start_of_local_day(TimePoint t);

}  // namespace dorvane::history
