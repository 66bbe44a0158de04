#pragma once

// What every generated document shares: the one YAML writer, digests, the forms that compose
// entries repeat, and the list of services whose data a hub keeps.

#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config/secrets.hpp"
#include "records/contract.hpp"
#include "records/hub_config.hpp"
#include "records/service_name.hpp"
#include "records/yaml.hpp"

namespace zimbrel::core {

using records::YamlNode;

using YamlEntries = std::vector<std::pair<std::string, YamlNode>>;

// What each service's image said of itself, by the service's host.
using DescribedServices = std::map<std::string, records::Description, std::less<>>;

// The identity server's service identifier, the same in its configuration and the access document.
inline constexpr std::string_view kIdentityServerIdentifier = "org.molvane.ostel";

// A mapping of the entries in their order; a key that comes again keeps its first place and takes
// the later value.
YamlNode yaml_mapping_from_entries(YamlEntries entries);

// Puts `key` into a mapping: a key already there gets the new value in its old place.
void put_entry(YamlNode& mapping, std::string_view key, YamlNode value);

// A YAML text value.
YamlNode yaml_text(std::string_view text);
// A list of YAML texts.
YamlNode yaml_text_list(std::span<const std::string> texts);
YamlNode yaml_text_list(std::initializer_list<std::string_view> texts);

// Doubles every '$' in the document's values (not its keys), so that compose, which reads "$NAME",
// "${NAME}" and "$$" in every value, hands each value to its container as it stands.
void escape_compose_interpolation(YamlNode& document);

// A value of a compose file as its container gets it: "$$" read back as "$".
std::string compose_value_text(std::string_view text);

// The shared writer's text of a generated document. A document that cannot be written is a fault:
// throws std::logic_error "a generated document always serializes".
std::string render_document_yaml(const YamlNode& document);

// The digest of `first`, a line end, the document's YAML, a line end and `last`.
std::string render_generated_yaml(std::string_view first, std::string_view last, const YamlNode& document);

// { aliases: [alias] }
YamlNode network_aliases_entry(std::string_view alias);

// `stop_grace_period`: "2s"
std::pair<std::string, YamlNode> grace_period_entry();
// `deploy`: the restart policy of platform containers.
std::pair<std::string, YamlNode> restart_policy_entry();

// `key`: { condition: `condition` }
std::pair<std::string, YamlNode> dependency_entry(std::string_view key, std::string_view condition);

// The dependencies on the database ("db", healthy), Redis (started) and object storage (started,
// then its init container completed), for the flags that are set.
YamlEntries infrastructure_dependencies(const records::HubConfig& config, bool database, bool redis, bool storage);

// The names given, then every other service that is deployable or retained, in service order.
std::vector<records::ServiceName> working_service_list(const records::HubConfig& config,
                                                       std::span<const records::ServiceName> names);

// Whether a name may become part of a file path or of a gateway line: ASCII letters, digits, '_',
// '-' and '.', starting with a letter or a digit.
bool is_plain_name(std::string_view text);

// A name from a service block or an image's contract that is not a plain name, or that is already
// the name of another container or file of the hub.
struct UnsafeNameError {
  std::string service;  // the service's name
  std::string what;     // "secret", "bucket", "host"
  std::string name;
  std::string taken_by = {};  // what already goes by the name, when that is why it is refused

  std::string message() const;
  bool operator==(const UnsafeNameError&) const = default;
};

}  // namespace zimbrel::core
