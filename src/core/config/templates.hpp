#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/service_name.hpp"

namespace zimbrel::core {

// A kind of hub and the services it starts with.
struct HubTemplate {
  std::string id;
  std::string title;
  std::string description;
  std::vector<records::ServiceName> services;
};

// The id of the template used when none is named.
inline constexpr std::string_view kDefaultTemplateId = "default";

// The built-in templates, in order; built fresh at each call.
std::vector<HubTemplate> hub_templates();

// The template ids, in list order.
std::vector<std::string> hub_template_names();

// The template whose id equals the text trimmed of white space (letter case counts), if any.
std::optional<HubTemplate> hub_template_by_name(std::string_view text);

}  // namespace zimbrel::core
