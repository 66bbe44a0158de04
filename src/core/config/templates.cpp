#include "core/config/templates.hpp"

#include "core/config/catalogue.hpp"
#include "core/config/hub.hpp"

namespace zimbrel::core {

namespace {

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  auto start = text.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(kSpace) - start + 1);
}

}  // namespace

std::vector<HubTemplate> hub_templates() {
  HubTemplate lab{std::string(kDefaultTemplateId), "Default",
                  "A lab hub: images, workflows, apps, a knowledge graph and language models", {}};
  for (const auto& slug : default_template_slugs(catalogue_entries())) lab.services.push_back(intern_service_name(slug));
  HubTemplate personal{"personal", "Personal",
                       "A hub for one person: financial accounts, mail, documents and a location timeline",
                       {intern_service_name("tarrow"), intern_service_name("coffrel"), intern_service_name("postrel"),
                        intern_service_name("pagerly"), intern_service_name("wayfell")}};
  std::vector<HubTemplate> list;
  list.push_back(std::move(lab));
  list.push_back(std::move(personal));
  return list;
}

std::vector<std::string> hub_template_names() {
  std::vector<std::string> names;
  for (auto& t : hub_templates()) names.push_back(std::move(t.id));
  return names;
}

std::optional<HubTemplate> hub_template_by_name(std::string_view text) {
  const auto wanted = trim(text);
  for (auto& t : hub_templates()) {
    if (t.id == wanted) return std::move(t);
  }
  return std::nullopt;
}

}  // namespace zimbrel::core
