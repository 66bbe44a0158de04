/*
 * Decides whether running services from source will need git, by looking at the kind of each
 * source and, for a repository, at its address.
 */
#include "cli/create_options.hpp"

#include <filesystem>
#include <type_traits>

namespace zimbrel::cli {

bool source_needs_git(const ServiceSource& source) {
  return std::visit(
      [](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, source::ImageCheckout>) {
          return true;
        } else if constexpr (std::is_same_v<S, source::Repository>) {
          // An address such as team/tool needs git, while /srv/tool does not; an empty address
          // counts as needing it.
          return s.address.empty() || !std::filesystem::path(s.address).is_absolute();
        } else {
          return false;
        }
      },
      source);
}

bool any_source_needs_git(const ServiceOverridesMap& overrides) {
  for (const auto& [name, entry] : overrides) {
    if (entry.source && source_needs_git(*entry.source)) return true;
  }
  return false;
}

}  // namespace zimbrel::cli
