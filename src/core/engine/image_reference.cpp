/*
 * Cuts image references and repository digest entries at their separators by plain text search,
 * without validating them; a separator with nothing after it yields an empty string.
 */
#include "core/engine/image_reference.hpp"

namespace zimbrel::core {

std::optional<std::string> image_reference_tag(std::string_view reference) {
  // The digest is dropped first, since the ':' in "sha256:..." would otherwise pass for the tag's.
  reference = reference.substr(0, reference.find('@'));
  if (const auto slash = reference.rfind('/'); slash != std::string_view::npos) reference.remove_prefix(slash + 1);
  const auto colon = reference.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::string(reference.substr(colon + 1));
}

std::optional<std::string> digest_part(std::string_view reference) {
  const auto at = reference.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  return std::string(reference.substr(at + 1));
}

std::string digest_of_repo_digest(std::string_view entry) {
  const auto at = entry.rfind('@');
  return std::string(at == std::string_view::npos ? entry : entry.substr(at + 1));
}

}  // namespace zimbrel::core
