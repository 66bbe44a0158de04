/*
 * Loads a hub's profile from its deployment folder and saves it back. A load moves from raw text
 * to the envelope and only then to the whole document, so a file of another kind or version gets
 * its own error before its body is parsed. A save writes the derived reporter seed first and the
 * profile second, and puts the seed back in step when the second write fails. Failures come back
 * as ProfileError values.
 */
#include "core/state/profile.hpp"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/config/hub_rules.hpp"
#include "core/state/reporter_seed.hpp"
#include "platform/files.hpp"
#include "platform/process_text.hpp"
#include "platform/text_file.hpp"
#include "records/json_reader.hpp"
#include "core/state/file_access.hpp"

namespace zimbrel::core {

namespace fs = std::filesystem;

namespace {

std::unexpected<ProfileError> io(std::error_code error) { return std::unexpected(ProfileError{ProfileError::Io{error}}); }

// The path as text, characters that are not valid UTF-8 replaced.
fs::path display_path(const fs::path& path) { return fs::path(records::valid_utf8(path.string())); }

// The reason becomes the text of the error chain, and ProfileError::message() prints it after the
// path.
ProfileError malformed(const fs::path& file, std::string reason) {
  return ProfileError{ProfileError::Malformed{display_path(file), platform::ErrorChain(std::move(reason))}};
}

ProfileError malformed(const fs::path& file, const records::YamlError& error) { return malformed(file, error.text()); }

}  // namespace

bool has_hub_profile(const fs::path& folder) {
  std::error_code ec;
  // symlink_status does not follow a link, so a link whose target is gone still counts as a
  // profile.
  const auto status = fs::symlink_status(folder / kProfileFileName, ec);
  return !ec && fs::exists(status);
}

records::Profile new_hub_profile(records::HubConfig config) {
  return records::Profile{ProfileError::kReadsVersion, "hub", "docker", std::move(config)};
}

std::expected<records::Profile, ProfileError> load_profile(const fs::path& folder) {
  const fs::path file = folder / kProfileFileName;
  auto text = platform::read_text_file(file, kProfileFileLimit);
  if (!text) {
    // These three faults lie in the file itself and are reported with its path. What remains, such
    // as a missing file, goes out as Io with the system's code.
    if (text.error().not_utf8()) return std::unexpected(malformed(file, "its bytes are not UTF-8 text"));
    if (text.error().not_regular()) return std::unexpected(malformed(file, "it is not a regular file"));
    if (text.error().too_large()) {
      return std::unexpected(malformed(
          file, fmt::format("it is larger than {}, more than a profile ever holds", platform::byte_size_text(kProfileFileLimit))));
    }
    return io(text.error().error);
  }
  if (platform::trim_ascii(*text).empty()) return std::unexpected(malformed(file, "the file is empty"));

  auto envelope = records::read_envelope(*text);
  if (!envelope) return std::unexpected(malformed(file, envelope.error()));
  // A file that names no kind passes here, and its version decides next.
  if (envelope->kind && *envelope->kind != "hub")
    return std::unexpected(ProfileError{ProfileError::WrongKind{display_path(file), *envelope->kind}});
  // An absent version compares unequal as well. A file with version 1.0 is reported as "version
  // 1.0", one without the field as "unversioned".
  if (envelope->version != ProfileError::kReadsVersion) {
    std::string found = envelope->version ? "version " + *envelope->version : "unversioned";
    return std::unexpected(ProfileError{ProfileError::Earlier{display_path(folder), std::move(found)}});
  }

  auto profile = records::read_profile(
      *text, [](records::ServiceName name) { return service_block_defaults(name.text(), false); });
  if (!profile) return std::unexpected(malformed(file, profile.error()));
  return std::move(*profile);
}

std::expected<void, ProfileError> save_profile(const fs::path& folder, const records::Profile& profile) {
  // Throws when the writer fails, which it never should: a profile always serializes.
  const std::string text = records::write_profile_text(profile);
  // The seed copy first: it is derived, and one that cannot be written leaves the profile as it was.
  const SeedReplacement incoming[] = {{kProfileFileName, text}};
  // Checked ahead of both writes, so a refusal here leaves the seed and the profile untouched.
  if (auto there = require_deployment_folder(folder); !there) return io(there.error());
  // The new text is handed over because the disk still holds the old profile at this point.
  if (auto seeded = refresh_reporter_seed(folder, profile.config, incoming); !seeded) return io(seeded.error());
  if (auto written = platform::write_file_atomic(folder / kProfileFileName, text, platform::FileAccess::OwnerOnly);
      !written) {
    // The seed follows the profile still on disk again, as far as it can.
    (void)refresh_reporter_seed(folder);
    return io(written.error());
  }
  return {};
}

}  // namespace zimbrel::core
