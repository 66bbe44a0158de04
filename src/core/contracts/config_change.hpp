#pragma once

// A change of one service's overrides that the service's own image must accept: the edit is
// applied, the hub's service configurations are rendered again, and a refused change is undone.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "core/generate/render_error.hpp"
#include "core/state/overrides.hpp"
#include "core/state/profile_error.hpp"
#include "records/hub_config.hpp"

namespace zimbrel::core {

// Renders every service configuration of the hub in `folder` from its configuration.
using ServiceConfigRenderer =
    std::function<std::expected<void, RenderError>(const std::filesystem::path& folder, const records::HubConfig& config)>;

enum class ConfigChangeOutcome {
  unchanged,        // the edit changed nothing (a key that was not set)
  kept_for_update,  // the hub's files cannot be rewritten now; its next update takes the change in
  written,          // the service configurations were rendered with the change
};

struct ConfigChangeError {
  struct Edit {
    OverridesError error;
  };
  struct Profile {
    ProfileError error;
  };
  // The image would not take the settings; the overrides are as they were.
  struct Refused {
    std::string service;
    std::string said;
  };
  // Rendering failed otherwise; the overrides are as they were.
  struct Render {
    RenderError error;
  };
  // Rendering failed and the earlier overrides could not be written back.
  struct Restore {
    std::filesystem::path path;
    std::error_code error;
  };
  using Value = std::variant<Edit, Profile, Refused, Render, Restore>;
  Value value;

  std::string message() const;
};

std::expected<ConfigChangeOutcome, ConfigChangeError> apply_config_change(const std::filesystem::path& folder,
                                                                          std::string_view service,
                                                                          const OverrideEdit& edit,
                                                                          const ServiceConfigRenderer& render);

}  // namespace zimbrel::core
