#pragma once

// This machine's addresses, the names the resolver gives them, and the category of every host text a
// hub may advertise.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/hub_config.hpp"

namespace zimbrel::core {

using records::AdvertisedHost;
using records::HostCategory;

// The range an IP address falls in. `Shared` is 100.64.0.0/10, the carrier-grade range that
// mesh networks hand out. A text that is not an address is `Other`.
enum class AddressRange { Unspecified, Loopback, LinkLocal, Private, Shared, Other };

// Classifies a textual IPv4 (dotted quad) or IPv6 address. Never fails.
AddressRange classify_ip_address(std::string_view text);

// The shape of a host text.
enum class NameShape { Address, MeshName, MdnsName, BareName, FullyQualified };

NameShape classify_host_name(std::string_view text);

// How far a hub reaches, in widening order.
enum class Reach { LocalOnly, ThisNetwork, Public };

// One IPv4 address of one interface, with what the resolver said about it.
struct LocalAddress {
  std::string interface;
  std::string address;
  std::string name;  // the reverse name, or the address text when there is none
  bool named = false;
  std::vector<std::string> resolved;  // what a fully qualified `name` resolves to
  bool operator==(const LocalAddress&) const = default;
};

// One address of one interface as the system lists it.
struct InterfaceAddress {
  std::string interface;
  std::string address;
  bool ipv4 = true;
};

// The system calls behind gathering; tests replace them.
struct AddressLookups {
  // The interfaces' addresses in the system's order, or the system's error text.
  std::function<std::expected<std::vector<InterfaceAddress>, std::string>()> interfaces;
  // The name of an address; nothing when the resolver has none (a numeric answer is none).
  std::function<std::optional<std::string>(const std::string& address)> reverse;
  // The addresses a name resolves to, as texts, in the resolver's order.
  std::function<std::vector<std::string>(const std::string& name)> forward;
  // How long each of the two lookup phases may take.
  std::chrono::milliseconds phase_deadline{3000};
};

// getifaddrs, getnameinfo and getaddrinfo, with three seconds per phase.
AddressLookups system_address_lookups();

// The addresses in gathering order; fails only when the interface list cannot be read. A lookup
// that fails or misses its phase's deadline leaves the address unnamed (or the name unresolved).
std::expected<std::vector<LocalAddress>, std::string> gather_local_addresses(const AddressLookups& lookups);
std::expected<std::vector<LocalAddress>, std::string> gather_local_addresses();

// The category of a gathered address from its range and its interface's name.
HostCategory address_category(const LocalAddress& address);

// The ordered, de-duplicated candidates of the gathered addresses and their names.
std::vector<AdvertisedHost> advertised_hosts_from_addresses(const std::vector<LocalAddress>& addresses);

// Whether a category is advertised at a reach level.
bool category_within_reach(HostCategory category, Reach reach);

// The candidates admitted at the level, in their order.
std::vector<AdvertisedHost> hosts_within_reach(const std::vector<AdvertisedHost>& candidates, Reach reach);

// One address or name of this machine that a hub could advertise; virtual and link-local ones
// are not usable.
struct HostCandidate {
  std::string host;
  bool usable = true;
  HostCategory kind = HostCategory::Loopback;
  bool operator==(const HostCandidate&) const = default;
};
// The host texts of the usable candidates admitted at the level, in list order.
std::vector<std::string> hosts_for_wizard_reach(std::span<const HostCandidate> candidates, Reach reach);

// Gathers and keeps what lies within reach, possibly nothing; fails, saying why, when the interface
// list cannot be read.
std::expected<std::vector<AdvertisedHost>, std::string> hosts_for_reach(Reach reach, const AddressLookups& lookups);
std::expected<std::vector<AdvertisedHost>, std::string> hosts_for_reach(Reach reach);

struct ReachChoice {
  std::string title;
  std::string description;
  std::vector<std::string> hosts;
  Reach reach = Reach::LocalOnly;
  bool operator==(const ReachChoice&) const = default;
};

// The three levels, narrowest first, each with the hosts it would advertise.
std::vector<ReachChoice> host_filter_for_wizard(const std::vector<AdvertisedHost>& candidates);

// The category of a host text the user gave; no lookup is made.
HostCategory host_category(std::string_view host);

// "[fe80::1]" for a text with ':' not already bracketed; anything else unchanged.
std::string bracket_ipv6(std::string_view host);

// Appends the candidate unless its host text was seen (exact comparison).
void add_host_unless_seen(std::vector<std::string>& seen, AdvertisedHost candidate, std::vector<AdvertisedHost>& out);

}  // namespace zimbrel::core
