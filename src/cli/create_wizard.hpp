#pragma once

// The interactive questions of `hub create`: services, storage, mesh, ports and reach, each
// pre-filled from the flags, the answers written back into the arguments.

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/args/records.hpp"
#include "core/config/catalogue.hpp"
#include "core/engine/hosts.hpp"
#include "platform/environment.hpp"
#include "platform/error_chain.hpp"
#include "platform/prompt.hpp"

namespace zimbrel::cli {

// The catalogue entries offered as choices, in catalogue order.
std::vector<core::CatalogueEntry> flagged_choices(std::span<const core::CatalogueEntry> entries);

// "{title}[ (experimental)] — {summary}" per entry.
std::vector<std::string> service_choice_labels(std::span<const core::CatalogueEntry> entries);

// The indexes of the entries whose name is in `names`, ascending.
std::vector<std::size_t> chosen_option_indexes(std::span<const core::CatalogueEntry> entries,
                                               std::span<const ServiceName> names);

// The names of the entries behind the chosen labels, in the order given.
std::vector<std::string> values_for_chosen_labels(std::span<const core::CatalogueEntry> entries,
                                                  std::span<const std::string> labels,
                                                  std::span<const std::string> chosen);

struct WizardContext {
  platform::PromptStreams streams;
  const platform::Environment* environment = nullptr;
  // This machine's addresses; a failure counts as none.
  std::function<std::expected<std::vector<core::LocalAddress>, std::string>()> gather_addresses;
};

WizardContext default_wizard_context();

// Asks the questions and writes the answers into `args`.
std::expected<void, platform::ErrorChain> run_create_wizard(
    CreateArgs& args, const std::optional<std::vector<ServiceName>>& service_image_services,
    const WizardContext& context = default_wizard_context());

}  // namespace zimbrel::cli
