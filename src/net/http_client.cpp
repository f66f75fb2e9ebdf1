#include "net/http_client.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "common/text.h"

namespace dorvane::net {
namespace {

constexpr long kMaxRedirects = 10;
// An error answer's body is kept for the caller up to this size; a streamed
// download never reaches its sink when the status is an error.
constexpr std::size_t kMaxErrorBody = 1 << 20;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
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

// The state of one exchange, reached from libcurl's callbacks.
struct Exchange {
    const HttpRequest* request = nullptr;
    const BodySink* sink = nullptr;
    std::size_t chunk_size = 8192;
    CURL* easy = nullptr;

    // Upload position over the request's body parts.
    std::vector<std::string_view> parts;
    curl_off_t upload_size = 0;
    std::size_t part = 0;
    std::size_t offset = 0;

    HttpResponse response;
    std::string reason;
    bool status_checked = false;
    bool error_status = false;

    bool sink_refused = false;
    bool idle_timeout = false;
    bool seen_transfer = false;
    curl_off_t last_down = -1;
    curl_off_t last_up = -1;
    std::chrono::steady_clock::time_point last_activity;
};

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const std::size_t room = size * count;
    std::size_t written = 0;
    while (written < room && ex->part < ex->parts.size()) {
        const std::string_view p = ex->parts[ex->part];
        const std::size_t n = std::min(room - written, p.size() - ex->offset);
        std::memcpy(buffer + written, p.data() + ex->offset, n);
        written += n;
        ex->offset += n;
        if (ex->offset == p.size()) {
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
    auto remaining = static_cast<std::size_t>(position);
    ex->part = 0;
    ex->offset = 0;
    while (ex->part < ex->parts.size() && remaining >= ex->parts[ex->part].size()) {
        remaining -= ex->parts[ex->part].size();
        ++ex->part;
    }
    ex->offset = remaining;
    return CURL_SEEKFUNC_OK;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    const std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // A new answer (after a redirect or an interim 100): start afresh.
        ex->response.headers.clear();
        ex->reason.clear();
        const auto sp1 = line.find(' ');
        if (sp1 != std::string_view::npos) {
            const auto sp2 = line.find(' ', sp1 + 1);
            if (sp2 != std::string_view::npos) ex->reason = text::trim(line.substr(sp2 + 1), kHeaderBlanks);
        }
        return n;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0)
        ex->response.headers.emplace_back(std::string(line.substr(0, colon)),
                                          std::string(text::trim(line.substr(colon + 1), kHeaderBlanks)));
    return n;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    if (!ex->status_checked) {
        long status = 0;
        curl_easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &status);
        ex->error_status = status >= 400;
        ex->status_checked = true;
    }
    if (!ex->sink || ex->error_status) {
        const std::size_t room = ex->sink ? kMaxErrorBody - std::min(kMaxErrorBody, ex->response.body.size()) : n;
        ex->response.body.append(data, std::min(n, room));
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
// time-out. The clock runs from the moment the connection is ready (the
// connect time-out covers what comes before).
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* ex = static_cast<Exchange*>(user);
    const auto now = std::chrono::steady_clock::now();
    if (!ex->seen_transfer) {
        curl_off_t pretransfer = 0;
        curl_easy_getinfo(ex->easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
        if (pretransfer == 0 && dlnow == 0 && ulnow == 0) return 0;
        ex->seen_transfer = true;
        ex->last_activity = now;
    }
    if (dlnow != ex->last_down || ulnow != ex->last_up) {
        ex->last_down = dlnow;
        ex->last_up = ulnow;
        ex->last_activity = now;
        return 0;
    }
    if (now - ex->last_activity >= ex->request->wait_timeout) {
        ex->idle_timeout = true;
        return 1;
    }
    return 0;
}

std::string seconds_text(std::chrono::milliseconds ms) { return fmt::format("{:g}", ms.count() / 1000.0); }

std::string describe_failure(const Exchange& ex, CURLcode code, const char* errbuf, const std::string& url) {
    const std::string detail = one_line(errbuf[0] ? errbuf : curl_easy_strerror(code));
    if (ex.idle_timeout)
        return fmt::format("Read timed out (no data for {} s) for url: {}", seconds_text(ex.request->wait_timeout),
                           url);
    if (ex.sink_refused) return fmt::format("Download stopped by the receiver for url: {}", url);
    if (code == CURLE_OPERATION_TIMEDOUT && ex.request->total_timeout.count() > 0) {
        // One code for both limits: a connection that was made, or a whole
        // limit no longer than the connect limit, means the whole one.
        curl_off_t connected = 0;
        curl_easy_getinfo(ex.easy, CURLINFO_CONNECT_TIME_T, &connected);
        if (connected > 0 || ex.request->total_timeout <= ex.request->connect_timeout)
            return fmt::format("Timed out (the exchange took longer than {} s) for url: {}",
                               seconds_text(ex.request->total_timeout), url);
    }
    std::string_view kind;
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            kind = "Connect timed out";
            break;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
            kind = "Connection error";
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
            break;
        default:
            kind = "Request failed";
            break;
    }
    return fmt::format("{}: {} for url: {}", kind, detail, url);
}

// Refuses what cannot form a request before libcurl sees it: libcurl would
// otherwise guess "http://" for an address without a scheme and treat the
// first path segment as a host name.
std::optional<std::string> invalid_url(const std::string& url) {
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u) return "Invalid URL '" + url + "': out of memory";
    const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
    if (rc == CURLUE_OK) return std::nullopt;
    if (url.find("://") == std::string::npos) return "Invalid URL '" + url + "': No scheme supplied";
    return "Invalid URL '" + url + "': " + curl_url_strerror(rc);
}

HttpResult<HttpResponse> run(const HttpRequest& request, const BodySink* sink, std::size_t chunk_size) {
    global_init();
    const std::string url = quote_url(request.url);
    if (auto why = invalid_url(url)) return HttpError{std::nullopt, one_line(*why), std::nullopt};

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return HttpError{std::nullopt, "Request failed: cannot create a transfer for url: " + url, std::nullopt};
    CURL* h = easy.get();

    Exchange ex;
    ex.request = &request;
    ex.sink = sink;
    ex.chunk_size = std::max<std::size_t>(chunk_size, 1);
    ex.easy = h;

    const bool post = request.method == "POST";
    std::unique_ptr<curl_slist, ListDeleter> list;
    auto add = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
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
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    if (request.total_timeout.count() > 0)
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
    if (sink) {
        const long buffer = static_cast<long>(std::clamp<std::size_t>(chunk_size, 1024, CURL_MAX_READ_SIZE));
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, buffer);
    }

    if (post) {
        if (request.body_parts.empty()) {
            ex.parts.push_back(request.body);
        } else {
            ex.parts = request.body_parts;
        }
        for (auto p : ex.parts) ex.upload_size += static_cast<curl_off_t>(p.size());
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, ex.upload_size);
        curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
        curl_easy_setopt(h, CURLOPT_READDATA, &ex);
        curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, on_seek);
        curl_easy_setopt(h, CURLOPT_SEEKDATA, &ex);
    } else if (request.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
        return HttpError{std::nullopt, "Request failed: unsupported method " + request.method + " for url: " + url,
                         std::nullopt};
    }

    const CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) return HttpError{std::nullopt, describe_failure(ex, code, errbuf, url), std::nullopt};

    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &ex.response.status);
    if (ex.response.status >= 400) {
        char* effective = nullptr;
        curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
        const std::string where = effective ? effective : url;
        const std::string reason = ex.reason.empty() ? std::string(standard_reason(ex.response.status)) : ex.reason;
        const char* side = ex.response.status < 500 ? "Client" : "Server";
        std::string description =
            one_line(fmt::format("{} {} Error: {} for url: {}", ex.response.status, side, reason, where));
        const long status = ex.response.status;
        return HttpError{status, std::move(description), std::move(ex.response)};
    }
    return std::move(ex.response);
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (text::iequals_ascii(key, name)) return value;
    return {};
}

HttpResult<HttpResponse> perform(const HttpRequest& request) { return run(request, nullptr, 0); }

HttpResult<HttpResponse> perform_streaming(const HttpRequest& request, const BodySink& sink, std::size_t chunk_size) {
    return run(request, &sink, chunk_size);
}

}  // namespace dorvane::net
