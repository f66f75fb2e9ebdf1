#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace dorvane::dispatch {

// Element name → the element's own text, for the wanted names that occur.
using ElementTexts = std::map<std::string, std::string, std::less<>>;

// Parses a whole XML document and finds, for each wanted name, the first
// element of that name in document order anywhere below the root (the root
// itself never counts). Its text is the character data directly inside it
// before its first child element: CDATA sections, character references and
// internal entities included, nothing trimmed. Names are matched as written
// (no namespace processing).
//
// The encoding comes from the byte-order mark or the declaration (UTF-8 when
// neither names one): UTF-8 (also spelt "utf8"), UTF-16 LE/BE, and every
// single-byte encoding the system's converter knows, by any of its names, in
// any letter case (platform::single_byte_encoding). Nothing outside the document is ever read: a reference to an
// external entity is an error, and no external DTD is loaded. The parser's
// protection against entity amplification stays on.
//
// Fails with "{reason}: line {n}, column {m}" when the document is not
// well-formed. Pure function; any thread.
Result<ElementTexts> find_first_elements(std::string_view document, const std::vector<std::string>& names);

}  // namespace dorvane::dispatch
