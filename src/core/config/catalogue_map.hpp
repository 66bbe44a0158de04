#pragma once

// The built-in service catalogue keyed by service name.

#include <functional>
#include <map>
#include <string>

#include "core/config/catalogue.hpp"

namespace zimbrel::core {

// The entries of service_catalogue, keyed by their name.
std::map<std::string, CatalogueEntry, std::less<>> service_catalogue_map();

}  // namespace zimbrel::core
