// The real build/dorvane, offscreen, with its configuration and logs in a
// temporary folder and the gateway simulator as the gateway: the session
// links, a drop file is sent, the log file holds the lines; a second
// instance is refused with status 0; a termination request ends the first
// one cleanly.
#include <algorithm>
#include <memory>
#include <random>
#include <regex>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "common/log_handlers.h"
#include "configuration/config.h"
#include "history/history.h"
#include "program.h"
#include "test_support.h"

namespace dorvane::testing {
namespace {

// The build defines the macro as a string literal: the folder that holds both the program and the
// gateway simulator.
const std::string kBinaries = DORVANE_BINARY_DIR;

// Makes 32 hexadecimal digits, new for each test, so a later find of the key in a log or a
// database can only come from the program having written it. The length matters too: the masked
// log line is expected to show 32 asterisks.
std::string random_key() {
    std::random_device rd;
    std::string key;
    for (int i = 0; i < 32; ++i) key += "0123456789abcdef"[rd() % 16];
    return key;
}

// Moves on by one character after each match, so overlapping matches count: "aa" occurs twice in
// "aaa". The searches in these tests are for whole log phrases, which do not overlap.
std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// The address the simulator says it listens on, once it has; empty when it
// says nothing within 20 s.
std::string listening_url(const Program& sim) {
    // Group 1 is the address up to and including "/api/", which is the form the base_url setting
    // takes. The simulators are started with port 0, so the real port is known only from this
    // line.
    static const std::regex listening(R"(listening on (http://\S+/api/))");
    std::string url;
    wait_until(
        [&] {
            std::smatch m;
            // The match refers into this string, so the output is kept in a local while the group
            // is copied to url; a later call may return longer text.
            const std::string out = sim.output();
            if (!std::regex_search(out, m, listening)) return false;
            url = m[1];
            return true;
        },
        std::chrono::seconds(20));
    return url;
}

// Runs SQL on a database file, as another program would.
void run_sql(const std::filesystem::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    // An ASSERT in a helper leaves only the helper: the calling test goes on after a failed open,
    // with the failure recorded.
    ASSERT_EQ(sqlite3_open(file.string().c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
    // The message is set only when the statement failed and belongs to the caller; sqlite3_free
    // takes a null pointer without effect.
    sqlite3_free(message);
    // Closes the database so that this connection holds no lock when the program opens the same
    // file.
    sqlite3_close(db);
}

// The settings a user enters for the session "default", through the store.
void configure(const std::string& key, const std::string& base_url, const std::string& folders) {
    // Call this only after the environment guards are in place: they move the settings into the
    // test's folder. The object is destroyed on return, and the program started later loads what
    // was saved.
    configuration::Config c;
    c.set({"whatsapp", "api_key"}, key);
    c.set({"whatsapp", "session"}, "default");
    c.set({"whatsapp", "base_url"}, base_url);
    // Several folders are separated by semicolons, as in the test that watches two.
    c.set({"directory", "watch_directories"}, folders);
}

TEST(AppEndToEnd, LinksSendsRefusesASecondInstanceAndEndsCleanly) {
    TempDir dir;
    const auto outbox = dir / "outbox";
    const auto watched = dir / "watched";
    std::filesystem::create_directories(watched);
    std::filesystem::create_directories(dir / "home");
    const std::string key = random_key();

    // Port 0 lets the system choose a free port. The two delays leave the session unlinked for a
    // while after it is started, so the program has a QR code to display, which the log check at
    // the end expects.
    Program sim(
        kBinaries + "/dorvane-gateway-sim",
        {"--port", "0", "--api-key", key, "--outbox", outbox.string(), "--start-delay", "0.2", "--link-after", "0.5"},
        {});
    ASSERT_TRUE(sim.started());
    const std::string base_url = listening_url(sim);
    ASSERT_FALSE(base_url.empty()) << sim.output();

    // The guards change the environment of the test process, for configure and for the history it
    // opens itself; env below hands the same folders to the child processes. Both must agree, or
    // test and program would work on different files.
    EnvGuard all_users("ALLUSERSPROFILE", dir.path().string());
    EnvGuard home("HOME", (dir / "home").string());
    configure(key, base_url, watched.string());
    // The offscreen platform lets Qt run without a display. The lock folder lies in the test's
    // folder, so an instance running elsewhere on the machine does not interfere, while the second
    // one started here still meets the lock of the first.
    const std::map<std::string, std::string> env{{"ALLUSERSPROFILE", dir.path().string()},
                                                 {"HOME", (dir / "home").string()},
                                                 {"QT_QPA_PLATFORM", "offscreen"},
                                                 {"DORVANE_LOCK_DIR", dir.path().string()}};
    const auto log_file = dir / "Dorvane" / "logs" / log::daily_file_name(std::chrono::system_clock::now());
    // Reads the file anew on each call, which is what lets the waits below see the log grow.
    auto log_text = [&] { return read_file(log_file); };

    // A sent history that another program has given a trigger refusing the
    // prune at open and every new row: set aside at the start, with a new one
    // in its place (it used to end the program at every start).
    {
        history::History before(history::History::file_in(dir / "Dorvane"));
        history::Entry old;
        // 400 days back, old enough for the prune at open. The row is needed: SQLite triggers run
        // once per affected row, so on an empty table the deletion would succeed and the trigger
        // would never fire.
        old.when = std::chrono::system_clock::now() - std::chrono::hours(24 * 400);
        before.record_pending(old);
    }
    // RAISE(ABORT) makes the triggering statement fail and undoes it. The history object above is
    // already gone, so this connection has the file to itself.
    run_sql(history::History::file_in(dir / "Dorvane"),
            "CREATE TRIGGER refuse_delete BEFORE DELETE ON sends BEGIN SELECT RAISE(ABORT, 'x'); END; "
            "CREATE TRIGGER refuse_insert BEFORE INSERT ON sends BEGIN SELECT RAISE(ABORT, 'x'); END;");

    Program app(kBinaries + "/dorvane", {}, env);
    ASSERT_TRUE(app.started());
    // Written only once the folder is watched.
    ASSERT_TRUE(
        wait_until([&] { return log_text().find("👀 Watching directory: " + watched.string()) != std::string::npos; },
                   std::chrono::seconds(90)))
        << log_text() << app.output();

    // A voucher drop file and its document.
    const auto pdf = dir / "Export" / "INV-7.pdf";
    // The document lies outside the watched folder and is written first, because the drop file
    // sets off the handling and its document has to be there by then.
    std::filesystem::create_directories(pdf.parent_path());
    write_file(pdf, "%PDF-1.4\n1 0 obj <<>> endobj\ntrailer <<>>\n%%EOF\n");
    write_file(watched / "INV-7.xml",
               "<?xml version=\"1.0\"?><ENVELOPE><MOBILE>9876543210</MOBILE>"
               "<VOUCHER>invoice</VOUCHER><PARTY>Acme</PARTY><TRN_NO>INV-7</TRN_NO>"
               "<PATH>" +
                   pdf.string() + "</PATH></ENVELOPE>");
    ASSERT_TRUE(wait_until(
        [&] {
            // The outbox may not exist yet. With an error code the iterator then equals the end
            // and the loop does nothing; without one it would throw out of the wait.
            std::error_code ec;
            for (const auto& e : std::filesystem::directory_iterator(outbox, ec))
                if (testing::is_document_meta(e.path())) return true;
            return false;
        },
        std::chrono::seconds(60)))
        << log_text();

    // A second instance: refused before it touches the settings (nothing
    // read, nothing written), warns, ends 0.
    const auto config_file = dir / "Dorvane" / "config.json";
    // Content and time are both noted before the second instance starts, since a rewrite with the
    // same content would show only in the time.
    const std::string settings = read_file(config_file);
    const auto settings_time = std::filesystem::last_write_time(config_file);
    // The same environment and so the same lock folder, which is how it comes to find the first
    // instance.
    Program second(kBinaries + "/dorvane", {}, env);
    ASSERT_TRUE(wait_until([&] { return second.output().find("Dorvane is already running.") != std::string::npos; },
                           std::chrono::seconds(30)))
        << second.output();
    // Its warning waits for an answer; the termination request closes it.
    std::optional<int> second_status;
    ASSERT_TRUE(wait_until(
        [&] {
            // Sends the request again in each round and allows 300 ms for the exit, so one that
            // comes too early to have an effect is followed by another.
            second.signal(SIGTERM);
            second_status = second.wait_exit(std::chrono::milliseconds(300));
            return second_status.has_value();
        },
        std::chrono::seconds(30)));
    // The line about loading the settings names config.json, so its absence from the output shows
    // that the second instance did not get as far as reading them.
    EXPECT_EQ(second.output().find("config.json"), std::string::npos) << second.output();
    EXPECT_EQ(read_file(config_file), settings);
    EXPECT_EQ(std::filesystem::last_write_time(config_file), settings_time);
    EXPECT_EQ(*second_status, 0) << second.output();
    // No exit status yet: the first instance must have survived both the start and the end of the
    // second.
    EXPECT_FALSE(app.poll().has_value());

    // A close request ends the first instance with status 0.
    app.signal(SIGTERM);
    const std::optional<int> status = app.wait_exit(std::chrono::seconds(20));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);

    // Exactly once, since the history was set aside at the start and the new one in its place gave
    // no cause to do it again.
    EXPECT_EQ(count_of(log_text(), "moved it to " + history::History::file_in(dir / "Dorvane").string() + ".damaged-"),
              1u)
        << log_text();

    // The sent history was merged into its file at the exit: a copy of the
    // file alone holds the send.
    const auto history_file = history::History::file_in(dir / "Dorvane");
    {
        // Appended with += because the suffix belongs to the file name; the / operator would make
        // it an entry inside a folder of that name.
        auto wal = history_file;
        wal += "-wal";
        std::error_code ec;
        // SQLite keeps committed rows in the -wal file until a checkpoint moves them into the
        // database. A missing file and an empty one both mean that nothing was left behind.
        EXPECT_EQ(std::filesystem::exists(wal) ? std::filesystem::file_size(wal) : 0u, 0u);
        std::filesystem::create_directories(dir / "copy");
        std::filesystem::copy_file(history_file, history::History::file_in(dir / "copy"));
        history::History copy(history::History::file_in(dir / "copy"));
        // The one row is the send. The entry from 400 days ago went away with the file that was
        // set aside, and a copy without merged rows would show none.
        EXPECT_EQ(copy.query({}).size(), 1u);
    }

    const std::string text = log_text();
    // The mask has one asterisk for each of the 32 characters of the key.
    EXPECT_NE(text.find("[INFO] Config loaded - API Key: '" + std::string(32, '*') + "' (masked)\n"),
              std::string::npos);
    EXPECT_NE(text.find("[INFO] UI Status: Displaying QR code.\n"), std::string::npos);
    EXPECT_NE(text.find("[INFO] Quitting application...\n"), std::string::npos);
    EXPECT_EQ(count_of(text, "Config loaded - Session: 'default'"), 1u);
    // The store's lines reach the log; the file is loaded anew only when it
    // changed, which here it did once (written by this test).
    EXPECT_EQ(count_of(text, "[INFO] Loaded config.json from "), 1u) << text;
    // The log and the standard output are both searched for the complete key, as the program
    // writes to each of them.
    EXPECT_EQ(text.find(key), std::string::npos);
    EXPECT_EQ(app.output().find(key), std::string::npos);
    // Date, time with milliseconds behind a comma, then the level in brackets, such as "2027-01-31
    // 09:05:07,042 [INFO] ".
    static const std::regex line(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[(INFO|WARNING|ERROR)\] )");
    EXPECT_TRUE(std::regex_search(text, line));

    // The send is in the sent history beside config.json; the key is not.
    history::History history(history_file);
    // "ok" is SQLite's own answer for a database in which it finds no damage.
    EXPECT_EQ(history.integrity_check().value(), "ok");
    const auto rows = history.query({});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].entry.trn_no, "INV-7");
    EXPECT_EQ(rows[0].status, history::SendStatus::sent);
    EXPECT_FALSE(rows[0].message_id.empty());
    // Looks through the -wal file as well as the database, because text that has not been merged
    // yet would stand only there.
    for (const char* suffix : {"", "-wal"}) {
        auto file = history_file;
        file += suffix;
        EXPECT_EQ(read_file(file).find(key), std::string::npos) << file;
    }
}

// The real dorvane and the simulator: a quotation goes out with its caption
// filled and no placeholder left; a voucher whose PDF is missing and one with
// an invalid number go nowhere, each says so without a made-up status, and
// every recipient has its row in the sent history.
TEST(AppEndToEnd, EveryVouchersFateIsLoggedAndRecordedTruly) {
    TempDir dir;
    const auto outbox = dir / "outbox";
    const auto watched = dir / "watched";
    std::filesystem::create_directories(watched);
    std::filesystem::create_directories(dir / "home");
    const std::string key = random_key();
    // The session is started by the simulator itself and both delays are zero, so it needs no
    // linking by the program and the first voucher can go out at once.
    Program sim(kBinaries + "/dorvane-gateway-sim",
                {"--port", "0", "--api-key", key, "--outbox", outbox.string(), "--start-session", "default",
                 "--start-delay", "0", "--link-after", "0"},
                {});
    ASSERT_TRUE(sim.started());
    const std::string base_url = listening_url(sim);
    ASSERT_FALSE(base_url.empty()) << sim.output();

    EnvGuard all_users("ALLUSERSPROFILE", dir.path().string());
    EnvGuard home("HOME", (dir / "home").string());
    configure(key, base_url, watched.string());
    const std::map<std::string, std::string> env{{"ALLUSERSPROFILE", dir.path().string()},
                                                 {"HOME", (dir / "home").string()},
                                                 {"QT_QPA_PLATFORM", "offscreen"},
                                                 {"DORVANE_LOCK_DIR", dir.path().string()}};
    const auto log_file = dir / "Dorvane" / "logs" / log::daily_file_name(std::chrono::system_clock::now());
    auto log_text = [&] { return read_file(log_file); };
    // Waits up to 60 seconds for a text in the log. The steps below use it to let one voucher
    // finish before the next is written, which fixes the order of the history rows.
    auto logged = [&](const std::string& what) {
        return wait_until([&] { return log_text().find(what) != std::string::npos; }, std::chrono::seconds(60));
    };

    Program app(kBinaries + "/dorvane", {}, env);
    ASSERT_TRUE(app.started());
    ASSERT_TRUE(logged("👀 Watching directory: " + watched.string())) << log_text() << app.output();

    const auto pdf = dir / "Export" / "Q-7.pdf";
    std::filesystem::create_directories(pdf.parent_path());
    write_file(pdf, "%PDF-1.4\n%%EOF\n");
    // The vouchers differ only in number and document. None gives a link, so the quotation
    // template always has one placeholder without a value. Number and path are inserted unescaped.
    auto drop = [&](const std::string& name, const std::string& mobile, const std::string& path) {
        write_file(watched / name, "<ENVELOPE><MOBILE>" + mobile +
                                       "</MOBILE><VOUCHER>quotation</VOUCHER><PARTY>Acme</PARTY>"
                                       "<TRN_NO>Q-7</TRN_NO><TRN_DATE>1-Jan-2027</TRN_DATE><AMOUNT>4,500.00</AMOUNT>"
                                       "<PATH>" +
                                       path + "</PATH></ENVELOPE>");
    };
    drop("q.xml", "9876543210", pdf.string());
    ASSERT_TRUE(logged("✅ Sent to 9876543210: 201 – ")) << log_text();
    // Two numbers but one missing document: the log says so in a single line, while the history
    // must still hold a row for each of the two recipients.
    drop("missing.xml", "9876543210, 9123456789", (dir / "Export" / "INV-0009.pdf").string());
    ASSERT_TRUE(logged("File to send does not exist at ")) << log_text();
    // Here the document exists and the number is too short, so the refusal can only concern the
    // number.
    drop("bad-number.xml", "12345", pdf.string());
    ASSERT_TRUE(logged("[ERROR] ❌ Not sent to 12345: Invalid phone number format.\n")) << log_text();
    // The log and the history are examined only after the program has ended, when nothing is being
    // added to them any more.
    EXPECT_EQ(app.terminate(), 0);

    const std::string text = log_text();
    // The first and the last voucher both use this template and have their document, yet the line
    // must stand once: it is given once in a run and not for each voucher.
    EXPECT_EQ(count_of(text, "Template 'quotation' has no value for {{quotation_link}}; that line was left out."), 1u)
        << text;
    // None of the failures reached the gateway, so no status may be shown for them.
    EXPECT_EQ(text.find("500 –"), std::string::npos) << text;
    std::string caption;
    // Only one voucher is sent, so at most one such file is expected and the order of the folder
    // entries does not matter. If none is there the caption stays empty and the checks below fail.
    for (const auto& e : std::filesystem::directory_iterator(outbox))
        if (e.path().extension() == ".json") caption = read_file(e.path());
    EXPECT_NE(caption.find("Q-7"), std::string::npos) << caption;
    EXPECT_NE(caption.find("4,500.00"), std::string::npos) << caption;
    EXPECT_EQ(caption.find("{{"), std::string::npos) << caption;

    history::History history(history::History::file_in(dir / "Dorvane"));
    auto rows = history.query({});
    // One row for the quotation, two for the missing document and one for the invalid number.
    ASSERT_EQ(rows.size(), 4u);
    // The query returns the newest row first; turned round, the indexes follow the order in which
    // the vouchers were dropped.
    std::reverse(rows.begin(), rows.end());
    EXPECT_EQ(rows[0].status, history::SendStatus::sent);
    EXPECT_FALSE(rows[0].message_id.empty());
    // Rows 1 to 3 failed before any request was made, so their outcome is a local one and there is
    // no status code.
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(rows[i].status, history::SendStatus::failed);
        EXPECT_EQ(rows[i].outcome, SendOutcome::Kind::not_sent_locally);
        EXPECT_EQ(rows[i].status_code, std::nullopt);
    }
    // Only the file name is recorded here, without the folder it was missing from.
    EXPECT_EQ(rows[1].response, "PDF not found: INV-0009.pdf");
    // The second number of the list, stored without the blank that followed the comma.
    EXPECT_EQ(rows[2].entry.number, "9123456789");
    EXPECT_EQ(rows[3].response, "Invalid phone number format.");
    const auto now = std::chrono::system_clock::now();
    // Counts from the start of the local day up to now; the three failed rows are unsent, the
    // quotation is not.
    EXPECT_EQ(history.unsent_since(history::start_of_local_day(now), now), 3);
}

TEST(AppEndToEnd, LogFolderThatCannotBeMadeEndsWithAFailureAndALine) {
    TempDir dir;
    std::filesystem::create_directories(dir / "Dorvane");
    // A plain file occupies the path of the log folder, so the folder cannot be created. This
    // fails whatever the user's rights, which removing write permission would not do for root.
    write_file(dir / "Dorvane" / "logs", "a file where the log folder should be");
    Program app(kBinaries + "/dorvane", {},
                {{"ALLUSERSPROFILE", dir.path().string()},
                 {"HOME", dir.path().string()},
                 {"QT_QPA_PLATFORM", "offscreen"},
                 {"DORVANE_LOCK_DIR", dir.path().string()}});
    // No signal is sent: the program has to give up and end by itself within the time.
    const std::optional<int> status = app.wait_exit(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    // Looked for in the program's output, because without a log folder there is no log file that
    // could hold the line.
    EXPECT_NE(app.output().find("Dorvane: cannot create the log folder"), std::string::npos) << app.output();
}

// The real dorvane with a plain file and a missing folder as its watch
// folders: the file is named with its reason, the missing folder is watched
// once it appears, a folder removed and made again is watched again, and a
// drop file written under another name and renamed to ".xml" is sent.
TEST(AppEndToEnd, EachFolderOnItsOwnWatchedWhenItAppearsAndAgainWhenItComesBack) {
    TempDir dir;
    const auto outbox = dir / "outbox";
    const auto plain = dir / "plain-file";
    const auto later = dir / "later";
    std::filesystem::create_directories(dir / "home");
    // The plain file exists while "later" deliberately does not, which gives the two different
    // complaints awaited below.
    write_file(plain, "not a folder");
    const std::string key = random_key();

    Program sim(kBinaries + "/dorvane-gateway-sim",
                {"--port", "0", "--api-key", key, "--outbox", outbox.string(), "--start-session", "default",
                 "--start-delay", "0", "--link-after", "0"},
                {});
    ASSERT_TRUE(sim.started());
    const std::string base_url = listening_url(sim);
    ASSERT_FALSE(base_url.empty()) << sim.output();

    EnvGuard all_users("ALLUSERSPROFILE", dir.path().string());
    EnvGuard home("HOME", (dir / "home").string());
    // Both folders go into one setting, the unusable one first, so the trouble with it must not
    // keep the second from being looked at.
    configure(key, base_url, plain.string() + ";" + later.string());
    const std::map<std::string, std::string> env{{"ALLUSERSPROFILE", dir.path().string()},
                                                 {"HOME", (dir / "home").string()},
                                                 {"QT_QPA_PLATFORM", "offscreen"},
                                                 {"DORVANE_LOCK_DIR", dir.path().string()}};
    const auto log_file = dir / "Dorvane" / "logs" / log::daily_file_name(std::chrono::system_clock::now());
    auto log_text = [&] { return read_file(log_file); };
    auto logged = [&](const std::string& what, int seconds) {
        return wait_until([&] { return log_text().find(what) != std::string::npos; }, std::chrono::seconds(seconds));
    };
    // Adds one for each document record, as the check yields true or false. The error code keeps a
    // missing outbox from throwing; it then counts as nothing sent.
    auto sent = [&] {
        std::size_t n = 0;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(outbox, ec)) n += testing::is_document_meta(e.path());
        return n;
    };
    const auto pdf = dir / "docs" / "INV.pdf";
    std::filesystem::create_directories(pdf.parent_path());
    write_file(pdf, "%PDF-1.4\n%%EOF\n");
    const std::string voucher = "<R><MOBILE>9876543210</MOBILE><TEXT>t</TEXT><PATH>" + pdf.string() + "</PATH></R>";

    Program app(kBinaries + "/dorvane", {}, env);
    ASSERT_TRUE(app.started());
    // Both complaints must be in the log before "later" is created, since a folder that already
    // existed would never be reported as missing.
    ASSERT_TRUE(logged("Watch directory does not exist: " + later.string(), 90)) << log_text();
    ASSERT_TRUE(logged("[ERROR] Cannot watch " + plain.string() + ": ", 30)) << log_text();

    std::filesystem::create_directories(later);
    ASSERT_TRUE(logged("👀 Watching directory: " + later.string(), 20)) << log_text();
    // Under this name the file is no voucher yet. The rename makes the finished file appear under
    // its ".xml" name in one step, and the program has to take that as an arrival, since nothing
    // is written afterwards.
    write_file(later / "a.tmp", voucher);
    std::filesystem::rename(later / "a.tmp", later / "a.xml");
    ASSERT_TRUE(wait_until([&] { return sent() == 1; }, std::chrono::seconds(30))) << log_text();

    std::filesystem::remove_all(later);
    // The folder is made again only after its loss has been noticed; otherwise the program might
    // see no gap, and the line about its return would never come.
    ASSERT_TRUE(logged("Watch directory disappeared: " + later.string(), 20)) << log_text();
    std::filesystem::create_directories(later);
    ASSERT_TRUE(logged("Watch directory is back: " + later.string(), 20)) << log_text();
    // Written directly under its final name, so that the folder that came back is tried with a
    // newly created file and not with another rename.
    write_file(later / "b.xml", voucher);
    // Two in total: the voucher sent before the folder was removed and this one.
    ASSERT_TRUE(wait_until([&] { return sent() == 2; }, std::chrono::seconds(30))) << log_text();

    EXPECT_EQ(app.terminate(), 0);
}

// Stopped, three vouchers dropped, started again: the three are sent, in
// the order they were written, with the line that says so.
TEST(AppEndToEnd, VouchersWrittenWhileNotRunningAreSentAtTheNextStart) {
    TempDir dir;
    const auto outbox = dir / "outbox";
    const auto watched = dir / "watched";
    std::filesystem::create_directories(watched);
    std::filesystem::create_directories(dir / "home");
    const std::string key = random_key();
    Program sim(
        kBinaries + "/dorvane-gateway-sim",
        {"--port", "0", "--api-key", key, "--outbox", outbox.string(), "--start-delay", "0", "--link-after", "0"}, {});
    ASSERT_TRUE(sim.started());
    const std::string base_url = listening_url(sim);
    ASSERT_FALSE(base_url.empty()) << sim.output();
    EnvGuard all_users("ALLUSERSPROFILE", dir.path().string());
    EnvGuard home("HOME", (dir / "home").string());
    configure(key, base_url, watched.string());
    const std::map<std::string, std::string> env{{"ALLUSERSPROFILE", dir.path().string()},
                                                 {"HOME", (dir / "home").string()},
                                                 {"QT_QPA_PLATFORM", "offscreen"},
                                                 {"DORVANE_LOCK_DIR", dir.path().string()}};
    const auto log_file = dir / "Dorvane" / "logs" / log::daily_file_name(std::chrono::system_clock::now());
    auto log_text = [&] { return read_file(log_file); };
    // Starts the program and waits until the log holds the given number of watch lines. Both runs
    // append to the same log file, so the second has to wait for two; waiting for one would be
    // satisfied by the line of the first run. It uses EXPECT because ASSERT cannot be used in a
    // function that returns a value.
    const auto run_until_watching = [&](std::size_t starts) {
        auto app = std::make_unique<Program>(kBinaries + "/dorvane", std::vector<std::string>{}, env);
        EXPECT_TRUE(
            wait_until([&] { return count_of(log_text(), "👀 Watching directory: " + watched.string()) >= starts; },
                       std::chrono::seconds(90)))
            << log_text() << app->output();
        return app;
    };
    // Each send leaves one JSON file in the outbox, so the number of names is the number of sends.
    // Their order is that of the folder and says nothing, which is why the order of sending is
    // checked in the log.
    const auto sent = [&] {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(outbox, ec))
            if (e.path().extension() == ".json") names.push_back(e.path().string());
        return names;
    };

    {
        // A complete earlier run, so that there is a time at which the program stopped and the
        // vouchers can count as written since then.
        auto first = run_until_watching(1);
        first->signal(SIGTERM);
        // The exit must be complete before the vouchers are written, or the first run might still
        // pick them up.
        EXPECT_EQ(first->wait_exit(std::chrono::seconds(20)), std::optional<int>(0));
    }
    const auto pdf = dir / "Export" / "INV.pdf";
    std::filesystem::create_directories(pdf.parent_path());
    write_file(pdf, "%PDF-1.4\n1 0 obj <<>> endobj\ntrailer <<>>\n%%EOF\n");
    const auto later = std::filesystem::file_time_type::clock::now();
    for (int i = 1; i <= 3; ++i) {
        const auto file = watched / ("INV-" + std::to_string(i) + ".xml");
        // 10 + i completes the number, so the vouchers go to 9876543211, 9876543212 and 9876543213
        // and can be told apart in the log.
        write_file(file, "<?xml version=\"1.0\"?><ENVELOPE><MOBILE>98765432" + std::to_string(10 + i) +
                             "</MOBILE><TEXT>voucher " + std::to_string(i) + "</TEXT><PATH>" + pdf.string() +
                             "</PATH></ENVELOPE>");
        // Sets the times one second apart. Files written in quick succession could otherwise share
        // a time on a file system with coarse time stamps, and their order would be undetermined.
        std::filesystem::last_write_time(file, later + std::chrono::seconds(i));
    }
    // Nothing has been sent while the program was stopped, so the three sends counted below belong
    // to the second run.
    EXPECT_TRUE(sent().empty());

    auto second = run_until_watching(2);
    ASSERT_TRUE(wait_until([&] { return sent().size() == 3; }, std::chrono::seconds(60))) << log_text();
    const std::string text = log_text();
    EXPECT_EQ(count_of(text, "[INFO] Found 3 vouchers written while Dorvane was not running; sending them."), 1u)
        << text;
    // Each number occurs in one voucher only, so the positions of these lines give the order of
    // the sends.
    const auto one = text.find("Sending message to: 9876543211");
    const auto two = text.find("Sending message to: 9876543212");
    const auto three = text.find("Sending message to: 9876543213");
    // Checking the last position is enough. npos is the largest value, so if the first or second
    // line were missing, one of the two comparisons below would fail.
    ASSERT_NE(three, std::string::npos) << text;
    EXPECT_LT(one, two);
    EXPECT_LT(two, three);
    second->signal(SIGTERM);
    EXPECT_EQ(second->wait_exit(std::chrono::seconds(20)), std::optional<int>(0));
}

}  // namespace
}  // namespace dorvane::testing
