/*
 * Works out, per named service, what moving it to a new image would bring, and changes only an
 * in-memory copy of the configuration. The control path is staged: load the profile, apply the
 * moves, pull images, read versions, collect contracts, then render each described service in a
 * container and compare the result with its present config file. A plan container on the running
 * service's network lists the migrations. The order matters, since every service's facts draw on
 * the versions and contracts of the whole hub. Once the profile and credentials are loaded,
 * failures become notes on a preview and do not end the run.
 */
#include "core/update/preview.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <map>
#include <utility>

#include "core/backup/data_store.hpp"
#include "core/bringup/hub_ownership.hpp"
#include "core/config/hub.hpp"
#include "core/contracts/collect.hpp"
#include "core/contracts/describe.hpp"
#include "core/contracts/image_run.hpp"
#include "core/contracts/render_configs.hpp"
#include "core/engine/compose.hpp"
#include "core/engine/docker.hpp"
#include "core/engine/engine.hpp"
#include "core/generate/contract_checks.hpp"
#include "core/generate/facts.hpp"
#include "core/generate/key_order.hpp"
#include "core/generate/lock_records.hpp"
#include "core/generate/shared.hpp"
#include "core/state/credentials.hpp"
#include "core/state/hub_mark.hpp"
#include "core/state/lock_file.hpp"
#include "core/state/overrides.hpp"
#include "core/state/list_helpers.hpp"
#include "core/state/profile.hpp"
#include "core/update/image_refs.hpp"
#include "core/update/releases.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/process_text.hpp"
#include "platform/runtime.hpp"

namespace zimbrel::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kVersionLabel = "org.opencontainers.image.version";

// Two plain or two quoted scalars are compared by their text alone, so plain 1 and 1.0 differ. For
// a mixed pair the type counts too: plain abc equals "abc", but plain true does not equal "true",
// since the plain one is no text.
bool same_scalar(const records::YamlNode& a, const records::YamlNode& b) {
  if (a.text != b.text) return false;
  if (a.is_plain() == b.is_plain()) return true;
  // A quoted text equals a plain one only when the plain one reads as a text too.
  const records::YamlNode& plain = a.is_plain() ? a : b;
  return records::resolve_plain(plain.text) == records::PlainType::String;
}

// Deep equality that takes order into account: sequences must match item by item, and mappings
// entry by entry in the order written. diff_yaml_keys pairs up the keys of two mappings itself, so
// this ordered comparison of mappings applies to those nested in sequences or used as keys.
bool same_value(const records::YamlNode& a, const records::YamlNode& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case records::YamlNode::Kind::Scalar: return same_scalar(a, b);
    case records::YamlNode::Kind::Sequence:
      return std::equal(a.items.begin(), a.items.end(), b.items.begin(), b.items.end(), same_value);
    case records::YamlNode::Kind::Mapping:
      return std::equal(a.entries.begin(), a.entries.end(), b.entries.begin(), b.entries.end(),
                        [](const records::YamlEntry& x, const records::YamlEntry& y) {
                          return same_value(x.key, y.key) && same_value(x.value, y.value);
                        });
  }
  return false;
}

// A key's text: a quoted scalar, or a plain one that reads as a text; "?" for any other key.
bool key_is_text(const records::YamlNode& key) {
  return key.is_scalar() && (!key.is_plain() || records::resolve_plain(key.text) == records::PlainType::String);
}
std::string key_text(const records::YamlNode& key) { return key_is_text(key) ? key.text : std::string("?"); }

// The value under a key (the last one, when the key is given more than once).
const records::YamlNode* value_of_key(const records::YamlNode& mapping, const records::YamlNode& key) {
  const records::YamlNode* found = nullptr;
  for (const auto& entry : mapping.entries) {
    if (same_value(entry.key, key)) found = &entry.value;
  }
  return found;
}

// Passes one line of the pull's output on as an update event; the number is 1 for the error stream
// and 0 for any other.
void send_line(ProgressCallback<UpdateEvent> progress, const ComposeOutputLine& line) {
  progress(update_event::Line{line.text, static_cast<std::uint8_t>(line.stream == platform::OutputStream::err)});
}

// The first line of "compose ps --status running -q <name>", trimmed; nothing when there is none;
// the error when the engine did not answer.
std::expected<std::optional<std::string>, std::string> running_container_id(const fs::path& folder,
                                                                            const std::string& name) {
  platform::Command query = engine_command(selected_engine());
  for (const char* arg : {"compose", "ps", "--status", "running", "-q"}) query.arg(arg);
  query.arg(name);
  in_deployment_folder(query, folder);
  auto listed = run_engine_bounded(std::move(query));
  // Two failures are kept apart: the engine could not be run to an answer, or it answered with a
  // failing exit status, whose text is then quoted.
  if (!listed) return std::unexpected(std::move(listed.error()));
  if (!listed->status.success())
    return std::unexpected(fmt::format("docker compose ps failed: {}", child_failure_text(*listed)));
  const std::string text = platform::utf8_lossy(listed->out);
  // When the output has no line break, `find` gives npos and `substr` takes the whole text. Empty
  // output gives an empty id, which means that no container is running.
  const std::string id(platform::trim_ascii(std::string_view(text).substr(0, text.find('\n'))));
  if (id.empty()) return std::nullopt;
  return id;
}

// Reads the names of the networks a container is attached to, one per line by the template. A
// failed inspection gives an empty list, which preview_described handles just like a service that
// is not running.
std::vector<std::string> container_networks(const std::string& id) {
  auto listed = engine_output(
      {"inspect", "--format", "{{range $name, $_ := .NetworkSettings.Networks}}{{$name}}\n{{end}}", id}, nullptr);
  if (!listed) return {};
  const std::string text = platform::utf8_lossy(*listed);
  const std::vector<std::string_view> lines = collect_nonempty_lines(text);
  return {lines.begin(), lines.end()};
}

// Pairs a contract with the image it came from, because the render run and the plan run both need
// the image again after all contracts have been gathered.
struct NewContract {
  std::string image;
  records::Description contract;
};

// Steps 3 to 11 of one described service's preview: blockers, the rendered configuration and the
// pending migrations.
void preview_described(const fs::path& folder, const records::HubConfig& config, const CoordinationTrust& trust,
                       const DescribedServices& contracts, const std::map<std::string, std::string>& versions,
                       const NewContract& described, ServicePreview& preview) {
  const records::Description& contract = described.contract;
  // Needs both versions: when the running one is unknown, no blocker is set here. For example, a
  // service running 1.2.0 is blocked by a release that asks for 1.4.0 or newer.
  if (contract.upgrade_from && preview.running_version &&
      !version_at_least(*preview.running_version, *contract.upgrade_from)) {
    preview.blocker = fmt::format(
        "it runs {}, and this release can only be moved to from {} or newer: it has to stop at a release in "
        "between first",
        *preview.running_version, *contract.upgrade_from);
  }
  // The first blocker found is kept. A blocker does not end the preview, so the changed keys and
  // migrations are still looked up.
  if (!preview.blocker) preview.blocker = unmet_version_requirements(contract, versions);

  const fs::path scratch = preview_scratch_folder(folder);
  const fs::path facts = scratch / fmt::format("{}.facts.yaml", preview.service);
  // Built from the configuration with the moves already applied and from the contracts of all
  // services, so the render sees the hub as it would be after the update.
  const std::string facts_text = render_document_yaml(build_service_facts(config, preview.service, trust, contracts));
  // The facts carry the service's passwords and keys; .zimbrel is not followed through a link.
  auto made = platform::create_private_folder(scratch.parent_path());
  // The parent comes first, and the inner folder is tried only when that worked; either failure
  // ends in the same note.
  if (made) made = platform::create_private_folder(scratch);
  if (!made) {
    preview.notes.push_back(fmt::format("its config could not be previewed: {}", made.error().message()));
    return;
  }
  // Has to be on disk before the render run, which is given this path.
  if (auto written = platform::write_file_atomic(facts, facts_text, platform::FileAccess::OwnerOnly); !written) {
    preview.notes.push_back(fmt::format("its config could not be previewed: {}", written.error().message()));
    return;
  }
  ImageRunLimits limits = render_run_limits();
  // The same limits and labels serve the plan run further down, so both containers are marked as
  // this hub's.
  limits.labels = hub_object_label_options(read_hub_mark(folder), folder);
  auto run = run_image_container(
      selected_engine(), image_run_name("preview", platform::system_random()),
      contract_render_args(described.image, contract.render, facts, override_file_path(folder, preview.service)),
      limits);
  if (!run) {
    preview.notes.push_back(
        fmt::format("its config could not be previewed: {}", image_run_failure_text(described.image, run.error())));
    return;
  }
  // A run ended by a signal has no exit code of its own, so the first argument tells whether the
  // code may be relied on.
  auto outcome = classify_describe_exit(!run->status.signaled, run->status.code, platform::utf8_lossy(run->out),
                                        platform::utf8_lossy(run->err));
  // Here the image answered but gave no configuration. What it said becomes the blocker, unless a
  // version check has already set one.
  if (auto* refused = std::get_if<DescribeOutcome::NothingDescribed>(&outcome.value)) {
    if (!preview.blocker) preview.blocker = refused->said;
    return;
  }
  if (auto* failed = std::get_if<DescribeOutcome::Failed>(&outcome.value)) {
    preview.notes.push_back(fmt::format("its config could not be previewed: {}", failed->said));
    return;
  }
  // The other outcomes have returned by now; `std::get` would throw if the value held anything but
  // Described.
  const std::string next_text = std::get<DescribeOutcome::Described>(outcome.value).output;
  // The comparison needs a present config file and two documents that parse. Otherwise
  // `changed_keys` stays empty and the preview goes on to the migrations.
  if (auto current_text = platform::read_file(folder / "configs" / fmt::format("{}.yaml", preview.service))) {
    auto current = records::parse_yaml(*current_text);
    auto next = records::parse_yaml(next_text);
    if (current && next) preview.changed_keys = changed_keys(*current, *next);
  }
  // The plan job reads the new configuration from this file through a bind mount, so it is written
  // out even though the text is already in memory.
  const fs::path rendered = scratch / fmt::format("{}.yaml", preview.service);
  if (auto written = platform::write_file_atomic(rendered, next_text, platform::FileAccess::OwnerOnly); !written) {
    preview.notes.push_back(fmt::format("its pending migrations could not be listed: {}", written.error().message()));
    return;
  }

  // The result has two layers: an error when the query failed, and an empty optional when the
  // service has no running container. Only the first is reported with its cause.
  const auto id = running_container_id(folder, preview.service);
  if (!id) {
    preview.notes.push_back(fmt::format("its pending migrations are not listed: {}", id.error()));
    return;
  }
  // No container, a failed inspection and a container without networks all end in the empty list,
  // and so in one note.
  const std::vector<std::string> networks = *id ? container_networks(**id) : std::vector<std::string>{};
  if (networks.empty()) {
    preview.notes.push_back(
        "its pending migrations are not listed: the hub is not running, and they are read off its database");
    return;
  }
  const auto plan = contract.jobs.find("plan");
  if (plan == contract.jobs.end()) {
    preview.notes.push_back("its pending migrations are not listed: this release offers no plan");
    return;
  }
  // Joins the first network of the running container, so that the plan job can reach the database
  // there. The list was checked above, so `front()` is valid. The mount source is given as a
  // canonical path.
  auto planned = run_image_container(
      selected_engine(), image_run_name("plan", platform::system_random()),
      plan_run_args(networks.front(), platform::canonical_path_text(rendered), described.image, plan->second.command),
      limits);
  if (!planned) {
    preview.notes.push_back(fmt::format("its pending migrations could not be listed: {}",
                                        image_run_failure_text(described.image, planned.error())));
  } else if (planned->status.signaled || planned->status.code != 0) {
    preview.notes.push_back(fmt::format("its pending migrations could not be listed: {}",
                                        last_twelve_lines(platform::utf8_lossy(planned->err))));
  } else {
    // Reached only after a normal exit with code 0, so the output of a failed plan is never read
    // as a list of migrations.
    preview.migrations = plan_lines(platform::utf8_lossy(planned->out));
  }
}

}  // namespace

// One folder serves all services of a deployment; the service name in each file name keeps their
// files apart.
fs::path preview_scratch_folder(const fs::path& folder) { return folder / ".zimbrel" / "preview"; }

// The order is fixed by the engine's command line: options go before the image, and whatever
// follows the image is handed to the container as its command.
std::vector<std::string> plan_run_args(std::string_view network, std::string_view config_path, std::string_view image,
                                       std::span<const std::string> command) {
  // A bind `--mount`, as the render runs have: a rendered file whose folder went fails the run, where
  // `-v` would have the engine make the old path again as folders of its own.
  std::vector<std::string> args = {
      "--network", std::string(network), "--mount",
      mount_option(StoreMount{StoreMount::Kind::Folder, std::string(config_path)}, kPlanConfigMountPath, true),
      std::string(image)};
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

// The variant has just two alternatives, so once the credentials case is ruled out, `std::get` on
// ProfileError cannot throw.
std::string PreviewError::message() const {
  if (const auto* unreadable = std::get_if<CredentialsUnreadable>(&value)) return unreadable->render_refusal();
  return std::get<ProfileError>(value).message();
}

// Goes over the previews several times on purpose. One service's facts and version checks look at
// the others, so all pulls, versions and contracts must be complete before the first service is
// rendered.
std::expected<std::vector<ServicePreview>, PreviewError> preview_update(const fs::path& folder,
                                                                        std::span<const std::string> names,
                                                                        std::span<const ImageMove> moves,
                                                                        ProgressCallback<UpdateEvent> progress,
                                                                        ImageInspections* inspections) {
  auto profile = load_profile(folder);
  if (!profile) return std::unexpected(PreviewError{std::move(profile.error())});
  auto read_trust = load_coordination_trust(folder);
  if (!read_trust) return std::unexpected(PreviewError{std::move(read_trust.error())});
  const CoordinationTrust trust = std::move(*read_trust);
  records::HubConfig& config = profile->config;
  // While layout steps are pending, the services below their catalogue release are previewed at
  // the catalogue's image. This only alters the loaded configuration; it is not saved here.
  if (!pending_layout_steps(folder, config).empty()) {
    for (const auto& [host, image] : services_below_catalogue_release(config)) set_container_image(config, host, image);
  }
  // Applied after the catalogue images, so a move that was asked for wins when both name the same
  // service.
  for (const auto& move : moves) set_container_image(config, move.service, move.to);

  // Runs after the moves, so the images looked up below are the new ones for the services that
  // move.
  const HubImages hub_images = inspect_hub_images(config, inspections);
  std::map<std::string, std::string> images = hub_images.images;
  const auto& pairs = hub_images.pairs;
  const auto& local_only = hub_images.local_only;

  std::vector<ServicePreview> previews;
  for (const auto& name : names) {
    ServicePreview preview;
    preview.service = name;
    // Companion containers are fetched together with their service, and a failure of theirs is
    // noted on the service's preview.
    std::vector<std::string> fetched{name};
    for (auto& companion : companion_containers(config, name)) fetched.push_back(std::move(companion));
    for (const auto& container : fetched) {
      const auto image = images.find(container);
      // A container without a known image, or one listed as local only, is not pulled and gets no
      // note.
      if (image == images.end() || local_only.contains(container)) continue;
      progress(update_event::Step{fmt::format("Fetching {}", container)});
      auto pulled = run_compose({"pull", image->second}, folder,
                                [&](const ComposeOutputLine& line) { send_line(progress, line); });
      // A failed pull does not stop the loop: the other containers are still tried, and the
      // service keeps its place in the result.
      if (!pulled) {
        preview.notes.push_back(fmt::format("`{}` could not be fetched, so nothing more is known: {}", container,
                                            last_twelve_lines(pulled.error())));
      }
    }
    // Read after the pull, so the label comes from the image just fetched.
    if (const auto image = images.find(name); image != images.end()) {
      preview.new_version = image_labels(image->second, std::string(kVersionLabel));
    }
    previews.push_back(std::move(preview));
  }

  // The running containers' versions, from one reading of the project's containers: fetching
  // images changes none of them.
  const ProjectContainers project = ProjectContainers::read(folder);
  for (auto& preview : previews) preview.running_version = project.version_label(preview.service);
  // The versions the hub would have after the update. If `a` moves from 1.0 to 2.0 while `b` stays
  // at 1.5, the map holds 2.0 and 1.5, and the requirements of either are checked against those.
  std::map<std::string, std::string> versions;
  for (const auto& [host, image] : pairs) {
    const auto previewed = std::find_if(previews.begin(), previews.end(),
                                        [&](const ServicePreview& p) { return p.service == host; });
    if (previewed != previews.end()) {
      // A moving service whose new version is unknown is left out of the map; its old version
      // would be misleading in a check of the new state.
      if (previewed->new_version) versions.insert_or_assign(host, *previewed->new_version);
      continue;
    }
    if (auto version = project.version_label(host)) versions.insert_or_assign(host, std::move(*version));
  }

  DescribeContext context = hub_describe_context(folder);
  // Captures `context` by reference, so the lambda must not outlive it. The single questions in
  // the loop below use the same context.
  const DescribeImages describe = [&context](std::span<const std::string> list) {
    return describe_images(list, {}, context);
  };
  // What cannot be learnt becomes a note on the services it leaves unpreviewed: without the hub's
  // contracts no service's facts can be rendered.
  auto collected = collect_service_contracts(folder, config, describe);
  if (!collected) {
    for (auto& preview : previews) {
      preview.notes.push_back(fmt::format("its config could not be previewed: {}", collected.error().message()));
    }
  }
  // Empty when the collection failed; the loop below then skips each preview, and the note added
  // above explains why.
  DescribedServices contracts = collected ? std::move(*collected) : DescribedServices{};
  std::map<std::string, NewContract> described;
  const auto enabled = enabled_service_names(config);
  for (auto& preview : previews) {
    const bool service = any_service_has_host(config, enabled, preview.service);
    const auto image = images.find(preview.service);
    if (!collected || !service || image == images.end()) continue;
    // Each previewed service is also asked by itself, so that a failure lands on that service
    // alone and its siblings are still previewed.
    auto asked = describe_image(image->second, context);
    if (!asked) {
      preview.notes.push_back(fmt::format("its config could not be previewed: {}", asked.error().message()));
      continue;
    }
    if (auto& contract = *asked) {
      // Copied into `contracts` first, because the next line moves the contract away.
      contracts.insert_or_assign(preview.service, *contract);
      described.emplace(preview.service, NewContract{image->second, std::move(*contract)});
    } else {
      // The new image describes nothing, so a contract collected for this host must not flow into
      // the facts of the others.
      contracts.erase(preview.service);
    }
  }

  // A separate loop, since `contracts` is final only now; rendering inside the loop above would
  // show early services an incomplete hub.
  for (auto& preview : previews) {
    if (const auto found = described.find(preview.service); found != described.end()) {
      preview_described(folder, config, trust, contracts, versions, found->second, preview);
      continue;
    }
    const bool service = any_service_has_host(config, enabled, preview.service);
    // Added only when no earlier note, such as a failed pull, already explains the missing
    // preview. A name that is not an enabled service gets no such note.
    if (service && preview.notes.empty()) {
      preview.notes.push_back(
          "its image does not describe itself, so its config stays the one generated for it and is not previewed");
    }
  }
  // A failed clean-up does not spoil the answer. The early returns of this function come before
  // anything is written to the scratch folder.
  std::error_code ignored;
  // Nothing is removed through a link in the place of .zimbrel.
  if (!fs::is_symlink(folder / ".zimbrel", ignored)) fs::remove_all(preview_scratch_folder(folder), ignored);
  return previews;
}

// Starts with an empty path, so top-level keys get no leading dot. From {a: {b: 1}} to {a: {b: 2,
// c: 3}} the result is "a.b" and "a.c (new)".
std::vector<std::string> changed_keys(const records::YamlNode& current, const records::YamlNode& next) {
  std::vector<std::string> out;
  diff_yaml_keys(&current, &next, "", out);
  return out;
}

// Walks both documents together, with a null pointer standing for a key that one side lacks. It
// descends only where both sides are mappings. A sequence is compared as a whole, so [1, 2]
// against [1, 3] under "ports" reports just "ports", and a mapping replaced by a scalar reports
// its own path.
void diff_yaml_keys(const records::YamlNode* old_value, const records::YamlNode* new_value, const std::string& path,
                    std::vector<std::string>& out) {
  if (old_value == nullptr && new_value == nullptr) return;
  if (old_value == nullptr) {
    out.push_back(fmt::format("{} (new)", path));
    return;
  }
  if (new_value == nullptr) {
    out.push_back(fmt::format("{} (gone)", path));
    return;
  }
  if (old_value->kind == records::YamlNode::Kind::Mapping && new_value->kind == records::YamlNode::Kind::Mapping) {
    // The keys of both, the old ones first, sorted as texts, each compared once.
    std::vector<const records::YamlNode*> keys;
    for (const auto& entry : old_value->entries) keys.push_back(&entry.key);
    for (const auto& entry : new_value->entries) keys.push_back(&entry.key);
    // The stable sort keeps the old document's key ahead of the new one's when their texts compare
    // equal.
    std::stable_sort(keys.begin(), keys.end(), [](const records::YamlNode* a, const records::YamlNode* b) {
      return yaml_key_text_order(*a, *b);
    });
    std::vector<const records::YamlNode*> compared;
    // Duplicates are searched for among all keys already compared, not just the neighbour, because
    // keys of equal text may still differ, as plain 1 and "1" do, and could stand between two
    // equal ones.
    for (const records::YamlNode* key : keys) {
      if (std::any_of(compared.begin(), compared.end(),
                      [&](const records::YamlNode* seen) { return same_value(*seen, *key); })) {
        continue;
      }
      compared.push_back(key);
      const std::string text = key_text(*key);
      const std::string child = path.empty() ? text : fmt::format("{}.{}", path, text);
      diff_yaml_keys(value_of_key(*old_value, *key), value_of_key(*new_value, *key), child, out);
    }
    return;
  }
  if (!same_value(*old_value, *new_value)) out.push_back(path);
}

std::vector<std::string> plan_lines(std::string_view text) { return collect_planned_operations_lines(text); }

}  // namespace zimbrel::core
