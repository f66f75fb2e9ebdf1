// The status worker against a gateway on 127.0.0.1 in the test process, with
// real configuration folders and, where a row asks for it, the real folder
// watcher.

#include "status/status_worker.h"

#include <QBuffer>
#include <QImage>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "common/base64.h"
#include "common/log.h"
#include "configuration/config.h"
#include "configuration/installation.h"
#include "dispatch/folder_watcher.h"
#include "gateway/whatsapp_api.h"
#include "loopback_gateway.h"
#include "loopback_server.h"
#include "test_socket.h"
#include "test_support.h"
#include "util/image.h"

namespace dorvane::status {
namespace {

using namespace std::chrono_literals;
using testing::EnvGuard;
using testing::TempDir;
using testing::wait_until;

// OneCheck searches every log line for this text, so it must not occur in a line the worker may
// rightly write.
constexpr const char* kApiKey = "k-7Qz-never-logged";
constexpr const char* kSession = "shop";
// reply() compares the whole body with this marker and sends the picture's bytes instead, so no
// row can have this text served literally.
constexpr const char* kQrBody = "<qr image>";  // stands for the BMP of qr_image()

// The defaults make an empty 200 JSON answer. Rows that expect no request at all leave their
// status answer like this.
struct Answer {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
};

// A small two-colour picture, served as BMP: the worker passes the bytes on
// as they came, whatever the format.
QImage qr_image() {
    // The pattern is fixed, so a later call yields an equal picture to compare with. For example
    // (0,0) gives 0 and is black, (1,0) gives 7 % 5 = 2 and is white, (3,0) gives 21 % 5 = 1 and
    // is black.
    QImage image(29, 29, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) image.setPixel(x, y, (x * 7 + y * 3) % 5 < 2 ? 0xff000000 : 0xffffffff);
    return image;
}

// BMP keeps the two colours exactly, so the test can compare both the raw bytes and the decoded
// pixels. The buffer writes into bytes, and the returned string is a copy that outlives both.
std::string bmp_bytes(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "BMP");
    return bytes.toStdString();
}

// The gateway's session endpoints with scripted answers. Records each request
// as "operation@n", n being the number of status messages queued when it
// arrived. Status requests can be held until released, to keep a check inside
// its request.
class ScriptedGateway {
public:
    // The queue is only borrowed, to read its size when a request arrives, so it must outlive this
    // object; the fixture declares queue_ before gateway_ for that.
    explicit ScriptedGateway(const StatusQueue* queue) : queue_(queue) {
        server_.Get(R"(/api/sessions/([^/]+))", [this](const httplib::Request&, httplib::Response& res) {
            // Recorded before the wait below, so the number after "@" tells the queue's size at
            // arrival and not at release.
            record("status");
            {
                std::unique_lock lock(mutex_);
                // entered_ only grows and counts the arrivals, quiet looks included. waiting_ goes
                // back down and counts the requests held at this moment; when nothing is held the
                // lock is not given up in between, so waiting() never shows a passing request.
                ++entered_;
                ++waiting_;
                // The wait gives up the mutex, so the test can still read counters and script
                // answers meanwhile. After 30 s the request goes on even if nobody calls
                // release().
                cv_.wait_for(lock, 30s, [this] { return !held_; });
                --waiting_;
            }
            // The answer is read after the wait, so one scripted while the request was held is the
            // one that is served.
            reply(status_, res);
        });
        server_.Get(R"(/api/([^/]+)/auth/qr)", [this](const httplib::Request& req, httplib::Response& res) {
            // A request without the image format gets a name of its own, which makes a row
            // expecting "qr@0" fail although a picture is served either way.
            record(req.get_param_value("format") == "image" ? "qr" : "qr-without-format");
            reply(qr_, res);
        });
        // The deprecated upsert: never to be used, it replaces the session's
        // stored configuration.
        server_.Post("/api/sessions/start", [this](const httplib::Request& req, httplib::Response& res) {
            record("deprecated-start", req.body);
            reply(start_, res);
        });
        // This pattern needs a session name between "sessions/" and "/start", so it does not take
        // the path of the deprecated call above.
        server_.Post(R"(/api/sessions/([^/]+)/start)", [this](const httplib::Request& req, httplib::Response& res) {
            record("start", req.body);
            reply(start_, res);
        });
        // The create path is taken with or without a final slash. The whole path has to match, so
        // "/api/sessions/logout" does not end up here.
        server_.Post(R"(/api/sessions/?)", [this](const httplib::Request& req, httplib::Response& res) {
            record("create", req.body);
            reply(create_, res);
        });
        server_.Post("/api/sessions/logout", [this](const httplib::Request&, httplib::Response& res) {
            record("logout");
            reply(logout_, res);
        });
        // A slow gateway's send: answered after send_delay.
        server_.Post("/api/sendFile", [this](const httplib::Request&, httplib::Response& res) {
            // Recorded before the delay: once count("send") has risen, the send is still in flight
            // for about send_delay, which the test of the stopped watcher relies on.
            record("send");
            std::this_thread::sleep_for(send_delay.load());
            reply(send_, res);
        });
        // Serving begins last, when all routes are registered.
        serving_.emplace(server_);
    }
    // Held requests are let go first, or ending the server could have to wait for them. Serving is
    // then ended by hand: serving_ is declared before the mutex, the condition variable and the
    // answers, so left to the member order it would be destroyed after them, while a handler could
    // still be using them.
    ~ScriptedGateway() {
        release();
        serving_.reset();
    }

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(serving_->port()) + "/api/"; }

    // The four answers change under one lock, so no request sees half of a new script. The answers
    // to create and send keep what they had.
    void script(Answer status, Answer qr, Answer start, Answer logout) {
        std::lock_guard lock(mutex_);
        status_ = std::move(status);
        qr_ = std::move(qr);
        start_ = std::move(start);
        logout_ = std::move(logout);
    }
    void script_status(Answer status) {
        std::lock_guard lock(mutex_);
        status_ = std::move(status);
    }
    void script_create(Answer create) {
        std::lock_guard lock(mutex_);
        create_ = std::move(create);
    }
    void script_send(Answer send) {
        std::lock_guard lock(mutex_);
        send_ = std::move(send);
    }
    // The body of the last request of one operation; nullopt when none came.
    std::optional<std::string> body(const std::string& operation) const {
        // An operation that came without a body gives an empty string, which is different from
        // nullopt for one that never came.
        std::lock_guard lock(mutex_);
        const auto it = bodies_.find(operation);
        return it == bodies_.end() ? std::nullopt : std::optional(it->second);
    }

    // Only status requests are held; the other endpoints go on answering.
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    // Atomic because the test thread changes it while a handler thread may be reading it.
    std::atomic<std::chrono::milliseconds> send_delay{std::chrono::milliseconds(0)};
    // The flag changes under the mutex: otherwise a handler that has just tested it but not yet
    // gone to sleep could miss the notification and sit out its 30 s.
    void release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        cv_.notify_all();
    }
    int entered() const {
        std::lock_guard lock(mutex_);
        return entered_;
    }
    int waiting() const {
        std::lock_guard lock(mutex_);
        return waiting_;
    }
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // How many requests of one operation came.
    int count(const std::string& operation) const {
        std::lock_guard lock(mutex_);
        // The "@" belongs to the comparison, so counting "qr" does not take in
        // "qr-without-format@0".
        return static_cast<int>(std::count_if(requests_.begin(), requests_.end(),
                                              [&](const std::string& r) { return r.starts_with(operation + "@"); }));
    }

private:
    void record(const std::string& operation, const std::string& body = {}) {
        std::lock_guard lock(mutex_);
        // The queue's size shows the order between posting and asking: "logout@1" means that the
        // message was out before the logout was sent, "start@0" that the start came first.
        requests_.push_back(operation + "@" + std::to_string(queue_->size()));
        bodies_[operation] = body;
    }
    // The answer comes in as a reference to a member and is copied under the lock, so the test may
    // script a new one while this response is still being built.
    void reply(const Answer& scripted, httplib::Response& res) {
        Answer a;
        {
            std::lock_guard lock(mutex_);
            a = scripted;
        }
        res.status = a.status;
        res.set_content(a.body == kQrBody ? bmp_bytes(qr_image()) : a.body, a.content_type.c_str());
    }

    const StatusQueue* queue_;
    httplib::Server server_;
    std::optional<testing::LoopbackServer> serving_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    // These defaults serve the tests that script nothing: the session reads STARTING, so a check
    // posts "connecting" and sends no start.
    Answer status_{200, "application/json", R"({"status":"STARTING"})"};
    Answer qr_{200, "image/bmp", kQrBody};
    Answer start_{200, "application/json", R"({"name":"shop","status":"STARTING"})"};
    Answer logout_{200, "application/json", R"({"message":"logged out","ok":true})"};
    Answer create_{201, "application/json", R"({"name":"shop","status":"STARTING","config":{}})"};
    Answer send_{201, "application/json", R"({"id":"x"})"};
    std::map<std::string, std::string> bodies_;
    bool held_ = false;
    int entered_ = 0;
    int waiting_ = 0;
    std::vector<std::string> requests_;
};

// A loopback port that refuses every connection: bound, never listening.
class ClosedPort {
public:
    // The address's port stays 0, which lets the system pick a free one; getsockname then tells
    // which. The socket stays open until the destructor, so the port cannot go to another program
    // that would listen on it during the test.
    ClosedPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~ClosedPort() { testing::close_socket(fd_); }
    int port() const { return port_; }

private:
    testing::socket_t fd_ = testing::invalid_socket;
    int port_ = 0;
};

// True when cond holds for the whole window. Used only to show that something
// does not happen; it cannot fail for a worker that behaves.
bool holds_for(const std::function<bool()>& cond, std::chrono::milliseconds window) {
    // The wait is for the opposite, so a condition that breaks ends it early with false, while a
    // true result costs the whole window.
    return !wait_until([&] { return !cond(); }, window);
}

// Each test scripts the gateway, starts a worker and reads what it left in three places: the
// requests in gateway_, the messages in queue_ and the log lines in logs_. The worker runs on a
// thread of its own, so a test waits for a condition first and compares whole lists only after
// finish().
class StatusWorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each gateway call gets 10 s. Answers come over loopback without delay unless a test
        // holds or delays them, and the longest delay set below is 3 s.
        limits_.gateway.send = limits_.gateway.status = limits_.gateway.qr = limits_.gateway.logout =
            limits_.gateway.start = limits_.gateway.restart = 10s;
        limits_.watcher.stop_wait = 2s;
        configure(kApiKey, kSession, gateway_.base_url());
        // configure() has attached logs_ already, so the handlers are cleared once more to have it
        // attached only once.
        log::remove_all_handlers();
        log::add_handler(logs_);
    }
    void TearDown() override {
        // The worker goes before the handlers, so its last lines still have somewhere to go.
        worker_.reset();
        log::remove_all_handlers();
    }

    void configure(const std::string& api_key, const std::string& session, const std::string& base_url) {
        // The store's own lines are not the worker's.
        log::remove_all_handlers();
        {
            // The inner block ends the store before logs_ is attached again, so that whatever it
            // logs up to its destruction stays out of the expected lines.
            configuration::Config config;
            config.set({"whatsapp", "api_key"}, api_key);
            config.set({"whatsapp", "session"}, session);
            config.set({"whatsapp", "base_url"}, base_url);
            // Without a folder a working session is reported as "working_unwatched"; tests that
            // need a watcher call watch_folder() afterwards.
            config.set({"directory", "watch_directories"}, "");
        }
        log::add_handler(logs_);
    }
    // Changes only the folder and leaves the key, session and address as configure() stored them.
    // It has to come after configure(), which would empty the folder setting again.
    void watch_folder() {
        std::filesystem::create_directories(dir_ / "inbox");
        log::remove_all_handlers();
        {
            configuration::Config config;
            config.set({"directory", "watch_directories"}, (dir_ / "inbox").string());
        }
        log::add_handler(logs_);
    }

    // The limits are handed over here, so a test that needs others sets them before this call. The
    // worker shares the ownership of queue_, which finish() makes use of.
    void start(WorkerPauses pauses) {
        worker_ = std::make_unique<StatusWorker>(queue_, pauses, limits_);
        worker_->start();
    }
    // Stops and drops the worker, then waits until its thread has let go of
    // the state it owns: from then on nothing more is logged or posted.
    void finish() {
        worker_.reset();
        // A count of 1 means that only the fixture still holds the queue. gateway_ keeps a plain
        // pointer, which does not count; a shared one there would make this wait run out every
        // time. A failure here leaves only this function, so the calling test goes on.
        ASSERT_TRUE(wait_until([&] { return queue_.use_count() == 1; }, 30s));
    }

    // "LEVEL message" of every record so far.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& r : logs_->records()) out.push_back(std::string(log::level_name(r.level)) + " " + r.message);
        return out;
    }
    bool logged(const std::string& line) const {
        const auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    // The posted messages in their text form.
    std::vector<std::string> messages() {
        // Reading empties the queue, so a second call returns only what was posted since, and a
        // test can wait for a size of 1 again after it.
        std::vector<std::string> out;
        while (auto m = queue_->try_pop()) out.push_back(to_text(*m));
        return out;
    }

    // The order of the members matters, since they are destroyed in reverse: the worker first,
    // then the gateway, then the queue it points to, then the environment variable, and last the
    // folder that the variable names.
    TempDir dir_;
    EnvGuard env_{"ALLUSERSPROFILE", dir_.path().string()};
    std::shared_ptr<StatusQueue> queue_ = std::make_shared<StatusQueue>();
    ScriptedGateway gateway_{queue_.get()};
    std::shared_ptr<log::MemoryHandler> logs_ = std::make_shared<log::MemoryHandler>();
    WorkerLimits limits_;
    std::unique_ptr<StatusWorker> worker_;
};

// Expected lines: exact, or a prefix when the pattern ends in '*'.
bool line_matches(const std::string& pattern, const std::string& line) {
    // "ERROR Error during logout: *" accepts any ending, and "*" alone accepts any line. A line
    // that really ends in a star can therefore only be matched as a prefix.
    if (!pattern.empty() && pattern.back() == '*') return line.rfind(pattern.substr(0, pattern.size() - 1), 0) == 0;
    return line == pattern;
}

void expect_lines(const std::vector<std::string>& patterns, const std::vector<std::string>& got) {
    // A different count ends the comparison here, which also keeps patterns[i] within range below;
    // the whole list is printed to show the extra or absent line.
    ASSERT_EQ(got.size(), patterns.size()) << ::testing::PrintToString(got);
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_TRUE(line_matches(patterns[i], got[i]))
            << "line " << i << ": " << got[i] << "\nexpected: " << patterns[i];
}

// ---------------------------------------------------------------------------
// One check per row: what is posted, what is logged in which order, and which
// requests are sent (with the number of messages posted before each).

enum class Setup {
    // The settings as SetUp() stored them. Each other value names a change that OneCheck makes
    // before the worker starts.
    Configured,
    PlaceholderKey,
    NoSession,
    NoBaseUrl,
    UnsendableKey,
    KeyFromAnotherMachine,
    BrokenStore,
    WatchFolder,
};

// The rows use designated initializers, which must follow the order of declaration, so a field
// moved here has to be moved in the rows too. Fields with a default can be left out, and a row
// then states only what differs from a well-behaved gateway.
struct Row {
    // Also the name of the test case, so it must be unique and consist of ASCII letters, digits
    // and underscores.
    const char* name;
    Setup setup = Setup::Configured;
    Answer status = {};
    Answer qr{200, "image/bmp", kQrBody};
    // Asked for when the gateway knows the session but its state is not working, waiting for a
    // scan, starting or failed.
    Answer start{200, "application/json", R"({"name":"shop","status":"STARTING"})"};
    Answer logout{200, "application/json", R"({"message":"logged out","ok":true})"};
    // Asked for when the status request is answered with 404, that is when the gateway has no such
    // session; "start" is not sent then.
    Answer create{201, "application/json", R"({"name":"shop","status":"STARTING","config":{}})"};
    std::string message = {};  // "qr:" stands for the PNG of the served picture
    // Patterns for expect_lines(), complete and in order: a line too many fails the row as well.
    std::vector<std::string> lines = {};
    // Entries as record() writes them. The default, an empty list, demands that nothing was sent.
    std::vector<std::string> requests = {};
    // Read while the worker is still alive, since its end stops the watcher too.
    bool watching_after = false;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

Answer status_json(const std::string& body) { return {200, "application/json", body}; }
Answer json(int code, const std::string& body) { return {code, "application/json", body}; }

const char* const kRetrieved = "INFO Session status retrieved successfully!";
// The posted refusal takes its reason from the "message" field here. A row whose answer has only
// an "error" field shows that this one is used when there is no message.
const char* const kCoreOnlyAnswer =
    R"({"statusCode":422,"message":"WAHA Core support only 'default' session.","error":"Unprocessable Entity"})";
const char* const kNotConfigured =
    "WARNING API Key, Session, or Base URL is not configured. Please set them in settings.";

// The five lines of a start the gateway accepted. The status is given as the log shows it,
// lower-cased and escaped, not as the gateway sent it. A start that failed or was refused lacks
// the success line and needs a list of its own.
std::vector<std::string> start_attempt(const std::string& status, const std::string& outcome) {
    return {kRetrieved, "INFO WhatsApp Session Status: " + status,
            "WARNING Unexpected WhatsApp status: '" + status + "'. Attempting to start session...",
            "INFO Session started successfully!", outcome};
}

// A start answer that says nothing: no success line before the failure.
Row empty_start_answer(const char* name, const char* body) {
    // A 200 whose JSON carries nothing ({}, [], "", false, 0 or null) counts as a failed start,
    // though the message posted is still "connecting". It differs from an answer with no body at
    // all, which counts as a start in a row below.
    return {.name = name,
            .status = status_json(R"({"status":"NEW"})"),
            .start = json(200, body),
            .message = "connecting",
            .lines = {kRetrieved, "INFO WhatsApp Session Status: new",
                      "WARNING Unexpected WhatsApp status: 'new'. Attempting to start session...",
                      "ERROR Failed to initiate new session."},
            .requests = {"status@0", "start@0"}};
}

// StatusWorkerTest already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class StatusTable : public StatusWorkerTest, public ::testing::WithParamInterface<Row> {};

// The settings and answers are put in place first, because the first check begins as soon as the
// worker starts. The test then waits for the check's message and lines, ends the worker, and
// compares the message, the log and the requests, each as a whole.
TEST_P(StatusTable, OneCheck) {
    const Row& row = GetParam();
    gateway_.script(row.status, row.qr, row.start, row.logout);
    gateway_.script_create(row.create);
    // Declared outside the switch so that the changed variable lasts through the worker's whole
    // run. It is put back when the test body ends, before the fixture restores its own.
    std::optional<EnvGuard> broken;
    switch (row.setup) {
        case Setup::PlaceholderKey:
            configure("YOUR_API_KEY", kSession, gateway_.base_url());
            break;
        case Setup::NoSession:
            configure(kApiKey, "", gateway_.base_url());
            break;
        case Setup::NoBaseUrl:
            configure(kApiKey, kSession, "");
            break;
        case Setup::UnsendableKey:
            // A line break cannot be part of a header value. Such a key is reported with a line of
            // its own, different from the one for a missing setting, and no request goes out.
            configure(std::string(kApiKey) + "\r\n", kSession, gateway_.base_url());
            break;
        case Setup::KeyFromAnotherMachine: {
            // The key was sealed here; this machine's id is another now.
            testing::write_file(dir_ / "other-machine-id", "0000000000000000000000000000beef\n");
            broken.emplace("DORVANE_MACHINE_ID_FILE", (dir_ / "other-machine-id").string());
            const configuration::Config config;
            ASSERT_TRUE(config.api_key_unreadable());
            // Its once-per-process warning is not this row's business.
            logs_->clear();
            break;
        }
        case Setup::BrokenStore:
            testing::write_file(dir_ / "not-a-folder", "x");
            // The settings folder would have to be made below a regular file, which fails, so the
            // check ends before any request.
            broken.emplace("ALLUSERSPROFILE", (dir_ / "not-a-folder").string());
            break;
        case Setup::WatchFolder:
            watch_folder();
            break;
        case Setup::Configured:
            break;
    }

    // Both pauses are longer than the 30 s wait below, so exactly one check runs.
    start({60s, 60s});
    // The lines of the watcher's stop come with the worker's end.
    const auto of_the_check =
        static_cast<std::size_t>(std::count_if(row.lines.begin(), row.lines.end(), [](const auto& l) {
            // Waiting for the stop lines before finish() would never succeed. The row that starts
            // the watcher lists six lines, so the wait is for four and the other two come with
            // finish().
            return l != "INFO Stopping file observer..." && l != "INFO File observer stopped.";
        }));
    // Both conditions are needed: a failed session is posted before its logout is sent, so the
    // message alone could end the worker before the logout's line is written. More lines than
    // expected are let through here and caught by expect_lines().
    ASSERT_TRUE(wait_until([&] { return queue_->size() == 1 && lines().size() >= of_the_check; }, 30s));
    // Has to be read before finish(), which drops the worker.
    const bool watching = !worker_->watched_folders().empty();
    finish();

    const auto posted = messages();
    ASSERT_EQ(posted.size(), 1u);
    if (row.message == "qr:") {
        ASSERT_EQ(posted[0].rfind("qr:", 0), 0u);
        const auto bytes = base64::decode(posted[0].substr(3));
        ASSERT_TRUE(bytes);
        EXPECT_TRUE(*bytes == bmp_bytes(qr_image()));  // as served
        const auto image = util::decode_image(*bytes);
        ASSERT_TRUE(image.ok()) << image.error_message();
        // QImage's comparison takes the pixel format into account, so the decoded picture is first
        // brought to the format of the original.
        EXPECT_EQ(image->convertToFormat(QImage::Format_RGB32), qr_image());
        // Encoding again must give the same text, which also catches a line break or lacking
        // padding that a lenient decoder might pass over.
        EXPECT_EQ(base64::encode(*bytes), posted[0].substr(3));  // standard, padded, one line
    } else {
        EXPECT_EQ(posted[0], row.message);
    }
    expect_lines(row.lines, lines());
    EXPECT_EQ(gateway_.requests(), row.requests);
    // The session's stored configuration is never sent over: a known session
    // is started by name, a new one created with its name alone.
    if (gateway_.count("start") > 0) {
        EXPECT_EQ(gateway_.body("start"), "");
    }
    if (gateway_.count("create") > 0) {
        EXPECT_EQ(gateway_.body("create"), R"({"name":"shop","start":true})");
    }
    EXPECT_EQ(watching, row.watching_after);
    // The key must not turn up in any line, whatever the outcome, error lines with the gateway's
    // address included.
    for (const auto& line : lines()) EXPECT_EQ(line.find(kApiKey), std::string::npos) << line;
}

// Some rows depend on sizes. A million brackets each way make 2,000,000 bytes, over the limit of
// 1,048,576, so the size refuses them; 400,000 each way make 800,000 bytes, pass that limit and
// fail on the depth of 512. The logged logout answer keeps 500 characters, 12 for {"message":" and
// 488 of the text. A status is cut to 100 before it is escaped: 9 for "odd", the line break and
// "state", then 91 times "z".
INSTANTIATE_TEST_SUITE_P(
    Rows, StatusTable,
    ::testing::Values(
        Row{.name = "working_upper_case_without_folders_posts_working_unwatched_and_logs_start_line",
            .status = status_json(R"({"status":"WORKING"})"),
            .message = "working_unwatched",
            // Nothing is watched: no line says that a watcher started.
            .lines = {kRetrieved, "INFO WhatsApp Session Status: working", "ERROR No watch directory configured."},
            .requests = {"status@0"}},
        Row{.name = "working_starts_the_watcher",
            .setup = Setup::WatchFolder,
            .status = status_json(R"({"status":"working"})"),
            .message = "working",
            // The worker's end stops its watcher.
            .lines = {kRetrieved, "INFO WhatsApp Session Status: working", "INFO 👀 Watching directory: *",
                      "INFO File watcher started in background thread.", "INFO Stopping file observer...",
                      "INFO File observer stopped."},
            .requests = {"status@0"},
            .watching_after = true},
        Row{.name = "scanqr_fetches_the_picture_first_and_posts_it_as_png",
            .status = status_json(R"({"status":"ScanQR"})"),
            .message = "qr:",
            .lines = {kRetrieved, "INFO WhatsApp Session Status: scanqr",
                      "INFO QR code retrieved and sent for display."},
            .requests = {"status@0", "qr@0"}},
        Row{.name = "scan_qr_code_with_a_page_instead_of_a_picture_posts_scan",
            .status = status_json(R"({"status":"SCAN_QR_CODE"})"),
            .qr = {200, "text/html", "<html>no picture</html>"},
            .message = "scan",
            .lines = {kRetrieved, "INFO WhatsApp Session Status: scan_qr_code",
                      "WARNING Received non-image content when expecting QR: 200 - <html>no picture</html>",
                      "WARNING Failed to retrieve QR code from API."},
            .requests = {"status@0", "qr@0"}},
        Row{.name = "starting_posts_connecting_and_does_nothing",
            .status = status_json(R"({"status":"STARTING"})"),
            .message = "connecting",
            .lines = {kRetrieved, "INFO WhatsApp Session Status: starting",
                      "INFO WhatsApp session is in 'starting' state."},
            .requests = {"status@0"}},
        Row{.name = "failed_posts_before_logging_out_and_logs_the_answer_as_compact_json",
            .status = status_json(R"({"status":"FAILED"})"),
            .message = "failed",
            .lines = {kRetrieved, "INFO WhatsApp Session Status: failed",
                      "WARNING WhatsApp session reported 'failed'. Attempting to log out and restart...",
                      R"(INFO Logout attempt response: {"message":"logged out","ok":true})"},
            .requests = {"status@0", "logout@1"}},
        Row{.name = "failed_logout_logs_the_error_record",
            .status = status_json(R"({"status":"failed"})"),
            .logout = json(500, R"({"error":"boom"})"),
            .message = "failed",
            .lines = {kRetrieved, "INFO WhatsApp Session Status: failed",
                      "WARNING WhatsApp session reported 'failed'. Attempting to log out and restart...",
                      "ERROR Error during logout: *", R"(INFO Logout attempt response: {"error":"*)"},
            .requests = {"status@0", "logout@1"}},
        Row{.name = "unnamed_state_posts_connecting_then_starts_the_session",
            .status = status_json(R"({"status":"Hibernating"})"),
            .message = "connecting",
            .lines = start_attempt("hibernating", "INFO Attempted to start new session."),
            .requests = {"status@0", "start@0"}},
        Row{.name = "answer_without_status_is_unknown_and_starts_the_session",
            .status = status_json(R"({"name":"shop"})"),
            .message = "connecting",
            .lines = start_attempt("unknown", "INFO Attempted to start new session."),
            .requests = {"status@0", "start@0"}},
        Row{.name = "refused_key_is_reported_and_starts_nothing",
            .status = json(401, R"({"message":"Unauthorized","statusCode":401})"),
            .message = "key_refused",
            .lines = {"ERROR Error retrieving session status: 401 Client Error: Unauthorized for url: *"},
            .requests = {"status@0"}},
        Row{.name = "refused_status_request_is_unknown_and_starts_the_session",
            .status = json(500, R"({"error":"boom"})"),
            .message = "connecting",
            .lines = {"ERROR Error retrieving session status: *", "INFO WhatsApp Session Status: unknown",
                      "WARNING Unexpected WhatsApp status: 'unknown'. Attempting to start session...",
                      "INFO Session started successfully!", "INFO Attempted to start new session."},
            .requests = {"status@0", "start@0"}},
        Row{.name = "start_refused_by_the_gateway_names_the_refusal",
            .status = status_json(R"({"status":"STOPPED"})"),
            .start = json(422, R"({"error":"not this one"})"),
            .message = "session_refused:shop:not this one",
            .lines = {kRetrieved, "INFO WhatsApp Session Status: stopped",
                      "WARNING Unexpected WhatsApp status: 'stopped'. Attempting to start session...",
                      "ERROR Error starting session: *", "ERROR The gateway refused the session 'shop': not this one"},
            .requests = {"status@0", "start@0"}},
        Row{.name = "failed_start_logs_failure_to_initiate",
            .status = status_json(R"({"status":"STOPPED"})"),
            .start = json(500, R"({"error":"boom"})"),
            .message = "connecting",
            .lines = {kRetrieved, "INFO WhatsApp Session Status: stopped",
                      "WARNING Unexpected WhatsApp status: 'stopped'. Attempting to start session...",
                      "ERROR Error starting session: *", "ERROR Failed to initiate new session."},
            .requests = {"status@0", "start@0"}},
        Row{.name = "session_the_gateway_does_not_have_is_created",
            .status = json(404, R"({"message":"Session not found","error":"Not Found","statusCode":404})"),
            .message = "connecting",
            .lines = {"INFO The gateway has no session 'shop'; starting it.", "INFO Session started successfully!",
                      "INFO Attempted to start new session."},
            .requests = {"status@0", "create@0"}},
        Row{.name = "session_name_the_gateway_refuses_is_named",
            .status = json(404, R"({"message":"Session not found","error":"Not Found","statusCode":404})"),
            .create = json(422, kCoreOnlyAnswer),
            .message = "session_refused:shop:WAHA Core support only 'default' session.",
            .lines = {"INFO The gateway has no session 'shop'; starting it.",
                      "ERROR Error starting session: 422 Client Error: Unprocessable Entity for url: *",
                      "ERROR The gateway refused the session 'shop': WAHA Core support only 'default' session."},
            .requests = {"status@0", "create@0"}},
        Row{.name = "start_refused_as_already_started_counts_as_started",
            .status = status_json(R"({"status":"STOPPED"})"),
            .start = json(
                422,
                R"({"statusCode":422,"message":"Session 'shop' is already started.","error":"Unprocessable Entity"})"),
            .message = "connecting",
            .lines = {kRetrieved, "INFO WhatsApp Session Status: stopped",
                      "WARNING Unexpected WhatsApp status: 'stopped'. Attempting to start session...",
                      "INFO Session is already starting.", "INFO Attempted to start new session."},
            .requests = {"status@0", "start@0"}},
        Row{.name = "start_answer_without_a_body_is_a_start",
            .status = status_json(R"({"status":"STOPPED"})"),
            .start = json(201, ""),
            .message = "connecting",
            .lines = start_attempt("stopped", "INFO Attempted to start new session."),
            .requests = {"status@0", "start@0"}},
        Row{.name = "failed_logout_without_a_body_logs_an_empty_object",
            .status = status_json(R"({"status":"FAILED"})"),
            .logout = json(201, ""),
            .message = "failed",
            .lines = {kRetrieved, "INFO WhatsApp Session Status: failed",
                      "WARNING WhatsApp session reported 'failed'. Attempting to log out and restart...",
                      "INFO Logout attempt response: {}"},
            .requests = {"status@0", "logout@1"}},
        Row{.name = "failed_logout_answer_nested_a_million_deep_is_refused_unread",
            .status = status_json(R"({"status":"FAILED"})"),
            .logout = json(201, std::string(1000000, '[') + std::string(1000000, ']')),
            .message = "failed",
            .lines = {kRetrieved, "INFO WhatsApp Session Status: failed",
                      "WARNING WhatsApp session reported 'failed'. Attempting to log out and restart...",
                      "ERROR Error during logout: Answer too large (more than 1048576 bytes)",
                      R"x(INFO Logout attempt response: {"error":"Answer too large (more than 1048576 bytes)"})x"},
            .requests = {"status@0", "logout@1"}},
        Row{.name = "failed_logout_answer_nested_deep_is_an_error_record",
            .status = status_json(R"({"status":"FAILED"})"),
            .logout = json(201, std::string(400000, '[') + std::string(400000, ']')),
            .message = "failed",
            .lines = {kRetrieved, "INFO WhatsApp Session Status: failed",
                      "WARNING WhatsApp session reported 'failed'. Attempting to log out and restart...",
                      "ERROR Error during logout: the answer is nested deeper than 512 levels",
                      R"(INFO Logout attempt response: {"error":"the answer is nested deeper than 512 levels"})"},
            .requests = {"status@0", "logout@1"}},
        Row{.name = "logout_answer_is_logged_cut_at_500_characters",
            .status = status_json(R"({"status":"FAILED"})"),
            .logout = json(201, R"({"message":")" + std::string(2000, 'm') + R"("})"),
            .message = "failed",
            .lines = {kRetrieved, "INFO WhatsApp Session Status: failed",
                      "WARNING WhatsApp session reported 'failed'. Attempting to log out and restart...",
                      R"(INFO Logout attempt response: {"message":")" + std::string(500 - 12, 'm')},
            .requests = {"status@0", "logout@1"}},
        Row{.name = "long_status_is_logged_cut_at_100_characters_and_escaped",
            .status = status_json(R"({"status":"Odd\nState)" + std::string(300, 'Z') + R"("})"),
            .message = "connecting",
            .lines = start_attempt("odd\\nstate" + std::string(100 - 9, 'z'), "INFO Attempted to start new session."),
            .requests = {"status@0", "start@0"}},
        empty_start_answer("start_answer_empty_object_is_a_failure", "{}"),
        empty_start_answer("start_answer_empty_list_is_a_failure", "[]"),
        empty_start_answer("start_answer_empty_text_is_a_failure", R"("")"),
        empty_start_answer("start_answer_false_is_a_failure", "false"),
        empty_start_answer("start_answer_zero_is_a_failure", "0"),
        empty_start_answer("start_answer_null_is_a_failure", "null"),
        Row{.name = "placeholder_key_is_not_configured_and_sends_nothing",
            .setup = Setup::PlaceholderKey,
            .message = "not_configured",
            .lines = {kNotConfigured}},
        Row{.name = "empty_session_is_not_configured",
            .setup = Setup::NoSession,
            .message = "not_configured",
            .lines = {kNotConfigured}},
        Row{.name = "empty_base_url_is_not_configured",
            .setup = Setup::NoBaseUrl,
            .message = "not_configured",
            .lines = {kNotConfigured}},
        Row{.name = "key_that_cannot_be_sent_is_not_configured_and_sends_nothing",
            .setup = Setup::UnsendableKey,
            .message = "not_configured",
            .lines = {"WARNING API key contains characters that cannot be sent"}},
        Row{.name = "key_that_cannot_be_unsealed_is_not_configured_and_sends_nothing",
            .setup = Setup::KeyFromAnotherMachine,
            .message = "not_configured",
            .lines = {kNotConfigured}},
        Row{.name = "status_answer_that_is_not_an_object_fails_the_check",
            .status = status_json(R"(["working"])"),
            .message = "connecting",
            .lines = {kRetrieved, "ERROR Status check failed: the session status answer is not a JSON object"},
            .requests = {"status@0"}},
        Row{.name = "status_that_is_not_text_fails_the_check",
            .status = status_json(R"({"status":5})"),
            .message = "connecting",
            .lines = {kRetrieved, "ERROR Status check failed: the session status field is not text"},
            .requests = {"status@0"}},
        Row{.name = "store_that_cannot_be_made_fails_the_check",
            .setup = Setup::BrokenStore,
            .message = "connecting",
            .lines = {"ERROR Status check failed: *"}}),
    [](const ::testing::TestParamInfo<Row>& row_info) { return std::string(row_info.param.name); });

// ---------------------------------------------------------------------------
// The loop.

TEST_F(StatusWorkerTest, CheckNowThreeTimesDuringOneCheckGivesExactlyOneMore) {
    // Held before the start, so the first check is certain to be inside its status request when
    // the three calls come.
    gateway_.hold();
    start({60s, 60s});
    ASSERT_TRUE(wait_until([&] { return gateway_.entered() == 1; }, 30s));
    // The calls are remembered while the check runs and merge into one further check, whatever
    // their number.
    worker_->check_now();
    worker_->check_now();
    worker_->check_now();
    gateway_.release();

    ASSERT_TRUE(wait_until([&] { return queue_->size() == 2; }, 30s));
    // With pauses of 60 s, a third check within the window could only come from a call that was
    // not merged. Two posted messages show that the second check has already got its answer.
    EXPECT_TRUE(holds_for([&] { return gateway_.entered() == 2; }, 500ms));
    finish();
    EXPECT_EQ(messages(), (std::vector<std::string>{"connecting", "connecting"}));
}

TEST_F(StatusWorkerTest, CheckNowDuringTheWorkingPauseChecksAtOnce) {
    gateway_.script_status(status_json(R"({"status":"WORKING"})"));
    // The working pause outlasts every wait below; the normal one would have
    // come round many times.
    start({50ms, 120s});
    ASSERT_TRUE(wait_until([&] { return queue_->size() == 1; }, 30s));
    // With the normal pause of 50 ms about ten checks would fit into this window. entered() counts
    // the quiet looks as well, so this also needs a default look interval longer than 500 ms.
    EXPECT_TRUE(holds_for([&] { return gateway_.entered() == 1; }, 500ms));

    // The second message can come within the 30 s only through this call, as the working pause is
    // 120 s.
    worker_->check_now();
    EXPECT_TRUE(wait_until([&] { return queue_->size() == 2; }, 30s));
    finish();
    // No folder is configured: the session works, nothing is watched.
    EXPECT_EQ(messages(), (std::vector<std::string>{"working_unwatched", "working_unwatched"}));
}

// "Save & Restart Watcher" while a send is in flight: the stop's wait runs
// out, the check that follows finds the old thread still sending and says
// that nothing is watched; once that thread has ended it tells the worker,
// which starts the watcher again at once, and the window hears that it
// watches.
TEST_F(StatusWorkerTest, AWatcherStoppedDuringASendIsStartedAgainOnceItsThreadHasEnded) {
    gateway_.script_status(status_json(R"({"status":"working"})"));
    // Ten times the stop's wait of 300 ms set below, so the stop surely gives up while the send is
    // still going on.
    gateway_.send_delay = 3s;
    watch_folder();
    const auto pdf = dir_ / "INV.pdf";
    testing::write_file(pdf, "%PDF-1.4\n%%EOF\n");
    limits_.watcher.settle_wait = 50ms;
    limits_.watcher.stop_wait = 300ms;
    start({50ms, 120s, 100ms});
    ASSERT_TRUE(wait_until([&] { return !worker_->watched_folders().empty(); }, 30s));
    ASSERT_TRUE(wait_until([&] { return queue_->size() == 1; }, 30s));
    // Empties the queue too, so the wait after settings_changed() sees only what is posted from
    // then on.
    EXPECT_EQ(messages(), std::vector<std::string>{"working"});
    testing::write_file(dir_ / "inbox" / "a.xml", testing::drop_file("9876543210", pdf));
    // The send is recorded before its delay, so most of the 3 s still lie ahead when the settings
    // change.
    ASSERT_TRUE(wait_until([&] { return gateway_.count("send") == 1; }, 30s));

    worker_->settings_changed();  // the stop gives up waiting after 300 ms
    // While the old thread sends, nothing is watched and the window says so.
    ASSERT_TRUE(wait_until([&] { return queue_->size() >= 1; }, 30s));
    // Only the first message is certain here; a later check may have added others before the queue
    // was read.
    EXPECT_EQ(messages().front(), "working_unwatched");
    EXPECT_TRUE(worker_->watched_folders().empty());
    EXPECT_TRUE(logged("INFO Stopping file observer..."));
    // The old thread ends with its send; the watcher is back soon after.
    ASSERT_TRUE(wait_until([&] { return !worker_->watched_folders().empty(); }, 10s));
    // Each poll empties the queue, so the messages are gathered here. Several "working_unwatched"
    // may come first; what counts is that the latest one says "working".
    std::vector<std::string> after;
    EXPECT_TRUE(wait_until(
        [&] {
            for (std::string& m : messages()) after.push_back(std::move(m));
            return !after.empty() && after.back() == "working";
        },
        10s))
        << ::testing::PrintToString(after);
    // This line would mean that a start was attempted while the old watcher still counted as
    // running, and that it was dropped.
    EXPECT_FALSE(logged("INFO File observer already running, skipping start."));

    // The second file shows that the restarted watcher really handles vouchers and does not merely
    // list its folder.
    gateway_.send_delay = 0ms;
    testing::write_file(dir_ / "inbox" / "b.xml", testing::drop_file("9876543210", pdf));
    EXPECT_TRUE(wait_until([&] { return gateway_.count("send") == 2; }, 30s));
    finish();
}

// A watched folder that goes ends the long working pause: the window hears
// at once that nothing is watched, and that it is watched again once the
// folder is back. Two working checks in a row start the watcher once.
TEST_F(StatusWorkerTest, AFolderThatGoesOrComesBackEndsTheWorkingPause) {
    gateway_.script_status(status_json(R"({"status":"WORKING"})"));
    watch_folder();
    // The folder is looked for every 50 ms, so its going and coming back are noticed long before
    // the 10 s waits end.
    limits_.watcher.folder_check = 50ms;
    // Neither pause can end during the test, so each check after the first is brought on by a
    // change of the folder.
    start({60s, 120s});
    ASSERT_TRUE(wait_until([&] { return queue_->size() == 1; }, 30s));
    EXPECT_EQ(messages(), std::vector<std::string>{"working"});
    // The folder is moved aside and later moved back, so the path disappears and reappears without
    // the settings changing.
    std::filesystem::rename(dir_ / "inbox", dir_ / "inbox-gone");
    ASSERT_TRUE(wait_until([&] { return queue_->size() == 1; }, 10s));
    EXPECT_EQ(messages(), std::vector<std::string>{"working_unwatched"});
    std::filesystem::rename(dir_ / "inbox-gone", dir_ / "inbox");
    ASSERT_TRUE(wait_until([&] { return queue_->size() == 1; }, 10s));
    EXPECT_EQ(messages(), std::vector<std::string>{"working"});
    finish();
    const auto got = lines();
    // The watcher itself takes the folder up again; a start by the worker on the third check would
    // have logged the line twice.
    EXPECT_EQ(std::count(got.begin(), got.end(), "INFO File watcher started in background thread."), 1)
        << ::testing::PrintToString(got);
    // One status request at the start, one when the folder went and one when it came back.
    EXPECT_EQ(gateway_.entered(), 3);
}

// What the worker says of a start that watches nothing: the folders' own
// lines, then what came of it; never that a watcher started.
TEST_F(StatusWorkerTest, AStartThatWatchesNothingSaysSo) {
    gateway_.script_status(status_json(R"({"status":"WORKING"})"));
    log::remove_all_handlers();
    {
        configuration::Config config;
        // This folder is never created. Unlike an empty setting, a missing folder leaves the
        // watcher waiting for it, hence the two stop lines expected below.
        config.set({"directory", "watch_directories"}, (dir_ / "missing").string());
    }
    log::add_handler(logs_);
    start({60s, 120s});
    ASSERT_TRUE(wait_until([&] { return queue_->size() == 1; }, 30s));
    EXPECT_TRUE(worker_->watched_folders().empty());
    finish();
    EXPECT_EQ(messages(), std::vector<std::string>{"working_unwatched"});
    expect_lines({kRetrieved, "INFO WhatsApp Session Status: working",
                  "ERROR Watch directory does not exist: " + (dir_ / "missing").string(),
                  "ERROR No valid watch directories found.",
                  // The watcher waited for the folder to appear; the worker's end stops it.
                  "INFO Stopping file observer...", "INFO File observer stopped."},
                 lines());
}

TEST_F(StatusWorkerTest, StopThenCheckNowChecksNoMore) {
    start({60s, 60s});
    // Waits for the last line of the check, so that stop() falls into the pause after it and not
    // into the check itself.
    ASSERT_TRUE(wait_until([&] { return logged("INFO WhatsApp session is in 'starting' state."); }, 30s));
    worker_->stop();
    EXPECT_FALSE(worker_->is_running());
    // A call after stop() must have no effect. finish() waits until the thread has let go, so the
    // count below is final and needs no extra waiting time.
    worker_->check_now();
    finish();
    EXPECT_EQ(gateway_.entered(), 1);
    EXPECT_EQ(messages(), std::vector<std::string>{"connecting"});
}

TEST_F(StatusWorkerTest, DroppedDuringARequestReturnsAndTheCheckEndsOnItsOwn) {
    gateway_.hold();
    start({60s, 60s});
    // waiting() tells that the request is sitting in the handler right now, which entered() could
    // not.
    ASSERT_TRUE(wait_until([&] { return gateway_.waiting() == 1; }, 30s));
    worker_.reset();
    // The destructor came back while the check still sits in its request.
    EXPECT_EQ(gateway_.waiting(), 1);

    // The thread shares the queue, so it can finish its check and post "connecting" although its
    // worker object is gone.
    gateway_.release();
    // The same wait as in finish(), which is not called because the worker has already been
    // dropped.
    ASSERT_TRUE(wait_until([&] { return queue_.use_count() == 1; }, 30s));
    EXPECT_EQ(gateway_.entered(), 1);
    EXPECT_EQ(messages(), std::vector<std::string>{"connecting"});
}

TEST_F(StatusWorkerTest, UnreachableGatewayIsReportedEveryPauseWithoutAStart) {
    ClosedPort closed;
    const std::string base_url = "http://127.0.0.1:" + std::to_string(closed.port()) + "/api/";
    configure(kApiKey, kSession, base_url);
    start({50ms, 60s});
    // Three messages within 30 s show that the normal pause of 50 ms follows an unreachable
    // gateway; the working pause would last 60 s.
    ASSERT_TRUE(wait_until([&] { return queue_->size() >= 3; }, 30s));
    finish();

    const auto posted = messages();
    const auto got = lines();
    // One line for each message: the check ends at the connection error, without a status line and
    // without trying to start the session.
    ASSERT_EQ(got.size(), posted.size());
    for (std::size_t check = 0; check < posted.size(); ++check) {
        EXPECT_EQ(posted[check], "unreachable:" + base_url);
        EXPECT_TRUE(line_matches("ERROR Error retrieving session status: Connection error: *", got[check]))
            << got[check];
    }
}

TEST_F(StatusWorkerTest, FailedCheckGoesOnToItsPause) {
    // The body is valid JSON, but a bare string and not an object, so the check fails while
    // reading the state, after the request itself has succeeded.
    gateway_.script_status(status_json(R"("working")"));
    start({50ms, 60s});
    // The second message shows that a failed check does not end the loop.
    ASSERT_TRUE(wait_until([&] { return queue_->size() >= 2; }, 30s));
    finish();
    for (const auto& m : messages()) EXPECT_EQ(m, "connecting");
    EXPECT_TRUE(logged("ERROR Status check failed: the session status answer is not a JSON object"));
    const auto records = logs_->records();
    const auto failure = std::find_if(records.begin(), records.end(), [](const log::Record& r) {
        return r.message.rfind("Status check failed:", 0) == 0;
    });
    ASSERT_NE(failure, records.end());
    // The failure's log record must carry a trace besides its message; lines() does not show it,
    // so the record itself is looked up.
    EXPECT_FALSE(failure->trace.empty());
}

// ---------------------------------------------------------------------------
// How soon the next check comes.

WorkerPauses pauses_of(std::chrono::milliseconds normal, std::chrono::milliseconds working,
                       std::chrono::milliseconds transition, std::chrono::milliseconds gateway_look,
                       std::chrono::milliseconds refused) {
    // All five values have the same type, so a swapped pair would still compile. In the calls
    // below the one pause that is under test is short and the rest are a minute or longer.
    WorkerPauses p;
    p.normal = normal;
    p.working = working;
    p.transition = transition;
    p.gateway_look = gateway_look;
    p.refused = refused;
    return p;
}

// On the way to working (starting, right after a start) the short pause
// follows, not the normal one.
TEST_F(StatusWorkerTest, OnTheWayToWorkingTheNextCheckComesAfterTheShortPause) {
    struct Case {
        const char* name;
        Answer status;
    };
    // The scripted status never changes, so each check meets the same state again and takes the
    // same course, down to another start, creation or logout.
    for (const Case& c : {Case{"starting", status_json(R"({"status":"STARTING"})")},
                          Case{"stopped_and_started", status_json(R"({"status":"STOPPED"})")},
                          Case{"created", json(404, R"({"message":"Session not found","statusCode":404})")},
                          Case{"failed_and_logged_out", status_json(R"({"status":"FAILED"})")}}) {
        SCOPED_TRACE(c.name);
        gateway_.script_status(c.status);
        // Only the third value, the pause on the way to working, is short. Three messages within
        // 10 s are impossible with any of the 60 s pauses.
        start(pauses_of(60s, 60s, 50ms, 60s, 60s));
        EXPECT_TRUE(wait_until([&] { return queue_->size() >= 3; }, 10s)) << queue_->size();
        // Ends this round's worker; the queue is then emptied, so the next case counts its
        // messages from zero.
        finish();
        (void)messages();
    }
    // A QR code waits for the phone: the normal pause.
    gateway_.script_status(status_json(R"({"status":"SCAN_QR_CODE"})"));
    start(pauses_of(60s, 60s, 50ms, 60s, 60s));
    ASSERT_TRUE(wait_until([&] { return queue_->size() == 1; }, 10s));
    // The short pause would bring around ten checks in this window, so a single message shows that
    // the normal one is in force.
    EXPECT_TRUE(holds_for([&] { return queue_->size() == 1; }, 500ms));
    finish();
}

// A session name the gateway refuses (WAHA Core and any name but
// "default"): named in the window, logged once, then tried again after the
// refused pause with one line each time, until the answer changes.
TEST_F(StatusWorkerTest, ARefusedSessionIsLoggedOnceThenRetriedWithOneLine) {
    gateway_.script_status(json(404, R"({"message":"Session not found","error":"Not Found","statusCode":404})"));
    gateway_.script_create(json(422, kCoreOnlyAnswer));
    // Only the pause after a refusal is short, so the repeated messages can come from nothing
    // else.
    start(pauses_of(60s, 60s, 60s, 60s, 100ms));
    ASSERT_TRUE(wait_until([&] { return queue_->size() >= 3; }, 10s));
    // Changed while the worker is running; its next attempt is accepted and ends the series of
    // refusals.
    gateway_.script_create(json(201, R"({"name":"shop","status":"STARTING"})"));
    ASSERT_TRUE(wait_until([&] { return logged("INFO Attempted to start new session."); }, 10s));
    finish();

    const auto posted = messages();
    ASSERT_GE(posted.size(), 4u);
    const std::string refused = "session_refused:shop:WAHA Core support only 'default' session.";
    // The loop leaves out the last message, which belongs to the attempt that was accepted.
    for (std::size_t i = 0; i + 1 < posted.size(); ++i) EXPECT_EQ(posted[i], refused) << i;
    EXPECT_EQ(posted.back(), "connecting");

    const auto got = lines();
    // The first refusal takes three lines, each later one a single line, and the accepted attempt
    // one more. With four messages, three refusals and one success, that makes 3 + 2 + 1 = 6.
    ASSERT_EQ(got.size(), 3 + (posted.size() - 2) + 1) << ::testing::PrintToString(got);
    EXPECT_EQ(got[0], "INFO The gateway has no session 'shop'; starting it.");
    EXPECT_TRUE(line_matches("ERROR Error starting session: 422 Client Error: *", got[1])) << got[1];
    EXPECT_EQ(got[2], "ERROR The gateway refused the session 'shop': WAHA Core support only 'default' session.");
    // The pause of 100 ms is logged in whole seconds, hence "0 s".
    for (std::size_t i = 3; i + 1 < got.size(); ++i)
        EXPECT_EQ(got[i], "WARNING The gateway still refuses the session 'shop'; trying again in 0 s.") << i;
    EXPECT_EQ(got.back(), "INFO Attempted to start new session.");
    EXPECT_EQ(gateway_.count("deprecated-start"), 0);
}

// Other settings are another question: the refusal of the old ones is not
// carried over.
TEST_F(StatusWorkerTest, ARefusalEndsWhenTheSettingsChange) {
    gateway_.script_status(json(404, R"({"message":"Session not found","error":"Not Found","statusCode":404})"));
    gateway_.script_create(json(422, kCoreOnlyAnswer));
    // With all pauses at 60 s, the second check can only come from check_now().
    start(pauses_of(60s, 60s, 60s, 60s, 60s));
    ASSERT_TRUE(wait_until([&] { return queue_->size() == 1; }, 10s));
    // Only the stored session name changes, and the worker is not told through settings_changed();
    // it has to notice during its check that the settings differ from the refused ones.
    configure(kApiKey, "default", gateway_.base_url());
    // Drops the lines of the first refusal, so got[0] below is the first line of the second check.
    logs_->clear();
    worker_->check_now();
    ASSERT_TRUE(wait_until([&] { return queue_->size() == 2; }, 10s));
    finish();
    const auto got = lines();
    ASSERT_FALSE(got.empty());
    // The full line shows that this check was treated as a first attempt; a refusal carried over
    // would have given the short "still refuses" line.
    EXPECT_EQ(got[0], "INFO The gateway has no session 'default'; starting it.");
}

// While the session works the gateway is asked quietly, between the checks,
// whether it still does; anything else brings a check at once.
TEST_F(StatusWorkerTest, ASessionThatStopsWorkingIsSeenWithinTheGatewayLook) {
    gateway_.script_status(status_json(R"({"status":"WORKING"})"));
    // A quiet look every 100 ms, while each of the regular pauses is a minute or longer.
    start(pauses_of(60s, 120s, 60s, 100ms, 60s));
    ASSERT_TRUE(wait_until([&] { return queue_->size() == 1; }, 10s));
    // The looks ask without a line and post nothing.
    ASSERT_TRUE(wait_until([&] { return gateway_.entered() >= 4; }, 10s));
    EXPECT_EQ(queue_->size(), 1u);
    const std::size_t lines_of_the_check = lines().size();
    // The three lines of the first check: the retrieved status, "working" and the absent watch
    // folder. The looks have added none.
    EXPECT_EQ(lines_of_the_check, 3u) << ::testing::PrintToString(lines());

    gateway_.script_status(status_json(R"({"status":"STOPPED"})"));
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until([&] { return queue_->size() == 2; }, 10s));
    // Far below every regular pause, so only a look can have brought on this check.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 5s);
    finish();
    EXPECT_EQ(messages(), (std::vector<std::string>{"working_unwatched", "connecting"}));
    // The check starts the stopped session once; the 60 s pause after a start keeps a second
    // attempt out of the test.
    EXPECT_EQ(gateway_.count("start"), 1);
}

// A voucher the gateway did not take (here: the session is not running) asks
// for a check at once, in the middle of the long working pause.
TEST_F(StatusWorkerTest, ASendTheGatewayDidNotTakeAsksForACheckAtOnce) {
    gateway_.script_status(status_json(R"({"status":"working"})"));
    // The 404 says that the gateway did not take the file, and that is what prompts the check; the
    // status request still reads "working".
    gateway_.script_send(json(404, R"({"message":"We didn't find a session with name 'shop'.","statusCode":404})"));
    watch_folder();
    const auto pdf = dir_ / "INV.pdf";
    testing::write_file(pdf, "%PDF-1.4\n%%EOF\n");
    limits_.watcher.settle_wait = 50ms;
    // The look's interval is 120 s as well, so a second status request within the waits below can
    // only be due to the send.
    start(pauses_of(60s, 120s, 60s, 120s, 60s));
    ASSERT_TRUE(wait_until([&] { return !worker_->watched_folders().empty() && queue_->size() == 1; }, 30s));
    testing::write_file(dir_ / "inbox" / "a.xml", testing::drop_file("9876543210", pdf));
    ASSERT_TRUE(wait_until([&] { return gateway_.count("send") == 1; }, 30s));
    // The first request was the opening check, and this is the one the failed send asked for.
    EXPECT_TRUE(wait_until([&] { return gateway_.entered() == 2; }, 10s));

    // One the gateway took asks for nothing.
    gateway_.script_send(json(201, R"({"id":"y"})"));
    testing::write_file(dir_ / "inbox" / "b.xml", testing::drop_file("9876543210", pdf));
    ASSERT_TRUE(wait_until([&] { return gateway_.count("send") == 2; }, 30s));
    // A send that was taken leaves the count at 2, so it is the failure and not sending as such
    // that asks for a check.
    EXPECT_TRUE(holds_for([&] { return gateway_.entered() == 2; }, 500ms));
    finish();
}

}  // namespace
}  // namespace dorvane::status
