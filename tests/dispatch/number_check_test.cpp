// The check before a number's first send: the gateway's word that it is not
// on WhatsApp stops the send, another chat it names is sent to, and a check
// that fails (no route, an error, no answer in time) lets the send go ahead
// as always, noted in the row. Against a gateway on 127.0.0.1 that answers
// check-exists as each case asks and counts its requests.
#include "dispatch/number_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log.h"
#include "configuration/config.h"
#include "dispatch/xml_file_handler.h"
#include "drop_folder.h"
#include "fake_gateway.h"
#include "log_capture.h"
#include "test_support.h"

namespace dorvane::dispatch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dorvane::testing::wait_until;
using dorvane::testing::write_file;
using history::Delivery;
using history::SendStatus;
using ::testing::Contains;
using ::testing::Not;

// check-exists answered as told (held until released when asked to), and
// sendFile answered 201 with a message id of its own for each send.
class CheckingGateway : public dorvane::testing::FakeGateway {
public:
    CheckingGateway() {
        route("check", "GET", "/api/contacts/check-exists", dorvane::testing::GatewayAnswer{200, ""});
        answer_with("send", [this](const dorvane::testing::SeenRequest& r) {
            return dorvane::testing::GatewayAnswer{201, R"({"id":"true_)" + dorvane::testing::sent_file(r).chat_id +
                                                            "_M" + std::to_string(count("send")) + "\"}"};
        });
    }
    void answer(int status, std::string body, bool hold = false) {
        FakeGateway::answer("check", {status, std::move(body)});
        if (hold) FakeGateway::hold("check");
    }
    void release() { FakeGateway::release("check"); }
    // "phone|session" of each check.
    std::vector<std::string> checks() const {
        std::vector<std::string> out;
        for (const auto& r : requests("check")) out.push_back(r.param("phone") + "|" + r.param("session"));
        return out;
    }
    std::vector<std::string> sent_to() const {
        std::vector<std::string> out;
        for (const auto& r : requests("send")) out.push_back(dorvane::testing::sent_file(r).chat_id);
        return out;
    }
};

class NumberCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Loaded once, as the program's first store would.
        log_.aside([&] {
            root_.configure(gateway_.base_url());
            const configuration::Config settled;
        });
        fs::create_directories(root_ / "drop");
        write_file(document_, "%PDF-1.4\n1 0 obj <<>> endobj\n%%EOF\n");
        history_ = std::make_shared<history::History>(history::History::file_in(root_ / "Dorvane"));
    }

    XMLFileHandler handler(NumberCheckOptions numbers = {}) const {
        numbers.limit = 2s;
        return XMLFileHandler(XMLFileHandler::Waits{0ms, 0ms, 0ms, numbers}, history_);
    }
    void process(const XMLFileHandler& h, const std::string& mobile, const std::string& name = "v.xml") {
        const fs::path file = root_ / "drop" / name;
        write_file(file, dorvane::testing::drop_file(mobile, document_, "<TRN_NO>INV-17</TRN_NO>"));
        h.on_created({false, file});
    }
    std::vector<std::string> lines(log::Level level) const { return log_.messages_at(level); }

    dorvane::testing::DropFolder root_;
    CheckingGateway gateway_;
    dorvane::testing::LogCapture log_;
    fs::path document_ = root_.documents() / "INV-17.pdf";
    std::shared_ptr<history::History> history_;
};

struct CheckCase {
    const char* name;
    int status;
    std::string answer;
    // What the send went to; empty: not sent.
    std::string sent_to;
    bool unchecked;
};
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class CheckAnswers : public NumberCheckTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(CheckAnswers, DecideWhetherAndWhereTheDocumentGoes) {
    const CheckCase& c = GetParam();
    gateway_.answer(c.status, c.answer);
    process(handler(), "98765 43210");
    EXPECT_THAT(gateway_.checks(), ::testing::ElementsAre("919876543210|default"));
    const auto rows = history_->query({});
    ASSERT_EQ(rows.size(), 1u);
    const history::Row& row = rows[0];
    EXPECT_EQ(row.number_unchecked, c.unchecked);
    if (c.sent_to.empty()) {
        EXPECT_TRUE(gateway_.sent_to().empty());
        EXPECT_THAT(lines(log::Level::Error),
                    ::testing::ElementsAre("❌ Not sent to 98765 43210: this number is not on WhatsApp."));
        EXPECT_EQ(row.status, SendStatus::failed);
        EXPECT_EQ(row.outcome, SendOutcome::Kind::refused);
        EXPECT_EQ(row.delivery, Delivery::none);
        // Never resent on its own.
        EXPECT_TRUE(history_->due_for_resend(history::Clock::now()).empty());
        return;
    }
    EXPECT_THAT(gateway_.sent_to(), ::testing::ElementsAre(c.sent_to));
    EXPECT_TRUE(lines(log::Level::Error).empty());
    EXPECT_TRUE(lines(log::Level::Warning).empty());
    EXPECT_EQ(row.status, SendStatus::sent);
    EXPECT_EQ(row.entry.chat_id, c.sent_to);
    EXPECT_EQ(row.delivery, Delivery::sent);
    EXPECT_EQ(row.message_id, "true_" + c.sent_to + "_M1");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckAnswers,
    ::testing::Values(CheckCase{"NotOnWhatsApp", 200, R"({"numberExists":false})", "", false},
                      CheckCase{"OnWhatsApp", 200, R"({"numberExists":true,"chatId":"919876543210@c.us"})",
                                "919876543210@c.us", false},
                      CheckCase{"AnotherChat", 200, R"({"numberExists":true,"chatId":"919876500000@c.us"})",
                                "919876500000@c.us", false},
                      CheckCase{"WithoutAChat", 200, R"({"numberExists":true})", "919876543210@c.us", false},
                      // A chat that cannot be sent to is not taken from the answer.
                      CheckCase{"AChatThatIsNoChat", 200, R"({"numberExists":true,"chatId":"x\"y@g.us"})",
                                "919876543210@c.us", false},
                      CheckCase{"NoRoute", 404, R"({"message":"Cannot GET /api/contacts/check-exists"})",
                                "919876543210@c.us", true},
                      CheckCase{"AnError", 500, R"({"message":"engine failed"})", "919876543210@c.us", true},
                      CheckCase{"NotAnAnswer", 200, R"({"exists":true})", "919876543210@c.us", true}),
    [](const ::testing::TestParamInfo<CheckCase>& c) { return std::string(c.param.name); });

TEST_F(NumberCheckTest, ACheckWithoutAnAnswerLetsTheSendGoAheadWithinTheLimit) {
    // The gateway holds the check until the end of the test: the send must
    // arrive meanwhile.
    gateway_.answer(200, R"({"numberExists":false})", true);
    NumberCheckOptions numbers;
    numbers.limit = 400ms;
    const XMLFileHandler h(XMLFileHandler::Waits{0ms, 0ms, 0ms, numbers}, history_);
    process(h, "9876543210");
    EXPECT_THAT(gateway_.sent_to(), ::testing::ElementsAre("919876543210@c.us"));
    EXPECT_TRUE(history_->query({}).at(0).number_unchecked);
    gateway_.release();
}

TEST_F(NumberCheckTest, EachNumberIsAskedOnceAndTheAnswerKeptInTheHistory) {
    gateway_.answer(200, R"({"numberExists":true,"chatId":"919876543210@c.us"})");
    const XMLFileHandler h = handler();
    process(h, "9876543210, 9123456789", "1.xml");
    process(h, "98765 43210", "2.xml");
    EXPECT_THAT(gateway_.checks(), ::testing::ElementsAre("919876543210|default", "919123456789|default"));
    // Another watcher (a restart) finds the answers in the history.
    process(handler(), "9123456789", "3.xml");
    EXPECT_EQ(gateway_.checks().size(), 2u);
    EXPECT_EQ(gateway_.sent_to().size(), 4u);
}

TEST_F(NumberCheckTest, AFailedCheckIsNotRepeatedForEverySend) {
    gateway_.answer(404, R"({"message":"Cannot GET"})");
    NumberCheckOptions numbers;
    numbers.after_failure = 1h;
    const XMLFileHandler h = handler(numbers);
    process(h, "9876543210, 9123456789", "1.xml");
    EXPECT_EQ(gateway_.checks().size(), 1u);
    EXPECT_EQ(gateway_.sent_to().size(), 2u);
    for (const auto& row : history_->query({})) EXPECT_TRUE(row.number_unchecked);

    // Once the wait is over the gateway is asked again.
    numbers.after_failure = 0ms;
    const XMLFileHandler again = handler(numbers);
    gateway_.answer(200, R"({"numberExists":false})");
    process(again, "9876543210", "2.xml");
    process(again, "9876543210", "3.xml");
    EXPECT_EQ(gateway_.checks().size(), 2u);
    EXPECT_EQ(gateway_.sent_to().size(), 2u);
    EXPECT_EQ(lines(log::Level::Error).size(), 2u);
}

TEST_F(NumberCheckTest, TurnedOffOrARefusedNumberAsksNothing) {
    gateway_.answer(200, R"({"numberExists":false})");
    process(handler({.enabled = false}), "9876543210", "1.xml");
    process(handler(), "12345", "2.xml");  // refused before any request
    EXPECT_TRUE(gateway_.checks().empty());
    EXPECT_EQ(gateway_.sent_to().size(), 1u);
    EXPECT_FALSE(history_->query({}).at(1).number_unchecked);
}

TEST(SendableChatId, DigitsAtAPersonalChatServer) {
    EXPECT_TRUE(sendable_chat_id("919876543210@c.us"));
    EXPECT_TRUE(sendable_chat_id("919876543210@s.whatsapp.net"));
    for (const char* bad : {"", "@c.us", "91987@g.us", "9198 76@c.us", "919876543210", "91@c.us@c.us",
                            "123456789012345678901234567890123456789012345678901234567890@c.us"})
        EXPECT_FALSE(sendable_chat_id(bad)) << bad;
}

}  // namespace
}  // namespace dorvane::dispatch
