/*
 * Finds the names and addresses under which this machine can be reached, ranks them, and filters
 * them by how widely a hub is to be open. Interfaces are listed first, then IPv4 addresses are
 * looked up in reverse, then fully qualified names forward, with a time limit on each lookup
 * phase. The gathered records are turned into categorised hosts, without duplicates and sorted by
 * preference, and a reach level then picks from those. The system calls sit behind a set of lookup
 * functions that callers can replace. Classifying a text needs no lookup, so a single host can
 * also be judged by its form alone.
 */
#include "core/engine/hosts.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/connect/own_mesh.hpp"
#include "platform/descriptor.hpp"

namespace zimbrel::core {

namespace {

// Takes the bytes in network order, first octet first, as inet_pton writes them. What no test
// claims is Other, which callers go on to treat as public.
AddressRange classify_ipv4(const std::array<std::uint8_t, 4>& a) {
  if (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0) return AddressRange::Unspecified;
  if (a[0] == 127) return AddressRange::Loopback;
  if (a[0] == 169 && a[1] == 254) return AddressRange::LinkLocal;
  if (a[0] == 10) return AddressRange::Private;
  // The mask keeps the upper four bits, so 172.16 to 172.31 match: 20 & 0xf0 is 16, while 32 &
  // 0xf0 is 32 and falls through.
  if (a[0] == 172 && (a[1] & 0xf0) == 16) return AddressRange::Private;
  if (a[0] == 192 && a[1] == 168) return AddressRange::Private;
  // The upper two bits must be 01, giving 100.64 to 100.127: 100 & 0xc0 is 64, while 128 & 0xc0 is
  // 128. This range is kept apart from Private because mesh detection rests on it.
  if (a[0] == 100 && (a[1] & 0xc0) == 64) return AddressRange::Shared;
  return AddressRange::Other;
}

// The first fifteen bytes are tested together because :: and ::1 differ only in the last.
// Link-local is fe80::/10, so the second byte counts by its upper two bits; private is fc00::/7,
// so both fc and fd match.
AddressRange classify_ipv6(const std::array<std::uint8_t, 16>& a) {
  bool all_zero_but_last = true;
  for (std::size_t i = 0; i + 1 < a.size(); ++i) all_zero_but_last = all_zero_but_last && a[i] == 0;
  if (all_zero_but_last && a[15] == 0) return AddressRange::Unspecified;
  if (all_zero_but_last && a[15] == 1) return AddressRange::Loopback;
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return AddressRange::LinkLocal;
  if ((a[0] & 0xfe) == 0xfc) return AddressRange::Private;
  return AddressRange::Other;
}

}  // namespace

// Other covers both an ordinary public address and text that is no address at all. A caller that
// must tell them apart asks classify_host_name first, as host_category does.
AddressRange classify_ip_address(std::string_view text) {
  // inet_pton needs a terminated string; an embedded NUL would cut the text short.
  if (text.find('\0') != std::string_view::npos) return AddressRange::Other;
  const std::string owned(text);
  std::array<std::uint8_t, 4> v4{};
  if (::inet_pton(AF_INET, owned.c_str(), v4.data()) == 1) return classify_ipv4(v4);
  std::array<std::uint8_t, 16> v6{};
  if (::inet_pton(AF_INET6, owned.c_str(), v6.data()) == 1) return classify_ipv6(v6);
  return AddressRange::Other;
}

namespace {

// Changes A to Z only and leaves other bytes alone, so the result does not depend on the locale.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool is_mesh_interface(std::string_view name) {
  const std::string lower = ascii_lower(name);
  return lower.starts_with("tailscale") || lower.starts_with("ionscale");
}

bool is_virtual_interface(std::string_view name) {
  // The shortest prefixes have three characters, so no shorter name could match. The dash in "br-"
  // matters: "br-1a2b" counts as virtual, "br0" does not.
  if (name.size() < 3) return false;
  static constexpr std::array<std::string_view, 13> kPrefixes{
      "docker", "br-", "veth", "vnet", "virbr", "vmnet", "vboxnet", "cni", "cbr", "flannel", "cali", "kube", "nerdctl"};
  const std::string lower = ascii_lower(name);
  for (std::string_view prefix : kPrefixes) {
    if (lower.starts_with(prefix)) return true;
  }
  return false;
}

// A lookup on a thread of its own, so that a resolver that hangs past the deadline never holds
// the caller, nor the program at exit.
template <class R, class F>
std::future<R> start_lookup(F job) {
  // The promise is shared because both the thread and the failure path below may have to fulfil
  // it. A future from a promise does not wait in its destructor, unlike one from std::async, so a
  // caller can drop it and move on.
  auto promise = std::make_shared<std::promise<R>>();
  std::future<R> future = promise->get_future();
  try {
    // The thread may outlive the caller, so it owns its job and its share of the promise. A job
    // must therefore capture by value, never by reference to the caller's locals.
    std::thread([promise, job = std::move(job)]() mutable {
      try {
        promise->set_value(job());
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    }).detach();
  } catch (const std::system_error&) {
    // A thread that could not be started is reported through the future, so callers see it as one
    // more lookup without an answer.
    promise->set_exception(std::current_exception());
  }
  return future;
}

// The answer if it came by the deadline and did not fail.
template <class R>
std::optional<R> answer_by(std::future<R>& future, std::chrono::steady_clock::time_point deadline) {
  // An answer that is already there is taken even if the deadline has passed, since the wait then
  // only checks the state.
  if (future.wait_until(deadline) != std::future_status::ready) return std::nullopt;
  try {
    // Rethrows what the lookup threw, which becomes an empty result below. It also uses up the
    // future, so each one can be asked only once.
    return future.get();
  } catch (...) {
    return std::nullopt;
  }
}

// Sort key for advertised hosts, lowest first. A new category needs its own place here, or it
// lands at 11, behind all others.
std::size_t category_rank(HostCategory category) {
  switch (category) {
    case HostCategory::Public: return 0;
    case HostCategory::Private: return 1;
    case HostCategory::Mesh: return 2;
    case HostCategory::VerifiedFqdn: return 3;
    case HostCategory::Fqdn: return 4;
    case HostCategory::MdnsName: return 5;
    case HostCategory::BareHostname: return 6;
    case HostCategory::Loopback: return 7;
    case HostCategory::OtherMesh: return 8;
    case HostCategory::Virtual: return 9;
    case HostCategory::LinkLocal: return 10;
  }
  return 11;
}

std::expected<std::vector<InterfaceAddress>, std::string> system_interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::unexpected(platform::last_os_error().message());
  std::vector<InterfaceAddress> out;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An interface without an assigned address is listed with a null ifa_addr, which the family
    // check below would dereference.
    if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr) continue;
    const int family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    std::array<char, INET6_ADDRSTRLEN> text{};
    const void* raw = family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr);
    if (::inet_ntop(family, raw, text.data(), text.size()) == nullptr) continue;
    // The texts are copied, so nothing points into the list once it is freed. An interface with
    // several addresses gives one entry for each.
    out.push_back({entry->ifa_name, text.data(), family == AF_INET});
  }
  ::freeifaddrs(list);
  return out;
}

std::optional<std::string> system_reverse(const std::string& address) {
  sockaddr_in socket{};
  socket.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address.c_str(), &socket.sin_addr) != 1) return std::nullopt;
  std::array<char, NI_MAXHOST> host{};
  // NI_NAMEREQD makes a missing name an error; without it the call would hand back the numeric
  // address as if it were a name.
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&socket), sizeof socket, host.data(), host.size(), nullptr, 0,
                    NI_NAMEREQD) != 0) {
    return std::nullopt;
  }
  std::string name(host.data());
  if (name.empty() || classify_host_name(name) == NameShape::Address) return std::nullopt;
  return name;
}

// A failed lookup and one without usable addresses both give an empty list, so callers cannot tell
// them apart.
std::vector<std::string> system_forward(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing one socket type keeps the resolver from returning each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return {};
  std::vector<std::string> out;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    std::array<char, INET6_ADDRSTRLEN> text{};
    const void* raw = nullptr;
    if (entry->ai_family == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
    if (entry->ai_family == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr;
    if (raw == nullptr || ::inet_ntop(entry->ai_family, raw, text.data(), text.size()) == nullptr) continue;
    out.emplace_back(text.data());
  }
  ::freeaddrinfo(found);
  return out;
}

}  // namespace

// Judges by form alone, without a lookup. Empty text and a plain "box" are bare names, "box.local"
// is an mDNS name, and "box.example.com" is fully qualified.
NameShape classify_host_name(std::string_view text) {
  if (text.find('\0') == std::string_view::npos) {
    const std::string owned(text);
    // Sixteen bytes hold either family; only the success of the parse matters and the bytes are
    // dropped.
    std::array<std::uint8_t, 16> buffer{};
    if (::inet_pton(AF_INET, owned.c_str(), buffer.data()) == 1) return NameShape::Address;
    if (::inet_pton(AF_INET6, owned.c_str(), buffer.data()) == 1) return NameShape::Address;
  }
  if (text.empty()) return NameShape::BareName;
  const std::string lower = ascii_lower(text);
  // The suffix tests must come before the search for a dot, since these names contain dots and
  // would otherwise count as fully qualified.
  if (ends_with(lower, ".ts.net")) return NameShape::MeshName;
  if (ends_with(lower, ".local")) return NameShape::MdnsName;
  if (lower.find('.') == std::string::npos) return NameShape::BareName;
  return NameShape::FullyQualified;
}

AddressLookups system_address_lookups() {
  // The three seconds apply to each phase, so the reverse and forward waits together can take
  // about six.
  return AddressLookups{system_interfaces, system_reverse, system_forward, std::chrono::seconds(3)};
}

// Fails only when the interfaces cannot be listed; a late or failed lookup just leaves its record
// less complete. The lookup functions run on several threads at once and may still be running
// after this returns, so replacements must allow for both.
std::expected<std::vector<LocalAddress>, std::string> gather_local_addresses(const AddressLookups& lookups) {
  auto listed = lookups.interfaces();
  if (!listed) return std::unexpected(listed.error());

  std::vector<LocalAddress> records;
  for (InterfaceAddress& entry : *listed) {
    if (!entry.ipv4) continue;
    LocalAddress record;
    record.interface = std::move(entry.interface);
    record.address = entry.address;
    // The address stands in as the name until a reverse lookup succeeds, and named tells the two
    // cases apart. The copy above must come before this move, which empties the entry.
    record.name = std::move(entry.address);
    records.push_back(std::move(record));
  }

  using Clock = std::chrono::steady_clock;
  // One deadline is shared by all lookups of the phase, so ten silent addresses cost three seconds
  // with the system setting, not thirty.
  const auto reverse_deadline = Clock::now() + lookups.phase_deadline;
  std::vector<std::future<std::optional<std::string>>> reverse;
  reverse.reserve(records.size());
  for (const LocalAddress& record : records) {
    reverse.push_back(start_lookup<std::optional<std::string>>(
        [lookup = lookups.reverse, address = record.address] { return lookup(address); }));
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    // The outer optional is empty when the lookup was late or threw, the inner one when it
    // finished without finding a name.
    std::optional<std::optional<std::string>> answer = answer_by(reverse[i], reverse_deadline);
    if (answer && *answer && !(*answer)->empty()) {
      records[i].named = true;
      records[i].name = std::move(**answer);
    }
  }

  const auto forward_deadline = Clock::now() + lookups.phase_deadline;
  // Some records are skipped, so each future carries the index of its record rather than relying
  // on position.
  std::vector<std::pair<std::size_t, std::future<std::vector<std::string>>>> forward;
  for (std::size_t i = 0; i < records.size(); ++i) {
    // Only fully qualified names need a forward lookup, because advertised_hosts_from_addresses
    // checks resolved for that shape alone.
    if (!records[i].named || classify_host_name(records[i].name) != NameShape::FullyQualified) continue;
    forward.emplace_back(i, start_lookup<std::vector<std::string>>(
                                [lookup = lookups.forward, name = records[i].name] { return lookup(name); }));
  }
  for (auto& [index, future] : forward) {
    // Without an answer resolved stays as it was, and the name later counts as Fqdn instead of
    // VerifiedFqdn.
    if (auto answer = answer_by(future, forward_deadline)) records[index].resolved = std::move(*answer);
  }
  return records;
}

std::expected<std::vector<LocalAddress>, std::string> gather_local_addresses() {
  return gather_local_addresses(system_address_lookups());
}

namespace {

// An address of a mesh: in the shared range, or on a mesh interface.
bool is_mesh_address(const LocalAddress& address) {
  return classify_ip_address(address.address) == AddressRange::Shared || is_mesh_interface(address.interface);
}

// What the gathered addresses tell of this machine's own mesh: the name of its first named mesh
// address, split into the machine's name and the mesh's domain. Nothing outside a mesh, or when no
// mesh address has a name.
OwnMeshNames own_mesh_names(const std::vector<LocalAddress>& addresses) {
  // The first match in interface order decides. For example, "box.tail1.ts.net." loses its final
  // dot and gives machine "box" and domain "tail1.ts.net".
  for (const LocalAddress& record : addresses) {
    if (!record.named || !is_mesh_address(record)) continue;
    std::string name = record.name;
    while (!name.empty() && name.back() == '.') name.pop_back();
    if (name.empty() || classify_host_name(name) == NameShape::Address) continue;
    const std::size_t dot = name.find('.');
    if (dot == std::string::npos) return OwnMeshNames{std::nullopt, name};
    return OwnMeshNames{name.substr(dot + 1), name.substr(0, dot)};
  }
  return {};
}

// A mesh address is this machine's own ("mesh") when its name is in the own mesh, another mesh's
// otherwise.
HostCategory address_category(const LocalAddress& address, const OwnMeshNames& own) {
  const AddressRange range = classify_ip_address(address.address);
  switch (range) {
    case AddressRange::Unspecified:
    case AddressRange::Loopback: return HostCategory::Loopback;
    case AddressRange::LinkLocal: return HostCategory::LinkLocal;
    case AddressRange::Shared:
    case AddressRange::Private:
    case AddressRange::Other: break;
  }
  if (range != AddressRange::Shared && is_virtual_interface(address.interface)) return HostCategory::Virtual;
  if (is_mesh_address(address)) {
    // This machine's own mesh address is the one its mesh name is given for.
    return address.named && host_in_own_mesh(own, address.name) ? HostCategory::Mesh : HostCategory::OtherMesh;
  }
  // A shared address has already returned as a mesh address, so Public here stands for the range
  // Other.
  return range == AddressRange::Private ? HostCategory::Private : HostCategory::Public;
}

}  // namespace

HostCategory address_category(const LocalAddress& address) { return address_category(address, OwnMeshNames{}); }

// Compares the exact text, case included. The first entry for a host keeps its category, so the
// order of calls decides which one wins.
void add_host_unless_seen(std::vector<std::string>& seen, AdvertisedHost candidate, std::vector<AdvertisedHost>& out) {
  if (std::find(seen.begin(), seen.end(), candidate.host) != seen.end()) return;
  seen.push_back(candidate.host);
  out.push_back(std::move(candidate));
}

// Each record offers its address first and then, if it has one, its name. Virtual and link-local
// addresses are listed too; narrowing is left to hosts_within_reach.
std::vector<AdvertisedHost> advertised_hosts_from_addresses(const std::vector<LocalAddress>& addresses) {
  std::set<std::string, std::less<>> own;
  for (const LocalAddress& record : addresses) own.insert(record.address);
  const OwnMeshNames mesh = own_mesh_names(addresses);

  std::vector<std::string> seen;
  std::vector<AdvertisedHost> out;
  for (const LocalAddress& record : addresses) {
    const HostCategory category = address_category(record, mesh);
    add_host_unless_seen(seen, AdvertisedHost{record.address, category}, out);
    if (!record.named || record.name.empty()) continue;
    std::optional<HostCategory> name_category;
    switch (category) {
      // For loopback and mesh addresses the address decides and the form of the name is ignored,
      // so a ".local" name on a loopback address stays loopback.
      case HostCategory::Loopback:
      case HostCategory::Mesh:
      case HostCategory::OtherMesh: name_category = category; break;
      case HostCategory::Private:
      case HostCategory::Public:
        switch (classify_host_name(record.name)) {
          case NameShape::MeshName:
            name_category = host_in_own_mesh(mesh, record.name) ? HostCategory::Mesh : HostCategory::OtherMesh;
            break;
          case NameShape::MdnsName: name_category = HostCategory::MdnsName; break;
          case NameShape::BareName: name_category = HostCategory::BareHostname; break;
          case NameShape::FullyQualified: {
            const bool leads_back = std::any_of(record.resolved.begin(), record.resolved.end(),
                                                [&](const std::string& text) { return own.contains(text); });
            name_category = leads_back ? HostCategory::VerifiedFqdn : HostCategory::Fqdn;
            break;
          }
          case NameShape::Address: break;
        }
        break;
      // Names of virtual and link-local addresses are not offered.
      default: break;
    }
    if (name_category) add_host_unless_seen(seen, AdvertisedHost{record.name, *name_category}, out);
  }
  // The sort must be stable: hosts of equal rank keep their interface order.
  std::stable_sort(out.begin(), out.end(), [](const AdvertisedHost& a, const AdvertisedHost& b) {
    return category_rank(a.kind) < category_rank(b.kind);
  });
  return out;
}

// The levels nest: what LocalOnly admits, ThisNetwork admits too, and Public admits all of that
// and more. Unverified names, bare host names, other meshes, virtual and link-local hosts pass at
// no level.
bool category_within_reach(HostCategory category, Reach reach) {
  switch (category) {
    case HostCategory::Loopback: return true;
    case HostCategory::Private:
    case HostCategory::Mesh:
    case HostCategory::MdnsName: return reach != Reach::LocalOnly;
    case HostCategory::Public:
    case HostCategory::VerifiedFqdn: return reach == Reach::Public;
    default: return false;
  }
}

std::vector<AdvertisedHost> hosts_within_reach(const std::vector<AdvertisedHost>& candidates, Reach reach) {
  std::vector<AdvertisedHost> out;
  for (const AdvertisedHost& candidate : candidates) {
    if (category_within_reach(candidate.kind, reach)) out.push_back(candidate);
  }
  return out;
}

std::vector<std::string> hosts_for_wizard_reach(std::span<const HostCandidate> candidates, Reach reach) {
  std::vector<std::string> out;
  for (const HostCandidate& candidate : candidates) {
    if (candidate.usable && category_within_reach(candidate.kind, reach)) out.push_back(candidate.host);
  }
  return out;
}

// An empty list is a success: the machine has addresses or none, but nothing fits the reach. An
// error means the interfaces could not be listed.
std::expected<std::vector<AdvertisedHost>, std::string> hosts_for_reach(Reach reach, const AddressLookups& lookups) {
  auto gathered = gather_local_addresses(lookups);
  if (!gathered) return std::unexpected(fmt::format("could not list this machine's addresses: {}", gathered.error()));
  return hosts_within_reach(advertised_hosts_from_addresses(*gathered), reach);
}

std::expected<std::vector<AdvertisedHost>, std::string> hosts_for_reach(Reach reach) {
  return hosts_for_reach(reach, system_address_lookups());
}

std::vector<ReachChoice> host_filter_for_wizard(const std::vector<AdvertisedHost>& candidates) {
  struct Level {
    Reach reach;
    std::string_view title;
    std::string_view description;
  };
  static constexpr std::array<Level, 3> kLevels{{
      {Reach::LocalOnly, "Local only", "Only this machine reaches the hub."},
      {Reach::ThisNetwork, "This network", "Machines on your network, and anything on the mesh."},
      {Reach::Public, "Public", "Anything that can reach this machine from the internet."},
  }};
  std::vector<HostCandidate> usable;
  usable.reserve(candidates.size());
  for (const AdvertisedHost& host : candidates) {
    // Virtual and link-local hosts are marked unusable here, and category_within_reach would
    // refuse them as well.
    usable.push_back({host.host, host.kind != HostCategory::Virtual && host.kind != HostCategory::LinkLocal, host.kind});
  }
  std::vector<ReachChoice> out;
  // Each level gives a choice even when no host fits it, so a reader must expect an empty host
  // list.
  for (const Level& level : kLevels) {
    out.push_back({std::string(level.title), std::string(level.description), hosts_for_wizard_reach(usable, level.reach),
                   level.reach});
  }
  return out;
}

// Sees only the text, not the interface or the names of the own mesh. Mesh names and shared
// addresses therefore count as OtherMesh, and a fully qualified name is never verified here.
HostCategory host_category(std::string_view host) {
  switch (classify_host_name(host)) {
    case NameShape::Address:
      switch (classify_ip_address(host)) {
        case AddressRange::Unspecified:
        case AddressRange::Loopback: return HostCategory::Loopback;
        case AddressRange::LinkLocal: return HostCategory::LinkLocal;
        case AddressRange::Private: return HostCategory::Private;
        case AddressRange::Shared: return HostCategory::OtherMesh;
        case AddressRange::Other: return HostCategory::Public;
      }
      return HostCategory::Public;
    case NameShape::MeshName: return HostCategory::OtherMesh;
    case NameShape::MdnsName: return HostCategory::MdnsName;
    case NameShape::BareName: return HostCategory::BareHostname;
    case NameShape::FullyQualified: return HostCategory::Fqdn;
  }
  return HostCategory::Fqdn;
}

std::string bracket_ipv6(std::string_view host) {
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) return fmt::format("[{}]", host);
  return std::string(host);
}

}  // namespace zimbrel::core
