#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/templates.hpp"

namespace zimbrel::cli {

// One template as `hub templates --json` writes it: id, name (its title), description, services.
nlohmann::ordered_json template_row_json(const core::HubTemplate& t);

// The array of rows, in list order.
nlohmann::ordered_json hub_templates_document(const std::vector<core::HubTemplate>& templates);

// Colours a text with an escape code, or leaves it alone.
using Painter = std::function<std::string(std::string_view code, std::string_view text)>;

// The listing `hub templates` writes on standard error without --json.
std::string hub_templates_listing(const std::vector<core::HubTemplate>& templates, const Painter& paint);

}  // namespace zimbrel::cli
