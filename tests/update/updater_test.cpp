// The update check and the installer download against a loopback update host
// (cpp-httplib in this process), with real files under a temporary home
// folder. Dialogs are answered from a script; starting the installer and
// ending the process are recorded instead of done.
#include "update/updater.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "common/log.h"
#include "log_capture.h"
#include "loopback_server.h"
#include "platform/paths.h"
#include "scripted_dialogs.h"
#include "test_support.h"
#include "update/signature.h"

namespace dorvane::update {
namespace {

namespace fs = std::filesystem;
using dorvane::testing::EnvGuard;
using dorvane::testing::read_file;
using dorvane::testing::TempDir;
using dorvane::testing::write_file;
using log::Level;

// What the update host answers for one path.
struct Route {
    // The tests fill a Route by position, so the order of the members matters: {200, bytes} sets
    // status and body and leaves the type as application/octet-stream and the mode as Whole. A new
    // member belongs at the end, with a default, or the existing lists change their meaning.
    int status = 200;
    std::string body;
    std::string content_type = "application/octet-stream";
    // Whole: the body at once. Stall: a little, then silence. WaitForTwo:
    // the body once two requests wait for it. Trickle: one byte every 50 ms.
    // Endless: 64 KiB pieces until the client goes away.
    enum class Mode { Whole, Stall, WaitForTwo, Trickle, Endless } mode = Mode::Whole;
};

// One handler answers every GET by looking the path up in routes_. The test's thread changes
// routes while the server's threads read them, so routes_, waiting_ and released_ are touched
// under mutex_. released_ is the signal to end: it wakes the handlers that are holding a response
// back on purpose.
class UpdateHost final {
public:
    // The handler is registered before serving_ is created, so it is in place for the first
    // request. Routes can still be added or replaced later, because the lookup happens per request
    // and not here.
    UpdateHost() {
        server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
        serving_.emplace(server_);
    }
    // released_ is set under the lock so that a handler about to sleep on cv_ cannot miss the
    // change; without it a stalled response would hold on for up to 30 seconds. serving_ is let go
    // here by hand because mutex_, cv_ and routes_ are declared after it: left to member
    // destruction, they would be gone before it.
    ~UpdateHost() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        cv_.notify_all();
        serving_.reset();
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(serving_->port()) + path;
    }
    // A second call for the same path replaces the first. The signed-manifest rows count on this:
    // the test serves a good manifest and installer, and a row then overwrites the one answer it
    // wants spoiled.
    void route(const std::string& path, Route r) {
        std::lock_guard lock(mutex_);
        routes_[path] = std::move(r);
    }

private:
    // Runs on the server's threads, possibly for several requests at once. The lookup uses the
    // path without its query string, and a path that has no route gets a 404, which is how the
    // tests stand for an absent signature or installer.
    void serve(const httplib::Request& req, httplib::Response& res) {
        Route r;
        {
            std::lock_guard lock(mutex_);
            auto it = routes_.find(req.path);
            if (it == routes_.end()) {
                res.status = 404;
                res.set_content("Not Found", "text/plain");
                return;
            }
            // A copy, because the content providers below run after this function has returned and
            // after the lock is gone. They capture the copy in turn, so a later route() call
            // cannot change a response that is under way.
            r = it->second;
        }
        res.status = r.status;
        if (r.mode == Route::Mode::Whole) return res.set_content(r.body, r.content_type.c_str());
        if (r.mode == Route::Mode::Trickle || r.mode == Route::Mode::Endless) {
            const bool endless = r.mode == Route::Mode::Endless;
            // The library calls the provider again and again until it reports the end or returns
            // false. The position "at" therefore lives inside the lambda, which has to be mutable
            // to move it forward by one byte per call.
            res.set_chunked_content_provider(r.content_type.c_str(), [this, r, endless, at = std::size_t{0}](
                                                                         size_t, httplib::DataSink& sink) mutable {
                // A failed write means the client has gone away, and that ends the loop. The check
                // of released() ends it too when the host is being destroyed while a client is
                // still reading.
                if (endless) {
                    const std::string piece(64 * 1024, 'e');
                    return sink.write(piece.data(), piece.size()) && !released();
                }
                if (at == r.body.size()) {
                    sink.done();
                    return true;
                }
                // The wait doubles as the 50 ms pause between bytes and as the way out: it returns
                // true when the host is being released, and the response is then broken off. The
                // lock is dropped before the write so that a slow socket does not keep other
                // handlers from mutex_.
                std::unique_lock lock(mutex_);
                if (cv_.wait_for(lock, std::chrono::milliseconds(50), [&] { return released_; })) return false;
                lock.unlock();
                return sink.write(r.body.data() + at++, 1);
            });
            return;
        }
        const bool stall = r.mode == Route::Mode::Stall;
        if (!stall) {
            // Both downloads of the same installer are under way before
            // either receives a byte.
            std::unique_lock lock(mutex_);
            // The first request counts itself and sleeps; the second raises the count to 2 and its
            // notify wakes the first. The count does not go down again, so a third request would
            // pass straight through. If no second request comes, the first goes on after 20
            // seconds instead of hanging the test.
            ++waiting_;
            cv_.notify_all();
            cv_.wait_for(lock, std::chrono::seconds(20), [&] { return waiting_ >= 2 || released_; });
        }
        // Serves the two remaining modes. WaitForTwo sends the whole body in one write and closes
        // it properly with done(). Stall sends at most the first 1000 bytes and returns false
        // without done(), so the client does not see a completed body.
        res.set_chunked_content_provider(r.content_type.c_str(), [this, r, stall](size_t, httplib::DataSink& sink) {
            if (!stall) {
                sink.write(r.body.data(), r.body.size());
                sink.done();
                return true;
            }
            // A few bytes, then silence until the test ends.
            sink.write(r.body.data(), std::min<std::size_t>(r.body.size(), 1000));
            std::unique_lock lock(mutex_);
            cv_.wait_for(lock, std::chrono::seconds(30), [&] { return released_; });
            return false;
        });
    }

    // Takes mutex_ itself, so it must not be called by code that already holds it: std::mutex is
    // not recursive. The places that wait on cv_ read released_ directly for that reason.
    bool released() {
        std::lock_guard lock(mutex_);
        return released_;
    }

    httplib::Server server_;
    // Optional so that the constructor can register the handler first and the destructor can drop
    // it early. It is built from server_, which is declared before it and so outlives it.
    std::optional<testing::LoopbackServer> serving_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::string, Route> routes_;
    // Counts the requests that have reached a WaitForTwo route during the host's lifetime, not the
    // number waiting at this moment.
    int waiting_ = 0;
    bool released_ = false;
};

const std::string kPayloadBytes = "MZ an installer";

// The content is read at the moment the installer would be started, not after the test. It shows
// which bytes would have run, even if the file is replaced or removed later.
struct Started {
    fs::path program;
    std::string content;
};

// Builds the surroundings the updater needs: a temporary home folder, a loopback host, a fresh
// signing key, a log capture and scripted dialogs. The options replace the three actions a test
// must not carry out or must be able to wait for: starting the program, ending the process and
// starting the download thread.
class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        logs_.install();
        options_.check_url = host_.url("/version.json");
        options_.public_key = key_.public_key_base64();
        options_.check_timeout = std::chrono::seconds(5);
        options_.download_wait = std::chrono::seconds(5);
        // Runs on whichever thread does the download, hence the lock. The start is recorded before
        // start_result_ is returned, so a declined start also appears in started_. A test that
        // wants another result sets start_result_ before it begins the download.
        options_.start_installer = [this](const fs::path& program) {
            std::lock_guard lock(mutex_);
            started_.push_back({program, read_file(program)});
            return start_result_;
        };
        // Unlike a real end of the process this returns to its caller, so the updater's code after
        // the call still runs in the tests.
        options_.end_process = [this](int code) {
            std::lock_guard lock(mutex_);
            exits_.push_back(code);
        };
        // Keeps the thread instead of letting it go, so that join_downloads() can wait for it.
        // Checks made after a join see the finished state of the log, the dialogs and the folder.
        options_.start_thread = [this](std::function<void()> work) {
            std::lock_guard lock(mutex_);
            threads_.emplace_back(std::move(work));
        };
    }
    // Also reached when an ASSERT leaves a test early. The threads use the fixture's members, and
    // destroying a std::thread that has not been joined ends the whole test program.
    void TearDown() override { join_downloads(); }

    // The list is swapped out under the lock and joined outside it: a download needs mutex_ to
    // record its start and exit, so joining with the lock held would deadlock. The loop looks
    // again afterwards in case the joined work started another thread, and ends when it finds the
    // list empty.
    void join_downloads() {
        for (;;) {
            std::vector<std::thread> threads;
            {
                std::lock_guard lock(mutex_);
                threads.swap(threads_);
            }
            if (threads.empty()) return;
            for (auto& t : threads) t.join();
        }
    }

    // The installer at path with its signature beside it.
    void publish(const std::string& path, const std::string& bytes) {
        host_.route(path, {200, bytes});
        // The signature is served with a line break after it, as in a text file, so the tests that
        // publish this way also need the updater to accept that ending.
        host_.route(path + ".sig", {200, *sign_detached(bytes, key_) + "\n", "text/plain"});
    }
    // The manifest, signed with the test's key unless told otherwise.
    void manifest(const std::string& body, int status = 200, bool sign = true) {
        // The signature covers exactly this body, so the caller has to finish the text first. The
        // status applies to the manifest and not to its signature. With sign set to false nothing
        // is routed for the signature, and a request for it gets a 404.
        host_.route("/version.json", {status, body, "application/json"});
        if (sign) host_.route("/version.json.sig", {200, *sign_detached(body, key_) + "\n", "text/plain"});
    }
    // The manifest carries a size but no digest, so the installer has to be vouched for by a
    // signature of its own, as publish() provides. The size should be that of the bytes served,
    // unless a mismatch is what the test is about.
    std::string manifest_for(const std::string& version, const std::string& download_path, std::size_t size) {
        return R"({"latest_version": ")" + version + R"(", "download_url": ")" + host_.url(download_path) +
               R"(", "notes": "ignored", "serial": 100, "expires": 4102444800, "size": )" + std::to_string(size) + "}";
    }

    // The user's own application-data folder under the test's home.
    fs::path folder() const { return platform::local_app_data_dir() / "Dorvane" / "Updates"; }
    // Sorted because a directory is listed in no particular order. The error code keeps a missing
    // folder from throwing, so an empty result means either that the folder is empty or that it
    // does not exist; a test that needs to tell them apart checks the folder itself.
    std::vector<std::string> folder_entries() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder(), ec)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Returns a copy made under the lock, since a download thread may still be adding to the list.
    // Without a join beforehand it shows only what has been recorded so far.
    std::vector<Started> started() {
        std::lock_guard lock(mutex_);
        return started_;
    }
    std::vector<int> exits() {
        std::lock_guard lock(mutex_);
        return exits_;
    }
    // Every record so far, as "LEVEL message".
    std::vector<std::string> lines() const { return logs_.lines(); }
    // Gives the first record of that level, in the order logged, or nothing. Tests use it where
    // they need the trace as well as the text.
    std::optional<log::Record> record_at(Level level) const {
        for (auto& r : logs_.records())
            if (r.level == level) return r;
        return std::nullopt;
    }

    // Declared before the two environment guards because they are initialised from its path, and
    // members are built in order of declaration. Destruction goes the other way, so the guards go
    // before the folder does.
    TempDir home_;
    EnvGuard home_env_{"HOME", home_.path().string()};
    EnvGuard profile_env_{"USERPROFILE", home_.path().string()};  // Windows' home
    UpdateHost host_;
    // A new key for each test, since the fixture is built anew each time. SetUp hands its public
    // half to the updater, which is why a signature made with any other generated key is refused.
    SecretKey key_ = generate_secret_key();
    testing::LogCapture logs_{false};
    std::shared_ptr<ScriptedDialogs> dialogs_ = std::make_shared<ScriptedDialogs>();
    UpdaterOptions options_;
    Result<platform::StartOutcome> start_result_ = platform::StartOutcome::started;
    // Guards started_, exits_ and threads_, which the test and the download threads share. It is
    // not held while a thread is joined.
    std::mutex mutex_;
    std::vector<Started> started_;
    std::vector<int> exits_;
    std::vector<std::thread> threads_;
};

// ---------------------------------------------------------------------------
// The check: one row per outcome. Expected texts ending in "*" are prefixes
// (the rest is the HTTP client's or the JSON decoder's own description).

struct CheckRow {
    // Becomes part of the test's name through the generator at the end of the table. GoogleTest
    // accepts only letters, digits and underscores there, and two rows may not share a name.
    const char* what;
    // A status of 0 is not sent by the host: it tells the test to point the check at a port where
    // nothing listens, so that the connection itself fails.
    int status;
    std::string body;  // "{host}" stands for the update host's address
    bool silent;
    std::vector<std::string> log;      // after "INFO Checking for updates..."
    std::vector<std::string> dialogs;  // "kind|title|text"
};
// GoogleTest finds this by argument lookup and prints the row's name in messages; otherwise it
// would fall back to dumping the bytes of the struct.
void PrintTo(const CheckRow& row, std::ostream* os) { *os << row.what; }

// Longer than 200 characters on purpose, because the log is expected to quote only the first 200.
// The doctype takes 15, the line break is the 16th and is written as \n, and substr(16, 184)
// supplies the rest: 16 + 184 = 200.
const std::string kHtml =
    "<!DOCTYPE html>\n<html><head><title>Welcome to the update server</title></head><body>"
    "<h1>It works!</h1><p>This is the default page of the web server. The update manifest is not here; "
    "please check your configuration of the site and try again later.</p></body></html>";

// The rows are chosen around a running version of 1.1.7, which also appears in this text. A
// different running version would change both the question and which rows count as newer, equal or
// older.
const std::string kQuestion =
    "A new version {} is available (current: 1.1.7).\nWould you like to download and install it now?";

// Builds the expected dialog in the "kind|title|text" form that the test compares. For "1.2.0" the
// two characters "{}" give way to the version, and the result starts with "yes_no|Update
// Available|A new version 1.2.0 is available".
std::string question(const std::string& v) {
    std::string q = kQuestion;
    q.replace(q.find("{}"), 2, v);
    return "yes_no|Update Available|" + q;
}

// A signed manifest as dorvane-release-sign writes it: serial, expiry (the
// year 2100) and the installer's size.
std::string manifest_text(const std::string& version, const std::string& url = "{host}/DorvaneSetup.exe") {
    // The rows are built before any fixture exists, so the host's port is not known yet and the
    // address stays as the text "{host}" until the test fills it in. The size of 1000 matches no
    // real file, which does no harm where the offer is answered No.
    return R"({"latest_version": ")" + version + R"(", "download_url": ")" + url +
           R"(", "serial": 100, "expires": 4102444800, "size": 1000})";
}

// A trailing star is dropped and the rest compared as a prefix: "404*" accepts "404 Not Found" but
// not "40", since a shorter text compares as different. The test for an empty expectation has to
// come first, because back() on an empty string is undefined.
bool matches(const std::string& actual, const std::string& expected) {
    if (!expected.empty() && expected.back() == '*')
        return actual.compare(0, expected.size() - 1, expected, 0, expected.size() - 1) == 0;
    return actual == expected;
}

class CheckTest : public UpdaterTest, public ::testing::WithParamInterface<CheckRow> {};

TEST_P(CheckTest, Outcome) {
    const CheckRow& row = GetParam();
    std::string body = row.body;
    // The search starts over after each replacement, and it ends because the address put in does
    // not itself contain "{host}". This has to happen before manifest() is called, or the
    // signature would cover a text with the wrong address.
    for (auto at = body.find("{host}"); at != std::string::npos; at = body.find("{host}"))
        body.replace(at, 6, host_.url(""));
    manifest(body, row.status);
    if (row.status == 0) options_.check_url = "http://127.0.0.1:1/version.json";  // nothing listens there

    check_for_updates(row.silent, dialogs_, options_);

    const auto got = lines();
    // The one extra line is the opening "Checking for updates...". Comparing the counts first
    // makes an unexpected additional line fail the row, and keeps the loop below within range.
    ASSERT_EQ(got.size(), row.log.size() + 1) << ::testing::PrintToString(got);
    EXPECT_EQ(got[0], "INFO Checking for updates...");
    for (std::size_t i = 0; i < row.log.size(); ++i) EXPECT_TRUE(matches(got[i + 1], row.log[i])) << got[i + 1];
    // Applies to whichever rows logged an error. The other rows pass through, since whether an
    // error was due is already settled by the comparison of the lines.
    if (const auto err = record_at(Level::Error)) {
        EXPECT_FALSE(err->trace.empty());
    }

    const auto shown = dialogs_->shown();
    ASSERT_EQ(shown.size(), row.dialogs.size());
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const std::string s = shown[i].kind + "|" + shown[i].title + "|" + shown[i].text;
        EXPECT_TRUE(matches(s, row.dialogs[i])) << s;
    }
    // Answered No (the script's default): nothing is downloaded.
    join_downloads();
    // The download threads have been joined by now, so one started by mistake would have left its
    // mark. The missing folder shows that the updater did not even prepare a download.
    EXPECT_TRUE(started().empty());
    EXPECT_FALSE(fs::exists(folder()));
}

const std::string kUnexpected = "An unexpected error occurred during update check: ";
const std::string kTransportDialog =
    "error|Update Error|Failed to check for updates: Network or server issue.\nDetails: ";

INSTANTIATE_TEST_SUITE_P(
    Rows, CheckTest,
    ::testing::Values(
        CheckRow{"newer_release_compares_as_numbers",
                 200,
                 manifest_text("1.1.10"),
                 false,
                 {"INFO New update available: 1.1.10"},
                 {question("1.1.10")}},
        CheckRow{"release_candidate_offered",
                 200,
                 manifest_text("1.2.0rc1"),
                 false,
                 {"INFO New update available: 1.2.0rc1"},
                 {question("1.2.0rc1")}},
        CheckRow{"leading_v_shown_normalised",
                 200,
                 manifest_text("V1.2.0"),
                 false,
                 {"INFO New update available: 1.2.0"},
                 {question("1.2.0")}},
        CheckRow{"silent_newer_still_asks",
                 200,
                 manifest_text("1.1.8"),
                 true,
                 {"INFO New update available: 1.1.8"},
                 {question("1.1.8")}},
        CheckRow{"trailing_zero_is_same_version",
                 200,
                 manifest_text("1.1.7.0"),
                 false,
                 {"INFO Application is already up to date."},
                 {"info|Update|Your application is already up to date."}},
        CheckRow{"older_version",
                 200,
                 manifest_text("1.1.7rc1"),
                 false,
                 {"INFO Application is already up to date."},
                 {"info|Update|Your application is already up to date."}},
        CheckRow{"silent_up_to_date_says_nothing", 200, manifest_text("1.1.7"), true, {}, {}},
        CheckRow{"a_word_is_not_a_version",
                 200,
                 manifest_text("latest"),
                 false,
                 {"ERROR Updater Error: " + kUnexpected + "Invalid version: 'latest'"},
                 {"error|Update Error|" + kUnexpected + "Invalid version: 'latest'"}},
        CheckRow{"version_not_text",
                 200,
                 R"({"latest_version": 2, "download_url": "{host}/a.exe"})",
                 false,
                 {"ERROR Updater Error: " + kUnexpected + "latest_version is not text: 2"},
                 {"error|Update Error|" + kUnexpected + "latest_version is not text: 2"}},
        CheckRow{"manifest_is_a_list",
                 200,
                 R"(["1.2.0", "{host}/a.exe"])",
                 false,
                 {"ERROR Updater Error: " + kUnexpected + "*"},
                 {"error|Update Error|" + kUnexpected + "*"}},
        CheckRow{"empty_download_url",
                 200,
                 manifest_text("1.2.0", ""),
                 false,
                 {"WARNING Updater Warning: Update check response missing 'latest_version' or 'download_url'."},
                 {"warning|Update Check|Update information is incomplete."}},
        CheckRow{"empty_download_url_silent",
                 200,
                 manifest_text("1.2.0", ""),
                 true,
                 {"WARNING Updater Warning: Update check response missing 'latest_version' or 'download_url'."},
                 {}},
        CheckRow{"null_latest_version",
                 200,
                 R"({"latest_version": null, "download_url": "{host}/a.exe"})",
                 false,
                 {"WARNING Updater Warning: Update check response missing 'latest_version' or 'download_url'."},
                 {"warning|Update Check|Update information is incomplete."}},
        CheckRow{"html_page_is_a_parse_failure",
                 200,
                 kHtml,
                 false,
                 // The page's own line break stays inside the one record.
                 {"ERROR Updater Error: Failed to parse update info JSON. Raw response: '<!DOCTYPE html>\\n" +
                  kHtml.substr(16, 184) + "...'\nError: [json.exception.parse_error*"},
                 {"error|Update Error|Failed to parse update information.\nPlease check the update URL "
                  "content.\nDetails: [json.exception.parse_error*"}},
        CheckRow{"body_cannot_forge_log_lines",
                 200,
                 "not json\n2026-12-20 09:00:00,000 [INFO] forged\u2028line\u0085two\u202Eevil",
                 true,
                 {"ERROR Updater Error: Failed to parse update info JSON. Raw response: 'not json\\n2026-12-20 "
                  "09:00:00,000 [INFO] forged\\u2028line\\u0085two\\u202Eevil...'\nError: "
                  "[json.exception.parse_error*"},
                 {}},
        CheckRow{"http_404",
                 404,
                 "Not Found",
                 false,
                 {"ERROR Updater Error: Failed to fetch update info (network/server issue): 404*"},
                 {kTransportDialog + "404*"}},
        CheckRow{"http_404_silent",
                 404,
                 "Not Found",
                 true,
                 {"ERROR Updater Error: Failed to fetch update info (network/server issue): 404*"},
                 {}},
        CheckRow{"host_unreachable_silent",
                 0,
                 "",
                 true,
                 {"ERROR Updater Error: Failed to fetch update info (network/server issue): *"},
                 {}}),
    [](const auto& row_info) { return std::string(row_info.param.what); });

// A manifest nested 100,000 deep once took the silent check down (SIGSEGV
// while describing it); now it is refused as malformed update information.
TEST_F(UpdaterTest, ADeeplyNestedManifestIsRefusedNotACrash) {
    manifest(std::string(100000, '[') + std::string(100000, ']'));
    check_for_updates(true, dialogs_, options_);
    const auto got = lines();
    ASSERT_EQ(got.size(), 2u) << ::testing::PrintToString(got);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test. The rest of the quoted body and the parser's own words are left out of the comparison.
    EXPECT_EQ(got[1].rfind("ERROR Updater Error: Failed to parse update info JSON. Raw response: '[[[[", 0), 0u);
    EXPECT_TRUE(dialogs_->shown().empty());
}

// ---------------------------------------------------------------------------
// Yes: the download, its verification and the start.

TEST_F(UpdaterTest, WithoutAnUpdateAddressTheMenuCheckSaysSoAndTheSilentOneNothing) {
    // An address made of spaces has to be treated like an empty one. Both go through the same
    // steps, and the log and the dialogs are cleared at the start of each round so that the counts
    // below do not include the round before.
    for (const char* address : {"", "  "}) {
        options_.check_url = address;
        logs_.clear();
        dialogs_->clear();
        check_for_updates(true, dialogs_, options_);
        EXPECT_TRUE(lines().empty());
        EXPECT_TRUE(dialogs_->shown().empty());

        check_for_updates(false, dialogs_, options_);
        // The whole list is compared, so this also shows that the usual "Checking for updates..."
        // line is not written when there is nowhere to ask.
        EXPECT_EQ(lines(), std::vector<std::string>{"INFO This installation has no update address."});
        ASSERT_EQ(dialogs_->shown().size(), 1u);
        EXPECT_EQ(dialogs_->shown()[0].kind, "info");
        EXPECT_EQ(dialogs_->shown()[0].title, "Updates");
        EXPECT_EQ(dialogs_->shown()[0].text, "Automatic updates are not set up for this installation.");
    }
}

// An installation without a key reads the manifest unsigned, as before, and
// offers what it names; the download then fails for want of the key.
TEST_F(UpdaterTest, WithoutAKeyTheManifestIsReadUnsigned) {
    options_.public_key.clear();
    // The last argument leaves the signature without a route, so an updater that asked for it
    // would get a 404 and report an error instead of the question expected below.
    manifest(manifest_text("1.2.0", host_.url("/DorvaneSetup.exe")), 200, false);
    dialogs_->queue_answer(Dialogs::Answer::Yes);
    check_for_updates(false, dialogs_, options_);
    join_downloads();
    const auto shown = dialogs_->shown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].kind + "|" + shown[0].title + "|" + shown[0].text, question("1.2.0"));
    EXPECT_EQ(shown[1].text,
              "Failed to download or install update: no update signing key is configured, so the installer cannot be "
              "verified");
    EXPECT_TRUE(started().empty());
}

TEST_F(UpdaterTest, YesDownloadsVerifiesStartsAndEnds) {
    // Several chunks' worth, with every byte value.
    std::string installer;
    // Steps of 7 modulo 256 reach all byte values because 7 and 256 share no factor: 0, 7, 14 and
    // so on up to 252, then 3, 10. The pattern repeats every 256 bytes, and the largest product,
    // 699,993, fits an int easily.
    for (int i = 0; i < 100000; ++i) installer += static_cast<char>(i * 7 % 256);
    publish("/releases/DorvaneSetup-1.2.0.exe", installer);
    // The query belongs to the address but not to the file: the saved name has to end at ".exe".
    // The signature must be requested at the path plus ".sig", because the host ignores the query,
    // and a suffix added after it would fetch the installer again.
    manifest(manifest_for("1.2.0", "/releases/DorvaneSetup-1.2.0.exe?channel=stable&t=1", installer.size()));
    fs::create_directories(folder());
    // An earlier file of the same name must be replaced by the new download. The content check
    // below would see the old text if it were kept, and the folder listing would show a second
    // file if the new one had been saved under another name.
    write_file(folder() / "DorvaneSetup-1.2.0.exe", "an older download");
    dialogs_->queue_answer(Dialogs::Answer::Yes);

    check_for_updates(true, dialogs_, options_);
    join_downloads();

    const fs::path expected = folder() / "DorvaneSetup-1.2.0.exe";
    const auto s = started();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].program, expected);
    // Compared inside EXPECT_TRUE so that a failure does not print 100,000 bytes of binary data,
    // as EXPECT_EQ would.
    EXPECT_TRUE(s[0].content == installer);
    EXPECT_EQ(exits(), std::vector<int>{0});
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"DorvaneSetup-1.2.0.exe"});
    EXPECT_NE(fs::status(expected).permissions() & fs::perms::owner_exec, fs::perms::none);

    const auto got = lines();
    ASSERT_EQ(got.size(), 4u) << ::testing::PrintToString(got);
    EXPECT_EQ(got[1], "INFO New update available: 1.2.0");
    EXPECT_EQ(got[2], "INFO Downloading update to: " + expected.string());
    EXPECT_EQ(got[3], "INFO Update downloaded. Starting installer: " + expected.string());
    EXPECT_EQ(dialogs_->shown().size(), 1u);  // the question only
}

// Dialogs that note, in a record the test keeps, what they showed and when
// they were destroyed.
class NotingDialogs final : public Dialogs {
public:
    // Kept apart from the dialogs and shared with the test, because it has to outlive them: the
    // last event is written by their own destructor.
    struct Notes {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> events;
        // The lock is released before the notify, so a woken test can take the mutex at once
        // instead of blocking on it again.
        void add(std::string event) {
            {
                std::lock_guard lock(mutex);
                events.push_back(std::move(event));
            }
            changed.notify_all();
        }
    };
    explicit NotingDialogs(std::shared_ptr<Notes> notes) : notes_(std::move(notes)) {}
    ~NotingDialogs() override { notes_->add("destroyed"); }
    void show_info(const std::string& title, const std::string&) override { notes_->add("info " + title); }
    void show_warning(const std::string& title, const std::string&) override { notes_->add("warning " + title); }
    void show_error(const std::string& title, const std::string&) override { notes_->add("error " + title); }
    // The questions are answered Yes without an event, so the list holds just the notices and the
    // destruction, and a download begins without a scripted answer.
    bool ask_yes_no(const std::string&, const std::string&) override { return true; }
    Answer ask_yes_no_cancel(const std::string&, const std::string&) override { return Answer::Yes; }
    std::optional<std::string> choose_folder() override { return std::nullopt; }

private:
    std::shared_ptr<Notes> notes_;
};

// The real background thread (no start_thread seam) reports a failed
// download through dialogs that the caller let go of as soon as the check
// returned: the thread's own share keeps them alive until it is done.
TEST_F(UpdaterTest, TheDefaultDownloadThreadKeepsItsDialogsAlive) {
    // Emptying the function makes the updater fall back to its own thread. The fixture then has
    // nothing to join, so the test has to wait for the events instead.
    options_.start_thread = nullptr;
    host_.route("/DorvaneSetup-1.2.0.exe", {200, std::string(200000, 'x')});  // no signature beside it
    manifest(manifest_for("1.2.0", "/DorvaneSetup-1.2.0.exe", 200000));
    auto notes = std::make_shared<NotingDialogs::Notes>();
    {
        // The inner block ends the test's own share of the dialogs as soon as the check returns.
        // From then on the download thread has to hold one, or "destroyed" would be noted before
        // the error.
        auto dialogs = std::make_shared<NotingDialogs>(notes);
        check_for_updates(true, dialogs, options_);
    }
    std::unique_lock lock(notes->mutex);
    // Waits for two events, not one, because the destruction comes after the report. The lock is
    // held again when the wait returns and stays held while the list is compared, and the exact
    // comparison fixes the order as well.
    ASSERT_TRUE(notes->changed.wait_for(lock, std::chrono::seconds(30), [&] { return notes->events.size() >= 2; }))
        << ::testing::PrintToString(notes->events);
    EXPECT_EQ(notes->events, (std::vector<std::string>{"error Updater Error", "destroyed"}));
    EXPECT_TRUE(started().empty());
}

// The user said No to the elevation prompt: a failure of its own, and the
// verified installer stays for the next try.
TEST_F(UpdaterTest, ADeclinedElevationPromptIsReportedAndKeepsTheInstaller) {
    publish("/DorvaneSetup.exe", kPayloadBytes);
    start_result_ = platform::StartOutcome::declined;

    // Called directly, without a check or a question before it. The function returns when the
    // download has ended, so there is no thread to join and the single dialog is the failure
    // itself.
    download_and_install_update(host_.url("/DorvaneSetup.exe"), *dialogs_, options_);

    // The recorder notes the attempt before it returns "declined". One start together with no exit
    // shows that the installer was verified and tried, but that the application was left running.
    EXPECT_EQ(started().size(), 1u);
    EXPECT_TRUE(exits().empty());
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"DorvaneSetup.exe"});
    const auto got = lines();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), "ERROR Update installation was cancelled.");
    ASSERT_EQ(dialogs_->shown().size(), 1u);
    EXPECT_EQ(dialogs_->shown()[0].kind, "error");
    EXPECT_EQ(dialogs_->shown()[0].title, "Updater Error");
    EXPECT_EQ(dialogs_->shown()[0].text, "Update installation was cancelled.");
}

TEST_F(UpdaterTest, TwoDownloadsOfTheSameInstallerStayApart) {
    const std::string installer(50000, 'x');
    // The host holds back the first answer until the second request is there, so the two transfers
    // really overlap. Without this one could finish before the other began, and a shared temporary
    // file would go unnoticed.
    host_.route("/DorvaneSetup.exe", {200, installer, "application/octet-stream", Route::Mode::WaitForTwo});
    host_.route("/DorvaneSetup.exe.sig", {200, *sign_detached(installer, key_), "text/plain"});

    const std::string url = host_.url("/DorvaneSetup.exe");
    // Each call blocks until its download is done, so the two need threads of their own. Called in
    // turn, the first would sit at the host waiting for a request that could not come.
    std::thread first([&] { download_and_install_update(url, *dialogs_, options_); });
    std::thread second([&] { download_and_install_update(url, *dialogs_, options_); });
    first.join();
    second.join();

    const auto s = started();
#if defined(_WIN32)
    // Windows does not let a file that is open (here: being started by the
    // other download) be replaced: when the two meet there, the second one
    // says so and starts nothing. Either way no part file is left behind.
    ASSERT_GE(s.size(), 1u) << ::testing::PrintToString(lines());
    if (s.size() == 1) {
        EXPECT_THAT(lines(), ::testing::Contains(::testing::HasSubstr("Cannot replace ")));
        EXPECT_EQ(exits(), (std::vector<int>{0}));
    }
#else
    ASSERT_EQ(s.size(), 2u) << ::testing::PrintToString(lines());
    EXPECT_EQ(exits(), (std::vector<int>{0, 0}));
    EXPECT_TRUE(dialogs_->shown().empty());
#endif
    for (const auto& one : s) EXPECT_TRUE(one.content == installer);
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"DorvaneSetup.exe"});
}

// ---------------------------------------------------------------------------
// Failed downloads: each row arranges one fault. Every one ends with the
// CRITICAL line and its trace, the "Updater Error" dialog, nothing started,
// the process not ended and no file left behind.

struct FailureRow {
    const char* what;
    // Changes the options or the host to bring about one fault and returns the address to
    // download. It runs before the download, so the changes to the options take effect.
    std::function<std::string(UpdaterOptions&, UpdateHost&, const SecretKey&)> arrange;  // -> URL
    // Looked for in the logged message, and also used to choose the expected dialog text. The test
    // compares it exactly with two signature phrases, so rewording one of those in a row changes
    // which dialog text is expected.
    const char* error_part;
};
void PrintTo(const FailureRow& row, std::ostream* os) { *os << row.what; }

const std::string kPayload = "MZ installer bytes";

class DownloadFailureTest : public UpdaterTest, public ::testing::WithParamInterface<FailureRow> {};

// The log and the dialog are checked against each other: apart from an invalid signature, the
// dialog has to give the same reason as the log, obtained by cutting the log's own prefix off the
// message.
TEST_P(DownloadFailureTest, ReportsAndStartsNothing) {
    const auto& row = GetParam();
    const std::string url = row.arrange(options_, host_, key_);

    download_and_install_update(url, *dialogs_, options_);

    const auto critical = record_at(Level::Critical);
    ASSERT_TRUE(critical.has_value()) << ::testing::PrintToString(lines());
    EXPECT_TRUE(matches(critical->message, "Update download or installation failed: *"));
    EXPECT_NE(critical->message.find(row.error_part), std::string::npos) << critical->message;
    EXPECT_FALSE(critical->trace.empty());
    const auto shown = dialogs_->shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].kind, "error");
    EXPECT_EQ(shown[0].title, "Updater Error");
    // A signature that does not vouch for the installer is told in plain
    // words; the log keeps the reason.
    const std::string part = row.error_part;
    if (part == "does not match" || part == "signature is malformed") {
        EXPECT_EQ(shown[0].text, "The update was refused because its signature is not valid. Nothing was installed.");
    } else {
        EXPECT_EQ(shown[0].text,
                  "Failed to download or install update: " +
                      critical->message.substr(std::string("Update download or installation failed: ").size()));
    }
    EXPECT_TRUE(exits().empty());
    EXPECT_TRUE(started().empty());
    if (std::string(row.what) != "start_fails") {
        // Only a verified installer may stay; here none was.
        EXPECT_TRUE(folder_entries().empty()) << ::testing::PrintToString(folder_entries());
    }
}

// Serves the same installer each time and varies only the signature text, which is passed on
// unchanged so that a row can supply something that is not a signature at all.
std::string published(UpdateHost& host, const std::string& sig_body) {
    host.route("/DorvaneSetup.exe", {200, kPayload});
    host.route("/DorvaneSetup.exe.sig", {200, sig_body, "text/plain"});
    return host.url("/DorvaneSetup.exe");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DownloadFailureTest,
    ::testing::Values(
        FailureRow{"no_key_configured",
                   [](UpdaterOptions& o, UpdateHost& h, const SecretKey& k) {
                       o.public_key.clear();
                       return published(h, *sign_detached(kPayload, k));
                   },
                   "no update signing key is configured"},
        FailureRow{"no_signature_published",
                   [](UpdaterOptions&, UpdateHost& h, const SecretKey&) {
                       h.route("/DorvaneSetup.exe", {200, kPayload});
                       return h.url("/DorvaneSetup.exe");
                   },
                   "signature could not be fetched: 404"},
        FailureRow{"truncated_signature",
                   [](UpdaterOptions&, UpdateHost& h, const SecretKey& k) {
                       // Cut to its first 60 characters, the signature has to be refused for its
                       // form. The expected message is "malformed", not the "does not match" of a
                       // complete signature that fails to verify.
                       return published(h, sign_detached(kPayload, k)->substr(0, 60));
                   },
                   "signature is malformed"},
        FailureRow{"signature_not_base64",
                   [](UpdaterOptions&, UpdateHost& h, const SecretKey&) { return published(h, "<html>no</html>"); },
                   "signature is malformed"},
        FailureRow{"another_keys_signature",
                   [](UpdaterOptions&, UpdateHost& h, const SecretKey&) {
                       // Well formed and made over the right bytes, but with a key the updater
                       // does not know, so the failure has to come from the verification itself.
                       return published(h, *sign_detached(kPayload, generate_secret_key()));
                   },
                   "does not match"},
        FailureRow{"installer_altered",
                   [](UpdaterOptions&, UpdateHost& h, const SecretKey& k) {
                       // Signing other bytes than those served looks the same to the updater as an
                       // installer changed after signing.
                       return published(h, *sign_detached(kPayload + "!", k));
                   },
                   "does not match"},
        FailureRow{"path_ends_in_slash",
                   [](UpdaterOptions&, UpdateHost& h, const SecretKey&) { return h.url("/releases/"); },
                   "has no file name"},
        FailureRow{"installer_missing",
                   [](UpdaterOptions&, UpdateHost& h, const SecretKey&) { return h.url("/Absent.exe"); }, "404"},
        FailureRow{"stalled_transfer",
                   [](UpdaterOptions& o, UpdateHost& h, const SecretKey&) {
                       // The host sends 1000 of the 5000 bytes and falls silent, so the next read
                       // waits in vain. The shorter limit lets that happen after 300 ms instead of
                       // the fixture's 5 seconds.
                       o.download_wait = std::chrono::milliseconds(300);
                       h.route("/DorvaneSetup.exe",
                               {200, std::string(5000, 'z'), "application/octet-stream", Route::Mode::Stall});
                       return h.url("/DorvaneSetup.exe");
                   },
                   "Read timed out"},
        // One byte every 50 ms: no wait runs out, the minimum rate does.
        FailureRow{"slower_than_the_minimum_rate",
                   [](UpdaterOptions& o, UpdateHost& h, const SecretKey&) {
                       // The host sends about 20 bytes per second, so some 8 bytes arrive in a
                       // window of 400 ms where 1024 per second would call for about 410. The gaps
                       // of 50 ms stay far below the 5-second limit on a single wait.
                       o.download_rate_window = std::chrono::milliseconds(400);
                       h.route("/DorvaneSetup.exe",
                               {200, std::string(1000, 'z'), "application/octet-stream", Route::Mode::Trickle});
                       return h.url("/DorvaneSetup.exe");
                   },
                   "the installer arrived slower than 1024 bytes per second"},
        // Fast enough for the rate, but never done: the total deadline ends it.
        FailureRow{"past_the_total_deadline",
                   [](UpdaterOptions& o, UpdateHost& h, const SecretKey&) {
                       // A minimum of 0 takes the rate out of play, which leaves the total time as
                       // the limit that ends the transfer. The body would need 1000 times 50 ms,
                       // or 50 seconds, against a deadline of half a second.
                       o.download_min_bytes_per_second = 0;
                       o.download_deadline = std::chrono::milliseconds(500);
                       h.route("/DorvaneSetup.exe",
                               {200, std::string(1000, 'z'), "application/octet-stream", Route::Mode::Trickle});
                       return h.url("/DorvaneSetup.exe");
                   },
                   "Timed out"},
        FailureRow{"folder_cannot_be_created",
                   [](UpdaterOptions&, UpdateHost& h, const SecretKey& k) {
                       // With a plain file in the place of a parent folder, no folder can be
                       // created beneath it. The installer and its signature are good, so nothing
                       // else is there to fail.
                       write_file(platform::local_app_data_dir().parent_path(), "a file where the folder would go");
                       return published(h, *sign_detached(kPayload, k));
                   },
                   "Cannot create the download folder"},
        FailureRow{"start_fails",
                   [](UpdaterOptions& o, UpdateHost& h, const SecretKey& k) {
                       // Replaces the fixture's recorder, so started() stays empty although the
                       // download was verified. The verified file may remain in this case, which
                       // is why the test leaves out the folder check for this row by name.
                       o.start_installer = [](const fs::path&) -> Result<platform::StartOutcome> {
                           return make_error("Cannot start it");
                       };
                       return published(h, *sign_detached(kPayload, k));
                   },
                   "Cannot start it"}),
    [](const auto& row_info) { return std::string(row_info.param.what); });

// ---------------------------------------------------------------------------
// The signed manifest. Every row serves the manifest and what is beside it;
// the check runs from the menu and the user answers Yes to any question.

std::string sha256_hex(const std::string& bytes) {
    Sha256 h;
    h.update(bytes);
    return to_hex(h.finish());
}

const std::string kSignedPath = "/releases/DorvaneSetup-1.2.0.exe";
// 70,000 bytes plus the 16 of "signed installer" make 70,016. The row that signs a size one larger
// therefore expects the number 70017 in its message.
const std::string kSignedInstaller = std::string(70000, 'S') + "signed installer";

struct SignedRow {
    const char* what;
    // Arranges the host and returns nothing; "manifest" is the text to serve.
    std::function<void(UpdateHost&, const SecretKey&, const std::string& manifest)> serve;
    std::string sha256 = sha256_hex(kSignedInstaller);  // in the manifest; empty: none
    // The JSON text of the value, not a number, so that a row can put in "-5" or leave the member
    // out with an empty string. The serial and the expiry work the same way, which allows a quoted
    // serial.
    std::string size = std::to_string(kSignedInstaller.size());
    std::string version = "1.2.0";
    // The outcome: "started", "up to date", "check: <part>" for a refused
    // check, "download: <part>" for a refused download, "stale: <line>" for
    // a manifest refused as replayed or expired.
    std::string outcome;
    // The manifest's serial and expiry as JSON values (empty: left out), and
    // the highest serial this installation has seen (0: none).
    std::string serial = "100";
    std::string expires = "4102444800";
    // With 0 the serial file is not written beforehand, which is the state of an installation that
    // has not yet accepted a signed manifest.
    std::uint64_t seen = 0;
};
void PrintTo(const SignedRow& row, std::ostream* os) { *os << row.what; }

class SignedManifestTest : public UpdaterTest, public ::testing::WithParamInterface<SignedRow> {};

// The manifest is put together from the row's parts, and an empty part is left out altogether. The
// prefix of the outcome then selects the checks: a start, no newer version, a stale manifest, a
// refused check or a refused download.
TEST_P(SignedManifestTest, Outcome) {
    const SignedRow& row = GetParam();
    std::string text =
        R"({"latest_version": ")" + row.version + R"(", "download_url": ")" + host_.url(kSignedPath) + '"';
    if (!row.sha256.empty()) text += R"(, "sha256": ")" + row.sha256 + '"';
    if (!row.size.empty()) text += R"(, "size": )" + row.size;
    if (!row.serial.empty()) text += R"(, "serial": )" + row.serial;
    if (!row.expires.empty()) text += R"(, "expires": )" + row.expires;
    text += "}";
    options_.serial_file = home_ / "update_serial";
    if (row.seen) write_file(options_.serial_file, std::to_string(row.seen) + "\n");
    host_.route("/version.json", {200, text, "application/json"});
    // Only the manifest vouches for the installer: it has no signature.
    host_.route(kSignedPath, {200, kSignedInstaller});
    // Runs after the good manifest and installer have been routed, so a row can sign the text,
    // replace it or replace the installer. A row that does nothing here leaves the manifest
    // without a signature.
    row.serve(host_, key_, text);
    // Queued for every row, including those that should ask nothing. If a refused manifest were
    // offered after all, the Yes would lead to a download and the checks below would notice.
    dialogs_->queue_answer(Dialogs::Answer::Yes);

    check_for_updates(false, dialogs_, options_);
    join_downloads();

    const auto got = lines();
    const auto shown = dialogs_->shown();
    const auto s = started();
    if (row.outcome == "started") {
        ASSERT_EQ(s.size(), 1u) << ::testing::PrintToString(got);
        EXPECT_TRUE(s[0].content == kSignedInstaller);
        EXPECT_EQ(exits(), std::vector<int>{0});
        return;
    }
    EXPECT_TRUE(s.empty());
    EXPECT_TRUE(exits().empty());
    EXPECT_TRUE(folder_entries().empty()) << ::testing::PrintToString(folder_entries());
    if (row.outcome == "up to date") {
        EXPECT_EQ(got.back(), "INFO Application is already up to date.");
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].kind, "info");
        return;
    }
    // The 7 is the length of "stale: ". The serial file is compared as well, and must be left as
    // it was: 120 stays 120 when serial 100 is replayed, and 90 stays 90 when the manifest with
    // serial 100 has expired.
    if (row.outcome.rfind("stale: ", 0) == 0) {
        // One line saying why, the same in the dialog, and nothing asked.
        EXPECT_EQ(got, (std::vector<std::string>{"INFO Checking for updates...",
                                                 "WARNING Updater Warning: " + row.outcome.substr(7)}));
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].kind + "|" + shown[0].title + "|" + shown[0].text,
                  "warning|Update Check|" + row.outcome.substr(7));
        // What was seen before stays the highest.
        EXPECT_EQ(read_file(options_.serial_file), std::to_string(std::max<std::uint64_t>(row.seen, 0)) + "\n");
        return;
    }
    const bool check = row.outcome.rfind("check: ", 0) == 0;
    // Cuts off the prefix: "check: " has 7 characters and "download: " has 10. The same
    // distinction picks the log level, since a refused check is logged as an error and a refused
    // download as critical.
    const std::string part = row.outcome.substr(check ? 7 : 10);
    const auto failure = record_at(check ? Level::Error : Level::Critical);
    ASSERT_TRUE(failure.has_value()) << ::testing::PrintToString(got);
    EXPECT_TRUE(matches(failure->message,
                        check ? "Updater Error: " + kUnexpected + "*" : "Update download or installation failed: *"))
        << failure->message;
    EXPECT_NE(failure->message.find(part), std::string::npos) << failure->message;
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back().kind, "error");
    // The full phrase with "signature" is needed here. The digest row ends in "does not match"
    // too, but it is a failure of the download's content and does not get the signature wording.
    if (part.find("signature does not match") != std::string::npos ||
        part.find("signature is malformed") != std::string::npos) {
        EXPECT_EQ(shown.back().text,
                  "The update was refused because its signature is not valid. Nothing was installed.");
    }
    // A refused manifest asks nothing.
    if (check) {
        // One dialog means that the error came without a question before it. In the download rows
        // the question is there as well, which is why they look only at the last dialog.
        EXPECT_EQ(shown.size(), 1u);
    }
}

// Signs the text it is given, which need not be what the host ends up serving. Its parameters are
// those of a row's serve function, so the rows can name it directly.
void sign_as_served(UpdateHost& h, const SecretKey& k, const std::string& text) {
    h.route("/version.json.sig", {200, *sign_detached(text, k), "text/plain"});
}

// The rows also fix the order of the checks. Those with a bad signature have no size either, yet
// expect the signature's message, so the signature comes first; the older version without a size
// is simply up to date, so the size matters only for an offer. The replayed row names 1.1.8, newer
// than 1.1.7, so that its serial, 100 against 120, is what refuses it.
INSTANTIATE_TEST_SUITE_P(
    Rows, SignedManifestTest,
    ::testing::
        Values(
            SignedRow{"digest_and_size_bind_the_download", sign_as_served, sha256_hex(kSignedInstaller),
                      std::to_string(kSignedInstaller.size()), "1.2.0", "started"},
            // Without a size the download could fill the disk.
            SignedRow{"size_is_required", sign_as_served, sha256_hex(kSignedInstaller), "", "1.2.0",
                      "check: the update information gives no size for the installer"},
            // A superseded release's manifest, validly signed, replayed after a
            // newer one was seen.
            SignedRow{"replayed_older_manifest_is_refused", sign_as_served, sha256_hex(kSignedInstaller),
                      std::to_string(kSignedInstaller.size()), "1.1.8",
                      "stale: The update information (serial 100) is older than the "
                      "newest this installation has seen "
                      "(serial 120); it is not used.",
                      "100", "4102444800", 120},
            SignedRow{"expired_manifest_is_refused", sign_as_served, sha256_hex(kSignedInstaller),
                      std::to_string(kSignedInstaller.size()), "1.2.0",
                      "stale: The update information expired on 2026-12-20 09:00:00 "
                      "UTC; it is not used.",
                      "100", "1797757200", 90},
            SignedRow{"serial_is_required", sign_as_served, sha256_hex(kSignedInstaller),
                      std::to_string(kSignedInstaller.size()), "1.2.0",
                      "check: the update information gives no serial (serial)", ""},
            SignedRow{"expiry_is_required", sign_as_served, sha256_hex(kSignedInstaller),
                      std::to_string(kSignedInstaller.size()), "1.2.0",
                      "check: the update information gives no expiry time (expires)", "100", ""},
            SignedRow{"serial_not_a_number", sign_as_served, sha256_hex(kSignedInstaller),
                      std::to_string(kSignedInstaller.size()), "1.2.0", "check: serial is not a whole number: \"7\"",
                      "\"7\""},
            SignedRow{"signature_missing", [](UpdateHost&, const SecretKey&, const std::string&) {},
                      sha256_hex(kSignedInstaller), "", "1.2.0",
                      "check: the update information's signature could not be fetched: 404"},
            SignedRow{"signature_malformed",
                      [](UpdateHost& h, const SecretKey&, const std::string&) {
                          h.route("/version.json.sig", {200, "<html>no</html>", "text/plain"});
                      },
                      sha256_hex(kSignedInstaller), "", "1.2.0",
                      "check: the update information's signature is malformed"},
            SignedRow{"signed_with_another_key",
                      [](UpdateHost& h, const SecretKey&, const std::string& text) {
                          sign_as_served(h, generate_secret_key(), text);
                      },
                      sha256_hex(kSignedInstaller), "", "1.2.0",
                      "check: the update information's signature does not match"},
            SignedRow{"manifest_truncated",
                      [](UpdateHost& h, const SecretKey& k, const std::string& text) {
                          sign_as_served(h, k, text);
                          // Drops the closing brace after signing. The text is no longer valid
                          // JSON, but the expected message speaks of the signature, so the bytes
                          // have to be verified before they are parsed.
                          h.route("/version.json", {200, text.substr(0, text.size() - 1), "application/json"});
                      },
                      sha256_hex(kSignedInstaller), "", "1.2.0",
                      "check: the update information's signature does not match"},
            SignedRow{"version_changed_after_signing",
                      [](UpdateHost& h, const SecretKey& k, const std::string& text) {
                          sign_as_served(h, k, text);
                          std::string changed = text;
                          // Replaces the first "1.2.0", which is the value of latest_version
                          // because that member is written first. The one in the download address
                          // stays, so the text remains valid JSON and only the signature gives the
                          // change away.
                          changed.replace(changed.find("1.2.0"), 5, "1.3.0");
                          h.route("/version.json", {200, changed, "application/json"});
                      },
                      sha256_hex(kSignedInstaller), "", "1.2.0",
                      "check: the update information's signature does not match"},
            SignedRow{
                "signature_too_large",
                [](UpdateHost& h, const SecretKey&,
                   const std::string&) { h.route("/version.json.sig", {200, "", "text/plain", Route::Mode::Endless}); },
                sha256_hex(kSignedInstaller), "", "1.2.0",
                "check: the update information's signature is larger than 4 KiB"},
            SignedRow{"older_signed_version_is_not_offered", sign_as_served,
                      sha256_hex("an old installer"), "", "1.1.6", "up to date"},
            SignedRow{"digest_not_hex", sign_as_served, "not a digest", "", "1.2.0",
                      "check: sha256 is not a SHA-256 digest"},
            SignedRow{"size_not_a_number", sign_as_served, sha256_hex(kSignedInstaller), "-5", "1.2.0",
                      "check: size is not a number of bytes: -5"},
            SignedRow{"digest_mismatch", sign_as_served, sha256_hex(kSignedInstaller + "!"),
                      std::to_string(kSignedInstaller.size()), "1.2.0", "download: SHA-256 digest does not match"},
            SignedRow{"installer_shorter_than_signed_size", sign_as_served, sha256_hex(kSignedInstaller),
                      std::to_string(kSignedInstaller.size() + 1), "1.2.0", "download: not the 70017"},
            // The host would send without end: the download stops at the size.
            SignedRow{
                "size_overrun",
                [](UpdateHost& h, const SecretKey& k, const std::string& text) {
                    sign_as_served(h, k, text);
                    // The endless body comes in pieces of 65,536 bytes, so the second one passes
                    // the signed 100,000. The download has to stop there by itself, since the host
                    // goes on until the client closes the connection.
                    h.route(kSignedPath, {200, "", "application/octet-stream", Route::Mode::Endless});
                },
                sha256_hex(kSignedInstaller), "100000", "1.2.0",
                "download: the installer is larger than the 100000 bytes"}),
    [](const auto& row_info) { return std::string(row_info.param.what); });

// ---------------------------------------------------------------------------
// Limits: what the host sends is bounded in size and the check in time.

struct LimitRow {
    const char* what;
    std::function<void(UpdateHost&, const SecretKey&)> serve;
    std::string error_part;
};
void PrintTo(const LimitRow& row, std::ostream* os) { *os << row.what; }

class LimitTest : public UpdaterTest, public ::testing::WithParamInterface<LimitRow> {};

// Each row makes the host send too much or too slowly, and the check has to end with a logged
// error and one dialog. The deadline is set to 600 ms here, which is the "0.6 s" in the expected
// messages.
TEST_P(LimitTest, TheCheckEndsAsATransportFailure) {
    const LimitRow& row = GetParam();
    options_.check_deadline = std::chrono::milliseconds(600);
    row.serve(host_, key_);

    const auto start = std::chrono::steady_clock::now();
    check_for_updates(false, dialogs_, options_);
    // A bound for a broken limit only; the limit's own cost is measured
    // elsewhere.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

    const auto error = record_at(Level::Error);
    ASSERT_TRUE(error.has_value()) << ::testing::PrintToString(lines());
    EXPECT_TRUE(matches(error->message, "Updater Error: *")) << error->message;
    EXPECT_NE(error->message.find(row.error_part), std::string::npos) << error->message;
    ASSERT_EQ(dialogs_->shown().size(), 1u);
    EXPECT_EQ(dialogs_->shown()[0].title, "Update Error");
}

// Has no serial, expiry or size, because the checks in this table end while the manifest or its
// signature is still being fetched, before those members would matter.
const std::string kSmallManifest = R"({"latest_version": "1.2.0", "download_url": "http://127.0.0.1:1/a.exe"})";

INSTANTIATE_TEST_SUITE_P(
    Rows, LimitTest,
    ::testing::Values(
        // A byte every 50 ms: no wait ever runs out, the deadline does.
        LimitRow{"trickling_manifest",
                 [](UpdateHost& h, const SecretKey&) {
                     // The 1000 leading spaces would take 50 seconds at one byte every 50 ms, so
                     // the deadline passes after about a dozen of them and the JSON text itself is
                     // not reached.
                     h.route("/version.json",
                             {200, std::string(1000, ' ') + kSmallManifest, "application/json", Route::Mode::Trickle});
                 },
                 "Failed to fetch update info (network/server issue): Timed out (the update check took longer than "
                 "0.6 s)"},
        // The deadline covers the signature too.
        LimitRow{"trickling_signature",
                 [](UpdateHost& h, const SecretKey& k) {
                     // The manifest arrives at once and the signature is the slow part: 200 spaces
                     // need 10 seconds. They stay well under the 4 KiB allowed for a signature, so
                     // the time and not the size ends the check.
                     h.route("/version.json", {200, kSmallManifest, "application/json"});
                     h.route("/version.json.sig", {200, std::string(200, ' ') + *sign_detached(kSmallManifest, k),
                                                   "text/plain", Route::Mode::Trickle});
                 },
                 "Timed out (the update check took longer than 0.6 s)"},
        LimitRow{"manifest_over_1_mib",
                 [](UpdateHost& h, const SecretKey&) {
                     // One byte over the limit. Together with the test below, which serves exactly
                     // the limit and is accepted, this fixes the boundary.
                     h.route("/version.json", {200, std::string(kMaxManifestBytes + 1, ' '), "application/json"});
                 },
                 "Failed to fetch update info (network/server issue): the update information is larger than 1 MiB"},
        LimitRow{"endless_manifest",
                 [](UpdateHost& h, const SecretKey&) {
                     // Sixteen pieces of 64 KiB are exactly 1 MiB, so the next byte after them is
                     // too much. The loopback connection has to deliver that within the 600 ms, or
                     // the deadline would be reported instead.
                     h.route("/version.json", {200, "", "application/json", Route::Mode::Endless});
                 },
                 "the update information is larger than 1 MiB"}),
    [](const auto& row_info) { return std::string(row_info.param.what); });

// A manifest of exactly the limit is read.
TEST_F(UpdaterTest, AManifestOfExactlyTheLimitIsRead) {
    const std::string text = manifest_text("1.1.7");
    // JSON allows spaces after the closing brace, so the padding changes the length but not the
    // content. manifest() signs the padded text, and because the version is the current one, the
    // unfilled "{host}" in the address is not used.
    manifest(text + std::string(kMaxManifestBytes - text.size(), ' '));
    check_for_updates(false, dialogs_, options_);
    EXPECT_EQ(lines().back(), "INFO Application is already up to date.");
}

#ifdef DORVANE_RELEASE_SIGN
// What the publisher's tool writes is what the updater accepts: its
// manifest alone vouches for the installer.
TEST_F(UpdaterTest, TheReleaseToolsManifestIsAccepted) {
    TempDir work;
    const fs::path key_file = work / "release.key";
    // The tool signs with the fixture's own key, so its signatures agree with the public key that
    // SetUp gave to the updater.
    write_file(key_file, key_.to_base64() + "\n");
    const fs::path installer = work / "DorvaneSetup-1.2.0.exe";
    write_file(installer, kSignedInstaller);
    const fs::path manifest_file = work / "version.json";
    // The arguments are put in single quotes for the shell, so spaces in the temporary path do no
    // harm. Only standard output is discarded; the tool's error messages still show up in the
    // test's output.
    const std::string command = std::string("'") + DORVANE_RELEASE_SIGN + "' manifest '" + key_file.string() +
                                "' 1.2.0 '" + host_.url(kSignedPath) + "' '" + installer.string() + "' '" +
                                manifest_file.string() + "' >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    // The file is served byte for byte as the tool wrote it. Reading and writing the JSON again
    // could change its spacing or order, and the signature would no longer match.
    host_.route("/version.json", {200, read_file(manifest_file), "application/json"});
    host_.route("/version.json.sig", {200, read_file(manifest_file.string() + ".sig"), "text/plain"});
    // No signature is routed for the installer, so the download can succeed only through the
    // digest and size that the tool put into the manifest.
    host_.route(kSignedPath, {200, kSignedInstaller});
    dialogs_->queue_answer(Dialogs::Answer::Yes);

    check_for_updates(true, dialogs_, options_);
    join_downloads();

    ASSERT_EQ(started().size(), 1u) << ::testing::PrintToString(lines());
    EXPECT_TRUE(started()[0].content == kSignedInstaller);
}
#endif

}  // namespace
}  // namespace dorvane::update
