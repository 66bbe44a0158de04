/*
 * Keeps the built-in hub templates in code and answers questions about them by id.
 * `hub_template_names` and `hub_template_by_name` both go through `hub_templates`, so a template
 * added to that list shows up in each of them without further changes.
 */
#include "core/config/templates.hpp"

#include "core/config/catalogue.hpp"
#include "core/config/hub.hpp"
#include "platform/process_text.hpp"

namespace zimbrel::core {

std::vector<HubTemplate> hub_templates() {
  HubTemplate lab{std::string(kDefaultTemplateId), "Default",
                  "A lab hub: images, workflows, apps, a knowledge graph and language models", {}};
  // The default template takes its services from the catalogue, so it follows changes there; the
  // personal one below names its five directly.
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
  const auto wanted = platform::trim_ascii(text);
  for (auto& t : hub_templates()) {
    // The list is a temporary that lives as long as the loop, so the match can be moved out and
    // not copied. " personal " finds its template, "Personal" finds none.
    if (t.id == wanted) return std::move(t);
  }
  return std::nullopt;
}

}  // namespace zimbrel::core
