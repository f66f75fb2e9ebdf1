// The one place that talks to expat.

#include "dispatch/xml_reader.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <memory>

#include <expat.h>
#include <fmt/format.h>

#include "common/text.h"

namespace dorvane::dispatch {
namespace {

// windows-1252 differs from ISO-8859-1 only in 0x80-0x9F. The five bytes that
// windows-1252 leaves unassigned map to the C1 controls of the same value, as
// Windows itself converts them.
constexpr int kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 0x80
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 0x88
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 0x90
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 0x98
};

int XMLCALL unknown_encoding(void*, const XML_Char* name, XML_Encoding* info) {
    if (!text::iequals_ascii(name, "windows-1252") && !text::iequals_ascii(name, "cp1252")) return XML_STATUS_ERROR;
    for (int i = 0; i < 256; ++i) info->map[i] = i;
    for (int i = 0; i < 32; ++i) info->map[0x80 + i] = kCp1252High[i];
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
