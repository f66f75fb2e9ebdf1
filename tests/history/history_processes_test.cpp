// The database under processes: a writer killed with SIGKILL at random
// moments, and two writers at once.
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>

#include "history/history.h"
#include "program.h"
#include "test_support.h"

namespace dorvane::history {
namespace {

using namespace std::chrono_literals;

// The ids that a writer's output reports with the given word ("done",
// "pending"), in order.
std::vector<long long> reported(const std::string& output, const std::string& word) {
    std::vector<long long> ids;
    std::istringstream in(output);
    for (std::string w, id; in >> w >> id;)
        if (w == word) ids.push_back(std::stoll(id));
    return ids;
}

TEST(HistoryProcesses, SurvivesKillNineAtAnyPoint) {
    testing::TempDir dir;
    const auto db = History::file_in(dir.path());
    std::mt19937 random(std::random_device{}());
    std::set<long long> done;  // rows reported committed and completed
    long long last_pending = 0;
    for (int round = 0; round < 20; ++round) {
        testing::Program writer(HISTORY_WRITER, {db.string(), "0"});
        ASSERT_TRUE(writer.started());
        // Let it write a varying number of rows, then kill it at a random
        // moment of its loop: in a commit, between pending and complete, or
        // while opening.
        const std::size_t rows = std::uniform_int_distribution<std::size_t>(0, 60)(random);
        ASSERT_TRUE(testing::wait_until([&] { return reported(writer.output(), "done").size() >= rows; }, 30s))
            << "round " << round << ": " << writer.output();
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random)));
        writer.signal(SIGKILL);
        ASSERT_TRUE(writer.wait_status(10s));
        // Only whole lines count: the last one may have been cut by the kill.
        std::string output = writer.output();
        output.erase(output.rfind('\n') + 1);
        for (long long id : reported(output, "done")) done.insert(id);
        if (const auto p = reported(output, "pending"); !p.empty()) last_pending = p.back();
    }
    ASSERT_FALSE(done.empty());

    History h(db);
    ASSERT_TRUE(h.enabled());
    const auto check = h.integrity_check();
    ASSERT_TRUE(check);
    EXPECT_EQ(check.value(), "ok");
    for (long long id : done) {
        const auto row = h.row(id);
        ASSERT_TRUE(row) << id;
        EXPECT_EQ(row->status, SendStatus::sent) << id;
        EXPECT_EQ(row->message_id, "msg-" + std::to_string(id));
    }
    // The last row reported pending is there, pending or sent.
    EXPECT_TRUE(h.row(last_pending));
}

TEST(HistoryProcesses, TwoProcessesAtOnceDoNoHarm) {
    testing::TempDir dir;
    const auto db = History::file_in(dir.path());
    constexpr long kRows = 300;
    testing::Program a(HISTORY_WRITER, {db.string(), std::to_string(kRows)});
    testing::Program b(HISTORY_WRITER, {db.string(), std::to_string(kRows)});
    ASSERT_TRUE(a.started());
    ASSERT_TRUE(b.started());
    EXPECT_EQ(a.wait_exit(60s), 0) << a.output();
    EXPECT_EQ(b.wait_exit(60s), 0) << b.output();

    History h(db);
    EXPECT_EQ(h.integrity_check().value(), "ok");
    const Counts c = h.counts({});
    EXPECT_EQ(c.all, 2 * kRows);
    EXPECT_EQ(c.sent, 2 * kRows);
}

}  // namespace
}  // namespace dorvane::history
