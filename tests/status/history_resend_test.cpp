// The automatic resend with the real status worker and the gateway
// simulator: failures that the gateway certainly did not take go out again,
// in their original order, once the worker sees the session WORKING; those
// that may have reached the customer, and those older than 24 hours, stay.
#include <algorithm>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "dispatch/folder_watcher.h"
#include "dispatch/xml_file_handler.h"
#include "history/history.h"
#include "outcomes.h"
#include "program.h"
#include "status/status_worker.h"
#include "test_support.h"

namespace dorvane::status {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dorvane::testing::EnvGuard;
using dorvane::testing::TempDir;
using dorvane::testing::write_file;
using Kind = SendOutcome::Kind;
using history::SendStatus;

constexpr const char* kKey = "sim-key-5";

// The simulator as a process, its base URL read from its first line.
class Simulator {
public:
    Simulator(const fs::path& outbox, const fs::path& out)
        : program_(GATEWAY_SIM_EXE,
                   {"--port", "0", "--api-key", kKey, "--outbox", outbox.string(), "--session", "shop", "--start-delay",
                    "0.05", "--link-after", "0.05", "--status-wait", "0.1"},
                   {}, out) {
        dorvane::testing::wait_until(
            [&] {
                const std::string text = dorvane::testing::read_file(out);
                const auto at = text.find("listening on ");
                const auto end = text.find('\n', at);
                if (at == std::string::npos || end == std::string::npos) return false;
                base_url_ = text.substr(at + 13, end - at - 13);
                return true;
            },
            10s);
    }
    ~Simulator() { program_.terminate(); }
    const std::string& base_url() const { return base_url_; }

private:
    dorvane::testing::Program program_;
    std::string base_url_;
};

void write_config(const fs::path& root, const std::string& key, const std::string& base_url, const fs::path& watch) {
    const nlohmann::ordered_json config = {
        {"whatsapp", {{"api_key", key}, {"session", "shop"}, {"base_url", base_url}}},
        {"directory", {{"watch_directories", watch.string()}}},
        {"company_details", {{"name", "Acme Traders"}}},
    };
    fs::create_directories(root / "Dorvane");
    write_file(root / "Dorvane" / "config.json", config.dump(4));
}

// Threads of this process (/proc/self/status).
int thread_count() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

// The outbox's sends in the order the simulator took them: "chatId|caption".
std::vector<std::string> outbox_sends(const fs::path& outbox) {
    std::vector<std::pair<long, std::string>> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(outbox, ec)) {
        const std::string name = entry.path().filename().string();
        if (!dorvane::testing::is_document_meta(entry.path())) continue;
        const auto meta = nlohmann::json::parse(dorvane::testing::read_file(entry.path()), nullptr, false);
        if (!meta.is_object()) continue;
        found.emplace_back(std::stol(name.substr(0, name.find('-'))),
                           meta.value("chatId", "") + "|" + meta.value("caption", ""));
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& [seq, send] : found) out.push_back(std::move(send));
    return out;
}

TEST(HistoryResend, TheWorkerResendsCertainFailuresInOrderOnceTheSessionWorks) {
    TempDir root;
    EnvGuard env("ALLUSERSPROFILE", root.path().string());
    log::remove_all_handlers();
    auto records = std::make_shared<log::MemoryHandler>();
    log::add_handler(records);
    const fs::path outbox = root / "outbox", watch = root / "watch", drop = root / "drop";
    fs::create_directories(watch);
    fs::create_directories(drop);
    fs::create_directories(root / "docs" / "export");
    Simulator sim(outbox, root / "sim.txt");
    ASSERT_FALSE(sim.base_url().empty());

    const auto history_file = history::History::file_in(root / "Dorvane");
    auto history = std::make_shared<history::History>(history_file);
    dispatch::XMLFileHandler handler(0ms, history);
    auto voucher = [&](const std::string& trn, const std::string& mobile) {
        const fs::path pdf = root / "docs" / "export" / (trn + ".pdf");
        write_file(pdf, "%PDF-1.4\n" + trn + "\n%%EOF\n");
        write_file(drop / (trn + ".xml"), "<ENVELOPE><MOBILE>" + mobile + "</MOBILE><TRN_NO>" + trn +
                                              "</TRN_NO><TEXT>Voucher " + trn + "</TEXT><PATH>" + pdf.string() +
                                              "</PATH></ENVELOPE>");
        handler.on_created({false, drop / (trn + ".xml")});
    };

    // While the gateway does not take anything: a wrong key (401), no
    // connection, a session that is not working (the simulator's is stopped).
    write_config(root.path(), "wrong-key", sim.base_url(), watch);
    voucher("A", "9000000001, 9000000002");
    write_config(root.path(), kKey, "http://127.0.0.1:1/api/", watch);
    voucher("B", "9000000003");
    write_config(root.path(), kKey, sim.base_url(), watch);
    voucher("C", "9000000004");
    auto rows = history->query({});
    ASSERT_EQ(rows.size(), 4u);
    for (const auto& r : rows) ASSERT_EQ(r.outcome, Kind::not_taken) << r.entry.trn_no << r.response;
    // As earlier failures would have left them: a wrong key 25 hours ago, and
    // a time-out after the body went out.
    auto earlier = [&](const std::string& trn, history::TimePoint when, const SendOutcome& outcome) {
        history::Entry e = rows[0].entry;
        e.when = when;
        e.trn_no = trn;
        const auto id = history->record_pending(e).value();
        history->complete(id, outcome);
    };
    earlier("OLD", history::Clock::now() - 25h, dorvane::testing::failed_outcome(Kind::not_taken, 401, "Unauthorized"));
    earlier("MAYBE", history::Clock::now() - 1min,
            dorvane::testing::failed_outcome(Kind::may_have_reached, std::nullopt,
                                             "Read timed out (no data for 30 s) for url: x"));
    ASSERT_EQ(history->due_for_resend(history::Clock::now()).size(), 4u);
    ASSERT_TRUE(outbox_sends(outbox).empty());
    records->clear();

    // The session linked beforehand, without the worker's QR round (the
    // simulator links a while after its first QR answer).
    {
        httplib::Client client(sim.base_url().substr(0, sim.base_url().find("/api/")));
        const httplib::Headers key{{"X-Api-Key", kKey}};
        ASSERT_TRUE(client.Post("/api/sessions/start", key, R"({"name":"shop"})", "application/json"));
        ASSERT_TRUE(dorvane::testing::wait_until(
            [&] {
                client.Get("/api/shop/auth/qr?format=raw", key);
                const auto r = client.Get("/api/sessions/shop", key);
                return r && r->body.find("WORKING") != std::string::npos;
            },
            10s));
    }
    const int threads_before = thread_count();
    auto worker = std::make_unique<StatusWorker>(std::make_shared<StatusQueue>(), WorkerPauses{50ms, 600s},
                                                 WorkerLimits{}, history_file);
    worker->start();
    // The worker is through once the four rows it may resend are recorded as
    // sent (the gateway's answer in the row, not only the document at the
    // gateway).
    auto sent_rows = [&] {
        const auto now = history->query({});
        return std::count_if(now.begin(), now.end(), [](const auto& r) { return r.status == SendStatus::sent; });
    };
    ASSERT_TRUE(dorvane::testing::wait_until([&] { return sent_rows() == 4; }, 20s)) << sent_rows();
    // Destroying the worker waits for its thread, which stops its watcher
    // and waits for that one: no thread of theirs outlives them.
    worker.reset();
#if !defined(__SANITIZE_THREAD__)
    // (ThreadSanitizer starts a thread of its own along the way.)
    EXPECT_TRUE(dorvane::testing::wait_until([&] { return thread_count() <= threads_before; }, 10s))
        << thread_count() << " threads, " << threads_before << " before";
#endif

    EXPECT_EQ(outbox_sends(outbox),
              (std::vector<std::string>{"919000000001@c.us|Voucher A", "919000000002@c.us|Voucher A",
                                        "919000000003@c.us|Voucher B", "919000000004@c.us|Voucher C"}));
    std::vector<std::string> resend_lines;
    for (const auto& m : records->messages())
        if (m.starts_with("Resending to ") || m.starts_with("✅ Sent to ")) resend_lines.push_back(m);
    ASSERT_EQ(resend_lines.size(), 8u);
    EXPECT_EQ(resend_lines[0], "Resending to 9000000001 (A)…");
    EXPECT_THAT(resend_lines[1], ::testing::StartsWith("✅ Sent to 9000000001: 201 – "));
    EXPECT_EQ(resend_lines[6], "Resending to 9000000004 (C)…");

    const auto after = history->query({});
    ASSERT_EQ(after.size(), 6u);
    for (const auto& r : after) {
        if (r.entry.trn_no == "OLD" || r.entry.trn_no == "MAYBE") {
            EXPECT_EQ(r.status, SendStatus::failed) << r.entry.trn_no;
        } else {
            EXPECT_EQ(r.status, SendStatus::sent) << r.entry.trn_no;
            EXPECT_EQ(r.attempts, 2) << r.entry.trn_no;
            EXPECT_FALSE(r.message_id.empty());
        }
    }
    log::remove_all_handlers();
}

}  // namespace
}  // namespace dorvane::status
