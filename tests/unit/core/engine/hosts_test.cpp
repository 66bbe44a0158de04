/*
 * Checks how addresses and names of a machine are sorted into categories, and which of them are
 * advertised at each reach. Tables pin the pure steps first: text to range or shape, address
 * records to ordered candidates, and candidates to the hosts a reach admits. Later tests run the
 * whole path, from listing interfaces through reverse and then forward lookups to the final hosts,
 * with a fake resolver that can answer, throw or hang. The last test does the same with the real
 * system lookups, so it asserts just what holds on a machine with an IPv4 loopback address.
 */
#include "core/engine/hosts.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zimbrel::core {
namespace {

struct RangeCase {
  std::string text;
  AddressRange range;
};

class ClassifyIpAddress : public testing::TestWithParam<RangeCase> {};

TEST_P(ClassifyIpAddress, AnswersTheRange) {
  // The text is streamed into the failure message, because the generated test names carry an index
  // and not the input.
  EXPECT_EQ(classify_ip_address(GetParam().text), GetParam().range) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClassifyIpAddress,
    testing::Values(
        RangeCase{"0.0.0.0", AddressRange::Unspecified}, RangeCase{"::", AddressRange::Unspecified},
        RangeCase{"127.0.0.1", AddressRange::Loopback}, RangeCase{"127.255.3.4", AddressRange::Loopback},
        RangeCase{"::1", AddressRange::Loopback},
        RangeCase{"169.254.10.1", AddressRange::LinkLocal}, RangeCase{"169.255.0.1", AddressRange::Other},
        RangeCase{"fe80::1", AddressRange::LinkLocal}, RangeCase{"febf::1", AddressRange::LinkLocal},
        RangeCase{"fec0::1", AddressRange::Other},
        RangeCase{"10.0.0.5", AddressRange::Private}, RangeCase{"172.16.0.1", AddressRange::Private},
        RangeCase{"172.31.255.255", AddressRange::Private}, RangeCase{"172.32.0.1", AddressRange::Other},
        RangeCase{"172.15.0.1", AddressRange::Other}, RangeCase{"192.168.1.20", AddressRange::Private},
        RangeCase{"192.169.0.1", AddressRange::Other},
        RangeCase{"fd7a:115c:a1e0::1", AddressRange::Private}, RangeCase{"fc00::1", AddressRange::Private},
        RangeCase{"fe00::1", AddressRange::Other},
        RangeCase{"100.64.0.1", AddressRange::Shared}, RangeCase{"100.127.255.255", AddressRange::Shared},
        RangeCase{"100.101.102.103", AddressRange::Shared}, RangeCase{"100.128.0.1", AddressRange::Other},
        RangeCase{"100.63.255.255", AddressRange::Other},
        RangeCase{"8.8.8.8", AddressRange::Other}, RangeCase{"2001:db8::1", AddressRange::Other},
        // Not addresses at all.
        RangeCase{"", AddressRange::Other}, RangeCase{"localhost", AddressRange::Other},
        RangeCase{"10.0.0", AddressRange::Other}, RangeCase{"10.0.0.256", AddressRange::Other},
        RangeCase{" 10.0.0.1", AddressRange::Other}, RangeCase{std::string("10.0.0.1\0x", 10), AddressRange::Other}));

// Both answers are derived from the text alone, with no interface or lookup to help. That is why a
// name can at best be Fqdn here and not VerifiedFqdn.
struct ShapeCase {
  std::string text;
  NameShape shape;
  HostCategory category;  // as a user-given host
};

class UserGivenHost : public testing::TestWithParam<ShapeCase> {};

TEST_P(UserGivenHost, HasTheShapeAndCategory) {
  EXPECT_EQ(classify_host_name(GetParam().text), GetParam().shape) << GetParam().text;
  EXPECT_EQ(host_category(GetParam().text), GetParam().category) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, UserGivenHost,
    testing::Values(ShapeCase{"fd7a:115c:a1e0::1", NameShape::Address, HostCategory::Private},
                    ShapeCase{"100.64.0.1", NameShape::Address, HostCategory::OtherMesh},
                    ShapeCase{"0.0.0.0", NameShape::Address, HostCategory::Loopback},
                    ShapeCase{"::1", NameShape::Address, HostCategory::Loopback},
                    ShapeCase{"169.254.1.1", NameShape::Address, HostCategory::LinkLocal},
                    ShapeCase{"192.0.2.2", NameShape::Address, HostCategory::Public},
                    ShapeCase{"hub.ts.net", NameShape::MeshName, HostCategory::OtherMesh},
                    ShapeCase{"Node.Tail1234.TS.NET", NameShape::MeshName, HostCategory::OtherMesh},
                    ShapeCase{"example.org", NameShape::FullyQualified, HostCategory::Fqdn},
                    ShapeCase{"BOX.LOCAL", NameShape::MdnsName, HostCategory::MdnsName},
                    ShapeCase{"box", NameShape::BareName, HostCategory::BareHostname},
                    ShapeCase{"", NameShape::BareName, HostCategory::BareHostname},
                    ShapeCase{"10.0.0", NameShape::FullyQualified, HostCategory::Fqdn}));

// A colon is what marks a text as IPv6, so IPv4 and empty texts pass through unchanged. Applying
// the function twice gives the same result as once.
TEST(BracketIpv6, BracketsOnlyUnbracketedTextsWithAColon) {
  EXPECT_EQ(bracket_ipv6("fe80::1"), "[fe80::1]");
  EXPECT_EQ(bracket_ipv6("[fe80::1]"), "[fe80::1]");
  EXPECT_EQ(bracket_ipv6("10.0.0.1"), "10.0.0.1");
  EXPECT_EQ(bracket_ipv6(""), "");
}

// The comparison uses the host text alone: the second "box" is dropped although its category
// differs, and the first category stays. Case counts, so "BOX" is a new host. Both lists grow
// together, and the same seen list must be passed to each call for this to work.
TEST(AddHostUnlessSeen, DropsAnExactRepeatOnly) {
  std::vector<std::string> seen;
  std::vector<AdvertisedHost> out;
  add_host_unless_seen(seen, {"box", HostCategory::BareHostname}, out);
  add_host_unless_seen(seen, {"box", HostCategory::Fqdn}, out);
  add_host_unless_seen(seen, {"BOX", HostCategory::Fqdn}, out);
  EXPECT_EQ(out, (std::vector<AdvertisedHost>{{"box", HostCategory::BareHostname}, {"BOX", HostCategory::Fqdn}}));
  EXPECT_EQ(seen, (std::vector<std::string>{"box", "BOX"}));
}

// The admission table, row by row: local-only, this-network, public.
TEST(CategoryWithinReach, FollowsTheTable) {
  struct Row {
    HostCategory category;
    bool local, network, everyone;
  };
  // Reaches are nested: a category admitted at one level is admitted at each wider one. The last
  // five rows are refused even at Public, among them Fqdn, a full name not confirmed to lead back
  // to this machine.
  const std::vector<Row> rows{
      {HostCategory::Loopback, true, true, true},        {HostCategory::Private, false, true, true},
      {HostCategory::Mesh, false, true, true},           {HostCategory::MdnsName, false, true, true},
      {HostCategory::Public, false, false, true},        {HostCategory::VerifiedFqdn, false, false, true},
      {HostCategory::OtherMesh, false, false, false},    {HostCategory::Virtual, false, false, false},
      {HostCategory::LinkLocal, false, false, false},    {HostCategory::BareHostname, false, false, false},
      {HostCategory::Fqdn, false, false, false},
  };
  for (const Row& row : rows) {
    // Put into the failure message, because the three checks below are the same source lines for
    // each row.
    const auto name = records::host_category_text(row.category);
    EXPECT_EQ(category_within_reach(row.category, Reach::LocalOnly), row.local) << name;
    EXPECT_EQ(category_within_reach(row.category, Reach::ThisNetwork), row.network) << name;
    EXPECT_EQ(category_within_reach(row.category, Reach::Public), row.everyone) << name;
  }
}

// A record without a name repeats the address in the name field and leaves the flag false.
// Comparisons with gathered records depend on that form.
LocalAddress unnamed(std::string interface, std::string address) {
  LocalAddress record{std::move(interface), address, address, false, {}};
  return record;
}

// The last argument is the forward answer for the name. Left empty, it means that no lookup
// confirmed the name, so a full name stays unverified.
LocalAddress named(std::string interface, std::string address, std::string name, std::vector<std::string> resolved = {}) {
  return LocalAddress{std::move(interface), std::move(address), std::move(name), true, std::move(resolved)};
}

// The label becomes part of the generated test name, so it must be unique in the table and made of
// letters, digits and underscores.
struct CandidateCase {
  std::string label;
  std::vector<LocalAddress> addresses;
  std::vector<AdvertisedHost> candidates;
};

class Candidates : public testing::TestWithParam<CandidateCase> {};

TEST_P(Candidates, AreCategorizedOrderedAndDeduplicated) {
  EXPECT_EQ(advertised_hosts_from_addresses(GetParam().addresses), GetParam().candidates);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Candidates,
    testing::Values(
        CandidateCase{"lan_and_loopback",
                      {unnamed("lo", "127.0.0.1"), unnamed("eth0", "192.168.1.20")},
                      {{"192.168.1.20", HostCategory::Private}, {"127.0.0.1", HostCategory::Loopback}}},
        CandidateCase{"mesh_interface",
                      {unnamed("Tailscale", "100.101.102.103"), unnamed("tailscale0", "192.168.5.5"),
                       named("tailscale0", "100.100.1.1", "box.tail.ts.net")},
                      {{"100.100.1.1", HostCategory::Mesh},
                       {"box.tail.ts.net", HostCategory::Mesh},
                       {"100.101.102.103", HostCategory::OtherMesh},
                       {"192.168.5.5", HostCategory::OtherMesh}}},
        CandidateCase{"virtual_and_link_local_names_dropped",
                      {named("vEthernet (WSL)", "172.20.0.1", "wsl.example.org", {"172.20.0.1"}),
                       named("docker0", "203.0.113.9", "docker.example.org"),
                       named("eth1", "169.254.10.1", "auto.local")},
                      {{"172.20.0.1", HostCategory::Virtual},
                       {"203.0.113.9", HostCategory::Virtual},
                       {"169.254.10.1", HostCategory::LinkLocal}}},
        CandidateCase{"short_names_never_virtual",
                      {unnamed("br", "10.1.1.1"), unnamed("br-1a2b", "10.2.2.2")},
                      {{"10.1.1.1", HostCategory::Private}, {"10.2.2.2", HostCategory::Virtual}}},
        CandidateCase{"name_shapes",
                      {named("eth0", "192.168.1.20", "box.example.org", {"2001:db8::5", "192.168.1.20"}),
                       named("eth1", "192.168.2.30", "far.example.org", {"198.51.100.1"}),
                       named("eth2", "192.168.3.40", "box.local"), named("eth3", "192.168.4.50", "box"),
                       named("eth4", "192.0.2.2", "192.0.2.99"), named("eth5", "10.9.9.9", "hub.tail.ts.net")},
                      {{"192.0.2.2", HostCategory::Public},
                       {"192.168.1.20", HostCategory::Private},
                       {"192.168.2.30", HostCategory::Private},
                       {"192.168.3.40", HostCategory::Private},
                       {"192.168.4.50", HostCategory::Private},
                       {"10.9.9.9", HostCategory::Private},
                       {"box.example.org", HostCategory::VerifiedFqdn},
                       {"far.example.org", HostCategory::Fqdn},
                       {"box.local", HostCategory::MdnsName},
                       {"box", HostCategory::BareHostname},
                       {"hub.tail.ts.net", HostCategory::OtherMesh}}},
        CandidateCase{"loopback_name_keeps_loopback",
                      {named("lo", "127.0.0.1", "localhost"), named("lo", "127.0.1.1", "box.example.org")},
                      {{"127.0.0.1", HostCategory::Loopback},
                       {"localhost", HostCategory::Loopback},
                       {"127.0.1.1", HostCategory::Loopback},
                       {"box.example.org", HostCategory::Loopback}}},
        CandidateCase{"repeated_name_keeps_first_category",
                      {named("lo", "127.0.0.1", "box"), named("eth0", "192.168.1.2", "box"),
                       unnamed("eth1", "192.168.1.2")},
                      {{"192.168.1.2", HostCategory::Private},
                       {"127.0.0.1", HostCategory::Loopback},
                       {"box", HostCategory::Loopback}}}),
    [](const testing::TestParamInfo<CandidateCase>& info) { return info.param.label; });

TEST(HostsWithinReach, KeepsTheCandidatesOrderAtEachLevel) {
  // One candidate for each outcome: loopback, private, public with a verified name, and a docker0
  // address that no reach admits.
  const std::vector<AdvertisedHost> candidates =
      advertised_hosts_from_addresses({unnamed("lo", "127.0.0.1"), unnamed("eth0", "192.168.1.20"),
                                       named("eth1", "192.0.2.2", "box.example.org", {"192.0.2.2"}),
                                       unnamed("docker0", "172.17.0.1")});
  // Filtering removes entries without sorting again, so Loopback stays last as the reach widens.
  EXPECT_EQ(hosts_within_reach(candidates, Reach::LocalOnly),
            (std::vector<AdvertisedHost>{{"127.0.0.1", HostCategory::Loopback}}));
  EXPECT_EQ(hosts_within_reach(candidates, Reach::ThisNetwork),
            (std::vector<AdvertisedHost>{{"192.168.1.20", HostCategory::Private}, {"127.0.0.1", HostCategory::Loopback}}));
  EXPECT_EQ(hosts_within_reach(candidates, Reach::Public),
            (std::vector<AdvertisedHost>{{"192.0.2.2", HostCategory::Public},
                                         {"192.168.1.20", HostCategory::Private},
                                         {"box.example.org", HostCategory::VerifiedFqdn},
                                         {"127.0.0.1", HostCategory::Loopback}}));

  const std::vector<ReachChoice> choices = host_filter_for_wizard(candidates);
  // An assertion that stops the test, since the lines below index the vector.
  ASSERT_EQ(choices.size(), 3u);
  EXPECT_EQ(choices[0], (ReachChoice{"Local only", "Only this machine reaches the hub.", {"127.0.0.1"}, Reach::LocalOnly}));
  EXPECT_EQ(choices[1].title, "This network");
  EXPECT_EQ(choices[1].description, "Machines on your network, and anything on the mesh.");
  // The wizard's lists must match what hosts_within_reach gave above for the same reach, in the
  // same order but as plain texts.
  EXPECT_EQ(choices[1].hosts, (std::vector<std::string>{"192.168.1.20", "127.0.0.1"}));
  EXPECT_EQ(choices[2].title, "Public");
  EXPECT_EQ(choices[2].description, "Anything that can reach this machine from the internet.");
  EXPECT_EQ(choices[2].hosts, (std::vector<std::string>{"192.0.2.2", "192.168.1.20", "box.example.org", "127.0.0.1"}));
  EXPECT_EQ(choices[2].reach, Reach::Public);
}

TEST(HostsForWizardReach, OffersUsableCandidatesStepByStep) {
  const std::vector<HostCandidate> candidates = {
      {"127.0.0.1", true, HostCategory::Loopback},       {"192.168.1.5", true, HostCategory::Private},
      {"100.100.1.1", true, HostCategory::Mesh},         {"box.local", true, HostCategory::MdnsName},
      {"203.0.113.9", true, HostCategory::Public},       {"hub.example.org", true, HostCategory::VerifiedFqdn},
      {"unverified.example", true, HostCategory::Fqdn},  {"box", true, HostCategory::BareHostname},
      {"100.64.9.9", true, HostCategory::OtherMesh},     {"172.17.0.1", true, HostCategory::Virtual},
      {"169.254.1.1", true, HostCategory::LinkLocal},    {"10.0.0.7", false, HostCategory::Private},
      {"::1", false, HostCategory::Loopback},
  };
  using Hosts = std::vector<std::string>;
  EXPECT_EQ(hosts_for_wizard_reach(candidates, Reach::LocalOnly), (Hosts{"127.0.0.1"}));
  EXPECT_EQ(hosts_for_wizard_reach(candidates, Reach::ThisNetwork),
            (Hosts{"127.0.0.1", "192.168.1.5", "100.100.1.1", "box.local"}));
  // Each wider answer starts with the narrower one and adds to its end, so hosts already offered
  // keep their places.
  EXPECT_EQ(hosts_for_wizard_reach(candidates, Reach::Public),
            (Hosts{"127.0.0.1", "192.168.1.5", "100.100.1.1", "box.local", "203.0.113.9", "hub.example.org"}));
  EXPECT_TRUE(hosts_for_wizard_reach({}, Reach::Public).empty());
}

// A resolver whose answers wait until the test lets them go; shared so that a lookup thread left
// behind at a deadline can still finish after the test.
struct Gate {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  void wait() {
    std::unique_lock lock(mutex);
    // The predicate covers spurious wakeups and also a release that came first: a late waiter
    // finds the gate open and passes at once. The gate is never closed again.
    opened.wait(lock, [this] { return open; });
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      // Set under the mutex, so the change cannot fall between a waiter's check of the flag and
      // its going to sleep, which would lose the wakeup. The lock is dropped before notifying so
      // that woken threads can take it.
      open = true;
    }
    opened.notify_all();
  }
};

// Set the fields first and call lookups() afterwards: the returned functions hold copies of the
// maps and do not see later changes. The gates and the log of asked names are shared pointers, so
// the test and the functions keep using the same objects.
struct FakeResolver {
  std::vector<InterfaceAddress> interfaces;
  std::map<std::string, std::string> names;                   // address -> reverse name
  std::map<std::string, std::vector<std::string>> addresses;  // name -> forward answer
  std::shared_ptr<Gate> reverse_gate;                         // set: reverse lookups hang
  std::shared_ptr<Gate> forward_gate;
  std::shared_ptr<std::vector<std::string>> forward_asked = std::make_shared<std::vector<std::string>>();
  // Guards the log, because forward lookups may run on other threads than the test's.
  std::shared_ptr<std::mutex> asked_mutex = std::make_shared<std::mutex>();

  AddressLookups lookups() const {
    AddressLookups out;
    // Captures own what they use and not a pointer to this object, so the functions stay valid
    // after the resolver is destroyed, even when it was a temporary.
    out.interfaces = [list = interfaces]() -> std::expected<std::vector<InterfaceAddress>, std::string> { return list; };
    out.reverse = [names = names, gate = reverse_gate](const std::string& address) -> std::optional<std::string> {
      if (gate) gate->wait();
      // This one address makes the lookup throw, to show that a failed lookup costs the record its
      // name and nothing more.
      if (address == "10.6.6.6") throw std::runtime_error("resolver broke");
      auto found = names.find(address);
      if (found == names.end()) return std::nullopt;
      return found->second;
    };
    out.forward = [addresses = addresses, gate = forward_gate, asked = forward_asked,
                   mutex = asked_mutex](const std::string& name) {
      {
        // The lock ends before the wait at the gate. Otherwise a hanging lookup would keep the log
        // locked, and other lookups could not record their names.
        std::lock_guard lock(*mutex);
        asked->push_back(name);
      }
      if (gate) gate->wait();
      auto found = addresses.find(name);
      return found == addresses.end() ? std::vector<std::string>{} : found->second;
    };
    // Short, so that the tests with a closed gate soon get their answer; they last at least until
    // this deadline runs out.
    out.phase_deadline = std::chrono::milliseconds(200);
    return out;
  }
};

TEST(GatherLocalAddresses, KeepsIpv4InOrderAndLooksUpNames) {
  FakeResolver fake;
  fake.interfaces = {{"lo", "127.0.0.1", true},        {"lo", "::1", false},
                     {"eth0", "192.168.1.20", true},   {"eth0", "fe80::1", false},
                     {"eth0", "192.168.1.21", true},   {"wlan0", "10.6.6.6", true},
                     {"wlan0", "10.7.7.7", true}};
  fake.names = {{"127.0.0.1", "localhost"}, {"192.168.1.20", "box.example.org"}, {"192.168.1.21", "box"},
                {"10.7.7.7", ""}};
  fake.addresses = {{"box.example.org", {"192.168.1.20", "2001:db8::1"}}};
  auto gathered = gather_local_addresses(fake.lookups());
  ASSERT_TRUE(gathered.has_value()) << gathered.error();
  EXPECT_EQ(*gathered, (std::vector<LocalAddress>{
                           named("lo", "127.0.0.1", "localhost"),
                           named("eth0", "192.168.1.20", "box.example.org", {"192.168.1.20", "2001:db8::1"}),
                           named("eth0", "192.168.1.21", "box"),
                           unnamed("wlan0", "10.6.6.6"),
                           unnamed("wlan0", "10.7.7.7"),
                       }));
  // Only fully qualified names are looked up forwards.
  EXPECT_EQ(*fake.forward_asked, (std::vector<std::string>{"box.example.org"}));
}

TEST(GatherLocalAddresses, HangingReverseLookupsGiveAddressesOnly) {
  FakeResolver fake;
  fake.interfaces = {{"lo", "127.0.0.1", true}, {"eth0", "192.168.1.20", true}};
  fake.names = {{"127.0.0.1", "localhost"}, {"192.168.1.20", "box.example.org"}};
  fake.reverse_gate = std::make_shared<Gate>();
  auto gathered = gather_local_addresses(fake.lookups());
  // Released after gathering has returned: if gathering waited for its lookups, the test would
  // hang above. It also comes before the assertions, because a failing ASSERT leaves the function
  // and would leave the lookup threads blocked.
  fake.reverse_gate->release();
  ASSERT_TRUE(gathered.has_value());
  // The resolver knows both names, but neither arrived before the deadline, so the addresses stand
  // alone.
  EXPECT_EQ(*gathered, (std::vector<LocalAddress>{unnamed("lo", "127.0.0.1"), unnamed("eth0", "192.168.1.20")}));
}

// The reverse lookup succeeds and the forward one hangs, so the name is kept with an empty forward
// answer. That makes it Fqdn although the resolver would have confirmed it, and an unconfirmed
// name is not advertised at any reach.
TEST(GatherLocalAddresses, HangingForwardLookupsLeaveNamesUnverified) {
  FakeResolver fake;
  fake.interfaces = {{"eth0", "192.168.1.20", true}};
  fake.names = {{"192.168.1.20", "box.example.org"}};
  fake.addresses = {{"box.example.org", {"192.168.1.20"}}};
  fake.forward_gate = std::make_shared<Gate>();
  auto gathered = gather_local_addresses(fake.lookups());
  fake.forward_gate->release();
  ASSERT_TRUE(gathered.has_value());
  EXPECT_EQ(*gathered, (std::vector<LocalAddress>{named("eth0", "192.168.1.20", "box.example.org")}));
  EXPECT_EQ(advertised_hosts_from_addresses(*gathered),
            (std::vector<AdvertisedHost>{{"192.168.1.20", HostCategory::Private},
                                         {"box.example.org", HostCategory::Fqdn}}));
}

// This machine's own mesh is what its named mesh addresses say; its addresses and names there are
// "mesh" and advertised from this-network on, those of any other mesh never.
TEST(HostsForReach, OwnMeshAddressesAndNamesAreAdvertised) {
  struct Case {
    std::string label;
    std::vector<InterfaceAddress> interfaces;
    std::map<std::string, std::string> names;
    std::vector<AdvertisedHost> this_network;
  };
  const Case cases[] = {
      {"own_mesh_address_and_name",
       {{"lo", "127.0.0.1", true}, {"tailscale0", "100.100.1.1", true}},
       {{"100.100.1.1", "box.tail1234.ts.net"}},
       {{"100.100.1.1", HostCategory::Mesh},
        {"box.tail1234.ts.net", HostCategory::Mesh},
        {"127.0.0.1", HostCategory::Loopback}}},
      {"unnamed_mesh_address_is_another_meshs",
       {{"lo", "127.0.0.1", true}, {"tailscale0", "100.100.1.1", true}},
       {},
       {{"127.0.0.1", HostCategory::Loopback}}},
      {"lan_name_in_the_own_mesh",
       {{"tailscale0", "100.100.1.1", true}, {"eth0", "192.168.1.5", true}},
       {{"100.100.1.1", "box.tail1234.ts.net"}, {"192.168.1.5", "nas.TAIL1234.ts.net"}},
       {{"192.168.1.5", HostCategory::Private},
        {"100.100.1.1", HostCategory::Mesh},
        {"box.tail1234.ts.net", HostCategory::Mesh},
        {"nas.TAIL1234.ts.net", HostCategory::Mesh}}},
      {"second_mesh_is_another",
       {{"tailscale0", "100.100.1.1", true}, {"ionscale0", "100.80.0.2", true}, {"eth0", "192.168.1.5", true}},
       {{"100.100.1.1", "box.tail1234.ts.net"}, {"100.80.0.2", "pc.elsewhere.example"},
        {"192.168.1.5", "pc.other9.ts.net"}},
       {{"192.168.1.5", HostCategory::Private}, {"100.100.1.1", HostCategory::Mesh},
        {"box.tail1234.ts.net", HostCategory::Mesh}}},
      {"bare_mesh_name",
       {{"tailscale0", "100.100.1.1", true}, {"tailscale0", "100.100.1.2", true}},
       {{"100.100.1.1", "box"}, {"100.100.1.2", "box2"}},
       {{"100.100.1.1", HostCategory::Mesh}, {"box", HostCategory::Mesh}}},
  };
  for (const auto& c : cases) {
    // Adds the label to each failure in this pass, since all the cases share the same lines.
    SCOPED_TRACE(c.label);
    FakeResolver fake;
    fake.interfaces = c.interfaces;
    fake.names = c.names;
    auto gathered = gather_local_addresses(fake.lookups());
    ASSERT_TRUE(gathered.has_value());
    // The call gathers again from fresh lookups, independent of the result above. An error would
    // compare unequal to the expected list, so success is checked as well.
    EXPECT_EQ(hosts_for_reach(Reach::ThisNetwork, fake.lookups()), c.this_network);
    const auto local = hosts_for_reach(Reach::LocalOnly, fake.lookups());
    // Some cases have no loopback interface. Their local list is then empty but still a success,
    // and the loop below has nothing to check.
    ASSERT_TRUE(local.has_value()) << local.error();
    for (const AdvertisedHost& host : *local) {
      EXPECT_EQ(host.kind, HostCategory::Loopback) << host.host;
    }
  }
}

TEST(GatherLocalAddresses, AnUnreadableInterfaceListIsAnErrorAndNoHosts) {
  AddressLookups lookups = FakeResolver{}.lookups();
  // Just this function is replaced. With no interface list there is nothing to look up, so the
  // error has to come back in place of an empty list that would read as a machine without
  // addresses.
  lookups.interfaces = []() -> std::expected<std::vector<InterfaceAddress>, std::string> {
    return std::unexpected(std::string("Operation not permitted"));
  };
  auto gathered = gather_local_addresses(lookups);
  ASSERT_FALSE(gathered.has_value());
  EXPECT_EQ(gathered.error(), "Operation not permitted");
  const auto hosts = hosts_for_reach(Reach::Public, lookups);
  ASSERT_FALSE(hosts.has_value());
  // gather_local_addresses passes the reason on unchanged, and hosts_for_reach puts the context in
  // front of it.
  EXPECT_EQ(hosts.error(), "could not list this machine's addresses: Operation not permitted");
}

TEST(GatherLocalAddresses, OnThisMachineListsTheLoopbackAddress) {
  AddressLookups lookups = system_address_lookups();
  auto listed = lookups.interfaces();
  ASSERT_TRUE(listed.has_value()) << listed.error();
  auto gathered = gather_local_addresses(lookups);
  ASSERT_TRUE(gathered.has_value()) << gathered.error();
  std::size_t ipv4 = 0;
  // Counts the IPv4 entries, since gathering must give one record for each of them, named or not.
  // The interfaces are listed once here and again while gathering, so they have to stay the same
  // in between.
  for (const InterfaceAddress& entry : *listed) ipv4 += entry.ipv4 ? 1 : 0;
  ASSERT_EQ(gathered->size(), ipv4);
  bool loopback = false;
  for (const LocalAddress& record : *gathered) {
    in_addr parsed{};
    EXPECT_EQ(::inet_pton(AF_INET, record.address.c_str(), &parsed), 1) << record.address;
    // The flag and the name must agree: an unnamed record repeats its address as the name, and a
    // named one differs from it. This holds whatever the machine's resolver answers.
    EXPECT_EQ(record.named, record.name != record.address) << record.address;
    if (record.address == "127.0.0.1") {
      loopback = true;
      EXPECT_EQ(address_category(record), HostCategory::Loopback);
    }
  }
  EXPECT_TRUE(loopback);
  // Without a second argument the lookups are not the fake ones, so this covers the default path.
  // Names may or may not be found, but whatever is returned must be Loopback.
  const auto local = hosts_for_reach(Reach::LocalOnly);
  ASSERT_TRUE(local.has_value()) << local.error();
  for (const AdvertisedHost& host : *local) EXPECT_EQ(host.kind, HostCategory::Loopback);
}

}  // namespace
}  // namespace zimbrel::core
