/*
 * Sorts send outcomes through classify, which takes a status code, an answer text and whether the
 * session is known to work, and compares the result with a table of expected classes. Separate
 * tests take a class on to its stored name and its readable reason, and pull the message id out of
 * an answer body. All calls pass plain values, so nothing here needs a gateway or a database.
 */
#include "history/failure_class.h"

#include <ostream>

#include <gtest/gtest.h>

namespace dorvane::history {
namespace {

// One table row. The name becomes the suffix of the generated test, so it must be unique and hold
// nothing but letters, digits and underscores.
struct ClassCase {
    const char* name;
    int status;
    const char* text;
    // Decides the class in the 422 pair of the table: false gives not_taken, true gives refused,
    // with the same status and text.
    bool session_working;
    FailureClass expected;
};
// googletest finds this by argument-dependent lookup; without it a failing case would be printed
// as raw bytes of the struct.
void PrintTo(const ClassCase& c, std::ostream* os) { *os << c.name; }

class ClassifyTest : public ::testing::TestWithParam<ClassCase> {};

TEST_P(ClassifyTest, SendResultHasItsClass) {
    const auto& c = GetParam();
    // The text is added to the failure message because many rows share status 500 and the code
    // alone would not tell them apart.
    EXPECT_EQ(classify(c.status, c.text, c.session_working), c.expected) << c.text;
}

constexpr const char* kUrl = " for url: http://127.0.0.1:3000/api/sendFile";

// Status 500 is split by the text: "Connect timed out" means the request never got through and is
// not_taken, while "Read timed out" comes after the body was sent and is may_have_reached. A new
// transport message therefore needs its own row here.
INSTANTIATE_TEST_SUITE_P(
    Table, ClassifyTest,
    ::testing::Values(
        ClassCase{"Created", 201, R"({"id":"x"})", false, FailureClass::none},
        ClassCase{"Ok", 200, "", false, FailureClass::none},
        ClassCase{"ConnectionRefused", 500,
                  "Error sending media: Connection error: Failed to connect to 127.0.0.1 port 9 after 0 ms: "
                  "Couldn't connect to server for url: http://127.0.0.1:9/api/sendFile",
                  false, FailureClass::not_taken},
        ClassCase{"NameNotResolved", 500,
                  "Error sending media: Connection error: Could not resolve host: gateway.invalid for url: x", false,
                  FailureClass::not_taken},
        ClassCase{"ConnectTimeout", 500, "Error sending media: Connect timed out: Connection timed out after 30001 ms",
                  false, FailureClass::not_taken},
        ClassCase{"InvalidUrl", 500, "Error sending media: Invalid URL: no scheme", false, FailureClass::not_taken},
        ClassCase{"TlsHandshake", 500, "Error sending media: SSL error: certificate verify failed", false,
                  FailureClass::not_taken},
        ClassCase{"Unauthorized", 401, "Error sending media: 401 Client Error: Unauthorized", false,
                  FailureClass::not_taken},
        ClassCase{"Forbidden", 403, "Error sending media: 403 Client Error: Forbidden", false, FailureClass::not_taken},
        ClassCase{"SessionMissing", 404, "Error sending media: 404 Client Error: Not Found", false,
                  FailureClass::not_taken},
        ClassCase{"SessionNotWorking", 422, "Error sending media: 422 Client Error: Unprocessable Entity", false,
                  FailureClass::not_taken},
        ClassCase{"RefusedWhileWorking", 422, "Error sending media: 422 Client Error: Unprocessable Entity", true,
                  FailureClass::refused},
        ClassCase{"ReadTimeoutAfterBody", 500, "Error sending media: Read timed out (no data for 30 s) for url: x",
                  false, FailureClass::may_have_reached},
        ClassCase{"ConnectionAborted", 500, "Error sending media: Connection aborted: Empty reply from server", false,
                  FailureClass::may_have_reached},
        ClassCase{"ServerError500", 500, "Error sending media: 500 Server Error: Internal Server Error", false,
                  FailureClass::may_have_reached},
        ClassCase{"BadGateway", 502, "Error sending media: 502 Server Error: Bad Gateway", false,
                  FailureClass::may_have_reached},
        ClassCase{"InvalidNumber", 400, "Invalid phone number format.", false, FailureClass::refused},
        ClassCase{"NoDocument", 400, "Media path is required. Text-only is disabled.", false, FailureClass::refused},
        ClassCase{"BadRequest", 400, "Error sending media: 400 Client Error: Bad Request", false,
                  FailureClass::refused},
        ClassCase{"TooLarge", 413, "Error sending media: 413 Client Error: Payload Too Large", false,
                  FailureClass::refused}),
    [](const ::testing::TestParamInfo<ClassCase>& p) { return std::string(p.param.name); });

TEST(FailureClass, NamesRoundTrip) {
    // The list is written by hand, so a new class has to be added here to be covered.
    for (FailureClass f :
         {FailureClass::none, FailureClass::not_taken, FailureClass::may_have_reached, FailureClass::refused})
        EXPECT_EQ(failure_from_name(failure_name(f)), f);
}

TEST(FailureClass, ReasonsSayWhetherTheCustomerMayHaveIt) {
    EXPECT_EQ(failure_reason(FailureClass::none, 201, ""), "");
    // With the same class and an empty text, the status picks the wording: 401 blames the key, 422
    // the session.
    EXPECT_EQ(failure_reason(FailureClass::not_taken, 401, ""), "API key refused");
    EXPECT_EQ(failure_reason(FailureClass::not_taken, 422, ""), "Session not working");
    EXPECT_EQ(failure_reason(FailureClass::not_taken, 500, "Error sending media: Connection error: x"),
              "No connection to the gateway");
    EXPECT_EQ(failure_reason(FailureClass::may_have_reached, 500, "Error sending media: Read timed out x"),
              "Timed out after sending (may have been delivered)");
    // The status is put into the sentence, so 502 must show up as "Gateway error 502".
    EXPECT_EQ(failure_reason(FailureClass::may_have_reached, 502, "Error sending media: 502 Server Error"),
              "Gateway error 502 (may have been delivered)");
    EXPECT_EQ(failure_reason(FailureClass::refused, 400, "Invalid phone number format."), "Invalid number");
}

TEST(MessageId, TakenFromTheAnswer) {
    EXPECT_EQ(message_id_from_answer(R"({"id":"abc"})"), "abc");
    EXPECT_EQ(message_id_from_answer(
                  R"({"id":{"fromMe":true,"remote":"91@c.us","id":"3EB0","_serialized":"true_91@c.us_3EB0"}})"),
              "true_91@c.us_3EB0");
    // Without a serialized form the inner id is used instead.
    EXPECT_EQ(message_id_from_answer(R"({"id":{"id":"3EB0"}})"), "3EB0");
    EXPECT_EQ(message_id_from_answer(R"({"id":{"fromMe":true,"remote":"91@c.u)"), "");  // cut at 500 characters
    EXPECT_EQ(message_id_from_answer(R"({"status":"ok"})"), "");
    EXPECT_EQ(message_id_from_answer("not json"), "");
    // An id that is neither a string nor an object counts as absent; the number is not turned into
    // text.
    EXPECT_EQ(message_id_from_answer(R"({"id":42})"), "");
}

}  // namespace
}  // namespace dorvane::history
