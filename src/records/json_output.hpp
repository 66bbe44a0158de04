#pragma once

// The pretty and compact JSON forms of the program's documents. Records are built as
// nlohmann::ordered_json (keys in declared order); generic values as nlohmann::json keep their
// keys in byte order, also when placed inside an ordered document. Text that is not valid UTF-8
// is written with U+FFFD in place of the bad bytes, so rendering never fails. Controls (C0 and C1)
// and U+2028, U+2029 are written as "\u" escapes, never raw.

#include <expected>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

namespace zimbrel::records {

// Two spaces per level, each member on its own line, ": " after keys, `{}` and `[]` when empty,
// characters outside ASCII as they are; no final line feed.
std::string render_pretty_json(const nlohmann::ordered_json& document);
std::string render_pretty_json(const nlohmann::json& document);
// No space and no line break between tokens.
std::string render_compact_json(const nlohmann::ordered_json& document);

// The text of a `--json` document: the pretty form followed by one line feed.
std::string json_document_text(const nlohmann::ordered_json& document);
std::string json_document_text(const nlohmann::json& document);

// Writes a `--json` document to `out` (standard output, from the command line layer). Rendering
// cannot fail; writing can.
std::expected<void, std::string> print_json_document(const nlohmann::ordered_json& document, std::ostream& out);
std::expected<void, std::string> print_json_document(const nlohmann::json& document, std::ostream& out);

}  // namespace zimbrel::records
