// The API key end to end: the real application, with the gateway simulator as
// its gateway, links the session, starts the watcher and sends a voucher, all
// with the key. Afterwards the key must appear nowhere in the clear: not in
// the log file (whose records are also what the Live Log shows), not on
// standard output or error, not in config.json or any other file the
// application wrote.

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "drop_folder.h"
#include "gateway_sim.h"
#include "program.h"
#include "test_support.h"

namespace dorvane::faults {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dorvane::testing::read_file;
using dorvane::testing::TempDir;
using dorvane::testing::wait_until;
using dorvane::testing::write_file;
using ::testing::HasSubstr;
using ::testing::Not;

std::string random_key() {
    std::mt19937_64 random(std::random_device{}());
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string key = "dv-secret-";
    for (int i = 0; i < 24; ++i) key += kDigits[random() % 16];
    return key;
}

TEST(SecretsTest, TheApiKeyNeverAppearsInTheClear) {
    TempDir dir;
    const std::string key = random_key();
    const fs::path profile = dir / "profile";
    const fs::path watch = dir / "watch";
    const fs::path outbox = dir / "outbox";
    fs::create_directories(watch);
    write_file(dir / "machine-id", "3b7e1f0c9a2d4e6f8b1c3d5e7f9a0b2c\n");

    const auto sim = dorvane::testing::start_gateway_sim(
        {"--api-key", key, "--outbox", outbox.string(), "--start-delay", "0.1", "--link-after", "0.1"});
    const std::string base_url = sim.base_url();
    ASSERT_FALSE(base_url.empty()) << sim.output();

    // The key is written in plain, as an older release or a hand edit leaves
    // it; the first store seals it.
    dorvane::testing::write_test_config(profile, base_url, watch.string(), key);

    dorvane::testing::Program app(DORVANE_EXE, {},
                                  {{"ALLUSERSPROFILE", profile.string()},
                                   {"HOME", (dir / "home").string()},
                                   {"DORVANE_LOCK_DIR", dir.path().string()},
                                   {"DORVANE_MACHINE_ID_FILE", (dir / "machine-id").string()},
                                   {"QT_QPA_PLATFORM", "offscreen"}},
                                  dir / "app-out.txt", dir / "app-err.txt");
    ASSERT_TRUE(app.started());

    // Session started, QR fetched, linked, watcher started (a few checks of
    // the worker, 10 s apart), then one voucher sent.
    ASSERT_TRUE(
        wait_until([&] { return sim.output().find("GET /api/sessions/default 200") != std::string::npos; }, 60s))
        << sim.output();
    const auto log_text = [&] {
        std::string all;
        if (fs::exists(profile / "Dorvane" / "logs"))
            for (const auto& entry : fs::directory_iterator(profile / "Dorvane" / "logs"))
                all += read_file(entry.path());
        return all;
    };
    ASSERT_TRUE(wait_until([&] { return log_text().find("Watching directory: ") != std::string::npos; }, 90s))
        << log_text();
    write_file(dir / "doc.pdf", "%PDF-1.4\nsecret test\n%%EOF\n");
    write_file(watch / "v1.xml", "<ENVELOPE><MOBILE>9876543210</MOBILE><TEXT>hello</TEXT><PATH>" +
                                     (dir / "doc.pdf").string() + "</PATH></ENVELOPE>");
    ASSERT_TRUE(wait_until([&] { return log_text().find("Sent to 9876543210: 201") != std::string::npos; }, 60s))
        << log_text();

    app.signal(SIGTERM);
    const auto status = app.wait_status(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;

    EXPECT_THAT(log_text(), Not(HasSubstr(key)));
    EXPECT_THAT(read_file(dir / "app-out.txt"), Not(HasSubstr(key)));
    EXPECT_THAT(read_file(dir / "app-err.txt"), Not(HasSubstr(key)));
    const std::string saved = read_file(profile / "Dorvane" / "config.json");
    EXPECT_THAT(saved, Not(HasSubstr(key)));
    EXPECT_THAT(saved, HasSubstr("\"api_key\": \"sealed:v1:"));
    for (const auto& entry : fs::recursive_directory_iterator(profile)) {
        if (entry.is_regular_file()) {
            EXPECT_THAT(read_file(entry.path()), Not(HasSubstr(key))) << entry.path();
        }
    }
}

}  // namespace
}  // namespace dorvane::faults
