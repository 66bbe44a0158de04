/*
 * Answers questions about a hub's images from the local container engine and from the registries.
 * A release check goes from a (name, image) pair through its tag to the repository's tag list; a
 * digest check goes from an inspected identity to the tag's remote digest, and note_changed_digest
 * then compares a current row with the pins. ProjectContainers::read chains container ids, image
 * ids and image documents into maps that its const queries look up later. Failures are kept as
 * data: an empty optional, an error text in a row or an absent map entry.
 */
#include "core/update/releases.hpp"

#include <algorithm>
#include <future>

#include "core/config/hub.hpp"
#include "core/engine/engine.hpp"
#include "core/generate/compose_file.hpp"
#include "core/state/list_helpers.hpp"
#include "core/update/image_refs.hpp"
#include "core/update/registry_client.hpp"
#include "platform/process_text.hpp"
#include "platform/runtime.hpp"

namespace zimbrel::core {

std::optional<std::string> engine_output(std::vector<std::string> args, const std::filesystem::path* folder) {
  platform::Command command = engine_command(selected_engine());
  for (auto& arg : args) command.arg(std::move(arg));
  // Compose queries need the folder to find their project; an inspect by id passes null and runs
  // without one.
  if (folder != nullptr) in_deployment_folder(command, *folder);
  auto output = run_with_deadline(std::move(command), inspect_deadline());
  if (!output) return std::nullopt;
  return std::move(output->out);
}

HubImages inspect_hub_images(const records::HubConfig& config, ImageInspections* inspections) {
  HubImages out;
  for (const auto& container : hub_container_images(config)) {
    // A host that occurs twice keeps its first image in the map, while `pairs` below keeps both
    // entries.
    out.images.emplace(container.host, container.image);
    out.pairs.emplace_back(container.host, container.image);
  }
  for (const auto& identity : inspections != nullptr ? inspections->inspect(out.pairs) : inspect_images_at_once(out.pairs)) {
    // `inspected` is tested first so that an absent image, which has no digests to show either, is
    // not taken for one built here.
    if (identity.inspected && identity.repo_digests.empty()) out.local_only.insert(identity.name);
  }
  return out;
}

std::string_view image_state_text(ImageState state) {
  switch (state) {
    case ImageState::current: return "current";
    case ImageState::newer: return "newer";
    case ImageState::missing: return "missing";
    case ImageState::unknown: return "unknown";
  }
  // Reached only by a value outside the four enumerators, such as one made by a cast. The switch
  // has no default, so a compiler that checks enum switches can point out an enumerator without a
  // case.
  return "unknown";
}

// For "app:16@sha256:ab" the digest is cut, the last colon splits off "16", and a newest greater
// tag of "17" gives "app:17". The result carries no digest, whatever the input had.
NewestRelease newest_release_of_image(const std::pair<std::string, std::string>& pair,
                                      const platform::HttpClientOptions& options) {
  // The outcome starts as a success that holds nothing, so each early return below means "no newer
  // release" and not an error.
  NewestRelease out{pair.first, pair.second, std::optional<std::string>{}};
  std::string_view reference = pair.second;
  // The digest has a colon of its own, which the rfind below would take for the start of the tag.
  if (const auto at = reference.find('@'); at != std::string_view::npos) reference = reference.substr(0, at);
  const auto colon = reference.rfind(':');
  // A reference that ends in a colon has an empty tag and is answered like one without a tag.
  if (colon == std::string_view::npos || colon + 1 == reference.size()) return out;
  const std::string_view current = reference.substr(colon + 1);
  if (!numeric_tag_value(current)) return out;

  auto tags = fetch_repository_tags(reference, options);
  if (!tags) {
    out.outcome = std::unexpected(std::move(tags.error()));
    return out;
  }
  if (auto newer = newest_numeric_tag_above(current, *tags))
    out.outcome = std::string(reference.substr(0, colon)) + ":" + *newer;
  return out;
}

std::vector<NewestRelease> query_newest_releases(std::span<const std::pair<std::string, std::string>> pairs,
                                                 const platform::HttpClientOptions& options) {
  std::vector<platform::Task<NewestRelease>> tasks;
  tasks.reserve(pairs.size());
  // Pair and options are captured by copy, so a task does not depend on the caller's span or on
  // the loop variable.
  for (const auto& pair : pairs) tasks.push_back(platform::spawn([pair, options] {
    return newest_release_of_image(pair, options);
  }));
  std::vector<NewestRelease> answers;
  answers.reserve(tasks.size());
  // Collecting in task order keeps the order of the pairs whichever task ends first. A lost record
  // shortens the result: if the second of three fails, the third answer sits at index 1, so match
  // answers by name and not by index.
  for (auto& task : tasks) {
    try {
      answers.push_back(task.get());
    } catch (...) {
      // A task that failed loses its own record only.
    }
  }
  return answers;
}

std::vector<NewestRelease> query_newest_releases(std::span<const std::pair<std::string, std::string>> pairs) {
  return query_newest_releases(pairs, registry_http_options());
}

UpdateCheckRow check_image_digest(const ImageIdentity& identity, const platform::HttpClientOptions& options) {
  UpdateCheckRow row;
  row.service = identity.name;
  row.image = identity.image;
  if (!identity.inspected) {
    row.state = ImageState::missing;
    return row;
  }
  // One matching entry is enough, because an image can carry digests from several repositories.
  const auto matches = [&](const std::string& digest) {
    return std::any_of(identity.repo_digests.begin(), identity.repo_digests.end(),
                       [&](const std::string& entry) { return digest_of_repo_digest(entry) == digest; });
  };
  // For a pinned reference "newer" means that the local image is not the pinned one, and the pin
  // itself is reported as the remote digest.
  if (auto pinned = digest_part(identity.image)) {
    row.state = matches(*pinned) ? ImageState::current : ImageState::newer;
    row.remote_digest = std::move(*pinned);
    return row;
  }
  auto remote = fetch_manifest_digest(identity.image, options);
  if (!remote) {
    row.state = ImageState::unknown;
    row.error = std::move(remote.error());
    return row;
  }
  // Tested after the request, so a locally built image still gets the registry's digest in its
  // row, and a registry error takes precedence over this text.
  if (identity.repo_digests.empty()) {
    row.state = ImageState::unknown;
    row.error = "local image carries no registry digest";
  } else {
    row.state = matches(*remote) ? ImageState::current : ImageState::newer;
  }
  // The digest is moved out only here, since the comparison above still reads it.
  row.remote_digest = std::move(*remote);
  return row;
}

void note_changed_digest(UpdateCheckRow& row, const std::map<std::string, records::Pin>& pins) {
  if (row.state != ImageState::current || !row.remote_digest) return;
  const auto pin = pins.find(row.service);
  // A pin for another image text says nothing about this tag. With the same text, a pin of
  // sha256:aa against a remote sha256:bb turns the row to "newer".
  if (pin == pins.end() || pin->second.image != row.image) return;
  if (pin->second.digest && *pin->second.digest != *row.remote_digest) row.state = ImageState::newer;
}

std::optional<std::string> running_version_label(const std::filesystem::path& folder, std::string_view service) {
  auto listed = engine_output({"compose", "ps", "--all", "-q", std::string(service)}, &folder);
  if (!listed) return std::nullopt;
  const std::string text = platform::utf8_lossy(*listed);
  // Only the first listed container counts. Without a newline find returns npos and substr takes
  // the whole text.
  const std::string_view first = std::string_view(text).substr(0, text.find('\n'));
  const std::string id(platform::trim_ascii(first));
  // Ends the lookup for a service without a container, and for a failed query with blank output,
  // as engine_output does not report the exit status.
  if (id.empty()) return std::nullopt;

  auto inspected = engine_output({"inspect", "--format", "{{.Image}}", id}, nullptr);
  if (!inspected) return std::nullopt;
  const std::string image_id(platform::trim_ascii(platform::utf8_lossy(*inspected)));
  if (image_id.empty()) return std::nullopt;
  return image_labels(image_id, "org.opencontainers.image.version");
}

ProjectContainers ProjectContainers::read(const std::filesystem::path& folder) {
  ProjectContainers out;
  out.folder_ = folder;
  platform::Command listing = engine_command(selected_engine());
  for (const char* arg : {"compose", "ps", "--all", "--format", "{{.Service}}|{{.ID}}"}) listing.arg(arg);
  in_deployment_folder(listing, folder);
  auto listed = run_with_deadline(std::move(listing), inspect_deadline());
  // `listed_` stays false here, which sends version_label to its query per service.
  if (!listed) return out;
  out.listed_ = listed->status.success();
  std::vector<std::string> ids;
  for (const std::string_view line : collect_engine_text_entries(platform::utf8_lossy(listed->out))) {
    const auto bar = line.find('|');
    if (bar == std::string_view::npos) continue;
    std::string id(platform::trim_ascii(line.substr(bar + 1)));
    out.containers_.emplace_back(std::string(platform::trim_ascii(line.substr(0, bar))), id);
    // Ids are made unique because the joint answer is matched by count and position below;
    // `containers_` keeps every row, repeated or blank ids included.
    if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
  }
  if (ids.empty()) return out;

  // Every container at once; one line per id, in their order.
  platform::Command joint = engine_command(selected_engine());
  for (const char* arg : {"inspect", "--format", "{{.Image}}"}) joint.arg(arg);
  for (const auto& id : ids) joint.arg(id);
  auto inspected = run_with_deadline(std::move(joint), inspect_deadline());
  std::vector<std::string> lines;
  if (inspected && inspected->status.success()) lines = collect_engine_text_entries(platform::utf8_lossy(inspected->out));
  // Only equal counts let line i belong to id i; with three ids and two lines nothing tells which
  // one is absent.
  if (lines.size() == ids.size()) {
    for (std::size_t i = 0; i < ids.size(); ++i)
      out.image_of_.emplace(ids[i], ImageAnswer{std::string(platform::trim_ascii(lines[i])), true});
  } else {
    // A container gone in the meantime fails the joint run; one run per container tells which.
    std::vector<platform::Task<std::optional<ImageAnswer>>> runs;
    runs.reserve(ids.size());
    for (const auto& id : ids) {
      runs.push_back(platform::spawn([id]() -> std::optional<ImageAnswer> {
        platform::Command one = engine_command(selected_engine());
        for (const char* arg : {"inspect", "--format", "{{.Image}}"}) one.arg(arg);
        one.arg(id);
        auto answer = run_with_deadline(std::move(one), inspect_deadline());
        // A run that gave no result leaves the id out of the map. One that ran but failed is
        // stored with its text and `succeeded` false: builds() skips it, while version_label looks
        // only at the text.
        if (!answer) return std::nullopt;
        return ImageAnswer{std::string(platform::trim_ascii(platform::utf8_lossy(answer->out))), answer->status.success()};
      }));
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (auto answer = runs[i].get()) out.image_of_.emplace(ids[i], std::move(*answer));
    }
  }

  std::vector<std::string> images;
  for (const auto& [id, answer] : out.image_of_) {
    if (!answer.text.empty()) images.push_back(answer.text);
  }
  out.images_ = image_documents_at_once(images);
  return out;
}

std::optional<std::string> ProjectContainers::version_label(std::string_view service) const {
  // Without the listing, the service is asked about on its own. A service that the compose file
  // does not declare has no version: compose refuses to list it.
  if (!listed_) return running_version_label(folder_, service);
  if (!compose_file_has_service(folder_, service)) return std::nullopt;
  // Takes the first listed container, as running_version_label does. If its id is blank, later
  // containers of the service are not tried.
  const auto first = std::find_if(containers_.begin(), containers_.end(),
                                  [&](const auto& container) { return container.first == service; });
  if (first == containers_.end() || first->second.empty()) return std::nullopt;
  const auto image = image_of_.find(first->second);
  if (image == image_of_.end() || image->second.text.empty()) return std::nullopt;
  const auto document = images_.find(image->second.text);
  // An absent key and an entry without a document both end here; the latter is an image whose
  // inspection failed.
  if (document == images_.end() || !document->second) return std::nullopt;
  return label_from_inspect(*document->second, "org.opencontainers.image.version");
}

std::map<std::string, std::string> ProjectContainers::builds() const {
  std::map<std::string, std::string> out;
  for (const auto& [service, id] : containers_) {
    const auto image = image_of_.find(id);
    // Skipped containers do not erase an earlier answer: if a service's second container failed
    // inspection, the first one's image stays.
    if (image == image_of_.end() || !image->second.succeeded || image->second.text.empty()) continue;
    out.insert_or_assign(service, image->second.text);
  }
  return out;
}

}  // namespace zimbrel::core
