/*
 * Renders JSON documents and writes them to a stream: render dumps the document and escapes the
 * controls, with_line_feed ends the text, and print_text writes it, with one overload for each of
 * the two nlohmann types.
 */
#include "records/json_output.hpp"

#include "records/json_text.hpp"

namespace zimbrel::records {

namespace {

template <class Json>
std::string render(const Json& document, int indent) {
  // The dump leaves characters outside ASCII as they are, so the escaping pass runs on its
  // finished text.
  return with_unicode_controls_escaped(
      document.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace));
}

std::string with_line_feed(std::string text) {
  text.push_back('\n');
  return text;
}

std::expected<void, std::string> print_text(const std::string& text, std::ostream& out) {
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Flushed before the state is tested, so an error that shows only when buffered bytes reach the
  // device is still returned.
  out.flush();
  if (!out) return std::unexpected(std::string("the JSON document could not be written to standard output"));
  return {};
}

}  // namespace

std::string render_pretty_json(const nlohmann::ordered_json& document) { return render(document, 2); }
std::string render_pretty_json(const nlohmann::json& document) { return render(document, 2); }
std::string render_compact_json(const nlohmann::ordered_json& document) { return render(document, -1); }

std::string json_document_text(const nlohmann::ordered_json& document) {
  return with_line_feed(render_pretty_json(document));
}
std::string json_document_text(const nlohmann::json& document) { return with_line_feed(render_pretty_json(document)); }

std::expected<void, std::string> print_json_document(const nlohmann::ordered_json& document, std::ostream& out) {
  return print_text(json_document_text(document), out);
}
std::expected<void, std::string> print_json_document(const nlohmann::json& document, std::ostream& out) {
  return print_text(json_document_text(document), out);
}

}  // namespace zimbrel::records
