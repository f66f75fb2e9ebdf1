/*
 * Parses a JSON body with a state machine that can stop at any byte, since all progress lives in
 * members. feed() walks the input; begin_value() picks a destination for each value from the
 * enclosing frame and the last key, and string_bytes() sends unescaped bytes there. Bytes of the
 * document go on through doc_bytes(), which recognises the encoding, decodes into out_ and lets
 * flush() hand filled buffers to the writer. A syntax error stops the parse, whereas a document or
 * write error only drops the document while the JSON is still read. finish() must follow the last
 * feed().
 */
#include "send_file_body.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

namespace dorvane::gateway_sim {
namespace {

constexpr std::string_view kDataScheme = "data:";
constexpr std::size_t kMaxKey = 64;      // longer keys are none the reader wants
constexpr std::size_t kMaxScalar = 512;  // the longest number or literal taken
constexpr std::size_t kMaxDataUrlHeader = 4096;

// Gives each byte its 6-bit value, or -1 outside the alphabet. '=' is outside too, so padding
// needs handling of its own after a look-up fails.
constexpr std::array<std::int8_t, 256> make_decode_table() {
    constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}
constexpr auto kDecode = make_decode_table();

// The 12 bits of every pair of alphabet characters, -1 for a pair with any
// other character: half the look-ups of the decoding loop.
struct PairTable {
    // Indexed by the first character in the high byte and the second in the low one: 'T' (19) and
    // 'W' (22) give 19 << 6 | 22 = 1238. Real values end at 4095, which leaves -1 free as the
    // mark.
    std::int16_t v[65536]{};
    constexpr PairTable() {
        for (unsigned i = 0; i < 65536; ++i) {
            const int hi = kDecode[i >> 8], lo = kDecode[i & 0xFF];
            v[i] = static_cast<std::int16_t>(hi < 0 || lo < 0 ? -1 : (hi << 6) | lo);
        }
    }
};
constexpr PairTable kPairs;

// Reads two bytes, so the caller must have both at hand.
inline int pair_at(const unsigned char* s) { return kPairs.v[(unsigned{s[0]} << 8) | s[1]]; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Accepts more than a number or literal may hold: it only finds where the run ends, and
// valid_scalar() judges the whole text afterwards.
bool scalar_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' ||
           c == '.';
}

// A JSON number or literal, exactly as the grammar has it.
bool valid_scalar(std::string_view s) {
    if (s == "true" || s == "false" || s == "null") return true;
    // The cursor shared with digits(), which moves it and tells whether it passed at least one
    // digit; that is what refuses "-", "1." and "1e".
    std::size_t i = 0;
    auto digits = [&] {
        const std::size_t from = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        return i > from;
    };
    if (i < s.size() && s[i] == '-') ++i;
    // A leading zero stands alone: "012" stops after the 0 and fails the length check at the end,
    // while "0.5" goes on to the fraction.
    if (i < s.size() && s[i] == '0') {
        ++i;
    } else if (!digits()) {
        return false;
    }
    if (i < s.size() && s[i] == '.') {
        ++i;
        if (!digits()) return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (!digits()) return false;
    }
    return i == s.size();
}

}  // namespace

// out_ gets its full size here and keeps it; out_len_ says how much of it is filled.
SendFileReader::SendFileReader(Write write, Rewind rewind)
    : write_(std::move(write)), rewind_(std::move(rewind)), out_(kOutputChunk) {}

// Keeps the first error only. The position counts from 0 over all pieces, not within the current
// one, and the Failed state is final.
void SendFileReader::fail(const char* what) {
    if (state_ == State::Failed) return;
    body_.syntax_error = fmt::format("{} in JSON at position {}", what, position_);
    state_ = State::Failed;
    phase_ = DocPhase::Off;
}

void SendFileReader::feed(std::string_view piece) {
    const char* p = piece.data();
    const std::size_t n = piece.size();
    const std::uint64_t base = position_;
    std::size_t i = 0;
    // A turn either consumes input or changes state_ and leaves the byte for the next turn, so the
    // loop always gets on.
    while (i < n) {
        position_ = base + i;
        if (state_ == State::Failed) break;
        if (state_ == State::String) {
            // The bulk of a body: the document's base64, decoded straight
            // from the piece (no character of the alphabet needs escaping in
            // JSON, and quotes, backslashes and control characters fall
            // outside it and stop the run).
            const bool base64 = target_ == Target::Document && phase_ == DocPhase::Base64 && !high_surrogate_;
            if (base64) {
                if (const std::size_t used = base64_run(p + i, n - i); used > 0) {
                    i += used;
                    continue;
                }
            }
            // Otherwise a run of plain string bytes; one at a time in base64,
            // where the run above takes over again after it.
            const std::size_t limit = base64 ? i + 1 : n;
            std::size_t j = i;
            while (j < limit) {
                const auto c = static_cast<unsigned char>(p[j]);
                if (c == '"' || c == '\\' || c < 0x20) break;
                ++j;
            }
            if (j > i) {
                // A lone high surrogate has no UTF-8 form, so plain text after it is an error; a
                // closing quote and a short escape such as \n are refused below for the same
                // reason.
                if (high_surrogate_) {
                    fail("Unexpected token");
                    break;
                }
                string_bytes(p + i, j - i);
                i = j;
                continue;
            }
            // The byte here is a quote, a backslash or a raw control character, the three things
            // that end a plain run.
            const char c = p[i++];
            if (c == '\\') {
                state_ = State::Escape;
            } else if (c == '"' && !high_surrogate_) {
                end_string();
            } else {
                fail("Unexpected token");
            }
            continue;
        }
        const char c = p[i];
        switch (state_) {
            case State::Escape: {
                ++i;
                if (c == 'u') {
                    state_ = State::Unicode;
                    unicode_ = 0;
                    unicode_digits_ = 0;
                    break;
                }
                if (high_surrogate_) {
                    fail("Unexpected token");
                    break;
                }
                char out = 0;
                switch (c) {
                    case '"':
                    case '\\':
                    case '/':
                        out = c;
                        break;
                    case 'b':
                        out = '\b';
                        break;
                    case 'f':
                        out = '\f';
                        break;
                    case 'n':
                        out = '\n';
                        break;
                    case 'r':
                        out = '\r';
                        break;
                    case 't':
                        out = '\t';
                        break;
                    default:
                        fail("Bad escaped character");
                        continue;
                }
                string_bytes(&out, 1);
                state_ = State::String;
                break;
            }
            case State::Unicode: {
                ++i;
                const int v = hex_value(c);
                if (v < 0) {
                    fail("Bad Unicode escape");
                    break;
                }
                unicode_ = unicode_ * 16 + static_cast<std::uint32_t>(v);
                if (++unicode_digits_ < 4) break;
                // Set before the checks below, so that a fail() among them has the last word on
                // the state.
                state_ = State::String;
                const std::uint32_t u = unicode_;
                if (high_surrogate_) {
                    if (u < 0xDC00 || u > 0xDFFF) {
                        fail("Bad Unicode escape");
                        break;
                    }
                    code_point(0x10000 + ((*high_surrogate_ - 0xD800) << 10) + (u - 0xDC00));
                    high_surrogate_.reset();
                } else if (u >= 0xD800 && u <= 0xDBFF) {
                    high_surrogate_ = u;
                } else if (u >= 0xDC00 && u <= 0xDFFF) {
                    fail("Bad Unicode escape");
                } else {
                    code_point(u);
                }
                break;
            }
            case State::Scalar:
                if (scalar_char(c)) {
                    scalar_ += c;
                    ++i;
                    if (scalar_.size() > kMaxScalar) fail("Unexpected number");
                } else {
                    end_scalar();  // c is looked at again in the next state
                }
                break;
            default:
                if (is_space(c)) {
                    ++i;
                    break;
                }
                switch (state_) {
                    case State::Value:
                        ++i;
                        begin_value(c);
                        break;
                    // Only a fresh array may close here. After a comma the state is Value, where
                    // ']' is no start of a value, so "[1,]" fails.
                    case State::ArrayStart:
                        if (c == ']') {
                            ++i;
                            stack_.pop_back();
                            end_value();
                        } else {
                            state_ = State::Value;
                        }
                        break;
                    case State::ObjectStart:
                    case State::Key:
                        ++i;
                        // State::Key follows a comma, and a '}' there would be a trailing comma,
                        // which JSON forbids.
                        if (c == '}' && state_ == State::ObjectStart) {
                            stack_.pop_back();
                            end_value();
                        } else if (c == '"') {
                            target_ = Target::Key;
                            key_.clear();
                            key_overflow_ = false;
                            state_ = State::String;
                        } else {
                            fail("Unexpected token");
                        }
                        break;
                    case State::Colon:
                        ++i;
                        if (c == ':') {
                            state_ = State::Value;
                        } else {
                            fail("Unexpected token");
                        }
                        break;
                    case State::AfterValue: {
                        ++i;
                        // The stack cannot be empty here, because end_value() chooses AfterValue
                        // only while a container is open.
                        const bool object = stack_.back().object;
                        if (c == ',') {
                            state_ = object ? State::Key : State::Value;
                        } else if (c == (object ? '}' : ']')) {
                            stack_.pop_back();
                            end_value();
                        } else {
                            fail("Unexpected token");
                        }
                        break;
                    }
                    default:  // Done: nothing may follow the value
                        fail("Unexpected token");
                        break;
                }
                break;
        }
    }
    // Counts the whole piece even after a failure or an early stop, so the next piece starts from
    // the right base.
    position_ = base + n;
}

// Takes the first character of a value, decides what the value is for and sets the state that
// reads the rest. The destination is chosen before the syntax check, so members are reset even if
// the value turns out to be of the wrong type.
void SendFileReader::begin_value(char c) {
    const Slot parent = stack_.empty() ? Slot::Root : stack_.back().slot;
    // An overlong key may have left a wanted name in key_, for instance "file" from one piece when
    // the next brought 70 more characters, so an overflowed key matches nothing.
    const bool member = !stack_.empty() && stack_.back().object && !key_overflow_;
    auto is = [&](std::string_view k) { return member && key_ == k; };
    Slot slot = Slot::Other;
    target_ = Target::Discard;
    collect_ = nullptr;

    if (parent == Slot::Root) {
        body_.is_object = c == '{';
        slot = Slot::Top;
    } else if (parent == Slot::Top && is("file")) {
        // A repeated "file" replaces the earlier one entirely. Putting source back to None matters
        // most: otherwise a file.data of the old object would make doc_begin() skip a file.url of
        // the new one.
        body_.file_is_object = c == '{';
        body_.filename.clear();
        body_.mimetype.clear();
        body_.source = SendFileBody::Source::None;
        body_.document_error.reset();
        body_.data_url_mimetype.clear();
        body_.document_size = 0;
        slot = Slot::File;
    } else if (parent == Slot::Top && (is("chatId") || is("caption") || is("session"))) {
        collect_ = is("chatId") ? &body_.chat_id : is("caption") ? &body_.caption : &body_.session;
        collect_name_ = is("chatId") ? "chatId" : is("caption") ? "caption" : "session";
    } else if (parent == Slot::File && (is("filename") || is("mimetype"))) {
        collect_ = is("filename") ? &body_.filename : &body_.mimetype;
        collect_name_ = is("filename") ? "filename" : "mimetype";
    } else if (parent == Slot::File && c == '"' && (is("data") || is("url"))) {
        // Only strings reach the decoder; a number, null or container under these keys is parsed
        // and dropped, and leaves an earlier document as it was.
        target_ = Target::Document;
        doc_member_ = is("data") ? SendFileBody::Source::Data : SendFileBody::Source::Url;
        phase_ = DocPhase::Wait;
    }
    // Cleared for values of every type, so {"caption":"x","caption":5} ends with an empty caption
    // rather than "x".
    if (collect_) {
        collect_->clear();
        if (c == '"') target_ = Target::Collect;
    }

    if (c == '{' || c == '[') {
        if (stack_.size() >= kMaxDepth) return fail("Nesting too deep");
        // Arrays get Slot::Other whatever they sit under, so an object inside "file":[...] is not
        // mistaken for the file itself.
        stack_.push_back({c == '{', c == '{' ? slot : Slot::Other});
        state_ = c == '{' ? State::ObjectStart : State::ArrayStart;
    } else if (c == '"') {
        state_ = State::String;
    } else if (c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n') {
        scalar_.assign(1, c);
        state_ = State::Scalar;
    } else {
        fail("Unexpected token");
    }
}

// Callers closing a container pop its frame first, so an empty stack means the top-level value has
// just ended.
void SendFileReader::end_value() { state_ = stack_.empty() ? State::Done : State::AfterValue; }

// A key leaves key_ in place, since begin_value() needs it after the colon. For other strings the
// document is completed before the target is cleared.
void SendFileReader::end_string() {
    if (target_ == Target::Key) {
        state_ = State::Colon;
        return;
    }
    if (target_ == Target::Document) doc_end();
    target_ = Target::Discard;
    collect_ = nullptr;
    end_value();
}

void SendFileReader::end_scalar() {
    if (!valid_scalar(scalar_)) return fail("Unexpected token");
    end_value();
}

void SendFileReader::string_bytes(const char* p, std::size_t n) {
    switch (target_) {
        case Target::Key:
            // The piece that would overflow is not stored, so key_ may hold only part of the key;
            // key_overflow_ is what tells the two cases apart.
            if (key_.size() + n > kMaxKey) {
                key_overflow_ = true;
            } else {
                key_.append(p, n);
            }
            break;
        case Target::Collect:
            if (collect_->size() + n > kMaxMember) {
                // Remembers the first member that was too long. What was collected so far stays in
                // it, and the rest of the string is discarded while parsing goes on.
                if (body_.too_long.empty()) body_.too_long = collect_name_;
                target_ = Target::Discard;
            } else {
                collect_->append(p, n);
            }
            break;
        case Target::Document:
            doc_bytes(p, n);
            break;
        case Target::Discard:
            break;
    }
}

// Encodes as UTF-8 in one to four bytes: 0x1F600 becomes F0 9F 98 80. feed() has already refused
// lone surrogates.
void SendFileReader::code_point(std::uint32_t cp) {
    char b[4];
    std::size_t n = 0;
    if (cp < 0x80) {
        b[n++] = static_cast<char>(cp);
    } else if (cp < 0x800) {
        b[n++] = static_cast<char>(0xC0 | (cp >> 6));
        b[n++] = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        b[n++] = static_cast<char>(0xE0 | (cp >> 12));
        b[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        b[n++] = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        b[n++] = static_cast<char>(0xF0 | (cp >> 18));
        b[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        b[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        b[n++] = static_cast<char>(0x80 | (cp & 0x3F));
    }
    string_bytes(b, n);
}

// A bare top-level number has no character after it to end it, so it is closed here. A body cut
// off inside the document's string never gets to doc_end(), which leaves the last decoded bytes
// unwritten; check syntax_error before using the document.
const SendFileBody& SendFileReader::finish() {
    if (state_ == State::Scalar) end_scalar();
    if (state_ != State::Done && state_ != State::Failed) {
        body_.syntax_error = "Unexpected end of JSON input";
        state_ = State::Failed;
    }
    return body_;
}

// ---- the document ----

void SendFileReader::doc_begin() {
    // A non-empty file.data is the document whatever file.url holds.
    if (doc_member_ == SendFileBody::Source::Url && body_.source == SendFileBody::Source::Data) {
        // Skip swallows the rest of this string, leaving the bytes and the size of file.data
        // untouched.
        phase_ = DocPhase::Skip;
        return;
    }
    // Runs on the first byte of the string, not at its opening quote, so an empty string never
    // displaces an earlier document.
    body_.source = doc_member_;
    body_.document_error.reset();
    body_.data_url_mimetype.clear();
    body_.document_size = 0;
    out_len_ = 0;
    head_.clear();
    acc_ = 0;
    quad_ = 0;
    padding_ = 0;
    finished_ = false;
    percent_pending_ = 0;
    phase_ = DocPhase::Sniff;
    // A write error is not cleared by a later document: nothing more is written once the writer or
    // the rewind has failed.
    if (body_.write_error) {
        phase_ = DocPhase::Skip;
    } else if (Status st = rewind_(); !st) {
        body_.write_error = st.error_message();
        phase_ = DocPhase::Skip;
    }
}

// Drops what is still in out_ but does not rewind, so earlier chunks may remain with the writer;
// document_error is what marks them as unusable.
void SendFileReader::doc_fail(std::string why) {
    body_.document_error = std::move(why);
    out_len_ = 0;
    phase_ = DocPhase::Skip;
}

void SendFileReader::doc_bytes(const char* p, std::size_t n) {
    if (n == 0) return;
    if (phase_ == DocPhase::Wait) doc_begin();
    if (phase_ == DocPhase::Sniff) {
        // Collects just enough to tell "data:" from raw base64, even if it comes a byte at a time.
        // With "dGVz" the 'd' fits and the 'G' does not, so "dG" goes to the base64 decoder first
        // and the rest of the piece follows it.
        while (n > 0 && head_.size() < kDataScheme.size()) {
            head_ += *p++;
            --n;
            if (kDataScheme.substr(0, head_.size()) != head_) break;
        }
        if (head_ == kDataScheme) {
            head_.clear();
            phase_ = DocPhase::Meta;
        } else if (kDataScheme.substr(0, head_.size()) == head_) {
            return;  // "data:" may still come
        } else if (doc_member_ == SendFileBody::Source::Url) {
            return doc_fail("this gateway fetches no URLs; send the document in file.data or as a data: URL");
        } else {
            phase_ = DocPhase::Base64;
            const std::string head = std::move(head_);
            head_.clear();
            base64_bytes(head.data(), head.size());
        }
    }
    if (phase_ == DocPhase::Meta) {
        const char* comma = static_cast<const char*>(std::memchr(p, ',', n));
        const std::size_t take = comma ? static_cast<std::size_t>(comma - p) : n;
        // Checked before appending, so a header whose comma never comes cannot make head_ grow
        // past the limit.
        if (head_.size() + take > kMaxDataUrlHeader) return doc_fail("malformed data: URL");
        head_.append(p, take);
        if (!comma) return;
        const std::string_view meta = head_;
        // Without a ';' the whole header is the type. "text/plain;charset=utf-8" gives
        // "text/plain" and, as it does not end in ";base64", the percent decoder.
        body_.data_url_mimetype = std::string(meta.substr(0, meta.find(';')));
        const bool base64 = meta.size() >= 7 && meta.substr(meta.size() - 7) == ";base64";
        phase_ = base64 ? DocPhase::Base64 : DocPhase::Percent;
        p += take + 1;
        n -= take + 1;
    }
    if (phase_ == DocPhase::Base64) base64_bytes(p, n);
    if (phase_ == DocPhase::Percent) percent_bytes(p, n);
}

// Decodes the run of alphabet characters at the start of p (whole groups
// straight into the output); returns the characters used, stopping before
// the first one outside the alphabet. Nothing while padding is being read.
std::size_t SendFileReader::base64_run(const char* p, std::size_t n) {
    // Returning 0 passes the next character to base64_bytes(), which refuses data after padding.
    if (padding_ != 0 || finished_) return 0;
    const auto* s = reinterpret_cast<const unsigned char*>(p);
    std::size_t i = 0;
    for (;;) {
        // One character at a time until a group begins.
        while (quad_ != 0 && i < n) {
            const int v = kDecode[s[i]];
            if (v < 0) return i;
            ++i;
            acc_ = (acc_ << 6) | static_cast<std::uint32_t>(v);
            if (++quad_ == 4) {
                out_put(static_cast<char>((acc_ >> 16) & 0xFF));
                out_put(static_cast<char>((acc_ >> 8) & 0xFF));
                out_put(static_cast<char>(acc_ & 0xFF));
                // out_put() may have flushed, and a failed write moves phase_ to Skip; decoding
                // has to stop then.
                if (phase_ != DocPhase::Base64) return i;
                acc_ = 0;
                quad_ = 0;
            }
        }
        if (i >= n) return i;
        // Limited by the input and by the room in out_, so the loop below needs no bounds check
        // for either.
        std::size_t groups = std::min((n - i) / 4, (out_.size() - out_len_) / 3);
        char* out = out_.data() + out_len_;
        for (; groups > 0; --groups) {
            // "TWFu" gives the pairs 1238 and 366, joined to 0x4D616E, the bytes "Man".
            const int hi = pair_at(s + i), lo = pair_at(s + i + 2);
            // The OR is negative if either pair is -1, so one test covers four characters.
            if ((hi | lo) < 0) break;
            const auto v = (static_cast<std::uint32_t>(hi) << 12) | static_cast<std::uint32_t>(lo);
            out[0] = static_cast<char>(v >> 16);
            out[1] = static_cast<char>((v >> 8) & 0xFF);
            out[2] = static_cast<char>(v & 0xFF);
            out += 3;
            i += 4;
        }
        out_len_ = static_cast<std::size_t>(out - out_.data());
        // Starting empty, 262144 bytes of room take 87381 groups and leave one byte over. That is
        // too little for another group, so the buffer goes out slightly short of full.
        if (out_.size() - out_len_ < 3) {
            flush();
            if (phase_ != DocPhase::Base64) return i;
            continue;
        }
        // The start of a group that stops early, or fewer than four left.
        const int v = i < n ? kDecode[s[i]] : -1;
        if (v < 0) return i;
        ++i;
        acc_ = static_cast<std::uint32_t>(v);
        quad_ = 1;
    }
}

// The rules of common/base64's decode, kept across pieces: characters outside
// the alphabet are skipped, '=' only ends the last group, a short last group
// needs its padding.
void SendFileReader::base64_bytes(const char* p, std::size_t n) {
    const auto* s = reinterpret_cast<const unsigned char*>(p);
    std::size_t i = 0;
    while (i < n) {
        // Zero means that the next character is outside the alphabet or that padding has begun;
        // both are dealt with one character at a time below.
        if (const std::size_t used = base64_run(p + i, n - i); used > 0) {
            i += used;
            if (phase_ != DocPhase::Base64) return;
            continue;
        }
        const unsigned char c = s[i++];
        if (c == '=') {
            if (finished_) continue;  // surplus padding after a complete group
            // One character holds only 6 bits, less than a byte, so padding may come only after
            // two or three characters of a group.
            if (quad_ < 2) return doc_fail("the file is not valid base64");
            ++padding_;
            // "TQ==" is complete at its second '=' (2 + 2), "TWE=" at its first (3 + 1).
            if (quad_ + padding_ == 4) finished_ = true;
            continue;
        }
        const int v = kDecode[c];
        if (v < 0) continue;
        if (padding_ > 0 || finished_) return doc_fail("the file is not valid base64");
        acc_ = (acc_ << 6) | static_cast<std::uint32_t>(v);
        if (++quad_ == 4) {
            out_put(static_cast<char>((acc_ >> 16) & 0xFF));
            out_put(static_cast<char>((acc_ >> 8) & 0xFF));
            out_put(static_cast<char>(acc_ & 0xFF));
            if (phase_ != DocPhase::Base64) return;
            acc_ = 0;
            quad_ = 0;
        }
    }
}

// %XX is the byte XX; a '%' without two hex digits stands for itself.
void SendFileReader::percent_bytes(const char* p, std::size_t n) {
    // The phase is tested on each turn because out_put() can flush, and a failed write ends the
    // decoding.
    for (std::size_t i = 0; i < n && phase_ == DocPhase::Percent;) {
        const char c = p[i];
        if (percent_pending_ == 0) {
            ++i;
            if (c == '%') {
                percent_pending_ = 1;
            } else {
                out_put(c);
            }
        } else if (hex_value(c) < 0) {
            out_put('%');
            if (percent_pending_ == 2) out_put(percent_hi_);
            percent_pending_ = 0;  // c is looked at again
        } else if (percent_pending_ == 1) {
            ++i;
            percent_hi_ = c;
            percent_pending_ = 2;
        } else {
            ++i;
            out_put(static_cast<char>(hex_value(percent_hi_) * 16 + hex_value(c)));
            percent_pending_ = 0;
        }
    }
}

// Completes the document at the closing quote: settles what the decoder still holds, then flushes
// the last chunk.
void SendFileReader::doc_end() {
    switch (phase_) {
        case DocPhase::Sniff:
            // Still sniffing means the whole string was a beginning of "data:", at most four
            // characters. For file.data that can be real base64: "data" itself is a complete
            // group.
            if (doc_member_ == SendFileBody::Source::Url) {
                doc_fail("this gateway fetches no URLs; send the document in file.data or as a data: URL");
                break;
            }
            phase_ = DocPhase::Base64;
            {
                const std::string head = std::move(head_);
                head_.clear();
                base64_bytes(head.data(), head.size());
            }
            [[fallthrough]];
        case DocPhase::Base64:
            if (phase_ != DocPhase::Base64) break;
            // The text ended on a group boundary, so there are no leftover bits.
            if (quad_ == 0 && padding_ == 0) break;
            if (!finished_) {
                doc_fail("the file is not valid base64");
            } else if (quad_ == 2) {
                // Two characters carry 12 bits, of which the low 4 are filler: "TQ==" leaves 1232,
                // and 1232 >> 4 = 77, 'M'. Three carry 18 bits with 2 of filler, which makes two
                // bytes.
                out_put(static_cast<char>((acc_ >> 4) & 0xFF));
            } else {
                out_put(static_cast<char>((acc_ >> 10) & 0xFF));
                out_put(static_cast<char>((acc_ >> 2) & 0xFF));
            }
            break;
        case DocPhase::Meta:
            doc_fail("malformed data: URL");
            break;
        case DocPhase::Percent:
            // A "%" or "%4" cut off by the end of the string stands for itself too.
            if (percent_pending_ > 0) out_put('%');
            if (percent_pending_ == 2) out_put(percent_hi_);
            break;
        default:
            break;
    }
    // Skip has nothing worth writing, and Wait means the string was empty, so an earlier document
    // stays as it is.
    if (phase_ != DocPhase::Skip && phase_ != DocPhase::Wait && phase_ != DocPhase::Off) flush();
    phase_ = DocPhase::Off;
}

// Hands the filled part of out_ to the writer and empties it. After a failure the writer is not
// called again, but the buffer is still emptied so that out_put() keeps having room.
void SendFileReader::flush() {
    if (out_len_ == 0) return;
    if (!body_.write_error) {
        if (Status st = write_(std::string_view(out_.data(), out_len_)); !st) {
            body_.write_error = st.error_message();
            phase_ = DocPhase::Skip;
        }
    }
    // Counts the chunk even if writing it failed, so the size is meaningful only while write_error
    // is unset.
    body_.document_size += out_len_;
    out_len_ = 0;
}

}  // namespace dorvane::gateway_sim
