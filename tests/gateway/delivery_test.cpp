// The two delivery calls (is a number on WhatsApp, what is a message's ack)
// against a raw recording server on 127.0.0.1 that answers each route as a
// gateway of one kind or another does.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log.h"
#include "gateway/whatsapp_api.h"
#include "raw_server.h"

namespace dorvane::gateway {
namespace {

using namespace std::chrono_literals;
using testing::http_answer;
using testing::RawServer;
using testing::RecordedRequest;
using State = AckReply::State;

// Sent by the calls that are meant to reach the server and compared there with the X-Api-Key
// header. The tests for unsendable keys pass a key of their own instead.
constexpr const char* kKey = "key-1f9c-very-secret";
// The chat half of kSerialized. Its '@' must arrive percent-encoded as %40 in the request path,
// which kSinglePath and kListPath spell out.
constexpr const char* kChat = "919876543210@c.us";

// Sets the limits of the two calls under test and leaves the other fields of Timeouts at their
// defaults. Three seconds is ample for a local server and still ends a test whose answer never
// comes; the stalled-gateway tests build their own Timeouts with 300 ms.
Timeouts short_timeouts() {
    Timeouts t;
    t.check_exists = 3s;
    t.ack = 3s;
    return t;
}

// Every test checks that these calls write no line: their callers do.
class Delivery : public ::testing::Test {
protected:
    // Handlers are held by the log module, not by the fixture, so whatever is still registered is
    // removed first. After this the memory handler is the one that sees what a call logs.
    void SetUp() override {
        log::remove_all_handlers();
        log::add_handler(logs_);
    }
    void TearDown() override {
        // The message is streamed only when the expectation fails, so front() is not called on an
        // empty list. The check runs after the test body and covers each call made in it,
        // including those that fail.
        EXPECT_TRUE(logs_->records().empty()) << logs_->records().front().message;
        // Has to come after the check and must not be left out: logs_ belongs to this one test,
        // and a handler left registered would go on collecting lines from later tests.
        log::remove_all_handlers();
    }
    // GoogleTest builds a new fixture object for each test and for each parameter row, so the
    // records start empty every time. The fixture keeps its own reference in order to read them in
    // TearDown.
    std::shared_ptr<log::MemoryHandler> logs_ = std::make_shared<log::MemoryHandler>();
};

// Cuts out what stands between the first and the last space of the request line, query included.
// For "GET /api/x HTTP/1.1" the spaces are at 3 and 10, so substr(4, 6) gives "/api/x". A line
// without a space comes back whole, because both npos values wrap around.
std::string path_of(const RecordedRequest& r) {
    const auto first = r.request_line.find(' ');
    return r.request_line.substr(first + 1, r.request_line.rfind(' ') - first - 1);
}

// Labels the body as JSON whatever it holds. A test can therefore send HTML under a JSON content
// type and see the failure come from parsing the body, not from the header.
std::string json_answer(int status, std::string_view reason, std::string_view body) {
    return http_answer(status, reason, body, {{"Content-Type", "application/json; charset=utf-8"}});
}

// The 404 of a gateway that lacks the route, known by its "Cannot GET" message. The path in it is
// not the one the calls ask for, so recognising it must not depend on the path matching.
const std::string kNestNotFound = R"({"message":"Cannot GET /api/x","error":"Not Found","statusCode":404})";
// Carries its explanation under "error" and has no "message", so the rows using it with a checked
// reason also show that the text is taken from "error". It goes out with status 422 and must count
// as a failure, not as a lack of support.
const std::string kNotWorking =
    R"({"error":"Session status is not as expected. Try again later or restart the session",)"
    R"("session":"default","status":"STARTING","expected":["WORKING"]})";

// ---- check-exists -------------------------------------------------------------

struct CheckCase {
    // Becomes the last part of the GoogleTest name, so it must be unique within the suite and hold
    // only letters, digits and underscores.
    std::string name;
    std::string answer;  // raw
    // Empty means the gateway gave no verdict. That differs from a NumberCheck whose exists is
    // false, which is a definite "not on WhatsApp".
    std::optional<NumberCheck> check;
    // Failure::none in the rows that carry a check, and another value in the rows that do not.
    Failure failure;
    // Set in the rows with an HTTP error status. A 200 whose body cannot be used is a failure too,
    // but leaves this empty.
    std::optional<int> status;
    // Compared in each row, also when empty: a successful check must leave no reason behind.
    std::string reason;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CheckCase. Without it a failing row would be printed as the raw bytes of the struct.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

// Deriving from Delivery as well as the parameter interface brings the empty-log check to each row
// of the table.
class CheckExists : public Delivery, public ::testing::WithParamInterface<CheckCase> {};

// Each row gets a server of its own that gives one fixed answer. The test first checks what the
// call made of that answer, then what the call had sent to get it.
TEST_P(CheckExists, TakesTheAnswerAsTheGatewayMeantIt) {
    const auto& c = GetParam();
    RawServer server(c.answer);
    const auto reply = check_number_exists("919876543210", kKey, "default", server.base() + "/api/", short_timeouts());
    // An ASSERT, because the block below dereferences reply.check whenever the row expects a
    // value. The reason is printed so that an unexpected failure explains itself.
    ASSERT_EQ(reply.check.has_value(), c.check.has_value()) << reply.reason;
    if (c.check) {
        EXPECT_EQ(reply.check->exists, c.check->exists);
        EXPECT_EQ(reply.check->chat_id, c.check->chat_id);
    }
    EXPECT_EQ(reply.failure, c.failure);
    EXPECT_EQ(reply.http_status, c.status);
    EXPECT_EQ(reply.reason, c.reason);

    const auto seen = server.requests();
    // Exactly one request also for the error rows: neither a 500 nor a refused key may lead to a
    // second try. The ASSERT guards the seen[0] accesses that follow.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].request_line, "GET /api/contacts/check-exists?phone=919876543210&session=default HTTP/1.1");
    // Compares whole vectors, so a further header, a changed value or another order fails the
    // test.
    EXPECT_EQ(testing::own_headers(seen[0]),
              (std::vector<std::pair<std::string, std::string>>{{"Accept", "application/json"}, {"X-Api-Key", kKey}}));
}

INSTANTIATE_TEST_SUITE_P(
    Gateway, CheckExists,
    ::testing::Values(
        CheckCase{"on_whatsapp", json_answer(200, "OK", R"({"numberExists":true,"chatId":"919876543210@c.us"})"),
                  NumberCheck{true, "919876543210@c.us"}, Failure::none, std::nullopt, ""},
        // The gateway may name another chat for the number (its LID form).
        CheckCase{"on_whatsapp_under_another_chat_id",
                  json_answer(200, "OK", R"({"numberExists":true,"chatId":"102030405060708@lid"})"),
                  NumberCheck{true, "102030405060708@lid"}, Failure::none, std::nullopt, ""},
        CheckCase{"on_whatsapp_without_a_chat_id", json_answer(200, "OK", R"({"numberExists":true})"),
                  NumberCheck{true, ""}, Failure::none, std::nullopt, ""},
        CheckCase{"not_on_whatsapp", json_answer(200, "OK", R"({"numberExists":false})"), NumberCheck{false, ""},
                  Failure::none, std::nullopt, ""},
        CheckCase{"chat_id_is_escaped_and_bounded",
                  json_answer(200, "OK", R"({"numberExists":true,"chatId":"91\n)" + std::string(300, '9') + R"("})"),
                  NumberCheck{true, "91\\n" + std::string(197, '9')}, Failure::none, std::nullopt, ""},
        CheckCase{"answer_that_does_not_say", json_answer(200, "OK", R"({"exists":true})"), std::nullopt,
                  Failure::other, std::nullopt, "the answer does not say whether the number exists"},
        CheckCase{"existence_as_text_does_not_say", json_answer(200, "OK", R"({"numberExists":"true"})"), std::nullopt,
                  Failure::other, std::nullopt, "the answer does not say whether the number exists"},
        CheckCase{"list_does_not_say", json_answer(200, "OK", R"([true])"), std::nullopt, Failure::other, std::nullopt,
                  "the answer does not say whether the number exists"},
        CheckCase{"refused_key", json_answer(401, "Unauthorized", R"({"message":"Unauthorized","statusCode":401})"),
                  std::nullopt, Failure::key_refused, 401, "Unauthorized"},
        // An older gateway without the route.
        CheckCase{"no_route",
                  json_answer(404, "Not Found",
                              R"({"message":"Cannot GET /api/contacts/check-exists?phone=919876543210&session=)"
                              R"(default","error":"Not Found","statusCode":404})"),
                  std::nullopt, Failure::other, 404,
                  "Cannot GET /api/contacts/check-exists?phone=919876543210&session=default"},
        CheckCase{"session_not_working", json_answer(422, "Unprocessable Entity", kNotWorking), std::nullopt,
                  Failure::other, 422, "Session status is not as expected. Try again later or restart the session"},
        CheckCase{"server_error",
                  json_answer(500, "Internal Server Error",
                              R"({"statusCode":500,"exception":{"message":"engine\u0007 crashed"}})"),
                  std::nullopt, Failure::other, 500, "engine\\x07 crashed"}),
    [](const auto& row) { return row.param.name; });

// Runs three failures in a row that must be told apart: an answer that is not JSON, no server at
// all, and a key that cannot be put into a header.
TEST_F(Delivery, CheckExistsFailsWithoutAnswerAndEncodesWhatItSends) {
    RawServer server(json_answer(200, "OK", "<html>not json</html>"));
    auto reply = check_number_exists("91 98&7", kKey, "shop&co", server.base() + "/api/", short_timeouts());
    EXPECT_FALSE(reply.check);
    EXPECT_EQ(reply.failure, Failure::other);
    // Only the start is compared, as the rest of the JSON library's message describes the position
    // and the input.
    EXPECT_THAT(reply.reason, ::testing::StartsWith("[json.exception.parse_error"));
    ASSERT_EQ(server.requests().size(), 1u);
    // The space must arrive as %20 and each '&' as %26. Sent as it is, the '&' in "shop&co" would
    // end the session parameter, and the gateway would look for a session named "shop".
    EXPECT_EQ(path_of(server.requests()[0]), "/api/contacts/check-exists?phone=91%2098%267&session=shop%26co");

    // Starts a server just to obtain a local address, then stops it, so that nothing listens there
    // any more. The base has to be copied out before reset(), since gone holds no server
    // afterwards.
    std::optional<RawServer> gone(std::in_place, std::string());
    const std::string base = gone->base() + "/api/";
    gone.reset();
    reply = check_number_exists("919876543210", kKey, "default", base, short_timeouts());
    EXPECT_FALSE(reply.check);
    EXPECT_EQ(reply.failure, Failure::unreachable);
    // No answer arrived, so there is no status to report; Failure::unreachable alone carries the
    // outcome.
    EXPECT_FALSE(reply.http_status);

    // A line break in the key would end the header early, so the call must refuse before it sends
    // anything.
    reply = check_number_exists("919876543210", "bad\nkey", "default", server.base() + "/api/", short_timeouts());
    EXPECT_EQ(reply.reason, UNSENDABLE_KEY);
    // Still the one request of the first call above, which shows that the refused key caused no
    // traffic.
    EXPECT_EQ(server.requests().size(), 1u);
}

// The server accepts the request and then stays silent, so nothing but the call's own limit can
// end it.
TEST_F(Delivery, CheckExistsOnAStalledGatewayEndsWithItsTimeOut) {
    // Never writes an answer, but keeps polling stopping() so that the server can shut down at the
    // end of the test. A plain endless loop would block its destructor.
    RawServer server([](const RecordedRequest&, const RawServer::Write&, const std::function<bool()>& stopping) {
        while (!stopping()) std::this_thread::sleep_for(10ms);
    });
    Timeouts t;
    t.check_exists = 300ms;
    const auto started = std::chrono::steady_clock::now();
    const auto reply = check_number_exists("919876543210", kKey, "default", server.base() + "/api/", t);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(reply.check);
    // Differs from the stopped server above: here the connection was made and only the answer is
    // missing, so the failure is not unreachable.
    EXPECT_EQ(reply.failure, Failure::other);
    // The lower bound shows that the call really waited for its limit and did not fail early for
    // another reason. The upper bound is wide, to allow for a slow machine, yet still catches a
    // call that ignores the limit.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);
}

// ---- message ids ----------------------------------------------------------------

TEST(MessageIds, AreReducedToTheIdTheyStandFor) {
    // A serialized id reads flag, chat, bare id, joined by underscores, and the third part is the
    // result. The flag may be true or false.
    EXPECT_EQ(bare_message_id("true_919876543210@c.us_3EB0AB"), "3EB0AB");
    EXPECT_EQ(bare_message_id("false_919876543210@c.us_3EB0AB"), "3EB0AB");
    // In a group the sender follows the id as a fourth part, so taking whatever stands after the
    // last underscore would return the sender instead of 3EB0AB.
    EXPECT_EQ(bare_message_id("false_120363041@g.us_3EB0AB_919876543210@c.us"), "3EB0AB");
    EXPECT_EQ(bare_message_id("3EB0AB"), "3EB0AB");
    // Starts like a serialized id but has no chat and no third part, so it must come back
    // unchanged, not cut to "nochat".
    EXPECT_EQ(bare_message_id("true_nochat"), "true_nochat");
    EXPECT_EQ(bare_message_id(""), "");
}

// ---- acks --------------------------------------------------------------------

// How the gateway answers each of the two routes; an empty answer fails the
// test when that route is asked.
struct AckCase {
    std::string name;
    // The id as the caller holds it, either serialized or bare. Both forms must lead to the same
    // request path and match the same message.
    std::string message_id;
    // What the caller remembers from earlier calls. With unknown the single route is tried first;
    // with list the single route is not asked at all.
    AckRoute route_before;
    std::string single;  // raw answer of .../messages/{id}
    std::string list;    // raw answer of .../messages?limit=20...
    // not_found means the gateway answered and the message is not there, unsupported that it
    // cannot report acks, and failed that this attempt says nothing about either.
    State state;
    std::optional<MessageAck> ack;
    // What the caller should remember for the next call. A failure such as a 500 must leave
    // unknown as it was, or one bad moment would settle the route for good.
    AckRoute route_after;
    std::vector<std::string> asked;  // "single" / "list", in order
    // The default lets a row stop after asked. The value is still compared then, so such a row
    // demands that no status is reported.
    std::optional<int> status = std::nullopt;
    std::string reason = {};  // checked when not empty
};

void PrintTo(const AckCase& c, std::ostream* os) { *os << c.name; }

// As with CheckExists, each row also runs under the fixture's check that nothing was logged.
class Acks : public Delivery, public ::testing::WithParamInterface<AckCase> {};

// Holds the serialized id even for rows that pass the bare "3EB0AB": the call has to build the
// long form from the chat and the id before asking.
constexpr const char* kSinglePath =
    "/api/default/chats/919876543210%40c.us/messages/true_919876543210%40c.us_3EB0AB?downloadMedia=false";
constexpr const char* kListPath = "/api/default/chats/919876543210%40c.us/messages?limit=20&downloadMedia=false";

TEST_P(Acks, AreFoundOnTheRouteThatAnswers) {
    const auto& c = GetParam();
    // Plays both routes of one gateway and chooses the answer by path. A path that is neither of
    // the two falls to the list answer, but fails the test in the check below.
    RawServer server([&](const RecordedRequest& req, const RawServer::Write& write, const std::function<bool()>&) {
        const std::string path = path_of(req);
        const bool single = path == kSinglePath;
        const std::string& answer = single ? c.single : c.list;
        EXPECT_TRUE(single || path == kListPath) << path;
        EXPECT_FALSE(answer.empty()) << "asked " << path;
        // Something is written even when the route should not have been asked. The call then ends
        // at once and the test reports the wrong request, not a time-out.
        write(answer.empty() ? http_answer(599, "Unexpected", "") : answer);
    });
    // A copy, because the call takes the route by reference and may change it, while the row
    // itself is const.
    AckRoute route = c.route_before;
    const auto reply =
        get_message_ack(kChat, c.message_id, route, kKey, "default", server.base() + "/api/", short_timeouts());
    // The casts make a mismatch print as two plain numbers.
    EXPECT_EQ(static_cast<int>(reply.state), static_cast<int>(c.state)) << reply.reason;
    ASSERT_EQ(reply.ack.has_value(), c.ack.has_value());
    if (c.ack) {
        EXPECT_EQ(reply.ack->ack, c.ack->ack);
        EXPECT_EQ(reply.ack->ack_name, c.ack->ack_name);
    }
    // Checked on the variable that was passed in, since the learned route comes back through it
    // and not in the reply.
    EXPECT_EQ(static_cast<int>(route), static_cast<int>(c.route_after));
    EXPECT_EQ(reply.http_status, c.status);
    if (!c.reason.empty()) {
        EXPECT_EQ(reply.reason, c.reason);
    }
    std::vector<std::string> asked;
    for (const auto& r : server.requests()) {
        // Any path but the single one is labelled "list"; a wrong path has already failed the test
        // in the server's handler.
        asked.push_back(path_of(r) == kSinglePath ? "single" : "list");
        EXPECT_EQ(testing::own_headers(r), (std::vector<std::pair<std::string, std::string>>{
                                               {"Accept", "application/json"}, {"X-Api-Key", kKey}}));
    }
    // Compares order and number together, so an unneeded second request fails a row even when the
    // result is right.
    EXPECT_EQ(asked, c.asked);
}

const std::string kSerialized = "true_919876543210@c.us_3EB0AB";

std::string ok(std::string_view body) { return json_answer(200, "OK", body); }

// WAHA's own message form (every engine on current versions, GOWS always).
std::string waha_message(std::string_view id, int ack, std::string_view name) {
    // The "from" number is not the chat's, and _data holds a nested id, "QUOTED1". Both are there
    // to catch a search that looks anywhere but at the message's own id.
    return R"({"id":")" + std::string(id) + R"(","timestamp":1798761600,"from":"919999999999@c.us",)" +
           R"("fromMe":true,"to":"919876543210@c.us","body":"","hasMedia":true,"ack":)" + std::to_string(ack) +
           R"(,"ackName":")" + std::string(name) + R"(","_data":{"id":{"id":"QUOTED1"}}})";
}
// whatsapp-web.js's serialized message, id as an object.
std::string webjs_message(std::string_view id, int ack) {
    // Has no ackName, so the name must be derived from the number: ack 2 has to come out as
    // "DEVICE". The 2000 letters in _data stand in for bulky engine data that the reader has to
    // pass over.
    return R"({"id":{"fromMe":true,"remote":"919876543210@c.us","id":")" + std::string(id) +
           R"(","_serialized":"true_919876543210@c.us_)" + std::string(id) + R"("},"ack":)" + std::to_string(ack) +
           R"(,"hasMedia":true,"_data":{"body":")" + std::string(2000, 'T') + R"("}})";
}
// Baileys' message key.
std::string noweb_message(std::string_view id, int ack) {
    // The chat in the key ends in @s.whatsapp.net, unlike kChat, so the match has to rest on the
    // id alone. There is no ackName here either: 3 must become "READ" and -1 "ERROR".
    return R"({"key":{"remoteJid":"919876543210@s.whatsapp.net","fromMe":true,"id":")" + std::string(id) +
           R"("},"ack":)" + std::to_string(ack) + R"(,"message":{"documentMessage":{}}})";
}

// Sent with status 400. From the list route it must be read as unsupported, not as a passing
// failure, and its message is handed on as the reason.
const std::string kNowebNoStore =
    R"({"statusCode":400,"message":"Enable NOWEB store 'config.noweb.store.enabled=True' and )"
    R"('config.noweb.store.full_sync=True' when starting a new session.","error":"Bad Request"})";
// Unlike kNestNotFound, this 404 proves that the single route exists and answers. It settles the
// route as single, and the list is not asked.
const std::string kMessageNotFound = R"({"message":"Message not found","error":"Not Found","statusCode":404})";

// Rows differ mainly in what the first answer proves. A 404 that does not name the message, or a
// 200 holding a list, sends an unknown route on to the list; a 500 or 401 stops there and leaves
// it unknown. Limits are tested from just outside: 600 nested brackets against 512 levels, and 8
// << 20 = 8388608 letters plus the JSON around them against a bound of 8388608 bytes. The overlong
// ackName is cut to 32 characters, 7 + 25, before ESC is written as \x1B, which gives 35.
INSTANTIATE_TEST_SUITE_P(
    Gateway, Acks,
    ::testing::Values(
        AckCase{"single_route_answers",
                kSerialized,
                AckRoute::unknown,
                ok(waha_message(kSerialized, 2, "DEVICE")),
                "",
                State::found,
                MessageAck{2, "DEVICE"},
                AckRoute::single,
                {"single"}},
        // NOWEB's send answer names only key.id: the path carries the
        // serialized form all the same.
        AckCase{"bare_id_asks_for_its_serialized_form",
                "3EB0AB",
                AckRoute::single,
                ok(waha_message(kSerialized, 3, "READ")),
                "",
                State::found,
                MessageAck{3, "READ"},
                AckRoute::single,
                {"single"}},
        AckCase{"single_route_webjs_shape",
                kSerialized,
                AckRoute::unknown,
                ok(webjs_message("3EB0AB", 2)),
                "",
                State::found,
                MessageAck{2, "DEVICE"},
                AckRoute::single,
                {"single"}},
        AckCase{"single_route_says_the_message_is_not_there",
                kSerialized,
                AckRoute::unknown,
                json_answer(404, "Not Found", kMessageNotFound),
                "",
                State::not_found,
                std::nullopt,
                AckRoute::single,
                {"single"},
                404,
                "Message not found"},
        // Older gateways: no single-message route, the list is asked at once.
        AckCase{"no_single_route_finds_it_in_the_list",
                kSerialized,
                AckRoute::unknown,
                json_answer(404, "Not Found", kNestNotFound),
                ok("[" + webjs_message("3EB0FF", 3) + "," + webjs_message("3EB0AB", 2) + "]"),
                State::found,
                MessageAck{2, "DEVICE"},
                AckRoute::list,
                {"single", "list"}},
        AckCase{"single_route_404_about_something_else_is_no_route",
                kSerialized,
                AckRoute::unknown,
                json_answer(404, "Not Found", R"({"error":"Not Found"})"),
                ok("[" + waha_message(kSerialized, 2, "DEVICE") + "]"),
                State::found,
                MessageAck{2, "DEVICE"},
                AckRoute::list,
                {"single", "list"}},
        AckCase{"single_route_404_without_a_body_is_no_route",
                kSerialized,
                AckRoute::unknown,
                http_answer(404, "Not Found", ""),
                ok("[" + waha_message(kSerialized, 1, "SERVER") + "]"),
                State::found,
                MessageAck{1, "SERVER"},
                AckRoute::list,
                {"single", "list"}},
        AckCase{"single_route_answering_a_list_is_not_that_route",
                kSerialized,
                AckRoute::unknown,
                ok("[]"),
                ok("[" + waha_message(kSerialized, 2, "DEVICE") + "]"),
                State::found,
                MessageAck{2, "DEVICE"},
                AckRoute::list,
                {"single", "list"}},
        AckCase{"list_route_known_is_asked_alone",
                "3EB0AB",
                AckRoute::list,
                "",
                ok("[" + noweb_message("3EB0AA", 3) + "," + noweb_message("3EB0AB", 3) + "]"),
                State::found,
                MessageAck{3, "READ"},
                AckRoute::list,
                {"list"}},
        AckCase{"list_gows_ids_match_a_bare_id",
                "3EB0AB",
                AckRoute::list,
                "",
                ok("[" + waha_message("true_919876543210@c.us_3EB0AB", 4, "PLAYED") + "]"),
                State::found,
                MessageAck{4, "PLAYED"},
                AckRoute::list,
                {"list"}},
        // An id deeper in a message (a quoted message's) names nothing.
        AckCase{"id_inside_engine_data_does_not_match",
                "QUOTED1",
                AckRoute::list,
                "",
                ok("[" + waha_message(kSerialized, 2, "DEVICE") + "]"),
                State::not_found,
                std::nullopt,
                AckRoute::list,
                {"list"}},
        AckCase{"message_not_among_the_last_20",
                kSerialized,
                AckRoute::list,
                "",
                ok("[" + webjs_message("3EB0FF", 3) + "]"),
                State::not_found,
                std::nullopt,
                AckRoute::list,
                {"list"},
                std::nullopt,
                "the message is not among the chat's last 20"},
        AckCase{"error_ack",
                kSerialized,
                AckRoute::list,
                "",
                ok("[" + noweb_message("3EB0AB", -1) + "]"),
                State::found,
                MessageAck{-1, "ERROR"},
                AckRoute::list,
                {"list"}},
        AckCase{"null_ack_is_unknown",
                kSerialized,
                AckRoute::single,
                ok(R"({"id":"true_919876543210@c.us_3EB0AB","ack":null,"ackName":"UNKNOWN"})"),
                "",
                State::found,
                MessageAck{0, "UNKNOWN"},
                AckRoute::single,
                {"single"}},
        AckCase{"ack_name_is_escaped_and_bounded",
                kSerialized,
                AckRoute::single,
                ok(R"({"id":"true_919876543210@c.us_3EB0AB","ack":2,"ackName":"DEV\u001bICE)" + std::string(40, 'E') +
                   R"("})"),
                "",
                State::found,
                MessageAck{2, "DEV\\x1BICE" + std::string(25, 'E')},
                AckRoute::single,
                {"single"}},
        AckCase{"ack_out_of_range_fails",
                kSerialized,
                AckRoute::list,
                "",
                ok("[" + noweb_message("3EB0AB", 7) + "]"),
                State::failed,
                std::nullopt,
                AckRoute::list,
                {"list"},
                std::nullopt,
                "the message's ack 7 is none of -1 to 4"},
        AckCase{"ack_as_text_fails",
                kSerialized,
                AckRoute::single,
                ok(R"({"id":"true_919876543210@c.us_3EB0AB","ack":"2"})"),
                "",
                State::failed,
                std::nullopt,
                AckRoute::single,
                {"single"},
                std::nullopt,
                "the message's ack is not a number"},
        AckCase{"no_ack_fails",
                kSerialized,
                AckRoute::list,
                "",
                ok(R"([{"id":"true_919876543210@c.us_3EB0AB"}])"),
                State::failed,
                std::nullopt,
                AckRoute::list,
                {"list"},
                std::nullopt,
                "the message carries no ack"},
        // Gateways that cannot report acks.
        AckCase{"noweb_without_a_store",
                kSerialized,
                AckRoute::unknown,
                json_answer(400, "Bad Request", kNowebNoStore),
                json_answer(400, "Bad Request", kNowebNoStore),
                State::unsupported,
                std::nullopt,
                AckRoute::list,
                {"single", "list"},
                400,
                "Enable NOWEB store 'config.noweb.store.enabled=True' and 'config.noweb.store.full_sync=True' "
                "when starting a new session."},
        AckCase{"no_route_for_either",
                kSerialized,
                AckRoute::unknown,
                json_answer(404, "Not Found", kNestNotFound),
                json_answer(404, "Not Found", kNestNotFound),
                State::unsupported,
                std::nullopt,
                AckRoute::list,
                {"single", "list"},
                404,
                "Cannot GET /api/x"},
        AckCase{"list_route_not_implemented",
                kSerialized,
                AckRoute::list,
                "",
                json_answer(501, "Not Implemented",
                            R"({"statusCode":501,"message":"The method is not implemented by the engine"})"),
                State::unsupported,
                std::nullopt,
                AckRoute::list,
                {"list"},
                501},
        // Failures that say nothing about the gateway's abilities.
        AckCase{"server_error_is_tried_again_later",
                kSerialized,
                AckRoute::unknown,
                json_answer(500, "Internal Server Error", R"({"statusCode":500,"exception":{"message":"boom"}})"),
                "",
                State::failed,
                std::nullopt,
                AckRoute::unknown,
                {"single"},
                500,
                "boom"},
        AckCase{"refused_key",
                kSerialized,
                AckRoute::unknown,
                json_answer(401, "Unauthorized", R"({"message":"Unauthorized","statusCode":401})"),
                "",
                State::failed,
                std::nullopt,
                AckRoute::unknown,
                {"single"},
                401,
                "Unauthorized"},
        AckCase{"session_not_working",
                kSerialized,
                AckRoute::list,
                "",
                json_answer(422, "Unprocessable Entity", kNotWorking),
                State::failed,
                std::nullopt,
                AckRoute::list,
                {"list"},
                422},
        AckCase{"session_not_running_is_no_word_on_the_route",
                kSerialized,
                AckRoute::list,
                "",
                json_answer(404, "Not Found",
                            R"({"message":"We didn't find a session with name 'default'. Please start it first",)"
                            R"("error":"Not Found","statusCode":404})"),
                State::failed,
                std::nullopt,
                AckRoute::list,
                {"list"},
                404},
        AckCase{"known_single_route_answering_a_page_fails",
                kSerialized,
                AckRoute::single,
                http_answer(200, "OK", "<html>maintenance</html>"),
                "",
                State::failed,
                std::nullopt,
                AckRoute::single,
                {"single"}},
        AckCase{"known_single_route_answering_another_message_fails",
                kSerialized,
                AckRoute::single,
                ok(waha_message("true_919876543210@c.us_3EB0FF", 3, "READ")),
                "",
                State::failed,
                std::nullopt,
                AckRoute::single,
                {"single"},
                std::nullopt,
                "the answer is not the message"},
        AckCase{"list_that_is_an_object_fails",
                kSerialized,
                AckRoute::list,
                "",
                ok(R"({"messages":[]})"),
                State::failed,
                std::nullopt,
                AckRoute::list,
                {"list"},
                std::nullopt,
                "the answer is not a list of messages"},
        AckCase{"list_nested_too_deep_fails",
                kSerialized,
                AckRoute::list,
                "",
                ok(std::string(600, '[') + std::string(600, ']')),
                State::failed,
                std::nullopt,
                AckRoute::list,
                {"list"},
                std::nullopt,
                "the answer is nested deeper than 512 levels"},
        AckCase{"list_over_8_mib_fails",
                kSerialized,
                AckRoute::list,
                "",
                ok("[" + webjs_message("3EB0AB", 2) + ",\"" + std::string(8 << 20, 'x') + "\"]"),
                State::failed,
                std::nullopt,
                AckRoute::list,
                {"list"},
                std::nullopt,
                "Answer too large (more than 8388608 bytes)"}),
    [](const auto& row) { return row.param.name; });

// Covers the failures in which no answer is received: a stopped server, an unsendable key and an
// empty message id. None of them can teach anything about the gateway's routes.
TEST_F(Delivery, AckWithoutAConnectionOrAKeyFailsAndKeepsTheRoute) {
    std::optional<RawServer> gone(std::in_place, std::string());
    const std::string base = gone->base() + "/api/";
    gone.reset();
    AckRoute route = AckRoute::unknown;
    auto reply = get_message_ack(kChat, kSerialized, route, kKey, "default", base, short_timeouts());
    EXPECT_EQ(reply.state, State::failed);
    EXPECT_FALSE(reply.http_status);
    // An unreachable gateway must not be mistaken for one without the single route, or later calls
    // would go to the list for no reason.
    EXPECT_EQ(route, AckRoute::unknown);

    // Would answer a request with an empty list, so a call that wrongly got through would still
    // finish quickly and show up in the final check.
    RawServer server(ok("[]"));
    // The byte 0x7F is the DEL control character, refused in a header just like the line break in
    // the check-exists test. The hex escape ends before the 'k', which is no hex digit.
    reply =
        get_message_ack(kChat, kSerialized, route, "bad\x7Fkey", "default", server.base() + "/api/", short_timeouts());
    EXPECT_EQ(reply.state, State::failed);
    EXPECT_EQ(reply.reason, UNSENDABLE_KEY);
    // An empty id names no message, so the call has to fail before it builds a path from it.
    reply = get_message_ack(kChat, "", route, kKey, "default", server.base() + "/api/", short_timeouts());
    EXPECT_EQ(reply.state, State::failed);
    // Covers both calls above at once: neither the unsendable key nor the empty id may reach the
    // server.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Delivery, AckOnAStalledGatewayEndsWithItsTimeOut) {
    RawServer server([](const RecordedRequest&, const RawServer::Write&, const std::function<bool()>& stopping) {
        while (!stopping()) std::this_thread::sleep_for(10ms);
    });
    Timeouts t;
    // Only the ack limit is shortened. If the call used another field of Timeouts by mistake, the
    // measured time would be likely to show it.
    t.ack = 300ms;
    // With the route already known, the call starts with the list and has no single route to try
    // first, so the time measured is that of one request.
    AckRoute route = AckRoute::list;
    const auto started = std::chrono::steady_clock::now();
    const auto reply = get_message_ack(kChat, kSerialized, route, kKey, "default", server.base() + "/api/", t);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(reply.state, State::failed);
    // At least the full limit must pass, which rules out an early failure, while five seconds
    // leaves slack for a busy machine.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace dorvane::gateway
