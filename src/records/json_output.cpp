#include "records/json_output.hpp"

namespace zimbrel::records {

namespace {

template <class Json>
std::string render(const Json& document, int indent) {
  return document.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace

std::string render_pretty_json(const nlohmann::ordered_json& document) { return render(document, 2); }
std::string render_pretty_json(const nlohmann::json& document) { return render(document, 2); }
std::string render_compact_json(const nlohmann::ordered_json& document) { return render(document, -1); }
std::string render_compact_json(const nlohmann::json& document) { return render(document, -1); }

std::string json_document_text(const nlohmann::ordered_json& document) {
  std::string text = render_pretty_json(document);
  text.push_back('\n');
  return text;
}

std::expected<void, std::string> print_json_document(const nlohmann::ordered_json& document, std::ostream& out) {
  const std::string text = json_document_text(document);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  if (!out) return std::unexpected(std::string("the JSON document could not be written to standard output"));
  return {};
}

}  // namespace zimbrel::records
