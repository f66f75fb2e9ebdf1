// The sent history over SQLite: sqlite3.h is included here and nowhere else.
#include "history/history.h"

#include <algorithm>
#include <ctime>
#include <deque>
#include <fstream>
#include <functional>
#include <limits>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

#include "common/log.h"
#include "common/worker.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"

namespace dorvane::history {

namespace {

constexpr int kSchemaVersion = 2;

// The columns from delivery on, added later, are at the end of sends: a
// sent row's delivery as the gateway reports it ('' not followed, sent,
// delivered, read, not_delivered for the error ack, not_reported);
// number_unchecked 1 when the gateway could not be asked whether the number
// is on WhatsApp; ack_checks, ack_checked and ack_due: how often the ack was
// asked for, when last, when next.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS sends (
    id INTEGER PRIMARY KEY,
    first_try INTEGER NOT NULL,
    last_try INTEGER NOT NULL,
    drop_file TEXT NOT NULL DEFAULT '',
    voucher_type TEXT NOT NULL DEFAULT '',
    trn_no TEXT NOT NULL DEFAULT '',
    party TEXT NOT NULL DEFAULT '',
    amount TEXT NOT NULL DEFAULT '',
    number TEXT NOT NULL DEFAULT '',
    chat_id TEXT NOT NULL DEFAULT '',
    document_path TEXT NOT NULL DEFAULT '',
    document_size INTEGER NOT NULL DEFAULT -1,
    document_sha256 TEXT NOT NULL DEFAULT '',
    caption TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'pending',
    -- A failed attempt's outcome as the sender gave it: not_taken,
    -- may_have_reached, refused or not_sent_locally.
    failure TEXT NOT NULL DEFAULT '',
    status_code INTEGER,
    response TEXT NOT NULL DEFAULT '',
    attempts INTEGER NOT NULL DEFAULT 1,
    message_id TEXT NOT NULL DEFAULT '',
    caption_id INTEGER NOT NULL DEFAULT 0,
    delivery TEXT NOT NULL DEFAULT '',
    ack INTEGER,
    delivered_at INTEGER,
    read_at INTEGER,
    failed_at INTEGER,
    number_unchecked INTEGER NOT NULL DEFAULT 0,
    delivery_note TEXT NOT NULL DEFAULT '',
    ack_checks INTEGER NOT NULL DEFAULT 0,
    ack_checked INTEGER,
    ack_due INTEGER
);
-- A voucher's caption, once for all its recipients: sends.caption_id names
-- it (sends.caption is then empty; rows written before have their own).
CREATE TABLE IF NOT EXISTS captions (
    id INTEGER PRIMARY KEY,
    text TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS sends_by_first_try ON sends (first_try);
CREATE INDEX IF NOT EXISTS sends_by_status ON sends (status, first_try);
CREATE INDEX IF NOT EXISTS sends_by_last_try ON sends (last_try);
-- What the text filter reads, kept by triggers: the searchable fields in
-- lower case (with the answer of a failed attempt, or the message id of a
-- sent one), a fraction of a row's size, so that a filter scans a small
-- table.
CREATE TABLE IF NOT EXISTS search (
    id INTEGER PRIMARY KEY,
    status TEXT NOT NULL,
    fields TEXT NOT NULL,
    outcome TEXT NOT NULL
);
CREATE TRIGGER IF NOT EXISTS sends_search_insert AFTER INSERT ON sends BEGIN
    INSERT INTO search (id, status, fields, outcome) VALUES (new.id, new.status,
        lower(new.voucher_type || char(10) || new.trn_no || char(10) || new.party || char(10) || new.amount
              || char(10) || new.number || char(10) || new.chat_id || char(10) || new.document_path),
        '');
END;
CREATE TRIGGER IF NOT EXISTS sends_search_update AFTER UPDATE OF status, response, message_id ON sends BEGIN
    UPDATE search SET status = new.status,
        outcome = lower(CASE new.status WHEN 'failed' THEN new.response ELSE new.message_id END)
        WHERE id = new.id;
END;
CREATE TRIGGER IF NOT EXISTS sends_search_delete AFTER DELETE ON sends BEGIN
    DELETE FROM search WHERE id = old.id;
END;
-- The folder watcher's runs: when each began and its last sign of life, so
-- that a start can tell which drop files were written while none ran.
CREATE TABLE IF NOT EXISTS watcher_runs (
    id INTEGER PRIMARY KEY,
    started INTEGER NOT NULL,
    heartbeat INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS sends_by_drop_file ON sends (drop_file);
-- The rows whose delivery is still followed, by their send.
CREATE INDEX IF NOT EXISTS sends_followed ON sends (last_try) WHERE delivery IN ('sent', 'delivered');
-- What the gateway last said of a number: on WhatsApp or not, and its chat.
CREATE TABLE IF NOT EXISTS number_checks (
    number TEXT PRIMARY KEY,
    on_whatsapp INTEGER NOT NULL,
    chat_id TEXT NOT NULL DEFAULT '',
    checked INTEGER NOT NULL
);
)sql";

constexpr const char* kColumns =
    "id, first_try, last_try, drop_file, voucher_type, trn_no, party, amount, number, chat_id, document_path, "
    "document_size, document_sha256, "
    "CASE WHEN caption_id > 0 THEN (SELECT text FROM captions WHERE captions.id = sends.caption_id) ELSE caption END, "
    "status, failure, status_code, response, attempts, message_id, delivery, delivered_at, read_at, failed_at, "
    "number_unchecked, delivery_note";

// The most bytes each stored text keeps (cut at a character's start): a
// drop file of 1 MiB cannot make rows of that size. The caption's limit is
// WhatsApp's own for a text.
namespace cap {
constexpr std::size_t kPath = 4096;   // drop_file, document_path
constexpr std::size_t kField = 1024;  // voucher_type, trn_no, party, amount, number, chat_id
constexpr std::size_t kCaption = 65536;
constexpr std::size_t kResponse = 4096;
constexpr std::size_t kMessageId = 1024;
}  // namespace cap

std::string_view capped(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t n = max_bytes;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}

// The ids a filter selects, from the search table; ?1 is the lower-case
// text ('' for any), ?2 the status ('' for any).
constexpr const char* kFilterIds =
    "SELECT id FROM search WHERE (?1 = '' OR instr(fields, ?1) > 0 OR instr(outcome, ?1) > 0) "
    "AND (?2 = '' OR status = ?2) ORDER BY id DESC";

// The rows of the "not delivered after an hour" filter, for the same ?1
// (the lower-case text) and ?5 (the latest send that counts).
constexpr const char* kUndelivered =
    "status = 'sent' AND delivery IN ('sent', 'not_delivered') AND last_try <= ?5 AND (?1 = '' OR id IN "
    "(SELECT id FROM search WHERE instr(fields, ?1) > 0 OR instr(outcome, ?1) > 0))";

constexpr std::chrono::hours kUndeliveredAfter{1};

// The gateway's answer about a number (?1 its digits, ?2 on WhatsApp, ?3 the
// chat, ?4 when), replacing the one before.
constexpr const char* kRememberCheck =
    "INSERT INTO number_checks (number, on_whatsapp, chat_id, checked) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT (number) DO UPDATE SET on_whatsapp = excluded.on_whatsapp, chat_id = excluded.chat_id, "
    "checked = excluded.checked";

// Times are stored as whole milliseconds since the epoch, so a time read back can be up to a
// millisecond earlier than the one given. Every comparison in SQL must bind its limit through this
// function to be in the same unit.
std::int64_t to_ms(TimePoint t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
TimePoint from_ms(std::int64_t ms) {
    return TimePoint(std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(ms)));
}

Delivery delivery_from_name(std::string_view name) {
    if (name == "sent") return Delivery::sent;
    if (name == "delivered") return Delivery::delivered;
    if (name == "read") return Delivery::read;
    if (name == "not_delivered") return Delivery::not_delivered;
    if (name == "not_reported") return Delivery::not_reported;
    return Delivery::none;
}

// A name it does not know reads as pending, the same fallback status_name() uses.
SendStatus status_from_name(std::string_view name) {
    if (name == "sent") return SendStatus::sent;
    if (name == "failed") return SendStatus::failed;
    return SendStatus::pending;
}

// The filter's text as the search table holds it (SQLite's lower() changes
// ASCII letters only).
std::string needle(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool damaged(int code) {
    // Extended result codes are switched on at open, and they keep the primary code in the low
    // byte: SQLITE_CORRUPT_INDEX is 779, and 779 & 0xFF gives 11, SQLITE_CORRUPT.
    const int primary = code & 0xFF;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

}  // namespace

// The connection and its prepared statements, kept for the connection's life
// (preparing costs more than running the small statements of a send).
struct History::Db {
    sqlite3* handle = nullptr;
    std::unordered_map<std::string, sqlite3_stmt*> statements;
    // Statements go first, because a connection closed with unfinalized statements lingers until
    // the last of them is finalized. The handle is closed even after a failed open, since SQLite
    // usually hands one out then too.
    ~Db() {
        for (auto& [sql, stmt] : statements) sqlite3_finalize(stmt);
        if (handle) sqlite3_close_v2(handle);
    }
};

namespace {

// One use of a cached prepared statement; reset on destruction.
class Statement {
public:
    Statement(History::Db& db, const std::string& sql) : db_(db.handle) {
        auto it = db.statements.find(sql);
        if (it == db.statements.end()) {
            rc_ = sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
            if (rc_ != SQLITE_OK) return;
            db.statements.emplace(sql, stmt_);
        } else {
            stmt_ = it->second;
        }
    }
    ~Statement() { release(); }
    // Done with the statement: reset for its next use. Called before
    // anything that may close the connection (which finalizes it).
    void release() {
        if (stmt_) {
            sqlite3_reset(stmt_);
            sqlite3_clear_bindings(stmt_);
        }
        stmt_ = nullptr;
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // SQLITE_ROW and SQLITE_DONE are normal outcomes of a step, so after a loop over step() this
    // tells the end of the rows from a failure.
    bool ok() const { return rc_ == SQLITE_OK || rc_ == SQLITE_ROW || rc_ == SQLITE_DONE; }
    int code() const { return rc_; }

    // The first failing bind sets rc_ and the rest of the chain is skipped, so callers check once,
    // after step() or run(). SQLITE_TRANSIENT makes SQLite copy the text at once, which is needed
    // because callers pass temporaries such as the result of needle().
    Statement& bind(int i, std::string_view text) {
        // An empty view may hold no pointer, which SQLite would take for NULL.
        if (ok())
            rc_ = sqlite3_bind_text(stmt_, i, text.empty() ? "" : text.data(), static_cast<int>(text.size()),
                                    SQLITE_TRANSIENT);
        return *this;
    }
    Statement& bind(int i, std::int64_t value) {
        if (ok()) rc_ = sqlite3_bind_int64(stmt_, i, value);
        return *this;
    }
    Statement& bind_null(int i) {
        if (ok()) rc_ = sqlite3_bind_null(stmt_, i);
        return *this;
    }

    // True while a row is there; false at the end or on failure (see ok()).
    bool step() {
        if (!ok()) return false;
        rc_ = sqlite3_step(stmt_);
        return rc_ == SQLITE_ROW;
    }
    bool run() {
        step();
        return done();
    }
    bool done() const { return rc_ == SQLITE_DONE || rc_ == SQLITE_ROW; }

    std::int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }
    bool is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
    std::string text(int col) const {
        // The text is fetched before its byte count, as the first call may convert the value and
        // so change the length. NULL becomes an empty string, and the copy outlives the next step.
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
    }

    std::string message() const { return sqlite3_errmsg(db_); }
    // The failure's description, then release().
    std::string release_message() {
        std::string m = message();
        release();
        return m;
    }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    int rc_ = SQLITE_OK;
};

Row read_row(const Statement& s) {
    Row r;
    r.id = s.integer(0);
    r.entry.when = from_ms(s.integer(1));
    r.last_try = from_ms(s.integer(2));
    r.entry.drop_file = s.text(3);
    r.entry.voucher_type = s.text(4);
    r.entry.trn_no = s.text(5);
    r.entry.party = s.text(6);
    r.entry.amount = s.text(7);
    r.entry.number = s.text(8);
    r.entry.chat_id = s.text(9);
    r.entry.document_path = s.text(10);
    r.entry.document_size = s.integer(11);
    r.entry.document_sha256 = s.text(12);
    r.entry.caption = s.text(13);
    r.status = status_from_name(s.text(14));
    if (r.status == SendStatus::sent)
        r.outcome = SendOutcome::Kind::sent;
    else if (r.status == SendStatus::failed)
        // A failed row always has a kind; one written without (by hand) is
        // taken as the most careful one.
        r.outcome = kind_from_name(s.text(15)).value_or(SendOutcome::Kind::may_have_reached);
    if (!s.is_null(16)) r.status_code = static_cast<int>(s.integer(16));
    r.response = s.text(17);
    r.attempts = static_cast<int>(s.integer(18));
    r.message_id = s.text(19);
    r.delivery = delivery_from_name(s.text(20));
    if (!s.is_null(21)) r.delivered_at = from_ms(s.integer(21));
    if (!s.is_null(22)) r.read_at = from_ms(s.integer(22));
    if (!s.is_null(23)) r.failed_at = from_ms(s.integer(23));
    r.number_unchecked = s.integer(24) != 0;
    r.entry.number_unchecked = r.number_unchecked;
    r.delivery_note = s.text(25);
    return r;
}

std::string csv_cell(std::string_view text) {
    // A cell a spreadsheet would take for a formula (or that one would
    // strip to one) gets a leading quote mark: the values come from drop
    // files and gateway answers.
    std::string value;
    if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) value = "'";
    value.append(text);
    if (value.find_first_of(",\"\r\n") == std::string::npos) return value;
    std::string out = "\"";
    for (char c : value) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string local_time_text(TimePoint t) { return log::format_local_time(t, "%Y-%m-%d %H:%M:%S"); }

}  // namespace

std::string_view delivery_text(Delivery delivery) {
    switch (delivery) {
        case Delivery::none:
            return "";
        case Delivery::sent:
            return "Sent ✓";
        case Delivery::delivered:
            return "Delivered ✓✓";
        case Delivery::read:
            return "Read ✓✓";
        case Delivery::not_delivered:
            return "Not delivered";
        case Delivery::not_reported:
            return "Not reported";
    }
    return "";
}

// These names are stored in the database and spelled out in the SQL of this file, so a renamed one
// would no longer match the rows already written.
std::string_view status_name(SendStatus status) {
    switch (status) {
        case SendStatus::pending:
            return "pending";
        case SendStatus::sent:
            return "sent";
        case SendStatus::failed:
            return "failed";
    }
    return "pending";
}

std::filesystem::path History::file_in(const std::filesystem::path& folder) { return folder / "history.sqlite3"; }

namespace {

// Every open History, so that an orderly exit can close them all (the
// process ends without running destructors).
std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}
std::vector<History*>& registry() {
    static std::vector<History*> all;
    return all;
}

enum class Trouble {
    none,
    passing,  // busy, locked, full, an I/O error: the write is held back and tried again
    foreign,  // the schema may not be the history's (a trigger refused the write, a table is gone)
    damaged,  // not a database, or damaged inside
    lasting,  // read-only, cannot be opened: the history is turned off
};

Trouble trouble_of(int code) {
    switch (code & 0xFF) {
        case SQLITE_OK:
        case SQLITE_ROW:
        case SQLITE_DONE:
            return Trouble::none;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_FULL:
        case SQLITE_IOERR:
        case SQLITE_NOMEM:
        case SQLITE_PROTOCOL:
        case SQLITE_INTERRUPT:
            return Trouble::passing;
        case SQLITE_NOTADB:
        case SQLITE_CORRUPT:
            return Trouble::damaged;
        case SQLITE_READONLY:
        case SQLITE_CANTOPEN:
        case SQLITE_PERM:
        case SQLITE_AUTH:
            return Trouble::lasting;
        default:
            return Trouble::foreign;
    }
}

// The schema of a connection as comparable lines, sorted: one per table,
// index, trigger and view (SQLite's own objects left out), tables by their
// columns, the others by their text. A column added with ALTER TABLE at the
// end of a table compares equal to the same column at the end of its
// CREATE TABLE.
std::optional<std::vector<std::string>> schema_of(sqlite3* db) {
    std::vector<std::string> lines;
    sqlite3_stmt* objects = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT type, name, tbl_name, COALESCE(sql, '') FROM sqlite_schema "
                           "WHERE name NOT LIKE 'sqlite\\_%' ESCAPE '\\'",
                           -1, &objects, nullptr) != SQLITE_OK)
        return std::nullopt;
    auto column = [](sqlite3_stmt* s, int i) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
        return p ? std::string(p) : std::string("NULL");
    };
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(objects)) == SQLITE_ROW) {
        const std::string type = column(objects, 0);
        std::string line = type + '\n' + column(objects, 1) + '\n' + column(objects, 2) + '\n';
        if (type == "table") {
            sqlite3_stmt* columns = nullptr;
            if (sqlite3_prepare_v2(db,
                                   "SELECT name, type, \"notnull\", dflt_value, pk, hidden "
                                   "FROM pragma_table_xinfo(?1) ORDER BY cid",
                                   -1, &columns, nullptr) != SQLITE_OK) {
                sqlite3_finalize(objects);
                return std::nullopt;
            }
            sqlite3_bind_text(columns, 1, column(objects, 1).c_str(), -1, SQLITE_TRANSIENT);
            while (sqlite3_step(columns) == SQLITE_ROW)
                for (int i = 0; i < 6; ++i) line += column(columns, i) + (i == 5 ? '\n' : '|');
            sqlite3_finalize(columns);
        } else {
            line += column(objects, 3);
        }
        lines.push_back(std::move(line));
    }
    sqlite3_finalize(objects);
    if (rc != SQLITE_DONE) return std::nullopt;
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The history's schema as schema_of() gives it: kSchema run in memory.
const std::vector<std::string>& expected_schema() {
    static const std::vector<std::string> expected = [] {
        sqlite3* db = nullptr;
        std::vector<std::string> lines;
        if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr) == SQLITE_OK &&
            sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) == SQLITE_OK)
            lines = schema_of(db).value_or(std::vector<std::string>{});
        sqlite3_close_v2(db);
        return lines;
    }();
    return expected;
}

// The columns of a table, in order, as "name|type|notnull|default|pk|hidden"
// lines plus each column's definition for ALTER TABLE.
struct Column {
    std::string line, definition;
};
std::vector<Column> columns_of(sqlite3* db, const std::string& table) {
    std::vector<Column> out;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT name, type, \"notnull\", dflt_value, pk, hidden FROM pragma_table_xinfo(?1) "
                           "ORDER BY cid",
                           -1, &s, nullptr) != SQLITE_OK)
        return out;
    sqlite3_bind_text(s, 1, table.c_str(), -1, SQLITE_TRANSIENT);
    auto column = [&](int i) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
        return p ? std::string(p) : std::string();
    };
    while (sqlite3_step(s) == SQLITE_ROW) {
        Column c;
        c.line = column(0) + '|' + column(1) + '|' + column(2) + '|' + column(3) + '|' + column(4) + '|' + column(5);
        c.definition = fmt::format("\"{}\" {}{}{}", column(0), column(1), sqlite3_column_int(s, 2) ? " NOT NULL" : "",
                                   sqlite3_column_type(s, 3) == SQLITE_NULL ? "" : " DEFAULT " + column(3));
        out.push_back(std::move(c));
    }
    sqlite3_finalize(s);
    return out;
}

// ALTER TABLE statements that add the columns the history's tables have at
// their end and the file's tables lack (a file from before they were
// added). A table whose columns are not a beginning of the history's is left
// for the schema comparison to find.
std::string missing_columns(sqlite3* file) {
    sqlite3* memory = nullptr;
    std::string statements;
    if (sqlite3_open_v2(":memory:", &memory, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr) == SQLITE_OK &&
        sqlite3_exec(memory, kSchema, nullptr, nullptr, nullptr) == SQLITE_OK) {
        for (const char* table : {"sends", "search", "captions"}) {
            const auto want = columns_of(memory, table);
            const auto have = columns_of(file, table);
            if (have.empty() || have.size() >= want.size()) continue;
            bool prefix = true;
            for (std::size_t i = 0; i < have.size(); ++i) prefix = prefix && have[i].line == want[i].line;
            if (!prefix) continue;
            for (std::size_t i = have.size(); i < want.size(); ++i)
                statements += fmt::format("ALTER TABLE {} ADD COLUMN {};", table, want[i].definition);
        }
    }
    sqlite3_close_v2(memory);
    return statements;
}

std::string aside_stamp() { return log::format_local_time(Clock::now(), "%Y%m%d-%H%M%S"); }

}  // namespace

// Writes that could not be made yet (the file busy, the disk full), in their
// order. A row recorded meanwhile has a provisional id (below zero) until
// its insert is written.
struct History::Backlog {
    struct Write {
        std::int64_t id = 0;          // the row (or watcher run); provisional for an insert
        std::optional<Entry> insert;  // a new row; otherwise a completion (or a run's write)
        std::string status, failure, response, message_id;
        std::optional<int> status_code;
        std::int64_t document_size = -1;
        std::string document_sha256;  // empty: the row's stays
        // A watcher run begun at this time (id provisional), or a heartbeat
        // of run id.
        std::optional<TimePoint> run_started, heartbeat;
    };
    std::deque<Write> writes;
    std::unordered_map<std::int64_t, std::int64_t> row_ids;  // provisional id -> row id
    std::unordered_map<std::int64_t, std::int64_t> run_ids;  // provisional id -> watcher run id
    std::int64_t next_provisional = -1;
    bool held = false;  // a line has told that writes are held back
    // The highest row id written, and the highest of a file set aside: the
    // rows of a new file start above it, so that a completion for a row of
    // the old one never lands on a row of the new one.
    std::int64_t highest_id = 0;
    std::int64_t set_aside_ids = 0;
    // The caption written last, and its row (the file's: reset with it).
    std::optional<std::int64_t> caption_id;
    std::string caption_text;
};

History::History(std::filesystem::path file, Options options)
    : path_(std::move(file)), options_(std::make_unique<Options>(options)), backlog_(std::make_unique<Backlog>()) {
    {
        std::lock_guard lock(registry_mutex());
        registry().push_back(this);
    }
    std::lock_guard lock(mutex_);
    try {
        if (!open_locked()) return;
        if (options.prune_at_open) {
            const TimePoint now = options.now.value_or(Clock::now());
            prune_locked(now - options.retention);
            // Answers about numbers older than any use.
            if (db_) {
                Statement s(*db_, "DELETE FROM number_checks WHERE checked < ?1");
                s.bind(1, to_ms(now - std::chrono::hours(48)));
                (void)s.run();
            }
        }
    } catch (const std::exception& e) {
        disable_locked(e.what());
    }
}

History::~History() {
    {
        std::lock_guard lock(registry_mutex());
        std::erase(registry(), this);
    }
    close();
}

void History::close() {
    std::lock_guard lock(mutex_);
    if (!db_) return;
    if (!backlog_->writes.empty()) {
        // The last chance for what was held back: wait the full time.
        sqlite3_busy_timeout(db_->handle, static_cast<int>(options_->busy_timeout.count()));
        backlog_->held = false;
        flush_locked();
        if (db_ && !backlog_->writes.empty())
            log::error("Sent history: {} records could not be written to {} before closing.", backlog_->writes.size(),
                       platform::to_utf8(path_));
    }
    if (!db_) return;
    for (auto& [sql, stmt] : db_->statements) sqlite3_finalize(stmt);
    db_->statements.clear();
    // Merges the write-ahead file into the database, so that the file alone
    // holds every row (closing the last connection does the same and
    // removes it).
    sqlite3_wal_checkpoint_v2(db_->handle, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    db_.reset();
}

void close_all() {
    std::lock_guard lock(registry_mutex());
    for (History* h : registry()) h->close();
}

bool History::open_locked() {
    std::error_code ec;
    if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path(), ec);

    // Returns the SQLite code of the first step that failed, SQLITE_OK when
    // the database is ready; SQLITE_SCHEMA when the file holds objects that
    // are not the history's.
    auto attempt = [&](std::string& what) -> int {
        db_ = std::make_unique<Db>();
        backlog_->caption_id.reset();
        int rc = sqlite3_open_v2(platform::to_utf8(path_).c_str(), &db_->handle,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc != SQLITE_OK) {
            what = fmt::format("cannot open {}: {}", platform::to_utf8(path_),
                               db_->handle ? sqlite3_errmsg(db_->handle) : sqlite3_errstr(rc));
            return rc;
        }
        sqlite3_extended_result_codes(db_->handle, 1);
        sqlite3_busy_timeout(db_->handle, static_cast<int>(options_->busy_timeout.count()));
        // synchronous=FULL: in WAL mode every commit is on the disk before
        // it returns, so a committed row survives a power cut.
        const std::string setup = fmt::format(
            "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA mmap_size=268435456; "
            "PRAGMA cache_size=-16384; PRAGMA max_page_count={};",
            std::max<std::int64_t>(1, options_->max_bytes / 4096));
        char* message = nullptr;
        rc = sqlite3_exec(db_->handle, setup.c_str(), nullptr, nullptr, &message);
        auto failed = [&](const char* step) {
            what = fmt::format("cannot {} {}: {}", step, platform::to_utf8(path_),
                               message ? message : sqlite3_errmsg(db_->handle));
            sqlite3_free(message);
            message = nullptr;
            return rc;
        };
        if (rc != SQLITE_OK) return failed("prepare");
        // A file that already holds the history's schema needs no write
        // here, so another program's write lock does not hold up the start.
        auto schema = schema_of(db_->handle);
        if (!schema) {
            rc = sqlite3_errcode(db_->handle);
            return failed("read");
        }
        if (*schema != expected_schema()) {
            // New, or older: the columns that a table lacks at its end are
            // added (first: an index may name them), and the schema's
            // statements create the tables, indexes and triggers that are
            // missing.
            rc = sqlite3_exec(db_->handle,
                              fmt::format("BEGIN IMMEDIATE; {} {} PRAGMA user_version={}; COMMIT;",
                                          missing_columns(db_->handle), kSchema, kSchemaVersion)
                                  .c_str(),
                              nullptr, nullptr, &message);
            if (rc != SQLITE_OK) {
                sqlite3_exec(db_->handle, "ROLLBACK", nullptr, nullptr, nullptr);
                return failed("prepare");
            }
            schema = schema_of(db_->handle);
            if (!schema) {
                rc = sqlite3_errcode(db_->handle);
                return failed("read");
            }
            if (*schema != expected_schema()) {
                what = fmt::format("{} holds tables, triggers or views that are not the sent history's",
                                   platform::to_utf8(path_));
                return SQLITE_SCHEMA;
            }
        }
        if (!options_->check_at_open) return SQLITE_OK;
        Statement check(*db_, "PRAGMA quick_check(1)");
        if (check.step() && check.text(0) != "ok") {
            what = fmt::format("{} is damaged: {}", platform::to_utf8(path_), check.text(0));
            return SQLITE_CORRUPT;
        }
        if (!check.ok()) {
            what = fmt::format("cannot check {}: {}", platform::to_utf8(path_), check.message());
            return check.code();
        }
        return SQLITE_OK;
    };

    std::string what;
    int rc = attempt(what);
    // Two processes that make a new database at the same moment can meet
    // while one of them switches it to WAL, which SQLite reports as busy
    // without waiting; that passes in a moment.
    for (int retry = 1; retry <= 5 && ((rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED); ++retry) {
        db_.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(25 * retry));
        rc = attempt(what);
    }
    if (damaged(rc) || rc == SQLITE_SCHEMA) {
        if (!move_aside_locked(what)) return false;
        rc = attempt(what);
    }
    if (rc != SQLITE_OK) {
        disable_locked(what);
        return false;
    }

    if (options_->rights_from && std::filesystem::exists(*options_->rights_from, ec)) {
        using std::filesystem::perms;
        const perms p = std::filesystem::status(*options_->rights_from, ec).permissions();
        if (!ec) {
            const perms rw = p & (perms::owner_read | perms::owner_write | perms::group_read | perms::group_write |
                                  perms::others_read | perms::others_write);
            for (const char* suffix : {"", "-wal", "-shm"}) {
                auto file = path_;
                file += suffix;
                std::error_code ignored;
                if (std::filesystem::exists(file, ignored))
                    std::filesystem::permissions(file, rw, std::filesystem::perm_options::replace, ignored);
            }
        }
    }
    return true;
}

bool History::move_aside_locked(std::string_view what) {
    if (db_ && db_->handle) {
        sqlite3_stmt* top = nullptr;
        if (sqlite3_prepare_v2(db_->handle, "SELECT MAX(id) FROM sends", -1, &top, nullptr) == SQLITE_OK &&
            sqlite3_step(top) == SQLITE_ROW)
            backlog_->highest_id = std::max<std::int64_t>(backlog_->highest_id, sqlite3_column_int64(top, 0));
        sqlite3_finalize(top);
    }
    backlog_->set_aside_ids = std::max(backlog_->set_aside_ids, backlog_->highest_id);
    // Keep the file for whoever wants to look at it, and go on with a new
    // one: a history that starts afresh serves better than none at all.
    // Closing the connection first merges its write-ahead file into it.
    db_.reset();
    std::error_code ec;
    auto aside = path_;
    aside += ".damaged-" + aside_stamp();
    for (int n = 2; std::filesystem::exists(aside, ec); ++n) {
        aside = path_;
        aside += fmt::format(".damaged-{}-{}", aside_stamp(), n);
    }
    std::filesystem::rename(path_, aside, ec);
    if (ec) {
        disable_locked(fmt::format("{}; cannot move it aside: {}", what, ec.message()));
        return false;
    }
    for (const char* suffix : {"-wal", "-shm"}) {
        auto side = path_;
        side += suffix;
        std::filesystem::remove(side, ec);
    }
    log::warning("Sent history: {}; moved it to {} and started a new one.", what, platform::to_utf8(aside));
    return true;
}

bool History::recover_locked(int code, std::string_view message, std::string_view doing) {
    const std::string what = fmt::format("cannot {} {}: {}", doing, platform::to_utf8(path_), message);
    switch (trouble_of(code)) {
        case Trouble::none:
        case Trouble::passing:
            return false;
        case Trouble::foreign: {
            // A write refused by something the history did not define (a
            // trigger, a changed table): a file that is not exactly the
            // history's is replaced by a fresh one.
            const auto schema = schema_of(db_->handle);
            if (schema && *schema == expected_schema()) break;
            return move_aside_locked(what) && open_locked();
        }
        case Trouble::damaged:
            return move_aside_locked(what) && open_locked();
        case Trouble::lasting:
            break;
    }
    disable_locked(what);
    return false;
}

void History::read_failed_locked(int code, std::string_view message) { recover_locked(code, message, "read"); }

// Final for this object: nothing opens the database again, and the null db_ is what the other
// methods test for before they do any work. The caller holds mutex_.
void History::disable_locked(std::string_view what) {
    std::string detail(what);
    if (db_ && db_->handle && detail.empty()) detail = sqlite3_errmsg(db_->handle);
    db_.reset();
    log::error("Sent history unavailable, vouchers are sent without it: {}", detail);
}

bool History::enabled() const {
    std::lock_guard lock(mutex_);
    return db_ != nullptr;
}

std::size_t History::held_back() const {
    std::lock_guard lock(mutex_);
    return backlog_->writes.size();
}

int History::write_front_locked(std::string& message) {
    Backlog::Write& w = backlog_->writes.front();
    int rc = SQLITE_OK;
    if (w.run_started) {
        {
            Statement s(*db_, "INSERT INTO watcher_runs (started, heartbeat) VALUES (?1, ?1)");
            s.bind(1, to_ms(*w.run_started));
            if (!s.run()) {
                rc = s.code();
                message = s.release_message();
                return rc;
            }
        }
        const std::int64_t run = sqlite3_last_insert_rowid(db_->handle);
        backlog_->run_ids[w.id] = run;
        // The newest runs are all that is ever asked for; what is left
        // goes at the next run.
        Statement old(*db_, "DELETE FROM watcher_runs WHERE id <= ?1");
        old.bind(1, run - 16);
        (void)old.run();
        return SQLITE_DONE;
    }
    if (w.heartbeat) {
        std::int64_t run = w.id;
        if (run < 0) {
            const auto it = backlog_->run_ids.find(run);
            if (it == backlog_->run_ids.end()) return SQLITE_DONE;  // its run was lost with a turned-off history
            run = it->second;
        }
        Statement s(*db_, "UPDATE watcher_runs SET heartbeat = MAX(heartbeat, ?2) WHERE id = ?1");
        s.bind(1, run).bind(2, to_ms(*w.heartbeat));
        s.run();
        rc = s.code();
        if (!s.done()) message = s.release_message();
        return rc;
    }
    if (w.insert) {
        const Entry& e = *w.insert;
        const std::string_view caption = capped(e.caption, cap::kCaption);
        // The recipients of one voucher share its caption's row; a new
        // caption is written in one transaction with its first row (one
        // commit, one flush to the disk).
        const bool new_caption = !backlog_->caption_id || backlog_->caption_text != caption;
        // The gateway's answer about the number goes in the row's commit.
        const bool remember = e.number_check && !e.number_check->number.empty();
        const bool transaction = new_caption || remember;
        auto fail = [&](int code, std::string text) {
            if (transaction) sqlite3_exec(db_->handle, "ROLLBACK", nullptr, nullptr, nullptr);
            if (new_caption) backlog_->caption_id.reset();
            message = std::move(text);
            return code;
        };
        if (transaction) {
            rc = sqlite3_exec(db_->handle, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
            if (rc != SQLITE_OK) {
                message = sqlite3_errmsg(db_->handle);
                return rc;
            }
        }
        if (new_caption) {
            Statement c(*db_, "INSERT INTO captions (text) VALUES (?1)");
            c.bind(1, caption);
            if (!c.run()) {
                const int code = c.code();
                return fail(code, c.release_message());
            }
            backlog_->caption_id = sqlite3_last_insert_rowid(db_->handle);
            backlog_->caption_text.assign(caption);
        }
        std::int64_t row_id = 0;
        {
            Statement s(*db_,
                        "INSERT INTO sends (first_try, last_try, drop_file, voucher_type, trn_no, party, amount, "
                        "number, chat_id, document_path, document_size, document_sha256, caption_id, id, "
                        "number_unchecked) "
                        "VALUES (?1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
                        "CASE WHEN ?13 > COALESCE((SELECT MAX(id) FROM sends), 0) THEN ?13 END, ?14)");
            s.bind(1, to_ms(e.when))
                .bind(2, capped(e.drop_file, cap::kPath))
                .bind(3, capped(e.voucher_type, cap::kField))
                .bind(4, capped(e.trn_no, cap::kField))
                .bind(5, capped(e.party, cap::kField))
                .bind(6, capped(e.amount, cap::kField))
                .bind(7, capped(e.number, cap::kField))
                .bind(8, capped(e.chat_id, cap::kField))
                .bind(9, capped(e.document_path, cap::kPath))
                .bind(10, e.document_size)
                .bind(11, capped(e.document_sha256, 64))
                .bind(12, *backlog_->caption_id)
                .bind(13, backlog_->set_aside_ids + 1)
                .bind(14, static_cast<std::int64_t>(e.number_unchecked ? 1 : 0));
            if (!s.run()) {
                const int code = s.code();
                return fail(code, s.release_message());
            }
            row_id = sqlite3_last_insert_rowid(db_->handle);
        }
        if (remember) {
            const NumberCheckEntry& check = *e.number_check;
            Statement s(*db_, kRememberCheck);
            s.bind(1, capped(check.number, cap::kField))
                .bind(2, static_cast<std::int64_t>(check.exists ? 1 : 0))
                .bind(3, capped(check.chat_id, cap::kField))
                .bind(4, to_ms(check.checked));
            if (!s.run()) {
                const int code = s.code();
                return fail(code, s.release_message());
            }
        }
        if (transaction) {
            rc = sqlite3_exec(db_->handle, "COMMIT", nullptr, nullptr, nullptr);
            if (rc != SQLITE_OK) return fail(rc, sqlite3_errmsg(db_->handle));
        }
        backlog_->row_ids[w.id] = row_id;
        backlog_->highest_id = std::max(backlog_->highest_id, row_id);
        rc = SQLITE_DONE;
    } else {
        std::int64_t id = w.id;
        if (id < 0) {
            const auto it = backlog_->row_ids.find(id);
            if (it == backlog_->row_ids.end()) return SQLITE_DONE;  // its insert was lost with a turned-off history
            id = it->second;
        }
        // A row of a file that was set aside since: not this file's.
        if (id <= backlog_->set_aside_ids) {
            if (w.id < 0) backlog_->row_ids.erase(w.id);
            return SQLITE_DONE;
        }
        Statement s(*db_,
                    "UPDATE sends SET status = ?2, failure = ?3, status_code = ?4, response = ?5, message_id = ?6, "
                    "document_size = CASE WHEN ?8 = '' THEN document_size ELSE ?7 END, "
                    "document_sha256 = CASE WHEN ?8 = '' THEN document_sha256 ELSE ?8 END, "
                    // Each attempt's delivery is followed afresh.
                    "delivery = CASE WHEN ?2 = 'sent' THEN 'sent' ELSE '' END, ack = NULL, delivered_at = NULL, "
                    "read_at = NULL, failed_at = NULL, delivery_note = '', ack_checks = 0, ack_checked = NULL, "
                    "ack_due = NULL WHERE id = ?1");
        s.bind(1, id)
            .bind(2, w.status)
            .bind(3, w.failure)
            .bind(5, capped(w.response, cap::kResponse))
            .bind(6, capped(w.message_id, cap::kMessageId))
            .bind(7, w.document_size)
            .bind(8, w.document_sha256);
        if (w.status_code)
            s.bind(4, static_cast<std::int64_t>(*w.status_code));
        else
            s.bind_null(4);
        s.run();
        rc = s.code();
        if (!s.done())
            message = s.release_message();
        else if (w.id < 0)
            backlog_->row_ids.erase(w.id);
    }
    return rc;
}

void History::flush_locked() {
    bool restarted = false;
    while (db_ && !backlog_->writes.empty()) {
        std::string message;
        const int rc = write_front_locked(message);
        if (trouble_of(rc) == Trouble::none) {
            backlog_->writes.pop_front();
            continue;
        }
        if (trouble_of(rc) == Trouble::passing) {
            if (!backlog_->held) {
                backlog_->held = true;
                const auto line =
                    fmt::format("Sent history: cannot write to {}: {}; its records are kept until it can be written.",
                                platform::to_utf8(path_), message);
                if ((rc & 0xFF) == SQLITE_FULL)
                    log::error("{}", line);
                else
                    log::warning("{}", line);
                // Meanwhile each send tries once without waiting.
                sqlite3_busy_timeout(db_->handle, 0);
            }
            return;
        }
        // One fresh start per flush: a fault that follows the new file too
        // turns the history off.
        if (restarted || !recover_locked(rc, message, "write to")) {
            if (db_) disable_locked(fmt::format("cannot write to {}: {}", platform::to_utf8(path_), message));
            return;
        }
        restarted = true;
    }
    if (db_ && backlog_->held) {
        backlog_->held = false;
        sqlite3_busy_timeout(db_->handle, static_cast<int>(options_->busy_timeout.count()));
        log::info("Sent history: writing to {} again.", platform::to_utf8(path_));
    }
}

std::optional<std::int64_t> History::record_pending(const Entry& e) {
    std::lock_guard lock(mutex_);
    if (!db_) return std::nullopt;
    const std::int64_t provisional = backlog_->next_provisional--;
    Backlog::Write w;
    w.id = provisional;
    w.insert = e;
    backlog_->writes.push_back(std::move(w));
    flush_locked();
    if (!db_) return std::nullopt;
    const auto it = backlog_->row_ids.find(provisional);
    if (it == backlog_->row_ids.end()) return provisional;
    const std::int64_t id = it->second;
    backlog_->row_ids.erase(it);
    return id;
}

bool History::begin_resend(std::int64_t id, TimePoint now, bool also_sent, std::chrono::minutes in_flight) {
    std::lock_guard lock(mutex_);
    if (!db_) return false;
    flush_locked();
    // A claim needs the file now: with writes held back it waits. A row of
    // a file set aside since is not there.
    if (!db_ || !backlog_->writes.empty() || id <= backlog_->set_aside_ids) return false;
    int rc = SQLITE_OK;
    std::string message;
    {
        Statement s(*db_,
                    "UPDATE sends SET status = 'pending', attempts = attempts + 1, last_try = ?2 "
                    "WHERE id = ?1 AND (status = 'failed' OR (status = 'pending' AND last_try < ?3) "
                    "OR (?4 AND status = 'sent'))");
        s.bind(1, id)
            .bind(2, to_ms(now))
            .bind(3, to_ms(now - in_flight))
            .bind(4, static_cast<std::int64_t>(also_sent ? 1 : 0));
        if (s.run()) return sqlite3_changes(db_->handle) == 1;
        rc = s.code();
        message = s.message();
    }
    if (trouble_of(rc) != Trouble::passing) recover_locked(rc, message, "write to");
    return false;
}

void History::complete(std::int64_t id, const SendOutcome& outcome) {
    const bool sent = outcome.ok();
    std::lock_guard lock(mutex_);
    if (!db_) return;
    Backlog::Write w;
    w.id = id;
    w.status = sent ? "sent" : "failed";
    // The outcome's kind as it is given; a sent row has none.
    w.failure = sent ? std::string() : std::string(kind_name(outcome.kind));
    w.status_code = outcome.status;
    w.response = sent ? outcome.answer : outcome.reason;
    w.message_id = sent ? outcome.message_id : std::string();
    if (const auto it = documents_.find(id); it != documents_.end()) {
        w.document_size = it->second.first;
        w.document_sha256 = std::move(it->second.second);
        documents_.erase(it);
    }
    backlog_->writes.push_back(std::move(w));
    flush_locked();
}

void History::set_document(std::int64_t id, std::int64_t size, std::string_view sha256) {
    std::lock_guard lock(mutex_);
    if (db_ && !sha256.empty()) documents_[id] = {size, std::string(sha256)};
}

std::optional<std::int64_t> History::record(const Entry& entry, const SendOutcome& outcome) {
    const auto id = record_pending(entry);
    if (id) complete(*id, outcome);
    return id;
}

std::optional<History::RefusalRun> History::refusal_run(std::int64_t at_least) {
    std::lock_guard lock(mutex_);
    if (!db_) return std::nullopt;
    flush_locked();
    if (!db_) return std::nullopt;
    // The newest completed attempts; a run longer than this is shown as
    // this long, which says enough.
    Statement s(*db_,
                "SELECT status, failure, response, status_code IS NULL FROM sends WHERE status != 'pending' "
                "ORDER BY last_try DESC, id DESC LIMIT 1000");
    RefusalRun run;
    while (s.step()) {
        const std::string failure = s.text(1);
        if (failure == kind_name(SendOutcome::Kind::not_sent_locally)) continue;
        // A refusal without a status is the number check's (not on
        // WhatsApp): no document was sent, so it does not count either.
        if (failure == kind_name(SendOutcome::Kind::refused) && s.integer(3) != 0) continue;
        if (s.text(0) != "failed" || failure != kind_name(SendOutcome::Kind::refused)) break;
        std::string reason = s.text(2);
        if (run.count == 0)
            run.reason = std::move(reason);
        else if (reason != run.reason)
            break;
        ++run.count;
    }
    if (!s.ok()) {
        const int code = s.code();
        read_failed_locked(code, s.release_message());
        return std::nullopt;
    }
    if (run.count < at_least) return std::nullopt;
    return run;
}

std::vector<Row> History::due_for_resend(TimePoint now, std::chrono::hours window) {
    std::vector<Row> rows;
    std::lock_guard lock(mutex_);
    if (!db_) return rows;
    flush_locked();
    if (!db_) return rows;
    const std::string sql = fmt::format(
        "SELECT {} FROM sends WHERE status = 'failed' AND failure = 'not_taken' AND first_try >= ?1 "
        "AND first_try <= ?2 ORDER BY id",
        kColumns);
    Statement s(*db_, sql);
    s.bind(1, to_ms(now - window)).bind(2, to_ms(now));
    while (s.step()) rows.push_back(read_row(s));
    if (!s.ok()) read_failed_locked(s.code(), s.release_message());
    return rows;
}

std::vector<Row> History::query(const Filter& filter, std::int64_t offset, std::int64_t limit) {
    std::vector<Row> rows;
    std::lock_guard lock(mutex_);
    if (!db_) return rows;
    if (filter.undelivered_after_hour) {
        const std::string sql =
            fmt::format("SELECT {} FROM sends WHERE {} ORDER BY id DESC LIMIT ?3 OFFSET ?4", kColumns, kUndelivered);
        Statement s(*db_, sql);
        s.bind(1, needle(filter.text)).bind(3, limit).bind(4, offset).bind(5, to_ms(Clock::now() - kUndeliveredAfter));
        while (s.step()) rows.push_back(read_row(s));
        if (!s.ok()) read_failed_locked(s.code(), s.release_message());
        return rows;
    }
    const bool any = filter.text.empty() && !filter.status;
    // Without a filter the rows come newest first straight from the table;
    // a filter picks the ids from the small search table first.
    const std::string sql =
        any ? fmt::format("SELECT {} FROM sends ORDER BY id DESC LIMIT ?3 OFFSET ?4", kColumns)
            : fmt::format("SELECT {} FROM sends WHERE id IN ({} LIMIT ?3 OFFSET ?4) ORDER BY id DESC", kColumns,
                          kFilterIds);
    Statement s(*db_, sql);
    if (!any) s.bind(1, needle(filter.text)).bind(2, filter.status ? status_name(*filter.status) : std::string_view());
    s.bind(3, limit).bind(4, offset);
    while (s.step()) rows.push_back(read_row(s));
    if (!s.ok()) read_failed_locked(s.code(), s.release_message());
    return rows;
}

Counts History::counts(const Filter& filter) {
    Counts c;
    std::lock_guard lock(mutex_);
    if (!db_) return c;
    // Without text the status index answers; with text one pass over the
    // search table.
    Statement s(*db_, filter.text.empty() ? "SELECT COUNT(*), TOTAL(status = 'sent'), TOTAL(status = 'failed'), "
                                            "TOTAL(status = 'pending') FROM sends"
                                          : "SELECT COUNT(*), TOTAL(status = 'sent'), TOTAL(status = 'failed'), "
                                            "TOTAL(status = 'pending') FROM search "
                                            "WHERE instr(fields, ?1) > 0 OR instr(outcome, ?1) > 0");
    if (!filter.text.empty()) s.bind(1, needle(filter.text));
    if (s.step()) {
        c.all = s.integer(0);
        c.sent = s.integer(1);
        c.failed = s.integer(2);
        c.pending = s.integer(3);
    }
    if (!s.ok()) read_failed_locked(s.code(), s.release_message());
    return c;
}

Page History::page(const Filter& filter, std::int64_t offset, std::int64_t limit) {
    if (filter.text.empty() || filter.undelivered_after_hour) return Page{query(filter, offset, limit), counts(filter)};
    Page page;
    std::vector<std::int64_t> ids;
    {
        std::lock_guard lock(mutex_);
        if (!db_) return page;
        // One pass over the search table gives both the counts and the ids
        // of the page.
        Statement s(*db_,
                    "SELECT id, status FROM search WHERE instr(fields, ?1) > 0 OR instr(outcome, ?1) > 0 "
                    "ORDER BY id DESC");
        s.bind(1, needle(filter.text));
        const std::string_view wanted = filter.status ? status_name(*filter.status) : std::string_view();
        std::int64_t position = 0;
        while (s.step()) {
            const std::string status = s.text(1);
            ++page.counts.all;
            if (status == "sent")
                ++page.counts.sent;
            else if (status == "failed")
                ++page.counts.failed;
            else
                ++page.counts.pending;
            if (!wanted.empty() && status != wanted) continue;
            if (position >= offset && position < offset + limit) ids.push_back(s.integer(0));
            ++position;
        }
        if (!s.ok()) {
            read_failed_locked(s.code(), s.release_message());
            return Page{};
        }
    }
    for (std::int64_t id : ids)
        if (auto r = row(id)) page.rows.push_back(std::move(*r));
    return page;
}

std::optional<Row> History::row(std::int64_t id) {
    std::lock_guard lock(mutex_);
    if (!db_) return std::nullopt;
    const std::string sql = fmt::format("SELECT {} FROM sends WHERE id = ?1", kColumns);
    Statement s(*db_, sql);
    s.bind(1, id);
    if (s.step()) return read_row(s);
    if (!s.ok()) read_failed_locked(s.code(), s.release_message());
    return std::nullopt;
}

std::optional<WatcherRun> History::begin_watcher_run(TimePoint now) {
    std::lock_guard lock(mutex_);
    if (!db_) return std::nullopt;
    flush_locked();
    if (!db_) return std::nullopt;
    WatcherRun run;
    {
        Statement last(*db_, "SELECT MAX(heartbeat) FROM watcher_runs");
        if (last.step() && !last.is_null(0)) run.previous = from_ms(last.integer(0));
        if (!last.ok()) {
            // Not known now: nothing is taken up (rather than everything).
            run.previous.reset();
            const int code = last.code();
            read_failed_locked(code, last.release_message());
            if (!db_) return std::nullopt;
        }
    }
    const std::int64_t provisional = backlog_->next_provisional--;
    Backlog::Write w;
    w.id = provisional;
    w.run_started = now;
    backlog_->writes.push_back(std::move(w));
    flush_locked();
    if (!db_) return std::nullopt;
    run.id = provisional;
    if (const auto it = backlog_->run_ids.find(provisional); it != backlog_->run_ids.end()) {
        run.id = it->second;
        backlog_->run_ids.erase(it);
    }
    return run;
}

void History::watcher_heartbeat(std::int64_t run, TimePoint now) {
    std::lock_guard lock(mutex_);
    if (!db_) return;
    // While writes are held back one heartbeat of a run is enough: the
    // newest replaces the one before.
    if (!backlog_->writes.empty() && backlog_->writes.back().heartbeat && backlog_->writes.back().id == run) {
        backlog_->writes.back().heartbeat = std::max(*backlog_->writes.back().heartbeat, now);
    } else {
        Backlog::Write w;
        w.id = run;
        w.heartbeat = now;
        backlog_->writes.push_back(std::move(w));
    }
    flush_locked();
}

bool History::has_drop_file(std::string_view drop_file) {
    std::lock_guard lock(mutex_);
    if (!db_) return false;
    const std::string_view stored = capped(drop_file, cap::kPath);
    // A row held back counts as one written.
    for (const auto& w : backlog_->writes)
        if (w.insert && capped(w.insert->drop_file, cap::kPath) == stored) return true;
    Statement s(*db_, "SELECT 1 FROM sends WHERE drop_file = ?1 LIMIT 1");
    s.bind(1, stored);
    const bool found = s.step();
    if (!s.ok()) {
        const int code = s.code();
        read_failed_locked(code, s.release_message());
    }
    return found;
}

std::int64_t History::unsent_since(TimePoint since, TimePoint now, std::chrono::minutes in_flight) {
    std::lock_guard lock(mutex_);
    if (!db_) return 0;
    Statement s(*db_,
                "SELECT COUNT(*) FROM sends WHERE first_try >= ?1 "
                "AND (status = 'failed' OR (status = 'pending' AND last_try < ?2))");
    s.bind(1, to_ms(since)).bind(2, to_ms(now - in_flight));
    std::int64_t n = 0;
    if (s.step()) n = s.integer(0);
    if (!s.ok()) read_failed_locked(s.code(), s.release_message());
    return n;
}

DayCounts History::day_counts(TimePoint day_start, TimePoint now) {
    DayCounts c;
    std::lock_guard lock(mutex_);
    if (!db_) return c;
    Statement s(*db_,
                "SELECT TOTAL(status = 'sent' AND last_try >= ?1), "
                "TOTAL(status = 'sent' AND last_try >= ?1 AND delivery IN ('delivered', 'read')), "
                "TOTAL(status = 'sent' AND last_try >= ?1 AND delivery = 'read'), "
                "TOTAL(status = 'failed') FROM sends WHERE last_try >= ?1 AND first_try <= ?2");
    s.bind(1, to_ms(day_start)).bind(2, to_ms(now));
    if (s.step()) {
        c.sent = s.integer(0);
        c.delivered = s.integer(1);
        c.read = s.integer(2);
        c.not_sent = s.integer(3);
    }
    if (!s.ok()) read_failed_locked(s.code(), s.release_message());
    return c;
}

std::int64_t History::undelivered_count(TimePoint since, std::chrono::hours after, TimePoint now) {
    std::lock_guard lock(mutex_);
    if (!db_) return 0;
    Statement s(*db_,
                "SELECT COUNT(*) FROM sends WHERE status = 'sent' AND delivery IN ('sent', 'not_delivered') "
                "AND last_try >= ?1 AND last_try <= ?2");
    s.bind(1, to_ms(since)).bind(2, to_ms(now - after));
    std::int64_t n = 0;
    if (s.step()) n = s.integer(0);
    if (!s.ok()) read_failed_locked(s.code(), s.release_message());
    return n;
}

std::vector<AckTarget> History::due_for_ack(TimePoint now, TimePoint since, std::chrono::milliseconds first_wait,
                                            std::int64_t limit) {
    std::vector<AckTarget> out;
    std::lock_guard lock(mutex_);
    if (!db_) return out;
    Statement s(*db_,
                "SELECT id, number, trn_no, chat_id, message_id, delivery, last_try, ack_checks FROM sends "
                "WHERE delivery IN ('sent', 'delivered') AND last_try >= ?1 AND status = 'sent' AND message_id != '' "
                "AND COALESCE(ack_due, last_try + ?3) <= ?2 ORDER BY last_try DESC, id DESC LIMIT ?4");
    s.bind(1, to_ms(since)).bind(2, to_ms(now)).bind(3, static_cast<std::int64_t>(first_wait.count())).bind(4, limit);
    while (s.step()) {
        AckTarget t;
        t.id = s.integer(0);
        t.number = s.text(1);
        t.trn_no = s.text(2);
        t.chat_id = s.text(3);
        t.message_id = s.text(4);
        t.delivery = delivery_from_name(s.text(5));
        t.sent = from_ms(s.integer(6));
        t.checks = static_cast<int>(s.integer(7));
        out.push_back(std::move(t));
    }
    if (!s.ok()) read_failed_locked(s.code(), s.release_message());
    return out;
}

namespace {

// The delivery an ack means, no lower than the one the row has.
std::string_view risen(std::string_view have, std::optional<int> ack) {
    if (!ack) return have;
    if (*ack < 0) return have == "read" || have == "delivered" ? have : "not_delivered";
    if (*ack >= 3) return "read";
    if (*ack == 2) return have == "read" ? have : "delivered";
    return have;
}

}  // namespace

std::optional<Delivery> History::record_ack(std::int64_t id, const AckCheck& check) {
    std::lock_guard lock(mutex_);
    if (!db_) return std::nullopt;
    std::string have;
    {
        Statement s(*db_, "SELECT delivery FROM sends WHERE id = ?1 AND status = 'sent'");
        s.bind(1, id);
        if (s.step()) have = s.text(0);
        if (!s.ok()) {
            read_failed_locked(s.code(), s.release_message());
            return std::nullopt;
        }
    }
    if (have != "sent" && have != "delivered") return std::nullopt;
    const std::string_view now_is = risen(have, check.ack);
    const bool done = now_is == "read" || now_is == "not_delivered";
    const std::int64_t at = to_ms(check.checked);
    int rc = SQLITE_OK;
    std::string message;
    {
        Statement s(*db_,
                    "UPDATE sends SET delivery = ?2, ack = COALESCE(?3, ack), "
                    "delivered_at = CASE WHEN ?2 IN ('delivered', 'read') THEN COALESCE(delivered_at, ?4) END, "
                    "read_at = CASE WHEN ?2 = 'read' THEN COALESCE(read_at, ?4) END, "
                    "failed_at = CASE WHEN ?2 = 'not_delivered' THEN COALESCE(failed_at, ?4) END, "
                    "delivery_note = ?5, ack_checks = ack_checks + 1, ack_checked = ?4, ack_due = ?6 "
                    "WHERE id = ?1 AND delivery IN ('sent', 'delivered')");
        s.bind(1, id).bind(2, now_is).bind(4, at).bind(5, capped(check.note, cap::kResponse));
        if (check.ack)
            s.bind(3, static_cast<std::int64_t>(*check.ack));
        else
            s.bind_null(3);
        if (done)
            s.bind_null(6);
        else
            s.bind(6, to_ms(check.next_check));
        if (s.run())
            return sqlite3_changes(db_->handle) == 1 ? std::optional(delivery_from_name(now_is)) : std::nullopt;
        rc = s.code();
        message = s.message();
    }
    if (trouble_of(rc) != Trouble::passing) recover_locked(rc, message, "write to");
    return std::nullopt;
}

std::int64_t History::mark_not_reported(TimePoint since, std::string_view note) {
    std::lock_guard lock(mutex_);
    if (!db_) return 0;
    int rc = SQLITE_OK;
    std::string message;
    {
        Statement s(*db_,
                    "UPDATE sends SET delivery = 'not_reported', delivery_note = ?2, ack_due = NULL "
                    "WHERE delivery = 'sent' AND last_try >= ?1 AND status = 'sent'");
        s.bind(1, to_ms(since)).bind(2, capped(note, cap::kResponse));
        if (s.run()) return sqlite3_changes(db_->handle);
        rc = s.code();
        message = s.message();
    }
    if (trouble_of(rc) != Trouble::passing) recover_locked(rc, message, "write to");
    return 0;
}

std::int64_t History::follow_not_reported(TimePoint since) {
    std::lock_guard lock(mutex_);
    if (!db_) return 0;
    int rc = SQLITE_OK;
    std::string message;
    {
        Statement s(*db_,
                    "UPDATE sends SET delivery = 'sent', delivery_note = '', ack_due = NULL "
                    "WHERE delivery = 'not_reported' AND last_try >= ?1 AND status = 'sent'");
        s.bind(1, to_ms(since));
        if (s.run()) return sqlite3_changes(db_->handle);
        rc = s.code();
        message = s.message();
    }
    if (trouble_of(rc) != Trouble::passing) recover_locked(rc, message, "write to");
    return 0;
}

std::optional<NumberCheckEntry> History::cached_number_check(std::string_view number, TimePoint now,
                                                             std::chrono::hours max_age) {
    std::lock_guard lock(mutex_);
    if (!db_) return std::nullopt;
    Statement s(*db_,
                "SELECT on_whatsapp, chat_id, checked FROM number_checks WHERE number = ?1 AND checked > ?2 "
                "AND checked <= ?3");
    s.bind(1, capped(number, cap::kField)).bind(2, to_ms(now - max_age)).bind(3, to_ms(now));
    if (s.step()) {
        NumberCheckEntry e;
        e.exists = s.integer(0) != 0;
        e.chat_id = s.text(1);
        e.checked = from_ms(s.integer(2));
        return e;
    }
    if (!s.ok()) read_failed_locked(s.code(), s.release_message());
    return std::nullopt;
}

void History::remember_number_check(std::string_view number, const NumberCheckEntry& check) {
    std::lock_guard lock(mutex_);
    if (!db_) return;
    int rc = SQLITE_OK;
    std::string message;
    {
        Statement s(*db_, kRememberCheck);
        s.bind(1, capped(number, cap::kField))
            .bind(2, static_cast<std::int64_t>(check.exists ? 1 : 0))
            .bind(3, capped(check.chat_id, cap::kField))
            .bind(4, to_ms(check.checked));
        if (s.run()) {
            s.release();
            // Answers older than any use are dropped (a few rows a day).
            Statement old(*db_, "DELETE FROM number_checks WHERE checked < ?1");
            old.bind(1, to_ms(check.checked - std::chrono::hours(48)));
            (void)old.run();
            return;
        }
        rc = s.code();
        message = s.message();
    }
    // A busy file: the number is asked about again next time.
    if (trouble_of(rc) != Trouble::passing) recover_locked(rc, message, "write to");
}

Status History::export_csv(const std::filesystem::path& file, const Filter& filter, const ExportProgress& progress) {
    // What a person reads first, then what tells the send apart.
    static constexpr std::string_view kHeader =
        "first_try,voucher_type,trn_no,party,number,status,reason,delivery,delivered_at,read_at,not_delivered_at,"
        "amount,last_try,attempts,failure_class,status_code,message_id,chat_id,number_checked,delivery_note,"
        "document_path,document_size,document_sha256,caption,response,drop_file,id\r\n";
    std::int64_t total = 0;
    {
        const Counts c = counts(filter);
        total = filter.undelivered_after_hour          ? c.sent
                : !filter.status                       ? c.all
                : *filter.status == SendStatus::sent   ? c.sent
                : *filter.status == SendStatus::failed ? c.failed
                                                       : c.pending;
        if (!enabled()) return make_error("The sent history is not available.");
    }
    // Written to a new file beside the target and renamed over it at the
    // end: the target is never torn. Rows go out a few at a time, the lock
    // let go between them, so that neither memory nor a send waits on the
    // export.
    auto temporary = file;
    temporary += fmt::format(".{}.part", std::hash<std::thread::id>{}(std::this_thread::get_id()) % 1000000);
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return make_error(fmt::format("Cannot write {}", platform::to_utf8(temporary)));
    auto discard = [&](std::string why) {
        out.close();
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return make_error(std::move(why));
    };
    // The byte-order mark makes spreadsheet programs on Windows read UTF-8.
    out << "\xEF\xBB\xBF" << kHeader;
    constexpr std::int64_t kBatch = 64;
    const TimePoint undelivered_before = Clock::now() - kUndeliveredAfter;
    std::int64_t below = std::numeric_limits<std::int64_t>::max();
    std::int64_t done = 0;
    if (progress) progress(done, total);
    std::string line;
    for (;;) {
        // A thread asked to stop (the window closing) leaves the file unwritten.
        if (current_stop_token().stop_requested()) return discard("The export was stopped.");
        std::vector<Row> rows;
        {
            std::lock_guard lock(mutex_);
            if (!db_) return discard("The sent history is not available.");
            const std::string sql =
                filter.undelivered_after_hour
                    ? fmt::format("SELECT {} FROM sends WHERE id < ?3 AND {} ORDER BY id DESC LIMIT ?4", kColumns,
                                  kUndelivered)
                    : fmt::format(
                          "SELECT {} FROM sends WHERE id IN (SELECT id FROM search WHERE id < ?3 AND "
                          "(?1 = '' OR instr(fields, ?1) > 0 OR instr(outcome, ?1) > 0) AND (?2 = '' OR status = ?2) "
                          "ORDER BY id DESC LIMIT ?4) ORDER BY id DESC",
                          kColumns);
            Statement s(*db_, sql);
            s.bind(1, needle(filter.text)).bind(3, below).bind(4, kBatch);
            if (filter.undelivered_after_hour)
                s.bind(5, to_ms(undelivered_before));
            else
                s.bind(2, filter.status ? status_name(*filter.status) : std::string_view());
            while (s.step()) rows.push_back(read_row(s));
            if (!s.ok()) {
                const std::string message = s.message();
                read_failed_locked(s.code(), s.release_message());
                return discard(fmt::format("Cannot read the sent history: {}", message));
            }
        }
        if (rows.empty()) break;
        for (const Row& r : rows) {
            const std::string code = r.status_code ? std::to_string(*r.status_code) : std::string();
            auto moment = [](const std::optional<TimePoint>& t) { return t ? local_time_text(*t) : std::string(); };
            // Whether the gateway said the number is on WhatsApp: only for
            // rows that went to the gateway.
            const bool asked = r.outcome && *r.outcome != SendOutcome::Kind::not_sent_locally;
            const std::string cells[] = {
                local_time_text(r.entry.when),
                r.entry.voucher_type,
                r.entry.trn_no,
                r.entry.party,
                r.entry.number,
                std::string(status_name(r.status)),
                outcome_text(r),
                std::string(delivery_text(r.delivery)),
                moment(r.delivered_at),
                moment(r.read_at),
                moment(r.failed_at),
                r.entry.amount,
                local_time_text(r.last_try),
                std::to_string(r.attempts),
                r.status == SendStatus::failed && r.outcome ? std::string(kind_name(*r.outcome)) : std::string(),
                code,
                r.message_id,
                r.entry.chat_id,
                !asked               ? std::string()
                : r.number_unchecked ? std::string("no")
                                     : std::string("yes"),
                r.delivery_note,
                r.entry.document_path,
                r.entry.document_size >= 0 ? std::to_string(r.entry.document_size) : std::string(),
                r.entry.document_sha256,
                r.entry.caption,
                r.response,
                r.entry.drop_file,
                std::to_string(r.id),
            };
            line.clear();
            for (const auto& cell : cells) {
                if (!line.empty()) line += ',';
                line += csv_cell(cell);
            }
            line += "\r\n";
            out << line;
        }
        below = rows.back().id;
        done += static_cast<std::int64_t>(rows.size());
        if (!out) return discard(fmt::format("Cannot write {}", platform::to_utf8(temporary)));
        if (progress) progress(done, std::max(total, done));
    }
    out.close();
    if (!out) return discard(fmt::format("Cannot write {}", platform::to_utf8(temporary)));
    std::error_code ec;
    std::filesystem::rename(temporary, file, ec);
    if (ec) return discard(fmt::format("Cannot write {}: {}", platform::to_utf8(file), ec.message()));
    return {};
}

std::int64_t History::prune(TimePoint cutoff) {
    std::lock_guard lock(mutex_);
    return prune_locked(cutoff);
}

std::int64_t History::prune_locked(TimePoint cutoff) {
    if (!db_) return 0;
    int rc = SQLITE_OK;
    std::string message;
    {
        Statement s(*db_, "DELETE FROM sends WHERE first_try < ?1");
        s.bind(1, to_ms(cutoff));
        if (s.run()) {
            const std::int64_t removed = sqlite3_changes(db_->handle);
            s.release();
            // Captions no row names any more.
            Statement c(*db_, "DELETE FROM captions WHERE id NOT IN (SELECT caption_id FROM sends)");
            if (removed > 0 && c.run()) backlog_->caption_id.reset();
            return removed;
        }
        rc = s.code();
        message = s.message();
    }
    // A busy file is pruned at the next start.
    if (trouble_of(rc) != Trouble::passing) recover_locked(rc, message, "write to");
    return 0;
}

Result<std::string> History::integrity_check() {
    std::lock_guard lock(mutex_);
    if (!db_) return make_error("The sent history is not available.");
    Statement s(*db_, "PRAGMA integrity_check");
    std::string findings;
    while (s.step()) {
        if (!findings.empty()) findings += '\n';
        findings += s.text(0);
    }
    // An error part of the way through discards the findings gathered so far and returns the error
    // in their place.
    if (!s.ok()) return make_error(s.message());
    return findings;
}

std::string outcome_text(const Row& row) {
    if (row.status != SendStatus::failed || !row.outcome) return {};
    const std::string code = row.status_code ? fmt::format(" ({})", *row.status_code) : std::string();
    switch (*row.outcome) {
        case SendOutcome::Kind::sent:
            return {};
        case SendOutcome::Kind::not_taken:
            return "Not taken by the gateway" + code + ": " + row.response;
        case SendOutcome::Kind::may_have_reached:
            return "May have been delivered" + code + ": " + row.response;
        case SendOutcome::Kind::refused:
            return "Refused by the gateway" + code + ": " + row.response;
        case SendOutcome::Kind::not_sent_locally:
            return "Not sent: " + row.response;
    }
    return {};
}

TimePoint start_of_local_day(TimePoint t) {
    const std::time_t tt = Clock::to_time_t(t);
    std::tm tm{};
#if defined(_WIN32)
    // The Windows function takes its two arguments in the opposite order to localtime_r.
    localtime_s(&tm, &tt);
#else
    localtime_r(&tt, &tm);
#endif
    tm.tm_hour = 0;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    // Lets mktime work out whether summer time held at midnight. On a day when the clocks went
    // forward at 02:00, an afternoon t carries the summer flag; kept, it would put the result at
    // 23:00 of the day before.
    tm.tm_isdst = -1;
    return Clock::from_time_t(std::mktime(&tm));
}

}  // namespace dorvane::history
