// What the sent history costs.
//
// 1. The record per send: 1,000 real sends of a 100 KB document to a
//    loopback server, alternating with the history off and on (pending row
//    before, completion after with the digest the send worked out, every
//    commit synchronous=FULL); the medians and their difference (target: at
//    most 1 ms added). Also the record alone.
// 2. The window over 100,000 rows: opening (first page, counts, today's
//    unsent count; target 200 ms) and filtering by text and by status
//    (target 100 ms), with the queries the window runs.
//
//   bench_history [FOLDER]   database in FOLDER (default: a temporary folder)

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <unistd.h>

#include "dispatch/send_recorder.h"
#include "fake_gateway.h"
#include "gateway/whatsapp_api.h"
#include "history/document_digest.h"
#include "history/history.h"
#include "measure.h"
#include "util/data_url.h"

using namespace dorvane;
using bench::median;
using bench::time_ms;
using history::History;

namespace {

// Counts the measured rounds; each round sends once with the history off and once with it on.
constexpr int kSends = 1000;
constexpr int kRows = 100000;
constexpr int kPage = 200;
constexpr const char* kKey = "bench-key";

// Builds the outcome of an accepted send by hand, so the table can be filled without a gateway.
SendOutcome sent(std::string answer, std::string id) {
    SendOutcome o;
    o.kind = SendOutcome::Kind::sent;
    o.status = 201;
    o.answer = std::move(answer);
    o.message_id = std::move(id);
    return o;
}

// Leaves the status unset, as for a send that got no HTTP answer.
SendOutcome failed(SendOutcome::Kind kind, std::string reason) {
    SendOutcome o;
    o.kind = kind;
    o.reason = std::move(reason);
    return o;
}

// Everything but the digest and the time follows from i, so each run fills the same table. Row
// 42424 is a Quotation for "Rao Pharma" over 7424.00, with number "98765 52424". Each party comes
// up in every tenth row, while the invoice number is unique; the text filters below depend on that
// difference.
history::Entry entry_for(int i, const std::string& sha, history::TimePoint when) {
    static const char* parties[] = {"Acme Traders", "Sharma & Sons", "Gupta Oils",   "Mehta Textiles", "Rao Pharma",
                                    "Iyer Steel",   "Kapoor Foods",  "Singh Motors", "Das Paper",      "Nair Spices"};
    history::Entry e;
    e.when = when;
    e.drop_file = "C:\\Tally\\Export\\voucher_" + std::to_string(i) + ".xml";
    e.voucher_type = i % 4 == 0 ? "Quotation" : "Sales";
    e.trn_no = "INV-" + std::to_string(i);
    e.party = parties[i % 10];
    e.amount = std::to_string(1000 + i % 9000) + ".00";
    e.number = "98765 " + std::to_string(10000 + i % 90000);
    e.chat_id = "9198765" + std::to_string(10000 + i % 90000) + "@c.us";
    e.document_path = "C:\\Tally\\Export\\INV-" + std::to_string(i) + ".pdf";
    e.document_size = 102400;
    e.document_sha256 = sha;
    e.caption = "Dear " + e.party + ", please find invoice " + e.trn_no + " for Rs. " + e.amount +
                ". Thank you for your business.";
    return e;
}

// Sorts its own copy. The p90 index is size x 9 / 10 in whole numbers: 900 for 1,000 values, but 8
// for the nine window runs, which is the largest of them. The verdict rests on the median, not on
// p90. The vector must not be empty.
void print_stats(const char* what, std::vector<double> v, double target) {
    const double med = median(v);
    std::sort(v.begin(), v.end());
    const double p90 = v[v.size() * 9 / 10];
    std::printf("%-46s median %8.3f ms  p90 %8.3f ms  (target %.0f ms: %s)\n", what, med, p90, target,
                med <= target ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
    const auto dir =
        argc > 1 ? std::filesystem::path(argv[1])
                 : std::filesystem::temp_directory_path() / ("dorvane-bench-history-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::printf("database folder: %s\n", dir.c_str());

    // ---- 1. the record per send
    auto server = std::make_unique<dorvane::testing::FakeGateway>();
    // The server runs in this process; keeping 2,040 requests with a 100 KB document in each would
    // fill its memory and disturb the timings.
    server->keep_requests(false);
    server->answer("send", {201, R"({"id":{"fromMe":true,"remote":"919876543210@c.us","id":"3EB0",)"
                                 R"("_serialized":"true_919876543210@c.us_3EB0"}})"});
    const std::string base = server->base_url();

    // 102,400 bytes, made from a fixed seed so that runs send the same content. The PDF signature
    // then replaces five bytes with five, so the size stays the same.
    std::string pdf(100 * 1024, '\0');
    std::mt19937_64 gen(7);
    for (auto& c : pdf) c = static_cast<char>(gen());
    pdf.replace(0, 5, "%PDF-");
    const auto pdf_file = dir / "invoice.pdf";
    {
        FILE* f = std::fopen(pdf_file.c_str(), "wb");
        std::fwrite(pdf.data(), 1, pdf.size(), f);
        std::fclose(f);
    }
    {
        // synchronous=FULL: every commit reaches the disk before it returns.
        auto h = std::make_shared<History>(History::file_in(dir / "sends"));
        std::vector<double> off, on, record_only;
        int failures = 0;
        // Runs 20 rounds more than are measured. Doing both ways in each round spreads drift in
        // the disk or the machine over both medians.
        for (int i = 0; i < kSends + 20; ++i) {
            // Both ways as the drop-file processing sends: the document opened
            // and checked once, the body streamed from it.
            const double t_off = time_ms([&] {
                // Opening the document is inside both timings, so its cost cancels out when the
                // medians are subtracted.
                auto opened = util::open_document(pdf_file);
                const auto r = gateway::send_whatsapp_message("9876543210", "Invoice", *opened.url, "invoice.pdf", kKey,
                                                              "default", base);
                // The comparison adds 1 or 0; an outcome without a status counts as a failure too.
                failures += r.status != 201;
            });
            // What the drop-file processing does around a recipient's send:
            // the recorder, the pending row, the send (which works out the
            // document's digest as it reads it), the completion with it.
            double t_record = 0;
            // Two clocks run here: this one covers the whole send with its record, while t_record
            // adds up just the two spans before and after the send.
            const double t_on = time_ms([&] {
                auto opened = util::open_document(pdf_file);
                auto start = std::chrono::steady_clock::now();
                // The recorder gets the address of the same data URL object that the send reads,
                // which is how the digest worked out there can reach it. The opened document is
                // declared first, so it outlives the recorder.
                dispatch::SendRecorder recorder(h, {"C:\\Tally\\Export\\v.xml", "Sales", "INV-" + std::to_string(i),
                                                    "Acme Traders", "1180.00", pdf_file, "Invoice", &*opened.url});
                // The returned row ties the two halves together: after() needs it to complete the
                // record that before() began.
                const auto row = recorder.before("9876543210");
                t_record += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
                const auto r = gateway::send_whatsapp_message("9876543210", "Invoice", *opened.url, "invoice.pdf", kKey,
                                                              "default", base);
                failures += r.status != 201;
                start = std::chrono::steady_clock::now();
                recorder.after(row, r);
                t_record += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            });
            if (i < 20) continue;  // warm-up
            off.push_back(t_off);
            on.push_back(t_on);
            record_only.push_back(t_record);
        }
        if (failures) std::fprintf(stderr, "%d sends failed\n", failures);
        std::printf("sends of a 100 KB document, %d each:\n", kSends);
        std::printf("  history off: median %.3f ms\n", median(off));
        std::printf("  history on:  median %.3f ms\n", median(on));
        // A difference of medians, not a median of differences: 3.2 ms with the history and 2.5 ms
        // without gives 0.7 ms, which meets the target. It can come out negative when noise
        // outweighs the cost.
        const double added = median(on) - median(off);
        std::printf("  added by the record: %.3f ms (target 1 ms: %s)\n", added, added <= 1.0 ? "met" : "MISSED");
        print_stats("  record alone (recorder + pending + complete)", record_only, 1);
    }
    // Takes the server down before the second part, so it can't compete with the queries being
    // timed.
    server.reset();

    // ---- 2. the window over 100,000 rows
    const auto file = History::file_in(dir / "window");
    {
        History h(file);
        const std::string sha = history::digest_of("x").sha256;
        // Rows lie 4 minutes apart from 300 days ago. The last one comes 399,996 minutes later,
        // about 22 days before now, so no row falls on today.
        const auto start = history::Clock::now() - std::chrono::hours(24 * 300);
        const double fill = time_ms([&] {
            for (int i = 0; i < kRows; ++i) {
                const auto e = entry_for(i, sha, start + std::chrono::minutes(4 * i));
                // Each row is first written as pending and then completed by its id, the same two
                // steps as a real send.
                const auto id = h.record_pending(e);
                if (!id) break;
                // Gives the table a mix of states. Rows 7, 57, 107 and so on fail, 2,000 in all;
                // rows 3, 100, 197 and so on stay pending; the rest are sent. Row 3107 fits both
                // patterns and fails, because this test comes first. That leaves 1,011 rows
                // pending.
                if (i % 50 == 7)
                    h.complete(*id, failed(SendOutcome::Kind::not_taken,
                                           "Connection error: Failed to connect to 127.0.0.1 port 3000 after 0 ms: "
                                           "Couldn't connect to server for url: http://127.0.0.1:3000/api/sendFile"));
                else if (i % 97 != 3)
                    h.complete(*id, sent(R"({"id":{"fromMe":true,"remote":")" + e.chat_id + R"(","id":"3EB0)" +
                                             std::to_string(i) + R"(","_serialized":"true_x"}})",
                                         "true_x"));
            }
        });
        std::printf("filled %d rows in %.0f ms; file %.1f MB\n", kRows, fill,
                    static_cast<double>(std::filesystem::file_size(file)) / 1e6);
    }

    std::vector<double> startup, open_window, text_common, text_rare, text_none, status_failed;
    for (int run = 0; run < 9; ++run) {
        // The object lives inside the timed function, so closing the database is counted as well.
        // It uses the default options, unlike the window open below.
        startup.push_back(time_ms([&] { History h(file); }));
        // Declared outside the timed function, so the connection stays open for the filter queries
        // and its closing is not timed.
        std::unique_ptr<History> h;
        open_window.push_back(time_ms([&] {
            history::Options o;
            // Leaves the check at open out of the window's figure; the start-up figure above
            // covers it.
            o.check_at_open = false;
            h = std::make_unique<History>(file, o);
            const auto page = h->page({}, 0, kPage);
            const auto& rows = page.rows;
            const auto& counts = page.counts;
            const auto unsent = h->unsent_since(history::start_of_local_day(history::Clock::now()));
            // Makes sure the timed queries did real work: a full first page and a total that still
            // equals the rows filled in. A mismatch is reported on stderr, but the run goes on.
            if (rows.size() != kPage || counts.all != kRows || unsent < 0) std::fprintf(stderr, "bad window query\n");
        }));
        // Takes the filter by value and uses the window opened in this run, so the caller can
        // change and reuse one filter object between timings.
        auto filter = [&](history::Filter f) {
            return time_ms([&] {
                const auto page = h->page(f, 0, kPage);
                if (page.counts.all < 0 || page.rows.size() > kPage) std::fprintf(stderr, "bad filter query\n");
            });
        };
        history::Filter f;
        f.text = "sharma";
        text_common.push_back(filter(f));
        f.text = "INV-42424";
        text_rare.push_back(filter(f));
        f.text = "no such text";
        text_none.push_back(filter(f));
        // Without this the last search text would still apply, and the status filter would be
        // timed together with it.
        f.text.clear();
        f.status = history::SendStatus::failed;
        status_failed.push_back(filter(f));
    }
    std::printf("window over %d rows (first page of %d, counts, today's unsent):\n", kRows, kPage);
    print_stats("  start-up open (prune + quick check)", startup, 200);
    print_stats("  window open (open + page + counts)", open_window, 200);
    print_stats("  text filter, common (\"sharma\")", text_common, 100);
    print_stats("  text filter, one row (\"INV-42424\")", text_rare, 100);
    print_stats("  text filter, no row", text_none, 100);
    print_stats("  status filter (failed)", status_failed, 100);

    // A folder named on the command line is kept with its databases; the temporary one is removed.
    if (argc <= 1) std::filesystem::remove_all(dir);
    return 0;
}
