/*
 * Shows the hub templates in one of two forms: a JSON array on standard output for scripts, or a
 * readable listing on standard error. The command fetches the list once and hands it to one of two
 * builders, so both forms keep the same order. The listing builder gets its colouring as a
 * function and so makes no terminal check itself.
 */
#include "cli/templates_cmd.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "cli/handlers.hpp"
#include "cli/ui.hpp"

namespace zimbrel::cli {

nlohmann::ordered_json template_row_json(const core::HubTemplate& t) {
  nlohmann::ordered_json row;
  row["id"] = t.id;
  row["name"] = t.title;
  row["description"] = t.description;
  auto services = nlohmann::ordered_json::array();
  for (auto s : t.services) services.push_back(std::string(s.text()));
  row["services"] = std::move(services);
  return row;
}

nlohmann::ordered_json hub_templates_document(const std::vector<core::HubTemplate>& templates) {
  auto doc = nlohmann::ordered_json::array();
  for (const auto& t : templates) doc.push_back(template_row_json(t));
  return doc;
}

std::string hub_templates_listing(const std::vector<core::HubTemplate>& templates, const Painter& paint) {
  std::string out = "\n";
  for (const auto& t : templates) {
    out += "  " + paint(kBold, t.id);
    if (t.id == core::kDefaultTemplateId) out += paint(kDim, "  (default)");
    out += "\n    " + t.description + "\n";
    std::string names;
    for (auto s : t.services) {
      if (!names.empty()) names += ", ";
      names += s.text();
    }
    out += "    " + paint(kDim, names) + "\n\n";
  }
  out += "  " + paint(kDim, "Create one with `zimbrel hub create --template <id>`.") + "\n\n";
  return out;
}

CommandResult print_hub_templates(bool json) {
  const auto templates = core::hub_templates();
  if (json) return print_json(hub_templates_document(templates));
  const auto text = hub_templates_listing(templates, [](std::string_view code, std::string_view text) {
    return paint(code, text);
  });
  // The listing is one text of many lines, so its breaks must be kept: by default terminal_text
  // writes them as spaces. The codes that paint marked still pass.
  const std::string shown = terminal_text(text, platform::LineBreaks::kept);
  std::fwrite(shown.data(), 1, shown.size(), stderr);
  std::fflush(stderr);
  return {};
}

}  // namespace zimbrel::cli
