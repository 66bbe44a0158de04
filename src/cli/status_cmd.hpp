#pragma once

// `status`: one deployment's kind, place, addresses, mesh, reporter, authorization, frozen
// services and containers, as a table on standard error or one JSON document on standard output.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/target.hpp"
#include "cli/ui.hpp"
#include "core/engine/containers.hpp"
#include "core/bringup/mesh_status.hpp"
#include "core/config/status_docs.hpp"
#include "records/hub_config.hpp"
#include "records/lock_json.hpp"

namespace zimbrel::cli {

using ContainerListing = std::expected<std::vector<core::ContainerRecord>, std::string>;

// "{host}:{port}" of each host, in order.
std::vector<std::string> host_port_texts(std::span<const records::AdvertisedHost> hosts, std::uint16_t port);

// Where the hub can be reached, in the order `status` shows it.
std::vector<std::string> hub_address_lines(const core::HubStatus& status);

// The mesh row's words for a node that joins as `hostname`, given the sidecar's answer.
std::string mesh_row_text(const std::string& hostname, const std::optional<core::MeshStatus>& answer);

// What the hub overview reads besides its summary.
struct HubOverviewFacts {
  std::optional<core::MeshStatus> mesh;          // the sidecar's answer, when there is one
  std::vector<core::ContainerRecord> containers;  // empty when the listing failed
  std::map<std::string, records::Frozen> frozen;
};
std::vector<Row> hub_overview_rows(const std::filesystem::path& folder, const core::HubStatus& status,
                                   const HubOverviewFacts& facts);

// What the overview of a plugin engine or a coordination server reads besides its registry record.
struct EngineOverviewFacts {
  std::optional<std::string> attached_hub;  // the registered hub that owns the engine's hub network
  std::optional<std::string> hub_network;   // the hub network its compose file names
  std::optional<records::MeshBlock> mesh;   // configs/mesh.yaml
  std::optional<core::MeshStatus> mesh_answer;
};
std::vector<Row> other_overview_rows(const std::filesystem::path& folder, core::DeploymentKind kind,
                                     const std::optional<TargetRecord>& record, const EngineOverviewFacts& facts);

// The lines of the container table, empty texts for its empty lines: "Could not reach docker: {}",
// "Nothing running.", or one line per container and the run summary.
std::vector<std::string> container_table_lines(const ContainerListing& listing);

// Prints the table of the listing on standard error.
void print_container_table(const ContainerListing& listing);

// The error of `status` when the engine could not list the containers; the engine's error is its
// cause.
inline constexpr std::string_view kContainersUnknownText = "docker could not be asked which containers there are";

// The `status --json` document, its keys in ascending order at every level. When the listing
// failed, `containers` and `run` are null and `containers_error` holds the engine's error.
nlohmann::json status_json_document(const std::filesystem::path& folder, core::DeploymentKind kind,
                                    const std::optional<TargetRecord>& record, const core::HubStatus* hub,
                                    const std::optional<core::MeshStatus>& mesh, const ContainerListing& containers);

std::expected<void, ErrorChain> run_status(const std::optional<std::string>& positional,
                                           const std::optional<std::string>& in, bool json);

}  // namespace zimbrel::cli
