#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace dorvane::gateway_sim {

// What a sendFile body held, as far as the gateway uses it. Text members are
// empty when absent or not strings (a later duplicate wins, as in a parsed
// object).
struct SendFileBody {
    std::optional<std::string> syntax_error;  // set: the body is no JSON text
    bool is_object = false;
    std::string chat_id;
    std::string caption;
    std::string session;
    bool file_is_object = false;
    std::string filename;
    std::string mimetype;
    std::string too_long;  // a text member longer than kMaxMember: its name

    // The document: from a non-empty file.data if there is one, else from
    // file.url. Its decoded bytes went to the writer as they arrived.
    enum class Source { None, Data, Url };
    Source source = Source::None;
    std::optional<std::string> document_error;  // why the document is unusable
    std::string data_url_mimetype;              // from a data: URL's header
    std::uint64_t document_size = 0;
    std::optional<std::string> write_error;  // the writer failed
};

// Reads a sendFile body piece by piece, as it arrives, without ever holding
// it: a JSON scanner that collects the small members it needs and decodes
// file.data (raw base64, a data: prefix tolerated) or file.url (a data: URL,
// base64 or percent-encoded) straight into `write`, in pieces of at most
// kOutputChunk bytes. `rewind` drops what was written, for a document that
// a later member replaces. Memory stays bounded whatever the body's size.
class SendFileReader final {
public:
    using Write = std::function<Status(std::string_view)>;
    using Rewind = std::function<Status()>;

    static constexpr std::size_t kMaxMember = 1u << 20;
    static constexpr std::size_t kOutputChunk = 256u << 10;
    static constexpr std::size_t kMaxDepth = 512;

    SendFileReader(Write write, Rewind rewind);

    void feed(std::string_view piece);
    // After the last piece; the result is complete then.
    const SendFileBody& finish();

private:
    enum class State {
        Value,        // a value is expected
        ObjectStart,  // after '{': a key or '}'
        ArrayStart,   // after '[': a value or ']'
        Key,          // after ',' in an object: a key
        Colon,
        AfterValue,  // ',' or the end of the container
        String,
        Escape,
        Unicode,  // inside \uXXXX
        Scalar,   // a number or true/false/null
        Done,
        Failed,
    };
    // What a string being read is for.
    enum class Target { Key, Collect, Document, Discard };
    // Where a value sits, which decides what it is for.
    enum class Slot { Root, Top, File, Other };

    struct Frame {
        bool object;
        Slot slot;  // of this container's members
    };

    void fail(const char* what);
    void begin_value(char c);
    void end_value();
    void end_string();
    void end_scalar();
    void string_bytes(const char* p, std::size_t n);
    void code_point(std::uint32_t cp);

    // The document decoder, fed the unescaped bytes of file.data or file.url.
    void doc_begin();
    void doc_bytes(const char* p, std::size_t n);
    void doc_end();
    void doc_fail(std::string why);
    std::size_t base64_run(const char* p, std::size_t n);
    void base64_bytes(const char* p, std::size_t n);
    void percent_bytes(const char* p, std::size_t n);
    void out_put(char c) {
        out_[out_len_++] = c;
        if (out_len_ == out_.size()) flush();
    }
    void flush();

    Write write_;
    Rewind rewind_;
    SendFileBody body_;
    State state_ = State::Value;
    std::uint64_t position_ = 0;  // bytes read, for syntax error messages
    std::vector<Frame> stack_;
    std::string key_;
    bool key_overflow_ = false;
    Target target_ = Target::Discard;
    std::string* collect_ = nullptr;  // the member a Collect string fills
    const char* collect_name_ = "";
    std::string scalar_;
    std::uint32_t unicode_ = 0;
    int unicode_digits_ = 0;
    std::optional<std::uint32_t> high_surrogate_;

    // Document decoding.
    enum class DocPhase { Off, Wait, Sniff, Meta, Base64, Percent, Skip };
    SendFileBody::Source doc_member_ = SendFileBody::Source::None;  // the string being read
    DocPhase phase_ = DocPhase::Off;
    std::string head_;  // the start of the text, then a data: URL's header
    std::uint32_t acc_ = 0;
    int quad_ = 0;
    int padding_ = 0;
    bool finished_ = false;
    int percent_pending_ = 0;  // characters of a %XX seen
    char percent_hi_ = 0;
    std::vector<char> out_;
    std::size_t out_len_ = 0;
};

}  // namespace dorvane::gateway_sim
