#pragma once

// The update check over a whole hub: what the registries say of every container's image, and, on
// request, the newer releases of its infrastructure images. Changes nothing.

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/state/profile_error.hpp"
#include "core/update/registry_client.hpp"
#include "core/update/releases.hpp"
#include "core/update/update_options.hpp"
#include "platform/http.hpp"
#include "records/hub_config.hpp"

namespace zimbrel::core {

// The update check's failure: the profile does not load, or the engine could not say whether it
// has an image (an image it lacks is a row, "missing"; an engine that fails or times out is not).
struct UpdateCheckError {
  struct Profile {
    ProfileError error;
  };
  struct Inspection {
    std::string image;
    std::string message;  // the engine's own
  };
  using Value = std::variant<Profile, Inspection>;
  UpdateCheckError(Value value) : value(std::move(value)) {}  // NOLINT: each variant is a check error

  Value value;

  std::string message() const;
  std::vector<std::string> causes() const;
};

// One row per container, in the order of the hub's container list: the digest check against the
// registry and the lock's pins, and the newer major of a catalogue service when one is published.
// Fails when the profile does not load or an image's inspection fails.
// The images are asked about through `inspections` when one is given.
std::expected<std::vector<UpdateCheckRow>, UpdateCheckError> check_hub_images(
    const std::filesystem::path& folder, const platform::HttpClientOptions& options = registry_http_options(),
    ImageInspections* inspections = nullptr);

// A newer tag of the same release line for each infrastructure container whose image names a tag;
// entries the registry cannot answer for are skipped.
std::vector<ImageMove> infrastructure_moves(const records::HubConfig& config,
                                            const platform::HttpClientOptions& options = registry_http_options());

// The `update --check --json` document: one object per row.
nlohmann::ordered_json write_update_check_json(std::span<const UpdateCheckRow> rows);

}  // namespace zimbrel::core
