// The sent history over SQLite: sqlite3.h is included here and nowhere else.
#include "history/history.h"

#include <ctime>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

#include "common/log.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"

namespace dorvane::history {

namespace {

constexpr int kSchemaVersion = 1;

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
    message_id TEXT NOT NULL DEFAULT ''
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
)sql";

constexpr const char* kColumns =
    "id, first_try, last_try, drop_file, voucher_type, trn_no, party, amount, number, chat_id, document_path, "
    "document_size, document_sha256, caption, status, failure, status_code, response, attempts, message_id";

// The ids a filter selects, from the search table; ?1 is the lower-case
// text ('' for any), ?2 the status ('' for any).
constexpr const char* kFilterIds =
    "SELECT id FROM search WHERE (?1 = '' OR instr(fields, ?1) > 0 OR instr(outcome, ?1) > 0) "
    "AND (?2 = '' OR status = ?2) ORDER BY id DESC";

std::int64_t to_ms(TimePoint t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
TimePoint from_ms(std::int64_t ms) {
    return TimePoint(std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(ms)));
}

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
    const int primary = code & 0xFF;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

}  // namespace

// The connection and its prepared statements, kept for the connection's life
// (preparing costs more than running the small statements of a send).
struct History::Db {
    sqlite3* handle = nullptr;
    std::unordered_map<std::string, sqlite3_stmt*> statements;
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
    ~Statement() {
        if (stmt_) {
            sqlite3_reset(stmt_);
            sqlite3_clear_bindings(stmt_);
        }
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return rc_ == SQLITE_OK || rc_ == SQLITE_ROW || rc_ == SQLITE_DONE; }
    int code() const { return rc_; }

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
        return rc_ == SQLITE_DONE || rc_ == SQLITE_ROW;
    }

    std::int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }
    bool is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
    std::string text(int col) const {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
    }

    std::string message() const { return sqlite3_errmsg(db_); }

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
    return r;
}

std::string csv_cell(std::string_view text) {
    // A cell a spreadsheet would take for a formula gets a leading quote
    // mark: the values come from drop files and gateway answers.
    std::string value;
    if (!text.empty() && (text.front() == '=' || text.front() == '@')) value = "'";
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

History::History(std::filesystem::path file, Options options) : path_(std::move(file)) {
    std::lock_guard lock(mutex_);
    try {
        if (!open_locked(options)) return;
        if (options.prune_at_open) prune_locked(options.now.value_or(Clock::now()) - options.retention);
    } catch (const std::exception& e) {
        disable_locked(e.what());
    }
}

History::~History() = default;

bool History::open_locked(Options& options) {
    std::error_code ec;
    if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path(), ec);

    // Returns the SQLite code of the first step that failed, SQLITE_OK when
    // the database is ready.
    auto attempt = [&](std::string& what) -> int {
        db_ = std::make_unique<Db>();
        int rc = sqlite3_open_v2(platform::to_utf8(path_).c_str(), &db_->handle,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc != SQLITE_OK) {
            what = fmt::format("cannot open {}: {}", platform::to_utf8(path_),
                               db_->handle ? sqlite3_errmsg(db_->handle) : sqlite3_errstr(rc));
            return rc;
        }
        sqlite3_extended_result_codes(db_->handle, 1);
        sqlite3_busy_timeout(db_->handle, static_cast<int>(options.busy_timeout.count()));
        const std::string setup = fmt::format(
            "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA mmap_size=268435456; "
            "PRAGMA cache_size=-16384; BEGIN IMMEDIATE; {} PRAGMA user_version={}; COMMIT;",
            kSchema, kSchemaVersion);
        char* message = nullptr;
        rc = sqlite3_exec(db_->handle, setup.c_str(), nullptr, nullptr, &message);
        if (rc != SQLITE_OK) {
            what = fmt::format("cannot prepare {}: {}", platform::to_utf8(path_), message ? message : "");
            sqlite3_free(message);
            sqlite3_exec(db_->handle, "ROLLBACK", nullptr, nullptr, nullptr);
            return rc;
        }
        if (!options.check_at_open) return SQLITE_OK;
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
    for (int retry = 1; retry <= 20 && ((rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED); ++retry) {
        db_.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(25 * retry));
        rc = attempt(what);
    }
    if (damaged(rc)) {
        // Keep the damaged file for whoever wants to look at it, and go on
        // with a new one: a history that starts afresh serves better than
        // none at all.
        db_.reset();
        auto aside = path_;
        aside += ".damaged";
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
        log::error("Sent history: {}; moved it to {} and started a new one.", what, platform::to_utf8(aside));
        rc = attempt(what);
    }
    if (rc != SQLITE_OK) {
        disable_locked(what);
        return false;
    }

    if (options.rights_from && std::filesystem::exists(*options.rights_from, ec)) {
        using std::filesystem::perms;
        const perms p = std::filesystem::status(*options.rights_from, ec).permissions();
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

std::optional<std::int64_t> History::record_pending(const Entry& e) {
    std::lock_guard lock(mutex_);
    if (!db_) return std::nullopt;
    Statement s(*db_,
                "INSERT INTO sends (first_try, last_try, drop_file, voucher_type, trn_no, party, amount, number, "
                "chat_id, document_path, document_size, document_sha256, caption) "
                "VALUES (?1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
    s.bind(1, to_ms(e.when))
        .bind(2, e.drop_file)
        .bind(3, e.voucher_type)
        .bind(4, e.trn_no)
        .bind(5, e.party)
        .bind(6, e.amount)
        .bind(7, e.number)
        .bind(8, e.chat_id)
        .bind(9, e.document_path)
        .bind(10, e.document_size)
        .bind(11, e.document_sha256)
        .bind(12, e.caption);
    if (!s.run()) {
        disable_locked(fmt::format("cannot write to {}: {}", platform::to_utf8(path_), s.message()));
        return std::nullopt;
    }
    return sqlite3_last_insert_rowid(db_->handle);
}

bool History::begin_resend(std::int64_t id, TimePoint now, bool also_sent) {
    std::lock_guard lock(mutex_);
    if (!db_) return false;
    Statement s(*db_,
                "UPDATE sends SET status = 'pending', attempts = attempts + 1, last_try = ?2 "
                "WHERE id = ?1 AND (status = 'failed' OR (?3 AND status = 'sent'))");
    s.bind(1, id).bind(2, to_ms(now)).bind(3, static_cast<std::int64_t>(also_sent ? 1 : 0));
    if (!s.run()) {
        disable_locked(fmt::format("cannot write to {}: {}", platform::to_utf8(path_), s.message()));
        return false;
    }
    return sqlite3_changes(db_->handle) == 1;
}

void History::complete(std::int64_t id, const SendOutcome& outcome) {
    const bool sent = outcome.ok();
    std::lock_guard lock(mutex_);
    if (!db_) return;
    Statement s(*db_,
                "UPDATE sends SET status = ?2, failure = ?3, status_code = ?4, response = ?5, message_id = ?6 "
                "WHERE id = ?1");
    s.bind(1, id).bind(2, sent ? "sent" : "failed").bind(3, sent ? std::string_view() : kind_name(outcome.kind));
    if (outcome.status)
        s.bind(4, static_cast<std::int64_t>(*outcome.status));
    else
        s.bind_null(4);
    s.bind(5, sent ? outcome.answer : outcome.reason).bind(6, sent ? outcome.message_id : std::string());
    if (!s.run()) disable_locked(fmt::format("cannot write to {}: {}", platform::to_utf8(path_), s.message()));
}

std::optional<std::int64_t> History::record(const Entry& entry, const SendOutcome& outcome) {
    const auto id = record_pending(entry);
    if (id) complete(*id, outcome);
    return id;
}

std::optional<History::RefusalRun> History::refusal_run(std::int64_t at_least) {
    std::lock_guard lock(mutex_);
    if (!db_) return std::nullopt;
    // The newest completed attempts; a run longer than this is shown as
    // this long, which says enough.
    Statement s(*db_,
                "SELECT status, failure, response FROM sends WHERE status != 'pending' "
                "ORDER BY last_try DESC, id DESC LIMIT 1000");
    RefusalRun run;
    while (s.step()) {
        const std::string failure = s.text(1);
        if (failure == kind_name(SendOutcome::Kind::not_sent_locally)) continue;
        if (s.text(0) != "failed" || failure != kind_name(SendOutcome::Kind::refused)) break;
        std::string reason = s.text(2);
        if (run.count == 0)
            run.reason = std::move(reason);
        else if (reason != run.reason)
            break;
        ++run.count;
    }
    if (!s.ok()) {
        disable_locked(fmt::format("cannot read {}: {}", platform::to_utf8(path_), s.message()));
        return std::nullopt;
    }
    if (run.count < at_least) return std::nullopt;
    return run;
}

std::vector<Row> History::due_for_resend(TimePoint now, std::chrono::hours window) {
    std::vector<Row> rows;
    std::lock_guard lock(mutex_);
    if (!db_) return rows;
    const std::string sql = fmt::format(
        "SELECT {} FROM sends WHERE status = 'failed' AND failure = 'not_taken' AND first_try >= ?1 "
        "AND first_try <= ?2 ORDER BY id",
        kColumns);
    Statement s(*db_, sql);
    s.bind(1, to_ms(now - window)).bind(2, to_ms(now));
    while (s.step()) rows.push_back(read_row(s));
    if (!s.ok()) disable_locked(fmt::format("cannot read {}: {}", platform::to_utf8(path_), s.message()));
    return rows;
}

std::vector<Row> History::query(const Filter& filter, std::int64_t offset, std::int64_t limit) {
    std::vector<Row> rows;
    std::lock_guard lock(mutex_);
    if (!db_) return rows;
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
    if (!s.ok()) disable_locked(fmt::format("cannot read {}: {}", platform::to_utf8(path_), s.message()));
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
    if (!s.ok()) disable_locked(fmt::format("cannot read {}: {}", platform::to_utf8(path_), s.message()));
    return c;
}

Page History::page(const Filter& filter, std::int64_t offset, std::int64_t limit) {
    if (filter.text.empty()) return Page{query(filter, offset, limit), counts(filter)};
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
            disable_locked(fmt::format("cannot read {}: {}", platform::to_utf8(path_), s.message()));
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
    if (!s.ok()) disable_locked(fmt::format("cannot read {}: {}", platform::to_utf8(path_), s.message()));
    return std::nullopt;
}

std::optional<WatcherRun> History::begin_watcher_run(TimePoint now) {
    std::lock_guard lock(mutex_);
    if (!db_) return std::nullopt;
    WatcherRun run;
    {
        Statement last(*db_, "SELECT MAX(heartbeat) FROM watcher_runs");
        if (last.step() && !last.is_null(0)) run.previous = from_ms(last.integer(0));
        if (!last.ok()) {
            disable_locked(fmt::format("cannot read {}: {}", platform::to_utf8(path_), last.message()));
            return std::nullopt;
        }
    }
    Statement insert(*db_, "INSERT INTO watcher_runs (started, heartbeat) VALUES (?1, ?1)");
    insert.bind(1, to_ms(now));
    if (!insert.run()) {
        disable_locked(fmt::format("cannot write to {}: {}", platform::to_utf8(path_), insert.message()));
        return std::nullopt;
    }
    run.id = sqlite3_last_insert_rowid(db_->handle);
    // The newest runs are all that is ever asked for.
    Statement old(*db_, "DELETE FROM watcher_runs WHERE id <= ?1");
    old.bind(1, run.id - 16);
    (void)old.run();
    return run;
}

void History::watcher_heartbeat(std::int64_t run, TimePoint now) {
    std::lock_guard lock(mutex_);
    if (!db_) return;
    Statement s(*db_, "UPDATE watcher_runs SET heartbeat = MAX(heartbeat, ?2) WHERE id = ?1");
    s.bind(1, run).bind(2, to_ms(now));
    if (!s.run()) disable_locked(fmt::format("cannot write to {}: {}", platform::to_utf8(path_), s.message()));
}

bool History::has_drop_file(std::string_view drop_file) {
    std::lock_guard lock(mutex_);
    if (!db_) return false;
    Statement s(*db_, "SELECT 1 FROM sends WHERE drop_file = ?1 LIMIT 1");
    s.bind(1, drop_file);
    const bool found = s.step();
    if (!s.ok()) disable_locked(fmt::format("cannot read {}: {}", platform::to_utf8(path_), s.message()));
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
    if (!s.ok()) disable_locked(fmt::format("cannot read {}: {}", platform::to_utf8(path_), s.message()));
    return n;
}

Status History::export_csv(const std::filesystem::path& file, const Filter& filter) {
    std::string out =
        "id,first_try,last_try,status,reason,failure_class,status_code,attempts,voucher_type,trn_no,party,amount,"
        "number,chat_id,document_path,document_size,document_sha256,caption,response,message_id,drop_file\r\n";
    {
        std::lock_guard lock(mutex_);
        if (!db_) return make_error("The sent history is not available.");
        const std::string sql =
            fmt::format("SELECT {} FROM sends WHERE id IN ({}) ORDER BY id DESC", kColumns, kFilterIds);
        Statement s(*db_, sql);
        s.bind(1, needle(filter.text)).bind(2, filter.status ? status_name(*filter.status) : std::string_view());
        while (s.step()) {
            const Row r = read_row(s);
            const std::string code = r.status_code ? std::to_string(*r.status_code) : std::string();
            const std::string cells[] = {
                std::to_string(r.id),
                local_time_text(r.entry.when),
                local_time_text(r.last_try),
                std::string(status_name(r.status)),
                outcome_text(r),
                r.status == SendStatus::failed && r.outcome ? std::string(kind_name(*r.outcome)) : std::string(),
                code,
                std::to_string(r.attempts),
                r.entry.voucher_type,
                r.entry.trn_no,
                r.entry.party,
                r.entry.amount,
                r.entry.number,
                r.entry.chat_id,
                r.entry.document_path,
                r.entry.document_size >= 0 ? std::to_string(r.entry.document_size) : std::string(),
                r.entry.document_sha256,
                r.entry.caption,
                r.response,
                r.message_id,
                r.entry.drop_file,
            };
            bool first = true;
            for (const auto& cell : cells) {
                if (!first) out += ',';
                first = false;
                out += csv_cell(cell);
            }
            out += "\r\n";
        }
        if (!s.ok()) return make_error(fmt::format("Cannot read the sent history: {}", s.message()));
    }
    return platform::replace_file_atomically(file, out);
}

std::int64_t History::prune(TimePoint cutoff) {
    std::lock_guard lock(mutex_);
    return prune_locked(cutoff);
}

std::int64_t History::prune_locked(TimePoint cutoff) {
    if (!db_) return 0;
    Statement s(*db_, "DELETE FROM sends WHERE first_try < ?1");
    s.bind(1, to_ms(cutoff));
    if (!s.run()) {
        disable_locked(fmt::format("cannot write to {}: {}", platform::to_utf8(path_), s.message()));
        return 0;
    }
    return sqlite3_changes(db_->handle);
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
    localtime_s(&tm, &tt);
#else
    localtime_r(&tt, &tm);
#endif
    tm.tm_hour = 0;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    tm.tm_isdst = -1;
    return Clock::from_time_t(std::mktime(&tm));
}

}  // namespace dorvane::history
