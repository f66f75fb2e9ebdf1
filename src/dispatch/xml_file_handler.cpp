#include "dispatch/xml_file_handler.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/log.h"
#include "common/text.h"
#include "common/utf8.h"
#include "configuration/config.h"
#include "configuration/settings_store.h"
#include "dispatch/send_recorder.h"
#include "dispatch/xml_reader.h"
#include "gateway/whatsapp_api.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "util/data_url.h"
#include "util/templates.h"

namespace dorvane::dispatch {
namespace {

// A path split into its anchor ("C:\", "\\server\share\", "\" or "/"; empty
// when relative) and its components.
struct SplitPath {
    std::string anchor;
    std::vector<std::string> parts;
};

// Empty components vanish along with ".", so "a//b/./c" gives a, b, c; ".." is kept as an ordinary
// component. A backslash separates only when windows is set, since elsewhere it is a legal
// character in a file name.
std::vector<std::string> split_components(std::string_view rest, bool windows) {
    std::vector<std::string> parts;
    std::string current;
    auto flush = [&] {
        // "." names the folder itself; pathlib-style splitting drops it too.
        if (!current.empty() && current != ".") parts.push_back(current);
        current.clear();
    };
    for (char c : rest) {
        if (c == '/' || (windows && c == '\\'))
            flush();
        else
            current += c;
    }
    // The last component has no separator after it, so it is still waiting in current.
    flush();
    return parts;
}

SplitPath split_windows(std::string_view path) {
    auto is_sep = [](char c) { return c == '\\' || c == '/'; };
    SplitPath out;
    // This test has to come before the one for a single leading separator, which would also match
    // a UNC path and lose its server and share.
    if (path.size() >= 2 && is_sep(path[0]) && is_sep(path[1])) {
        // UNC: \\server\share\ is the anchor.
        out.parts = split_components(path.substr(2), true);
        // Server and share move from the components into the anchor: "\\srv\docs\a\b.pdf" leaves a
        // and b.pdf. A share that is itself named "export" therefore never triggers the export
        // rule.
        if (out.parts.size() >= 2) {
            out.anchor = fmt::format("\\\\{}\\{}\\", out.parts[0], out.parts[1]);
            out.parts.erase(out.parts.begin(), out.parts.begin() + 2);
        } else {
            out.anchor.assign(1, '\\');
        }
        return out;
    }
    std::string_view rest = path;
    // "C:\a.pdf" gets the anchor "C:\", while "C:a.pdf" keeps the bare "C:" because it is relative
    // to the drive's current folder. The cast matters: isalpha is undefined for negative char
    // values, which bytes of UTF-8 text can be.
    if (rest.size() >= 2 && std::isalpha(static_cast<unsigned char>(rest[0])) && rest[1] == ':') {
        out.anchor.assign(rest.substr(0, 2));
        rest.remove_prefix(2);
        if (!rest.empty() && is_sep(rest[0])) out.anchor.push_back('\\');
    } else if (!rest.empty() && is_sep(rest[0])) {
        out.anchor.assign(1, '\\');
    }
    out.parts = split_components(rest, true);
    return out;
}

SplitPath split_native(std::string_view path) {
#if defined(_WIN32)
    return split_windows(path);
#else
    SplitPath out;
    if (!path.empty() && path[0] == '/') out.anchor.assign(1, '/');
    out.parts = split_components(path, false);
    return out;
#endif
}

// The kept components and the file name; nullopt when no component is
// "export".
std::optional<std::string> apply_rule(const SplitPath& split, char sep) {
    // The anchor already carries its own trailing separator where it needs one, so separators are
    // added only between components.
    std::string joined = split.anchor;
    for (std::size_t i = 0; i < split.parts.size(); ++i) {
        if (i) joined += sep;
        joined += split.parts[i];
        // The first match wins and everything between it and the file name is dropped:
        // "C:\Data\Export\May\INV1.pdf" becomes "C:\Data\Export\INV1.pdf". The folder keeps the
        // letter case it was written in.
        if (text::iequals_ascii(split.parts[i], "export")) {
            joined += sep;
            joined += split.parts.back();
            return joined;
        }
    }
    return std::nullopt;
}

std::string join_all(const SplitPath& split, char sep) {
    std::string joined = split.anchor;
    for (std::size_t i = 0; i < split.parts.size(); ++i) {
        if (i) joined += sep;
        joined += split.parts[i];
    }
    return joined;
}

// An element that is present but empty counts as missing. Nothing is trimmed, so one that holds
// only spaces counts as present.
std::optional<std::string> non_empty(const ElementTexts& elements, std::string_view name) {
    auto it = elements.find(name);
    if (it == elements.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

const std::vector<std::string>& element_names() {
    // Every element looked up through non_empty() has to be listed here; the reader does not
    // collect any other name, and it would look missing.
    static const std::vector<std::string> names = {"MOBILE",   "VOUCHER", "PARTY", "TRN_NO",
                                                   "TRN_DATE", "AMOUNT",  "TEXT",  "PATH"};
    return names;
}

}  // namespace

std::string export_folder_rule_windows(std::string_view path) {
    const SplitPath split = split_windows(path);
    // join_all() rebuilds the path even when no component matches, so separators are normalised in
    // either case.
    return apply_rule(split, '\\').value_or(join_all(split, '\\'));
}

std::filesystem::path export_folder_rule(std::string_view path) {
    const SplitPath split = split_native(path);
#if defined(_WIN32)
    constexpr char sep = '\\';
#else
    constexpr char sep = '/';
#endif
    // Without an "export" component the path is passed on exactly as written, unlike in
    // export_folder_rule_windows().
    return platform::from_utf8(apply_rule(split, sep).value_or(std::string(path)));
}

namespace {

bool ignored(const platform::CreatedEvent& event) {
    if (event.is_directory) return true;
    if (!text::iends_with_ascii(platform::to_utf8(event.path), ".xml")) return true;
    // A rename from one drop-file name to another is no new voucher; a writer
    // that writes a temporary name and renames it to ".xml" makes one.
    return !event.renamed_from.empty() && text::iends_with_ascii(platform::to_utf8(event.renamed_from), ".xml");
}

// The recipients of a MOBILE value: split at every comma and trimmed; empty
// pieces stay.
std::vector<std::string> recipients(std::string_view mobile) {
    std::vector<std::string> numbers;
    for (std::size_t start = 0;;) {
        const auto comma = mobile.find(',', start);
        numbers.emplace_back(text::trim(mobile.substr(start, comma - start)));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return numbers;
}

// The sent history's reason for a document that open_document() refused.
std::string refusal_reason(util::DocumentOpen::Outcome outcome, const std::string& filename) {
    using Outcome = util::DocumentOpen::Outcome;
    switch (outcome) {
        case Outcome::missing:
            return "PDF not found: " + filename;
        case Outcome::not_regular:
            return "Not a regular file: " + filename;
        case Outcome::too_large:
            return "Document too large to send: " + filename;
        case Outcome::not_pdf:
            return "Not a PDF document: " + filename;
        case Outcome::opened:
        case Outcome::failed:
            break;
    }
    return "Cannot read " + filename;
}

// Sends one parsed drop file: steps 4 to 14 of its processing, with the
// bytes already read. Every failure is logged here, and every drop file
// leaves a row in the sent history for each recipient (one row when none
// could be read), whether or not a request was made.
void send_drop_file(const std::string& path, const std::string& bytes, const std::shared_ptr<history::History>& history,
                    const SendObserver& on_send, const gateway::Timeouts& timeouts, NumberChecker& checker) {
    SendRecorder::Voucher voucher;
    voucher.drop_file = path;
    std::vector<std::string> numbers;
    // The recipients from this one on have no row yet.
    std::size_t unrecorded = 0;
    bool recorded = false;
    bool parsed_file = false;
    // Rows for the recipients that have none, not sent for reason.
    auto not_sent = [&](std::string_view reason) {
        SendRecorder recorder(history, voucher);
        if (numbers.empty() && !recorded) recorder.not_sent("", reason);
        for (std::size_t i = unrecorded; i < numbers.size(); ++i) recorder.not_sent(numbers[i], reason);
        unrecorded = numbers.size();
        recorded = true;
    };
    try {
        // One version of the settings for the whole drop file.
        const std::shared_ptr<const configuration::Settings> settings = configuration::settings();
        const auto& [api_key, session, base_url] = settings->gateway;
        const configuration::Json& business_name = settings->business_name;

        auto parsed = find_first_elements(bytes, element_names());
        if (!parsed) throw std::runtime_error(parsed.error_message());
        const ElementTexts& elements = *parsed;
        parsed_file = true;

        std::optional<std::string> mobile, voucher_type, text, doc_path;
        std::filesystem::path document_path;
        std::string filename;
        configuration::Json template_text;
        util::SubstitutionValues values;
        try {
            mobile = non_empty(elements, "MOBILE");
            voucher_type = non_empty(elements, "VOUCHER");
            text = non_empty(elements, "TEXT");
            doc_path = non_empty(elements, "PATH");
            voucher.voucher_type = voucher_type.value_or("");
            voucher.trn_no = non_empty(elements, "TRN_NO").value_or("");
            voucher.party = non_empty(elements, "PARTY").value_or("");
            voucher.amount = non_empty(elements, "AMOUNT").value_or("");
            values = {{"PARTY", non_empty(elements, "PARTY").value_or("Sir/Madam")},
                      {"TRN_NO", voucher.trn_no},
                      {"TRN_DATE", non_empty(elements, "TRN_DATE").value_or("")},
                      {"AMOUNT", voucher.amount},
                      {"business_name", configuration::text_or(business_name)}};
            if (mobile) numbers = recipients(*mobile);

            if (!mobile || !doc_path) {
                log::warning("Skipping XML file {}: Missing MOBILE or PATH.", path);
                not_sent("Missing MOBILE or PATH in the drop file");
                return;
            }

            const SplitPath split = split_native(*doc_path);
            filename = split.parts.empty() ? std::string() : split.parts.back();
            document_path = export_folder_rule(*doc_path);
            voucher.document = document_path;

            std::error_code ec;
            if (!std::filesystem::exists(document_path, ec)) {
                log::error("File to send does not exist at {}. Cannot send WhatsApp message.",
                           utf8::for_log(platform::display_path(document_path)));
                not_sent("PDF not found: " + filename);
                return;
            }

            template_text = util::template_render(*settings, voucher_type);
        } catch (const std::exception& e) {
            log::error("Error parsing XML file {}: {}", path, utf8::for_log(e.what()));
            not_sent(std::string("Drop file cannot be read: ") + e.what());
            return;
        }

        // PATH may name any file the account can read: only a PDF document,
        // opened once as a regular file, goes out, read from that same open
        // file for every number.
        const std::string document = utf8::for_log(platform::display_path(document_path));
        util::DocumentOpen opened = util::open_document(document_path);
        if (!document_refused(opened, document)) throw std::runtime_error(opened.what);
        if (!opened.url) {
            not_sent(refusal_reason(opened.outcome, filename));
            return;
        }
        util::FileDataUrl& media = *opened.url;

        // A hand-edited name that is not text only matters to a template that
        // is filled in; without one the file still goes out with its TEXT.
        if (!template_text.is_null() && !business_name.is_string())
            throw std::invalid_argument("company_details.name is not text");
        std::string caption = util::render_caption(voucher.voucher_type, template_text, values);
        if (caption.empty()) caption = text.value_or(" ");
        voucher.caption = caption;

        SendRecorder::Voucher with_media = voucher;
        with_media.media = &media;
        SendRecorder recorder(history, with_media);
        if (numbers.size() > XMLFileHandler::kMaxNumbers) {
            const std::string reason =
                fmt::format("Too many numbers in MOBILE: {}; at most {}", numbers.size(), XMLFileHandler::kMaxNumbers);
            log::error("{}", reason);
            // One row for the drop file, not one per number.
            recorder.not_sent(utf8::prefix_chars(*mobile, 200), reason);
            unrecorded = numbers.size();
            recorded = true;
            return;
        }
        for (const auto& number : numbers) {
            const std::string shown = utf8::for_log(number);
            log::info("Sending message to: {}", shown);
            // Before the first send to a number (its answer is remembered):
            // a number the gateway says is not on WhatsApp is not sent to.
            const NumberVerdict verdict = checker.check(number, settings->gateway);
            if (verdict.kind == NumberVerdict::Kind::not_on_whatsapp) {
                const SendOutcome refused = not_on_whatsapp_outcome();
                recorder.not_on_whatsapp(number, refused.reason, verdict.answer);
                ++unrecorded;
                recorded = true;
                log_send_result(shown, refused);
                if (on_send) on_send(refused);
                continue;
            }
            const auto row = recorder.before(number, verdict.chat_id, verdict.kind == NumberVerdict::Kind::unchecked,
                                             verdict.answer);
            ++unrecorded;
            recorded = true;
            SendOutcome outcome;
            try {
                outcome = verdict.chat_id.empty()
                              ? gateway::send_whatsapp_message(number, caption, media, filename, api_key, session,
                                                               base_url, timeouts)
                              : gateway::send_whatsapp_message_to_chat(verdict.chat_id, caption, media, filename,
                                                                       api_key, session, base_url, timeouts);
            } catch (const std::exception& e) {
                recorder.after_failure(row, e.what());
                throw;
            }
            recorder.after(row, outcome);
            log_send_result(shown, outcome);
            if (on_send) on_send(outcome);
        }
    } catch (const std::exception& e) {
        log::error_trace("Something went wrong with sending message for {}: {}", path, utf8::for_log(e.what()));
        not_sent(parsed_file ? std::string(e.what()) : std::string("Drop file cannot be read: ") + e.what());
    } catch (...) {
        log::error_trace("Something went wrong with sending message for {}: {}", path, "unknown error");
        not_sent("unknown error");
    }
}

// With no names wanted, the parse is purely a test that the document is well-formed.
bool parses(const std::string& bytes) { return static_cast<bool>(find_first_elements(bytes, {})); }

}  // namespace

bool document_refused(const util::DocumentOpen& opened, const std::string& shown) {
    using Outcome = util::DocumentOpen::Outcome;
    switch (opened.outcome) {
        case Outcome::opened:
            return true;
        case Outcome::missing:
            log::error("File to send does not exist at {}. Cannot send WhatsApp message.", shown);
            return true;
        case Outcome::not_regular:
            log::error("Not a regular file, skipped: {} ({})", shown, opened.what);
            return true;
        case Outcome::too_large:
            log::error("Document too large to send: {}", shown);
            return true;
        case Outcome::not_pdf:
            log::error("Not a PDF document: {}", shown);
            return true;
        case Outcome::failed:
            break;
    }
    return false;
}

void log_send_result(std::string_view mobile, const SendOutcome& outcome) {
    const std::string shown = utf8::for_log(mobile);
    if (outcome.ok()) {
        log::info("✅ Sent to {}: {} – {}", shown, outcome.status.value_or(0), utf8::for_log(outcome.answer));
        return;
    }
    if (outcome.no_answer_within) {
        log::warning("No answer from the gateway for {} within {} s; it may still deliver the document.", shown,
                     (outcome.no_answer_within->count() + 500) / 1000);
        return;
    }
    const std::string reason = utf8::for_log(outcome.reason);
    if (outcome.status)
        log::error("❌ Not sent to {}: {} – {}", shown, *outcome.status, reason);
    else
        log::error("❌ Not sent to {}: {}", shown, reason);
}

SendOutcome not_on_whatsapp_outcome() {
    SendOutcome o;
    o.kind = SendOutcome::Kind::refused;
    o.reason = "this number is not on WhatsApp.";
    return o;
}

void record_unread_drop_file(const std::shared_ptr<history::History>& history, const std::string& display,
                             std::string_view reason) {
    SendRecorder::Voucher voucher;
    voucher.drop_file = display;
    SendRecorder(history, voucher).not_sent("", reason);
}

std::optional<XMLFileHandler::Pending> XMLFileHandler::detect(const platform::CreatedEvent& event,
                                                              Clock::time_point now) const {
    if (ignored(event)) return std::nullopt;
    // size and modified_ns start at 0, so the first read that fails to parse normally counts as a
    // change and starts the quiet period afresh.
    Pending p;
    p.path = event.path;
    p.display = utf8::for_log(platform::display_path(event.path));
    p.due = now + waits_.settle;
    p.changed = now;
    log::info("🆕 XML File Detected: {}", p.display);
    return p;
}

bool XMLFileHandler::attempt(Pending& p) const {
    using Outcome = platform::RegularFileRead::Outcome;
    const platform::RegularFileRead file = platform::read_regular_file(p.path, kMaxDropFileBytes, true);
    switch (file.outcome) {
        case Outcome::not_regular:
            log::error("Not a regular file, skipped: {} ({})", p.display, file.what);
            record_unread_drop_file(history_, p.display, "The drop file is not a regular file");
            return true;
        case Outcome::too_large:
            log::error("Drop file too large: {}", p.display);
            record_unread_drop_file(history_, p.display, "The drop file is too large");
            return true;
        case Outcome::failed:
            log::error_trace("Something went wrong with sending message for {}: {}", p.display,
                             utf8::for_log(file.what));
            record_unread_drop_file(history_, p.display, "Drop file cannot be read: " + file.what);
            return true;
        case Outcome::read:
            break;
    }
    if (!parses(file.bytes)) {
        const Clock::time_point now = Clock::now();
        if (!p.first_failure) p.first_failure = now;
        if (file.size != p.size || file.modified_ns != p.modified_ns) {
            p.size = file.size;
            p.modified_ns = file.modified_ns;
            p.changed = now;
        }
        // Still being written: read again after the next wait.
        if (now - p.changed < waits_.quiet && now - *p.first_failure < waits_.writer) {
            p.due = now + waits_.settle;
            return false;
        }
        p.given_up = true;
    }
    send_drop_file(p.display, file.bytes, history_, on_send_, timeouts_, *numbers_);
    return true;
}

XMLFileHandler::Pending XMLFileHandler::given_up_again(const Pending& given_up, Clock::time_point now) const {
    Pending p;
    p.path = given_up.path;
    p.display = given_up.display;
    p.due = now + waits_.settle;
    p.changed = now;
    log::info("Drop file changed after it could not be read; reading it again: {}", p.display);
    return p;
}

void XMLFileHandler::on_created(const platform::CreatedEvent& event) const {
    std::optional<Pending> pending = detect(event, Clock::now());
    if (!pending) return;
    // The loop ends because attempt() returns false only within the writer limit, and it moves due
    // forward each time it does.
    for (;;) {
        std::this_thread::sleep_until(pending->due);
        if (attempt(*pending)) return;
    }
}

}  // namespace dorvane::dispatch
