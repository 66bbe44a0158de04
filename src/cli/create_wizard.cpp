/*
 * Asks the questions of hub creation one after another and writes each answer into the command's
 * arguments, so the code that follows treats them like flags. Values already in the arguments
 * become the preselected answers. Earlier answers decide later questions: the mesh choice governs
 * the key and mesh-only questions, and mesh-only skips ports and reach. The helpers translate
 * between catalogue entries, labels and indexes, and rely on labels and entries having the same
 * order.
 */
#include "cli/create_wizard.hpp"

#include <unistd.h>

#include <algorithm>

#include "cli/service_overrides.hpp"
#include "cli/rows.hpp"
#include "platform/unicode_space.hpp"

namespace zimbrel::cli {
namespace {

constexpr std::string_view kMultiSelectHelp = "\u2191\u2193 to move, space to select one, \u2192 to all, \u2190 to none, type to filter";
constexpr std::string_view kSelectHelp = "\u2191\u2193 to move, enter to select, type to filter";
constexpr std::size_t kPage = 7;

std::unexpected<platform::ErrorChain> fail(std::string message) {
  return std::unexpected(platform::ErrorChain(std::move(message)));
}

std::unexpected<platform::ErrorChain> prompt_failed(const platform::PromptError& error) { return fail(error.message()); }

// The write is cosmetic, so its result is taken and ignored; the attribute quiets the warning
// about an unused value.
void blank_line(const platform::PromptStreams& streams) { [[maybe_unused]] auto n = ::write(streams.out, "\n", 1); }

}  // namespace

std::vector<core::CatalogueEntry> flagged_choices(std::span<const core::CatalogueEntry> entries) {
  std::vector<core::CatalogueEntry> kept;
  for (const auto& entry : entries)
    if (entry.offered) kept.push_back(entry);
  return kept;
}

// Label i belongs to entry i. That pairing lets values_for_chosen_labels get from a label back to
// a name, so nothing may be skipped or sorted here.
std::vector<std::string> service_choice_labels(std::span<const core::CatalogueEntry> entries) {
  std::vector<std::string> labels;
  labels.reserve(entries.size());
  for (const auto& entry : entries) {
    labels.push_back(entry.title + (entry.experimental ? " (experimental)" : "") + " \u2014 " + entry.summary);
  }
  return labels;
}

// Gives the positions to tick at the start, in catalogue order whatever the order of `names`. A
// name without an entry is passed over.
std::vector<std::size_t> chosen_option_indexes(std::span<const core::CatalogueEntry> entries,
                                               std::span<const ServiceName> names) {
  std::vector<std::size_t> indexes;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (std::find(names.begin(), names.end(), std::string_view(entries[i].name)) != names.end()) indexes.push_back(i);
  }
  return indexes;
}

std::vector<std::string> values_for_chosen_labels(std::span<const core::CatalogueEntry> entries,
                                                  std::span<const std::string> labels,
                                                  std::span<const std::string> chosen) {
  std::vector<std::string> names;
  for (const std::string& label : chosen) {
    // The position of the label is the position of its entry. If two labels were equal the first
    // would be taken, and an unknown label adds nothing.
    const auto found = std::find(labels.begin(), labels.end(), label);
    if (found != labels.end()) names.push_back(entries[static_cast<std::size_t>(found - labels.begin())].name);
  }
  return names;
}

WizardContext default_wizard_context() {
  WizardContext context;
  context.environment = &platform::system_environment();
  context.gather_addresses = [] { return core::gather_local_addresses(); };
  return context;
}

// Answers are stored in args as they come, so a prompt that fails halfway leaves the earlier ones
// in place; the caller must give up on the error rather than go on with args.
std::expected<void, platform::ErrorChain> run_create_wizard(
    CreateArgs& args, const std::optional<std::vector<ServiceName>>& service_image_services,
    const WizardContext& context) {
  const platform::PromptStreams& streams = context.streams;
  // A context without an environment falls back to that of the process.
  const platform::Environment& env = context.environment ? *context.environment : platform::system_environment();
  blank_line(streams);

  // Services.
  const std::vector<core::CatalogueEntry> entries = flagged_choices(core::service_catalogue());
  const std::vector<std::string> labels = service_choice_labels(entries);
  // The services that the flags or the template would give are worked out first, to serve as the
  // initial ticks.
  auto current = hub_services_for_create(args, service_image_services);
  if (!current) return std::unexpected(std::move(current.error()));
  auto picked = platform::ask_multi_select("Services", labels, chosen_option_indexes(entries, *current),
                                           kMultiSelectHelp, kPage, streams);
  if (!picked) return prompt_failed(picked.error());
  if (picked->empty()) return fail("pick at least one service");
  std::vector<std::string> chosen_labels;
  for (std::size_t index : *picked) chosen_labels.push_back(labels[index]);
  // From here on the services are an explicit list, which replaces any template. A current service
  // that is not offered had no option to tick and is therefore not in it.
  args.services = values_for_chosen_labels(entries, labels, chosen_labels);

  // Storage.
  auto storage = platform::ask_select(
      "Where should the data live?",
      {"Docker volumes \u2014 fast; the engine keeps the data",
       "Folders in the deployment \u2014 data you can see, slow on Docker Desktop"},
      args.storage == StorageKind::DeploymentFolder ? 1 : 0, kSelectHelp, kPage, streams);
  if (!storage) return prompt_failed(storage.error());
  args.storage = *storage == 0 ? StorageKind::Volumes : StorageKind::DeploymentFolder;

  // Mesh.
  const std::size_t mesh_start = args.mesh == MeshMode::Coordination ? 0 : args.mesh == MeshMode::Manual ? 1 : 2;
  auto mesh = platform::ask_select("Mesh",
                                   {"Join the organization's mesh \u2014 the coordination server grants the key",
                                    "Use a key I already have",
                                    "No mesh \u2014 reachable only at this machine's addresses"},
                                   mesh_start, kSelectHelp, kPage, streams);
  if (!mesh) return prompt_failed(mesh.error());
  args.mesh = *mesh == 0 ? MeshMode::Coordination : *mesh == 1 ? MeshMode::Manual : MeshMode::None;

  if (args.mesh == MeshMode::Manual) {
    // No question is needed when the environment has the key, because run_hub_create looks it up
    // there when args.mesh_key is unset.
    if (!args.mesh_key && !env.get("ZIMBREL_MESH_KEY")) {
      auto key = platform::ask_line("Mesh auth key", std::nullopt, true, streams);
      if (!key) return prompt_failed(key.error());
      args.mesh_key = std::move(*key);
    }
    auto control = platform::ask_line("Control server (empty for Tailscale's own)",
                                      args.mesh_coord_url.value_or(std::string()), false, streams);
    if (!control) return prompt_failed(control.error());
    const std::string_view trimmed = platform::trim_unicode(*control);
    // An empty or blank answer removes a server given by flag, so the user can go back to the
    // default by clearing the field.
    if (trimmed.empty()) {
      args.mesh_coord_url.reset();
    } else {
      args.mesh_coord_url = std::string(trimmed);
    }
  }

  if (args.mesh != MeshMode::None) {
    auto only = platform::ask_yes_no("Mesh only? No ports are opened here, and only mesh clients can connect",
                                     args.mesh_only, streams);
    if (!only) return prompt_failed(only.error());
    args.mesh_only = *only;
  } else {
    // Clears a --mesh-only flag that no longer fits the answer; run_hub_create would otherwise
    // refuse it as needing a mesh.
    args.mesh_only = false;
  }

  if (!args.mesh_only) {
    auto http = platform::ask_port_number("HTTP port", args.http_port, streams);
    if (!http) return prompt_failed(http.error());
    auto https = platform::ask_port_number("HTTPS port", args.https_port, streams);
    if (!https) return prompt_failed(https.error());
    // Compared before either is stored, so args never receives two equal ports from the wizard.
    if (*http == *https) return fail("the two ports must differ");
    args.http_port = *http;
    args.https_port = *https;

    // Hosts named by flag override the reach in run_hub_create, so asking for one would have no
    // effect.
    if (args.hosts.empty()) {
      auto addresses = context.gather_addresses ? context.gather_addresses()
                                                : std::expected<std::vector<core::LocalAddress>, std::string>{};
      // A failed address scan does not end the wizard: the levels are then built from an empty
      // list.
      const std::vector<core::LocalAddress> found = addresses ? std::move(*addresses) : std::vector<core::LocalAddress>{};
      const std::vector<core::ReachChoice> levels =
          core::host_filter_for_wizard(core::advertised_hosts_from_addresses(found));
      std::vector<std::string> reach_labels;
      for (const auto& level : levels) reach_labels.push_back(reach_choice_labels(level.title, level.hosts));
      const Reach start = args.reach.value_or(Reach::ThisNetwork);
      // The second option is the starting point unless a level matches the wanted reach, in which
      // case its position replaces it.
      std::size_t start_index = 1;
      for (std::size_t i = 0; i < levels.size(); ++i) {
        if (static_cast<int>(levels[i].reach) == static_cast<int>(start)) start_index = i;
      }
      auto reach = platform::ask_select("How far should the hub reach?", reach_labels, start_index, kSelectHelp, kPage,
                                        streams);
      if (!reach) return prompt_failed(reach.error());
      // Uses the level stored at the chosen position, not the position itself, because the offered
      // levels need not line up with the enum's numbers. The cast relies on both Reach enums
      // having equal values.
      args.reach = static_cast<Reach>(static_cast<int>(levels[*reach].reach));
    }
  }
  blank_line(streams);
  return {};
}

}  // namespace zimbrel::cli
