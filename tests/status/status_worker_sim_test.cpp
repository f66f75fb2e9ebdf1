// The real status worker against the gateway simulator, which answers as
// WAHA does: a restart or logout of a running session takes its stop delay,
// the session reads STOPPED meanwhile and a start is refused as "already
// started"; the deprecated logout answers 201 with an empty body; a wrong key
// gets 401.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "common/log.h"
#include "configuration/config.h"
#include "dispatch/folder_watcher.h"
#include "gateway/whatsapp_api.h"
#include "program.h"
#include "status/status_worker.h"
#include "test_support.h"

namespace dorvane::status {
namespace {

using namespace std::chrono_literals;
using testing::EnvGuard;
using testing::TempDir;
using testing::wait_until;

// Runs a StatusWorker for a single check against a simulator process and compares the posted
// message and the log lines. Each test starts a Simulator, which reads its address from the
// process output, writes that address into the configuration, brings the session to the wanted
// state where that matters, and only then captures the log and calls one_check. The queue is
// shared with the worker, so one_check waits for the worker to release it before the test reads
// the results.
constexpr const char* kKey = "sim-worker-key-41c9";

// The simulator on a free port; its output goes to a file.
class Simulator {
public:
    explicit Simulator(const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"--port", "0", "--api-key", kKey, "--outbox", (dir_ / "outbox").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        program_.emplace(GATEWAY_SIM_EXE, args, std::map<std::string, std::string>{}, dir_ / "out.txt");
        wait_until(
            [&] {
                const std::string text = testing::read_file(dir_ / "out.txt");
                const auto at = text.find("listening on ");
                const auto end = at == std::string::npos ? at : text.find('\n', at);
                if (end == std::string::npos) return false;
                base_url_ = text.substr(at + 13, end - at - 13);
                return true;
            },
            20s);
    }
    ~Simulator() {
        if (program_) program_->terminate(std::chrono::seconds(20));
    }
    const std::string& base_url() const { return base_url_; }
    // The session's status as the simulator reports it (no log line).
    std::string status() const {
        const auto answer = gateway::get_status(kKey, "default", base_url_, {}, gateway::Logging::off).answer;
        return answer && answer->is_object() ? answer->value("status", "") : "";
    }
    // The session's stored configuration.
    gateway::Json config() const {
        const auto answer = gateway::get_status(kKey, "default", base_url_, {}, gateway::Logging::off).answer;
        return answer && answer->is_object() ? answer->value("config", gateway::Json()) : gateway::Json();
    }
    // A request to the simulator (a control request, or WAHA's own): its
    // status, 0 for none.
    int post(const std::string& path, const std::string& body = "") const {
        httplib::Client c(base_url_.substr(0, base_url_.size() - 5));  // without "/api/"
        c.set_default_headers({{"X-Api-Key", kKey}});
        c.set_read_timeout(std::chrono::seconds(15));
        const auto r = c.Post(path, body, "application/json");
        return r ? r->status : 0;
    }

private:
    // Declared before program_, so the folder outlives the process that writes into it.
    TempDir dir_;
    std::optional<testing::Program> program_;
    std::string base_url_;
};

class WorkerWithSimulator : public ::testing::Test {
protected:
    void SetUp() override { limits_.watcher.stop_wait = 2s; }
    void TearDown() override {
        worker_.reset();
        log::remove_all_handlers();
    }

    void configure(const std::string& base_url, const std::string& key = kKey) {
        configuration::Config config;
        config.set({"whatsapp", "api_key"}, key);
        config.set({"whatsapp", "session"}, "default");
        config.set({"whatsapp", "base_url"}, base_url);
        config.set({"directory", "watch_directories"}, "");
    }
    // Called once the session has reached its state, so that the records compared later begin with
    // the check.
    void capture_log() {
        log::remove_all_handlers();
        log::add_handler(logs_);
    }
    // Runs one check and waits for everything it logs after its message.
    void one_check(const std::string& last_line) {
        // Pauses of 60 s outlast the 30 s wait below, so a second check cannot add messages or
        // lines.
        worker_ = std::make_unique<StatusWorker>(queue_, WorkerPauses{60s, 60s}, limits_);
        worker_->start();
        // Both conditions are needed: the message can be in the queue while the check is still
        // logging.
        ASSERT_TRUE(wait_until([&] { return queue_->size() == 1 && logged(last_line); }, 30s))
            << ::testing::PrintToString(lines());
        worker_.reset();
        // The worker holds a share of the queue. At a count of 1 the fixture is the sole owner, so
        // nothing more can be posted.
        ASSERT_TRUE(wait_until([&] { return queue_.use_count() == 1; }, 30s));
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& r : logs_->records()) out.push_back(std::string(log::level_name(r.level)) + " " + r.message);
        return out;
    }
    bool logged(const std::string& line) const {
        const auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    bool logged_starting(const std::string& start) const {
        for (const auto& l : lines())
            if (l.rfind(start, 0) == 0) return true;
        return false;
    }
    std::string posted() {
        const auto m = queue_->try_pop();
        return m ? to_text(*m) : "";
    }

    TempDir dir_;
    // Points the configuration store at the temporary folder. It must come after dir_, whose path
    // it uses.
    EnvGuard env_{"ALLUSERSPROFILE", dir_.path().string()};
    std::shared_ptr<StatusQueue> queue_ = std::make_shared<StatusQueue>();
    std::shared_ptr<log::MemoryHandler> logs_ = std::make_shared<log::MemoryHandler>();
    WorkerLimits limits_;
    std::unique_ptr<StatusWorker> worker_;
};

TEST_F(WorkerWithSimulator, ACheckDuringARestartTakesTheRefusedStartAsStarting) {
    // The 2 s stop delay is the window for the check, which must read STOPPED and still have its
    // start refused.
    Simulator sim({"--start-session", "default", "--start-delay", "0.1", "--stop-delay", "2"});
    configure(sim.base_url());
    ASSERT_TRUE(wait_until([&] { return sim.status() == "SCAN_QR_CODE"; }, 20s));

    // The Restart button's call: it comes back when the session is up again.
    std::optional<std::optional<gateway::Json>> restarted;
    // The outer optional tells whether the call has returned, the inner one whether it brought an
    // answer.
    std::thread restart([&] { restarted = gateway::restart_session(kKey, "default", sim.base_url()); });
    ASSERT_TRUE(wait_until([&] { return sim.status() == "STOPPED"; }, 20s));

    capture_log();
    one_check("INFO Attempted to start new session.");
    // Joined before restarted is read, since the other thread writes it.
    restart.join();

    EXPECT_EQ(posted(), "connecting");
    const std::vector<std::string> expected{
        "INFO Session status retrieved successfully!", "INFO WhatsApp Session Status: stopped",
        "WARNING Unexpected WhatsApp status: 'stopped'. Attempting to start session...",
        "INFO Session is already starting.", "INFO Attempted to start new session."};
    auto got = lines();
    // The restart's own success line may come at any point.
    std::erase(got, "INFO Session restarted successfully!");
    EXPECT_EQ(got, expected);
    ASSERT_TRUE(restarted.has_value());
    EXPECT_TRUE(restarted->has_value());
    EXPECT_TRUE(wait_until([&] { return sim.status() == "SCAN_QR_CODE"; }, 20s));
}

TEST_F(WorkerWithSimulator, AFailedSessionIsLoggedOutWithoutAnErrorLine) {
    Simulator sim(
        {"--start-session", "default", "--start-delay", "0.1", "--fail-session", "0.2", "--stop-delay", "0.5"});
    configure(sim.base_url());
    ASSERT_TRUE(wait_until([&] { return sim.status() == "FAILED"; }, 20s));

    capture_log();
    const auto started = std::chrono::steady_clock::now();
    one_check("INFO Logout attempt response: {}");
    // The logout answered once the session had stopped.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 450ms);

    EXPECT_EQ(posted(), "failed");
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "INFO Session status retrieved successfully!", "INFO WhatsApp Session Status: failed",
                           "WARNING WhatsApp session reported 'failed'. Attempting to log out and restart...",
                           "INFO Logout attempt response: {}"}));
}

TEST_F(WorkerWithSimulator, AWrongKeyIsReportedAsRefused) {
    Simulator sim({"--start-session", "default"});
    configure(sim.base_url(), "not-the-key");
    capture_log();
    // The line is expected whole. "sessions/default" is appended directly because base_url ends in
    // a slash.
    one_check("ERROR Error retrieving session status: 401 Client Error: Unauthorized for url: " + sim.base_url() +
              "sessions/default \u2013 Unauthorized");
    EXPECT_EQ(posted(), "key_refused");
    // A single line means that the refused key led to neither a session status line nor a start
    // attempt.
    EXPECT_EQ(lines().size(), 1u) << ::testing::PrintToString(lines());
    for (const auto& line : lines()) EXPECT_EQ(line.find("not-the-key"), std::string::npos);
}

WorkerPauses quick_pauses() {
    WorkerPauses p;
    p.normal = 300ms;
    p.working = 120s;
    p.transition = 100ms;
    p.gateway_look = 300ms;
    p.refused = 200ms;
    return p;
}

// WAHA Core takes no session name but "default": the window names the
// refusal, the log has it once and then one line per retry.
TEST_F(WorkerWithSimulator, ARefusedSessionNameIsNamedOnceAndRetriedWithOneLine) {
    Simulator sim({"--only-default"});
    configure(sim.base_url());
    {
        configuration::Config config;
        config.set({"whatsapp", "session"}, "shop");
    }
    capture_log();
    worker_ = std::make_unique<StatusWorker>(queue_, quick_pauses(), limits_);
    worker_->start();
    ASSERT_TRUE(wait_until([&] { return queue_->size() >= 3; }, 20s));
    worker_.reset();
    ASSERT_TRUE(wait_until([&] { return queue_.use_count() == 1; }, 30s));

    const std::string reason = "WAHA Core support only 'default' session. You tried to access 'shop' session.";
    std::vector<std::string> posted;
    for (std::string m = this->posted(); !m.empty(); m = this->posted()) posted.push_back(m);
    for (const auto& m : posted) EXPECT_EQ(m, "session_refused:shop:" + reason);
    const auto got = lines();
    ASSERT_EQ(got.size(), 3 + posted.size() - 1) << ::testing::PrintToString(got);
    EXPECT_EQ(got[0], "INFO The gateway has no session 'shop'; starting it.");
    EXPECT_EQ(got[1], "ERROR Error starting session: 422 Client Error: Unprocessable Entity for url: " +
                          sim.base_url() + "sessions \u2013 " + reason);
    EXPECT_EQ(got[2], "ERROR The gateway refused the session 'shop': " + reason);
    for (std::size_t i = 3; i < got.size(); ++i)
        EXPECT_EQ(got[i], "WARNING The gateway still refuses the session 'shop'; trying again in 0 s.");
}

// The deprecated logout of a failed session deletes it: the 404 that follows
// is expected, not an error, and the session is created again.
TEST_F(WorkerWithSimulator, AfterTheLogoutTheSessionIsCreatedAgainWithoutAnErrorLine) {
    Simulator sim({"--start-session", "default", "--start-delay", "0.1", "--stop-delay", "0.2", "--no-link"});
    configure(sim.base_url());
    ASSERT_TRUE(wait_until([&] { return sim.status() == "SCAN_QR_CODE"; }, 20s));
    ASSERT_EQ(sim.post("/sim/link"), 200);
    ASSERT_EQ(sim.post("/sim/unlink"), 200);
    ASSERT_EQ(sim.status(), "FAILED");

    capture_log();
    worker_ = std::make_unique<StatusWorker>(queue_, quick_pauses(), limits_);
    worker_->start();
    ASSERT_TRUE(wait_until([&] { return logged("INFO QR code retrieved and sent for display."); }, 20s))
        << ::testing::PrintToString(lines());
    worker_.reset();
    ASSERT_TRUE(wait_until([&] { return queue_.use_count() == 1; }, 30s));

    EXPECT_TRUE(logged("INFO Logout attempt response: {}"));
    EXPECT_TRUE(logged("INFO The gateway has no session 'default'; starting it."));
    for (const auto& line : lines()) EXPECT_FALSE(line.starts_with("ERROR")) << line;
    for (const auto& line : lines()) EXPECT_NE(line, "INFO WhatsApp Session Status: unknown");
}

// While the session works: a gateway that stops answering, restarts (the
// session STOPPED) or loses the phone (FAILED) is seen within the gateway
// look, and a stopped session is started with the configuration the gateway
// keeps for it.
TEST_F(WorkerWithSimulator, TroubleWhileWorkingIsSeenWithinTheLookAndTheStoredConfigurationIsKept) {
    Simulator sim({"--start-delay", "0.1", "--link-after", "0", "--status-wait", "0.3"});
    configure(sim.base_url());
    const std::string hooks = R"({"webhooks":[{"events":["message"],"url":"http://127.0.0.1:9/hook"}]})";
    ASSERT_EQ(sim.post("/api/sessions", R"({"name":"default","config":)" + hooks + "}"), 201);
    ASSERT_TRUE(wait_until([&] { return sim.status() == "SCAN_QR_CODE"; }, 20s));
    ASSERT_EQ(sim.post("/sim/link"), 200);

    capture_log();
    worker_ = std::make_unique<StatusWorker>(queue_, quick_pauses(), limits_);
    worker_->start();
    auto next_posted = [&](const std::string& wanted, std::chrono::milliseconds within) {
        const auto end = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < end) {
            const std::string m = posted();
            if (m.rfind(wanted, 0) == 0) return true;
            if (m.empty()) std::this_thread::sleep_for(10ms);
        }
        return false;
    };
    ASSERT_TRUE(next_posted("working_unwatched", 10s));

    // The gateway stops answering.
    ASSERT_EQ(sim.post("/sim/outage?seconds=2"), 202);
    EXPECT_TRUE(next_posted("unreachable:", 3s));
    ASSERT_TRUE(next_posted("working_unwatched", 10s));

    // The gateway restarts: the session is STOPPED, started again as stored.
    ASSERT_EQ(sim.post("/sim/lose"), 200);
    EXPECT_TRUE(next_posted("connecting", 3s));
    ASSERT_TRUE(next_posted("working_unwatched", 10s));
    EXPECT_EQ(sim.config(), gateway::Json::parse(hooks));
    EXPECT_TRUE(logged("WARNING Unexpected WhatsApp status: 'stopped'. Attempting to start session..."));

    // The phone drops the device.
    ASSERT_EQ(sim.post("/sim/unlink"), 200);
    EXPECT_TRUE(next_posted("failed", 3s));
}

}  // namespace
}  // namespace dorvane::status
