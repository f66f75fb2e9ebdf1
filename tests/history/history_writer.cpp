// Writes rows into a history database in a loop, as a send would (pending,
// then completed), and prints "done {id}" after each completed row has been
// committed. The kill tests end it with SIGKILL at random moments.
//
//     history_writer FILE [COUNT]   (COUNT 0 or absent: until killed)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "history/history.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const long count = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 0;
    dorvane::history::History history(argv[1]);
    if (!history.enabled()) return 3;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    for (long i = 0; count == 0 || i < count; ++i) {
        dorvane::history::Entry e;
        e.when = std::chrono::system_clock::now();
        e.drop_file = "/drop/v" + std::to_string(i) + ".xml";
        e.voucher_type = "Sales";
        e.trn_no = "INV-" + std::to_string(i);
        e.party = "Party " + std::to_string(i);
        e.number = "98765 43210";
        e.chat_id = "919876543210@c.us";
        e.caption = std::string(200, 'c');
        const auto id = history.record_pending(e);
        if (!id) return 4;
        std::printf("pending %lld\n", static_cast<long long>(*id));
        dorvane::SendOutcome sent;
        sent.kind = dorvane::SendOutcome::Kind::sent;
        sent.status = 201;
        sent.answer = R"({"id":"msg-)" + std::to_string(*id) + R"("})";
        sent.message_id = "msg-" + std::to_string(*id);
        history.complete(*id, sent);
        if (!history.enabled()) return 5;
        std::printf("done %lld\n", static_cast<long long>(*id));
    }
    return 0;
}
