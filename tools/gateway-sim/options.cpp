/*
 * Turns the command line into an Options value, or into an error whose text is written for the
 * user. parse_options walks argv once: an argument is split at '=', checked against the known
 * names, treated as a bare flag or given a value, and handed to a small converter that puts the
 * option's name into its message. A repeated option replaces a single setting and adds to a list,
 * set or map. The first error ends the walk and drops what was read so far. Rules that tie options
 * together, and the key from the environment, wait until the loop is over, so the order of the
 * options does not matter to them.
 */
#include "options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <string_view>

namespace dorvane::gateway_sim {
namespace {

// The whole text has to be a number, so "5s" is refused where strtod alone would stop at the 's'
// and give 5. The upper limit of 1e7 seconds keeps the result at 1e10 milliseconds or less, far
// inside a long long.
Result<Millis> seconds(std::string_view name, const std::string& text) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // Empty text needs its own test: strtod then leaves end at the start, which is also the end,
    // and the result 0 would pass. isfinite is there because strtod reads "inf" and "nan" as
    // numbers, and nan would slip through both comparisons.
    if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(v) || v < 0 || v > 1e7) {
        return make_error(std::string(name) + " wants a number of seconds, not '" + text + "'");
    }
    // Rounds to the nearest millisecond instead of cutting off: "1.5" gives 1500, "0.0006" gives 1
    // and "0.0004" gives 0.
    return Millis(static_cast<long long>(std::llround(v * 1000)));
}

// from_chars takes no leading blank and no '+', and reports a value too big for long long through
// ec instead of wrapping it. Both limits are allowed values, so with 0 to 65535 the text "65535"
// passes and "65536" and "-1" do not.
Result<long long> integer(std::string_view name, const std::string& text, long long lo, long long hi) {
    long long v = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || v < lo || v > hi) {
        return make_error(std::string(name) + " wants a whole number from " + std::to_string(lo) + " to " +
                          std::to_string(hi) + ", not '" + text + "'");
    }
    return v;
}

// std::regex throws on a malformed expression; the catch turns that into an error like the other
// converters give. PathPattern searches within the path, so "sendFile" matches /api/sendFile
// without anchors, and an empty text matches every path.
Result<PathPattern> pattern(std::string_view name, const std::string& text) {
    try {
        return PathPattern{text, std::regex(text, std::regex::ECMAScript)};
    } catch (const std::regex_error& e) {
        return make_error(std::string(name) + ": not a regular expression: " + e.what());
    }
}

// Comma-separated phone numbers, each kept as its digits.
Status add_numbers(std::string_view name, const std::string& text, std::set<std::string>& out) {
    std::size_t start = 0;
    for (;;) {
        const auto comma = text.find(',', start);
        // For the last item the length is npos, which substr takes as "up to the end".
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        std::string digits;
        // Spaces, '+', brackets and dashes are dropped, so "+1 555-01" and "155501" become the
        // same entry "155501". Lookups elsewhere compare against digits stripped in the same way.
        for (char c : item)
            if (c >= '0' && c <= '9') digits += c;
        // An item without a digit is an error, which includes the empty one after a trailing
        // comma: "155501," is refused. Numbers before the bad item are in the set by then; the
        // caller gives up its Options on the error.
        if (digits.empty()) return make_error(std::string(name) + " wants phone numbers, not '" + item + "'");
        out.insert(digits);
        if (comma == std::string::npos) return {};
        start = comma + 1;
    }
}

}  // namespace

// The text is a raw string and goes out as it stands, line breaks and indentation included. Its
// option names and defaults are written by hand: a new option needs an entry here, one in kKnown
// and a branch in parse_options, and a changed default in Options needs its number changed here
// too.
std::string usage() {
    return R"(Usage: dorvane-gateway-sim [options]

A local WhatsApp gateway with WAHA's HTTP interface under /api/, for tests and
demos. Sessions go STOPPED -> STARTING -> SCAN_QR_CODE -> WORKING; the phone
"scans" the QR code a while after the first QR answer. Every document sent
with /api/sendFile is written to the outbox folder, with a .json file beside
it (chatId, caption, session, filename, mimetype); the .json is written last.
One line per answered request goes to stdout. Stops on SIGINT or SIGTERM.

Options (durations in seconds, decimals allowed):
  --host ADDR            address to listen on (default 127.0.0.1)
  --port N               port (default 3000; 0 picks a free one)
  --api-key KEY          the key X-Api-Key must carry (default: WAHA_API_KEY,
                         else a random key, printed once at start)
  --outbox DIR           where sent documents go (default ./gateway-sim-outbox)
  --session NAME         a session that exists, STOPPED, at start (repeatable;
                         default none: the client's start creates it)
  --start-session NAME   a session started at start, as WAHA's
                         WHATSAPP_START_SESSION does (repeatable)
  --start-delay S        STARTING -> SCAN_QR_CODE (default 1)
  --stop-delay S         how long a restart or logout of a running session
                         takes to stop it; the session reads STOPPED and a
                         start is refused as already started meanwhile
                         (default 3)
  --link-after S         first QR answer -> WORKING (default 5)
  --no-link              the phone never scans by itself; only POST /sim/link
                         links the session
  --qr-rotate S          a new QR code this often while the session waits
                         for a scan, as WhatsApp makes one (default 20)
  --status-wait S        how long QR and sendFile wait for the needed status
                         before answering 422 (default 5)
  --qr-expire S          unscanned SCAN_QR_CODE -> FAILED (default 160; 0 never)
  --max-body-mb N        largest request body in MiB; larger ones get 413
                         (default 256)
  --only-default         as WAHA Core before 2026.6: any session name but
                         "default" is not found, and creating or starting one
                         is refused (422)
Delivery (/api/contacts/check-exists and /api/{session}/chats/{chatId}/messages
with its single-message route .../messages/{messageId}; every document sent
is a message of its chat with an ack that rises from 1 SERVER to 2 DEVICE to
3 READ; NUMBERS are comma-separated, the option repeatable):
  --not-on-whatsapp NUMBERS
                         check-exists says these numbers are not on WhatsApp;
                         a document sent to one anyway stays at ack 1
  --chat-id NUMBER=CHAT  check-exists names CHAT (digits@c.us) for NUMBER
  --ack-delivered-after S
                         ack 1 -> 2 this long after the send (default 2)
  --ack-read-after S     ack -> 3 this long after the send (default 15)
  --no-read              messages are delivered and never read
  --ack-error NUMBERS    messages to these go to ack -1 (ERROR) instead of 2
  --ack-stays-sent NUMBERS
                         messages to these stay at ack 1, as to a phone that
                         is off
  --no-message-store     as NOWEB without its store: the chat-messages routes
                         answer 400
  --only-list-route      as WAHA before 2024.10.9: the single-message route
                         is not there (404)
Failure injection:
  --fail-session S       every started session goes FAILED S after its start
  --slow S               wait S before every answer
  --stall-path REGEX     requests whose path matches get no answer at all
                         (until the simulator stops)
  --stall-midway-path REGEX
                         matching answers send their headers and half of the
                         body, then nothing more
  --reset-path REGEX     matching answers send their headers and half of the
                         body, then the connection is closed
  --help                 this text

Control requests (POST, with the X-Api-Key header; ?session=NAME, default
"default"):
  /sim/link              the phone scans the QR code on show: WORKING
  /sim/unlink            the phone drops the linked device: FAILED, and a
                         new link needs a new QR code
  /sim/lose              the gateway restarts: every session is STOPPED (its
                         configuration and link kept, as WAHA keeps them)
  /sim/outage?seconds=S  the gateway stops answering: the port refuses
                         connections for S seconds, then serves again
)";
}

// Options may be written "--port 8080" or "--port=8080". On success the result is complete apart
// from an API key that may be empty.
Result<Options> parse_options(int argc, char** argv) {
    Options o;
    // Kept apart from api_key because an empty key can be a given one. In the same way read_given
    // tells a read time the user asked for from the default, which may be moved to fit.
    bool key_given = false;
    bool read_given = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Tested as the walk reaches it: a bad option before it is reported first, and "--host
        // --help" takes "--help" as the host.
        if (arg == "--help" || arg == "-h") return make_error("help");
        std::string value;
        bool has_value = false;
        if (const auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            has_value = true;
        }
        // Gives the part after '=' or else takes the following argument by moving the loop's own
        // i, so it may be called once per option at most. "--outbox=" counts as having a value,
        // the empty string, and does not swallow the next argument.
        auto next = [&]() -> Result<std::string> {
            if (has_value) return value;
            if (i + 1 >= argc) return make_error(arg + " needs a value");
            return std::string(argv[++i]);
        };
        static const char* const kKnown[] = {"--host",
                                             "--port",
                                             "--api-key",
                                             "--outbox",
                                             "--session",
                                             "--start-session",
                                             "--start-delay",
                                             "--stop-delay",
                                             "--link-after",
                                             "--status-wait",
                                             "--qr-expire",
                                             "--fail-session",
                                             "--slow",
                                             "--stall-path",
                                             "--stall-midway-path",
                                             "--reset-path",
                                             "--max-body-mb",
                                             "--no-link",
                                             "--qr-rotate",
                                             "--only-default",
                                             "--not-on-whatsapp",
                                             "--chat-id",
                                             "--ack-delivered-after",
                                             "--ack-read-after",
                                             "--no-read",
                                             "--ack-error",
                                             "--ack-stays-sent",
                                             "--no-message-store",
                                             "--only-list-route"};
        // Done before a value is fetched, so a misspelled option at the end of the line is called
        // unknown and not said to need a value. Arguments that are no option at all end up here
        // too.
        if (std::find(std::begin(kKnown), std::end(kKnown), arg) == std::end(kKnown)) {
            return make_error("unknown option " + arg + " (see --help)");
        }
        // The flags without a value are handled before next() is called; after it they would have
        // eaten the argument that follows them.
        if (arg == "--only-default") {
            if (has_value) return make_error("--only-default takes no value");
            o.only_default = true;
            continue;
        }
        if (arg == "--no-read" || arg == "--no-message-store" || arg == "--only-list-route") {
            // "--no-read=false" is refused instead of being taken as --no-read.
            if (has_value) return make_error(arg + " takes no value");
            // Empties the default of 15 seconds. A later --ack-read-after fills it again, so the
            // last of the two wins.
            if (arg == "--no-read") o.read_after.reset();
            if (arg == "--no-message-store") o.no_message_store = true;
            if (arg == "--only-list-route") o.only_list_route = true;
            continue;
        }
        if (arg == "--no-link") {
            if (has_value) return make_error("--no-link takes no value");
            o.link_after.reset();
            continue;
        }
        // From here on the option takes exactly one value.
        auto v = next();
        if (!v) return v.error();
        const std::string& s = *v;

        // Leaves the target as it was when the text is no valid duration; the error travels
        // through st to the check after the chain.
        auto set_seconds = [&](Millis& target) -> Status {
            auto r = seconds(arg, s);
            if (!r) return r.error();
            target = *r;
            return {};
        };
        // A second pattern for the same option replaces the first. Several paths need one
        // expression with alternatives, such as "sendFile|auth/qr".
        auto set_pattern = [&](std::optional<PathPattern>& target) -> Status {
            auto r = pattern(arg, s);
            if (!r) return r.error();
            target = std::move(*r);
            return {};
        };

        // Starts as success, so branches that cannot fail leave it alone and one check after the
        // chain serves the others.
        Status st;
        if (arg == "--host") {
            o.host = s;
        } else if (arg == "--port") {
            auto r = integer(arg, s, 0, 65535);
            if (!r) return r.error();
            o.port = static_cast<int>(*r);
        } else if (arg == "--api-key") {
            o.api_key = s;
            // Set for an empty value too: "--api-key=" keeps WAHA_API_KEY from being looked at.
            key_given = true;
        } else if (arg == "--outbox") {
            o.outbox = s;
        } else if (arg == "--session") {
            o.sessions.push_back(s);
        } else if (arg == "--start-session") {
            o.started_sessions.push_back(s);
        } else if (arg == "--start-delay") {
            st = set_seconds(o.start_delay);
        } else if (arg == "--stop-delay") {
            st = set_seconds(o.stop_delay);
        } else if (arg == "--link-after") {
            // set_seconds wants a plain Millis, so the value takes a detour through m. On a bad
            // value m is stored as 0, but the check of st after the chain then discards all the
            // options.
            Millis m{};
            st = set_seconds(m);
            o.link_after = m;
        } else if (arg == "--qr-rotate") {
            st = set_seconds(o.qr_rotate);
            // Tests the converted value, so "0.0004", which rounds to 0 milliseconds, is refused
            // as well as "0".
            if (st && o.qr_rotate.count() == 0) return make_error("--qr-rotate wants more than 0 seconds");
        } else if (arg == "--status-wait") {
            st = set_seconds(o.status_wait);
        } else if (arg == "--qr-expire") {
            st = set_seconds(o.qr_expire);
        } else if (arg == "--fail-session") {
            Millis m{};
            st = set_seconds(m);
            o.fail_after = m;
        } else if (arg == "--slow") {
            st = set_seconds(o.slow);
        } else if (arg == "--stall-path") {
            st = set_pattern(o.stall_path);
        } else if (arg == "--stall-midway-path") {
            st = set_pattern(o.stall_midway_path);
        } else if (arg == "--reset-path") {
            st = set_pattern(o.reset_path);
        } else if (arg == "--not-on-whatsapp") {
            // Repeating the option adds to the set, and a number given twice counts once.
            st = add_numbers(arg, s, o.not_on_whatsapp);
        } else if (arg == "--ack-error") {
            st = add_numbers(arg, s, o.error_ack);
        } else if (arg == "--ack-stays-sent") {
            st = add_numbers(arg, s, o.stays_sent);
        } else if (arg == "--chat-id") {
            static const std::regex kPair(R"(^([^=]+)=([0-9]{1,32}@c\.us)$)");
            std::smatch m;
            std::set<std::string> number;
            // The pattern lets any text without '=' stand for the number, so add_numbers does the
            // real check. It would take "1,2" as two numbers; a mapping needs one, hence the size
            // test.
            if (!std::regex_match(s, m, kPair) || !add_numbers(arg, m[1], number) || number.size() != 1)
                return make_error("--chat-id wants NUMBER=DIGITS@c.us, not '" + s + "'");
            o.chat_ids[*number.begin()] = m[2];
        } else if (arg == "--ack-delivered-after") {
            st = set_seconds(o.delivered_after);
        } else if (arg == "--ack-read-after") {
            Millis m{};
            st = set_seconds(m);
            o.read_after = m;
            read_given = true;
        } else if (arg == "--max-body-mb") {
            auto r = integer(arg, s, 1, 4096);
            if (!r) return r.error();
            // MiB to bytes: 256 becomes 268435456. The widening to size_t comes before the shift.
            o.max_body = static_cast<std::size_t>(*r) << 20;
        } else {
            // kKnown has already let the name through, so this is reached only by a name that is
            // listed there and has no branch above.
            return make_error("unknown option " + arg + " (see --help)");
        }
        if (!st) return st.error();
    }
    // With "--ack-delivered-after 20" alone the default read time of 15 s would come before
    // delivery, so it is moved to 20 s. With "--ack-read-after 10" added the two contradict each
    // other and the user is told.
    if (o.read_after && *o.read_after < o.delivered_after) {
        if (read_given) return make_error("--ack-read-after must not come before --ack-delivered-after");
        o.read_after = o.delivered_after;  // read as soon as delivered
    }
    if (!key_given) {
        if (const char* env = std::getenv("WAHA_API_KEY")) o.api_key = env;
    }
    return o;
}

}  // namespace dorvane::gateway_sim
