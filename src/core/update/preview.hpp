#pragma once

// What an update would do to each service it moves, found out without changing what the hub runs:
// the new images are fetched and asked for their versions, contracts, configuration and pending
// migrations. Only a scratch folder is written, and it is removed before the preview answers.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/progress.hpp"
#include "core/state/credentials.hpp"
#include "core/state/profile_error.hpp"
#include "core/update/update_options.hpp"
#include "records/yaml.hpp"

namespace zimbrel::core {

struct ServicePreview {
  std::string service;
  std::vector<std::string> changed_keys;  // dotted paths of the settings written differently
  std::vector<std::string> migrations;    // pending, as the new release's plan lists them
  std::vector<std::string> notes;         // what could not be found out, in order
  std::optional<std::string> running_version;
  std::optional<std::string> new_version;
  std::optional<std::string> blocker;  // why the service cannot move to the new release
  bool operator==(const ServicePreview&) const = default;
};

// Why no preview was made: the profile does not load, or the hub's login cannot be read (its
// services' settings would be previewed as if it had none).
struct PreviewError {
  std::variant<ProfileError, CredentialsUnreadable> value;
  std::string message() const;
};

// One preview per name, in order. Fails before anything is fetched or run when the profile does not
// load or the credentials cannot be read. `inspections` holds the caller's answers about images,
// when nothing was pulled, tagged or removed since it asked.
std::expected<std::vector<ServicePreview>, PreviewError> preview_update(const std::filesystem::path& folder,
                                                                        std::span<const std::string> names,
                                                                        std::span<const ImageMove> moves,
                                                                        ProgressCallback<UpdateEvent> progress,
                                                                        ImageInspections* inspections = nullptr);

// The key paths whose values differ between two configuration documents: "a.b" for a changed
// value, "a.b (new)" and "a.b (gone)" for keys on one side only.
std::vector<std::string> changed_keys(const records::YamlNode& current, const records::YamlNode& next);
void diff_yaml_keys(const records::YamlNode* old_value, const records::YamlNode* new_value, const std::string& path,
                    std::vector<std::string>& out);

// The migrations a plan job listed: after the "Planned operations" line, the lines that hold a "."
// and no space and do not begin with one.
std::vector<std::string> plan_lines(std::string_view text);

// Where a plan run finds the rendered configuration inside its container.
inline constexpr std::string_view kPlanConfigMountPath = "/workspace/config.yaml";

// What follows "run --rm --name {run}" in a plan run: the hub's network, the rendered configuration
// bind-mounted read-only (a source that is gone fails the run; it is never made again), the image and
// the plan job's command.
std::vector<std::string> plan_run_args(std::string_view network, std::string_view config_path, std::string_view image,
                                       std::span<const std::string> command);

// The scratch folder of the preview inside a deployment folder.
std::filesystem::path preview_scratch_folder(const std::filesystem::path& folder);

}  // namespace zimbrel::core
