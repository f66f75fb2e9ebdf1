// Delivery end to end: the real build/dorvane at the product's waits, the
// gateway simulator as the gateway. A voucher to a number that is on
// WhatsApp and one that is not: the second is not sent, the first becomes
// delivered and then read, with one line each and its times in the sent
// history. A gateway without a message store is said so once.

#include <gtest/gtest.h>

#include "common/log_handlers.h"
#include "configuration/config.h"
#include "gateway_sim.h"
#include "history/history.h"
#include "program.h"
#include "test_support.h"

namespace dorvane::testing {
namespace {

using namespace std::chrono_literals;

const std::string kBinaries = DORVANE_BINARY_DIR;

// Dorvane and the simulator in a temporary folder of their own.
class DeliveryEndToEnd : public ::testing::Test {
protected:
    // Starts the simulator with extra options, then dorvane, and waits until
    // it watches the folder.
    void start(std::vector<std::string> sim_options) {
        // The watched folder must exist before dorvane starts, and the home folder is the one
        // passed to it as HOME.
        std::filesystem::create_directories(watched_);
        std::filesystem::create_directories(dir_ / "home");
        std::vector<std::string> args{"--api-key",       key_,      "--outbox",      (dir_ / "outbox").string(),
                                      "--start-session", "default", "--start-delay", "0",
                                      "--link-after",    "0"};
        args.insert(args.end(), sim_options.begin(), sim_options.end());
        sim_.emplace(start_gateway_sim(args));
        // The address is only known once the simulator runs, so the simulator has to come up
        // before the settings are written.
        const std::string base_url = sim_->base_url();
        ASSERT_FALSE(base_url.empty()) << sim_->output();
        {
            // No path is given here: the environment guards below point this process at the same
            // folders that dorvane gets in its own environment. The block ends this object's life
            // before dorvane is launched.
            configuration::Config c;
            c.set({"whatsapp", "api_key"}, key_);
            c.set({"whatsapp", "session"}, "default");
            c.set({"whatsapp", "base_url"}, base_url);
            c.set({"directory", "watch_directories"}, watched_.string());
        }
        app_.emplace(kBinaries + "/dorvane", std::vector<std::string>{},
                     std::map<std::string, std::string>{{"ALLUSERSPROFILE", dir_.path().string()},
                                                        {"HOME", (dir_ / "home").string()},
                                                        {"QT_QPA_PLATFORM", "offscreen"},
                                                        {"DORVANE_LOCK_DIR", dir_.path().string()}});
        ASSERT_TRUE(app_->started());
        ASSERT_TRUE(logged("👀 Watching directory: " + watched_.string(), 60s)) << log_text() << app_->output();
    }
    // The PDF is written first because the voucher names it, and the XML landing in the watched
    // folder is what sets off the send. mobile may hold several numbers separated by commas; each
    // gets its own row in the history.
    void drop(const std::string& name, const std::string& mobile) {
        const auto pdf = dir_ / "Export" / "INV-41.pdf";
        std::filesystem::create_directories(pdf.parent_path());
        write_file(pdf, "%PDF-1.4\n%%EOF\n");
        write_file(watched_ / name, "<ENVELOPE><MOBILE>" + mobile +
                                        "</MOBILE><VOUCHER>invoice</VOUCHER><PARTY>Acme</PARTY>"
                                        "<TRN_NO>INV-41</TRN_NO><AMOUNT>4,500.00</AMOUNT><PATH>" +
                                        pdf.string() + "</PATH></ENVELOPE>");
    }
    std::string log_text() const {
        return read_file(dir_ / "Dorvane" / "logs" / log::daily_file_name(std::chrono::system_clock::now()));
    }
    // Searches the whole log from its start on every poll, so a line written before the call
    // counts too, and the order of the calls does not prove the order of the lines.
    bool logged(const std::string& what, std::chrono::milliseconds within) const {
        return wait_until([&] { return log_text().find(what) != std::string::npos; }, within);
    }

    // Declared first because the members below are initialised from it; being destroyed last, it
    // also outlives both programs.
    TempDir dir_;
    std::filesystem::path watched_ = dir_ / "watched";
    std::string key_ = random_key();
    EnvGuard all_users_{"ALLUSERSPROFILE", dir_.path().string()};
    EnvGuard home_{"HOME", (dir_ / "home").string()};
    std::optional<GatewaySim> sim_;
    std::optional<Program> app_;
};

TEST_F(DeliveryEndToEnd, AVoucherBecomesDeliveredThenReadAndANumberWithoutWhatsAppIsNotSentTo) {
    // Delivered before the first ask (10 s after the send), read between it
    // and the second (a minute later).
    start({"--not-on-whatsapp", "919123456789", "--ack-delivered-after", "1", "--ack-read-after", "30"});
    // One voucher, two numbers. The simulator knows the second with 91 in front, 919123456789,
    // while the log and the history keep it as written here, 9123456789.
    drop("inv.xml", "9876543210, 9123456789");
    ASSERT_TRUE(logged("[ERROR] ❌ Not sent to 9123456789: this number is not on WhatsApp.\n", 60s)) << log_text();
    ASSERT_TRUE(logged("✅ Sent to 9876543210: 201 – ", 60s)) << log_text();
    ASSERT_TRUE(logged("[INFO] ✓✓ Delivered to 9876543210 (INV-41)\n", 60s)) << log_text();
    // The second ask comes about 70 s after the send (10 s plus a minute), so this wait has to be
    // longer than the 60 s used above.
    ASSERT_TRUE(logged("[INFO] Read by 9876543210 (INV-41)\n", 150s)) << log_text();
    EXPECT_EQ(app_->terminate(), 0);

    // Read after dorvane has exited, so the counts below are final: the waits above show that a
    // line appeared, these that it was not repeated.
    const std::string text = log_text();
    EXPECT_EQ(count_of(text, "Delivered to"), 1u) << text;
    EXPECT_EQ(count_of(text, "Read by"), 1u) << text;
    EXPECT_EQ(count_of(text, "[WARNING]"), 0u) << text;
    // Counts what reached the gateway: one document for two numbers means nothing was sent to the
    // refused one.
    std::size_t documents = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "outbox"))
        if (is_document_meta(e.path())) ++documents;
    EXPECT_EQ(documents, 1u);

    history::History history(history::History::file_in(dir_ / "Dorvane"));
    const auto rows = history.query({});
    ASSERT_EQ(rows.size(), 2u);
    const history::Row& refused = rows[0];  // newest first
    const history::Row& sent = rows[1];
    EXPECT_EQ(sent.status, history::SendStatus::sent);
    EXPECT_EQ(sent.delivery, history::Delivery::read);
    // Both times are optional and must be present before they are dereferenced below.
    ASSERT_TRUE(sent.delivered_at && sent.read_at);
    EXPECT_LT(*sent.delivered_at, *sent.read_at);
    EXPECT_FALSE(sent.number_unchecked);
    EXPECT_EQ(refused.status, history::SendStatus::failed);
    EXPECT_EQ(refused.outcome, SendOutcome::Kind::refused);
    EXPECT_EQ(refused.entry.number, "9123456789");
    const auto now = std::chrono::system_clock::now();
    const history::DayCounts today = history.day_counts(history::start_of_local_day(now), now);
    // The counts are cumulative: the one message whose state is now read still counts as sent and
    // as delivered.
    EXPECT_EQ(today.sent, 1);
    EXPECT_EQ(today.delivered, 1);
    EXPECT_EQ(today.read, 1);
    EXPECT_EQ(today.not_sent, 1);
}

TEST_F(DeliveryEndToEnd, AGatewayWithoutAMessageStoreIsSaidSoOnce) {
    start({"--no-message-store"});
    drop("a.xml", "9876543210");
    ASSERT_TRUE(logged("✅ Sent to 9876543210: 201 – ", 60s)) << log_text();
    ASSERT_TRUE(logged("[WARNING] Delivery is not reported by this gateway (400 – ", 60s)) << log_text();
    // Dropped only after the warning has been logged, so this send happens when dorvane already
    // knows that the gateway reports no delivery.
    drop("b.xml", "9123456789");
    ASSERT_TRUE(logged("✅ Sent to 9123456789: 201 – ", 60s)) << log_text();
    history::History history(history::History::file_in(dir_ / "Dorvane"));
    // The later send is marked too, without asking again.
    ASSERT_TRUE(wait_until(
        [&] {
            // Queried afresh on each poll because dorvane is still running and updating the rows;
            // the size is checked first so that the indexing stays in range.
            const auto rows = history.query({});
            return rows.size() == 2u && rows[0].delivery == history::Delivery::not_reported &&
                   rows[1].delivery == history::Delivery::not_reported;
        },
        60s));
    EXPECT_EQ(app_->terminate(), 0);
    const std::string text = log_text();
    EXPECT_EQ(count_of(text, "Delivery is not reported"), 1u) << text;
    // Row 0 is the newest, the send from b.xml, so the note is there even though that send logged
    // no warning of its own.
    EXPECT_EQ(history.query({}).at(0).delivery_note, "delivery not reported by this gateway");
}

}  // namespace
}  // namespace dorvane::testing
