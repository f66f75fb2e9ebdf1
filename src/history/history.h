#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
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

// What became of a sent document after the gateway took it, as the gateway
// reports it (WhatsApp's acks): none for a row that was not sent (or was sent
// before delivery was followed); sent until the phone has it; delivered
// (ack 2); read (ack 3 and above); not_delivered (the error ack); not_reported
// when the gateway cannot say.
enum class Delivery { none, sent, delivered, read, not_delivered, not_reported };

// What the window and the export show: "" for none, "Sent ✓", "Delivered ✓✓",
// "Read ✓✓", "Not delivered", "Not reported".
std::string_view delivery_text(Delivery delivery);

// The note of a row whose gateway cannot report acks.
inline constexpr std::string_view kDeliveryNotReported = "delivery not reported by this gateway";

// A number as the gateway last said it is or is not on WhatsApp.
struct NumberCheckEntry {
    bool exists = false;
    std::string chat_id;  // where to send, when the gateway named one
    TimePoint checked{};
    std::string number;  // its digits, for an answer remembered with a row (Entry)
};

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
    // The gateway could not be asked whether the number is on WhatsApp; it
    // was sent to without knowing.
    bool number_unchecked = false;
    // The gateway's new answer about the number, remembered with the row
    // (in the same commit) for cached_number_check.
    std::optional<NumberCheckEntry> number_check;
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
    // Delivery of a sent row and when each step was first seen (failed_at:
    // the error ack).
    Delivery delivery = Delivery::none;
    std::optional<TimePoint> delivered_at, read_at, failed_at;
    bool number_unchecked = false;  // as entry.number_unchecked
    // What the gateway said about the delivery, when it was not an ack (the
    // error ack's name, kDeliveryNotReported).
    std::string delivery_note;
};

// A sent row whose delivery is still followed: what the ack poller needs.
struct AckTarget {
    std::int64_t id = 0;
    std::string number;  // as the drop file gave it
    std::string trn_no;
    std::string chat_id;
    std::string message_id;
    Delivery delivery = Delivery::sent;  // sent or delivered
    TimePoint sent{};                    // the attempt that was sent
    int checks = 0;                      // how often the gateway was asked
};

// One answer of the gateway about a message's ack.
struct AckCheck {
    // The ack (-1 error .. 4 played); none when the gateway did not give
    // one this time (the message not found, no answer).
    std::optional<int> ack;
    std::string note;  // the error ack's name, or why there was no ack
    TimePoint checked{};
    TimePoint next_check{};
};

// Which rows a query selects. An empty text matches every row; otherwise a
// row matches when the text occurs, without regard to ASCII case, in its
// voucher type, TRN_NO, party, amount, number, chat id or document path, in
// the answer of a failed row or in the message id of a sent one.
struct Filter {
    std::string text;
    std::optional<SendStatus> status;
    // Only sent rows whose send is over an hour old and that are neither
    // delivered nor read (those with the error ack included).
    bool undelivered_after_hour = false;
};

// Today's sends as the status line counts them: sent (by their sending
// attempt), delivered (read ones included), read, and not sent (failed).
struct DayCounts {
    std::int64_t sent = 0, delivered = 0, read = 0, not_sent = 0;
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
    // The largest the file grows to; past it a write fails as on a full
    // disk (held back, see History).
    std::int64_t max_bytes = std::int64_t{2} << 30;
};

// One run of the folder watcher as begin_watcher_run records it.
struct WatcherRun {
    std::int64_t id = 0;
    // The last heartbeat of the runs before this one: until then a watcher
    // ran. None in a history without any (one just created).
    std::optional<TimePoint> previous;
};

// The sent-history database. Recording never stands in the way of a send,
// and no database failure ends the program:
// - a file busy past busy_timeout (another program writing), a full disk or
//   an I/O error: the writes are held back in memory, in order, with one
//   line, and written at the next call that finds the file writable again
//   (or at close()); a row recorded meanwhile has a provisional id below 0;
// - a file whose schema is not exactly the history's (a table, trigger or
//   view added or changed), or that is damaged, is moved aside as
//   "history.sqlite3.damaged-YYYYMMDD-HHMMSS" with a WARNING and a new one
//   started, at open or when a write fails because of it;
// - a file that cannot be opened or is read-only: one ERROR line, and the
//   History does nothing from then on.
// Every commit is on the disk when the call returns (synchronous=FULL). Every method may be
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
    // close().
    ~History();
    // Writes what is held back, merges the write-ahead file into the
    // database and closes it; the History does nothing from then on.
    void close();
    History(const History&) = delete;
    History& operator=(const History&) = delete;

    // False once the database could not be opened or written.
    bool enabled() const;
    // How many writes are held back, waiting for the file.
    std::size_t held_back() const;
    const std::filesystem::path& path() const { return path_; }

    // A new row, pending, one attempt, first and last try at entry.when.
    // nullopt when the history is off.
    std::optional<std::int64_t> record_pending(const Entry& entry);

    // Claims a failed row, or an interrupted one (pending, last try longer
    // than in_flight ago: left by a crash), for another attempt: pending
    // again, attempts + 1, last try at now. False when the row is neither
    // (already resent by someone else, being sent, sent, gone), writes are
    // held back or the history is off: the caller does not send then.
    // also_sent claims a sent row as well (the user has asked to send it
    // again: "it never arrived").
    bool begin_resend(std::int64_t id, TimePoint now = Clock::now(), bool also_sent = false,
                      std::chrono::minutes in_flight = std::chrono::minutes(5));

    // Completes the attempt with its outcome, stored as it is given: sent
    // for SendOutcome::Kind::sent, failed with the outcome's kind otherwise.
    void complete(std::int64_t id, const SendOutcome& outcome);

    // A row for a drop file that ends without a request (a document that is
    // not there, a file that does not parse): pending and completed at once.
    // nullopt when the history is off.
    std::optional<std::int64_t> record(const Entry& entry, const SendOutcome& outcome);

    // The document's size and SHA-256 as the send read them, for a row
    // recorded before they were known: written with the row's completion.
    void set_document(std::int64_t id, std::int64_t size, std::string_view sha256);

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

    // Writes the rows matching filter, newest first, as CSV (UTF-8 with a
    // byte-order mark, a header line, RFC 4180 quoting; a cell beginning with
    // "=", "+", "-", "@", a tab or a carriage return gets a leading "'") to
    // file, replacing it as a whole. The columns a person reads come first:
    // date, voucher type and number, party, number, status, reason. Rows are
    // read a few at a time (memory stays the same whatever their number, and
    // a send is not held up); progress, when given, is told rows done and
    // the total after each few.
    using ExportProgress = std::function<void(std::int64_t done, std::int64_t total)>;
    Status export_csv(const std::filesystem::path& file, const Filter& filter = {},
                      const ExportProgress& progress = {});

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

    // ---- delivery
    // Sent rows and their delivery since day_start (see DayCounts).
    DayCounts day_counts(TimePoint day_start, TimePoint now = Clock::now());
    // Sent rows whose send was at or after since and that were still not
    // delivered `after` their send (the error ack included).
    std::int64_t undelivered_count(TimePoint since, std::chrono::hours after, TimePoint now = Clock::now());

    // Sent rows with a message id whose send was at or after since, not yet
    // read nor given up on, whose next check is due at now (a row never
    // checked is due first_wait after its send): newest first, at most limit.
    std::vector<AckTarget> due_for_ack(TimePoint now, TimePoint since, std::chrono::milliseconds first_wait,
                                       std::int64_t limit = 1);
    // Stores what the gateway said about a row's ack: the delivery rises
    // (never falls), the moment of each step is kept from the first time it
    // is seen, and the next check is set (none once read or not delivered).
    // The row's delivery afterwards; nullopt when the row is not followed
    // (gone, resent meanwhile) or the history cannot be written.
    std::optional<Delivery> record_ack(std::int64_t id, const AckCheck& check);
    // Rows sent at or after since that are still only sent: not reported,
    // with note. How many.
    std::int64_t mark_not_reported(TimePoint since, std::string_view note = kDeliveryNotReported);
    // The rows mark_not_reported marked, sent at or after since, followed
    // again (another gateway, another session). How many.
    std::int64_t follow_not_reported(TimePoint since);

    // The number-check cache: the gateway's last answer for number (its
    // digits), when it is younger than max_age at now.
    std::optional<NumberCheckEntry> cached_number_check(std::string_view number, TimePoint now = Clock::now(),
                                                        std::chrono::hours max_age = std::chrono::hours(24));
    void remember_number_check(std::string_view number, const NumberCheckEntry& check);

    // SQLite's integrity check: "ok", or its findings, or the failure.
    Result<std::string> integrity_check();

    // The connection (opaque outside history.cpp).
    struct Db;

private:
    struct Backlog;
    bool open_locked();
    bool move_aside_locked(std::string_view what);
    // After a failed statement: true when a fresh file was started and the
    // statement may be tried again.
    bool recover_locked(int code, std::string_view message, std::string_view doing);
    void read_failed_locked(int code, std::string_view message);
    void disable_locked(std::string_view what);
    int write_front_locked(std::string& message);
    void flush_locked();
    std::int64_t prune_locked(TimePoint cutoff);

    std::filesystem::path path_;
    mutable std::mutex mutex_;
    std::unique_ptr<Options> options_;
    std::unique_ptr<Db> db_;
    std::unique_ptr<Backlog> backlog_;
    std::unordered_map<std::int64_t, std::pair<std::int64_t, std::string>> documents_;  // for set_document
};

// What the window's and the export's Reason says of a completed row's
// outcome: empty for a sent one, else the kind in words and the reason.
std::string outcome_text(const Row& row);

// Closes every History of the process (History::close()): for an orderly
// exit that does not run destructors.
void close_all();

// The start of the local calendar day that holds t.
TimePoint start_of_local_day(TimePoint t);

}  // namespace dorvane::history
