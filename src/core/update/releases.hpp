#pragma once

// What the registries say of a hub's images: whether a newer major release is published, and
// whether the local image is still the one its tag names. Nothing here changes anything.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/docker.hpp"
#include "platform/http.hpp"
#include "records/hub_config.hpp"
#include "records/lock_json.hpp"

namespace zimbrel::core {

struct NewestRelease {
  std::string name;   // the caller's name, carried through
  std::string image;  // as the hub runs it
  // A newer image reference, nothing (no numeric tag, or none greater), or the registry's error.
  std::expected<std::optional<std::string>, std::string> outcome;
  friend bool operator==(const NewestRelease&, const NewestRelease&) = default;
};

// The verdict of the digest check, in its JSON order.
enum class ImageState : std::uint8_t { current, newer, missing, unknown };

// "current", "newer", "missing", "unknown".
std::string_view image_state_text(ImageState state);

struct UpdateCheckRow {
  std::string service;
  std::string image;
  ImageState state = ImageState::unknown;
  std::optional<std::string> remote_digest;
  std::optional<std::string> error;
  std::optional<std::string> major;
  friend bool operator==(const UpdateCheckRow&, const UpdateCheckRow&) = default;
};

// One (name, image) pair: a numeric tag is compared with the repository's numeric tags; any other
// tag is answered with nothing and no request.
NewestRelease newest_release_of_image(const std::pair<std::string, std::string>& pair,
                                      const platform::HttpClientOptions& options);

// All pairs asked at once, one task each; answers in the order of the pairs. A task that ends
// abnormally loses only its own record.
std::vector<NewestRelease> query_newest_releases(std::span<const std::pair<std::string, std::string>> pairs,
                                                 const platform::HttpClientOptions& options);
std::vector<NewestRelease> query_newest_releases(std::span<const std::pair<std::string, std::string>> pairs);

// The registry's digest of the image's tag against the local image's repository digests. The
// identity's `name` is the container's host; `inspected` says whether the image is present. A
// reference pinned by digest is compared with the pin and never reaches the registry.
UpdateCheckRow check_image_digest(const ImageIdentity& identity, const platform::HttpClientOptions& options);

// A "current" row whose service is pinned to the same image text with another digest becomes
// "newer": the local image matches the registry, but the hub follows another build of the tag.
void note_changed_digest(UpdateCheckRow& row, const std::map<std::string, records::Pin>& pins);

// The standard output of one engine query under the inspection deadline (in the deployment folder
// when one is given); nothing when it could not be run. The exit status is not looked at.
std::optional<std::string> engine_output(std::vector<std::string> args, const std::filesystem::path* folder);

// The hub's containers by host, as (host, image) pairs in list order, and the hosts whose image is
// present here without any registry digest (built on this machine: never pulled).
struct HubImages {
  std::map<std::string, std::string> images;
  std::vector<std::pair<std::string, std::string>> pairs;
  std::set<std::string> local_only;
};
HubImages inspect_hub_images(const records::HubConfig& config, ImageInspections* inspections = nullptr);

// The "org.opencontainers.image.version" label of the image that the service's existing
// container (running or stopped) runs, or nothing.
std::optional<std::string> running_version_label(const std::filesystem::path& folder, std::string_view service);

// The compose project's containers as three engine runs see them: the listing "compose ps --all
// --format {{.Service}}|{{.ID}}", one "inspect --format {{.Image}}" of every listed container and
// one "image inspect" of every image they run. A joint inspection that fails, or answers another
// number of entries, gives way to one run per id. Read once, it answers every service's running
// version and build for as long as no container is created, recreated or removed.
class ProjectContainers {
 public:
  static ProjectContainers read(const std::filesystem::path& folder);

  // Whether the listing of the containers ran and succeeded.
  bool listed() const { return listed_; }
  // What running_version_label answers for the service.
  std::optional<std::string> version_label(std::string_view service) const;
  // (service, image id) of every listed container whose inspection succeeded with a non-blank
  // answer; of several containers of one service, the last listed.
  std::map<std::string, std::string> builds() const;

 private:
  struct ImageAnswer {
    std::string text;  // the whole answer, trimmed
    bool succeeded = false;
  };
  std::filesystem::path folder_;
  bool listed_ = false;  // the listing ran and exited with success
  std::vector<std::pair<std::string, std::string>> containers_;  // (service, id), in the listing's order
  std::map<std::string, ImageAnswer> image_of_;                   // by container id
  std::map<std::string, std::optional<nlohmann::json>> images_;   // by image id; nothing when it failed
};

}  // namespace zimbrel::core
