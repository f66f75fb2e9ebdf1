// The gateway simulator, started as its own process on a free port.
#include <QImage>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "gateway/whatsapp_api.h"
#include "program.h"
#include "test_support.h"

// Starts the gateway simulator as a child process and drives it over HTTP as a client would,
// checking statuses, answer bodies, its log and the files in its outbox. SimProcess learns the
// port from the log and hands out clients; DeliverySim adds a session that already works. A
// document is delivered only after a fixed order of calls: start the session, fetch its QR code so
// that the phone links, wait for WORKING, then post to sendFile. Posts to /sim/ play the part of
// the phone or of a failing gateway. Changes of state take time in the child, so tests poll for
// them with wait_until and keep the delays short.
extern char** environ;

namespace {

using dorvane::testing::read_file;
using dorvane::testing::TempDir;
using dorvane::testing::wait_until;
using nlohmann::json;
using namespace std::chrono_literals;

// Given to the simulator with --api-key and sent by client() as X-Api-Key; the two have to agree
// or requests end in 401.
constexpr const char* kKey = "sim-test-key-7f3a";

// One simulator process; stdout goes to a file in its own folder.
class SimProcess {
public:
    // Port 0 lets the system pick a free port, so simulators can run side by side. The number is
    // known only from the line the child prints, and the constructor waits for that line.
    explicit SimProcess(std::vector<std::string> args) {
        log_ = dir_ / "stdout.txt";
        std::vector<std::string> argv = {DORVANE_BINARY_DIR "/dorvane-gateway-sim", "--port", "0", "--outbox",
                                         outbox().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        // A copy, because erasing the first element moves the rest down and a reference would then
        // name "--port".
        const std::string program = argv.front();
        argv.erase(argv.begin());
        program_.emplace(program, argv, std::map<std::string, std::string>{}, log_);
        std::smatch m;
        static const std::regex kListening(R"(listening on http://127\.0\.0\.1:(\d+)/api/)");
        wait_until(
            [&] {
                // Read anew on each look, since the child is still writing. The pattern wants
                // "/api/" behind the digits, so a half-written line cannot yield a port cut short.
                const std::string out = read_file(log_);
                if (!std::regex_search(out, m, kListening)) return false;
                // Converted here because m points into out, which ends with this call.
                port_ = std::stoi(m[1]);
                return true;
            },
            10s);
    }
    // Runs before the members are destroyed, so the child has been told to stop before its folder
    // is removed.
    ~SimProcess() { stop(); }

    // Stays 0 when no listening line came within ten seconds; tests check it, or fail at their
    // first request.
    int port() const { return port_; }
    std::filesystem::path outbox() const { return dir_ / "outbox"; }
    std::string output() const { return read_file(log_); }

    // SIGTERM, then the exit status (-1 when it did not end in time).
    int stop() {
        // The first result is kept, -1 included. A test can therefore stop the simulator itself,
        // and the destructor's call then only returns the stored value.
        if (program_ && !exit_code_) exit_code_ = program_->terminate().value_or(-1);
        return exit_code_.value_or(-1);
    }

    // An empty key sends no header at all, which is how the tests play a client without a key. The
    // read timeout of 15 s is well above the waits the tests configure, so a held answer is not
    // taken for a lost one.
    httplib::Client client(const std::string& key = kKey) const {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(15s);
        if (!key.empty()) c.set_default_headers({{"X-Api-Key", key}});
        return c;
    }

private:
    // First member, so it is removed last, when the program object that writes into it is gone.
    TempDir dir_;
    std::filesystem::path log_;
    std::optional<dorvane::testing::Program> program_;
    int port_ = 0;
    std::optional<int> exit_code_;
};

// A failed request and a status other than 200 both read as an empty text. That equals no real
// status, so a polling test simply looks again, even while the port is closed.
std::string status_of(httplib::Client& c, const std::string& session) {
    auto r = c.Get("/api/sessions/" + session);
    if (!r || r->status != 200) return "";
    return json::parse(r->body, nullptr, false).value("status", "");
}

// Uses the deprecated route, which takes the name in the body and creates a missing session. The
// small configuration it sends is what a later test looks for to see that this route replaces the
// stored one.
httplib::Result start(httplib::Client& c, const std::string& session) {
    return c.Post("/api/sessions/start", json{{"name", session}, {"config", {{"debug", false}}}}.dump(),
                  "application/json");
}

TEST(GatewaySim, WalksASessionFromNothingToWorkingAndBack) {
    // The link delay counts only once the QR code has been fetched, so the short 0.2 s does not
    // race the wait for SCAN_QR_CODE.
    SimProcess sim({"--api-key", kKey, "--start-delay", "0.05", "--link-after", "0.2", "--status-wait", "0.3",
                    "--stop-delay", "0.05"});
    ASSERT_GT(sim.port(), 0);
    auto c = sim.client();

    auto r = c.Get("/api/sessions/default");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(json::parse(r->body)["message"], "Session not found");

    r = start(c, "default");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(json::parse(r->body)["status"], "STARTING");
    r = start(c, "default");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 422) << "a running session is already started";

    // An assertion, because the image is served only in this state and the steps below would fail
    // for the wrong reason.
    ASSERT_TRUE(wait_until([&] { return status_of(c, "default") == "SCAN_QR_CODE"; }, 10s));
    r = c.Get("/api/default/auth/qr?format=image", {{"Accept", "image/png"}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "image/png");
    // Decoding the body proves that it really is an image; fromData gives a null image for bytes
    // it cannot read.
    const QImage qr =
        QImage::fromData(reinterpret_cast<const uchar*>(r->body.data()), static_cast<int>(r->body.size()));
    ASSERT_FALSE(qr.isNull());
    EXPECT_EQ(qr.width(), qr.height());

    // The fetch above showed the code, and that is what lets the session go on to WORKING.
    ASSERT_TRUE(wait_until([&] { return status_of(c, "default") == "WORKING"; }, 10s));
    r = c.Get("/api/default/auth/qr?format=image", {{"Accept", "image/png"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 422);
    // The refusal names the state the route needs, so a client can tell "too late" from "no such
    // session".
    EXPECT_EQ(json::parse(r->body)["expected"], json::array({"SCAN_QR_CODE"}));

    // The deprecated logout deletes the session: restart then finds nothing.
    r = c.Post("/api/sessions/logout", json{{"name", "default"}}.dump(), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 201);
    EXPECT_TRUE(r->body.empty());
    EXPECT_EQ(c.Get("/api/sessions/default")->status, 404);
    // A restart and not a start, because the deprecated start would create the session again and
    // hide the deletion.
    EXPECT_EQ(c.Post("/api/sessions/default/restart", "", "")->status, 404);

    // Stopped before the log is read, so that everything the child printed is in it.
    EXPECT_EQ(sim.stop(), 0);
    const std::string out = sim.output();
    // A log line holds method, path and status. The query is left out, as the next line shows for
    // a request that was sent with ?format=image.
    EXPECT_NE(out.find("POST /api/sessions/start 422\n"), std::string::npos);
    EXPECT_NE(out.find("GET /api/default/auth/qr 200 (code 0)\n"), std::string::npos);
    EXPECT_EQ(out.find(kKey), std::string::npos) << "a key given is never printed";
}

TEST(GatewaySim, StartsTheSessionsItIsToldToStartAtOnce) {
    // With a start delay of 0 the session has to be ready as soon as the port is announced, so its
    // status is read once below instead of being polled.
    SimProcess sim({"--api-key", kKey, "--start-session", "default", "--start-delay", "0"});
    ASSERT_GT(sim.port(), 0);
    auto c = sim.client();
    // Started before the first request: waiting for a phone at once, and a
    // client's start finds it running.
    EXPECT_EQ(status_of(c, "default"), "SCAN_QR_CODE");
    auto r = start(c, "default");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 422);
    EXPECT_EQ(c.Get("/api/sessions/other")->status, 404);
}

// Gives an empty text for any refusal. The fetch has an effect too: unless --no-link is set,
// showing the code makes the phone link, and one test calls this for that reason.
std::string raw_qr(httplib::Client& c) {
    auto r = c.Get("/api/default/auth/qr?format=raw");
    if (!r || r->status != 200) return "";
    return json::parse(r->body, nullptr, false).value("value", "");
}

// Steers the simulator from outside: "link" scans the code, "lose" stops the session, "unlink"
// makes the phone drop it. The new state can be read as soon as the answer is back.
httplib::Result control(httplib::Client& c, const std::string& what) { return c.Post("/sim/" + what, "", ""); }

// WhatsApp makes a new code every so often while nobody scans; with
// --no-link nobody ever does, until the test's phone scans it.
TEST(GatewaySim, RotatesTheQrCodeAndLinksOnlyWhenTold) {
    // A code lasts 0.4 s, so looks every few milliseconds see each new one soon after it appears.
    SimProcess sim({"--api-key", kKey, "--start-delay", "0.05", "--no-link", "--qr-rotate", "0.4"});
    auto c = sim.client();
    // The creation route starts the session as well unless the body says "start": false.
    auto r = c.Post("/api/sessions", json{{"name", "default"}}.dump(), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 201);
    ASSERT_TRUE(wait_until([&] { return status_of(c, "default") == "SCAN_QR_CODE"; }, 10s));
    const std::string first = raw_qr(c);
    ASSERT_FALSE(first.empty());
    std::string second;
    ASSERT_TRUE(wait_until(
        [&] {
            // An empty text means the fetch was refused, and it would otherwise count as a
            // different code.
            second = raw_qr(c);
            return !second.empty() && second != first;
        },
        10s));
    std::string third;
    ASSERT_TRUE(wait_until(
        [&] {
            third = raw_qr(c);
            return !third.empty() && third != second;
        },
        10s));
    // The third code must differ from the first too, or a simulator that swaps between two codes
    // would pass.
    EXPECT_NE(third, first);
    // Codes were handed out for well over a second: nobody scanned.
    EXPECT_EQ(status_of(c, "default"), "SCAN_QR_CODE");

    // The status is read straight after, without polling: the link has been made by the time the
    // answer arrives.
    r = control(c, "link");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(status_of(c, "default"), "WORKING");
    r = control(c, "link");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 409) << "nothing to scan";
    EXPECT_EQ(sim.stop(), 0);
    // Codes are numbered from 0, so "code 1" in the log is the second one.
    EXPECT_NE(sim.output().find("GET /api/default/auth/qr 200 (code 1)\n"), std::string::npos);
}

// The per-session start keeps what the gateway stores for the session; the
// creation keeps an existing one as it is; the deprecated start (an upsert)
// replaces the configuration, as WAHA's does.
TEST(GatewaySim, StartRoutesKeepOrReplaceTheStoredConfigurationAsWahaDoes) {
    SimProcess sim({"--api-key", kKey, "--start-delay", "0.05", "--no-link"});
    auto c = sim.client();
    // A configuration that neither an empty object nor the one start() sends can be mistaken for.
    // It is stored and read back here, no more.
    const json hooks = {{"webhooks", json::array({{{"url", "http://127.0.0.1:9/hook"}}})}};
    // Gives JSON null when the session is missing, which equals none of the configurations
    // compared below.
    auto config_of = [&] {
        auto got = c.Get("/api/sessions/default");
        return got && got->status == 200 ? json::parse(got->body)["config"] : json();
    };

    // The per-session start does not create a session, unlike the deprecated route.
    EXPECT_EQ(c.Post("/api/sessions/default/start", "", "")->status, 404);
    auto r = c.Post("/api/sessions", json{{"name", "default"}, {"config", hooks}, {"start", false}}.dump(),
                    "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(status_of(c, "default"), "STOPPED");
    // Offers an empty configuration for an existing name. Had the creation overwritten the stored
    // one, config_of() would now read {} and not hooks.
    r = c.Post("/api/sessions", json{{"name", "default"}, {"config", json::object()}}.dump(), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 422);
    EXPECT_EQ(json::parse(r->body)["message"], "Session 'default' already exists. Use PUT to update it.");
    EXPECT_EQ(config_of(), hooks);

    r = c.Post("/api/sessions/default/start", "", "");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(json::parse(r->body)["status"], "STARTING");
    EXPECT_EQ(config_of(), hooks);
    r = c.Post("/api/sessions/default/start", "", "");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 422);
    EXPECT_EQ(json::parse(r->body)["message"], "Session 'default' is already started.");

    // Stops the session first, because a start of a running one is refused with 422 and would not
    // get as far as the configuration.
    ASSERT_EQ(control(c, "lose")->status, 200);
    EXPECT_EQ(status_of(c, "default"), "STOPPED");
    EXPECT_EQ(start(c, "default")->status, 201);
    // The extra parentheses are needed: a comma inside braces would split the macro's arguments.
    EXPECT_EQ(config_of(), (json{{"debug", false}})) << "the deprecated start replaced it";
}

// One document sent and what must come of it. The body is posted as it stands, so a row can break
// any part of it.
struct SendCase {
    const char* name;
    json body;
    int status;
    std::string landed_as;  // name of the document in the outbox; empty: nothing lands
};

// Holds bytes outside ASCII, so a simulator that changed the document's text on the way would be
// noticed. The word "voucher" is searched for in the log later.
const std::string kPdf = "%PDF-1.4\n\xE2\x82\xB9 voucher\n%%EOF\n";
// The base64 form of kPdf, and the two must be changed together: this is sent and the outbox file
// is compared with kPdf. 27 bytes make nine groups of three, so 36 characters and no padding.
const std::string kPdf64 = "JVBERi0xLjQK4oK5IHZvdWNoZXIKJSVFT0YK";

// file may be JSON null, which is how the row without a document is made. The caption ends in a
// character of four UTF-8 bytes, so its way through the simulator is tested too.
json send_body(std::string chat, json file, std::string session = "default") {
    return {{"chatId", chat}, {"file", file}, {"caption", "Invoice 12 \xF0\x9F\x93\x84"}, {"session", session}};
}

// member chooses how the document travels: "url" for a data URL, "data" for bare base64.
json pdf_file(const std::string& member, const std::string& value, const std::string& filename = "INV-12.pdf") {
    return {{"mimetype", "application/pdf"}, {"filename", filename}, {member, value}};
}

// GoogleTest finds this by the argument's type and shows the row's name in a failure, in place of
// the contents of the struct.
void PrintTo(const SendCase& row, std::ostream* os) { *os << row.name; }

class SendFile : public ::testing::TestWithParam<SendCase> {};

TEST_P(SendFile, AnswersAndDelivers) {
    SimProcess sim({"--api-key", kKey, "--start-delay", "0.05", "--link-after", "0", "--status-wait", "0.3"});
    auto c = sim.client();
    ASSERT_TRUE(start(c, "default"));
    ASSERT_TRUE(start(c, "unlinked"));  // nobody fetches its QR code: it never works
    // Asked right after the start, perhaps still within its 0.05 s delay. The test relies on the
    // request being held for up to the 0.3 s of --status-wait until there is a code.
    ASSERT_EQ(c.Get("/api/default/auth/qr")->status, 200);
    ASSERT_TRUE(wait_until([&] { return status_of(c, "default") == "WORKING"; }, 10s));

    const auto& p = GetParam();
    auto r = c.Post("/api/sendFile", p.body.dump(), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, p.status) << r->body;

    // Collected before looking at the row, because a refused document must leave the outbox empty,
    // temporary files included.
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(sim.outbox())) files.push_back(e.path());
    if (p.landed_as.empty()) {
        EXPECT_TRUE(files.empty());
        return;
    }
    // The suffix is there even in the row that sent the number alone.
    EXPECT_EQ(json::parse(r->body)["id"]["remote"], "919876543210@c.us");
    // One document makes two files: itself and its description, named like it with ".json" added.
    ASSERT_EQ(files.size(), 2u);
    const auto doc = sim.outbox() / p.landed_as;
    EXPECT_EQ(read_file(doc), kPdf);
    const json meta = json::parse(read_file(doc.string() + ".json"));
    EXPECT_EQ(meta["chatId"], "919876543210@c.us");
    EXPECT_EQ(meta["caption"], "Invoice 12 \xF0\x9F\x93\x84");
    EXPECT_EQ(meta["session"], "default");
    EXPECT_EQ(meta["mimetype"], "application/pdf");
    // The description keeps the file name as it was sent, while the name on disk is altered:
    // "../../escape/INV.pdf" lands as "_.._escape_INV.pdf" behind its number and chat, a single
    // name with no folder in it.
    EXPECT_EQ(meta["filename"], p.body["file"]["filename"]);
    EXPECT_EQ(sim.output().find("voucher"), std::string::npos) << "documents are never printed";
}

// The accepted rows are all number 000001, since each test has a simulator of its own. "JVBERi0xL"
// is broken because its ninth character stands alone, and six bits do not make a byte. A session
// that exists but does not work gives 422, an unknown one 404. The names become test names, so
// they hold letters and digits only.
INSTANTIATE_TEST_SUITE_P(
    Bodies, SendFile,
    ::testing::Values(
        SendCase{"DataUrlInFileUrl",
                 send_body("919876543210@c.us", pdf_file("url", "data:application/pdf;base64," + kPdf64)), 201,
                 "000001-919876543210@c.us-INV-12.pdf"},
        SendCase{"RawBase64InFileData", send_body("919876543210@c.us", pdf_file("data", kPdf64)), 201,
                 "000001-919876543210@c.us-INV-12.pdf"},
        SendCase{"BareNumberGetsTheSuffix", send_body("919876543210", pdf_file("data", kPdf64)), 201,
                 "000001-919876543210@c.us-INV-12.pdf"},
        SendCase{"FileNameStaysInTheOutbox",
                 send_body("919876543210@c.us", pdf_file("data", kPdf64, "../../escape/INV.pdf")), 201,
                 "000001-919876543210@c.us-_.._escape_INV.pdf"},
        SendCase{"ChatIdNotDigits", send_body("91987654321x@c.us", pdf_file("data", kPdf64)), 422, ""},
        SendCase{"BrokenBase64", send_body("919876543210@c.us", pdf_file("data", "JVBERi0xL")), 422, ""},
        SendCase{"NoFile", send_body("919876543210@c.us", nullptr), 422, ""},
        SendCase{"SessionNotWorking", send_body("919876543210@c.us", pdf_file("data", kPdf64), "unlinked"), 422, ""},
        SendCase{"SessionNotStarted", send_body("919876543210@c.us", pdf_file("data", kPdf64), "nobody"), 404, ""}),
    [](const auto& row) { return std::string(row.param.name); });

// What a restarted gateway, an unlinked phone and a gateway that stops
// answering look like to a client.
TEST(GatewaySim, LosesTheSessionUnlinksThePhoneAndStopsAnswering) {
    SimProcess sim({"--api-key", kKey, "--start-delay", "0.05", "--link-after", "0", "--status-wait", "0.3"});
    auto c = sim.client();
    // Sent again and again below, so the status that comes back depends on the session's state
    // alone.
    const std::string body = send_body("919876543210", pdf_file("data", kPdf64)).dump();
    ASSERT_EQ(c.Post("/api/sessions", json{{"name", "default"}}.dump(), "application/json")->status, 201);
    ASSERT_TRUE(wait_until([&] { return status_of(c, "default") == "SCAN_QR_CODE"; }, 10s));
    // Called for its effect: showing the code links the phone, and WORKING follows.
    ASSERT_FALSE(raw_qr(c).empty());
    ASSERT_TRUE(wait_until([&] { return status_of(c, "default") == "WORKING"; }, 10s));
    EXPECT_EQ(c.Post("/api/sendFile", body, "application/json")->status, 201);

    // The gateway restarts: STOPPED, sendFile finds no running session; a
    // start links again without a QR code (the phone is still linked).
    ASSERT_EQ(control(c, "lose")->status, 200);
    EXPECT_EQ(status_of(c, "default"), "STOPPED");
    // A stopped session counts as not running and gives 404; the failed one further down gives
    // 422.
    EXPECT_EQ(c.Post("/api/sendFile", body, "application/json")->status, 404);
    EXPECT_EQ(c.Post("/api/sessions/default/start", "", "")->status, 201);
    // No QR code is fetched on this way to WORKING, which shows that the link outlived the stop.
    ASSERT_TRUE(wait_until([&] { return status_of(c, "default") == "WORKING"; }, 10s));

    // The phone drops the device: FAILED, sendFile waits and refuses.
    ASSERT_EQ(control(c, "unlink")->status, 200);
    EXPECT_EQ(status_of(c, "default"), "FAILED");
    auto r = c.Post("/api/sendFile", body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 422);
    EXPECT_EQ(json::parse(r->body)["status"], "FAILED");
    // A restart now needs a new scan.
    EXPECT_EQ(c.Post("/api/sessions/default/restart", "", "")->status, 201);
    // It stays in this state because nobody fetches the code, so the same status can be expected
    // again after the outage.
    EXPECT_TRUE(wait_until([&] { return status_of(c, "default") == "SCAN_QR_CODE"; }, 10s));

    // An outage: the port refuses connections, then serves again.
    r = c.Post("/sim/outage?seconds=1.5", "", "");
    ASSERT_TRUE(r);
    // 202 and not 200: the request is answered first, and the port closes after that.
    EXPECT_EQ(r->status, 202);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait_until(
        [&] {
            // A new client each time has to connect anew, which tests the port itself. It sends no
            // key, because even a 401 would be an answer; only a failed request counts as the
            // outage.
            httplib::Client fresh("127.0.0.1", sim.port());
            fresh.set_connection_timeout(1s);
            return !fresh.Get("/api/sessions/default");
        },
        5s));
    // The same state as before the outage: the process lived on and kept its sessions.
    EXPECT_TRUE(wait_until([&] { return status_of(c, "default") == "SCAN_QR_CODE"; }, 10s));
    // The outage lasts 1.5 s and the clock starts after its answer has arrived, so half a second
    // is left for that delay.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 1s);
    EXPECT_EQ(control(c, "nothing")->status, 404);
    EXPECT_EQ(sim.stop(), 0);
}

TEST(GatewaySim, RefusesWrongKeysAndPrintsOnlyTheKeyItMakes) {
    // The child inherits this process's environment, and a key found there would take the place of
    // the generated one. The guard has to stand before the simulator for that reason.
    dorvane::testing::EnvGuard no_env_key("WAHA_API_KEY", std::nullopt);
    SimProcess sim({});
    // Read once, as soon as the constructor has seen the listening line, so the key must have been
    // printed by then. It is a named variable because m points into it.
    const std::string out = sim.output();
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(out, m, std::regex(R"(Generated API key \(send it as X-Api-Key\): ([0-9a-f]{32})\n)")))
        << out;
    const std::string key = m[1];

    // No header, a wrong key, and the right key with one character more, which a comparison of the
    // beginning alone would accept.
    for (const std::string& wrong : {std::string(), std::string("wrong"), key + "x"}) {
        auto c = sim.client(wrong);
        auto r = c.Get("/api/sessions/default");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 401) << "key '" << wrong << "'";
        EXPECT_EQ(json::parse(r->body), json({{"message", "Unauthorized"}, {"statusCode", 401}}));
    }
    auto c = sim.client(key);
    EXPECT_EQ(c.Get("/api/sessions")->status, 200);
    // This client sends no header, so the key in the query is the only thing that can let it in.
    EXPECT_EQ(sim.client("").Get("/api/sessions?x-api-key=" + key)->status, 200);
}

TEST(GatewaySim, InjectedFaults) {
    // The pattern is anchored at both ends, so it stalls sendFile and no other path.
    SimProcess sim({"--api-key", kKey, "--start-delay", "0.05", "--fail-session", "0.2", "--status-wait", "0.2",
                    "--stall-path", "^/api/sendFile$"});
    auto c = sim.client();
    ASSERT_EQ(start(c, "default")->status, 201);
    ASSERT_TRUE(wait_until([&] { return status_of(c, "default") == "FAILED"; }, 10s));
    auto r = c.Get("/api/default/auth/qr");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 422);
    EXPECT_EQ(json::parse(r->body)["status"], "FAILED");

    // A client of its own, so that the 300 ms timeout does not apply to the requests sent through
    // c.
    auto stalled = sim.client();
    stalled.set_read_timeout(300ms);
    // "{}" names no chat and no document and would be refused at once, so a missing answer can
    // only come from the stall.
    EXPECT_FALSE(stalled.Post("/api/sendFile", "{}", "application/json")) << "a stalled path never answers";
    EXPECT_EQ(c.Get("/api/sessions/default")->status, 200) << "other paths still answer";
    EXPECT_EQ(sim.stop(), 0) << "stalled answers do not hold up the exit";
}

// Every refusal in the JSON shape WAHA gives it, member order included.
TEST(GatewaySim, ErrorAnswersHaveWahasShapes) {
    // "parked" is known to the simulator but not started, for the row that asks for its QR code.
    // The 1 MB limit keeps the oversized bodies small.
    SimProcess sim({"--api-key", kKey, "--start-delay", "0.05", "--link-after", "0", "--status-wait", "0.2",
                    "--session", "parked", "--max-body-mb", "1"});
    auto c = sim.client();
    ASSERT_EQ(start(c, "default")->status, 201);
    ASSERT_TRUE(wait_until([&] { return c.Get("/api/default/auth/qr")->status == 200; }, 10s));
    ASSERT_TRUE(wait_until([&] { return status_of(c, "default") == "WORKING"; }, 10s));

    // The filler alone is 1,048,577 characters, one more than 1 MiB, so the body is over the limit
    // whatever surrounds it.
    const std::string over_limit = std::string(R"({"name":")") + std::string((1u << 20) + 1, 'x') + R"("})";
    const std::string unauthorized = R"({"message":"Unauthorized","statusCode":401})";
    const std::string not_found = R"({"message":"Session not found","error":"Not Found","statusCode":404})";
    const std::string too_large =
        R"({"message":"request entity too large","error":"Payload Too Large","statusCode":413})";
    // An empty key means no header. answer is compared as text and not as parsed JSON, so the
    // order of the members and the spacing count.
    struct Row {
        const char* name;
        const char* method;
        std::string path;
        std::string body;
        std::string key;
        int status;
        std::string answer;
    };
    // The order differs between rows: the 401 and 404 answers end with statusCode, several of the
    // 422 ones begin with it. The position in the stray comma row counts from 0: in
    // {"chatId":"9",} the comma is at 13 and the brace that should not follow it at 14.
    const std::vector<Row> rows = {
        {"wrong key", "GET", "/api/sessions/default", "", "wrong", 401, unauthorized},
        {"no key", "POST", "/api/sendFile", "{}", "", 401, unauthorized},
        {"no such session", "GET", "/api/sessions/nobody", "", kKey, 404, not_found},
        {"restart of no session", "POST", "/api/sessions/nobody/restart", "", kKey, 404, not_found},
        {"no such route", "GET", "/api/nope", "", kKey, 404,
         R"({"message":"Cannot GET /api/nope","error":"Not Found","statusCode":404})"},
        {"start of a running session", "POST", "/api/sessions/start", R"({"name":"default"})", kKey, 422,
         R"({"statusCode":422,"message":"Session 'default' is already started.","error":"Unprocessable Entity"})"},
        {"start without a name", "POST", "/api/sessions/start", "{}", kKey, 422,
         R"({"statusCode":422,"message":"Session name is required","error":"Unprocessable Entity"})"},
        {"start with broken JSON", "POST", "/api/sessions/start", "{", kKey, 400,
         R"({"message":"Unexpected token in JSON","error":"Bad Request","statusCode":400})"},
        {"QR of a stopped session", "GET", "/api/parked/auth/qr", "", kKey, 404,
         R"({"message":"We didn't find a session with name 'parked'. Please start it first by using )"
         R"(POST /api/sessions/parked/start request","error":"Not Found","statusCode":404})"},
        {"QR of a working session", "GET", "/api/default/auth/qr", "", kKey, 422,
         R"({"error":"Session status is not as expected. Try again later or restart the session",)"
         R"("session":"default","status":"WORKING","expected":["SCAN_QR_CODE"]})"},
        {"sendFile cut short", "POST", "/api/sendFile", R"({"chatId":"919876543210@c.us")", kKey, 400,
         R"({"message":"Unexpected end of JSON input","error":"Bad Request","statusCode":400})"},
        {"sendFile with a stray comma", "POST", "/api/sendFile", R"({"chatId":"9",})", kKey, 400,
         R"({"message":"Unexpected token in JSON at position 14","error":"Bad Request","statusCode":400})"},
        {"sendFile of a web URL", "POST", "/api/sendFile",
         R"({"chatId":"919876543210","file":{"url":"https://example.com/a.pdf"}})", kKey, 422,
         R"({"statusCode":422,"message":"this gateway fetches no URLs; send the document in file.data or as a )"
         R"(data: URL","error":"Unprocessable Entity"})"},
        {"sendFile over the limit", "POST", "/api/sendFile", over_limit, kKey, 413, too_large},
        {"start over the limit", "POST", "/api/sessions/start", over_limit, kKey, 413, too_large},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto client = sim.client(row.key);
        // A GET carries no body, so that column is unused there.
        auto r = std::string(row.method) == "GET" ? client.Get(row.path)
                                                  : client.Post(row.path, row.body, "application/json");
        // Holds for the oversized rows as well: the refusal has to reach the client as an answer
        // and not as a connection dropped while it is sending.
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, row.status);
        EXPECT_EQ(r->body, row.answer);
        EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
    }
    // Checked after all rows, as none of them may leave a file.
    EXPECT_TRUE(std::filesystem::is_empty(sim.outbox())) << "a refused document leaves nothing behind";
}

// A restart or logout of a running session takes the stop delay, during which
// the session reads STOPPED but a start is refused as WAHA refuses it; then
// the restart has started it again and the logout has deleted it.
struct StopCase {
    // Becomes part of the test's name, so letters, digits and underscores only.
    const char* name;
    std::string path;
    std::string body;
};

void PrintTo(const StopCase& row, std::ostream* os) { *os << row.name; }

class StopDelay : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopDelay, SessionReadsStoppedAndRefusesAStartUntilDone) {
    // The same time as --stop-delay below; change both together.
    constexpr auto kDelay = 400ms;
    SimProcess sim({"--api-key", kKey, "--start-delay", "0.05", "--link-after", "0", "--stop-delay", "0.4"});
    auto c = sim.client();
    ASSERT_EQ(start(c, "default")->status, 201);
    ASSERT_TRUE(wait_until([&] { return status_of(c, "default") == "SCAN_QR_CODE"; }, 10s));

    const auto& p = GetParam();
    // Filled by the thread along with took, and read only after join().
    std::optional<httplib::Result> answer;
    // Taken before the thread starts, so took includes the time to start it. That can only
    // lengthen it, and the lower bound still holds.
    const auto sent = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration took{};
    std::thread op([&] {
        // The request is held for the whole stop delay, and the main thread has to send its own
        // meanwhile, so the thread uses a separate client.
        auto oc = sim.client();
        answer.emplace(oc.Post(p.path, p.body, "application/json"));
        took = std::chrono::steady_clock::now() - sent;
    });
    ASSERT_TRUE(wait_until([&] { return status_of(c, "default") == "STOPPED"; }, 10s));
    // Must be sent while the stop is still going on: the status has just turned to STOPPED, which
    // leaves most of the 400 ms.
    auto r = start(c, "default");
    op.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 422);
    EXPECT_EQ(r->body,
              R"({"statusCode":422,"message":"Session 'default' is already started.","error":"Unprocessable Entity"})");
    // Two questions: whether the thread stored a result, and whether that result holds an answer.
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ((*answer)->status, 201);
    EXPECT_GE(took, kDelay) << "answered when the stop was done";

    if (p.path == "/api/sessions/logout") {
        EXPECT_TRUE((*answer)->body.empty());
        EXPECT_EQ(c.Get("/api/sessions/default")->status, 404) << "the deprecated logout deletes the session";
        EXPECT_EQ(c.Post("/api/sessions/default/restart", "", "")->status, 404);
        r = start(c, "default");
        EXPECT_EQ(r->status, 201) << "a start creates it again";
    } else {
        EXPECT_EQ(json::parse((*answer)->body)["status"], "STARTING");
        // Without polling: once the restart is answered the session has left STOPPED. Which state
        // it has reached depends on how much of the 0.05 s start delay has passed.
        EXPECT_NE(status_of(c, "default"), "STOPPED");
        EXPECT_EQ(start(c, "default")->status, 422) << "running again";
    }
}

INSTANTIATE_TEST_SUITE_P(Operations, StopDelay,
                         ::testing::Values(StopCase{"Restart", "/api/sessions/default/restart", ""},
                                           StopCase{"Logout", "/api/sessions/logout", R"({"name":"default"})"}),
                         [](const auto& row) { return std::string(row.param.name); });

// A document larger than the old body limit, taken in pieces as it arrives:
// once with Content-Length and the data URL in file.url, as Dorvane sends it,
// once chunked with raw base64 in file.data, every '/' escaped as "\/" and the
// members in another order.
TEST(GatewaySim, LargeDocumentsLandWhole) {
    SimProcess sim({"--api-key", kKey, "--start-delay", "0", "--link-after", "0", "--status-wait", "5"});
    auto c = sim.client();
    ASSERT_EQ(start(c, "default")->status, 201);
    ASSERT_TRUE(wait_until([&] { return c.Get("/api/default/auth/qr")->status == 200; }, 10s));
    ASSERT_TRUE(wait_until([&] { return status_of(c, "default") == "WORKING"; }, 10s));

    // 40 MiB, which base64 turns into 55,924,056 characters.
    std::string document(40u << 20, '\0');
    // A fixed seed gives the same document on every run, so a failure can be repeated.
    std::mt19937_64 gen(19);
    // The size is a multiple of 8, so the loop fills the document to its end and leaves no zero
    // bytes.
    for (std::size_t i = 0; i + 8 <= document.size(); i += 8) {
        const auto v = gen();
        std::memcpy(document.data() + i, &v, 8);
    }
    const std::string b64 = dorvane::base64::encode(document);

    std::string plain = R"({"caption":"Big","chatId":"919876543210@c.us","file":{"filename":"big.pdf",)"
                        R"("mimetype":"application/pdf","url":"data:application/pdf;base64,)" +
                        b64 + R"("},"session":"default"})";
    c.set_write_timeout(60s);
    auto r = c.Post("/api/sendFile", plain, "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 201) << r->body.substr(0, 300);
    // The first body is no longer needed, and its memory is given up before the second of the same
    // size is built.
    plain.clear();
    plain.shrink_to_fit();

    std::string escaped = R"({"session":"default","file":{"data":")";
    // Room for 5 percent more. One character in 64 is a slash in random data, so the backslashes
    // add about 1.6 percent and the string need not grow on the way.
    escaped.reserve(b64.size() * 21 / 20);
    for (char ch : b64) {
        if (ch == '/') escaped += '\\';
        escaped += ch;
    }
    escaped += R"(","filename":"big-2.pdf","mimetype":"application/pdf"},"chatId":"919876543210","caption":"Big 2"})";
    r = c.Post(
        "/api/sendFile",
        [&](std::size_t offset, httplib::DataSink& sink) {
            // Called again and again with the number of bytes sent so far. Pieces of 64 KiB make
            // more than 850 of them, so their borders fall at many places in the base64 text,
            // perhaps between a backslash and its slash.
            if (offset < escaped.size()) {
                sink.write(escaped.data() + offset, std::min<std::size_t>(64u << 10, escaped.size() - offset));
            } else {
                // Ends the chunked body. No length was announced, so the server learns the end
                // from this alone.
                sink.done();
            }
            return true;
        },
        "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 201) << r->body.substr(0, 300);

    // The numbers in front come from one count over the simulator's life, so the second document
    // is 000002.
    for (const auto& [name, caption] : {std::pair{"000001-919876543210@c.us-big.pdf", "Big"},
                                        std::pair{"000002-919876543210@c.us-big-2.pdf", "Big 2"}}) {
        const auto doc = sim.outbox() / name;
        // Compared inside EXPECT_TRUE so that a difference does not print two documents of 40 MiB.
        EXPECT_TRUE(read_file(doc) == document) << name << " differs from the document sent";
        const json meta = json::parse(read_file(doc.string() + ".json"));
        EXPECT_EQ(meta["caption"], caption);
        // The size is that of the decoded document, not of the base64 that carried it.
        EXPECT_EQ(meta["size"], document.size());
    }
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(sim.outbox())) ++files;
    // Two documents with a description each.
    EXPECT_EQ(files, 4u) << "nothing else, no temporary file left";
}

}  // namespace

// ---- delivery: check-exists and the chat's messages with their acks --------

namespace {

// A simulator whose session "default" works, with the options given.
class DeliverySim {
public:
    // A failed wait is only noted, because GoogleTest's assertions cannot be used in a
    // constructor. Tests therefore check ready() before anything else.
    explicit DeliverySim(std::vector<std::string> args) : sim_(with_session(std::move(args))) {
        auto c = client();
        // The code is asked for on every look, since a request made while the session is still
        // starting may be refused; the first one that succeeds links the phone.
        ready_ = wait_until(
            [&] {
                (void)c.Get("/api/default/auth/qr");  // shown: the phone links at once
                return status_of(c, "default") == "WORKING";
            },
            10s);
    }
    bool ready() const { return ready_; }
    SimProcess& process() { return sim_; }
    httplib::Client client() const { return sim_.client(); }

    // Sends a document to chat; the answer's serialized message id.
    std::string send(const std::string& chat, const std::string& session = "default") {
        auto c = client();
        auto r = c.Post("/api/sendFile", send_body(chat, pdf_file("data", kPdf64), session).dump(), "application/json");
        // An empty id stands for any failure, so a test that needs the message has to check for
        // it.
        if (!r || r->status != 201) return {};
        // The full form of the id, "true_<chat>_<id>", which names the chat as well.
        return json::parse(r->body)["id"]["_serialized"].get<std::string>();
    }

private:
    // Static because it runs before sim_ exists. The caller's options come last and add to these,
    // so a second --start-session starts one more session.
    static std::vector<std::string> with_session(std::vector<std::string> args) {
        std::vector<std::string> all = {"--api-key",    kKey, "--start-session", "default", "--start-delay", "0.05",
                                        "--link-after", "0",  "--status-wait",   "0.3"};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }
    SimProcess sim_;
    bool ready_ = false;
};

// Percent-encodes a text for use as one part of a path. A chat's "@" is byte 0x40, so its halves 4
// and 0 give "%40". The bytes are taken as unsigned: a negative value would be wrong both for
// isalnum and as an index.
std::string encoded(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            static constexpr char kHex[] = "0123456789ABCDEF";
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

// The query is added as it stands, so a caller gives it with its "?" or empty to get the route's
// own defaults.
std::string list_path(const std::string& chat, const std::string& query = "?limit=20&downloadMedia=false",
                      const std::string& session = "default") {
    return "/api/" + session + "/chats/" + encoded(chat) + "/messages" + query;
}
// The id is encoded like the chat, since its full form contains an "@" too.
std::string single_path(const std::string& chat, const std::string& id) {
    return "/api/default/chats/" + encoded(chat) + "/messages/" + encoded(id) + "?downloadMedia=false";
}

// The ack of the message by the single-message route; -9 when there is none.
int ack_of(httplib::Client& c, const std::string& chat, const std::string& id) {
    // -9 lies outside the acks used here, -1 to 3, so a missing message cannot pass for one of
    // them.
    auto r = c.Get(single_path(chat, id));
    if (!r || r->status != 200) return -9;
    return json::parse(r->body)["ack"].get<int>();
}

// The number in it is the one the ack options below name; those rows depend on the match.
const std::string kChat = "919876543210@c.us";

}  // namespace

TEST(GatewaySimDelivery, ChecksNumbersAgainstItsListOfNumbersNotOnWhatsApp) {
    // The option takes a list with commas and may be repeated. Numbers may be written with signs
    // and spaces: "+91 90000-00001" has to match 919000000001. The --chat-id pair gives a number a
    // chat id that differs from it.
    DeliverySim sim({"--not-on-whatsapp", "+91 90000-00001,919000000002", "--not-on-whatsapp", "919000000003",
                     "--chat-id", "919111111111=919222222222@c.us"});
    ASSERT_TRUE(sim.ready());
    auto c = sim.client();
    struct Row {
        std::string phone;
        json answer;
    };
    // Compared as a whole, so a number that does not exist must come without a chatId member.
    for (const Row& row :
         {Row{"919876543210", {{"numberExists", true}, {"chatId", "919876543210@c.us"}}},
          Row{"919000000001", {{"numberExists", false}}}, Row{"919000000002", {{"numberExists", false}}},
          Row{"919000000003", {{"numberExists", false}}},
          Row{"919111111111", {{"numberExists", true}, {"chatId", "919222222222@c.us"}}}}) {
        auto r = c.Get("/api/contacts/check-exists?phone=" + row.phone + "&session=default");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << row.phone;
        EXPECT_EQ(json::parse(r->body), row.answer) << row.phone;
    }
    auto r = c.Get("/api/contacts/check-exists?phone=&session=default");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    r = c.Get("/api/contacts/check-exists?phone=919876543210&session=nobody");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << "a session that does not run cannot check";
    r = sim.process().client("wrong").Get("/api/contacts/check-exists?phone=919876543210&session=default");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    // Logged without its query, which held the number asked for.
    EXPECT_NE(sim.process().output().find("GET /api/contacts/check-exists 200\n"), std::string::npos)
        << "each request is a line of its output";
}

// The ack's steps, each held by a schedule that puts it out of reach of the
// test's timing: far in the future, or at once.
struct AckStepCase {
    // Used as the test's name, so letters, digits and underscores only.
    std::string name;
    std::vector<std::string> args;
    int ack;
    std::string ack_name;
};

void PrintTo(const AckStepCase& row, std::ostream* os) { *os << row.name; }

class AckSteps : public ::testing::TestWithParam<AckStepCase> {};

// Sends one message and reads it by both routes at once. No polling is needed, as each schedule
// has its step either due already or many minutes away.
TEST_P(AckSteps, AreTheSameOnBothRoutes) {
    const auto& p = GetParam();
    DeliverySim sim(p.args);
    ASSERT_TRUE(sim.ready());
    const std::string id = sim.send(kChat);
    ASSERT_FALSE(id.empty());
    auto c = sim.client();

    auto r = c.Get(single_path(kChat, id));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const json one = json::parse(r->body);
    EXPECT_EQ(one["id"], id);
    EXPECT_EQ(one["ack"], p.ack);
    EXPECT_EQ(one["ackName"], p.ack_name);
    EXPECT_EQ(one["fromMe"], true);
    EXPECT_TRUE(one["timestamp"].is_number_integer());

    r = c.Get(list_path(kChat));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const json list = json::parse(r->body);
    // The simulator is new and one message was sent, so the list can hold no other.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], id);
    EXPECT_EQ(list[0]["ack"], p.ack);
    EXPECT_EQ(list[0]["ackName"], p.ack_name);
}

// With steps at 0 and 600 s, a look right after sending finds delivered passed and read not, so 2.
// The last three rows have delivery due at once too, yet the option that names the number wins
// over the schedule: the ack is -1 or stays at 1.
INSTANTIATE_TEST_SUITE_P(
    Schedules, AckSteps,
    ::testing::Values(AckStepCase{"sent", {"--ack-delivered-after", "600", "--ack-read-after", "900"}, 1, "SERVER"},
                      AckStepCase{"delivered", {"--ack-delivered-after", "0", "--ack-read-after", "600"}, 2, "DEVICE"},
                      AckStepCase{"delivered_never_read", {"--ack-delivered-after", "0", "--no-read"}, 2, "DEVICE"},
                      AckStepCase{"read", {"--ack-delivered-after", "0", "--ack-read-after", "0"}, 3, "READ"},
                      AckStepCase{"error", {"--ack-delivered-after", "0", "--ack-error", "919876543210"}, -1, "ERROR"},
                      AckStepCase{
                          "phone_off", {"--ack-delivered-after", "0", "--ack-stays-sent", "919876543210"}, 1, "SERVER"},
                      AckStepCase{"not_on_whatsapp_is_never_delivered",
                                  {"--ack-delivered-after", "0", "--not-on-whatsapp", "919876543210"},
                                  1,
                                  "SERVER"}),
    [](const auto& row) { return row.param.name; });

TEST(GatewaySimDelivery, AckRisesFromSentToDeliveredToRead) {
    // Delivered is due at 0.5 s and read at 2 s, so the middle step can be seen by a poll every
    // few milliseconds.
    DeliverySim sim({"--ack-delivered-after", "0.5", "--ack-read-after", "2"});
    ASSERT_TRUE(sim.ready());
    const std::string id = sim.send(kChat);
    ASSERT_FALSE(id.empty());
    auto c = sim.client();
    std::vector<int> seen;
    ASSERT_TRUE(wait_until(
        [&] {
            const int ack = ack_of(c, kChat, id);
            // Only changes are kept, so hundreds of looks shrink to the steps. A step back or a
            // failed look (-9) would be added as well and spoil the match.
            if (seen.empty() || seen.back() != ack) seen.push_back(ack);
            return ack == 3;
        },
        15s));
    // The first look may come after the first step on a slow machine; the
    // steps never go back and the delivered one lasts long enough to be seen.
    EXPECT_THAT(seen, ::testing::AnyOf(::testing::ElementsAre(1, 2, 3), ::testing::ElementsAre(2, 3)));
}

TEST(GatewaySimDelivery, ListsAChatsMessagesNewestFirstAndFindsOneByEitherId) {
    // The late steps keep every ack at 1 for the whole test. "other" is started in addition to
    // "default".
    DeliverySim sim({"--ack-delivered-after", "600", "--ack-read-after", "900", "--start-session", "other"});
    ASSERT_TRUE(sim.ready());
    auto c = sim.client();
    // DeliverySim waits for "default" alone; the second session needs a scan of its own.
    ASSERT_TRUE(wait_until(
        [&] {
            (void)c.Get("/api/other/auth/qr");
            return status_of(c, "other") == "WORKING";
        },
        10s));
    std::vector<std::string> ids;
    // Sent one after another, so ids runs from oldest to newest and the list must be its reverse:
    // list[0] is ids[2].
    for (int i = 0; i < 3; ++i) ids.push_back(sim.send(kChat));
    // A message in a second chat, which must not turn up in the lists of the first.
    const std::string elsewhere = sim.send("919111111111@c.us");
    ASSERT_FALSE(elsewhere.empty());

    auto r = c.Get(list_path(kChat));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    json list = json::parse(r->body);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["id"], ids[2]);
    EXPECT_EQ(list[2]["id"], ids[0]);
    r = c.Get(list_path(kChat, "?limit=2&downloadMedia=false"));
    ASSERT_TRUE(r);
    EXPECT_EQ(json::parse(r->body).size(), 2u);
    r = c.Get(list_path(kChat, ""));
    ASSERT_TRUE(r);
    EXPECT_EQ(json::parse(r->body).size(), 3u);
    r = c.Get(list_path("919876543210", ""));  // a chat named by its number alone
    ASSERT_TRUE(r);
    EXPECT_EQ(json::parse(r->body).size(), 3u);
    // A limit of 0 is refused and not answered with an empty list.
    r = c.Get(list_path(kChat, "?limit=0"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);

    // Another chat, another session: none of those messages.
    r = c.Get(list_path("919111111111@c.us", ""));
    ASSERT_TRUE(r);
    ASSERT_EQ(json::parse(r->body).size(), 1u);
    // A running session without messages answers 200 with an empty list; the unknown session at
    // the end gives 404.
    r = c.Get(list_path(kChat, "", "other"));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    EXPECT_TRUE(json::parse(r->body).empty());

    const std::string bare = ids[1].substr(ids[1].rfind('_') + 1);
    EXPECT_EQ(ack_of(c, kChat, ids[1]), 1);
    EXPECT_EQ(ack_of(c, kChat, bare), 1);
    // Shaped like a real id in the right chat, so the refusal is about the message and not about
    // its form.
    r = c.Get(single_path(kChat, "true_919876543210@c.us_3EB0FFFFFFFFFFFFFFFF"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(json::parse(r->body),
              json::parse(R"({"message":"Message not found","error":"Not Found","statusCode":404})"));
    r = c.Get(single_path("919111111111@c.us", ids[1]));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << "a message is found in its own chat only";
    r = c.Get(list_path(kChat, "", "nobody"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
}

TEST(GatewaySimDelivery, EnginesThatCannotTellAcksAnswerAsWahaDoes) {
    {
        // Each simulator lives in its own block and has been stopped before the next one starts.
        DeliverySim sim({"--no-message-store"});
        ASSERT_TRUE(sim.ready());
        const std::string id = sim.send(kChat);
        ASSERT_FALSE(id.empty()) << "sending works without the store";
        auto c = sim.client();
        const json store = json::parse(
            R"({"message":"Enable NOWEB store 'config.noweb.store.enabled=True' and 'config.noweb.store.full_sync=True' when starting a new session.","error":"Bad Request","statusCode":400})");
        // Both routes give the same refusal, so a client cannot get round it by changing to the
        // other.
        for (const std::string& path : {list_path(kChat), single_path(kChat, id)}) {
            auto r = c.Get(path);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 400) << path;
            EXPECT_EQ(json::parse(r->body), store) << path;
        }
    }
    {
        DeliverySim sim({"--only-list-route"});
        ASSERT_TRUE(sim.ready());
        const std::string id = sim.send(kChat);
        auto c = sim.client();
        auto r = c.Get(single_path(kChat, id));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 404);
        // The message tells a missing route from a missing message, though both are 404. It shows
        // the path decoded and without its query, while the request was sent encoded.
        EXPECT_EQ(json::parse(r->body)["message"], "Cannot GET /api/default/chats/" + kChat + "/messages/" + id);
        r = c.Get(list_path(kChat));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(json::parse(r->body).size(), 1u);
    }
}

TEST(GatewaySimDelivery, RefusesDeliveryOptionsThatMakeNoSense) {
    // The first row has the read step before the delivered one, 2 s against 5 s. The others give a
    // number without digits, a pair without its "=", an id that is not accepted and a value for an
    // option that takes none.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--ack-delivered-after", "5", "--ack-read-after", "2"},
          std::vector<std::string>{"--not-on-whatsapp", "abc"}, std::vector<std::string>{"--chat-id", "9191"},
          std::vector<std::string>{"--chat-id", "91=someone@lid"}, std::vector<std::string>{"--no-read=1"}}) {
        // Started directly, because SimProcess would wait ten seconds for a listening line that
        // does not come.
        dorvane::testing::Program program(DORVANE_BINARY_DIR "/dorvane-gateway-sim", args);
        ASSERT_TRUE(program.started());
        EXPECT_EQ(program.wait_exit(10s), 2) << args[0];
        // Polled, since the last output may be collected a little after the exit has been seen.
        EXPECT_TRUE(wait_until([&] { return program.output().find("dorvane-gateway-sim: ") != std::string::npos; }, 5s))
            << program.output();
    }
}

// Dorvane's own calls against the simulator: the two agree on every route.
TEST(GatewaySimDelivery, AnswersDorvanesCallsOnEveryRoute) {
    using namespace dorvane::gateway;
    const auto base = [](SimProcess& p) { return "http://127.0.0.1:" + std::to_string(p.port()) + "/api/"; };
    {
        DeliverySim sim({"--not-on-whatsapp", "919000000001", "--chat-id", "919111111111=919222222222@c.us",
                         "--ack-delivered-after", "0", "--ack-read-after", "600"});
        ASSERT_TRUE(sim.ready());
        const std::string url = base(sim.process());
        // The result holds either a check or the reason there is none, so check has to be tested
        // before it is used.
        auto check = check_number_exists("919876543210", kKey, "default", url);
        ASSERT_TRUE(check.check) << check.reason;
        EXPECT_TRUE(check.check->exists);
        EXPECT_EQ(check.check->chat_id, kChat);
        check = check_number_exists("919000000001", kKey, "default", url);
        ASSERT_TRUE(check.check);
        EXPECT_FALSE(check.check->exists);
        check = check_number_exists("919111111111", kKey, "default", url);
        ASSERT_TRUE(check.check);
        EXPECT_EQ(check.check->chat_id, "919222222222@c.us");

        auto sent = send_whatsapp_message("9876543210", "Invoice 12", "data:application/pdf;base64," + kPdf64,
                                          "INV-12.pdf", kKey, "default", url);
        ASSERT_TRUE(sent.ok()) << sent.reason;
        ASSERT_FALSE(sent.message_id.empty());
        // Goes in and out: unknown lets the call find out which route the gateway has, and it
        // comes back holding the one that answered, ready for the next call.
        AckRoute route = AckRoute::unknown;
        auto ack = get_message_ack(kChat, sent.message_id, route, kKey, "default", url);
        EXPECT_EQ(ack.state, AckReply::State::found) << ack.reason;
        ASSERT_TRUE(ack.ack);
        EXPECT_EQ(ack.ack->ack, 2);
        EXPECT_EQ(ack.ack->ack_name, "DEVICE");
        EXPECT_EQ(route, AckRoute::single);
        // NOWEB names only the bare id; the list finds it as well.
        route = AckRoute::list;
        ack = get_message_ack(kChat, std::string(bare_message_id(sent.message_id)), route, kKey, "default", url);
        EXPECT_EQ(ack.state, AckReply::State::found) << ack.reason;
        // route still says list, so this is the list's way of reporting a message it does not
        // have.
        ack = get_message_ack(kChat, "3EB0FFFFFFFFFFFFFFFF", route, kKey, "default", url);
        EXPECT_EQ(ack.state, AckReply::State::not_found);
        // Set back to unknown to go through the single route again. A missing message must not be
        // taken for a missing route, so route has to end as single.
        route = AckRoute::unknown;
        ack = get_message_ack(kChat, "3EB0FFFFFFFFFFFFFFFF", route, kKey, "default", url);
        EXPECT_EQ(ack.state, AckReply::State::not_found);
        EXPECT_EQ(route, AckRoute::single);
    }
    {
        DeliverySim sim({"--only-list-route", "--ack-delivered-after", "0", "--ack-read-after", "0"});
        ASSERT_TRUE(sim.ready());
        const std::string url = base(sim.process());
        const std::string id = sim.send(kChat);
        AckRoute route = AckRoute::unknown;
        // The single route answers "Cannot GET" here, so the call has to go on to the list and
        // remember that in route.
        const auto ack = get_message_ack(kChat, id, route, kKey, "default", url);
        EXPECT_EQ(ack.state, AckReply::State::found) << ack.reason;
        ASSERT_TRUE(ack.ack);
        EXPECT_EQ(ack.ack->ack, 3);
        EXPECT_EQ(route, AckRoute::list);
    }
    {
        DeliverySim sim({"--no-message-store"});
        ASSERT_TRUE(sim.ready());
        const std::string url = base(sim.process());
        const std::string id = sim.send(kChat);
        AckRoute route = AckRoute::unknown;
        const auto ack = get_message_ack(kChat, id, route, kKey, "default", url);
        // A gateway without a message store is told apart from a missing message, since asking
        // again would not help. Both routes refuse, and route ends as list.
        EXPECT_EQ(ack.state, AckReply::State::unsupported);
        EXPECT_EQ(ack.http_status, 400);
        EXPECT_THAT(ack.reason, ::testing::StartsWith("Enable NOWEB store"));
        EXPECT_EQ(route, AckRoute::list);
    }
}
