/*
 * Applies an edit to a service's overrides and keeps it only if the hub's service configurations
 * still render. The order matters: the earlier text and the presence of the folder are noted
 * before the edit, because the undo after a failed render depends on both. After an undo the
 * configurations are rendered a second time, and the caller gets the error of the first render.
 */
#include "core/contracts/config_change.hpp"

#include <optional>

#include <fmt/format.h>

#include "core/state/lock_file.hpp"
#include "core/state/profile.hpp"
#include "platform/files.hpp"
#include "core/state/file_access.hpp"

namespace zimbrel::core {

namespace fs = std::filesystem;

namespace {

// The using-declaration brings the call operators of all the lambdas into one overload set;
// without it, a call through std::visit would be ambiguous between the bases.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

std::string ConfigChangeError::message() const {
  return std::visit(
      Overloaded{
          [](const Edit& e) { return e.error.message(); },
          [](const Profile& e) { return e.error.message(); },
          [](const Refused& e) {
            return fmt::format("`{}` does not read that, so nothing was kept. It said:\n{}", e.service, e.said);
          },
          [](const Render& e) { return fmt::format("nothing was kept: {}", e.error.message()); },
          [](const Restore& e) {
            return fmt::format("the change was refused, and {} could not be put back as it was: {}", e.path.string(),
                               e.error.message());
          },
      },
      value);
}

std::expected<ConfigChangeOutcome, ConfigChangeError> apply_config_change(const fs::path& folder,
                                                                          std::string_view service,
                                                                          const OverrideEdit& edit,
                                                                          const ServiceConfigRenderer& render) {
  const fs::path path = override_file_path(folder, service);
  // A file that cannot be read is refused as it is: it is neither edited nor put back.
  auto read = read_overrides(folder, service);
  if (!read) return std::unexpected(ConfigChangeError{ConfigChangeError::Edit{std::move(read.error())}});
  auto text = read_overrides_text(folder, service);
  if (!text) return std::unexpected(ConfigChangeError{ConfigChangeError::Edit{std::move(text.error())}});
  // No value means that there was no overrides file, which the undo restores by deleting the file;
  // an empty string is a file that existed and is written back empty.
  const std::optional<std::string>& before = *text;
  std::error_code looked;
  // symlink_status looks at the entry itself, so a link counts as a present folder even when its
  // target is missing.
  const bool had_folder = fs::exists(fs::symlink_status(path.parent_path(), looked)) && !looked;

  auto changed = edit(folder, service);
  if (!changed) return std::unexpected(ConfigChangeError{ConfigChangeError::Edit{std::move(changed.error())}});
  // Nothing was changed, so there is nothing to render or undo.
  if (!*changed) return ConfigChangeOutcome::unchanged;

  auto profile = load_profile(folder);
  if (!profile) return std::unexpected(ConfigChangeError{ConfigChangeError::Profile{std::move(profile.error())}});
  // The edit stays in the overrides file here, but no service configuration is rendered from it
  // yet.
  if (outdated_files_refusal(folder, profile->config)) return ConfigChangeOutcome::kept_for_update;

  auto rendered = render(folder, profile->config);
  if (rendered) return ConfigChangeOutcome::written;

  // Put the overrides back, then render once more so the files match them again.
  if (!before) {
    std::error_code ignored;
    fs::remove(path, ignored);
    // The folder the edit made goes with it; fs::remove leaves a folder that holds anything else.
    if (!had_folder) fs::remove(path.parent_path(), ignored);
  } else if (auto written = require_deployment_folder(folder); !written) {
    // `written` stays in scope for the next branch, which assigns it the result of the write and
    // tests that. A successful write enters neither body and goes on to the second render.
    return std::unexpected(ConfigChangeError{ConfigChangeError::Restore{path, written.error()}});
  } else if (written = platform::write_file_atomic(path, *before); !written) {
    return std::unexpected(ConfigChangeError{ConfigChangeError::Restore{path, written.error()}});
  }
  (void)render(folder, profile->config);

  // `rendered` still holds the first render's error, since the second result is dropped. A refusal
  // by the image is reported apart from other render errors so that its own words can be shown.
  if (const auto* refused = std::get_if<RenderError::Refused>(&rendered.error().value))
    return std::unexpected(ConfigChangeError{ConfigChangeError::Refused{refused->service, refused->said}});
  return std::unexpected(ConfigChangeError{ConfigChangeError::Render{std::move(rendered.error())}});
}

}  // namespace zimbrel::core
