/*
 * Turns the texts of command-line values into typed values, or into refusal sentences that quote
 * the text as it was typed. The four closed sets of words are looked up in constant tables by one
 * shared search, while template and service names are judged by the core. The parse functions
 * answer the converted value. Their `_value` counterparts run the same parse and answer a string,
 * so a definition can refuse a bad word early and leave the conversion for later.
 */
#include "cli/args/value_types.hpp"

#include <fmt/format.h>

#include <array>

#include "core/config/catalogue.hpp"
#include "core/config/templates.hpp"
#include "platform/process_text.hpp"

namespace zimbrel::cli {

namespace {

// The first equal entry wins, and the comparison neither trims nor folds case: "Public" or "
// public" finds nothing in `kReach`, and the caller then builds its refusal.
template <class T, std::size_t N>
std::optional<T> match(std::string_view text, const std::array<std::pair<std::string_view, T>, N>& table) {
  for (const auto& [word, value] : table) {
    if (text == word) return value;
  }
  return std::nullopt;
}

constexpr std::array<std::pair<std::string_view, Reach>, 3> kReach{{
    {"local-only", Reach::LocalOnly}, {"this-network", Reach::ThisNetwork}, {"public", Reach::Public}}};
constexpr std::array<std::pair<std::string_view, MeshMode>, 3> kMeshMode{{
    {"none", MeshMode::None}, {"coordination", MeshMode::Coordination}, {"manual", MeshMode::Manual}}};
constexpr std::array<std::pair<std::string_view, MeshKeyMode>, 3> kMeshKeyMode{{
    {"auto", MeshKeyMode::Auto}, {"fresh", MeshKeyMode::Fresh}, {"never", MeshKeyMode::Never}}};
// Each kind has a short and a long spelling, so "folder" and "deployment-folder" both give
// `DeploymentFolder`. The refusal in `parse_storage_kind` names only the short ones.
constexpr std::array<std::pair<std::string_view, StorageKind>, 4> kStorage{{
    {"volumes", StorageKind::Volumes},
    {"docker-volumes", StorageKind::Volumes},
    {"folder", StorageKind::DeploymentFolder},
    {"deployment-folder", StorageKind::DeploymentFolder}}};

// Uses the parsed value only as a verdict and keeps the typed text: "docker-volumes" stays
// "docker-volumes" and is not rewritten to "volumes". Whoever converts the kept text later has to
// accept the same words.
template <class T>
std::expected<std::string, std::string> keep_text(std::string_view text, const std::expected<T, std::string>& parsed) {
  if (!parsed) return std::unexpected(parsed.error());
  return std::string(text);
}

}  // namespace

std::expected<Reach, std::string> parse_reach(std::string_view text) {
  if (auto v = match(text, kReach)) return *v;
  return std::unexpected(fmt::format("unknown reach `{}` — expected local-only, this-network or public", text));
}

std::expected<MeshMode, std::string> parse_mesh_mode(std::string_view text) {
  if (auto v = match(text, kMeshMode)) return *v;
  return std::unexpected(fmt::format("unknown mesh mode `{}` — expected none, coordination or manual", text));
}

std::expected<MeshKeyMode, std::string> parse_mesh_key_mode(std::string_view text) {
  if (auto v = match(text, kMeshKeyMode)) return *v;
  return std::unexpected(fmt::format("`{}` is not one of auto, fresh, never", text));
}

std::expected<StorageKind, std::string> parse_storage_kind(std::string_view text) {
  if (auto v = match(text, kStorage)) return *v;
  return std::unexpected(fmt::format("unknown storage `{}` — expected volumes or folder", text));
}

std::expected<std::string, std::string> parse_template_name(std::string_view text) {
  if (auto found = core::hub_template_by_name(text)) return std::move(found->id);
  return std::unexpected(
      fmt::format("unknown template `{}` — known ones are {}", text, fmt::join(core::hub_template_names(), ", ")));
}

// Folds with plain arithmetic on A to Z, so 'P' (80) becomes 80 - 65 + 97 = 112, 'p', whatever the
// locale. Other bytes, such as those of UTF-8 letters, reach `parse_service_name` unchanged. That
// call alone decides what is accepted; the catalogue is used here just to word the refusal.
std::expected<ServiceName, std::string> parse_service_arg(std::string_view text) {
  std::string folded(platform::trim_ascii(text));
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto parsed = core::parse_service_name(folded);
  if (parsed) return *parsed;
  return std::unexpected(fmt::format("unknown service `{}`: {}. The ones this zimbrel knows by name are {}", text,
                                     parsed.error().message(), catalog_service_names()));
}

// Unlike `parse_service_arg`, this trims but does not fold case, so an upper-case letter is
// compared as it stands.
std::optional<ServiceName> catalog_service_by_name(std::string_view name) {
  const auto trimmed = platform::trim_ascii(name);
  for (auto slug : records::kCatalogueSlugs) {
    if (slug == trimmed) return records::intern_service_name(slug);
  }
  return std::nullopt;
}

std::string catalog_service_names() { return fmt::format("{}", fmt::join(records::kCatalogueSlugs, ", ")); }

std::expected<std::string, std::string> reach_value(std::string_view text) { return keep_text(text, parse_reach(text)); }
std::expected<std::string, std::string> mesh_mode_value(std::string_view text) {
  return keep_text(text, parse_mesh_mode(text));
}
std::expected<std::string, std::string> mesh_key_mode_value(std::string_view text) {
  return keep_text(text, parse_mesh_key_mode(text));
}
std::expected<std::string, std::string> storage_kind_value(std::string_view text) {
  return keep_text(text, parse_storage_kind(text));
}
std::expected<std::string, std::string> template_value(std::string_view text) { return parse_template_name(text); }
// Keeps the parsed name's own text and not the typed one, so the spaces and capitals that
// `parse_service_arg` removed do not come back.
std::expected<std::string, std::string> service_value(std::string_view text) {
  auto parsed = parse_service_arg(text);
  if (!parsed) return std::unexpected(parsed.error());
  return parsed->str();
}

}  // namespace zimbrel::cli
