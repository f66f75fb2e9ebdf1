// Sends a 30 MiB PDF to a loopback server the way a voucher goes out
// (file_to_base64_url, then send_whatsapp_message) and compares the send with
// `curl --data-binary @body.json` posting the same body to the same server in
// the same run. The peak memory of the whole road is measured in a child
// process of its own (VmHWM), so that the server's buffers do not count.
//
//   bench_send_file            run everything and print the figures
//   bench_send_file --road F U  (child) send file F to base URL U, print memory

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <httplib.h>

#include "gateway/whatsapp_api.h"
#include "measure.h"
#include "util/data_url.h"

using namespace dorvane;
using bench::median;
using bench::time_ms;

namespace {

constexpr std::size_t kDocument = 30u << 20;
constexpr int kRuns = 7;
constexpr const char* kKey = "bench-key";

int road(const char* file, const char* base) {
    const long before = bench::peak_rss_kib();
    gateway::SendResult result;
    const double ms = time_ms([&] {
        auto url = util::file_to_base64_url(file);
        if (!url) {
            std::fprintf(stderr, "%s\n", url.error_message().c_str());
            std::exit(1);
        }
        result = gateway::send_whatsapp_message("9876543210", "Invoice 42", *url, "invoice.pdf", kKey, "default", base);
    });
    const long after = bench::peak_rss_kib();
    std::printf("%d %ld %ld %.1f\n", result.status, before, after, ms);
    return result.status == 201 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--road") == 0) return road(argv[2], argv[3]);

    const auto dir = std::filesystem::temp_directory_path() / ("dorvane-bench-send-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto pdf = dir / "invoice.pdf";
    {
        std::string bytes(kDocument, '\0');
        std::mt19937_64 gen(7);
        for (std::size_t i = 0; i + 8 <= kDocument; i += 8) {
            const auto v = gen();
            std::memcpy(bytes.data() + i, &v, 8);
        }
        std::memcpy(bytes.data(), "%PDF-1.4\n", 9);
        std::ofstream(pdf, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    // The server reads every body and throws it away; the first body is kept
    // to give curl exactly the same bytes.
    httplib::Server server;
    server.set_payload_max_length(std::size_t{1} << 31);
    std::atomic<bool> keep{true};
    std::string first_body;
    std::atomic<std::size_t> last_size{0};
    server.Post("/api/sendFile",
                [&](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
                    std::size_t n = 0;
                    const bool keep_this = keep.exchange(false);
                    reader([&](const char* data, std::size_t len) {
                        n += len;
                        if (keep_this) first_body.append(data, len);
                        return true;
                    });
                    last_size = n;
                    res.status = 201;
                    res.set_content(R"({"id":"true_919876543210@c.us_3EB0"})", "application/json");
                });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread listener([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/api/";

    const std::string data_url = *util::file_to_base64_url(pdf);
    const auto warm =
        gateway::send_whatsapp_message("9876543210", "Invoice 42", data_url, "invoice.pdf", kKey, "default", base);
    if (warm.status != 201) {
        std::fprintf(stderr, "send failed: %d %s\n", warm.status, warm.text.c_str());
        return 1;
    }
    const auto body_file = dir / "body.json";
    std::ofstream(body_file, std::ios::binary)
        .write(first_body.data(), static_cast<std::streamsize>(first_body.size()));
    const std::size_t body_size = first_body.size();
    first_body = std::string();

    // Built apart: g++ 12 warns falsely (-Wrestrict) on short string sums.
    std::string key_header = "X-Api-Key: ";
    key_header += kKey;
    std::string data_arg = "@";
    data_arg += body_file.string();
    std::vector<double> ours, theirs;
    for (int i = 0; i < kRuns; ++i) {
        ours.push_back(time_ms([&] {
            gateway::send_whatsapp_message("9876543210", "Invoice 42", data_url, "invoice.pdf", kKey, "default", base);
        }));
        if (last_size != body_size) std::fprintf(stderr, "server saw %zu bytes\n", last_size.load());
        theirs.push_back(time_ms([&] {
            bench::run_program({"curl", "-s", "-o", "/dev/null", "-H", "accept: application/json", "-H", key_header,
                                "-H", "Content-Type: application/json", "--data-binary", data_arg, base + "sendFile"});
        }));
        if (last_size != body_size) std::fprintf(stderr, "server saw %zu bytes from curl\n", last_size.load());
    }

    // The whole road in a fresh process: read, encode, send.
    const auto out = dir / "road.txt";
    std::vector<double> road_ms;
    std::vector<long> road_peak, road_base;
    for (int i = 0; i < 3; ++i) {
        bench::run_program({"/proc/self/exe", "--road", pdf.string(), base}, out.string());
        std::ifstream in(out);
        int status = 0;
        long before = 0, after = 0;
        double ms = 0;
        in >> status >> before >> after >> ms;
        if (status != 201) std::fprintf(stderr, "road run failed (%d)\n", status);
        road_ms.push_back(ms);
        road_peak.push_back(after);
        road_base.push_back(before);
    }

    server.stop();
    listener.join();
    std::filesystem::remove_all(dir);

    const double doc_mib = static_cast<double>(kDocument) / (1 << 20);
    const double peak_mib = median(std::vector<double>(road_peak.begin(), road_peak.end())) / 1024.0;
    const double base_mib = median(std::vector<double>(road_base.begin(), road_base.end())) / 1024.0;
    std::printf("sendFile of a %.0f MiB document (body %.1f MiB), median of %d runs\n", doc_mib,
                static_cast<double>(body_size) / (1 << 20), kRuns);
    std::printf("%-44s %8.1f ms\n", "dorvane send_whatsapp_message", median(ours));
    std::printf("%-44s %8.1f ms\n", "curl --data-binary @body.json (same server)", median(theirs));
    std::printf("ratio dorvane / curl: %.2f\n", median(ours) / median(theirs));
    std::printf(
        "whole road file -> finished request: %.1f ms, peak RSS %.1f MiB (process before: %.1f MiB, rise "
        "%.1f MiB); limit 2.5 x %.0f + 30 = %.0f MiB\n",
        median(road_ms), peak_mib, base_mib, peak_mib - base_mib, doc_mib, 2.5 * doc_mib + 30);
    return 0;
}
