/*
 * Reports what a deployment is and how it is doing, either as tables for a reader or as one JSON
 * document. run_status resolves the target and picks one of three printers, each of which gathers
 * facts first and then hands them to functions that build rows, lines or JSON. Failures are
 * treated by weight: an unreadable hub summary ends the command before any table or document, a
 * failed mesh query becomes a warning, and an unreachable container engine is shown in the output
 * and still returned as an error afterwards.
 */
#include "cli/status_cmd.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "cli/handlers.hpp"
#include "cli/restore_warning.hpp"
#include "core/state/deployment_kind.hpp"
#include "core/engine/docker.hpp"
#include "core/generate/freeze.hpp"
#include "core/create/plugin_engine.hpp"
#include "core/bringup/hub_ownership.hpp"
#include "core/bringup/summary.hpp"
#include "platform/process_text.hpp"
#include "records/registry_file.hpp"

namespace zimbrel::cli {

namespace fs = std::filesystem;

namespace {

// A std::string and not a plain literal, so that expressions such as "none " + kDash concatenate
// instead of adding two character pointers.
const std::string kDash = "\u2014";

// The separator goes in only once the result holds text, so empty strings at the front leave no
// trace: {"", "a"} gives "a", while {"a", "", "b"} with ", " gives "a, , b".
std::string joined(std::span<const std::string> texts, std::string_view separator) {
  std::string out;
  for (const std::string& text : texts) {
    if (!out.empty()) out += separator;
    out += text;
  }
  return out;
}

// There is no default case, which lets the compiler warn when a new state is left out; none falls
// through to the last return.
std::string_view run_state_words(core::RunState state) {
  switch (state) {
    case core::RunState::running:
      return "Running";
    case core::RunState::partial:
      return "Partly running";
    case core::RunState::stopped:
      return "Stopped";
    case core::RunState::none:
      break;
  }
  return "No containers";
}

// A single tag takes precedence over the list. Without it, tags 1.0 and 1.1 read "mixed — 1.0,
// 1.1", and an empty list means nothing is pinned.
std::string channel_text(const core::ChannelSummary& channel) {
  if (channel.tag) return *channel.tag;
  if (!channel.tags.empty()) return "mixed " + kDash + " " + joined(channel.tags, ", ");
  return "not pinned";
}

// Matches the reporter's configured host against the containers' service names. An empty span
// gives "once started", and that is also what arrives here when the engine could not be listed,
// because print_hub_overview then leaves the containers empty.
std::string reporter_text(const records::HubConfig& config, std::span<const core::ContainerRecord> containers) {
  if (!config.reporter || !config.reporter->enabled) return "none " + kDash + " authorize the hub to report its health";
  const auto found = std::find_if(containers.begin(), containers.end(), [&](const core::ContainerRecord& c) {
    return c.service && *c.service == config.reporter->host;
  });
  if (found == containers.end() || !found->state) return "reports health once started";
  return "reports health " + kDash + " container " + *found->state;
}

// Needs a non-empty map, since earliest would otherwise stay at its UINT64_MAX starting value;
// hub_overview_rows checks this first. Names come in the map's key order and share one time, the
// oldest: services frozen at 200 and 100 are both shown as since 100.
std::string frozen_text(const std::map<std::string, records::Frozen>& frozen) {
  std::vector<std::string> names;
  std::uint64_t earliest = UINT64_MAX;
  for (const auto& [name, record] : frozen) {
    names.push_back(name);
    earliest = std::min(earliest, record.at);
  }
  return fmt::format("{} since {} {} `zimbrel unfreeze` releases", joined(names, ", "),
                     core::format_utc_timestamp(earliest), kDash);
}

// Keys in ascending order at every level: a generic value keeps its object keys sorted.
nlohmann::json sorted(const nlohmann::ordered_json& value) { return nlohmann::json(value); }

// The folder as text, with bytes that are not UTF-8 replaced.
std::string folder_text(const fs::path& folder) { return platform::utf8_lossy(folder.native()); }

// The command's error when the engine could not say which containers there are.
std::expected<void, ErrorChain> engine_answered(const ContainerListing& listing) {
  // Callers return this after printing, so the user sees everything that could be learned and the
  // command still fails. The listing's own error is kept as the cause.
  if (listing) return {};
  return std::unexpected(ErrorChain(std::string(kContainersUnknownText), {listing.error()}));
}

// The sidecar's answer; a query that was stopped is said on standard error and gives no status.
std::optional<core::MeshStatus> mesh_answer_or_warn(const fs::path& folder, std::string_view sidecar) {
  // An error stops here as a warning, so it never changes the command's result.
  auto answer = core::mesh_status(folder, sidecar);
  if (!answer) {
    print_warn_line(answer.error().message());
    return std::nullopt;
  }
  return std::move(*answer);
}

// Used for the JSON document; a hub whose mesh is missing or disabled is not queried at all.
std::optional<core::MeshStatus> hub_mesh_answer(const fs::path& folder, const records::HubConfig& config) {
  if (!config.mesh || !config.mesh->enabled) return std::nullopt;
  return mesh_answer_or_warn(folder, config.mesh->host);
}

}  // namespace

std::vector<std::string> host_port_texts(std::span<const records::AdvertisedHost> hosts, std::uint16_t port) {
  std::vector<std::string> out;
  out.reserve(hosts.size());
  for (const records::AdvertisedHost& host : hosts) out.push_back(fmt::format("{}:{}", host.host, port));
  return out;
}

// Never returns an empty list: the "nothing yet" line stands in when there are no advertised hosts
// and no enabled mesh. The JSON document's "advertised" value uses these same lines, so rewording
// them changes that output too.
std::vector<std::string> hub_address_lines(const core::HubStatus& status) {
  std::vector<std::string> lines = host_port_texts(status.advertised_hosts, status.advertised_port);
  const records::HubConfig& config = status.profile.config;
  if (config.mesh && config.mesh->enabled) {
    lines.emplace_back("the mesh node (filled in by the coordination server)");
    if (config.mesh->mesh_only) lines.push_back(fmt::format("{} inside Docker", config.gateway.host));
    return lines;
  }
  if (lines.empty()) lines.push_back("nothing yet " + kDash + " authorize the hub");
  return lines;
}

// No answer and an answer that says disconnected are worded differently. When connected, the name
// shown is the answer's hostname, else its IPv4 address, else the configured hostname passed in.
std::string mesh_row_text(const std::string& hostname, const std::optional<core::MeshStatus>& answer) {
  if (!answer) return fmt::format("joins as {} {} sidecar not running", hostname, kDash);
  if (!answer->connected) return "not connected";
  return "connected as " + answer->hostname.value_or(answer->ipv4.value_or(hostname));
}

// The mesh answer, containers and frozen services arrive ready in facts, so the caller must have
// gathered them before; row order here is the order on screen.
std::vector<Row> hub_overview_rows(const fs::path& folder, const core::HubStatus& status,
                                   const HubOverviewFacts& facts) {
  const records::HubConfig& config = status.profile.config;
  std::vector<Row> rows;
  rows.emplace_back("folder", folder_text(folder));
  rows.emplace_back("gateway", status.gateway_url);
  rows.emplace_back("coordination", config.coord_server);
  // Trimming applies to the comparison only: " local " counts as local, while another value is
  // shown exactly as configured.
  rows.emplace_back("tarrow", platform::trim_ascii(config.tarrow_server) == "local" ? std::string("runs here")
                                                                                   : config.tarrow_server);
  std::vector<std::string> ids;
  for (const core::ServiceStatusRow& row : status.services) ids.push_back(row.id);
  rows.emplace_back("services", joined(ids, ", "));
  rows.emplace_back("channel", channel_text(status.channel));
  rows.emplace_back("storage", status.storage == core::StorageKind::DeploymentFolder ? "deployment folder"
                                                                                     : "docker volumes");
  std::string mesh = "not on a mesh";
  if (status.mesh_hostname) mesh = mesh_row_text(*status.mesh_hostname, facts.mesh);
  if (core::hub_is_mesh_only(config)) mesh += " \u00b7 mesh only";
  rows.emplace_back("mesh", std::move(mesh));
  rows.emplace_back("reporter", reporter_text(config, facts.containers));
  rows.emplace_back("advertised", joined(hub_address_lines(status), ", "));
  // Unreadable credentials are reported ahead of any authorization state, so they are not mistaken
  // for a hub that was never authorized. Otherwise both the time and the identifier are needed;
  // with just one of them the row says "not yet".
  if (status.credentials_unreadable)
    rows.emplace_back("authorized", fmt::format("unreadable {} {}", kDash, *status.credentials_unreadable));
  else
    rows.emplace_back("authorized", status.authorized_at && status.identifier
                                        ? fmt::format("{} as {}", *status.authorized_at, *status.identifier)
                                        : std::string("not yet"));
  if (!facts.frozen.empty()) rows.emplace_back("frozen", frozen_text(facts.frozen));
  return rows;
}

// Without a record the name, coordination and identifier rows are left out, not shown as blanks.
std::vector<Row> other_overview_rows(const fs::path& folder, core::DeploymentKind kind,
                                     const std::optional<TargetRecord>& record, const EngineOverviewFacts& facts) {
  std::vector<Row> rows;
  rows.emplace_back("folder", folder_text(folder));
  rows.emplace_back("kind", std::string(core::deployment_kind_words(kind)));
  if (record) {
    rows.emplace_back("name", record->name);
    if (record->coord_server) rows.emplace_back("coordination", *record->coord_server);
    if (record->identifier) rows.emplace_back("identifier", *record->identifier);
  }
  // The facts are read only past this point, so for other kinds the caller may pass them
  // default-constructed.
  if (kind != core::DeploymentKind::PluginEngine) return rows;
  // A known hub name wins over a bare network name, which in turn wins over no attachment.
  if (facts.attached_hub)
    rows.emplace_back("attached to", *facts.attached_hub);
  else if (facts.hub_network)
    rows.emplace_back("attached to", fmt::format("network {} (no registered hub owns it)", *facts.hub_network));
  else
    rows.emplace_back("attached to", "no hub " + kDash + " plugins run on the engine's own network");
  rows.emplace_back("mesh", facts.mesh ? mesh_row_text(facts.mesh->hostname, facts.mesh_answer) : "not on a mesh");
  return rows;
}

// A failed listing and an empty one get different texts, so an unreachable engine is not read as
// nothing running. Each result starts with an empty string, the blank line that parts it from the
// table above.
std::vector<std::string> container_table_lines(const ContainerListing& listing) {
  if (!listing) return {"", "  " + paint(kDim, "Could not reach docker: " + listing.error())};
  if (listing->empty()) return {"", "  " + paint(kDim, "Nothing running.")};
  const core::ContainerCounts counts = core::tally_running_containers(*listing);
  std::vector<std::string> lines{""};
  for (const core::ContainerRecord& container : *listing) {
    // Only the unpainted service name is padded to 16 columns; the painted state comes last, so
    // nothing paint adds can shift the alignment. Longer names are not cut.
    lines.push_back(fmt::format("  {:<16}  {}", container.service.value_or("?"),
                                paint(kDim, container.state.value_or("unknown"))));
  }
  lines.emplace_back();
  // With a partial state, 2 running and a total of 3, this reads "Partly running — 2/3 running."
  lines.push_back(fmt::format("  {} {} {}/{} running.", run_state_words(counts.state), kDash, counts.running,
                              counts.total));
  return lines;
}

void print_container_table(const ContainerListing& listing) {
  for (const std::string& line : container_table_lines(listing)) print_line(line);
}

// Every key but "containers_error" is present in each document, with null where a value does not
// apply or is unknown, so a reader can look keys up without testing for them. A null hub pointer
// means the target is not a hub.
nlohmann::json status_json_document(const fs::path& folder, core::DeploymentKind kind,
                                    const std::optional<TargetRecord>& record, const core::HubStatus* hub,
                                    const std::optional<core::MeshStatus>& mesh, const ContainerListing& containers) {
  nlohmann::json out = nlohmann::json::object();
  out["path"] = folder_text(folder);
  out["kind"] = std::string(core::deployment_kind_text(kind));
  out["record"] = record ? sorted(records::write_deployment_record_json(*record)) : nlohmann::json(nullptr);
  out["hub"] = hub ? core::serialize_hub_status(*hub) : nlohmann::json(nullptr);
  // Null both for a target that is not a hub and for a hub with no mesh answer.
  out["mesh"] = hub && mesh ? sorted(core::write_mesh_status_json(*mesh)) : nlohmann::json(nullptr);
  if (hub) {
    out["advertised"] = hub_address_lines(*hub);
  } else {
    out["advertised"] = nullptr;
  }
  if (containers) {
    out["run"] = sorted(core::serialize_container_counts(core::tally_running_containers(*containers)));
    out["containers"] = sorted(core::serialize_container_records(*containers));
  } else {
    // Unknown, which an empty list would not say: the engine could not be asked.
    out["run"] = nullptr;
    out["containers"] = nullptr;
    // This key exists only when the listing failed, which tells that case apart from a deployment
    // with an empty container list.
    out["containers_error"] = containers.error();
  }
  return out;
}

namespace {

// The folder's containers, in one listing of its project; a hub says first when what the project
// holds is another folder's.
ContainerListing list_containers_of(const ResolvedDeployment& target) {
  // Other kinds take the plain listing, with no check for containers of another folder.
  if (target.kind != core::DeploymentKind::Hub) return core::list_deployment_containers(target.folder);
  auto listed = core::list_project_containers(target.folder);
  if (!listed) return std::unexpected(std::move(listed.error()));
  if (auto note = core::others_in_project_note(target.folder, listed->others)) print_warn_line(*note);
  // Only the folder's own containers go on to the table and the counts; the others appear in the
  // warning alone.
  return std::move(listed->own);
}

// The document is printed even when the containers are unknown, and the engine's error is returned
// after it. A failure to print is returned first and hides that error.
std::expected<void, ErrorChain> print_status_json(const ResolvedDeployment& target) {
  const ContainerListing containers = list_containers_of(target);
  if (target.kind != core::DeploymentKind::Hub) {
    if (auto printed = print_json(status_json_document(target.folder, target.kind, target.record, nullptr,
                                                       std::nullopt, containers));
        !printed)
      return printed;
    return engine_answered(containers);
  }
  // A failed summary returns before print_json, so standard output does not get a partial
  // document.
  auto status = core::summarize_deployment(target.folder);
  if (!status) return std::unexpected(ErrorChain::from(std::move(status.error())));
  const auto mesh = hub_mesh_answer(target.folder, status->profile.config);
  if (auto printed = print_json(status_json_document(target.folder, target.kind, target.record, &*status, mesh,
                                                     containers));
      !printed)
    return printed;
  return engine_answered(containers);
}

std::expected<void, ErrorChain> print_hub_overview(const ResolvedDeployment& target) {
  auto status = core::summarize_deployment(target.folder);
  if (!status) return std::unexpected(ErrorChain::from(std::move(status.error())));
  print_line();
  HubOverviewFacts facts;
  // Dereferencing config.mesh rests on summarize_deployment setting mesh_hostname only for a hub
  // that has a mesh.
  if (status->mesh_hostname) facts.mesh = mesh_answer_or_warn(target.folder, status->profile.config.mesh->host);
  // Listed before the table is printed, so a warning about another folder's containers comes ahead
  // of it and not between rows.
  const ContainerListing listing = list_containers_of(target);
  // Copied, not moved: the listing is needed again for the container table and for the returned
  // result.
  if (listing) facts.containers = *listing;
  facts.frozen = core::frozen_services(target.folder);
  print_table(hub_overview_rows(target.folder, *status, facts));
  print_container_table(listing);
  print_line();
  return engine_answered(listing);
}

// The network is looked up only when no hub name was found, so at most one of the two attachment
// facts is set. Likewise the sidecar is queried only when a mesh configuration was read.
EngineOverviewFacts engine_facts(const fs::path& folder) {
  EngineOverviewFacts facts;
  if (auto hub = core::engine_attached_hub_name(folder)) facts.attached_hub = std::move(hub->name);
  if (!facts.attached_hub) facts.hub_network = core::engine_hub_network(folder);
  facts.mesh = core::read_mesh_config(folder);
  if (facts.mesh) facts.mesh_answer = mesh_answer_or_warn(folder, facts.mesh->host);
  return facts;
}

// Here the overview goes out before the containers are listed, as none of its rows depend on them.
std::expected<void, ErrorChain> print_other_overview(const ResolvedDeployment& target) {
  print_line();
  EngineOverviewFacts facts;
  if (target.kind == core::DeploymentKind::PluginEngine) facts = engine_facts(target.folder);
  print_table(other_overview_rows(target.folder, target.kind, target.record, facts));
  const ContainerListing listing = core::list_deployment_containers(target.folder);
  print_container_table(listing);
  print_line();
  return engine_answered(listing);
}

}  // namespace

std::expected<void, ErrorChain> run_status(const std::optional<std::string>& positional,
                                           const std::optional<std::string>& in, bool json) {
  auto target = resolve_target(positional, in);
  if (!target) return std::unexpected(std::move(target.error()));
  // The copies a restore kept are named beside the overview, not beside a --json document.
  if (target->kind == core::DeploymentKind::Hub) warn_if_restore_cut_short(target->folder, !json);
  // Tested before the kind, because print_status_json handles hubs and other deployments alike.
  if (json) return print_status_json(*target);
  if (target->kind == core::DeploymentKind::Hub) return print_hub_overview(*target);
  return print_other_overview(*target);
}

// Unpacks the parsed arguments for the overload above; the differing argument count is what keeps
// this from calling itself.
CommandResult run_status(Target target, bool json) { return run_status(target.target, target.in_deployment, json); }

}  // namespace zimbrel::cli
