/*
 * Brings a hub's deployment up with compose, after checks that can refuse the start and
 * preparations that write its files. start_deployment leads: it checks networks and the Postgres
 * major, pins images, renders service configurations, prepares databases, runs compose, and then
 * restarts services whose configuration changed under them. EngineFacts carries the engine's
 * answers between these steps and has to be told whenever images or containers may have changed.
 * The compose file is read back as a YAML tree where services or networks must be known. Problems
 * that need not stop the start become notices in the outcome.
 */
#include "core/bringup/bringup.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "core/bringup/bringup_database.hpp"
#include "core/generate/compose_file.hpp"
#include "core/config/hub.hpp"
#include "core/bringup/config_snapshots.hpp"
#include "core/bringup/catalogue_jobs.hpp"
#include "core/contracts/describe.hpp"
#include "core/contracts/render_configs.hpp"
#include "core/state/credentials.hpp"
#include "core/state/file_access.hpp"
#include "core/state/hub_mark.hpp"
#include "core/bringup/db_major.hpp"
#include "core/engine/docker.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/engine_facts.hpp"
#include "core/engine/engine_limits.hpp"
#include "core/generate/shared.hpp"
#include "core/state/list_helpers.hpp"
#include "core/state/lock_file.hpp"
#include "core/bringup/mesh_repair.hpp"
#include "core/state/pins.hpp"
#include "core/state/profile.hpp"
#include "core/state/registry.hpp"
#include "core/state/reporter_seed.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/process_text.hpp"
#include "platform/runtime.hpp"
#include "records/yaml.hpp"

namespace zimbrel::core {

namespace {

constexpr std::string_view kComposeFile = "docker-compose.yaml";

// A quoted scalar is text whatever it spells: "5" in quotes passes, a plain 5 or true does not.
bool is_text(const records::YamlNode& node) {
  if (!node.is_scalar()) return false;
  return !node.is_plain() || records::resolve_plain(node.text) == records::PlainType::String;
}

// A quoted "true" is a string in YAML and does not count, nor do other spellings of a boolean.
bool is_true(const records::YamlNode& node) {
  return node.is_plain() && records::resolve_plain(node.text) == records::PlainType::Bool &&
         (node.text == "true" || node.text == "True" || node.text == "TRUE");
}

// Answers null for a node that is no mapping, so a network entry with an empty body can be asked
// for `external` without a check first. The first entry with the key wins.
const records::YamlNode* mapping_value(const records::YamlNode& mapping, std::string_view key) {
  if (mapping.kind != records::YamlNode::Kind::Mapping) return nullptr;
  for (const auto& entry : mapping.entries) {
    if (entry.key.is_scalar() && entry.key.text == key) return &entry.value;
  }
  return nullptr;
}

// A file that is missing and one that does not parse look the same to the callers, who then skip
// their own check and leave the file to compose.
std::optional<records::YamlNode> read_compose_tree(const std::filesystem::path& folder) {
  auto text = platform::read_file(folder / kComposeFile);
  if (!text) return std::nullopt;
  auto tree = records::parse_yaml(*text);
  if (!tree) return std::nullopt;
  return std::move(*tree);
}

// An inspection that could not be run counts as a missing network too.
bool network_exists(const std::filesystem::path& folder, const std::string& name) {
  auto output = run_engine_bounded(engine_in_folder(folder, {"network", "inspect", name}));
  return output && output->status.success();
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) {
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

// The services `up` names when the health reporter's image cannot be had, with its notice.
struct ReporterFallback {
  // Empty means that `up` is given no names and so starts the whole compose file.
  std::vector<std::string> services;
  std::optional<std::string> notice;
};

// Tries to have the reporter's image before `up` does, since one image that cannot be pulled would
// otherwise fail the start of the whole hub. An empty answer stands for the normal start: the
// reporter is off, its image is there or was pulled, or the compose file cannot be listed.
ReporterFallback reporter_fallback(const std::filesystem::path& folder, EngineFacts& facts) {
  auto profile = load_profile(folder);
  if (!profile || !profile->config.reporter || !profile->config.reporter->enabled) return {};
  const auto& reporter = *profile->config.reporter;
  const std::pair<std::string, std::string> pair{reporter.host, reporter.image};
  if (facts.images(std::span(&pair, 1)).front().inspected) return {};
  const bool pulled = run_engine_quiet(folder, {"pull"}, reporter.image);
  // Said before the result is looked at, so that later questions do not rest on the answer from
  // before the pull.
  facts.images_changed();
  if (pulled) return {};
  auto tree = read_compose_tree(folder);
  if (!tree) return {};
  const auto* services = mapping_value(*tree, "services");
  if (services == nullptr || services->kind != records::YamlNode::Kind::Mapping) return {};
  ReporterFallback fallback;
  for (const auto& entry : services->entries) {
    // Compose has no need of a flag to leave one service out: naming all the others does it.
    if (!is_text(entry.key) || entry.key.text == reporter.host) continue;
    fallback.services.push_back(entry.key.text);
  }
  // With the reporter as the only service, an empty list would make `up` start it after all, and
  // the notice would be untrue.
  if (fallback.services.empty()) return {};
  fallback.notice = fmt::format(
      "Starting without the health reporter: its image {} is not on this machine and could not be pulled. The hub "
      "runs, but its coordination server will show it as offline until the image is available.",
      reporter.image);
  return fallback;
}

}  // namespace

// The flag is put right behind "-d", ahead of the service names. Arguments ending in "up -d" with
// services a and b become "up -d --remove-orphans a b"; without a "-d" the flag goes to the end.
ComposeArgs bring_up_args(const std::vector<std::string>& services, bool remove_orphans) {
  ComposeArgs args = compose_up_args();
  args.insert(args.end(), services.begin(), services.end());
  if (remove_orphans) {
    auto flag = std::find(args.begin(), args.end(), "-d");
    args.insert(flag == args.end() ? args.end() : flag + 1, "--remove-orphans");
  }
  return args;
}

// Compose does not create external networks, so a missing one is reported here with the hub to
// start first, before anything is written. The first missing network decides the text.
std::optional<std::string> check_external_networks(const std::filesystem::path& folder) {
  auto tree = read_compose_tree(folder);
  if (!tree) return std::nullopt;
  const auto* networks = mapping_value(*tree, "networks");
  if (networks == nullptr || networks->kind != records::YamlNode::Kind::Mapping) return std::nullopt;
  for (const auto& entry : networks->entries) {
    const auto* external = mapping_value(entry.value, "external");
    if (external == nullptr || !is_true(*external)) continue;
    std::string name;
    // An explicit `name` is what the engine knows the network by; the key is only the file's own
    // label. For a key `upstream` with `name: hub_net`, `hub_net` is inspected.
    if (const auto* named = mapping_value(entry.value, "name"); named != nullptr && is_text(*named)) {
      name = named->text;
    } else if (is_text(entry.key)) {
      name = entry.key.text;
    } else {
      return std::nullopt;
    }
    if (network_exists(folder, name)) continue;
    // The registry only decides the wording: the start is refused whether or not the network's hub
    // is known.
    if (auto hub = find_hub_by_network(read_registry_records(), name)) {
      return fmt::format("this is attached to the hub {}, whose network `{}` does not exist until {} is started — "
                         "start {} first",
                         hub->name, name, hub->name, hub->name);
    }
    return fmt::format("this joins the network `{}`, which does not exist — start the hub it belongs to first, or "
                       "detach from it",
                       name);
  }
  return std::nullopt;
}

// Asks ahead what the start will need, the containers and the images side by side, so that later
// steps find the answers in the facts. It reports nothing itself.
void ask_start_facts(EngineFacts& facts, const records::HubConfig& config) {
  const auto pinned = container_image_map(config, read_lock(facts.folder()).pins);
  std::vector<std::string> references;
  for (const auto& container : hub_container_images(config)) {
    // A pinned container is asked about under its pinned reference, the others under the image of
    // the configuration.
    const auto found = pinned.find(container.host);
    references.push_back(found != pinned.end() ? found->second : container.image);
  }
  // The database container is asked beside the images: the major check reads both.
  auto listing = platform::spawn([&facts, &config] {
    if (!facts.containers()) return false;
    ask_database_container(facts, config);
    return true;
  });
  // The task above holds references to `facts` and `config`, so its result must be waited for
  // before this function returns.
  facts.ask_images(references);
  (void)listing.get();
}

// Writes down the exact builds of images that have no pin yet, first in the compose file and then
// in the lock. Each failure on the way gives up the pinning and not the start; the caller gets the
// notices gathered so far.
std::vector<std::string> pin_images_at_start(const std::filesystem::path& folder, const records::HubConfig& config,
                                             ProgressCallback<StartEvent> progress, EngineFacts* facts) {
  std::optional<EngineFacts> own;
  if (facts == nullptr) facts = &own.emplace(folder);
  Lock lock = read_lock(folder);
  std::vector<std::pair<std::string, std::string>> pairs;
  for (auto& container : container_images_to_pin(config, lock.pins)) {
    pairs.emplace_back(std::move(container.host), std::move(container.image));
  }
  if (pairs.empty()) return {};

  const std::vector<ImageIdentity> identities = facts->images(pairs);
  // The images the engine could not be asked about, one line for each reason.
  std::vector<std::pair<std::string, std::vector<std::string>>> unasked;
  for (const auto& identity : identities) {
    if (!identity.inspect_error) continue;
    // Images that failed for the same reason share a line: two with one error text give "The build
    // of a, b could not be written down", not two notices.
    auto same = std::find_if(unasked.begin(), unasked.end(), [&](const auto& u) { return u.first == *identity.inspect_error; });
    if (same == unasked.end()) same = unasked.insert(unasked.end(), {*identity.inspect_error, {}});
    same->second.push_back(identity.image);
  }
  std::vector<std::string> notices;
  for (const auto& [why, images] : unasked) {
    report_start_notice(progress, notices,
                        fmt::format("The build of {} could not be written down: {}", joined(images), why));
  }
  auto pulls = image_pull_tasks(identities, folder, start_output_lines(progress));
  if (!pulls.empty()) {
    (void)run_compose_all(std::move(pulls));
    // The identities above were read before the pulls; without this call the question below could
    // be answered from them, and freshly pulled images would stay unpinned.
    facts->images_changed();
  }

  const PinMap pins = pin_images(pairs, [facts](std::span<const std::pair<std::string, std::string>> asked) {
    return facts->images(asked);
  });
  if (pins.empty()) return notices;
  const std::filesystem::path compose = folder / kComposeFile;
  auto old_text = platform::read_file(compose);
  if (!old_text) return notices;
  const std::string new_text = pin_compose_images(*old_text, pinned_references_by_image(pins));
  // Returning here leaves the lock untouched, so it never records pins that the compose file
  // failed to take.
  if (new_text != *old_text && !write_deployment_file(folder, kComposeFile, new_text)) return notices;

  // The recorded hash follows the rewrite only if it matched the text before it. A compose file
  // that already differed from its record goes on differing, so the pinning does not hide an
  // earlier edit.
  if (auto recorded = lock.files.find(std::string(kComposeFile));
      recorded != lock.files.end() && recorded->second == sha256_hex(*old_text)) {
    recorded->second = sha256_hex(new_text);
  }
  merge_pins(lock, pins);
  (void)write_lock(folder, lock);

  std::vector<std::string> hosts;
  for (const auto& [host, pin] : pins) hosts.push_back(host);
  report_start_progress(
      progress,
      fmt::format("Wrote down the build of {}: this hub runs exactly these until it is updated.", joined(hosts)));
  return notices;
}

// The order matters: refusals come before the first write, the list of running services and the
// snapshot of configurations before rendering, and restarts after `up`. Without a profile that
// loads, only the network check and `up` take place.
std::expected<StartOutcome, StartError> start_deployment(const std::filesystem::path& folder,
                                                         ProgressCallback<StartEvent> progress, bool remove_orphans,
                                                         std::stop_token stop, EngineFacts* facts) {
  std::optional<EngineFacts> own;
  if (facts == nullptr) facts = &own.emplace(folder);
  StartOutcome outcome;
  DescribeContext context = hub_describe_context(folder);
  context.stop = stop;
  // Holds `context` by reference, so it can be used only within this function.
  const DescribeImages describe = [&context](std::span<const std::string> images) {
    return describe_images(images, {}, context);
  };
  std::optional<records::HubConfig> hub;
  if (auto profile = load_profile(folder)) hub = std::move(profile->config);
  // The services' settings carry the hub's login: one that cannot be read starts nothing on
  // settings made as if there were none.
  CoordinationTrust trust;
  if (hub) {
    auto read = load_coordination_trust(folder);
    if (!read) return std::unexpected(StartError::refused(read.error().render_refusal()));
    trust = std::move(*read);
  }

  if (auto refusal = check_external_networks(folder)) return std::unexpected(StartError::refused(std::move(*refusal)));

  if (hub) {
    ask_start_facts(*facts, *hub);
    // A known mismatch refuses the start before compose can run another major on the existing
    // data; a major that could not be determined only gives a notice.
    auto major = check_postgres_major(folder, *hub, "db", database_image(folder, *hub), facts);
    if (auto* mismatch = std::get_if<PgMajorCheck::Mismatch>(&major.value)) {
      return std::unexpected(StartError::refused(std::move(mismatch->text)));
    }
    if (auto* unverified = std::get_if<PgMajorCheck::Unverified>(&major.value)) {
      report_start_notice(progress, outcome.notices, std::move(unverified->text));
    }
    if (auto written = ensure_mesh_env(folder, *hub); !written) {
      return std::unexpected(StartError::compose(fmt::format("could not write {}: {}", "mesh.env", written.error().message())));
    }
    if (auto seeded = refresh_reporter_seed(folder, *hub); !seeded) {
      return std::unexpected(StartError::compose(
          fmt::format("could not write {}: {}", platform::utf8_lossy(reporter_seed_folder(folder).native()), seeded.error().message())));
    }
    if (hub->mesh && hub->mesh->enabled) {
      auto repaired = repair_mesh_sidecar(folder, *hub, progress, outcome.notices, outcome.mesh_recreated);
      // Comes before the error check, as a repair that failed may already have touched the
      // container.
      facts->containers_changed();
      if (!repaired) return std::unexpected(std::move(repaired.error()));
    }
  }

  // What ran before decides what a hub restarts afterwards. Unknown, every service whose
  // configuration changes is restarted: one that did not run before is started by then, and a
  // restart of it does no harm.
  std::optional<std::vector<std::string>> running_before;
  if (hub) {
    if (auto listing = facts->containers(); !listing) {
      report_start_notice(progress, outcome.notices,
                          fmt::format("Which services ran before the start is not known ({}): each whose "
                                      "configuration was written again is restarted",
                                      listing.error()));
    } else {
      running_before = facts->running_services();
    }
  }
  // Compared with a second listing after `up`; taken any later, the files rendered below would not
  // show as changed.
  const ConfigSnapshot configs_before = list_config_files(folder);

  // When the generated files are outdated, pinning, rendering and database preparation are
  // skipped, and the hub starts on the files it has.
  if (hub && !outdated_files_refusal(folder, *hub)) {
    for (auto& notice : pin_images_at_start(folder, *hub, progress, facts)) outcome.notices.push_back(std::move(notice));
    auto rendered = render_service_configs(folder, *hub, trust, describe, stop);
    if (!rendered) return std::unexpected(StartError::refused(rendered.error().message()));
    if (auto prepared = prepare_service_databases(folder, *hub, progress, facts); !prepared) {
      return std::unexpected(std::move(prepared.error()));
    }
  }

  ReporterFallback fallback = reporter_fallback(folder, *facts);
  const ComposeArgs up = bring_up_args(fallback.services, remove_orphans);
  if (fallback.notice) {
    report_start_notice(progress, outcome.notices, std::move(*fallback.notice));
  }
  auto started = run_compose(up, folder, start_output_lines(progress));
  // From here on the containers, and the images compose fetched, are not those asked about before.
  facts->containers_changed();
  facts->images_changed();
  if (!started) return std::unexpected(StartError::compose(compose_failure_text(up, started.error())));
  outcome.output = std::move(*started);

  if (hub) {
    const auto changed = merged_sorted_service_names(configs_before, list_config_files(folder));
    std::vector<std::string> restart;
    for (auto& host : hosts_to_restart_for_files(folder, *hub, changed, {})) {
      // A service that did not run before was started by `up` with the new files already in place.
      // If the configurations of a and b changed and only a was running, only a is restarted.
      if (running_before && std::find(running_before->begin(), running_before->end(), host) == running_before->end())
        continue;
      // Compose fails the whole restart over a service it does not know, so hosts outside the file
      // are dropped.
      if (!compose_file_has_service(folder, host)) continue;
      restart.push_back(std::move(host));
    }
    if (!restart.empty()) {
      report_start_progress(progress,
                            fmt::format("Restarting {} to read the configuration written for it…", joined(restart)));
      ComposeArgs args{"compose", "restart"};
      args.insert(args.end(), restart.begin(), restart.end());
      if (auto restarted = run_compose(args, folder, start_output_lines(progress)); !restarted) {
        return std::unexpected(StartError::compose(compose_failure_text(args, restarted.error())));
      }
    }
    (void)rerun_catalogue_jobs(folder, *hub, describe, progress);
    // The restart and the jobs changed the containers again, and facts lent by the caller live on
    // after this function.
    facts->containers_changed();
  }
  return outcome;
}

}  // namespace zimbrel::core
