/*
 * Undoes an update in two stages: plan_rollback builds a record, and write_rollback carries it
 * out. The plan compares each container's present reference with a history entry of the lock,
 * trying the newest entry before the one below it. The record's `files` then picks the route:
 * without it the pins are rewritten and the hub is regenerated from its profile; with it a saved
 * generation is restored and the images are written into its profile and compose file. Both routes
 * end by freezing the changed services. An error stops a route where it is, and the steps already
 * written stay.
 */
#include "core/update/rollback.hpp"

#include <fmt/format.h>

#include <map>
#include <stdexcept>
#include <utility>

#include "core/config/hub.hpp"
#include "core/generate/compose_file.hpp"
#include "core/generate/driver.hpp"
#include "core/state/generations.hpp"
#include "core/state/lock_file.hpp"
#include "core/state/profile.hpp"
#include "core/update/apply.hpp"
#include "core/generate/freeze.hpp"
#include "records/yaml.hpp"

namespace zimbrel::core {

namespace fs = std::filesystem;

namespace {

RollbackError message_error(std::string text) { return RollbackError{RollbackError::Message{std::move(text)}}; }
RollbackError io_error(std::error_code error) { return RollbackError{RollbackError::Io{error}}; }

// Every container's present reference: an image without a digest whose pin is for that image and
// has one is named by that digest.
std::vector<std::pair<std::string, std::string>> present_references(const records::HubConfig& config,
                                                                    const Lock& lock) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& container : hub_container_images(config)) {
    std::string reference = container.image;
    // A reference that already names a digest is kept as it is, whatever the pin says.
    if (container.image.find('@') == std::string::npos) {
      const auto pin = lock.pins.find(container.host);
      // The image texts must agree, or the digest of a pin left from another tag would be joined
      // to this one. With agreement, "app:2" and a pin of sha256:aa give "app:2@sha256:aa".
      if (pin != lock.pins.end() && pin->second.image == container.image && pin->second.digest) {
        reference = container.image + "@" + *pin->second.digest;
      }
    }
    out.emplace_back(container.host, std::move(reference));
  }
  return out;
}

// A present container in neither list has no record in the entry or already runs what was
// recorded.
struct PlannedChanges {
  std::vector<RollbackChange> changes;
  std::vector<std::string> unrollable;
};

PlannedChanges changes_back_to(const Entry& earlier, const std::vector<std::pair<std::string, std::string>>& present) {
  PlannedChanges out;
  for (const auto& [host, reference] : present) {
    const auto recorded = earlier.services.find(host);
    // A container that the entry does not know has nothing to return to and is left alone.
    if (recorded == earlier.services.end()) continue;
    const Pin& pin = recorded->second;
    std::string to;
    // The target takes the same "image@digest" form as present_references produces, because the
    // two are compared as plain text below.
    if (pin.image.find('@') != std::string::npos) {
      to = pin.image;
    } else if (pin.digest) {
      to = pin.image + "@" + *pin.digest;
    } else {
      // A tag alone does not fix one build, so no change is planned for it. A recorded "app:1" is
      // reported when the hub runs "app:2" or "app:1@sha256:aa", and passed over when it runs
      // plain "app:1".
      if (pin.image != reference) out.unrollable.push_back(host);
      continue;
    }
    if (to != reference) out.changes.push_back(RollbackChange{host, reference, std::move(to)});
  }
  return out;
}

std::string joined(const std::vector<std::string>& names) { return fmt::format("{}", fmt::join(names, ", ")); }

// "app:1@sha256:aa" becomes "app:1" and "sha256:aa"; without an "@" the second part is empty,
// which write_with_pins stores as no digest.
std::pair<std::string, std::string> split_at_digest(const std::string& reference) {
  const auto at = reference.find('@');
  if (at == std::string::npos) return {reference, {}};
  return {reference.substr(0, at), reference.substr(at + 1)};
}

// Returns a pointer into the node, usable only while its entries stay in place, or null when the
// node is no mapping or lacks the key. Of duplicate keys the first is found.
records::YamlNode* mapping_value(records::YamlNode& node, std::string_view key) {
  if (node.kind != records::YamlNode::Kind::Mapping) return nullptr;
  for (auto& entry : node.entries) {
    if (entry.key.is_scalar() && entry.key.text == key) return &entry.value;
  }
  return nullptr;
}

void set_entry_image(records::YamlNode& services, const std::string& name, const std::string& image) {
  records::YamlNode* entry = mapping_value(services, name);
  // A service that the file does not have is skipped and not added, so callers may name one that
  // exists only in some layouts.
  if (entry == nullptr || entry->kind != records::YamlNode::Kind::Mapping) return;
  if (records::YamlNode* value = mapping_value(*entry, "image")) {
    *value = records::YamlNode::scalar(image);
  } else {
    entry->add("image", records::YamlNode::scalar(image));
  }
}

std::vector<std::string> changed_services(const RollbackRecord& record) {
  std::vector<std::string> out;
  for (const auto& change : record.changes) out.push_back(change.service);
  return out;
}

std::expected<void, RollbackError> freeze_changed(const fs::path& folder, const RollbackRecord& record) {
  const auto names = changed_services(record);
  if (auto frozen = freeze_services_in_lock(folder, names); !frozen) return std::unexpected(io_error(frozen.error()));
  return {};
}

std::expected<void, RollbackError> write_with_pins(const fs::path& folder, const RollbackRecord& record) {
  auto profile = load_profile(folder);
  if (!profile) return std::unexpected(message_error(profile.error().message()));
  // The regeneration below refuses a hub whose files are outdated or whose update did not finish:
  // asked first, so that nothing is written for a rollback that cannot be completed.
  if (auto refusal = outdated_files_refusal(folder, profile->config)) return std::unexpected(message_error(*refusal));

  std::map<std::string, std::string> images;
  for (const auto& container : hub_container_images(profile->config)) images.emplace(container.host, container.image);
  Lock lock = read_lock(folder);
  // Collects only the images whose text in the profile must change; digests travel through the
  // lock.
  ImageChanges profile_changes;
  for (const auto& change : record.changes) {
    auto [image, digest] = split_at_digest(change.to);
    // Replaces the whole pin, and an empty digest becomes nullopt so that no pin holds an empty
    // digest text.
    lock.pins[change.service] = Pin{image, digest.empty() ? std::nullopt : std::optional<std::string>(digest)};
    const auto present = images.find(change.service);
    // Going from "app:2" with one digest to "app:2" with another changes the pin alone, while
    // going to "app:1" changes the profile too. A profile image that contains a digest also
    // differs here, and is replaced by the text without it.
    if (present == images.end() || present->second != image) profile_changes.emplace_back(change.service, image);
  }
  // Written before the regeneration, which is handed only the folder and the image changes: the
  // new digests are then in the lock on disk.
  if (auto written = write_lock(folder, lock); !written) return std::unexpected(io_error(written.error()));
  if (auto files = regenerate_from_profile(folder, profile_changes); !files) {
    return std::unexpected(message_error(files.error().message()));
  }
  // Comes after write_lock, since a freeze made between reading and writing the lock would be
  // overwritten by the copy held here.
  return freeze_changed(folder, record);
}

// Requires `record.files` to be set, as it is dereferenced at once; write_rollback takes this
// route only then.
std::expected<void, RollbackError> write_with_files(const fs::path& folder, const RollbackRecord& record) {
  if (auto restored = restore_generation(folder, *record.files); !restored) {
    return std::unexpected(io_error(restored.error().code));
  }
  // Loaded after the restore, so that the edits below apply to the profile that was put back and
  // not to the updated one.
  auto profile = load_profile(folder);
  if (!profile) return std::unexpected(message_error(profile.error().message()));
  // The files from before the update are back: the layout steps it was moving through are to do again.
  if (auto cleared = clear_steps_pending_again(folder, profile->config); !cleared) {
    return std::unexpected(io_error(cleared.error()));
  }
  // The full reference goes into the profile here, digest included, unlike in write_with_pins,
  // where the digest goes into the pin.
  for (const auto& change : record.changes) set_container_image(profile->config, change.service, change.to);

  auto text = read_compose_text(folder);
  if (!text) return std::unexpected(message_error(hub_files_error_message(text.error())));
  auto document = records::parse_yaml(*text);
  if (!document) return std::unexpected(message_error(document.error().text()));
  // A compose file without a "services" mapping gets no image edits, and the remaining steps still
  // run.
  if (records::YamlNode* services = mapping_value(*document, "services");
      services != nullptr && services->kind == records::YamlNode::Kind::Mapping) {
    const records::ServiceBlock* tarrow = find_hub_service(profile->config, "tarrow");
    for (const auto& change : record.changes) {
      set_entry_image(*services, change.service, change.to);
      // Older layouts ran the reaper beside the task service, on the task service's image.
      if (tarrow != nullptr && tarrow->host == change.service) {
        // For host "tarrow" this is "tarrow-reaper"; set_entry_image does nothing where that
        // service does not exist.
        set_entry_image(*services, change.service + "-reaper", change.to);
      }
    }
  }
  // Serialized before the profile is saved, so a failure here leaves the restored profile and
  // compose text without the image edits.
  auto written_text = records::write_yaml(*document);
  if (!written_text) throw std::logic_error("a compose file always serializes");
  if (auto saved = save_profile(folder, *profile); !saved) return std::unexpected(message_error(saved.error().message()));
  if (auto installed = write_compose_text(folder, *written_text); !installed) {
    return std::unexpected(message_error(hub_files_error_message(installed.error())));
  }
  return freeze_changed(folder, record);
}

}  // namespace

std::expected<RollbackRecord, RollbackError> plan_rollback(const fs::path& folder) {
  auto profile = load_profile(folder);
  if (!profile) return std::unexpected(message_error(profile.error().message()));
  const records::HubConfig& config = profile->config;
  const Lock lock = read_lock(folder);
  // Two entries are the minimum, which also keeps the `size() - 2` below within the history.
  if (lock.history.size() < 2) return std::unexpected(RollbackError{RollbackError::NoRecord{}});

  const auto present = present_references(config, lock);
  // An update that stopped after it replaced something left the hub off its newest entry: that
  // entry is then the state to go back to. Otherwise the newest entry is the present state.
  const Entry* earlier = &lock.history.back();
  // With a history of "app:1" then "app:2", each with a digest, a hub on "app:2" matches the
  // newest entry and the plan falls back to "app:1". A hub that a stopped update left on "app:3"
  // differs from the newest entry and goes back to "app:2".
  PlannedChanges planned = changes_back_to(*earlier, present);
  // Only `changes` decides. Containers that are merely unrollable against the newest entry do not
  // stop the search, and their list is replaced by that of the older entry.
  if (planned.changes.empty()) {
    earlier = &lock.history[lock.history.size() - 2];
    planned = changes_back_to(*earlier, present);
  }
  if (planned.changes.empty()) return std::unexpected(RollbackError{RollbackError::NothingToRollBack{}});

  RollbackRecord record;
  record.recorded_at = earlier->at;
  record.reason = earlier->reason;
  record.changes = std::move(planned.changes);
  record.unrollable = std::move(planned.unrollable);
  record.backup = earlier->backup;
  if (earlier->files) {
    // Saved files are used only when their record can be read and differs from the layout detected
    // now. Otherwise `files` stays empty and the rollback goes through the pins.
    const auto saved = read_generation_record(folder, *earlier->files, config);
    if (saved && *saved != detect_hub_layout(folder, lock.layout, config)) record.files = earlier->files;
  }

  record.warnings.push_back(
      "this puts the images back; it does not put the database back. Migrations run when a service starts and are "
      "one-way, so the older code will be talking to the newer schema \u2014 restore the backup taken before the "
      "update if that is not enough");
  if (!record.unrollable.empty()) {
    // Selects singular or plural wording, as in "it is left as it is" against "they are left as
    // they are".
    const bool one = record.unrollable.size() == 1;
    record.warnings.push_back(fmt::format("no earlier image was recorded for {} \u2014 {} left as {} {}",
                                          joined(record.unrollable), one ? "it is" : "they are", one ? "it" : "they",
                                          one ? "is" : "are"));
  }
  record.warnings.push_back(
      "what is put back is frozen, or the next update would move it forward again: `zimbrel unfreeze`, then "
      "`zimbrel update`, when it should move on");
  if (record.files) {
    record.warnings.push_back(
        "the update being undone rewrote this hub's files for the newer releases; the files it kept from before "
        "are put back with the images");
  }
  return record;
}

std::expected<void, RollbackError> write_rollback(const fs::path& folder, const RollbackRecord& record) {
  return record.files ? write_with_files(folder, record) : write_with_pins(folder, record);
}

nlohmann::ordered_json write_rollback_record_json(const RollbackRecord& record) {
  // ordered_json keeps insertion order, so the order of the assignments in this function is the
  // order of the keys in the output.
  nlohmann::ordered_json changes = nlohmann::ordered_json::array();
  for (const auto& change : record.changes) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["service"] = change.service;
    item["from"] = change.from;
    item["to"] = change.to;
    changes.push_back(std::move(item));
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["recorded_at"] = record.recorded_at;
  out["reason"] = record.reason;
  out["changes"] = std::move(changes);
  out["unrollable"] = record.unrollable;
  out["warnings"] = record.warnings;
  // An absent value is written as null, so the key is present in either case; `backup` below
  // follows the same rule.
  out["files"] = record.files ? nlohmann::ordered_json(*record.files) : nlohmann::ordered_json(nullptr);
  out["backup"] = record.backup ? nlohmann::ordered_json(*record.backup) : nlohmann::ordered_json(nullptr);
  return out;
}

}  // namespace zimbrel::core
