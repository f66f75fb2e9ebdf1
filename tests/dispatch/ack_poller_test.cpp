// The ack poller against a gateway on 127.0.0.1 that answers the chat
// messages routes with the acks each case scripts and notes every request:
// acks rising to read, the error ack, a gateway that cannot report acks,
// the pace of requests and the stop.
#include "dispatch/ack_poller.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "common/log.h"
#include "log_capture.h"
#include "loopback_server.h"
#include "outcomes.h"
#include "test_support.h"

namespace dorvane::dispatch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dorvane::testing::sent_outcome;
using dorvane::testing::TempDir;
using dorvane::testing::wait_until;
using history::Delivery;
using ::testing::ElementsAre;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kKey = "ack-test-key";

// Answers GET /api/{session}/chats/{chat}/messages/{id} with the next ack of
// the message's script (the last one repeats); a session without a message
// store answers 400 there and on the chat's list.
class AckGateway {
public:
    struct Request {
        SteadyClock::time_point at;
        std::string session, message;
    };

    AckGateway() {
        server_.Get(R"(/api/([^/]+)/chats/([^/]+)/messages/([^/]+))", [this](const httplib::Request& req,
                                                                             httplib::Response& res) {
            std::unique_lock lock(mutex_);
            const std::string session = req.matches[1], serialized = req.matches[3];
            // true_{chat}_{id}: the script is the bare id's.
            const std::string id = serialized.substr(serialized.rfind('_') + 1);
            requests_.push_back({SteadyClock::now(), session, id});
            changed_.notify_all();
            changed_.wait(lock, [&] { return !hold_; });
            if (no_store_.contains(session)) return no_store(res);
            auto& script = acks_[id];
            if (script.empty()) {
                res.status = 404;
                res.set_content(R"({"message":"Message not found"})", "application/json");
                return;
            }
            const int ack = script.front();
            if (script.size() > 1) script.erase(script.begin());
            const nlohmann::json message = {
                {"id", serialized}, {"ack", ack}, {"ackName", name(ack)}, {"fromMe", true}, {"timestamp", 1800000000}};
            res.set_content(message.dump(), "application/json");
        });
        server_.Get(R"(/api/([^/]+)/chats/([^/]+)/messages)",
                    [this](const httplib::Request& req, httplib::Response& res) {
                        std::lock_guard lock(mutex_);
                        requests_.push_back({SteadyClock::now(), req.matches[1], ""});
                        changed_.notify_all();
                        if (no_store_.contains(req.matches[1])) return no_store(res);
                        res.set_content("[]", "application/json");
                    });
        serving_.emplace(server_);
    }
    ~AckGateway() {
        release();
        serving_.reset();
    }

    std::string base_url() const { return serving_->url("/api/"); }
    void script(const std::string& message_id, std::vector<int> acks) {
        std::lock_guard lock(mutex_);
        acks_[message_id] = std::move(acks);
    }
    void without_store(const std::string& session) {
        std::lock_guard lock(mutex_);
        no_store_.insert(session);
    }
    void hold() {
        std::lock_guard lock(mutex_);
        hold_ = true;
    }
    void release() {
        std::lock_guard lock(mutex_);
        hold_ = false;
        changed_.notify_all();
    }
    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::size_t asked_about(const std::string& message_id) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(),
                                                      [&](const Request& r) { return r.message == message_id; }));
    }

private:
    static std::string name(int ack) {
        switch (ack) {
            case -1:
                return "ERROR";
            case 0:
                return "PENDING";
            case 1:
                return "SERVER";
            case 2:
                return "DEVICE";
            case 3:
                return "READ";
            default:
                return "PLAYED";
        }
    }
    static void no_store(httplib::Response& res) {
        res.status = 400;
        res.set_content(R"({"message":"Enable NOWEB store to get chat messages"})", "application/json");
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::vector<int>> acks_;
    std::set<std::string> no_store_;
    bool hold_ = false;
    std::vector<Request> requests_;
    httplib::Server server_;
    std::optional<dorvane::testing::LoopbackServer> serving_;
};

AckPollerOptions quick() {
    AckPollerOptions o;
    o.rate = 20ms;
    o.first = 10ms;
    o.second = 20ms;
    o.third = 30ms;
    o.later = 40ms;
    o.timeouts.ack = 5s;
    o.stop_wait = 5s;
    return o;
}

class AckPollerTest : public ::testing::Test {
protected:
    // A row sent `ago` to number, with message id true_{chat}_{id}.
    std::int64_t sent(const std::string& trn, const std::string& id, std::chrono::milliseconds ago = 1min,
                      const std::string& number = "98765 43210") {
        history::Entry e;
        e.when = history::Clock::now() - ago;
        e.trn_no = trn;
        e.number = number;
        e.chat_id = "919876543210@c.us";
        const auto row = history_->record_pending(e).value();
        history_->complete(row, sent_outcome(201, "{}", "true_919876543210@c.us_" + id));
        return row;
    }
    dorvane::dispatch::AckGateway at(const std::string& session = "default") const {
        return {kKey, session, gateway_.base_url()};
    }
    std::vector<std::string> lines(log::Level level) const { return log_.messages_at(level); }
    Delivery delivery(std::int64_t row) const { return history_->row(row)->delivery; }

    TempDir dir_;
    std::shared_ptr<history::History> history_ =
        std::make_shared<history::History>(history::History::file_in(dir_.path()));
    AckGateway gateway_;
    dorvane::testing::LogCapture log_;
};

TEST_F(AckPollerTest, AcksRiseToReadWithOneLineForEachStepAndThenTheMessageIsLeftAlone) {
    gateway_.script("A1", {1, 1, 2, 3});
    const auto row = sent("INV-1", "A1");
    AckPoller poller(history_, quick());
    ASSERT_TRUE(poller.start());
    poller.session_works(at());
    // The line follows the row's change: wait for both.
    ASSERT_TRUE(
        wait_until([&] { return delivery(row) == Delivery::read && lines(log::Level::Info).size() == 2; }, 10s));
    const history::Row r = *history_->row(row);
    ASSERT_TRUE(r.delivered_at && r.read_at);
    EXPECT_LE(*r.delivered_at, *r.read_at);
    EXPECT_EQ(gateway_.asked_about("A1"), 4u);
    EXPECT_THAT(lines(log::Level::Info),
                ElementsAre("✓✓ Delivered to 98765 43210 (INV-1)", "Read by 98765 43210 (INV-1)"));
    // A later send is followed; the read one is not asked about again.
    gateway_.script("A2", {4});
    const auto next = sent("INV-2", "A2");
    ASSERT_TRUE(wait_until([&] { return delivery(next) == Delivery::read; }, 10s));
    EXPECT_EQ(gateway_.asked_about("A1"), 4u);
    EXPECT_TRUE(lines(log::Level::Warning).empty());
    EXPECT_TRUE(poller.join(5s));
}

TEST_F(AckPollerTest, TheErrorAckIsNotDeliveredWithoutALineAndNotAskedAgain) {
    gateway_.script("E1", {1, -1});
    gateway_.script("A2", {3});
    const auto failed = sent("INV-1", "E1", 2min);
    AckPoller poller(history_, quick());
    ASSERT_TRUE(poller.start());
    poller.session_works(at());
    ASSERT_TRUE(wait_until([&] { return delivery(failed) == Delivery::not_delivered; }, 10s));
    const auto later = sent("INV-2", "A2");
    ASSERT_TRUE(wait_until([&] { return delivery(later) == Delivery::read && !lines(log::Level::Info).empty(); }, 10s));
    EXPECT_EQ(gateway_.asked_about("E1"), 2u);
    const history::Row r = *history_->row(failed);
    EXPECT_TRUE(r.failed_at);
    EXPECT_EQ(r.delivery_note, "ERROR");
    EXPECT_THAT(lines(log::Level::Info), ElementsAre("Read by 98765 43210 (INV-2)"));
    history::Filter f;
    f.undelivered_after_hour = true;
    EXPECT_TRUE(history_->query(f).empty());  // sent a minute ago, not an hour
}

TEST_F(AckPollerTest, AGatewayThatCannotReportIsFoundOnceAndAnotherSessionIsAskedAgain) {
    gateway_.without_store("default");
    gateway_.script("A1", {2});
    const auto first = sent("INV-1", "A1");
    const auto second = sent("INV-2", "A2");
    AckPoller poller(history_, quick());
    ASSERT_TRUE(poller.start());
    poller.session_works(at());
    ASSERT_TRUE(wait_until(
        [&] { return delivery(first) == Delivery::not_reported && delivery(second) == Delivery::not_reported; }, 10s));
    EXPECT_EQ(history_->row(first)->delivery_note, "delivery not reported by this gateway");
    const auto warnings = lines(log::Level::Warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], ::testing::HasSubstr("Delivery is not reported by this gateway (400 – "));
    EXPECT_THAT(warnings[0], ::testing::HasSubstr("Enable NOWEB store to get chat messages"));
    // The single route and the list, once: nothing after that.
    const std::size_t asked = gateway_.requests().size();
    EXPECT_EQ(asked, 2u);
    // What is sent meanwhile is marked too, without a request.
    const auto third = sent("INV-3", "A3");
    ASSERT_TRUE(wait_until([&] { return delivery(third) == Delivery::not_reported; }, 10s));
    EXPECT_EQ(gateway_.requests().size(), asked);
    poller.session_stopped();
    poller.session_works(at());  // the same session again: still nothing asked
    // Another session of a gateway that reports: the rows are followed again.
    gateway_.script("A2", {2});
    gateway_.script("A3", {3});
    poller.session_works(at("other"));
    ASSERT_TRUE(wait_until(
        [&] {
            return delivery(first) == Delivery::delivered && delivery(second) == Delivery::delivered &&
                   delivery(third) == Delivery::read;
        },
        10s));
    EXPECT_EQ(lines(log::Level::Warning).size(), 1u);
    const auto requests = gateway_.requests();
    for (std::size_t i = asked; i < requests.size(); ++i) EXPECT_EQ(requests[i].session, "other") << i;
}

TEST_F(AckPollerTest, AtMostOneRequestPerIntervalInAllNewestFirst) {
    AckPollerOptions options = quick();
    options.rate = 50ms;
    std::vector<std::int64_t> rows;
    for (int i = 0; i < 12; ++i) {
        const std::string id = fmt::format("M{}", i);
        gateway_.script(id, {3});
        // Sent one after the other, the newest last.
        rows.push_back(sent(fmt::format("INV-{}", i), id, std::chrono::milliseconds(60000 - i * 1000)));
    }
    AckPoller poller(history_, options);
    ASSERT_TRUE(poller.start());
    poller.session_works(at());
    ASSERT_TRUE(wait_until(
        [&] {
            return std::all_of(rows.begin(), rows.end(), [&](std::int64_t r) { return delivery(r) == Delivery::read; });
        },
        20s));
    const auto requests = gateway_.requests();
    ASSERT_EQ(requests.size(), 12u);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].message, fmt::format("M{}", 11 - i));
        if (i > 0) {
            EXPECT_GE(requests[i].at - requests[i - 1].at, options.rate) << i;
        }
    }
}

TEST_F(AckPollerTest, AStopEndsAnAskInProgressAndJoinReturns) {
    gateway_.script("A1", {2});
    sent("INV-1", "A1");
    gateway_.hold();
    AckPoller poller(history_, quick());
    ASSERT_TRUE(poller.start());
    poller.session_works(at());
    ASSERT_TRUE(wait_until([&] { return gateway_.requests().size() == 1; }, 10s));
    const auto asked = SteadyClock::now();
    EXPECT_TRUE(poller.join(3s));
    EXPECT_LT(SteadyClock::now() - asked, 3s);
    gateway_.release();
}

TEST_F(AckPollerTest, WithoutAHistoryOrTurnedOffNothingRuns) {
    AckPoller none(nullptr, quick());
    EXPECT_TRUE(none.start());
    none.session_works(at());
    AckPollerOptions off = quick();
    off.enabled = false;
    sent("INV-1", "A1");
    AckPoller disabled(history_, off);
    EXPECT_TRUE(disabled.start());
    disabled.session_works(at());
    EXPECT_TRUE(none.join(1s));
    EXPECT_TRUE(disabled.join(1s));
    EXPECT_TRUE(gateway_.requests().empty());
}

TEST(NextAckWait, GrowsThenStaysAtTheLongestWait) {
    const AckPollerOptions o;
    EXPECT_EQ(o.first, 10s);
    EXPECT_EQ(next_ack_wait(o, 1), 1min);
    EXPECT_EQ(next_ack_wait(o, 2), 5min);
    EXPECT_EQ(next_ack_wait(o, 3), 30min);
    EXPECT_EQ(next_ack_wait(o, 40), 30min);
    EXPECT_EQ(o.rate, 1s);
    EXPECT_EQ(o.window, 24h);
}

}  // namespace
}  // namespace dorvane::dispatch
