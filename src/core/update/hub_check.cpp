/*
 * Collects what is known about the images of a hub, locally and at the registries, and reports it
 * without changing the hub. The check loads the profile, has the engine inspect each container's
 * image, compares digests with the registry in parallel tasks, then adds what the lock's pins and
 * the published releases say to the finished rows. Failures up to the inspection end the check,
 * while later ones only leave a row out or a field empty. A separate path proposes newer tags for
 * containers that are not the hub's own, and the rows can be written as JSON.
 */
#include "core/update/hub_check.hpp"

#include <algorithm>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/config/catalogue.hpp"
#include "core/config/hub.hpp"
#include "core/state/lock_file.hpp"
#include "core/state/profile.hpp"
#include "core/update/image_refs.hpp"
#include "core/update/registry_client.hpp"
#include "platform/runtime.hpp"

namespace zimbrel::core {

namespace {

// The reference cut before its digest and then before its last ":"; nothing without a ":" there.
std::optional<std::string_view> repository_of(std::string_view image) {
  // Without an "@", `find` gives npos and `substr` keeps the whole text. The digest has to go
  // first, since its own ":" would otherwise be the last one: "reg/app:2@sha256:ab" becomes
  // "reg/app:2" and then "reg/app".
  image = image.substr(0, image.find('@'));
  const auto colon = image.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return image.substr(0, colon);
}

// (host, image) of each enabled service whose image is the catalogue's published repository.
std::vector<std::pair<std::string, std::string>> catalogue_repository_services(const records::HubConfig& config) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& name : enabled_service_names(config)) {
    const auto& block = hub_service_by_name(config, name);
    const auto catalogue = catalogue_default_image(name);
    if (!block.image || !catalogue) continue;
    const auto configured = repository_of(*block.image);
    const auto published = repository_of(*catalogue);
    // Tags are left out of the comparison, so "reg/app:1" matches a catalogue image "reg/app:3",
    // while a service moved to another repository is dropped. The pair carries the host because
    // the release answers are matched to rows by that name.
    if (configured && published && *configured == *published) out.emplace_back(block.host, *block.image);
  }
  return out;
}

}  // namespace

std::string UpdateCheckError::message() const {
  if (const auto* e = std::get_if<Profile>(&value)) return e->error.message();
  // With two alternatives, whatever is not `Profile` must be `Inspection`. A third alternative
  // would make this `std::get` throw, here and in `causes()`.
  const auto& e = std::get<Inspection>(value);
  return "docker could not say whether it has the image `" + e.image + "`";
}

std::vector<std::string> UpdateCheckError::causes() const {
  if (const auto* e = std::get_if<Profile>(&value)) return e->error.causes();
  return {std::get<Inspection>(value).message};
}

std::expected<std::vector<UpdateCheckRow>, UpdateCheckError> check_hub_images(
    const std::filesystem::path& folder, const platform::HttpClientOptions& options, ImageInspections* inspections) {
  auto profile = load_profile(folder);
  if (!profile) return std::unexpected(UpdateCheckError{UpdateCheckError::Profile{std::move(profile.error())}});
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& container : hub_container_images(profile->config)) pairs.emplace_back(container.host, container.image);
  const std::vector<ImageIdentity> identities =
      inspections != nullptr ? inspections->inspect(pairs) : inspect_images_at_once(pairs);
  // An image the engine could not be asked about is not missing: nothing is known of it.
  for (const auto& identity : identities) {
    // Checked before any registry task starts, so a failed inspection costs no network queries.
    // The first failing image in container order is the one reported.
    if (identity.inspect_error)
      return std::unexpected(UpdateCheckError{UpdateCheckError::Inspection{identity.image, *identity.inspect_error}});
  }

  std::vector<platform::Task<UpdateCheckRow>> tasks;
  tasks.reserve(identities.size());
  for (const auto& identity : identities) {
    // Each task captures its own copy of the identity and the options, so it does not depend on
    // the loop variable or the caller's reference.
    tasks.push_back(platform::spawn([identity, options] { return check_image_digest(identity, options); }));
  }
  std::vector<UpdateCheckRow> rows;
  rows.reserve(tasks.size());
  // Results are taken in the order the tasks were spawned, not the order they finish, which keeps
  // the rows in container order. A dropped row shifts those after it, so later steps must find
  // rows by service and not by index.
  for (auto& task : tasks) {
    try {
      rows.push_back(task.get());
    } catch (...) {
      // A task that ended abnormally loses only its own row.
    }
  }

  const Lock lock = read_lock(folder);
  for (auto& row : rows) note_changed_digest(row, lock.pins);

  // The rows are already complete here, so a profile that no longer loads costs only the `major`
  // values and is not an error.
  auto again = load_profile(folder);
  if (!again) return rows;
  const auto candidates = catalogue_repository_services(again->config);
  for (const auto& answer : query_newest_releases(candidates, options)) {
    // The outcome has two layers, and both must hold a value before `**` may read it. Otherwise
    // `major` stays unset for that service.
    if (!answer.outcome || !*answer.outcome) continue;
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const UpdateCheckRow& r) { return r.service == answer.name; });
    if (row != rows.end()) row->major = **answer.outcome;
  }
  return rows;
}

std::vector<ImageMove> infrastructure_moves(const records::HubConfig& config, const platform::HttpClientOptions& options) {
  std::vector<ImageMove> out;
  for (const auto& container : hub_container_images(config)) {
    if (!names_no_hub_container(config, container.host)) continue;
    // `bare` is a view into `container.image` and lives only for this iteration. With the digest
    // cut off, the proposed image names a tag alone, while the move's old side keeps the full
    // reference.
    const std::string_view bare = std::string_view(container.image).substr(0, container.image.find('@'));
    const auto colon = bare.rfind(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view repository = bare.substr(0, colon);
    const std::string_view tag = bare.substr(colon + 1);
    // A ":" before a "/" belongs to a registry port: the reference names no tag.
    if (tag.find('/') != std::string_view::npos) continue;
    auto tags = fetch_repository_tags(bare, options);
    if (!tags) continue;
    if (auto newest = newest_matching_tag(tag, *tags)) {
      out.push_back(ImageMove{container.host, container.image, std::string(repository) + ":" + *newest});
    }
  }
  return out;
}

nlohmann::ordered_json write_update_check_json(std::span<const UpdateCheckRow> rows) {
  // An absent value becomes an explicit null, so each object has the same six keys. `ordered_json`
  // keeps them in the order they are assigned below.
  const auto optional_text = [](const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& row : rows) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["service"] = row.service;
    item["image"] = row.image;
    item["state"] = std::string(image_state_text(row.state));
    item["remote_digest"] = optional_text(row.remote_digest);
    item["error"] = optional_text(row.error);
    item["major"] = optional_text(row.major);
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace zimbrel::core
