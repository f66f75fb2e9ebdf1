// scripts/run as a new user starts it, over the binaries already built (no
// build step), with its settings, lock, demo folders and simulator port
// private to the test: the first run writes the settings itself and links;
// an existing config.json keeps its values; without a display it says so and
// starts nothing.
#include <regex>

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "common/log_handlers.h"
#include "configuration/config.h"
#include "configuration/installation.h"
#include "program.h"
#include "test_support.h"

namespace dorvane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kScript = std::string(DORVANE_SOURCE_DIR) + "/scripts/run";

// Whether something accepts connections at 127.0.0.1:port.
bool answers(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// A port that was free a moment ago.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Ends the script (and so Dorvane and the simulator) when a test leaves
// early, rather than leaving them running.
struct StopOnExit {
    Program& run;
    ~StopOnExit() {
        run.signal(SIGTERM);
        run.wait_exit(std::chrono::seconds(30));
    }
};

class RunScriptTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir_ / "home");
        write_file(machine_id_, "7c2e9a1f3b5d4e6a8c0b2d4f6e8a0c1e\n");
    }

    std::map<std::string, std::string> env(const std::string& sim_port) const {
        return {{"ALLUSERSPROFILE", dir_.path().string()},  {"HOME", (dir_ / "home").string()},
                {"DORVANE_LOCK_DIR", dir_.path().string()}, {"DORVANE_MACHINE_ID_FILE", machine_id_.string()},
                {"QT_QPA_PLATFORM", "offscreen"},           {"DORVANE_SKIP_BUILD", "1"},
                {"DORVANE_BUILD_DIR", DORVANE_BINARY_DIR},  {"DORVANE_SIM_PORT", sim_port},
                {"DORVANE_DEMO_DIR", demo_.string()}};
    }

    std::string log_text() const {
        return read_file(dir_ / "Dorvane" / "logs" / log::daily_file_name(std::chrono::system_clock::now()));
    }
    std::filesystem::path config_file() const { return dir_ / "Dorvane" / "config.json"; }

    // A termination request to the script ends Dorvane, then the simulator;
    // the script's status is Dorvane's.
    void stop(Program& run) const {
        run.signal(SIGTERM);
        const std::optional<int> status = run.wait_exit(std::chrono::seconds(30));
        ASSERT_TRUE(status.has_value()) << run.output();
        EXPECT_EQ(*status, 0) << run.output();
        EXPECT_THAT(log_text(), HasSubstr("[INFO] Quitting application...\n"));
    }

    TempDir dir_;
    std::filesystem::path demo_ = dir_ / "demo";
    std::filesystem::path machine_id_ = dir_ / "machine-id";
    EnvGuard profile_{"ALLUSERSPROFILE", dir_.path().string()};
    EnvGuard machine_{"DORVANE_MACHINE_ID_FILE", machine_id_.string()};
};

TEST_F(RunScriptTest, FirstRunWritesTheSettingsLinksAndSends) {
    Program run("/bin/bash", {kScript}, env("0"));
    const StopOnExit guard{run};
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(wait_until(
        [&] { return log_text().find("👀 Watching directory: " + (demo_ / "watch").string()) != std::string::npos; },
        std::chrono::seconds(60)))
        << run.output() << log_text();

    // The settings, as the store reads them: the simulator's address and key
    // (sealed in the file), the session and the demo folder.
    const configuration::Config config;
    const std::string key = configuration::text_or(config.get({"whatsapp", "api_key"}));
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(config.get({"whatsapp", "session"}), "default");
    EXPECT_EQ(config.get({"directory", "watch_directories"}), (demo_ / "watch").string());
    const std::string base_url = configuration::text_or(config.get({"whatsapp", "base_url"}));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(base_url, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/api/)"))) << base_url;
    const int port = std::stoi(m[1]);
    EXPECT_THAT(read_file(config_file()), HasSubstr("\"api_key\": \"sealed:v1:"));

    // The terminal says what to drop and where it lands, shows no key and is
    // not flooded by the store's lines.
    const std::string out = run.output();
    EXPECT_THAT(out, HasSubstr("First run: the gateway simulator stands in for WhatsApp at " + base_url));
    EXPECT_THAT(out, HasSubstr("cp " + (demo_ / "INV-0001.xml").string() + " " + (demo_ / "watch").string() + "/"));
    EXPECT_THAT(out, HasSubstr("lands in " + (demo_ / "outbox").string()));
    EXPECT_THAT(out, Not(HasSubstr("Info:")));
    EXPECT_THAT(out, Not(HasSubstr("API Key:")));

    // The sample voucher goes the whole way.
    std::filesystem::copy_file(demo_ / "INV-0001.xml", demo_ / "watch" / "INV-0001.xml");
    EXPECT_TRUE(
        wait_until([&] { return std::filesystem::exists(demo_ / "outbox" / "000001-919876543210@c.us-INV-0001.pdf"); },
                   std::chrono::seconds(30)))
        << log_text();

    stop(run);
    EXPECT_FALSE(answers(port)) << "the simulator still runs";
    for (const auto& text : {run.output(), log_text(), read_file(demo_ / "dorvane.log"),
                             read_file(demo_ / "gateway-sim.log"), read_file(config_file())})
        EXPECT_THAT(text, Not(HasSubstr(key)));
}

TEST_F(RunScriptTest, AnExistingConfigurationKeepsItsValuesAndGetsTheKeyHint) {
    const int port = free_port();
    const std::string base_url = "http://127.0.0.1:" + std::to_string(port) + "/api/";
    const std::string own_key = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
    {
        configuration::Config config;
        config.set({"whatsapp", "base_url"}, base_url);
        config.set({"whatsapp", "api_key"}, own_key);
        config.set({"whatsapp", "session"}, "shop");
    }

    Program run("/bin/bash", {kScript}, env(std::to_string(port)));
    const StopOnExit guard{run};
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(wait_until([&] { return log_text().find("Config loaded - Session: 'shop'") != std::string::npos; },
                           std::chrono::seconds(60)))
        << run.output() << log_text();
    EXPECT_TRUE(answers(port));
    const std::string out = run.output();
    EXPECT_THAT(out, HasSubstr("Nothing answered at " + base_url + ", so the gateway simulator runs there now"));
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(API Key:  [0-9a-f]{32}\n)"))) << out;

    stop(run);
    EXPECT_FALSE(answers(port));
    const configuration::Config config;
    EXPECT_EQ(config.get({"whatsapp", "api_key"}), own_key);
    EXPECT_EQ(config.get({"whatsapp", "session"}), "shop");
    EXPECT_EQ(config.get({"whatsapp", "base_url"}), base_url);
}

TEST_F(RunScriptTest, WithoutADisplayItSaysSoInOneLineAndStartsNothing) {
    // Not even the build: it would take minutes before Qt refused to start.
    const auto build = dir_ / "build";
    auto e = env("0");
    e.erase("DORVANE_SKIP_BUILD");
    e["DORVANE_BUILD_DIR"] = build.string();
    e["DISPLAY"] = "";
    e["WAYLAND_DISPLAY"] = "";
    e["QT_QPA_PLATFORM"] = "";
    Program run("/bin/bash", {kScript}, e);
    ASSERT_TRUE(run.started());
    const std::optional<int> status = run.wait_exit(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    const std::string out = run.output();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_THAT(out, HasSubstr("scripts/run: no display"));
    EXPECT_THAT(out, HasSubstr("QT_QPA_PLATFORM=offscreen scripts/run"));
    EXPECT_FALSE(std::filesystem::exists(build));
    EXPECT_FALSE(std::filesystem::exists(demo_));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "Dorvane"));
}

}  // namespace
}  // namespace dorvane::testing
