#include "net/http_client.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <span>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "common/worker.h"
#include "raw_server.h"
#include "test_support.h"

namespace dorvane::net {
namespace {

using namespace std::chrono_literals;
using testing::http_answer;
using testing::RawServer;
using testing::RecordedRequest;
using Lines = std::vector<std::pair<std::string, std::string>>;

// Unwraps a result that should be an answer. An error is recorded with ADD_FAILURE, which lets the
// test go on, and a default HttpResponse comes back, so one failure can bring further mismatches
// after it. The return is by value, so callers that bind it to a const reference keep the
// temporary alive to the end of their scope.
HttpResponse ok(HttpResult<HttpResponse> r) {
    if (auto* e = std::get_if<HttpError>(&r)) {
        ADD_FAILURE() << "unexpected failure: " << e->description;
        return {};
    }
    return std::get<HttpResponse>(std::move(r));
}
// The counterpart of ok(): an answer where an error was expected is recorded as a failure and
// yields a default HttpError. Its optional fields may then be empty, which is why tests assert
// has_value() before they look into error.response.
HttpError failed(HttpResult<HttpResponse> r) {
    if (!std::holds_alternative<HttpError>(r)) {
        ADD_FAILURE() << "unexpected success";
        return {};
    }
    return std::get<HttpError>(std::move(r));
}

// An httplib server on an ephemeral port, listening on its own thread.
class HttplibServer {
public:
    // Takes ownership of the server, a plain HTTP one by default; the certificate test passes an
    // SSLServer instead. Routes and the task queue are set through the operators below before
    // start() is called, as the listening thread reads them from then on.
    explicit HttplibServer(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
        : server_(std::move(server)) {}
    // listen_after_bind() returns only once the server is stopped, so stop() has to come before
    // join() or the destructor would wait forever. The joinable() check covers a server that was
    // never started.
    ~HttplibServer() {
        server_->stop();
        if (thread_.joinable()) thread_.join();
    }
    httplib::Server& operator*() { return *server_; }
    httplib::Server* operator->() { return server_.get(); }
    // Binding happens on the calling thread, so the port is known before the listening thread
    // exists and can go into the returned address. The wait for is_running() makes sure that
    // requests, and a later stop(), meet a server that is already listening. The scheme only
    // changes the text of the address; TLS depends on the server object given to the constructor.
    std::string start(const std::string& scheme = "http") {
        port_ = server_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        testing::wait_until([this] { return server_->is_running(); });
        return scheme + "://127.0.0.1:" + std::to_string(port_);
    }

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
};

// One request and the exact form it must have when it reaches the server.
struct WireCase {
    std::string name;
    HttpRequest request;  // url is a path on the server
    std::string request_line;
    Lines headers;  // besides Host, User-Agent and Content-Length
    // Empty means the header must be absent, which is different from "0": a GET sends no length,
    // an empty POST sends a length of zero.
    std::optional<std::string> content_length;
    std::string body;
};

// GoogleTest finds this overload by the argument's type and prints the case's name. Without it a
// failure would dump the raw bytes of the struct. The other case types have one for the same
// reason.
void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

class WireForm : public ::testing::TestWithParam<WireCase> {};

// The row's path is put behind the address of a fresh server, and the recorded request is compared
// field by field. The headers are compared as an ordered list, so a changed order, a changed
// letter case or one header added by the client fails the row.
TEST_P(WireForm, SendsExactlyTheGivenRequest) {
    const auto& c = GetParam();
    RawServer server(http_answer(200, "OK", "fine"));
    HttpRequest request = c.request;
    request.url = server.base() + request.url;

    const auto& response = ok(perform(request));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "fine");

    const auto seen = server.requests();
    // An assertion that ends the test, because the lines below index the first request.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].request_line, c.request_line);
    EXPECT_EQ(testing::own_headers(seen[0]), c.headers);
    const auto length = seen[0].header("Content-Length");
    // An empty text is read as an absent header, so that a request without a length compares equal
    // to nullopt.
    EXPECT_EQ(length.empty() ? std::nullopt : std::optional(length), c.content_length);
    EXPECT_EQ(seen[0].body, c.body);
}

// Short form for the tables. Timeouts, the answer bound and the redirect policy keep HttpRequest's
// defaults; tests that need others set them on the returned object.
HttpRequest req(std::string method, std::string path, Headers headers, std::string body = {},
                std::vector<BodyPart> parts = {}) {
    HttpRequest r;
    r.method = std::move(method);
    r.url = std::move(path);
    r.headers = std::move(headers);
    r.body = std::move(body);
    r.body_parts = std::move(parts);
    return r;
}

// In the parts row the body "ignored" must not go out, since parts take its place: 6 + 10 + 2
// bytes give the length 18. The large POST guards against an Expect: 100-continue header, which
// libcurl can add to big bodies and which would show up as an extra header. In the last row the
// blank becomes %20 and the bytes E0 A4 95 become %E0%A4%95, while the question mark and equals
// sign keep their meaning and stay.
INSTANTIATE_TEST_SUITE_P(
    HttpClient, WireForm,
    ::testing::Values(WireCase{"get_keeps_header_order_and_adds_no_accept",
                               req("GET", "/a/b",
                                   {{"X-Api-Key", "k"}, {"accept", "application/json"}, {"X-Third", "3"}}),
                               "GET /a/b HTTP/1.1",
                               {{"X-Api-Key", "k"}, {"accept", "application/json"}, {"X-Third", "3"}},
                               std::nullopt,
                               ""},
                      WireCase{"post_parts_go_out_as_one_body",
                               req("POST", "/p", {{"Content-Type", "application/json"}, {"X-Api-Key", "k"}}, "ignored",
                                   {"{\"a\":\"", "0123456789", "\"}"}),
                               "POST /p HTTP/1.1",
                               {{"Content-Type", "application/json"}, {"X-Api-Key", "k"}},
                               "18",
                               "{\"a\":\"0123456789\"}"},
                      WireCase{"empty_post_has_zero_length_and_no_type",
                               req("POST", "/r", {{"Accept", "application/json"}, {"X-Api-Key", "k"}}),
                               "POST /r HTTP/1.1",
                               {{"Accept", "application/json"}, {"X-Api-Key", "k"}},
                               "0",
                               ""},
                      WireCase{"large_post_waits_for_no_continue",
                               req("POST", "/big", {{"X-Api-Key", "k"}}, std::string(300000, 'x')),
                               "POST /big HTTP/1.1",
                               {{"X-Api-Key", "k"}},
                               "300000",
                               std::string(300000, 'x')},
                      WireCase{"characters_not_allowed_in_urls_are_percent_encoded",
                               req("GET", "/my shop/\xE0\xA4\x95?format=image", {}),
                               "GET /my%20shop/%E0%A4%95?format=image HTTP/1.1",
                               {},
                               std::nullopt,
                               ""}),
    [](const auto& row) { return row.param.name; });

// A raw answer with an error status, and the start of the description the client must make from
// it.
struct StatusCase {
    std::string name;
    std::string answer;
    long status;
    std::string description_start;  // followed by " for url: {url}"
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class ErrorStatus : public ::testing::TestWithParam<StatusCase> {};

// A status of 400 or more comes back as an HttpError, yet the answer is not lost: its status and
// body stay available in error.response, so a caller can still read the server's explanation. The
// description ends with the requested address.
TEST_P(ErrorStatus, IsAFailureThatNamesTheStatus) {
    const auto& c = GetParam();
    RawServer server(c.answer);
    HttpRequest request;
    request.url = server.base() + "/api/x";
    const auto& error = failed(perform(request));
    EXPECT_EQ(error.status, c.status);
    EXPECT_EQ(error.kind, HttpError::Kind::status);
    EXPECT_EQ(error.description, c.description_start + " for url: " + request.url);
    ASSERT_TRUE(error.response.has_value());
    EXPECT_EQ(error.response->body, "{\"detail\":1}");
}

// 401 and 422 are worded as client errors, 500 and 503 as server errors. The reason comes from the
// status line when there is one, so "Boom" is kept as sent; the 503 row sends none and expects the
// standard "Service Unavailable".
INSTANTIATE_TEST_SUITE_P(
    HttpClient, ErrorStatus,
    ::testing::Values(StatusCase{"unauthorized", http_answer(401, "Unauthorized", "{\"detail\":1}"), 401,
                                 "401 Client Error: Unauthorized"},
                      StatusCase{"unprocessable", http_answer(422, "Unprocessable Entity", "{\"detail\":1}"), 422,
                                 "422 Client Error: Unprocessable Entity"},
                      StatusCase{"server_reason_is_used", http_answer(500, "Boom", "{\"detail\":1}"), 500,
                                 "500 Server Error: Boom"},
                      StatusCase{"missing_reason_gets_the_standard_one", http_answer(503, "", "{\"detail\":1}"), 503,
                                 "503 Server Error: Service Unavailable"}),
    [](const auto& row) { return row.param.name; });

// Also fixes how headers are looked up: the server sends "Content-Type" and the test asks for
// "content-type", so letter case must not matter, and a header that was not sent reads as an empty
// text.
TEST(HttpClient, StatusesBelow400AreAnswers) {
    RawServer server(http_answer(201, "Created", "{}", {{"Content-Type", "application/json"}}));
    HttpRequest request;
    request.url = server.base() + "/";
    const auto& response = ok(perform(request));
    EXPECT_EQ(response.status, 201);
    EXPECT_EQ(response.header("content-type"), "application/json");
    EXPECT_EQ(response.header("X-Missing"), "");
}

// A port that was just free: nothing listens there.
int closed_port() {
    // The optional lets the server end before the function does. Its port must be read before
    // reset(), as there is no object to ask afterwards.
    std::optional<RawServer> s(std::in_place, std::string());
    const int port = s->port();
    s.reset();
    return port;
}

TEST(HttpClient, RequestsThatGetNoAnswerFailWithOneLineAndNoStatus) {
    const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port()) + "/api/sessions/x";
    // Five ways to get no answer: a port where nothing listens, an empty address, one without a
    // scheme, one without a host, and a scheme the client does not speak. All must give a one-line
    // description and neither a status nor a response.
    for (const std::string& url : {refused, std::string(), std::string("sessions/default"), std::string("http://"),
                                   std::string("ftp://127.0.0.1/x")}) {
        SCOPED_TRACE(url);
        HttpRequest request;
        request.url = url;
        request.connect_timeout = 2s;
        const auto& error = failed(perform(request));
        EXPECT_FALSE(error.status.has_value());
        EXPECT_FALSE(error.response.has_value());
        EXPECT_FALSE(error.description.empty());
        EXPECT_EQ(error.description.find('\n'), std::string::npos);
    }
    // The kinds keep two situations apart: no_connection when the address was usable but nobody
    // was reached, not_sent when the address itself rules out an attempt. Each
    // failed(perform(...)) is a new exchange.
    HttpRequest request;
    request.url = refused;
    EXPECT_EQ(failed(perform(request)).description.rfind("Connection error: ", 0), 0u);
    EXPECT_EQ(failed(perform(request)).kind, HttpError::Kind::no_connection);
    EXPECT_NE(failed(perform(request)).description.find(refused), std::string::npos);
    request.url = "";
    EXPECT_EQ(failed(perform(request)).description, "Invalid URL '': No scheme supplied");
    EXPECT_EQ(failed(perform(request)).kind, HttpError::Kind::not_sent);
    // The top-level name "invalid" is reserved and never resolves, so this fails at the name
    // lookup, which must count as no_connection just like a refused port.
    request.url = "http://name.invalid/x";
    EXPECT_EQ(failed(perform(request)).kind, HttpError::Kind::no_connection);
}

// What the server sends before it falls silent while keeping the connection open.
struct StallCase {
    std::string name;
    std::string sent_before_stall;
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class Stall : public ::testing::TestWithParam<StallCase> {};

// The handler waits for the server's shutdown instead of returning, so the client meets silence
// and not a closed connection, which would be another kind of failure. With a wait of 200 ms the
// description must say 0.2 s.
TEST_P(Stall, NoByteForTheWaitEndsTheExchange) {
    RawServer server([&](const RecordedRequest&, const RawServer::Write& write, const std::function<bool()>& stopping) {
        write(GetParam().sent_before_stall);
        testing::wait_until(stopping, 60s);
    });
    HttpRequest request;
    request.url = server.base() + "/slow";
    request.wait_timeout = 200ms;
    const auto started = std::chrono::steady_clock::now();
    const auto& error = failed(perform(request));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_FALSE(error.status.has_value());
    EXPECT_EQ(error.description, "Read timed out (no data for 0.2 s) for url: " + request.url);
    EXPECT_EQ(error.kind, HttpError::Kind::timed_out);
}

// The second row announces 10 bytes and sends 3. Although a 200 has arrived by then, the error
// must carry no status, because the answer never became complete.
INSTANTIATE_TEST_SUITE_P(HttpClient, Stall,
                         ::testing::Values(StallCase{"before_the_answer", ""},
                                           StallCase{"inside_the_body",
                                                     "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}),
                         [](const auto& row) { return row.param.name; });

// The wait limit counts from the last byte, not from the start: 40 bytes at 25 ms each take about
// 1 s in total, but no pause comes near the 400 ms allowed. A limit on the whole exchange in its
// place would cut this body short.
TEST(HttpClient, ATransferThatKeepsMovingIsNotCut) {
    const std::string body(40, 'd');
    RawServer server([&](const RecordedRequest&, const RawServer::Write& write, const std::function<bool()>&) {
        write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
        for (char c : body) {
            std::this_thread::sleep_for(25ms);
            if (!write(std::string(1, c))) return;
        }
    });
    HttpRequest request;
    request.url = server.base() + "/drip";
    request.wait_timeout = 400ms;  // far less than the whole exchange (about 1 s)
    EXPECT_EQ(ok(perform(request)).body, body);
}

// The opposite of the test above: bytes keep coming, so only the limit on the whole exchange can
// end it. Left alone, 1000 bytes at 25 ms each would take 25 s, more than the 20 s asserted below.
// The wording differs from that of a stall, which tells the two limits apart.
TEST(HttpClient, TheWholeLimitEndsATransferThatKeepsTrickling) {
    RawServer server([&](const RecordedRequest&, const RawServer::Write& write, const std::function<bool()>& stopping) {
        write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
        while (!stopping()) {
            std::this_thread::sleep_for(25ms);
            if (!write("d")) return;
        }
    });
    HttpRequest request;
    request.url = server.base() + "/trickle";
    request.wait_timeout = 400ms;  // never reached: a byte comes every 25 ms
    request.total_timeout = 300ms;
    const auto started = std::chrono::steady_clock::now();
    const auto& error = failed(perform(request));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_EQ(error.description, "Timed out (the exchange took longer than 0.3 s) for url: " + request.url);
}

// perform() is not handed the stop token here, so it has to notice by itself that the worker it
// runs on was asked to stop. The promise and the request are declared before the worker and
// therefore outlive its thread, which uses both by reference.
TEST(HttpClient, AnExchangeOnAWorkerEndsWhenTheWorkerIsAskedToStop) {
    RawServer server([&](const RecordedRequest&, const RawServer::Write&, const std::function<bool()>& stopping) {
        testing::wait_until(stopping, 60s);
    });
    HttpRequest request;
    request.url = server.base() + "/never";
    // As long as the server's own silence, so that neither can end the exchange before the worker
    // is stopped.
    request.wait_timeout = 60s;
    std::promise<HttpResult<HttpResponse>> result;
    Worker worker;
    ASSERT_TRUE(worker.start("dorvane-test", [&](std::stop_token) { result.set_value(perform(request)); }));
    auto future = result.get_future();
    // Still no result after 300 ms: the exchange is waiting for its answer when the stop is asked
    // for, and did not fail early for some other reason.
    EXPECT_EQ(future.wait_for(300ms), std::future_status::timeout);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(worker.stop(20s));
    // Well below the 60 s wait, so the end can only come from the stop request.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    const HttpResult<HttpResponse> r = future.get();
    ASSERT_TRUE(std::holds_alternative<HttpError>(r));
    EXPECT_EQ(std::get<HttpError>(r).description, "Request stopped: Dorvane is stopping, for url: " + request.url);
}

#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
// The certificate is made afresh for each run with the openssl command, which must be on the path.
// Nobody but itself has signed it, so the client has no reason to trust it, and it must say so in
// an error that names the certificate.
TEST(HttpClient, SelfSignedCertificateIsRefused) {
    testing::TempDir dir;
    const auto key = (dir / "key.pem").string();
    const auto cert = (dir / "cert.pem").string();
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " + key +
                            " -out " + cert + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    HttplibServer server(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str()));
    // A certificate or key that could not be loaded would also make the exchange fail; this rules
    // that out before the client is tried.
    ASSERT_TRUE(dynamic_cast<httplib::SSLServer&>(*server).is_valid());
    bool served = false;
    server->Get("/", [&](const httplib::Request&, httplib::Response& res) {
        served = true;
        res.set_content("secret", "text/plain");
    });
    HttpRequest request;
    request.url = server.start("https") + "/";
    const auto& error = failed(perform(request));
    EXPECT_FALSE(error.status.has_value());
    EXPECT_EQ(error.description.rfind("SSL error: ", 0), 0u) << error.description;
    EXPECT_NE(error.description.find("certificate"), std::string::npos) << error.description;
    // The refusal comes during the handshake, before the request is sent, so the route's handler
    // must never run.
    EXPECT_FALSE(served);
}
#endif

#ifdef _WIN32
// On Windows libcurl checks certificates against the system's own store
// (Schannel). The Windows build has no TLS server of its own: the test
// script serves a fresh self-signed certificate on 127.0.0.1 from the build
// machine (openssl s_server) and names it in DORVANE_TEST_TLS_URL.
TEST(HttpClient, SelfSignedCertificateIsRefusedByTheSystemStore) {
    const char* url = std::getenv("DORVANE_TEST_TLS_URL");
    // An unset and an empty variable count the same. GTEST_SKIP leaves the test here, so the
    // request below is made only with an address.
    if (url == nullptr || *url == '\0')
        GTEST_SKIP() << "DORVANE_TEST_TLS_URL names no TLS server (scripts/test-windows starts one)";
    HttpRequest request;
    request.url = url;
    const auto& error = failed(perform(request));
    EXPECT_FALSE(error.status.has_value());
    EXPECT_EQ(error.description.rfind("SSL error: ", 0), 0u) << error.description;
    EXPECT_NE(error.description.find("certificate"), std::string::npos) << error.description;
}
#endif

// Follows real redirects: one that leads to an answer, one that leads back to itself, two that
// leave HTTP, and one that repeats a POST.
TEST(HttpClient, RedirectsAreFollowedOverHttpOnly) {
    HttplibServer server;
    server->Get("/start", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/end"); });
    server->Get("/end", [](const httplib::Request&, httplib::Response& res) { res.set_content("done", "text/plain"); });
    server->Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    server->Get("/ftp",
                [](const httplib::Request&, httplib::Response& res) { res.set_redirect("ftp://127.0.0.1/file"); });
    server->Get("/file",
                [](const httplib::Request&, httplib::Response& res) { res.set_redirect("file:///etc/passwd"); });
    server->Post("/keep", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo", 307); });
    server->Post("/echo",
                 [](const httplib::Request& req, httplib::Response& res) { res.set_content(req.body, "text/plain"); });
    const std::string base = server.start();

    HttpRequest request;
    request.url = base + "/start";
    const auto& response = ok(perform(request));
    EXPECT_EQ(response.body, "done");
    EXPECT_EQ(response.header("Content-Type"), "text/plain");
    EXPECT_TRUE(response.header("Location").empty());  // headers of the final answer only

    // The route answers with a redirect to itself, so only the client's limit on redirects can end
    // this.
    request.url = base + "/loop";
    EXPECT_EQ(failed(perform(request)).description.rfind("Too many redirects: ", 0), 0u);
    // Both first requests are plain HTTP and succeed; the refusal is about the scheme in the
    // Location header, so a server cannot make the client fetch an ftp address or read a local
    // file.
    for (const char* path : {"/ftp", "/file"}) {
        request.url = base + path;
        const auto& error = failed(perform(request));
        EXPECT_FALSE(error.status.has_value()) << path;
        EXPECT_EQ(error.description.rfind("Unsupported protocol: ", 0), 0u) << error.description;
    }

    // A 307 sends the same body again: the parts are rewound.
    HttpRequest post = req("POST", base + "/keep", {{"Content-Type", "text/plain"}}, {}, {"one ", "two"});
    EXPECT_EQ(ok(perform(post)).body, "one two");
}

// ---- where redirects may lead ----------------------------------------------

struct PolicyCase {
    std::string name;
    std::string from;
    std::string location;
    Redirects policy;
    std::string refusal;  // empty: followed
};

void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.name; }

class RedirectPolicy : public ::testing::TestWithParam<PolicyCase> {};

// Calls the decision directly, without a network, so the rows can use host names that do not exist
// and compare the exact refusal text.
TEST_P(RedirectPolicy, DecidesByOrigin) {
    const auto& c = GetParam();
    EXPECT_EQ(redirect_refusal(c.from, c.location, c.policy), c.refusal);
}

// Under kSame the scheme, host and port must all stay the same; under kAny the host may change,
// but a step from https down to http is refused.
constexpr auto kSame = Redirects::same_origin;
constexpr auto kAny = Redirects::no_downgrade;

INSTANTIATE_TEST_SUITE_P(
    HttpClient, RedirectPolicy,
    ::testing::Values(
        PolicyCase{"relative_path_stays", "http://127.0.0.1:3000/api/a", "/api/b", kSame, ""},
        PolicyCase{"absolute_same_origin_stays", "http://127.0.0.1:3000/api/a", "http://127.0.0.1:3000/x?y=1", kSame,
                   ""},
        PolicyCase{"default_port_and_letter_case_are_the_same_origin", "http://gw.example/api/a",
                   "HTTP://GW.Example:80/b", kSame, ""},
        PolicyCase{"other_port", "http://127.0.0.1:3000/api/a", "http://127.0.0.1:3001/api/a", kSame,
                   "Redirect to another host refused: http://127.0.0.1:3001/api/a"},
        PolicyCase{"other_host", "http://127.0.0.1:3000/api/a", "http://localhost:3000/api/a", kSame,
                   "Redirect to another host refused: http://localhost:3000/api/a"},
        PolicyCase{"scheme_relative_other_host", "http://127.0.0.1:3000/api/a", "//evil.example/k", kSame,
                   "Redirect to another host refused: http://evil.example/k"},
        PolicyCase{"http_up_to_https_is_another_origin", "http://gw.example/a", "https://gw.example/a", kSame,
                   "Redirect to another host refused: https://gw.example/a"},
        PolicyCase{"https_down_to_http_is_another_origin", "https://gw.example/a", "http://gw.example/a", kSame,
                   "Redirect to another host refused: http://gw.example/a"},
        PolicyCase{"unresolvable_target_under_the_origin_rule", "http://gw.example/a", "http://[::1/x", kSame,
                   "Redirect to another host refused: http://[::1/x"},
        PolicyCase{"download_may_change_host", "https://updates.example/f.exe", "https://cdn.example/f.exe", kAny, ""},
        PolicyCase{"download_may_go_up_to_https", "http://updates.example/f.exe", "https://cdn.example/f.exe", kAny,
                   ""},
        PolicyCase{"download_never_goes_down_to_http", "https://updates.example/f.exe", "http://cdn.example/f.exe",
                   kAny, "Redirect from https to http refused: http://cdn.example/f.exe"},
        PolicyCase{"download_never_goes_down_to_http_on_the_same_host", "https://updates.example/f.exe",
                   "http://updates.example/f.exe", kAny,
                   "Redirect from https to http refused: http://updates.example/f.exe"}),
    [](const auto& row) { return row.param.name; });

struct RedirectCase {
    std::string name;
    Redirects policy;
    std::string method;
    int code;
    bool to_other_server;
    bool followed;
};

void PrintTo(const RedirectCase& c, std::ostream* os) { *os << c.name; }

class RedirectOnTheWire : public ::testing::TestWithParam<RedirectCase> {};

// The key and the body stay with the server that was asked, unless the
// policy lets the request go elsewhere.
TEST_P(RedirectOnTheWire, ReachesAnotherServerOnlyWhenAllowed) {
    const auto& c = GetParam();
    // Counted on the other server's threads and read by the test, hence atomic. It is declared
    // before the servers, whose destructors join their threads, so it outlives every handler that
    // uses it.
    std::atomic<int> other_requests{0};
    HttplibServer other;
    // Echoes the key and the body it received, so the client's answer shows what travelled along
    // with the redirect.
    auto land = [](const httplib::Request& req, httplib::Response& res) {
        res.set_content("landed " + req.get_header_value("X-Api-Key") + " " + req.body, "text/plain");
    };
    auto counted = [&](const httplib::Request& req, httplib::Response& res) {
        ++other_requests;
        land(req, res);
    };
    other->Get("/land", counted);
    other->Post("/land", counted);
    const std::string other_base = other.start();

    HttplibServer server;
    // A relative location stays on the server that was asked; an absolute one leads to the other
    // port.
    const std::string target = c.to_other_server ? other_base + "/land" : "/land";
    auto jump = [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(target, c.code); };
    server->Get("/jump", jump);
    server->Post("/jump", jump);
    server->Get("/land", land);
    server->Post("/land", land);
    const std::string base = server.start();

    HttpRequest request = req(c.method, base + "/jump", {{"X-Api-Key", "secret-key"}}, "the body");
    request.redirects = c.policy;
    auto result = perform(request);
    if (c.followed) {
        // The 307 row is a POST and must repeat its body. The 302 rows are GETs: they are given
        // the same body text, but none may arrive, which leaves the expected answer ending in a
        // blank.
        const std::string body = c.code == 307 ? "landed secret-key the body" : "landed secret-key ";
        EXPECT_EQ(ok(std::move(result)).body, body);
        EXPECT_EQ(other_requests.load(), c.to_other_server ? 1 : 0);
    } else {
        const auto& error = failed(std::move(result));
        EXPECT_EQ(error.kind, HttpError::Kind::redirect_refused);
        EXPECT_FALSE(error.status.has_value());
        EXPECT_EQ(error.description, "Redirect to another host refused: " + other_base + "/land");
        // The wording alone would not show when the redirect was refused; a count of zero shows
        // that the other server was never asked and so saw neither the key nor the body.
        EXPECT_EQ(other_requests.load(), 0);
    }
}

// The refused rows cover 301, 302 and 307, because the decision must depend on the target and not
// on the status code or the method.
INSTANTIATE_TEST_SUITE_P(
    HttpClient, RedirectOnTheWire,
    ::testing::Values(RedirectCase{"same_origin_302_followed", kSame, "GET", 302, false, true},
                      RedirectCase{"same_origin_307_post_followed_with_its_body", kSame, "POST", 307, false, true},
                      RedirectCase{"another_port_302_refused", kSame, "GET", 302, true, false},
                      RedirectCase{"another_port_307_post_refused", kSame, "POST", 307, true, false},
                      RedirectCase{"another_port_301_post_refused", kSame, "POST", 301, true, false},
                      RedirectCase{"download_follows_to_another_port", kAny, "GET", 302, true, true}),
    [](const auto& row) { return row.param.name; });

// ---- bounded answers --------------------------------------------------------

struct BoundCase {
    std::string name;
    // Zero means no bound, as the last row shows with its 300000 bytes.
    std::size_t bound;
    std::string answer;  // raw
    bool streamed;
    std::optional<long> status;  // of the failure; nullopt with too_large
    bool fails;
    std::size_t kept;  // body bytes kept (or reaching the sink)
};

void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

class Bound : public ::testing::TestWithParam<BoundCase> {};

// Runs each row through perform() or perform_streaming() and looks at the place where the body
// ends up: the response, or the text gathered by the sink. An error status outranks the bound: its
// body is cut to the bound and the status kept, while a success that is too long turns into a
// too_large failure.
TEST_P(Bound, AnswersAreReadUpToTheBound) {
    const auto& c = GetParam();
    RawServer server(c.answer);
    HttpRequest request;
    request.url = server.base() + "/x";
    request.max_answer_bytes = c.bound;
    std::string sunk;
    auto result = c.streamed ? perform_streaming(request,
                                                 [&](std::string_view chunk) {
                                                     sunk.append(chunk);
                                                     return true;
                                                 })
                             : perform(request);
    if (!c.fails) {
        const auto& response = ok(std::move(result));
        EXPECT_EQ((c.streamed ? sunk : response.body).size(), c.kept);
        return;
    }
    const auto& error = failed(std::move(result));
    EXPECT_EQ(error.status, c.status);
    if (c.status) {
        EXPECT_EQ(error.kind, HttpError::Kind::status);
        ASSERT_TRUE(error.response.has_value());
        EXPECT_EQ(error.response->body.size(), c.kept);
    } else {
        EXPECT_EQ(error.kind, HttpError::Kind::too_large);
        EXPECT_EQ(error.description, "Answer too large (more than " + std::to_string(c.bound) + " bytes)");
        // The sink may have received part of the body before the bound was passed, but never more
        // than the bound. The row's kept value is not compared on this path.
        EXPECT_LE(sunk.size(), c.bound);
    }
}

// Builds an answer without a Content-Length, so its size cannot be known in advance and the client
// has to count as it reads. Chunk sizes are written in hexadecimal: 1001 bytes become ten chunks
// headed "64" and one headed "1", then the closing chunk of size zero.
std::string chunked_answer(int status, const std::string& body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < body.size(); at += 100) {
        const std::string piece = body.substr(at, 100);
        out += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
    }
    return out + "0\r\n\r\n";
}

// The first two rows fix the edge: 1000 bytes pass a bound of 1000 and 1001 do not. The 500 answer
// of 5000 bytes keeps its first 1000.
INSTANTIATE_TEST_SUITE_P(
    HttpClient, Bound,
    ::testing::Values(
        BoundCase{"exactly_the_bound", 1000, http_answer(200, "OK", std::string(1000, 'a')), false, {}, false, 1000},
        BoundCase{"one_byte_more", 1000, http_answer(200, "OK", std::string(1001, 'a')), false, {}, true, 0},
        BoundCase{
            "one_byte_more_without_a_length", 1000, chunked_answer(200, std::string(1001, 'a')), false, {}, true, 0},
        BoundCase{"streamed_one_byte_more", 1000, http_answer(200, "OK", std::string(1001, 'a')), true, {}, true, 0},
        BoundCase{
            "streamed_within_the_bound", 1000, http_answer(200, "OK", std::string(999, 'a')), true, {}, false, 999},
        BoundCase{"error_answer_is_cut_and_keeps_its_status", 1000,
                  http_answer(500, "Internal Server Error", std::string(5000, 'e')), false, 500, true, 1000},
        BoundCase{"no_bound", 0, http_answer(200, "OK", std::string(300000, 'a')), false, {}, false, 300000}),
    [](const auto& row) { return row.param.name; });

TEST(HttpClient, AHugeAnswerIsNotReadToItsEnd) {
    // 100 MiB announced and sent as fast as the client takes it.
    std::atomic<std::size_t> sent{0};
    // The loop ends when a write fails, which happens once the client has closed the connection.
    // The counter therefore tells how much left the server before the client gave up, and it is
    // atomic because the test reads it while this thread may still run.
    RawServer server([&](const RecordedRequest&, const RawServer::Write& write, const std::function<bool()>&) {
        const std::size_t total = std::size_t{100} << 20;
        if (!write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n")) return;
        const std::string block(1 << 16, 'z');
        while (sent < total && write(block)) sent += block.size();
    });
    HttpRequest request;
    request.url = server.base() + "/huge";
    // 1 MiB, which the description must spell out as 1048576 bytes.
    request.max_answer_bytes = 1 << 20;
    const auto& error = failed(perform(request));
    EXPECT_EQ(error.description, "Answer too large (more than 1048576 bytes)");
    EXPECT_LT(sent.load(), std::size_t{40} << 20);  // what the sockets' buffers hold at most, far less
}

// At 50 ms a byte the full answer would take 50 s and no pause reaches the 200 ms wait, so the 800
// ms deadline has to end it. A passed deadline is reported as the same kind as a stall, timed_out,
// and only the description tells which limit it was.
TEST(HttpClient, ATricklingAnswerEndsAtTheDeadline) {
    RawServer server([&](const RecordedRequest&, const RawServer::Write& write, const std::function<bool()>& stopping) {
        if (!write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n")) return;
        while (!stopping() && write("x")) std::this_thread::sleep_for(50ms);
    });
    HttpRequest request;
    request.url = server.base() + "/trickle";
    request.wait_timeout = 200ms;  // each byte comes well within it
    request.total_timeout = 800ms;
    const auto started = std::chrono::steady_clock::now();
    const auto& error = failed(perform(request));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(error.kind, HttpError::Kind::timed_out);
    EXPECT_EQ(error.description, "Timed out (the exchange took longer than 0.8 s) for url: " + request.url);
}

// Reads one request's body at a steady pace, as a slow uplink delivers it,
// and answers 201 once the whole body has arrived.
class PacedReader {
public:
    // The socket listens before the thread starts, so base() is valid at once and a client may
    // connect before serve() gets to accept. A small buffer matters because bytes held by the
    // system would look sent to the client, and the upload would seem faster than the pace set
    // here.
    PacedReader(std::size_t bytes_per_tick, std::chrono::milliseconds tick) : per_tick_(bytes_per_tick), tick_(tick) {
        // Little buffered on this side.
        const testing::LoopbackListener listener = testing::listen_on_loopback(1, false, 64 * 1024);
        listen_ = listener.socket;
        port_ = listener.port;
        thread_ = std::thread([this] { serve(); });
    }
    ~PacedReader() {
        // serve() still uses the listening socket, so the thread must end before the socket is
        // closed. It does end even without a client, as its wait for a connection is limited to 30
        // s.
        thread_.join();
        testing::close_socket(listen_);
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::size_t received() const { return received_; }

private:
    void serve() {
        // Without this limit accept() could block for good when no client comes, and the
        // destructor with it.
        if (testing::poll_socket(listen_, POLLIN, 30000) <= 0) return;
        const testing::socket_t c = ::accept(listen_, nullptr, nullptr);
        if (c == testing::invalid_socket) return;
        std::string head;
        char buffer[64 * 1024];
        std::size_t body_start = std::string::npos;
        // Reads until the blank line that ends the head. One recv may bring the first part of the
        // body as well, so what follows the blank line is counted further down.
        while (body_start == std::string::npos) {
            const auto n = ::recv(c, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            head.append(buffer, static_cast<std::size_t>(n));
            body_start = head.find("\r\n\r\n");
        }
        if (body_start != std::string::npos) {
            const auto at = head.find("Content-Length: ");
            // 16 is the length of "Content-Length: "; stoul stops at the line end after the
            // digits. Without the header the length is 0 and the answer goes out at once.
            const std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
            // Body bytes that came with the head: everything after the blank line, which itself
            // takes 4 bytes.
            std::size_t got = head.size() - body_start - 4;
            while (got < length) {
                std::this_thread::sleep_for(tick_);
                // Takes at most per_tick_ bytes between two pauses, in pieces no larger than the
                // buffer: 256 KiB a tick need at least four reads of 64 KiB.
                for (std::size_t this_tick = 0; this_tick < per_tick_ && got < length;) {
                    const auto n =
                        ::recv(c, buffer, static_cast<int>(std::min(sizeof buffer, per_tick_ - this_tick)), 0);
                    if (n <= 0) {
                        // One more than announced ends both loops and can never equal the real
                        // length, so a connection that broke off shows up in received().
                        got = length + 1;  // ended early
                        break;
                    }
                    this_tick += static_cast<std::size_t>(n);
                    got += static_cast<std::size_t>(n);
                }
            }
            // Stored before the answer is sent, so a client that has its answer already finds the
            // final count.
            received_ = got;
            const std::string answer = "HTTP/1.1 201 Created\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
            ::send(c, answer.data(), static_cast<int>(answer.size()), testing::send_no_signal);
        }
        testing::close_socket(c);
    }

    std::size_t per_tick_;
    std::chrono::milliseconds tick_;
    testing::socket_t listen_;
    int port_ = 0;
    // Written by the serving thread and read by the test's.
    std::atomic<std::size_t> received_{0};
    std::thread thread_;
};

// A large document on a slow uplink takes longer to go out than the whole
// exchange may last; while it keeps moving it is not cut off, and the
// deadline bounds what comes before and after it.
TEST(HttpClient, ABodyThatKeepsMovingOutlastsTheDeadline) {
    // 24 MiB at 256 KiB a tick are 96 ticks of 50 ms, about 4.8 s. That is more than three times
    // the 1.5 s deadline, while no pause comes near the 2 s wait.
    constexpr std::size_t kBody = 24u << 20;
    PacedReader server(256 * 1024, 50ms);  // about 5 MiB/s
    HttpRequest request;
    request.method = "POST";
    request.url = server.base() + "/upload";
    request.body = std::string(kBody, 'b');
    request.wait_timeout = 2s;
    request.total_timeout = 1500ms;
    const auto started = std::chrono::steady_clock::now();
    const auto result = perform(request);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(ok(result).status, 201);
    EXPECT_EQ(server.received(), kBody);
    // Proves that the deadline really was outlasted. Should the system buffer more than expected
    // and the upload finish quickly, the test fails here and does not pass without having tested
    // anything.
    EXPECT_GT(took, 2 * request.total_timeout);  // the upload alone outlasted the deadline
}

// One header, and whether the client may send it.
struct HeaderCase {
    std::string name;
    std::string header;
    std::string value;
    bool sent;
};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class HeaderCharacters : public ::testing::TestWithParam<HeaderCase> {};

// For a refused header the server must have seen no request at all, and an allowed one must arrive
// byte for byte.
TEST_P(HeaderCharacters, ControlCharactersAreRefusedBeforeAnythingIsSent) {
    const auto& c = GetParam();
    RawServer server(http_answer(200, "OK", "fine"));
    HttpRequest request = req("GET", server.base() + "/h", {{"Accept", "text/plain"}, {c.header, c.value}});
    auto result = perform(request);
    if (c.sent) {
        EXPECT_EQ(ok(std::move(result)).body, "fine");
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0].header(c.header), c.value);
        return;
    }
    const auto& error = failed(std::move(result));
    EXPECT_EQ(error.kind, HttpError::Kind::not_sent);
    EXPECT_EQ(error.description, "A request header contains characters that cannot be sent");
    // The value may be an API key, so the description must not repeat it: such texts can end up in
    // a log.
    EXPECT_EQ(error.description.find(c.value), std::string::npos);
    EXPECT_TRUE(server.requests().empty());
}

// The nul row gives its length of 4 explicitly, because a string made from the bare literal would
// end at the nul and hold only "ke". A line break would end the header early and start another
// one, as the second row tries; a tab and bytes above 0x7F are allowed in a value and must go out
// unchanged.
INSTANTIATE_TEST_SUITE_P(HttpClient, HeaderCharacters,
                         ::testing::Values(HeaderCase{"line_feed", "X-Api-Key", "key\n", false},
                                           HeaderCase{"a_second_header_smuggled_in", "X-Api-Key", "key\r\nX-Admin: 1",
                                                      false},
                                           HeaderCase{"nul", "X-Api-Key", std::string("ke\0y", 4), false},
                                           HeaderCase{"delete", "X-Api-Key", "key\x7F", false},
                                           HeaderCase{"blank_in_the_name", "X Api Key", "key", false},
                                           HeaderCase{"tab_inside_a_value_is_allowed", "X-Api-Key", "a\tb", true},
                                           HeaderCase{"utf8_value_is_sent_as_it_is", "X-Note", "caf\xC3\xA9", true}),
                         [](const auto& row) { return row.param.name; });

// Bytes made by position ('a' + position % 26), failing from fail_at on.
class Letters final : public BodySource {
public:
    // UINT64_MAX as fail_at means it never fails.
    Letters(std::uint64_t size, std::uint64_t fail_at) : size_(size), fail_at_(fail_at) {}
    std::uint64_t size() const override { return size_; }
    // The bytes depend on the offset alone and no position is kept, so the same range can be read
    // again after a redirect. An empty optional reports a failure, while 0 bytes at the offset
    // size_ is merely the end. The offset must not exceed size_, as the unsigned difference would
    // wrap around. Only the start of a read is compared with fail_at_: a read that begins before
    // it is filled in full.
    std::optional<std::size_t> read(std::uint64_t offset, std::span<char> buffer) override {
        if (offset >= fail_at_) return std::nullopt;
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size_ - offset));
        for (std::size_t i = 0; i < n; ++i) buffer[i] = static_cast<char>('a' + (offset + i) % 26);
        return n;
    }

private:
    std::uint64_t size_;
    std::uint64_t fail_at_;
};

// The text a Letters source of n bytes must produce, for comparison: position 0 gives 'a', 25
// gives 'z' and 26 gives 'a' again.
std::string letters(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}

// A body part can be fixed text or a BodySource that is read while sending. The source must land
// between its neighbours, be read again from the start after a 307, and end the exchange with an
// error when it cannot deliver.
TEST(HttpClient, AProducedPartGoesOutInItsPlaceAndAFailingOneEndsTheExchange) {
    HttplibServer server;
    server->Post("/keep", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo", 307); });
    server->Post("/echo",
                 [](const httplib::Request& req, httplib::Response& res) { res.set_content(req.body, "text/plain"); });
    const std::string base = server.start();

    // Larger than one upload buffer, and asked for again after the 307.
    Letters source(3'000'001, UINT64_MAX);
    HttpRequest post = req("POST", base + "/keep", {{"Content-Type", "text/plain"}}, {}, {"[", source, "]"});
    const std::string echoed = ok(perform(post)).body;
    // One bracket on each side of 3,000,001 letters.
    EXPECT_EQ(echoed.size(), 3'000'003u);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of 3 MB each.
    EXPECT_TRUE(echoed == "[" + letters(3'000'001) + "]");

    // Announces its full size but gives out nothing for reads starting at 1,000,000 or later, so
    // the request breaks off after part of the body has been sent.
    Letters broken(3'000'001, 1'000'000);
    HttpRequest cut = req("POST", base + "/echo", {{"Content-Type", "text/plain"}}, {}, {"[", broken, "]"});
    const auto error = failed(perform(cut));
    EXPECT_FALSE(error.status.has_value());
    EXPECT_EQ(error.description, "Request failed: the body could not be produced for url: " + base + "/echo");
}

TEST(HttpClient, StreamedBodiesArriveInBoundedChunks) {
    std::string payload(200000, '\0');
    // As 7 is odd, each run of 256 positions holds every byte value once, nul included. Code that
    // treated the chunks as text would lose or change some of them.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + 3);
    HttplibServer server;
    server->Get("/blob", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(payload, "application/octet-stream");
    });
    server->Get("/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("no such file", "text/plain");
    });
    const std::string base = server.start();

    HttpRequest request;
    request.url = base + "/blob";
    std::string received;
    std::size_t largest = 0;
    // The last argument limits a single chunk to 1000 bytes, so the 200000 bytes need at least 200
    // calls of the sink. The body goes to the sink alone and response.body stays empty.
    const auto& response = ok(perform_streaming(
        request,
        [&](std::string_view chunk) {
            largest = std::max(largest, chunk.size());
            received.append(chunk);
            return true;
        },
        1000));
    EXPECT_EQ(received, payload);
    EXPECT_LE(largest, 1000u);
    EXPECT_TRUE(response.body.empty());

    // A sink that refuses ends the exchange as a failure.
    const auto& stopped = failed(perform_streaming(request, [](std::string_view) { return false; }));
    EXPECT_FALSE(stopped.status.has_value());
    EXPECT_EQ(stopped.description, "Download stopped by the receiver for url: " + request.url);

    // An error answer never reaches the sink.
    request.url = base + "/missing";
    bool called = false;
    // The assignment's value is true, so this sink would accept the data if it were called. The
    // 404's body has to be in the error's response instead, where a caller can read it without
    // mistaking it for the download.
    const auto& missing = failed(perform_streaming(request, [&](std::string_view) { return called = true; }));
    EXPECT_EQ(missing.status, 404);
    EXPECT_FALSE(called);
    EXPECT_EQ(missing.response->body, "no such file");
}

TEST(HttpClient, ExchangesRunOnSeveralThreadsAtOnce) {
    HttplibServer server;
    // Gives the server eight threads whatever the machine, so it can serve all eight clients at
    // once. httplib takes over the pointer and deletes the pool.
    server->new_task_queue = [] { return new httplib::ThreadPool(8); };
    server->Get(R"(/n/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.matches[1].str(), "text/plain");
    });
    const std::string base = server.start();
    // Sized before the threads start and never resized after, so each thread can write its own
    // element without a lock.
    std::vector<std::string> bodies(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run.
        threads.emplace_back([&, i] {
            HttpRequest request;
            request.url = base + "/n/" + std::to_string(i);
            const auto result = perform(request);
            // A failed exchange leaves the text empty. The comparison after the joins reports it,
            // since no index prints as an empty text; an answer handed to the wrong thread shows
            // up there too.
            if (const auto* r = std::get_if<HttpResponse>(&result)) bodies[i] = r->body;
        });
    }
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(bodies[i], std::to_string(i));
}

}  // namespace
}  // namespace dorvane::net
