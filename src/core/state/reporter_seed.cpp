/*
 * Keeps copies of a hub's config and credentials files in a seed folder under `.zimbrel` while the
 * config has its reporter enabled, and removes that folder otherwise. Each file's text comes from
 * the caller's replacement, else from the hub folder. The overload without a config loads the
 * profile and hands over to the other one, which checks for links before it removes or writes
 * anything.
 */
#include "core/state/reporter_seed.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "core/state/file_access.hpp"
#include "core/state/profile.hpp"
#include "platform/file_bytes.hpp"
#include "platform/files.hpp"

namespace zimbrel::core {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSeeded[] = {"hub_config.yaml", "hub_credentials.json"};

// A dangling link counts as present, since the link itself is looked at. A failure such as denied
// access also answers false, so the read that follows reports the error and the seed copy is not
// dropped.
bool missing(const fs::path& path) {
  std::error_code ec;
  return !fs::exists(fs::symlink_status(path, ec)) && (!ec || ec == std::errc::no_such_file_or_directory);
}

}  // namespace

fs::path reporter_seed_folder(const fs::path& folder) { return folder / ".zimbrel" / kReporterSeedName; }

std::expected<void, std::error_code> refresh_reporter_seed(const fs::path& folder, const records::HubConfig& config,
                                                           std::span<const SeedReplacement> replacements) {
  const fs::path seed = reporter_seed_folder(folder);
  std::error_code ec;
  // The hub's own folder is never followed through a link, also not to remove what is in it.
  if (fs::is_symlink(folder / ".zimbrel", ec) || fs::is_symlink(seed, ec))
    return std::unexpected(make_error_code(platform::StoredFileErrc::linked));
  if (!config.reporter || !config.reporter->enabled) {
    fs::remove_all(seed, ec);
    if (ec) return std::unexpected(ec);
    return {};
  }
  // The seed lives in a deployment folder that is there: it never makes one.
  if (!fs::is_directory(folder, ec))
    return std::unexpected(ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory));
  if (auto made = platform::create_private_folder(folder / ".zimbrel"); !made) return made;
  if (auto made = platform::create_mounted_folder(seed); !made) return made;
  for (const char* name : kSeeded) {
    // A replacement wins over the file on disk: an entry for hub_credentials.json without text
    // removes the seed's copy even while the hub folder still has that file.
    const auto replaced = std::ranges::find(replacements, std::string_view(name), &SeedReplacement::name);
    std::optional<std::string> text;
    if (replaced != replacements.end()) {
      if (replaced->text) text.emplace(*replaced->text);
    } else if (const fs::path original = folder / name; !missing(original)) {
      auto read = platform::read_file(original, kProfileFileLimit);
      if (!read) return std::unexpected(read.error());
      text = std::move(*read);
    }
    // Removing a copy that is not there is no error.
    if (!text) {
      fs::remove(seed / name, ec);
      if (ec) return std::unexpected(ec);
      continue;
    }
    if (auto written = platform::write_file_atomic(seed / name, *text, platform::FileAccess::Mounted); !written)
      return written;
  }
  return {};
}

std::expected<void, std::error_code> refresh_reporter_seed(const fs::path& folder,
                                                           std::span<const SeedReplacement> replacements) {
  // A profile that does not load counts as success and leaves the seed untouched.
  auto profile = load_profile(folder);
  if (!profile) return {};
  return refresh_reporter_seed(folder, profile->config, replacements);
}

}  // namespace zimbrel::core
