#pragma once

// Many vouchers through the real folder watcher to the gateway simulator: the
// drop files are exported one after the other into a watched folder, each
// naming its own PDF and three recipients; the simulator's outbox then tells
// what arrived and in which order. Shared by the load test (a bounded run) and
// the measuring program (the full run with figures).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "dispatch/folder_watcher.h"
#include "gateway/whatsapp_api.h"
#include "gateway_sim.h"
#include "test_support.h"

namespace dorvane::load {

namespace fs = std::filesystem;

// Resident memory of a process in KiB (VmRSS), 0 when unknown.
inline long rss_kib(pid_t pid = 0) {
    std::ifstream in(pid ? "/proc/" + std::to_string(pid) + "/status" : std::string("/proc/self/status"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void spit(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

struct Figures {
    std::size_t files = 0;
    std::size_t expected_sends = 0;
    std::size_t received = 0;       // documents in the outbox
    std::size_t out_of_order = 0;   // outbox entries not where the export order puts them
    double seconds = 0;             // first export to last document in the outbox
    long rss_after_warmup_kib = 0;  // this process, after the first tenth of the files
    long rss_after_kib = 0;         // this process, after the last
    long sim_rss_kib = 0;
    bool finished = false;  // every send arrived within the time limit
};

// The expected recipients of file i, in the order they are listed.
inline std::vector<std::string> recipients(std::size_t i) {
    std::vector<std::string> out;
    for (std::size_t r = 0; r < 3; ++r) {
        std::string number("98");
        number.append(std::to_string(10000000 + i * 3 + r));
        out.push_back(std::move(number));
    }
    return out;
}

class VoucherLoad {
public:
    // root: an empty folder that becomes ALLUSERSPROFILE and holds the
    // watched folder and the outbox. history: where the watcher records the
    // sends (none: not recorded).
    explicit VoucherLoad(fs::path root, dispatch::WatcherTimings timings = {},
                         std::shared_ptr<history::History> history = nullptr)
        : root_(std::move(root)), timings_(timings), history_(std::move(history)) {}
    ~VoucherLoad() {
        watcher_.stop();
        if (sim_) sim_->stop(std::chrono::seconds(60));
    }

    // Starts the simulator, links its session and starts the watcher. Returns
    // an empty text on success, else what went wrong.
    std::string start() {
        fs::create_directories(watch_);
        fs::create_directories(staging_);
        fs::create_directories(docs_);
        sim_.emplace(testing::start_gateway_sim(
            {"--api-key", kKey, "--outbox", outbox_.string(), "--start-delay", "0.05", "--link-after", "0.05"}));
        const std::string base_url = sim_->base_url();
        if (base_url.empty()) return "the simulator did not say where it listens: " + sim_->output();

        const nlohmann::ordered_json config = {
            {"whatsapp", {{"api_key", kKey}, {"session", "default"}, {"base_url", base_url}}},
            {"directory", {{"watch_directories", watch_.string()}}},
            {"company_details", {{"name", "Load Traders"}}},
        };
        fs::create_directories(root_ / "Dorvane");
        spit(root_ / "Dorvane" / "config.json", config.dump(4));

        // Created and started: STARTING -> SCAN_QR_CODE; the first QR answer
        // links it.
        gateway::create_session(kKey, "default", base_url);
        for (int i = 0; i < 500; ++i) {
            const auto status = gateway::get_status(kKey, "default", base_url).answer;
            const std::string state = status && status->is_object() ? status->value("status", "") : "";
            if (state == "WORKING") {
                base_url_ = base_url;
                const auto started = watcher_.start({{watch_.string()}, timings_}, history_);
                return started.kind == dispatch::WatchOutcome::Kind::watching ? "" : "the watcher did not start";
            }
            if (state == "SCAN_QR_CODE") (void)gateway::get_qr(kKey, "default", base_url);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return "the simulator's session never worked";
    }

    // The simulator's address, once start() has succeeded; its API key.
    const std::string& base_url() const { return base_url_; }
    static std::string api_key() { return kKey; }

    // Exports n vouchers, one every `gap`, then waits up to `limit` for all
    // their sends to land in the outbox.
    Figures run(std::size_t n, std::chrono::microseconds gap, std::chrono::seconds limit) {
        Figures f;
        f.files = n;
        f.expected_sends = n * 3;
        std::vector<std::pair<std::string, std::string>> expected;  // chatId, caption
        const auto started = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < n; ++i) {
            const std::string name = voucher_name(i);
            const fs::path pdf = docs_ / (name + ".pdf");
            spit(pdf, "%PDF-1.4\n" + name + "\n" + std::string(2048, 'p') + "\n%%EOF\n");
            std::string mobiles;
            for (const auto& m : recipients(i)) {
                if (!mobiles.empty()) mobiles.append(", ");
                mobiles.append(m);
                std::string chat_id("91");
                chat_id.append(m).append("@c.us");
                expected.emplace_back(std::move(chat_id), name);
            }
            // Written aside and moved in, as a whole: the short settle wait of
            // the run never meets a half-written file.
            spit(staging_ / (name + ".xml"), "<ENVELOPE><VOUCHERDATA><MOBILE>" + mobiles + "</MOBILE><TEXT>" + name +
                                                 "</TEXT><PATH>" + pdf.string() + "</PATH></VOUCHERDATA></ENVELOPE>");
            fs::rename(staging_ / (name + ".xml"), watch_ / (name + ".xml"));
            if (gap.count() > 0) std::this_thread::sleep_for(gap);
            if (i + 1 == std::max<std::size_t>(n / 10, 1)) {
                wait_for_documents((i + 1) * 3, limit);
                f.rss_after_warmup_kib = rss_kib();
            }
        }
        f.finished = wait_for_documents(f.expected_sends, limit);
        f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        f.rss_after_kib = rss_kib();
        f.sim_rss_kib = rss_kib(sim_->program().pid());

        const auto arrived = outbox_entries();
        f.received = arrived.size();
        for (std::size_t k = 0; k < arrived.size(); ++k)
            if (k >= expected.size() || arrived[k] != expected[k]) ++f.out_of_order;
        return f;
    }

private:
    static constexpr const char* kKey = "load-test-key";

    static std::string voucher_name(std::size_t i) {
        char name[32];
        std::snprintf(name, sizeof name, "v%05zu", i);
        return name;
    }

    std::size_t count_documents() const {
        std::size_t n = 0;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(outbox_, ec))
            if (testing::is_document_meta(e.path())) ++n;
        return n;
    }
    bool wait_for_documents(std::size_t n, std::chrono::seconds limit) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (count_documents() < n) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    // (chatId, caption) of every document, in the simulator's arrival order.
    std::vector<std::pair<std::string, std::string>> outbox_entries() const {
        std::vector<std::pair<std::uint64_t, std::pair<std::string, std::string>>> rows;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(outbox_, ec)) {
            if (!testing::is_document_meta(e.path())) continue;
            try {
                const auto meta = nlohmann::json::parse(slurp(e.path()));
                rows.push_back(
                    {meta.value("seq", std::uint64_t{0}), {meta.value("chatId", ""), meta.value("caption", "")}});
            } catch (const nlohmann::json::exception&) {
                rows.push_back({0, {"<unreadable>", e.path().filename().string()}});
            }
        }
        std::sort(rows.begin(), rows.end());
        std::vector<std::pair<std::string, std::string>> out;
        for (auto& r : rows) out.push_back(std::move(r.second));
        return out;
    }

    fs::path root_;
    dispatch::WatcherTimings timings_;
    std::shared_ptr<history::History> history_;
    std::string base_url_;
    dispatch::FolderWatcher watcher_;
    fs::path watch_ = root_ / "watch";
    fs::path staging_ = root_ / "staging";
    fs::path docs_ = root_ / "docs";
    fs::path outbox_ = root_ / "outbox";
    std::optional<testing::GatewaySim> sim_;
};

}  // namespace dorvane::load
