// The one place that talks to expat.

#include "dispatch/xml_reader.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <expat.h>
#include <fmt/format.h>

#include "common/text.h"
#include "common/utf8.h"
#include "platform/text_encoding.h"

namespace dorvane::dispatch {
namespace {

// Declared encodings that expat does not know itself: any single-byte
// encoding the system's converter knows, by any name, as a 256-entry map.
// One UTF-8 sequence, its length known from its first byte; -1 when it is
// ill-formed.
int XMLCALL utf8_sequence(void*, const char* bytes) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes);
    const int len = b[0] >= 0xF0 ? 4 : b[0] >= 0xE0 ? 3 : 2;
    std::string_view seq(bytes, static_cast<std::size_t>(len));
    std::size_t pos = 0;
    const std::optional<char32_t> cp = utf8::next(seq, pos);
    return cp && pos == seq.size() ? static_cast<int>(*cp) : -1;
}

// "utf8", "UTF_8" and the like: UTF-8 under another spelling.
bool names_utf8(std::string_view name) {
    std::string folded;
    for (char c : name) {
        if (c != '-' && c != '_') folded += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return folded == "utf8";
}

int XMLCALL unknown_encoding(void*, const XML_Char* name, XML_Encoding* info) {
    if (names_utf8(name)) {
        for (int i = 0; i < 256; ++i)
            info->map[i] = i < 0x80                 ? i
                           : i >= 0xC2 && i <= 0xDF ? -2
                           : i >= 0xE0 && i <= 0xEF ? -3
                           : i >= 0xF0 && i <= 0xF4 ? -4
                                                    : -1;
        info->data = nullptr;
        info->convert = utf8_sequence;
        info->release = nullptr;
        return XML_STATUS_OK;
    }
    const std::optional<std::array<int, 256>> map = platform::single_byte_encoding(name);
    if (!map) return XML_STATUS_ERROR;
    for (int i = 0; i < 256; ++i) info->map[i] = (*map)[static_cast<std::size_t>(i)];
    info->data = nullptr;
    info->convert = nullptr;
    info->release = nullptr;
    return XML_STATUS_OK;
}

// Refuses every external entity: its content never enters the document.
int XMLCALL refuse_external_entity(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
    return XML_STATUS_ERROR;
}

struct Search {
    const std::vector<std::string>* names;
    ElementTexts found;
    int depth = 0;
    // Depth of the element whose text is being collected; 0 when none.
    int capture_depth = 0;
    std::string* capture = nullptr;
};

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char**) {
    auto& s = *static_cast<Search*>(data);
    ++s.depth;
    // The text of an element ends at its first child.
    s.capture = nullptr;
    s.capture_depth = 0;
    if (s.depth < 2) return;
    const std::string_view n(name);
    if (std::find(s.names->begin(), s.names->end(), n) == s.names->end()) return;
    if (s.found.find(n) != s.found.end()) return;
    s.capture = &s.found.emplace(std::string(n), std::string()).first->second;
    s.capture_depth = s.depth;
}

void XMLCALL on_end(void* data, const XML_Char*) {
    auto& s = *static_cast<Search*>(data);
    if (s.depth == s.capture_depth) {
        s.capture = nullptr;
        s.capture_depth = 0;
    }
    --s.depth;
}

void XMLCALL on_text(void* data, const XML_Char* text, int len) {
    auto& s = *static_cast<Search*>(data);
    if (s.capture && s.depth == s.capture_depth) s.capture->append(text, static_cast<std::size_t>(len));
}

struct ParserDeleter {
    void operator()(XML_ParserStruct* p) const { XML_ParserFree(p); }
};

}  // namespace

Result<ElementTexts> find_first_elements(std::string_view document, const std::vector<std::string>& names) {
    std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(XML_ParserCreate(nullptr));
    if (!parser) return make_error("Cannot create an XML parser");
    XML_Parser p = parser.get();

    Search search{&names, {}};
    XML_SetUserData(p, &search);
    XML_SetElementHandler(p, on_start, on_end);
    XML_SetCharacterDataHandler(p, on_text);
    XML_SetUnknownEncodingHandler(p, unknown_encoding, nullptr);
    XML_SetExternalEntityRefHandler(p, refuse_external_entity);
    XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);

    // XML_Parse takes an int length; feed large documents in pieces.
    constexpr std::size_t kChunk = 1 << 20;
    std::size_t offset = 0;
    do {
        const std::size_t len = std::min(kChunk, document.size() - offset);
        const bool last = offset + len == document.size();
        if (XML_Parse(p, document.data() + offset, static_cast<int>(len), last) != XML_STATUS_OK) {
            return make_error(fmt::format("{}: line {}, column {}", XML_ErrorString(XML_GetErrorCode(p)),
                                          XML_GetCurrentLineNumber(p), XML_GetCurrentColumnNumber(p)));
        }
        offset += len;
    } while (offset < document.size());
    return std::move(search.found);
}

}  // namespace dorvane::dispatch
