// What a misbehaving gateway can cost one call: a sendFile answered with a
// 100 MiB body, and a status value of 2 MiB, each against a loopback server.
// Prints the peak memory the call added (VmHWM), its time, and the length of
// the log lines it wrote.

#include <cstdio>
#include <string>

#include "common/log.h"
#include "gateway/whatsapp_api.h"
#include "log_capture.h"
#include "measure.h"
#include "raw_server.h"

using namespace dorvane;

namespace {

// Answers with a body of `size` bytes of `fill`, sent as fast as it is taken.
testing::RawServer::Handler huge_answer(std::size_t size, std::string head) {
    return [size, head](const testing::RecordedRequest&, const testing::RawServer::Write& write,
                        const std::function<bool()>&) {
        if (!write("HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(size) +
                   "\r\nConnection: close\r\n\r\n" + head))
            return;
        const std::string block(1 << 16, 'x');
        for (std::size_t sent = head.size(); sent < size; sent += block.size())
            if (!write(std::string_view(block).substr(0, std::min(block.size(), size - sent)))) return;
    };
}

std::size_t longest_line(const testing::LogCapture& logs) {
    std::size_t n = 0;
    for (const auto& r : logs.records()) n = std::max(n, r.message.size());
    return n;
}

}  // namespace

int main() {
    const testing::LogCapture logs;

    {
        testing::RawServer server(huge_answer(std::size_t{100} << 20, "{\"id\":\""));
        const long before = bench::peak_rss_kib();
        SendOutcome result;
        const double ms = bench::time_ms([&] {
            result = gateway::send_whatsapp_message("9876543210", "c", "data:application/pdf;base64,JVBERi0=", "a.pdf",
                                                    "k", "default", server.base() + "/api/");
        });
        std::printf("sendFile answered with 100 MiB: peak memory +%ld KiB, %.0f ms, result %d \"%s\"\n",
                    bench::peak_rss_kib() - before, ms, result.status.value_or(0),
                    (result.ok() ? result.answer : result.reason).c_str());
    }
    logs.clear();
    {
        testing::RawServer server(huge_answer(std::size_t{2} << 20, "{\"status\":\""));
        const long before = bench::peak_rss_kib();
        const double ms = bench::time_ms([&] { (void)gateway::get_status("k", "default", server.base() + "/api/"); });
        std::printf("status value of 2 MiB: peak memory +%ld KiB, %.0f ms, %zu log lines, longest %zu characters\n",
                    bench::peak_rss_kib() - before, ms, logs.records().size(), longest_line(logs));
    }
    return 0;
}
