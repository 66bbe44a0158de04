#pragma once

// The rules a new hub's options must meet before anything is written, and the small steps that
// creating and re-authorizing a hub share. Each check answers nothing, or the sentence it refuses
// with.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/hub_builder.hpp"
#include "core/create/create_options.hpp"
#include "core/state/registry.hpp"
#include "platform/clock.hpp"
#include "platform/random.hpp"
#include "records/hub_config.hpp"
#include "records/hub_envelope.hpp"

namespace zimbrel::core {

// 2 to 60 characters: ASCII letters, digits, '.', '-' and '_', starting with a letter or digit.
std::optional<std::string> validate_hub_identifier(std::string_view text);

// The identifier proposed for a folder: its last name, lower-cased and made to pass the rule;
// empty when fewer than two characters remain.
std::string identifier_from_folder(const std::filesystem::path& folder);

// Branch names git accepts, existing source folders, and a place for a model server, per service
// in key order; the first refusal wins.
std::optional<std::string> check_create_options(const ServiceChoices& choices);

// The rules for a hub that runs its own coordination server.
std::optional<std::string> check_own_coordination_options(const CreateOptions& options);

// What such a hub's coordination server starts with.
using OwnCoordinationSeed = LocalIdentityOptions;

// The given redeem tokens, trimmed, then as many generated ones as the options ask for.
OwnCoordinationSeed own_coordination_seed(const CreateOptions& options,
                                          std::span<const records::AdvertisedHost> hosts,
                                          platform::RandomSource& random = platform::system_random());

// The names an image can be given to: every container of the hub that has an image, then the
// enabled services that have none yet.
std::vector<std::string> image_override_names(const records::HubConfig& config);

// The entries whose name the hub runs; the others are dropped silently.
ImageMap keep_known_image_overrides(const records::HubConfig& config, const ImageMap& images);

// Gives each named container its trimmed image; refuses an unknown name or an empty image.
std::optional<std::string> apply_image_overrides(records::HubConfig& config, const ImageMap& images);

// Services marked to run from source whose source is not known.
std::optional<std::string> check_from_source_services(const records::HubConfig& config);

// An authorized hub with a refresh token gets the health reporter, unless it has one.
void ensure_reporter_block(records::HubConfig& config, const records::HubEnvelope& envelope);

// The sentence for the state of a create target folder.
std::string describe_create_target(const CreateTargetState& state);

// Whether re-authorizing asks the coordination server for a mesh key.
enum class MeshKeyRequest { Auto, Fresh, Never };
bool requests_mesh_key(MeshKeyRequest choice, const records::HubConfig& config);

// The time as year-month-dayThh:mm:ssZ in UTC; a clock before 1970 gives the epoch.
std::string now_rfc3339(const platform::Clock& clock = platform::system_clock());
std::string rfc3339_from_unix_seconds(std::int64_t seconds);

// Each name between two backquotes, joined with ", ".
std::string backtick_quoted_names(std::span<const std::string> names);

}  // namespace zimbrel::core
