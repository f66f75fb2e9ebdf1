#include "net/http_client.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <stop_token>

#include <curl/curl.h>
#include <fmt/format.h>

#include "common/text.h"
#include "common/utf8.h"
#include "common/worker.h"
#include "platform/shared_library.h"

namespace dorvane::net {
namespace {

constexpr long kMaxRedirects = 10;
// An error answer's body is kept for the caller up to this size (or the
// request's smaller bound); the rest is not read. A streamed download never
// reaches its sink when the status is an error.
constexpr std::size_t kMaxErrorBody = 1 << 20;
// libcurl's upload buffer for a body with a produced part.
constexpr long kStreamedUploadBuffer = 512 * 1024;

// libcurl and the two dozen libraries it brings along (TLS, HTTP/2, IDN,
// LDAP, Kerberos...) take longer to load than the whole window takes to
// build, and nothing needs them before the first request. On Linux libcurl
// is therefore opened at the first use rather than with the program; the
// Windows build links its static libcurl directly. Either way every call
// goes through this table.
#define DORVANE_CURL_FUNCTIONS(X) \
    X(global_init)                \
    X(easy_init)                  \
    X(easy_cleanup)               \
    X(easy_setopt)                \
    X(easy_getinfo)               \
    X(easy_perform)               \
    X(easy_strerror)              \
    X(slist_append)               \
    X(slist_free_all)             \
    X(url)                        \
    X(url_cleanup)                \
    X(url_get)                    \
    X(url_set)                    \
    X(url_strerror)               \
    X(free)

struct CurlApi {
#define DORVANE_CURL_POINTER(name) decltype(&::curl_##name) name = nullptr;
    DORVANE_CURL_FUNCTIONS(DORVANE_CURL_POINTER)
#undef DORVANE_CURL_POINTER
};

struct LoadedCurl {
    CurlApi api;
    std::string error;  // why it cannot be used; empty when it can
};

const LoadedCurl& loaded_curl() {
    static const LoadedCurl loaded = [] {
        LoadedCurl out;
#ifdef DORVANE_CURL_LIBRARY
        Result<platform::SharedLibrary> library = platform::SharedLibrary::open(DORVANE_CURL_LIBRARY);
        if (!library) {
            out.error = library.error_message();
            return out;
        }
#define DORVANE_CURL_BIND(name)                                                                \
    out.api.name = reinterpret_cast<decltype(&::curl_##name)>(library->symbol("curl_" #name)); \
    if (!out.api.name && out.error.empty()) out.error = DORVANE_CURL_LIBRARY " has no curl_" #name;
        DORVANE_CURL_FUNCTIONS(DORVANE_CURL_BIND)
#undef DORVANE_CURL_BIND
        if (!out.error.empty()) return out;
#else
#define DORVANE_CURL_BIND(name) out.api.name = &::curl_##name;
        DORVANE_CURL_FUNCTIONS(DORVANE_CURL_BIND)
#undef DORVANE_CURL_BIND
#endif
        if (const CURLcode code = out.api.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
            out.error = out.api.easy_strerror(code);
        return out;
    }();
    return loaded;
}

// Whether libcurl can be used; loads it on the first call.
bool curl_ready() { return loaded_curl().error.empty(); }

// The functions, once curl_ready() said yes.
const CurlApi& curl() { return loaded_curl().api; }

struct EasyDeleter {
    void operator()(CURL* h) const { curl().easy_cleanup(h); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl().slist_free_all(l); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const { curl().url_cleanup(u); }
};

bool has_header(const Headers& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& h) { return text::iequals_ascii(h.first, name); });
}

// The white space around a header value or a status line's reason.
constexpr std::string_view kHeaderBlanks = " \t\r\n";

// Percent-encodes the bytes that may not stand in a URL (blanks, controls,
// quotes, braces, non-ASCII), leaving reserved characters and existing
// escapes alone, so that a session name such as "my session" still forms a
// valid request.
std::string quote_url(std::string_view url) {
    static constexpr std::string_view kUnsafe = " \"<>\\^`{|}";
    std::string out;
    out.reserve(url.size());
    for (char ch : url) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7F || kUnsafe.find(ch) != std::string_view::npos) {
            out += fmt::format("%{:02X}", c);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

// Replaces line breaks so that every description stays on one line.
std::string one_line(std::string text) {
    for (char& c : text)
        if (c == '\r' || c == '\n') c = ' ';
    return std::string(text::trim(text, kHeaderBlanks));
}

std::string_view standard_reason(long status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 413:
            return "Payload Too Large";
        case 415:
            return "Unsupported Media Type";
        case 422:
            return "Unprocessable Entity";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "";
    }
}

// Where an address points: scheme, host and port (the scheme's default port
// when none is written), all lower case.
struct Origin {
    std::string scheme;
    std::string host;
    std::string port;
    friend bool operator==(const Origin&, const Origin&) = default;
};

std::string url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
    char* text = nullptr;
    if (curl().url_get(u, part, &text, flags) != CURLUE_OK || !text) return {};
    std::string out(text);
    curl().free(text);
    return out;
}

std::string lower_ascii(std::string text) {
    for (char& c : text) c = text::ascii_lower(c);
    return text;
}

Origin origin_of(CURLU* u) {
    return {lower_ascii(url_part(u, CURLUPART_SCHEME)), lower_ascii(url_part(u, CURLUPART_HOST)),
            url_part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT)};
}

// A header line that would break the request: control characters (a tab is
// allowed inside a value) or a name that is not a token.
bool sendable_header(const std::string& name, const std::string& value) {
    if (name.empty()) return false;
    for (char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7F || ch == ':') return false;
    }
    return std::none_of(value.begin(), value.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && ch != '\t') || c == 0x7F;
    });
}

// The state of one exchange, reached from libcurl's callbacks.
struct Exchange {
    const HttpRequest* request = nullptr;
    const BodySink* sink = nullptr;
    std::size_t chunk_size = 8192;
    CURL* easy = nullptr;

    // Upload position over the request's body parts.
    std::vector<BodyPart> parts;
    curl_off_t upload_size = 0;
    std::size_t part = 0;
    std::uint64_t offset = 0;
    bool body_failed = false;

    HttpResponse response;
    std::string reason;
    bool status_checked = false;
    bool error_status = false;
    // Body bytes of the final answer so far.
    std::size_t received = 0;

    // The answer whose header lines are arriving: its status and Location.
    long header_status = 0;
    std::string location;
    // Set when a redirect was refused: the description of the refusal.
    std::string refused_redirect;

    bool sink_refused = false;
    bool too_large = false;
    bool error_cut = false;  // an error answer's body was cut at the bound
    bool deadline_passed = false;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    bool idle_timeout = false;
    bool seen_transfer = false;
    curl_off_t last_down = -1;
    curl_off_t last_up = -1;
    std::chrono::steady_clock::time_point last_activity;
    // When the request's body began to go out and when its last byte had.
    std::optional<std::chrono::steady_clock::time_point> upload_began;
    std::optional<std::chrono::steady_clock::time_point> upload_ended;
    // The stop request of the worker whose thread runs the exchange.
    std::stop_token stop = current_stop_token();
    bool stopped = false;
    // The first header line of an answer has arrived.
    bool answer_began = false;
    // The idle wait that ran out.
    std::chrono::milliseconds idle_waited{0};
};

// How long the exchange may now go without a byte moving: the request's
// longer answer wait between the body's last byte and the answer's first.
std::chrono::milliseconds idle_limit(const Exchange& ex) {
    const HttpRequest& r = *ex.request;
    if (ex.upload_ended && !ex.answer_began && r.answer_timeout > r.wait_timeout) return r.answer_timeout;
    return r.wait_timeout;
}

// The deadline of the exchange: its start plus the request's total time,
// not counting the time its body takes to go out. A large document on a
// slow uplink is not cut off while it moves (a body that stops moving is, by
// the wait time-out); connecting and the answer stay bounded.
std::chrono::steady_clock::time_point deadline_of(const Exchange& ex, std::chrono::steady_clock::time_point now) {
    const auto uploading = ex.upload_began ? ex.upload_ended.value_or(now) - *ex.upload_began
                                           : std::chrono::steady_clock::duration::zero();
    const HttpRequest& r = *ex.request;
    const auto answering =
        r.answer_timeout > r.wait_timeout ? r.answer_timeout - r.wait_timeout : std::chrono::milliseconds::zero();
    return ex.started + r.total_timeout + uploading + answering;
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const std::size_t room = size * count;
    std::size_t written = 0;
    while (written < room && ex->part < ex->parts.size()) {
        const BodyPart& p = ex->parts[ex->part];
        const std::uint64_t part_size = p.size();
        std::size_t n = 0;
        if (ex->offset < part_size) {
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(room - written, part_size - ex->offset));
            if (p.source) {
                const auto got = p.source->read(ex->offset, std::span<char>(buffer + written, want));
                if (!got || *got == 0 || *got > want) {
                    ex->body_failed = true;
                    return CURL_READFUNC_ABORT;
                }
                n = *got;
                // A source may stop short at a boundary of its own; the
                // rest of the buffer waits for the next call.
                if (n < want) {
                    ex->offset += n;
                    return written + n;
                }
            } else {
                std::memcpy(buffer + written, p.bytes.data() + ex->offset, want);
                n = want;
            }
        }
        written += n;
        ex->offset += n;
        if (ex->offset == part_size) {
            ++ex->part;
            ex->offset = 0;
        }
    }
    return written;
}

// libcurl rewinds the upload for a redirect that keeps the method (307, 308)
// or a retried connection.
int on_seek(void* user, curl_off_t position, int origin) {
    auto* ex = static_cast<Exchange*>(user);
    if (origin != SEEK_SET || position < 0 || position > ex->upload_size) return CURL_SEEKFUNC_CANTSEEK;
    auto remaining = static_cast<std::uint64_t>(position);
    ex->part = 0;
    ex->offset = 0;
    while (ex->part < ex->parts.size() && remaining >= ex->parts[ex->part].size()) {
        remaining -= ex->parts[ex->part].size();
        ++ex->part;
    }
    ex->offset = remaining;
    return CURL_SEEKFUNC_OK;
}

// Why the redirect of the answer whose header has just ended may not be
// followed; empty when it may. Each hop is checked against the address that
// answered, so a chain stays within the origin it started from.
std::string refused_redirect(const Exchange& ex) {
    char* effective = nullptr;
    curl().easy_getinfo(ex.easy, CURLINFO_EFFECTIVE_URL, &effective);
    return redirect_refusal(effective ? effective : "", ex.location, ex.request->redirects);
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    const std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        ex->answer_began = true;
        // A new answer (after a redirect or an interim 100): start afresh.
        ex->response.headers.clear();
        ex->reason.clear();
        ex->location.clear();
        ex->header_status = 0;
        const auto sp1 = line.find(' ');
        if (sp1 != std::string_view::npos) {
            const auto sp2 = line.find(' ', sp1 + 1);
            const std::string_view code = line.substr(sp1 + 1, sp2 == std::string_view::npos ? 3 : sp2 - sp1 - 1);
            for (char c : code) {
                if (c < '0' || c > '9') break;
                ex->header_status = ex->header_status * 10 + (c - '0');
            }
            if (sp2 != std::string_view::npos) ex->reason = text::trim(line.substr(sp2 + 1), kHeaderBlanks);
        }
        return n;
    }
    if (text::trim(line, kHeaderBlanks).empty()) {
        // The end of an answer's header: a redirect that may not be followed
        // ends the exchange before libcurl follows it.
        if (ex->header_status >= 300 && ex->header_status < 400 && ex->header_status != 304 && !ex->location.empty()) {
            ex->refused_redirect = refused_redirect(*ex);
            if (!ex->refused_redirect.empty()) return 0;
        }
        return n;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0) {
        std::string name(line.substr(0, colon));
        std::string value(text::trim(line.substr(colon + 1), kHeaderBlanks));
        if (text::iequals_ascii(name, "Location")) ex->location = value;
        ex->response.headers.emplace_back(std::move(name), std::move(value));
    }
    return n;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    if (!ex->status_checked) {
        long status = 0;
        curl().easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &status);
        ex->error_status = status >= 400;
        ex->status_checked = true;
    }
    const std::size_t bound = ex->request->max_answer_bytes;
    if (ex->error_status) {
        // What explains the error is at its start; the rest is not read.
        const std::size_t cap = bound ? std::min(bound, kMaxErrorBody) : kMaxErrorBody;
        const std::size_t room = cap - std::min(cap, ex->response.body.size());
        ex->response.body.append(data, std::min(n, room));
        if (n <= room) return n;
        ex->error_cut = true;
        return CURL_WRITEFUNC_ERROR;
    }
    ex->received += n;
    if (bound && ex->received > bound) {
        ex->too_large = true;
        return CURL_WRITEFUNC_ERROR;
    }
    if (!ex->sink) {
        ex->response.body.append(data, n);
        return n;
    }
    for (std::size_t done = 0; done < n;) {
        const std::size_t piece = std::min(ex->chunk_size, n - done);
        if (!(*ex->sink)(std::string_view(data + done, piece))) {
            ex->sink_refused = true;
            return CURL_WRITEFUNC_ERROR;
        }
        done += piece;
    }
    return n;
}

// Ends the exchange when no byte has moved in either direction for the wait
// time-out (the clock runs from the moment the connection is ready; the
// connect time-out covers what comes before), or when the whole exchange has
// outlasted its deadline.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* ex = static_cast<Exchange*>(user);
    if (ex->stop.stop_requested()) {
        ex->stopped = true;
        return 1;
    }
    const auto now = std::chrono::steady_clock::now();
    const bool has_deadline = ex->request->total_timeout.count() > 0;
    if (ex->upload_size > 0) {
        if (ulnow > 0 && !ex->upload_began) ex->upload_began = now;
        if (ulnow >= ex->upload_size && !ex->upload_ended) ex->upload_ended = now;
    }
    const auto deadline = deadline_of(*ex, now);
    if (!ex->seen_transfer) {
        curl_off_t pretransfer = 0;
        curl().easy_getinfo(ex->easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
        if (pretransfer != 0 || dlnow != 0 || ulnow != 0) {
            ex->seen_transfer = true;
            ex->last_activity = now;
        }
    }
    if (ex->seen_transfer) {
        if (dlnow != ex->last_down || ulnow != ex->last_up) {
            ex->last_down = dlnow;
            ex->last_up = ulnow;
            ex->last_activity = now;
        } else if (const auto limit = idle_limit(*ex); now - ex->last_activity >= limit) {
            // libcurl calls back about once a second while nothing moves, so
            // both limits may have passed: the one that ran out first counts.
            if (has_deadline && deadline < ex->last_activity + limit) {
                ex->deadline_passed = true;
            } else {
                ex->idle_timeout = true;
                ex->idle_waited = limit;
            }
            return 1;
        }
    }
    if (has_deadline && now >= deadline) {
        ex->deadline_passed = true;
        return 1;
    }
    return 0;
}

std::string seconds_text(std::chrono::milliseconds ms) { return fmt::format("{:g}", ms.count() / 1000.0); }

HttpError failure(HttpError::Kind kind, std::string description) {
    HttpError error;
    error.description = std::move(description);
    error.kind = kind;
    return error;
}

bool past_deadline(const Exchange& ex, CURLcode code) {
    const auto now = std::chrono::steady_clock::now();
    return ex.deadline_passed ||
           (code == CURLE_OPERATION_TIMEDOUT && ex.request->total_timeout.count() > 0 && now >= deadline_of(ex, now));
}

HttpError describe_failure(const Exchange& ex, CURLcode code, const char* errbuf, const std::string& url) {
    using Kind = HttpError::Kind;
    const std::string detail = one_line(errbuf[0] ? errbuf : curl().easy_strerror(code));
    if (!ex.refused_redirect.empty()) return failure(Kind::redirect_refused, ex.refused_redirect);
    if (ex.too_large)
        return failure(Kind::too_large,
                       fmt::format("Answer too large (more than {} bytes)", ex.request->max_answer_bytes));
    if (past_deadline(ex, code)) {
        HttpError error =
            failure(Kind::timed_out, fmt::format("Timed out (the exchange took longer than {} s) for url: {}",
                                                 seconds_text(ex.request->total_timeout), url));
        error.waited = ex.request->total_timeout;
        return error;
    }
    if (ex.idle_timeout) {
        HttpError error = failure(Kind::timed_out, fmt::format("Read timed out (no data for {} s) for url: {}",
                                                               seconds_text(ex.idle_waited), url));
        error.waited = ex.idle_waited;
        return error;
    }
    if (ex.stopped) return failure(Kind::other, fmt::format("Request stopped: Dorvane is stopping, for url: {}", url));
    if (ex.sink_refused) return failure(Kind::other, fmt::format("Download stopped by the receiver for url: {}", url));
    if (ex.body_failed)
        return failure(Kind::other, fmt::format("Request failed: the body could not be produced for url: {}", url));
    std::string_view kind;
    Kind error_kind = Kind::other;
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            kind = "Connect timed out";
            error_kind = Kind::no_connection;
            break;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
            kind = "Connection error";
            error_kind = Kind::no_connection;
            break;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
            kind = "Connection aborted";
            break;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
            kind = "SSL error";
            break;
        case CURLE_TOO_MANY_REDIRECTS:
            kind = "Too many redirects";
            break;
        case CURLE_UNSUPPORTED_PROTOCOL:
            kind = "Unsupported protocol";
            break;
        case CURLE_URL_MALFORMAT:
            kind = "Invalid URL";
            error_kind = Kind::not_sent;
            break;
        default:
            kind = "Request failed";
            break;
    }
    return failure(error_kind, fmt::format("{}: {} for url: {}", kind, detail, url));
}

// Refuses what cannot form a request before libcurl sees it: libcurl would
// otherwise guess "http://" for an address without a scheme and treat the
// first path segment as a host name.
std::optional<std::string> invalid_url(const std::string& url) {
    std::unique_ptr<CURLU, UrlDeleter> u(curl().url());
    if (!u) return "Invalid URL '" + url + "': out of memory";
    const CURLUcode rc = curl().url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
    if (rc == CURLUE_OK) return std::nullopt;
    if (url.find("://") == std::string::npos) return "Invalid URL '" + url + "': No scheme supplied";
    return "Invalid URL '" + url + "': " + curl().url_strerror(rc);
}

HttpResult<HttpResponse> run(const HttpRequest& request, const BodySink* sink, std::size_t chunk_size) {
    using Kind = HttpError::Kind;
    if (!curl_ready())
        return failure(Kind::not_sent, one_line("Request failed: libcurl cannot be used: " + loaded_curl().error));
    const std::string url = quote_url(request.url);
    if (auto why = invalid_url(url)) return failure(Kind::not_sent, one_line(*why));
    for (const auto& [name, value] : request.headers) {
        if (!sendable_header(name, value))
            return failure(Kind::not_sent, "A request header contains characters that cannot be sent");
    }

    std::unique_ptr<CURL, EasyDeleter> easy(curl().easy_init());
    if (!easy) return failure(Kind::other, "Request failed: cannot create a transfer for url: " + url);
    CURL* h = easy.get();

    Exchange ex;
    ex.request = &request;
    ex.sink = sink;
    ex.chunk_size = std::max<std::size_t>(chunk_size, 1);
    ex.easy = h;

    const bool post = request.method == "POST";
    std::unique_ptr<curl_slist, ListDeleter> list;
    auto add = [&](const std::string& line) {
        curl_slist* next = curl().slist_append(list.get(), line.c_str());
        if (next) {
            list.release();
            list.reset(next);
        }
    };
    for (const auto& [name, value] : request.headers) add(value.empty() ? name + ";" : name + ": " + value);
    // libcurl's own additions that the request did not ask for.
    if (!has_header(request.headers, "Accept")) add("Accept:");
    if (post) {
        if (!has_header(request.headers, "Content-Type")) add("Content-Type:");
        if (!has_header(request.headers, "Expect")) add("Expect:");
    }

    char errbuf[CURL_ERROR_SIZE] = {};
    curl().easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl().easy_setopt(h, CURLOPT_URL, url.c_str());
    curl().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl().easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl().easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl().easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl().easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl().easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl().easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    curl().easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    curl().easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl().easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    curl().easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
    curl().easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    curl().easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl().easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl().easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
    if (sink) {
        const long buffer = static_cast<long>(std::clamp<std::size_t>(chunk_size, 1024, CURL_MAX_READ_SIZE));
        curl().easy_setopt(h, CURLOPT_BUFFERSIZE, buffer);
    }

    if (post) {
        if (request.body_parts.empty()) {
            ex.parts.push_back(request.body);
        } else {
            ex.parts = request.body_parts;
        }
        bool streamed = false;
        for (const auto& p : ex.parts) {
            ex.upload_size += static_cast<curl_off_t>(p.size());
            streamed = streamed || p.source;
        }
        // A produced body comes in larger pieces: fewer calls and fewer
        // writes to the socket per megabyte.
        if (streamed) curl().easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kStreamedUploadBuffer);
        curl().easy_setopt(h, CURLOPT_POST, 1L);
        curl().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, ex.upload_size);
        curl().easy_setopt(h, CURLOPT_READFUNCTION, on_read);
        curl().easy_setopt(h, CURLOPT_READDATA, &ex);
        curl().easy_setopt(h, CURLOPT_SEEKFUNCTION, on_seek);
        curl().easy_setopt(h, CURLOPT_SEEKDATA, &ex);
    } else if (request.method == "GET") {
        curl().easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
        return failure(Kind::not_sent, "Request failed: unsupported method " + request.method + " for url: " + url);
    }
    // The deadline is kept by the progress callback; libcurl's own limit, a
    // little later, stands behind it should the callback not come in time.
    // It counts the upload too, so a request with a body goes without it.
    if (request.total_timeout.count() > 0 && ex.upload_size == 0)
        curl().easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count() + 1000));

    const CURLcode code = curl().easy_perform(h);
    // Whether the server has the whole request: every byte of the body
    // handed to the connection, or for a request without one its head.
    bool request_sent = false;
    if (ex.upload_size > 0) {
        curl_off_t uploaded = 0;
        curl().easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &uploaded);
        request_sent = uploaded >= ex.upload_size;
    } else {
        long head = 0;
        curl().easy_getinfo(h, CURLINFO_REQUEST_SIZE, &head);
        request_sent = head > 0;
    }
    // An error answer cut at its bound is still that error answer.
    if (code != CURLE_OK && !ex.error_cut) {
        HttpError error = describe_failure(ex, code, errbuf, url);
        error.request_sent = request_sent && error.kind != Kind::no_connection && error.kind != Kind::not_sent;
        return error;
    }

    curl().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &ex.response.status);
    if (ex.response.status >= 400) {
        char* effective = nullptr;
        curl().easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
        const std::string where = effective ? effective : url;
        // The reason is the server's text: escaped, so it cannot break or forge a log line.
        const std::string reason =
            ex.reason.empty() ? std::string(standard_reason(ex.response.status)) : utf8::for_log(ex.reason);
        const char* side = ex.response.status < 500 ? "Client" : "Server";
        std::string description =
            one_line(fmt::format("{} {} Error: {} for url: {}", ex.response.status, side, reason, where));
        HttpError error = failure(Kind::status, std::move(description));
        error.status = ex.response.status;
        error.request_sent = request_sent;
        ex.response.reason = one_line(reason);
        error.response = std::move(ex.response);
        return error;
    }
    ex.response.reason =
        one_line(ex.reason.empty() ? std::string(standard_reason(ex.response.status)) : utf8::for_log(ex.reason));
    return std::move(ex.response);
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (text::iequals_ascii(key, name)) return value;
    return {};
}

std::string redirect_refusal(std::string_view from, std::string_view location, Redirects policy) {
    const bool same_origin = policy == Redirects::same_origin;
    const std::string target = quote_url(location);
    const std::string source(from);
    if (!curl_ready()) return "Redirect to another host refused: " + target;
    std::unique_ptr<CURLU, UrlDeleter> u(curl().url());
    // A target that cannot be resolved is failed by libcurl itself; only the
    // origin policy, which cannot tell where it leads, refuses it here.
    if (!u || curl().url_set(u.get(), CURLUPART_URL, source.c_str(), 0) != CURLUE_OK)
        return same_origin ? "Redirect to another host refused: " + target : std::string();
    const Origin before = origin_of(u.get());
    if (curl().url_set(u.get(), CURLUPART_URL, target.c_str(), 0) != CURLUE_OK)
        return same_origin ? "Redirect to another host refused: " + target : std::string();
    const Origin after = origin_of(u.get());
    const std::string where = url_part(u.get(), CURLUPART_URL);
    if (same_origin && after != before) return "Redirect to another host refused: " + where;
    if (before.scheme == "https" && after.scheme == "http") return "Redirect from https to http refused: " + where;
    return {};
}

HttpResult<HttpResponse> perform(const HttpRequest& request) { return run(request, nullptr, 0); }

HttpResult<HttpResponse> perform_streaming(const HttpRequest& request, const BodySink& sink, std::size_t chunk_size) {
    return run(request, &sink, chunk_size);
}

}  // namespace dorvane::net
