/*
 * Runs the calls that send a document or manage a session against small loopback servers inside
 * the test process, and checks what went out on the wire, what came back to the caller and what
 * was logged. A test starts a server with a canned raw answer or a handler, builds the base URL
 * from its address, makes the blocking call and then looks at the result, the recorded requests
 * and the captured lines. Tables of named rows feed the parameterized tests. Where the peer or the
 * file must act in the middle of a transfer, a second thread does that and is joined before the
 * result is checked.
 */
#include "gateway/whatsapp_api.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/log.h"
#include "log_capture.h"
#include "raw_server.h"
#include "slow_receiver.h"
#include "test_support.h"
#include "util/image.h"

namespace dorvane::gateway {}  // namespace dorvane::gateway

namespace dorvane {
// Compares kind, status, reason, answer and message_id. The time in no_answer_within takes no
// part, so a test that cares about it has to check it by itself. The operator stands in the
// namespace of SendOutcome because EXPECT_EQ finds it there by argument-dependent lookup.
bool operator==(const SendOutcome& a, const SendOutcome& b) {
    return a.kind == b.kind && a.status == b.status && a.reason == b.reason && a.answer == b.answer &&
           a.message_id == b.message_id;
}
// GoogleTest calls this by argument-dependent lookup when a comparison fails. An absent status
// prints as "-", which keeps it apart from a status of 0.
void PrintTo(const SendOutcome& o, std::ostream* os) {
    *os << "(" << kind_name(o.kind) << ", " << (o.status ? std::to_string(*o.status) : "-") << ", \"" << o.reason
        << "\", \"" << o.answer << "\", id \"" << o.message_id << "\")";
}
}  // namespace dorvane

namespace dorvane::gateway {

namespace {

using namespace std::chrono_literals;
using testing::http_answer;
using testing::RawServer;
using testing::RecordedRequest;
using Lines = std::vector<std::pair<std::string, std::string>>;

// Long and unusual enough that finding it in a log line can only mean the key itself was logged.
// The header lists below expect the same text on the wire.
constexpr const char* kKey = "key-1f9c-very-secret";

// Short time-outs, passed to every call.
const Timeouts kShort{3s, 3s, 3s, 3s, 3s, 3s};

// Captures the log for each test.
class GatewayTest : public ::testing::Test {
protected:
    // "LEVEL message" per record.
    std::vector<std::string> lines() const { return logs_.lines(); }
    // Looks for the key as a substring, so a line that embeds it in a URL or a header is caught
    // too. The expectation is not fatal: each offending line is reported, not just the first.
    void expect_key_never_logged() const {
        for (const auto& line : lines()) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
    }

    // GoogleTest builds a new fixture for each test and each table row, so a test starts with no
    // lines from another. A test that makes several calls clears the capture itself when it wants
    // to count the lines of one call.
    testing::LogCapture logs_;
};

// ---- the requests on the wire ----------------------------------------------

struct WireCase {
    // Becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores and must be unique within its table.
    std::string name;
    // Makes one call and drops its result, since this table is about the request alone. The test
    // expects exactly one request per row.
    std::function<void(const std::string& base)> call;  // base ends in "/api/"
    // The whole first line with method, target and protocol version. The test also reads the
    // method from it to decide which Content-Length to expect.
    std::string request_line;
    // Compared as a vector of string pairs, so the order of the headers and the case of their
    // names count: "accept" and "Accept" are different here.
    Lines headers;  // besides Host, User-Agent and Content-Length
    std::string body;
};

// Without this GoogleTest would print the row as a dump of its bytes. The other row types have the
// same kind of function for the same reason.
void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

class Wire : public GatewayTest, public ::testing::WithParamInterface<WireCase> {};

// Checks one request byte for byte: a change in header order, JSON member order or escaping fails
// the row even where the receiver would read the same meaning.
TEST_P(Wire, RequestGoesOutAsGiven) {
    const auto& c = GetParam();
    // The answer is a success with an empty JSON object, enough for each call to finish; what the
    // call makes of it is checked by other tests.
    RawServer server(http_answer(201, "Created", "{}", {{"Content-Type", "application/json"}}));
    c.call(server.base() + "/api/");
    const auto seen = server.requests();
    // Fatal on purpose, because the lines below index the first request and would read past the
    // end if none had arrived.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].request_line, c.request_line);
    EXPECT_EQ(testing::own_headers(seen[0]), c.headers);
    EXPECT_EQ(seen[0].body, c.body);
    // A POST must announce its length even when it has no body: start_session expects "0". A GET
    // must not send the header at all, which shows up here as an empty string.
    EXPECT_EQ(seen[0].header("Content-Length"),
              c.request_line.starts_with("POST") ? std::to_string(c.body.size()) : std::string());
}

// Headers of a document send. The lower-case "accept" and the order, with the key between the
// other two, are part of what is compared.
const Lines kSendHeaders = {{"accept", "application/json"}, {"X-Api-Key", kKey}, {"Content-Type", "application/json"}};
// Used for the GET calls that want JSON, and also for the start and restart rows: these are POSTs,
// but with no body they carry no Content-Type.
const Lines kJsonGet = {{"Accept", "application/json"}, {"X-Api-Key", kKey}};
// Headers of the POSTs that do have a JSON body besides the document send, namely logout and
// create. No Accept header is expected with them.
const Lines kJsonPost = {{"Content-Type", "application/json"}, {"X-Api-Key", kKey}};

INSTANTIATE_TEST_SUITE_P(
    Gateway, Wire,
    ::testing::Values(
        WireCase{"send_file",
                 [](const std::string& base) {
                     // Passes the document as a ready data URL. The plus sign, the space and the
                     // hyphen of the number must be gone from the chat id.
                     send_whatsapp_message("+91 98765-43210", "Dear \xE2\x82\xB9 customer",
                                           "data:application/pdf;base64,JVBERi0xLjQ=", "invoice.pdf", kKey, "default",
                                           base, kShort);
                 },
                 "POST /api/sendFile HTTP/1.1", kSendHeaders,
                 R"({"chatId":"919876543210@c.us","file":{"mimetype":"application/pdf","filename":"invoice.pdf",)"
                 R"("url":"data:application/pdf;base64,JVBERi0xLjQ="},"caption":"Dear \u20b9 customer",)"
                 R"("session":"default"})"},
        WireCase{"send_file_from_a_file_goes_out_alike",
                 [](const std::string& base) {
                     // The directory belongs to this lambda, so the file exists until the send has
                     // returned; the upload may still read from it while the call runs.
                     testing::TempDir dir;
                     // These eight bytes encode to JVBERi0xLjQ=, the payload of the row above, so
                     // both ways of passing a document can be held to the same expected body.
                     testing::write_file(dir / "invoice.pdf", "%PDF-1.4");
                     auto media = util::FileDataUrl::open(dir / "invoice.pdf");
                     // Takes the opened file instead of a string. The media type in the data URL
                     // is not given here and has to come from the opened file.
                     send_whatsapp_message("+91 98765-43210", "Dear \xE2\x82\xB9 customer", *media, "invoice.pdf", kKey,
                                           "default", base, kShort);
                 },
                 "POST /api/sendFile HTTP/1.1", kSendHeaders,
                 R"({"chatId":"919876543210@c.us","file":{"mimetype":"application/pdf","filename":"invoice.pdf",)"
                 R"("url":"data:application/pdf;base64,JVBERi0xLjQ="},"caption":"Dear \u20b9 customer",)"
                 R"("session":"default"})"},
        WireCase{"send_file_names_an_unnamed_document_and_keeps_a_blank_caption",
                 [](const std::string& base) {
                     // The empty file name is replaced by "document.pdf", while the caption of one
                     // space goes out as it is. The "mimetype" member stays application/pdf
                     // although the data URL names another type.
                     send_whatsapp_message("9876543210", " ", "data:application/octet-stream;base64,", "", kKey, "s1",
                                           base, kShort);
                 },
                 "POST /api/sendFile HTTP/1.1", kSendHeaders,
                 R"({"chatId":"919876543210@c.us","file":{"mimetype":"application/pdf","filename":"document.pdf",)"
                 R"("url":"data:application/octet-stream;base64,"},"caption":" ","session":"s1"})"},
        WireCase{"send_file_escapes_a_media_text_that_needs_it",
                 [](const std::string& base) {
                     send_whatsapp_message("9876543210", "c", "data:x;base64,\"A\\", "a.pdf", kKey, "s", base, kShort);
                 },
                 "POST /api/sendFile HTTP/1.1", kSendHeaders,
                 R"({"chatId":"919876543210@c.us","file":{"mimetype":"application/pdf","filename":"a.pdf",)"
                 R"("url":"data:x;base64,\"A\\"},"caption":"c","session":"s"})"},
        WireCase{"get_status", [](const std::string& base) { get_status(kKey, "default", base, kShort); },
                 "GET /api/sessions/default HTTP/1.1", kJsonGet, ""},
        WireCase{"get_status_glues_the_path_to_a_base_without_slash",
                 [](const std::string& base) { get_status(kKey, "default", base.substr(0, base.size() - 1), kShort); },
                 "GET /apisessions/default HTTP/1.1", kJsonGet, ""},
        WireCase{"get_qr_starts_with_the_session_name",
                 [](const std::string& base) { get_qr(kKey, "my shop", base, kShort); },
                 "GET /api/my%20shop/auth/qr?format=image HTTP/1.1",
                 {{"Accept", "image/png"}, {"X-Api-Key", kKey}},
                 ""},
        WireCase{"logout", [](const std::string& base) { logout(kKey, "default", base, kShort); },
                 "POST /api/sessions/logout HTTP/1.1", kJsonPost, R"({"name":"default"})"},
        // A session the gateway has starts with the configuration it keeps:
        // nothing in the request could overwrite it.
        WireCase{"start_session", [](const std::string& base) { start_session(kKey, "default", base, kShort); },
                 "POST /api/sessions/default/start HTTP/1.1", kJsonGet, ""},
        WireCase{"create_session", [](const std::string& base) { create_session(kKey, "default", base, kShort); },
                 "POST /api/sessions HTTP/1.1", kJsonPost, R"({"name":"default","start":true})"},
        WireCase{"restart_session", [](const std::string& base) { restart_session(kKey, "default", base, kShort); },
                 "POST /api/sessions/default/restart HTTP/1.1", kJsonGet, ""}),
    [](const auto& row) { return row.param.name; });

// ---- document sending -------------------------------------------------------

using Kind = SendOutcome::Kind;

// One send: what goes in, what the gateway answers, and the outcome, log and number of requests
// that must follow.
struct SendCase {
    std::string name;
    // Absent and malformed numbers are separate inputs, though both rows expect the same text.
    std::optional<std::string> phone;
    // Absent or empty means that there is no document; the rows cover both forms.
    std::optional<std::string> media;
    std::string answer;    // raw answer of the gateway
    // Mostly "/api/". One row leaves out the last slash, and the glued path then meets a 404.
    std::string api_path;  // appended to the server's address to form the base URL
    Kind kind;
    // Empty when no HTTP answer stands behind the outcome, as for a send stopped by a local check.
    std::optional<int> status;
    std::string text;  // the answer of a send, the reason otherwise; "{url}" stands for the request's URL
    // The complete list of expected lines, so an empty list means that nothing may be logged. Only
    // the accepted sends have a line: failures reach the caller through the outcome alone.
    std::vector<std::string> log;
    // 0 for the rows whose input is turned down before a connection is made, 1 for the others. A
    // second attempt after a failure would show up as 2.
    std::size_t requests;
    // Has a default so that rows whose answer holds no id can leave it out; they then expect an
    // empty id.
    std::string message_id = {};
};

void PrintTo(const SendCase& c, std::ostream* os) { *os << c.name; }

class Send : public GatewayTest, public ::testing::WithParamInterface<SendCase> {};

// Puts the URL in place of the first "{url}" and leaves a text without it unchanged. The port is
// known only once the server runs, so a table row cannot spell the address out.
std::string fill(std::string text, const std::string& url) {
    const auto at = text.find("{url}");
    // 5 is the length of the placeholder "{url}".
    if (at != std::string::npos) text.replace(at, 5, url);
    return text;
}

// Runs one row through a real exchange. The server is started even for the rows that expect no
// request, since only a listening server can show that none arrived.
TEST_P(Send, GivesTheOutcome) {
    const auto& c = GetParam();
    RawServer server(c.answer);
    const std::string base = server.base() + c.api_path;
    // The caption, file name and session are the same for each row; number, document, base and
    // answer are what vary.
    const auto result = send_whatsapp_message(c.phone, "caption", c.media, "a.pdf", kKey, "default", base, kShort);
    EXPECT_EQ(kind_name(result.kind), kind_name(c.kind));
    EXPECT_EQ(result.status, c.status);
    // An accepted send is judged by its answer text and any other outcome by its reason, so one
    // table column serves both.
    EXPECT_EQ(result.ok() ? result.answer : result.reason, fill(c.text, base + "sendFile"));
    EXPECT_EQ(result.message_id, c.message_id);
    EXPECT_EQ(lines(), c.log);
    // The call has returned by now, so the count covers everything it sent.
    EXPECT_EQ(server.requests().size(), c.requests);
    expect_key_never_logged();
}

const std::string kDoc = "data:application/pdf;base64,JVBERi0=";
// Longer than the 500 characters an accepted answer is cut to, and not JSON. The refusal that
// carries it must give the status line's phrase and nothing of this body.
const std::string kLong(1200, 'x');
// Joins n copies of the text; zero or less gives an empty string. With a character of two bytes it
// makes texts whose length in characters and in bytes differ.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// WAHA's answers, engine by engine and failure by failure.
const std::string kNoweb =
    R"({"key":{"remoteJid":"919876543210@s.whatsapp.net","fromMe":true,"id":"3EB0C431D8F5A2B7E9A1"},)"
    R"("message":{"documentMessage":{}},"messageTimestamp":"1735689600","status":"PENDING"})";
// Here "id" is an object that holds both a short "id" and a longer "_serialized". The row expects
// the longer one as the message id.
const std::string kWebjs =
    R"({"id":{"fromMe":true,"remote":"919876543210@c.us","id":"3EB0AB","_serialized":"true_919876543210@c.us_3EB0AB"},)"
    R"("ack":0,"hasMedia":true})";
// Here "id" is the text itself, with no object around it.
const std::string kGows = R"({"id":"true_919876543210@c.us_3EB0CD","_data":{}})";
// A 422 that is about the gateway's edition and not about the session, so the row expects refused.
// The reason comes from "message", which goes before "error".
const std::string kPlusOnly =
    R"({"statusCode":422,"message":"The feature is available only in Plus version. Check this out: )"
    R"(https://waha.devlike.pro/","error":"Unprocessable Entity"})";
// Also a 422, but one that reports a session in the wrong state; the row expects not_taken.
// Together with the constant above it shows that the status code alone does not settle the kind.
const std::string kNotWorking =
    R"({"error":"Session status is not as expected. Try again later or restart the session",)"
    R"("session":"default","status":"STARTING","expected":["WORKING"]})";
// The text stops inside the "body" string, so it does not parse as JSON. The row still expects
// "request entity too large" as the reason, so the message has to be found in an answer that is
// cut short, and one level down under "exception".
const std::string kTooLarge = R"({"statusCode":500,"timestamp":"2027-01-01T10:00:00.000Z","exception":{"message":)"
                              R"("request entity too large","name":"PayloadTooLargeError"},"request":{"body":")" +
                              std::string(4000, 'A');  // the echoed request, cut

// The kinds by answer: 200 and 201 are sent; 401, 404 and the 422 about the session's state are
// not_taken; 304, 403 and the other 422 answers are refused; 500 and 502 are may_have_reached. The
// first row has a bad number and no document and must name the number, which fixes the order of
// the two checks. In the long answer 600 two-byte characters are cut to 500, that is 1000 bytes; a
// cut at 500 bytes would leave 250 characters.
INSTANTIATE_TEST_SUITE_P(
    Gateway, Send,
    ::testing::Values(SendCase{"invalid_number_without_document_names_the_number",
                               "12345",
                               std::nullopt,
                               "",
                               "/api/",
                               Kind::not_sent_locally,
                               std::nullopt,
                               "Invalid phone number format.",
                               {},
                               0},
                      SendCase{"missing_document",
                               "9876543210",
                               std::string(),
                               "",
                               "/api/",
                               Kind::not_sent_locally,
                               std::nullopt,
                               "Media path is required. Text-only is disabled.",
                               {},
                               0},
                      SendCase{"absent_number",
                               std::nullopt,
                               kDoc,
                               "",
                               "/api/",
                               Kind::not_sent_locally,
                               std::nullopt,
                               "Invalid phone number format.",
                               {},
                               0},
                      SendCase{"accepted_gows",
                               "9876543210",
                               kDoc,
                               http_answer(201, "Created", kGows),
                               "/api/",
                               Kind::sent,
                               201,
                               kGows,
                               {"INFO Media send response: 201 - " + kGows},
                               1,
                               "true_919876543210@c.us_3EB0CD"},
                      SendCase{"accepted_noweb",
                               "9876543210",
                               kDoc,
                               http_answer(201, "Created", kNoweb),
                               "/api/",
                               Kind::sent,
                               201,
                               kNoweb,
                               {"INFO Media send response: 201 - " + kNoweb},
                               1,
                               "3EB0C431D8F5A2B7E9A1"},
                      SendCase{"accepted_webjs",
                               "9876543210",
                               kDoc,
                               http_answer(201, "Created", kWebjs),
                               "/api/",
                               Kind::sent,
                               201,
                               kWebjs,
                               {"INFO Media send response: 201 - " + kWebjs},
                               1,
                               "true_919876543210@c.us_3EB0AB"},
                      SendCase{"long_answer_is_cut_at_500_characters_not_bytes",
                               "9876543210",
                               kDoc,
                               http_answer(200, "OK", repeat("\xC3\xA9", 600)),
                               "/api/",
                               Kind::sent,
                               200,
                               repeat("\xC3\xA9", 500),
                               {"INFO Media send response: 200 - " + repeat("\xC3\xA9", 500)},
                               1},
                      SendCase{"redirect_that_is_not_followed_is_no_send",
                               "9876543210",
                               kDoc,
                               http_answer(304, "Not Modified", ""),
                               "/api/",
                               Kind::refused,
                               304,
                               "Not Modified",
                               {},
                               1},
                      SendCase{"refusal_without_a_reason_gives_the_status_line",
                               "9876543210",
                               kDoc,
                               http_answer(422, "Unprocessable Entity", kLong),
                               "/api/",
                               Kind::refused,
                               422,
                               "Unprocessable Entity",
                               {},
                               1},
                      SendCase{
                          "plus_only_refusal_is_a_refusal",
                          "9876543210",
                          kDoc,
                          http_answer(422, "Unprocessable Entity", kPlusOnly),
                          "/api/",
                          Kind::refused,
                          422,
                          "The feature is available only in Plus version. Check this out: https://waha.devlike.pro/",
                          {},
                          1},
                      SendCase{"session_not_working_is_not_taken",
                               "9876543210",
                               kDoc,
                               http_answer(422, "Unprocessable Entity", kNotWorking),
                               "/api/",
                               Kind::not_taken,
                               422,
                               "Session status is not as expected. Try again later or restart the session",
                               {},
                               1},
                      SendCase{"key_refused_is_not_taken",
                               "9876543210",
                               kDoc,
                               http_answer(401, "Unauthorized", R"({"message":"Unauthorized","statusCode":401})"),
                               "/api/",
                               Kind::not_taken,
                               401,
                               "Unauthorized",
                               {},
                               1},
                      SendCase{"forbidden_is_a_refusal",
                               "9876543210",
                               kDoc,
                               http_answer(403, "Forbidden", "{}"),
                               "/api/",
                               Kind::refused,
                               403,
                               "Forbidden",
                               {},
                               1},
                      SendCase{"server_error_after_the_body_may_have_reached",
                               "9876543210",
                               kDoc,
                               http_answer(500, "Internal Server Error", kTooLarge),
                               "/api/",
                               Kind::may_have_reached,
                               500,
                               "request entity too large",
                               {},
                               1},
                      SendCase{"bad_gateway_without_a_reason",
                               "9876543210",
                               kDoc,
                               http_answer(502, "Bad Gateway", "<html>"),
                               "/api/",
                               Kind::may_have_reached,
                               502,
                               "Bad Gateway",
                               {},
                               1},
                      SendCase{"base_without_final_slash_glues_the_path",
                               "9876543210",
                               kDoc,
                               http_answer(404, "Not Found", "{}"),
                               "/api",
                               Kind::not_taken,
                               404,
                               "Not Found",
                               {},
                               1}),
    [](const auto& row) { return row.param.name; });

// The id is looked up by shape: a text "id", an object "id", then "key" with an "id" inside.
// Anything else, such as a cut answer, gives an empty string and no error.
TEST(MessageId, IsReadFromEveryEnginesShape) {
    EXPECT_EQ(message_id_of(R"({"id":"abc"})"), "abc");
    // With both forms present "_serialized" wins over the inner "id".
    EXPECT_EQ(message_id_of(R"({"id":{"fromMe":true,"id":"3EB0","_serialized":"true_91@c.us_3EB0"}})"),
              "true_91@c.us_3EB0");
    // Without "_serialized" the inner "id" is the fallback.
    EXPECT_EQ(message_id_of(R"({"id":{"id":"3EB0"}})"), "3EB0");
    EXPECT_EQ(message_id_of(R"({"key":{"remoteJid":"91@s.whatsapp.net","fromMe":true,"id":"3EB0"}})"), "3EB0");
    EXPECT_EQ(message_id_of(R"({"id":{"fromMe":true,"remote":"91@c.u)"), "");  // cut
    EXPECT_EQ(message_id_of(R"({"status":"ok"})"), "");
    EXPECT_EQ(message_id_of("not json"), "");
    // Both members are there but of the wrong type, a number and a plain text. Neither may be
    // converted or looked into, so the result is empty.
    EXPECT_EQ(message_id_of(R"({"id":42,"key":"x"})"), "");
}

// ---- the document made while it is sent ------------------------------------

// Random bytes that are no multiple of three long, spanning many reads.
std::string document_bytes(std::size_t size) {
    // Sized once here and filled in place below, so the string may hold zero bytes like any other.
    std::string bytes(size, '\0');
    // Seeded with the size, so the same size gives the same bytes in each run and a failure can be
    // repeated.
    std::mt19937_64 gen(size);
    // Each step keeps the low eight bits of a 64-bit random number, so all byte values can occur,
    // not just printable ones.
    for (auto& b : bytes) b = static_cast<char>(gen());
    return bytes;
}

// Sends the same document twice from its file and once as a ready data URL, and holds all three
// requests to one expected body. The encoder that works while sending must agree with the one that
// encodes in one go.
TEST_F(GatewayTest, ADocumentFromItsFileGoesOutAsItsDataUrlWould) {
    testing::TempDir dir;
    const auto pdf = dir / "big.pdf";
    // 3145730 bytes, which is 1048576 groups of three and 2 bytes over. The encoded form thus ends
    // with a single "=", and the encoder has to carry leftover bytes correctly from one read to
    // the next.
    const std::string bytes = document_bytes((3 << 20) + 2);
    testing::write_file(pdf, bytes);
    RawServer server(http_answer(201, "Created", "{}"));
    const std::string base = server.base() + "/api/";

    auto media = util::FileDataUrl::open(pdf);
    // Fatal, because the media is dereferenced below.
    ASSERT_TRUE(media.ok());
    for (int i = 0; i < 2; ++i)  // a second send reads the file again
        EXPECT_EQ(send_whatsapp_message("9876543210", "c\"q", *media, "big.pdf", kKey, "s", base, kShort).status, 201);
    // The reference text, made by encoding all the bytes at once. It serves as the third send's
    // input and as part of the expected body.
    const std::string url = "data:application/pdf;base64," + base64::encode(bytes);
    EXPECT_EQ(send_whatsapp_message("9876543210", "c\"q", url, "big.pdf", kKey, "s", base, kShort).status, 201);

    const auto seen = server.requests();
    // Three sends, three requests. The check is fatal so that the loop below cannot pass for want
    // of requests.
    ASSERT_EQ(seen.size(), 3u);
    const std::string expected = R"({"chatId":"919876543210@c.us","file":{"mimetype":"application/pdf",)"
                                 R"("filename":"big.pdf","url":")" +
                                 url + R"("},"caption":"c\"q","session":"s"})";
    for (const auto& request : seen) {
        // The length has to be announced before the file is read to its end, so it must be
        // computed from the file's size and still match the body to the byte.
        EXPECT_EQ(request.header("Content-Length"), std::to_string(expected.size()));
        // EXPECT_TRUE on the comparison, not EXPECT_EQ, so that a mismatch does not print two
        // bodies of more than 4 MiB each.
        EXPECT_TRUE(request.body == expected);
    }
}

// One way of changing the file behind an upload that is under way.
struct ChangeCase {
    std::string name;
    // Runs on the helper thread while the sender is busy, so it must work through the path alone
    // and touch none of the test's other objects.
    std::function<void(const std::filesystem::path&)> change;
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class DocumentChange : public GatewayTest, public ::testing::WithParamInterface<ChangeCase> {};

// The receiver holds the upload after its first bytes while the file changes
// under the sender; the sender then stops short of the announced length.
TEST_P(DocumentChange, EndsTheExchangeWithItsOwnText) {
    testing::TempDir dir;
    const auto pdf = dir / "INV-9.pdf";
    // 12 MiB, or 16 MiB once encoded, so that a good part of the file is still to be sent when the
    // receiver stops taking data.
    testing::write_file(pdf, document_bytes(12 << 20));
    testing::SlowReceiver receiver;
    // Opened before the change, so the media stands for the file as it was at this point.
    auto media = util::FileDataUrl::open(pdf);
    ASSERT_TRUE(media.ok());

    // The send blocks this thread until the exchange is over, so the change has to come from
    // another one. The order is fixed by the receiver: wait until the upload has begun, change the
    // file, then let the upload go on.
    std::thread change([&] {
        // If no upload begins within 10 s, the file is left as it is and the expectations below
        // report the failure.
        if (!receiver.wait_started(10s)) return;
        GetParam().change(pdf);
        // Comes after the change. Released earlier, the sender could finish reading the old file
        // and nothing would be noticed.
        receiver.go();
    });
    const auto result =
        send_whatsapp_message("9876543210", "c", *media, "INV-9.pdf", kKey, "s", receiver.base() + "/api/", kShort);
    // Joined before the expectations, since the thread uses the receiver and the path by
    // reference. Destroying a thread that is still joinable would end the program.
    change.join();
    // Compares the whole outcome, so a status or an answer beside this text would fail too. The
    // local cause has to win over the broken exchange that it leads to.
    EXPECT_EQ(result, SendOutcome::local("Document changed while sending: " + pdf.string()));
    // The body was left incomplete, so the gateway cannot take it for a whole document.
    EXPECT_LT(receiver.received(), receiver.announced());
    EXPECT_TRUE(lines().empty());
}

// Two rows change the size: one cuts 12 MiB down to 1 MiB, the other adds four bytes. One removes
// the name from the directory, and the last keeps the size and changes only contents and
// modification time. A check of the size alone would miss that last row.
INSTANTIATE_TEST_SUITE_P(
    Gateway, DocumentChange,
    ::testing::Values(ChangeCase{"truncated", [](const auto& p) { std::filesystem::resize_file(p, 1 << 20); }},
                      ChangeCase{"grown",
                                 [](const auto& p) { std::ofstream(p, std::ios::binary | std::ios::app) << "more"; }},
                      ChangeCase{"removed", [](const auto& p) { std::filesystem::remove(p); }},
                      ChangeCase{"rewritten_in_place",
                                 [](const auto& p) {
                                     std::this_thread::sleep_for(20ms);  // a modification time of its own
                                     // Opened for reading and writing, which does not truncate:
                                     // the first four bytes are overwritten and the length stays
                                     // at 12 MiB.
                                     std::fstream(p, std::ios::binary | std::ios::in | std::ios::out) << "%PDF";
                                 }}),
    [](const auto& row) { return row.param.name; });

// Two ways to have no connection: an address where nobody listens any more, and a base that gives
// no usable URL. Both must tell the caller that the document was not taken.
TEST_F(GatewayTest, SendWithoutAConnectionIsNotTakenAndHasNoStatus) {
    // The server is there just to obtain a port. Held in an optional, it can be shut down in the
    // middle of the test; std::in_place builds it there without a move.
    std::optional<RawServer> gone(std::in_place, std::string());
    const std::string base = gone->base() + "/api/";
    // Frees the port after the address has been read. From here on the address is well formed but
    // has no listener.
    gone.reset();
    auto result = send_whatsapp_message("9876543210", "c", kDoc, "a.pdf", kKey, "default", base, kShort);
    EXPECT_EQ(result.kind, Kind::not_taken);
    EXPECT_EQ(result.status, std::nullopt);
    EXPECT_THAT(result.reason, ::testing::StartsWith("Connection error: "));

    // With an empty base the path "sendFile" is the whole URL. It has no scheme, so the call fails
    // before any connection, and the text names the URL as it was put together.
    result = send_whatsapp_message("9876543210", "c", kDoc, "a.pdf", kKey, "default", "", kShort);
    EXPECT_EQ(result.kind, Kind::not_taken);
    EXPECT_EQ(result.reason, "Invalid URL 'sendFile': No scheme supplied");
    EXPECT_TRUE(lines().empty());
}

// A gateway that reads the whole body and then breaks the connection, or
// one that breaks it half-way through the body.
TEST_F(GatewayTest, ABrokenConnectionMayHaveReachedOnlyAfterTheWholeBody) {
    // 4 MiB of base64 text, far more than the 16384 bytes at most that the second peer takes, so
    // that peer closes long before the whole body could have been read.
    const std::string big = "data:application/pdf;base64," + std::string(4 << 20, 'A');
    // The handler gets a complete request and returns without writing, so the sender has delivered
    // the whole body and then sees the connection end with no answer.
    RawServer after_body(
        [](const RecordedRequest&, const RawServer::Write&, const std::function<bool()>&) { /* closes */ });
    auto result =
        send_whatsapp_message("9876543210", "c", big, "a.pdf", kKey, "s", after_body.base() + "/api/", kShort);
    // The whole body was delivered and the gateway may have passed it on, so the caller must not
    // take this for a document that was not sent.
    EXPECT_EQ(result.kind, Kind::may_have_reached) << result.reason;
    EXPECT_EQ(result.status, std::nullopt);
    // This time stands for a wait that ran out. Here the connection was broken, so it has to stay
    // empty.
    EXPECT_FALSE(result.no_answer_within.has_value());

    // Reads the head and a little of the body, then closes with the rest unread.
    const testing::LoopbackListener half_way = testing::listen_on_loopback(1);
    // Accepting and sending must happen at the same time, and the send blocks this thread, so the
    // peer runs on another one.
    std::thread cut([&] {
        const testing::socket_t fd = ::accept(half_way.socket, nullptr, nullptr);
        if (fd == testing::invalid_socket) return;
        // One read of at most 16384 bytes: enough for the head and the start of the body, and well
        // short of the whole.
        char buf[16384];
        (void)::recv(fd, buf, sizeof buf, 0);
        testing::close_socket(fd);
    });
    result = send_whatsapp_message("9876543210", "c", big, "a.pdf", kKey, "s",
                                   "http://127.0.0.1:" + std::to_string(half_way.port) + "/api/", kShort);
    cut.join();
    // Closed after the join, because the thread waits in accept on this socket.
    testing::close_socket(half_way.socket);
    // The same loss of connection as above, but part of the body was missing, so the gateway
    // cannot have had a complete request and the document counts as not taken.
    EXPECT_EQ(result.kind, Kind::not_taken) << result.reason;
}

// The gateway answers only once it has passed the document on: after the
// body's last byte the wait grows with the document's size.
TEST_F(GatewayTest, TheAnswerMayTakeLongerForALargerDocument) {
    RawServer server([](const RecordedRequest&, const RawServer::Write& write, const std::function<bool()>&) {
        // Far beyond the plain wait, and beyond the second libcurl may take
        // to notice that it has run out.
        std::this_thread::sleep_for(2500ms);
        // Written after the 2500 ms pause. In the second send the caller has given up by then, and
        // its outcome must not depend on this answer.
        write(http_answer(201, "Created", R"({"id":"late"})"));
    });
    // 524288 * 4 / 3 gives 699050 characters in whole numbers, the encoded size of about 512 KiB
    // of document.
    const std::string url = "data:application/pdf;base64," + std::string(4 * (512 << 10) / 3, 'A');  // 512 KiB
    Timeouts limits = kShort;
    limits.send = 300ms;
    // 512 KiB is eight steps of 64 KiB, so the wait comes to 4300 ms, well above the server's 2500
    // ms.
    limits.send_per_64k = 500ms;  // 300 ms + 8 * 500 ms
    auto result = send_whatsapp_message("9876543210", "c", url, "a.pdf", kKey, "s", server.base() + "/api/", limits);
    EXPECT_EQ(result.kind, Kind::sent) << result.reason;
    EXPECT_EQ(result.message_id, "late");

    // Without the part that grows with the size just the 300 ms remain, and the same document to
    // the same server now runs out of time. This shows that the first send passed because of the
    // allowance.
    limits.send_per_64k = 0ms;
    result = send_whatsapp_message("9876543210", "c", url, "a.pdf", kKey, "s", server.base() + "/api/", limits);
    // The body was complete when the wait ran out, so the document may still arrive.
    EXPECT_EQ(result.kind, Kind::may_have_reached);
    EXPECT_EQ(result.status, std::nullopt);
    // The limit itself is reported, not the time measured, so the value can be compared exactly.
    EXPECT_EQ(result.no_answer_within, 300ms);
}

// The size is checked from the file before anything is sent: the refusal is local and the server
// sees nothing.
TEST_F(GatewayTest, ABodyOverTheGatewaysLimitIsRefusedBeforeAnyRequest) {
    RawServer server(http_answer(201, "Created", "{}"));
    testing::TempDir dir;
    const auto pdf = dir / "huge.pdf";
    // 40 MiB, sparse: its data URL would be about 53 MiB.
    { std::ofstream(pdf, std::ios::binary) << "%PDF-1.4"; }
    // Extends the short file to 41943040 bytes without writing them. The stream above was a
    // temporary in its own block, so it is closed and its bytes are in the file before the size
    // changes.
    std::filesystem::resize_file(pdf, std::uint64_t{40} << 20);
    auto media = util::FileDataUrl::open(pdf);
    ASSERT_TRUE(media.ok());
    const auto result =
        send_whatsapp_message("9876543210", "c", *media, "huge.pdf", kKey, "s", server.base() + "/api/", kShort);
    // The limit is stated in bytes of the document, not of the data URL: 37.5 MiB become 50 MiB
    // when encoded, since four characters stand for three bytes.
    EXPECT_EQ(result, SendOutcome::local("the document is too large for the gateway (40.0 MiB; at most 37.5 MiB)"));
    EXPECT_TRUE(server.requests().empty());

    // Just under the limit goes out.
    std::filesystem::resize_file(pdf, std::uint64_t{37} << 20);
    // Opened anew, because the first media belongs to the file as it was at 40 MiB. 37 MiB encode
    // to about 49.3 MiB and pass.
    auto smaller = util::FileDataUrl::open(pdf);
    ASSERT_TRUE(smaller.ok());
    EXPECT_EQ(
        send_whatsapp_message("9876543210", "c", *smaller, "huge.pdf", kKey, "s", server.base() + "/api/", kShort).kind,
        Kind::sent);
}

// The server takes the request and stays silent. The caller must come back after its own limit,
// with an outcome that says the document may have arrived.
TEST_F(GatewayTest, StalledGatewayHoldsTheCallerForTheTimeoutOnly) {
    // Waits until the server is told to stop, so the test can end at once; the 60 s are a bound in
    // case that never happens.
    RawServer server([](const RecordedRequest&, const RawServer::Write&, const std::function<bool()>& stopping) {
        testing::wait_until(stopping, 60s);
    });
    const Timeouts limits{200ms, 200ms, 200ms, 200ms, 200ms, 200ms, 0ms};
    const std::string base = server.base() + "/api/";
    const auto result = send_whatsapp_message("9876543210", "c", kDoc, "a.pdf", kKey, "default", base, limits);
    EXPECT_EQ(result.kind, Kind::may_have_reached);
    EXPECT_EQ(result.status, std::nullopt);
    // Equal to the 200 ms passed in: this tiny document adds nothing to the wait.
    EXPECT_EQ(result.no_answer_within, 200ms);
    EXPECT_THAT(result.reason, ::testing::StartsWith("Read timed out"));
    // A status query has no outcome to carry the time-out, so it returns no answer and writes a
    // log line instead.
    EXPECT_FALSE(get_status(kKey, "default", base, limits).answer.has_value());
    // Exactly one line, and it is the status query's; the send before it reports through its
    // outcome and logs nothing. The 200 ms appear as 0.2 s.
    EXPECT_THAT(lines(), ::testing::ElementsAre(::testing::StartsWith(
                             "ERROR Error retrieving session status: Read timed out (no data for 0.2 s) for url: ")));
}

// ---- session operations -----------------------------------------------------

struct OperationCase {
    // More than a label here: the tests compare it with "logout", the one operation that returns
    // its failure as a JSON object instead of nothing.
    std::string name;
    // The operation's result as JSON (get_qr: the image's size in bytes), nullopt for nothing.
    std::function<std::optional<Json>(const std::string& base)> call;
    // What the operation appends to the base, with its query if it has one. It is needed twice: at
    // the end of the full address in a refusal, and as the whole URL when the base is empty.
    std::string path;
    std::string failure;  // the failure line's text before ": {error}"
    std::string success;  // the success line, empty for none
};

void PrintTo(const OperationCase& c, std::ostream* os) { *os << c.name; }

class Operation : public GatewayTest, public ::testing::WithParamInterface<OperationCase> {};

// Puts each operation through a refusal by the gateway and through a request that cannot be made.
// In both cases exactly one line with the operation's own text is expected.
TEST_P(Operation, RefusedKeyAndEmptyBaseAreLoggedFailures) {
    const auto& c = GetParam();
    RawServer server(http_answer(401, "Unauthorized", R"({"message":"Unauthorized","statusCode":401})"));
    const std::string base = server.base() + "/api/";

    // The gateway's own reason follows the status line.
    const std::string refused = "401 Client Error: Unauthorized for url: " + base + c.path + " \u2013 Unauthorized";
    auto result = c.call(base);
    // Compares the full list, so a success line or a second error line would fail as well.
    EXPECT_EQ(lines(), std::vector<std::string>{"ERROR " + c.failure + ": " + refused});
    if (c.name == "logout") {
        // The inner parentheses are needed: the preprocessor does not see braces as grouping, and
        // the commas inside them would split the macro's arguments.
        EXPECT_EQ(result, (Json{{"error", refused}}));
    } else {
        EXPECT_EQ(result, std::nullopt);
    }

    // Drops the refusal's line, so that the comparison below sees the second call alone.
    logs_.clear();
    // An empty base leaves the bare path as the URL, which has no scheme to connect with.
    const std::string unsent = "Invalid URL '" + c.path + "': No scheme supplied";
    result = c.call("");
    EXPECT_EQ(lines(), std::vector<std::string>{"ERROR " + c.failure + ": " + unsent});
    if (c.name == "logout") {
        EXPECT_EQ(result, (Json{{"error", unsent}}));
    }
    expect_key_never_logged();
}

// The four operations whose answer is JSON.
class JsonOperation : public Operation {};

// A success line only for an answer that was read: none before the failure.
TEST_P(JsonOperation, AnswerThatIsNotJsonFailsWithoutASuccessLine) {
    const auto& c = GetParam();
    // Status 200 with a page instead of JSON, as a proxy might give. The status says success, so
    // the failure must come from reading the body.
    RawServer server(http_answer(200, "OK", "<html>oops</html>", {{"Content-Type", "text/html"}}));
    const auto result = c.call(server.base() + "/api/");

    const auto got = lines();
    // Fatal, since back() on an empty list is undefined. Exactly one line also rules out a success
    // line written before the body was parsed.
    ASSERT_EQ(got.size(), 1u);
    // Just the start is compared, as the rest of the text is the JSON library's own wording.
    EXPECT_THAT(got.back(), ::testing::StartsWith("ERROR " + c.failure + ": [json.exception.parse_error"));
    if (c.name == "logout") {
        ASSERT_TRUE(result.has_value());
        // The error record holds the error and nothing else.
        EXPECT_EQ(result->size(), 1u);
        // The caller of logout and the reader of the log must get the same text.
        EXPECT_EQ(got.back(), "ERROR " + c.failure + ": " + (*result)["error"].get<std::string>());
    } else {
        EXPECT_EQ(result, std::nullopt);
    }
}

// The answer is handed back as parsed JSON, without anything added or removed.
TEST_P(JsonOperation, JsonAnswerIsReturned) {
    const auto& c = GetParam();
    RawServer server(http_answer(201, "Created", R"({"name":"default","status":"WORKING"})"));
    const auto result = c.call(server.base() + "/api/");
    EXPECT_EQ(result, (Json{{"name", "default"}, {"status", "WORKING"}}));
    // logout has an empty success text, so for it the expected list is empty and any line would
    // fail the row.
    EXPECT_EQ(lines(), c.success.empty() ? std::vector<std::string>{} : std::vector<std::string>{"INFO " + c.success});
}

// Turns the picture into its size in bytes, so that get_qr fits the table's JSON result. No
// picture stays nullopt, which keeps it apart from a size of 0.
std::optional<Json> qr_size(const std::string& base) {
    const auto image = get_qr(kKey, "default", base, kShort);
    if (!image) return std::nullopt;
    return Json(image->size());
}

const OperationCase kStatus{
    "get_status", [](const std::string& b) { return get_status(kKey, "default", b, kShort).answer; },
    "sessions/default", "Error retrieving session status", "Session status retrieved successfully!"};
// The path begins with the session's name and not with "sessions/", unlike the others. The call
// writes no line on success.
const OperationCase kQr{"get_qr", qr_size, "default/auth/qr?format=image", "Error retrieving QR code", ""};
// logout returns JSON in each case, also for a failure, so it is wrapped in an optional to match
// the table's signature and is never empty.
const OperationCase kLogout{"logout",
                            [](const std::string& b) { return std::optional(logout(kKey, "default", b, kShort)); },
                            "sessions/logout", "Error during logout", ""};
const OperationCase kStart{"start_session",
                           [](const std::string& b) { return start_session(kKey, "default", b, kShort).answer; },
                           "sessions/default/start", "Error starting session", "Session started successfully!"};
// Shares both log texts with start_session; just the path tells the two apart in a failure line.
const OperationCase kCreate{"create_session",
                            [](const std::string& b) { return create_session(kKey, "default", b, kShort).answer; },
                            "sessions", "Error starting session", "Session started successfully!"};
// Gives back an optional JSON value directly, where status, start and create give a reply whose
// answer has to be taken out.
const OperationCase kRestart{"restart_session",
                             [](const std::string& b) { return restart_session(kKey, "default", b, kShort); },
                             "sessions/default/restart", "Error restarting session", "Session restarted successfully!"};

INSTANTIATE_TEST_SUITE_P(Gateway, Operation, ::testing::Values(kStatus, kQr, kLogout, kStart, kCreate, kRestart),
                         [](const auto& row) { return row.param.name; });
// The same rows without kQr, whose answer is a picture and would not be parsed as JSON. Tests
// written for the base suite do not run again here, as GoogleTest registers them by suite.
INSTANTIATE_TEST_SUITE_P(Gateway, JsonOperation, ::testing::Values(kStatus, kLogout, kStart, kCreate, kRestart),
                         [](const auto& row) { return row.param.name; });

// ---- the QR answer ----------------------------------------------------------

std::string png_bytes(int side) {
    QImage image(side, side, QImage::Format_RGB32);
    // A new QImage has undefined pixels. Filling it makes the encoded bytes depend on the side
    // alone, and the table relies on that when it calls this function once for the answer and
    // again for the expected picture.
    image.fill(Qt::white);
    return util::encode_png(image).value();
}

struct QrCase {
    std::string name;
    std::string answer;
    // Must match byte for byte, so the picture is passed on as received and not encoded anew.
    // Empty where get_qr has to return nothing.
    std::optional<std::string> image;  // the bytes get_qr returns
    std::vector<std::string> log;      // exact lines; a line ending in "*" is a prefix
};

void PrintTo(const QrCase& c, std::ostream* os) { *os << c.name; }

class Qr : public GatewayTest, public ::testing::WithParamInterface<QrCase> {};

// Checks that get_qr gives either the picture and no line, or nothing and one line that says why.
TEST_P(Qr, ImageOrNothing) {
    const auto& c = GetParam();
    RawServer server(c.answer);
    const auto image = get_qr(kKey, "default", server.base() + "/api/", kShort);
    EXPECT_EQ(image, c.image);
    const auto got = lines();
    // Fatal, because the loop indexes both lists by the same counter.
    ASSERT_EQ(got.size(), c.log.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (c.log[i].ends_with("*")) {
            // The last character is the star itself and is taken off before comparing; it replaces
            // text a row cannot know, such as the server's port.
            EXPECT_THAT(got[i], ::testing::StartsWith(c.log[i].substr(0, c.log[i].size() - 1)));
        } else {
            EXPECT_EQ(got[i], c.log[i]);
        }
    }
}

// 6 characters of markup, then 200 two-byte characters. A cut after 100 characters keeps "<html>"
// and 94 of them; a cut at 100 bytes would keep 47.
const std::string kPage = "<html>" + repeat("\xC3\xBC", 200) + "</html>";

// Both the label and the content count. A parameter after "image/png" does not matter, a missing
// Content-Type means no image, and a body labelled as PNG that is not one is an error. A page of
// another type gets a WARNING with the start of its text, while a bad picture or a refusal gets an
// ERROR.
INSTANTIATE_TEST_SUITE_P(
    Gateway, Qr,
    ::testing::Values(
        QrCase{"png_with_a_parameter",
               http_answer(200, "OK", png_bytes(37), {{"content-type", "image/png; q=1"}}),
               png_bytes(37),
               {}},
        QrCase{"html_page_logs_its_first_100_characters",
               http_answer(200, "OK", kPage, {{"Content-Type", "text/html; charset=utf-8"}}),
               std::nullopt,
               {"WARNING Received non-image content when expecting QR: 200 - <html>" + repeat("\xC3\xBC", 94)}},
        QrCase{"no_content_type_is_not_an_image",
               http_answer(200, "OK", "plain"),
               std::nullopt,
               {"WARNING Received non-image content when expecting QR: 200 - plain"}},
        QrCase{"labelled_image_that_is_no_picture",
               http_answer(200, "OK", "not a png", {{"Content-Type", "image/png"}}),
               std::nullopt,
               {"ERROR Error retrieving QR code: *"}},
        QrCase{"session_not_in_qr_state",
               http_answer(422, "Unprocessable Entity", R"({"error":"Session status is not as expected"})",
                           {{"Content-Type", "application/json"}}),
               std::nullopt,
               {"ERROR Error retrieving QR code: 422 Client Error: Unprocessable Entity for url: *"}}),
    [](const auto& row) { return row.param.name; });

// ---- the gateway's ways of answering ---------------------------------------

// An operation as the tables below call it: what it returned, as JSON
// (nullopt for nothing; logout's error record as it is).
using Call = std::function<std::optional<Json>(const std::string& base, std::string_view key)>;

// Keeps just the answer, so the tables see the status reply as JSON or nothing; the kind of
// failure is checked in tests of its own.
const Call kCallStatus = [](const std::string& b, std::string_view k) {
    return get_status(k, "default", b, kShort).answer;
};
const Call kCallStart = [](const std::string& b, std::string_view k) {
    return start_session(k, "default", b, kShort).answer;
};
const Call kCallCreate = [](const std::string& b, std::string_view k) {
    return create_session(k, "default", b, kShort).answer;
};
const Call kCallRestart = [](const std::string& b, std::string_view k) {
    return restart_session(k, "default", b, kShort);
};
// Wrapped in an optional to fit Call. The value is there even on failure, as a record with an
// "error" member.
const Call kCallLogout = [](const std::string& b, std::string_view k) {
    return std::optional(logout(k, "default", b, kShort));
};
// The return type is spelled out because the two returns have different types, nullopt and Json,
// from which none can be deduced. The table thus compares sizes: the picture of 2 MiB after its
// eight signature bytes gives 2097160. Its filler is no real image data, yet that row expects it
// to be taken.
const Call kCallQr = [](const std::string& b, std::string_view k) -> std::optional<Json> {
    const auto image = get_qr(k, "default", b, kShort);
    if (!image) return std::nullopt;
    return Json(image->size());
};

// One raw answer, and what an operation must make of it and write about it.
struct AnswerCase {
    std::string name;
    Call call;
    // Includes status line and headers, so a row can send what a helper would not build, such as a
    // 204 without a length or a control character in the reason phrase.
    std::string answer;  // raw
    // nullopt means that the operation gives nothing, which is not the same as Json(nullptr), a
    // JSON null the gateway really sent. An object with an "error" member is compared by that
    // member alone.
    std::optional<Json> result;
    std::vector<std::string> log;  // "{url}" stands for the request's address; a line ending in '*' is a prefix
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class Answers : public GatewayTest, public ::testing::WithParamInterface<AnswerCase> {};

// Fills in every "{url}" of a text, unlike fill, which stops after the first.
std::string fill_all(std::string text, const std::string& url) {
    // The search goes on behind the text just put in, so an address that itself held "{url}" could
    // not make the loop endless.
    for (auto at = text.find("{url}"); at != std::string::npos; at = text.find("{url}", at + url.size()))
        text.replace(at, 5, url);
    return text;
}

// Compares the captured lines with a row's expected ones, in order, after filling in the address.
void expect_lines(const std::vector<std::string>& got, const std::vector<std::string>& want, const std::string& url) {
    // A failure here leaves this helper but not the test that called it, so the caller's later
    // checks still run. The lines found are printed, since the count alone would tell little.
    ASSERT_EQ(got.size(), want.size()) << ::testing::PrintToString(got);
    for (std::size_t i = 0; i < got.size(); ++i) {
        // Filled in before the star is looked for, so a line may use both the address and a
        // prefix.
        const std::string w = fill_all(want[i], url);
        if (w.ends_with("*")) {
            EXPECT_THAT(got[i], ::testing::StartsWith(w.substr(0, w.size() - 1)));
        } else {
            EXPECT_EQ(got[i], w);
        }
    }
}

// Here "{url}" is the base address with its final slash, to which the rows add the operation's
// path themselves.
TEST_P(Answers, AreTakenAsTheGatewayMeantThem) {
    const auto& c = GetParam();
    RawServer server(c.answer);
    const std::string base = server.base() + "/api/";
    const auto result = c.call(base, kKey);
    // The expected error text may hold "{url}", so it is filled in before comparing. The start
    // that was already running also takes this way, because the gateway's answer it returns has an
    // "error" member.
    if (c.result && c.result->is_object() && c.result->contains("error")) {
        // Fatal, as the next line looks into the result.
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(fill_all((*c.result)["error"].get<std::string>(), base), (*result)["error"].get<std::string>());
    } else {
        EXPECT_EQ(result, c.result);
    }
    expect_lines(lines(), c.log, base);
    expect_key_never_logged();
}

// Counts as a started session only for a start answered with 422. The same text with 409, or for a
// restart, stays a failure, so operation, status and text decide together.
const std::string kAlready =
    R"({"statusCode":422,"message":"Session 'default' is already started.","error":"Unprocessable Entity"})";
// Has the same status as the constant above but another message. A start must fail on it and name
// this message.
const std::string kCoreOnly =
    R"({"statusCode":422,"message":"WAHA Core support only 'default' session. If you want to run more then one WhatsApp account - please get WAHA PLUS version.","error":"Unprocessable Entity"})";
// Has no "message", so the reason has to come from "error".
const std::string kNotExpected =
    R"({"error":"Session status is not as expected. Try again later or restart the session","session":"default","status":"FAILED","expected":["SCAN_QR_CODE"]})";

// Brackets inside brackets: a depth of 3 gives "[[[]]]", so the size is twice the depth. A depth
// of 1000000 makes 2000000 bytes and breaks the size bound of 1048576; 400000 makes 800000 bytes,
// which fits, and is stopped by the depth bound of 512 instead.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// An empty 2xx body becomes an empty object for start, restart and logout, but is an error for the
// status query, which needs content. A start or create answered with "{}" or null is returned
// without a success line. The reason is "message" if that is a non-empty text, otherwise "error"
// if it is text, otherwise left out. It is cut before escaping: "line one", a newline, "line two"
// and a zero byte are 18 characters, so 182 of the 300 filler letters remain.
INSTANTIATE_TEST_SUITE_P(
    Gateway, Answers,
    ::testing::Values(
        // A 2xx answer with an empty body is a plain yes.
        AnswerCase{"empty_201_starts",
                   kCallStart,
                   http_answer(201, "Created", ""),
                   Json::object(),
                   {"INFO Session started successfully!"}},
        AnswerCase{"empty_201_restarts",
                   kCallRestart,
                   http_answer(201, "Created", ""),
                   Json::object(),
                   {"INFO Session restarted successfully!"}},
        AnswerCase{"empty_201_logs_out", kCallLogout, http_answer(201, "Created", ""), Json::object(), {}},
        AnswerCase{"blank_200_logs_out", kCallLogout, http_answer(200, "OK", " \r\n"), Json::object(), {}},
        AnswerCase{"empty_204_logs_out",
                   kCallLogout,
                   "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n",
                   Json::object(),
                   {}},
        AnswerCase{"empty_status_answer_is_still_no_status",
                   kCallStatus,
                   http_answer(200, "OK", ""),
                   std::nullopt,
                   {"ERROR Error retrieving session status: [json.exception.parse_error*"}},
        // A start refused because the session runs already is a start.
        AnswerCase{"start_422_already_started_counts_as_started",
                   kCallStart,
                   http_answer(422, "Unprocessable Entity", kAlready),
                   Json::parse(kAlready),
                   {"INFO Session is already starting."}},
        AnswerCase{
            "start_422_for_another_reason_fails_with_that_reason",
            kCallStart,
            http_answer(422, "Unprocessable Entity", kCoreOnly),
            std::nullopt,
            {"ERROR Error starting session: 422 Client Error: Unprocessable Entity for url: "
             "{url}sessions/default/start "
             "\u2013 WAHA Core support only 'default' session. If you want to run more then one WhatsApp account "
             "- please get WAHA PLUS version."}},
        // An answer that says nothing is no start: no success line.
        AnswerCase{"start_answer_that_is_an_empty_object_has_no_success_line",
                   kCallStart,
                   http_answer(201, "Created", "{}"),
                   Json::object(),
                   {}},
        AnswerCase{"create_answer_that_is_null_has_no_success_line",
                   kCallCreate,
                   http_answer(201, "Created", "null"),
                   Json(nullptr),
                   {}},
        AnswerCase{"create_answer_with_the_session_is_a_success",
                   kCallCreate,
                   http_answer(201, "Created", R"({"name":"default","status":"STARTING","config":{}})"),
                   Json::parse(R"({"name":"default","status":"STARTING","config":{}})"),
                   {"INFO Session started successfully!"}},
        AnswerCase{
            "create_422_core_only_fails_with_that_reason",
            kCallCreate,
            http_answer(422, "Unprocessable Entity", kCoreOnly),
            std::nullopt,
            {"ERROR Error starting session: 422 Client Error: Unprocessable Entity for url: {url}sessions "
             "\u2013 WAHA Core support only 'default' session. If you want to run more then one WhatsApp account "
             "- please get WAHA PLUS version."}},
        AnswerCase{
            "already_started_in_another_status_is_a_failure",
            kCallStart,
            http_answer(409, "Conflict", kAlready),
            std::nullopt,
            {"ERROR Error starting session: 409 Client Error: Conflict for url: {url}sessions/default/start \u2013 "
             "Session 'default' is already started."}},
        AnswerCase{"restart_422_already_started_is_a_failure",
                   kCallRestart,
                   http_answer(422, "Unprocessable Entity", kAlready),
                   std::nullopt,
                   {"ERROR Error restarting session: 422 Client Error: Unprocessable Entity for url: "
                    "{url}sessions/default/restart \u2013 Session 'default' is already started."}},
        // The gateway's reason reaches the line and the error record.
        AnswerCase{
            "status_404_message",
            kCallStatus,
            http_answer(404, "Not Found", R"({"message":"Session not found","error":"Not Found","statusCode":404})"),
            std::nullopt,
            // The caller tells what it does about a session the gateway does not have.
            {}},
        AnswerCase{"status_404_without_a_route_is_an_error",
                   kCallStatus,
                   http_answer(404, "Not Found",
                               R"({"message":"Cannot GET /apisessions/default","error":"Not Found","statusCode":404})"),
                   std::nullopt,
                   {"ERROR Error retrieving session status: 404 Client Error: Not Found for url: {url}sessions/default "
                    "\u2013 Cannot GET /apisessions/default"}},
        AnswerCase{"qr_422_error_text",
                   kCallQr,
                   http_answer(422, "Unprocessable Entity", kNotExpected),
                   std::nullopt,
                   {"ERROR Error retrieving QR code: 422 Client Error: Unprocessable Entity for url: "
                    "{url}default/auth/qr?format=image \u2013 Session status is not as expected. Try again later or "
                    "restart the session"}},
        AnswerCase{"logout_record_carries_the_reason",
                   kCallLogout,
                   http_answer(500, "Internal Server Error", R"({"message":"boom","statusCode":500})"),
                   Json{{"error", "500 Server Error: Internal Server Error for url: {url}sessions/logout \u2013 boom"}},
                   {"ERROR Error during logout: 500 Server Error: Internal Server Error for url: {url}sessions/logout "
                    "\u2013 boom"}},
        AnswerCase{
            "message_that_is_not_text_gives_way_to_error",
            kCallStatus,
            http_answer(400, "Bad Request", R"({"message":["name must be a string"],"error":"Bad Request"})"),
            std::nullopt,
            {"ERROR Error retrieving session status: 400 Client Error: Bad Request for url: {url}sessions/default "
             "\u2013 Bad Request"}},
        AnswerCase{
            "empty_message_gives_way_to_error",
            kCallStatus,
            http_answer(400, "Bad Request", R"({"message":"","error":"Bad Request"})"),
            std::nullopt,
            {"ERROR Error retrieving session status: 400 Client Error: Bad Request for url: {url}sessions/default "
             "\u2013 Bad Request"}},
        AnswerCase{
            "error_object_gives_no_reason",
            kCallRestart,
            http_answer(404, "Not Found", R"({"error":{"code":404,"key":"FILE_NOT_FOUND"}})"),
            std::nullopt,
            {"ERROR Error restarting session: 404 Client Error: Not Found for url: {url}sessions/default/restart"}},
        AnswerCase{
            "body_that_is_not_json_gives_no_reason",
            kCallStatus,
            http_answer(502, "Bad Gateway", "<html>proxy error</html>"),
            std::nullopt,
            {"ERROR Error retrieving session status: 502 Server Error: Bad Gateway for url: {url}sessions/default"}},
        AnswerCase{
            "long_reason_is_cut_at_200_characters_and_escaped",
            kCallStatus,
            http_answer(400, "Bad Request",
                        R"({"message":"line one\nline two\u0000)" + std::string(300, 'r') + R"("})"),
            std::nullopt,
            {"ERROR Error retrieving session status: 400 Client Error: Bad Request for url: {url}sessions/default "
             "\u2013 line one\\nline two\\x00" +
             std::string(200 - 18, 'r')}},
        AnswerCase{
            "reason_phrase_is_escaped",
            kCallStatus,
            "HTTP/1.1 500 Bad\x01Thing\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
            std::nullopt,
            {"ERROR Error retrieving session status: 500 Server Error: Bad\\x01Thing for url: {url}sessions/default"}},
        // Answers are bounded in size and depth.
        AnswerCase{"status_answer_over_1_mib_is_too_large",
                   kCallStatus,
                   http_answer(200, "OK", R"({"status":")" + std::string(1 << 20, 's') + R"("})"),
                   std::nullopt,
                   {"ERROR Error retrieving session status: Answer too large (more than 1048576 bytes)"}},
        AnswerCase{"status_nested_a_million_deep_is_too_large",
                   kCallStatus,
                   http_answer(200, "OK", nested(1000000)),
                   std::nullopt,
                   {"ERROR Error retrieving session status: Answer too large (more than 1048576 bytes)"}},
        AnswerCase{"status_nested_deep_within_the_size_bound_is_refused",
                   kCallStatus,
                   http_answer(200, "OK", nested(400000)),
                   std::nullopt,
                   {"ERROR Error retrieving session status: the answer is nested deeper than 512 levels"}},
        AnswerCase{"logout_nested_deep_is_an_error_record",
                   kCallLogout,
                   http_answer(201, "Created", nested(400000)),
                   Json{{"error", "the answer is nested deeper than 512 levels"}},
                   {"ERROR Error during logout: the answer is nested deeper than 512 levels"}},
        AnswerCase{"nesting_of_512_is_taken",
                   kCallRestart,
                   http_answer(201, "Created", nested(512)),
                   Json::parse(nested(512)),
                   {"INFO Session restarted successfully!"}},
        AnswerCase{"parse_error_is_escaped",
                   kCallStatus,
                   http_answer(200, "OK", "\x01\n"),
                   std::nullopt,
                   {"ERROR Error retrieving session status: [json.exception.parse_error.101] parse error at line 1, "
                    "column 1: syntax error while parsing value - invalid literal; last read: '<U+0001>'"}},
        AnswerCase{
            "qr_picture_within_8_mib_is_taken",
            kCallQr,
            http_answer(200, "OK", "\x89PNG\r\n\x1a\n" + std::string(2 << 20, 'p'), {{"Content-Type", "image/png"}}),
            Json((2 << 20) + 8),
            {}},
        AnswerCase{
            "qr_picture_over_8_mib_is_too_large",
            kCallQr,
            http_answer(200, "OK", "\x89PNG\r\n\x1a\n" + std::string(8 << 20, 'p'), {{"Content-Type", "image/png"}}),
            std::nullopt,
            {"ERROR Error retrieving QR code: Answer too large (more than 8388608 bytes)"}},
        AnswerCase{"qr_media_type_in_capitals",
                   kCallQr,
                   http_answer(200, "OK", png_bytes(21), {{"Content-Type", "IMAGE/PNG"}}),
                   Json(png_bytes(21).size()),
                   {}},
        AnswerCase{"qr_page_is_logged_escaped",
                   kCallQr,
                   http_answer(200, "OK", "<p>\r\nno\tqr\x1b[31m</p>", {{"Content-Type", "text/html"}}),
                   std::nullopt,
                   {"WARNING Received non-image content when expecting QR: 200 - <p>\\r\\nno\\tqr\\x1B[31m</p>"}}),
    [](const auto& row) { return row.param.name; });

// A key that cannot stand in a header never leaves: no request, the
// operation's failure line, nothing of the key in the log.
struct KeyCase {
    // As in the operations table, the name "logout" also selects the expected form of the failure.
    std::string name;
    Call call;
    // The same line is expected for each of the five keys, so nothing in it may depend on the key.
    std::vector<std::string> log;
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class UnsendableKey : public GatewayTest, public ::testing::WithParamInterface<KeyCase> {};

// The server is up and would answer with success, so an empty request list at the end means that
// the key was stopped on this side.
TEST_P(UnsendableKey, IsRefusedBeforeAnyRequest) {
    const auto& c = GetParam();
    RawServer server(http_answer(200, "OK", "{}"));
    // A line feed at the end, a line break that would begin a header of its own, a zero byte, a
    // delete character and a leading tab. The third key needs its length spelled out, because the
    // constructor would otherwise stop at the zero byte and pass a plain "k".
    for (const std::string& key : {std::string("key\n"), std::string("k\r\nX-Admin: 1"), std::string("k\0y", 3),
                                   std::string("k\x7f"), std::string("\tkey")}) {
        // Cleared for each key, so that each call is held to exactly one line.
        logs_.clear();
        const auto result = c.call(server.base() + "/api/", key);
        if (c.name == "logout") {
            EXPECT_EQ(result, (Json{{"error", "API key contains characters that cannot be sent"}}));
        } else {
            EXPECT_EQ(result, std::nullopt);
        }
        EXPECT_EQ(lines(), c.log);
    }
    // Checked once after the loop, which covers all five keys.
    EXPECT_TRUE(server.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Gateway, UnsendableKey,
    ::testing::Values(
        KeyCase{"get_status",
                kCallStatus,
                {"ERROR Error retrieving session status: API key contains characters that cannot be sent"}},
        KeyCase{"get_qr", kCallQr, {"ERROR Error retrieving QR code: API key contains characters that cannot be sent"}},
        KeyCase{"logout", kCallLogout, {"ERROR Error during logout: API key contains characters that cannot be sent"}},
        KeyCase{"start_session",
                kCallStart,
                {"ERROR Error starting session: API key contains characters that cannot be sent"}},
        KeyCase{"restart_session",
                kCallRestart,
                {"ERROR Error restarting session: API key contains characters that cannot be sent"}}),
    [](const auto& row) { return row.param.name; });

TEST_F(GatewayTest, SendTellsTheGatewaysReasonAndRefusesAnUnsendableKey) {
    RawServer server(http_answer(
        422, "Unprocessable Entity",
        R"({"statusCode":422,"message":"sendFile is available only in Plus version. Check this out: https://waha.devlike.pro/","error":"Unprocessable Entity"})"));
    const std::string base = server.base() + "/api/";
    // The fields not set here keep their defaults and are compared too, so the send must leave the
    // answer and the message id as they are in a new outcome.
    SendOutcome refused;
    refused.kind = Kind::refused;
    refused.status = 422;
    refused.reason = "sendFile is available only in Plus version. Check this out: https://waha.devlike.pro/";
    EXPECT_EQ(send_whatsapp_message("9876543210", "c", kDoc, "a.pdf", kKey, "default", base, kShort), refused);
    SendOutcome unsendable;
    // Kept apart from the local refusals for a bad number or a missing document: with an
    // unsendable key the send counts as not taken and has no status.
    unsendable.kind = Kind::not_taken;
    unsendable.reason = "API key contains characters that cannot be sent";
    EXPECT_EQ(send_whatsapp_message("9876543210", "c", kDoc, "a.pdf", "key\r\n", "default", base, kShort), unsendable);
    // The one request is the first send's; the second one ended before it reached the server.
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(lines().empty());
}

TEST_F(GatewayTest, SendAnswerTextIsEscaped) {
    // The length of 14 counts the zero byte in the middle, at which a plain C string would end.
    // The answer thus holds a real newline and a real zero byte.
    RawServer server(http_answer(201, "Created", std::string("{\"id\":\"a\nb\0c\"}", 14)));
    const auto result =
        send_whatsapp_message("9876543210", "c", kDoc, "a.pdf", kKey, "default", server.base() + "/api/", kShort);
    EXPECT_EQ(result.kind, Kind::sent);
    EXPECT_EQ(result.status, 201);
    // The newline becomes a backslash and an "n", the zero byte becomes \x00. The log line below
    // shows the same escaped text, so an answer cannot start a new line in the log.
    EXPECT_EQ(result.answer, "{\"id\":\"a\\nb\\x00c\"}");
    EXPECT_EQ(result.message_id, "");  // raw control characters: not JSON
    EXPECT_EQ(lines(), std::vector<std::string>{"INFO Media send response: 201 - {\"id\":\"a\\nb\\x00c\"}"});
}

// The kind of failure lets a caller tell a wrong key from a gateway that is not there without
// reading the text.
TEST_F(GatewayTest, FailureKindsTellARefusedKeyAndAnUnreachableGateway) {
    RawServer refusing(http_answer(401, "Unauthorized", R"({"message":"Unauthorized","statusCode":401})"));
    EXPECT_EQ(get_status(kKey, "default", refusing.base() + "/api/", kShort).failure, Failure::key_refused);
    RawServer failing(http_answer(500, "Internal Server Error", "{}"));
    // A server error means that the gateway was reached, so it is neither unreachable nor a matter
    // of the key.
    EXPECT_EQ(get_status(kKey, "default", failing.base() + "/api/", kShort).failure, Failure::other);
    RawServer working(http_answer(200, "OK", R"({"status":"WORKING"})"));
    EXPECT_EQ(get_status(kKey, "default", working.base() + "/api/", kShort).failure, Failure::none);

    // Takes a port and gives it up again, so that the address is valid but nobody listens on it.
    std::optional<RawServer> gone(std::in_place, std::string());
    const std::string base = gone->base() + "/api/";
    gone.reset();
    EXPECT_EQ(get_status(kKey, "default", base, kShort).failure, Failure::unreachable);
    // The .invalid domain is reserved and does not resolve, so here the name lookup fails and not
    // the connection. Both count as unreachable.
    EXPECT_EQ(get_status(kKey, "default", "http://gateway.invalid/api/", kShort).failure, Failure::unreachable);
    // An unusable URL says nothing about whether the gateway is there, so it is not called
    // unreachable.
    EXPECT_EQ(get_status(kKey, "default", "", kShort).failure, Failure::other);
    EXPECT_EQ(start_session(kKey, "default", base, kShort).failure, Failure::unreachable);
}

// WAHA's 404 for a session it does not have (after the deprecated logout
// deleted it, or a new installation) is its own kind, with the gateway's
// status and reason; asked quietly, no operation writes a line.
TEST_F(GatewayTest, ASessionTheGatewayDoesNotHaveIsNotFoundAndQuietCallsLogNothing) {
    RawServer missing(
        http_answer(404, "Not Found", R"({"message":"Session not found","error":"Not Found","statusCode":404})"));
    // Called with the default logging, unlike the calls further down, yet no line is expected at
    // the end: a missing session is left for the caller to report.
    const Reply reply = get_status(kKey, "shop", missing.base() + "/api/", kShort);
    EXPECT_EQ(reply.failure, Failure::not_found);
    EXPECT_EQ(reply.http_status, 404);
    EXPECT_EQ(reply.reason, "Session not found");
    // A reply about a missing session must not pass for an accepted start.
    EXPECT_FALSE(start_accepted(reply));

    RawServer refusing(http_answer(422, "Unprocessable Entity",
                                   R"({"statusCode":422,"message":"WAHA Core support only 'default' session.",)"
                                   R"("error":"Unprocessable Entity"})"));
    // With logging on, such a refusal writes an error line, as the answer table shows. Switched
    // off, the status and the reason still reach the caller through the reply.
    const Reply refused = create_session(kKey, "shop", refusing.base() + "/api/", kShort, Logging::off);
    EXPECT_EQ(refused.failure, Failure::other);
    EXPECT_EQ(refused.http_status, 422);
    EXPECT_EQ(refused.reason, "WAHA Core support only 'default' session.");
    EXPECT_EQ(get_status(kKey, "shop", refusing.base() + "/api/", kShort, Logging::off).http_status, 422);
    RawServer working(http_answer(200, "OK", R"({"status":"WORKING"})"));
    // Quiet also covers the success line that a status query writes otherwise.
    EXPECT_EQ(get_status(kKey, "shop", working.base() + "/api/", kShort, Logging::off).failure, Failure::none);
    EXPECT_TRUE(lines().empty()) << ::testing::PrintToString(lines());
}

TEST_F(GatewayTest, RedirectsLeaveNeitherTheOriginNorHttps) {
    RawServer other(http_answer(200, "OK", R"({"status":"WORKING"})"));
    // Sends the caller to the same path on the second server. The two differ in nothing but the
    // port, so the test also fixes that another port counts as another host.
    RawServer gateway([&](const RecordedRequest& req, const RawServer::Write& write, const std::function<bool()>&) {
        // Drops the method: "GET /api/x HTTP/1.1" becomes "/api/x HTTP/1.1", and the cut at the
        // next space below leaves "/api/x".
        const std::string path = req.request_line.substr(req.request_line.find(' ') + 1);
        write(
            http_answer(307, "Temporary Redirect", "", {{"Location", other.base() + path.substr(0, path.find(' '))}}));
    });
    const std::string base = gateway.base() + "/api/";
    EXPECT_FALSE(get_status(kKey, "default", base, kShort).answer.has_value());
    const auto sent = send_whatsapp_message("9876543210", "c", kDoc, "a.pdf", kKey, "default", base, kShort);
    // The gateway did answer, and its redirect was not followed, so the send is a refusal and the
    // reason names the target.
    EXPECT_EQ(sent.kind, Kind::refused);
    EXPECT_EQ(sent.reason, "Redirect to another host refused: " + other.base() + "/api/sendFile");
    // The line comes from the status query; the send tells its caller through the outcome.
    EXPECT_EQ(lines(), std::vector<std::string>{"ERROR Error retrieving session status: Redirect to another host "
                                                "refused: " +
                                                other.base() + "/api/sessions/default"});
    // Neither the key nor the document reached the second server.
    EXPECT_TRUE(other.requests().empty());
    // One request for each of the two calls, so neither was tried again.
    EXPECT_EQ(gateway.requests().size(), 2u);
}

TEST_F(GatewayTest, ATricklingGatewayIsCutOffAfterFourTimesTheTimeOut) {
    // Data keeps coming in gaps of about 50 ms, so a 200 ms limit on silence does not run out.
    // Just a limit on the whole exchange can end this call.
    RawServer server([](const RecordedRequest&, const RawServer::Write& write, const std::function<bool()>& stopping) {
        // Announces 100000 bytes. At one byte each 50 ms the answer would take more than an hour.
        // The handler gives up when a write fails, which is how it learns that the caller has
        // gone.
        if (!write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n{\"status\":\"")) return;
        while (!stopping() && write("W")) std::this_thread::sleep_for(50ms);
    });
    const Timeouts limits{200ms, 200ms, 200ms, 200ms, 200ms, 200ms};
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(get_status(kKey, "default", server.base() + "/api/", limits).answer.has_value());
    const auto took = std::chrono::steady_clock::now() - started;
    // Four times 200 ms is 800 ms; the bound lies slightly below to allow for timers that are not
    // exact. It also shows that the call did not end after the plain 200 ms.
    EXPECT_GE(took, 750ms);
    // Generous, so that a slow machine does not fail the test, yet far below the time the full
    // answer would need.
    EXPECT_LT(took, 10s);
    EXPECT_EQ(lines(), std::vector<std::string>{"ERROR Error retrieving session status: Timed out (the exchange took "
                                                "longer than 0.8 s) for url: " +
                                                server.base() + "/api/sessions/default"});
}

}  // namespace
}  // namespace dorvane::gateway
