#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/service_name.hpp"

namespace zimbrel::cli {

using records::ServiceName;

// How far the addresses a hub advertises reach.
enum class Reach { LocalOnly, ThisNetwork, Public };
// How a hub joins a mesh.
enum class MeshMode { None, Coordination, Manual };
// Whether authorizing a hub asks the coordination server for a mesh key.
enum class MeshKeyMode { Auto, Fresh, Never };
// Where the database and object storage keep their data.
enum class StorageKind { Volumes, DeploymentFolder };

// Each answers the value or the refusal message; the text is compared whole, byte for byte.
std::expected<Reach, std::string> parse_reach(std::string_view text);
std::expected<MeshMode, std::string> parse_mesh_mode(std::string_view text);
std::expected<MeshKeyMode, std::string> parse_mesh_key_mode(std::string_view text);
std::expected<StorageKind, std::string> parse_storage_kind(std::string_view text);

// The template's own id (the text trimmed) or the refusal naming every template id.
std::expected<std::string, std::string> parse_template_name(std::string_view text);

// A service name (ASCII letters folded to lower case, trimmed) or the refusal message.
std::expected<ServiceName, std::string> parse_service_arg(std::string_view text);

// The catalogue service named exactly by the trimmed text, or nothing.
std::optional<ServiceName> catalog_service_by_name(std::string_view name);

// The twelve catalogue names joined by ", ".
std::string catalog_service_names();

// The value parsers as the definitions attach them: each answers the text to keep or the refusal.
std::expected<std::string, std::string> reach_value(std::string_view text);
std::expected<std::string, std::string> mesh_mode_value(std::string_view text);
std::expected<std::string, std::string> mesh_key_mode_value(std::string_view text);
std::expected<std::string, std::string> storage_kind_value(std::string_view text);
std::expected<std::string, std::string> template_value(std::string_view text);
std::expected<std::string, std::string> service_value(std::string_view text);

}  // namespace zimbrel::cli
