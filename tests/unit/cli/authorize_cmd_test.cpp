/*
 * Settles, from flags, stored credentials and a scan of this machine, which identifier and hosts
 * an authorization would use, and checks the rows that sum the choice up. choose_authorization
 * takes the scan as a function, so the test passes one that returns fixed hosts and notes that it
 * was called; no real address is read. The summary rows are tested apart from this, from a choice
 * built by hand.
 */
#include "cli/authorize_cmd.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zimbrel::cli {
namespace {

records::HubCredentials stored(std::vector<std::string> hosts) {
  records::HubCredentials credentials;
  credentials.server = "https://coord.example";
  credentials.identifier = "lab";
  for (auto& host : hosts) credentials.advertised_hosts.push_back({std::move(host), records::HostCategory::Loopback});
  return credentials;
}

// A hub that is not mesh-only gets no mesh block at all, rather than a block that is switched off.
records::HubConfig hub(bool mesh_only) {
  records::HubConfig config;
  if (mesh_only) {
    records::MeshBlock mesh;
    mesh.enabled = true;
    mesh.mesh_only = true;
    config.mesh = mesh;
  }
  return config;
}

std::vector<std::string> host_texts(const AuthorizeChoice& choice) {
  std::vector<std::string> texts;
  for (const auto& host : choice.hosts) texts.push_back(host.host);
  return texts;
}

TEST(AuthorizeChoice, IdentifierAndHostsComeFromTheFlagsThenTheCredentials) {
  struct Case {
    std::string name;
    AuthorizeArgs args;
    bool mesh_only = false;
    std::optional<records::HubCredentials> credentials;
    std::vector<std::string> scanned;
    std::string identifier;
    std::vector<std::string> hosts;
    std::string refusal;  // empty: chosen
    bool scans = false;
    bool ignored = false;
    bool scan_fails = false;  // this machine's addresses cannot be listed
  };
  // Both --host and --reach are set here, so the rows that use it show which one wins, and that a
  // mesh-only hub sets both aside.
  AuthorizeArgs hosts_given;
  hosts_given.hosts = {"a", "b"};
  hosts_given.reach = Reach::Public;
  AuthorizeArgs reach_given;
  reach_given.reach = Reach::ThisNetwork;
  AuthorizeArgs named;
  named.identifier = "other";
  // Hosts come from --host first, then from a --reach scan, then from the stored credentials. A
  // scan that fails or finds nothing is refused instead of falling back: both of those rows have
  // `old` stored and neither yields it. The identifier is settled separately, so `named` gives
  // `other` while its hosts still come from the credentials.
  const std::vector<Case> cases = {
      {"--host wins over --reach", hosts_given, false, stored({"old"}), {"scanned"}, "lab", {"a", "b"}, ""},
      {"--reach scans", reach_given, false, stored({"old"}), {"192.168.1.20"}, "lab", {"192.168.1.20"}, "", true},
      {"--reach finding nothing", reach_given, false, stored({"old"}), {}, "", {},
       "nothing on this machine matches --reach \u2014 widen it, or pass --host", true},
      {"--reach failing to scan", reach_given, false, stored({"old"}), {"192.168.1.20"}, "", {},
       "could not list this machine's addresses: Operation not permitted", true, false, true},
      {"the recorded hosts", named, false, stored({"old"}), {}, "other", {"old"}, ""},
      {"never authorized", {}, false, std::nullopt, {}, "", {},
       "this hub has never been authorized, so there is no identifier to reuse \u2014 pass --identifier"},
      {"nothing recorded", named, false, stored({}), {}, "", {},
       "this hub does not record what it advertises, so there is nothing to reuse \u2014 pass --host, or --reach to "
       "scan this machine"},
      {"mesh-only ignores the flags", hosts_given, true, stored({"old"}), {"scanned"}, "lab", {}, "", false, true},
      {"mesh-only without flags", {}, true, stored({"old"}), {}, "lab", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool scanned = false;
    const ReachScan scan = [&](core::Reach) -> std::expected<std::vector<records::AdvertisedHost>, std::string> {
      scanned = true;
      if (c.scan_fails) return std::unexpected(std::string("could not list this machine's addresses: Operation not permitted"));
      std::vector<records::AdvertisedHost> out;
      for (const auto& host : c.scanned) out.push_back({host, records::HostCategory::Private});
      return out;
    };
    auto choice = choose_authorization(c.args, hub(c.mesh_only), c.credentials, scan);
    // Checked before the refusal branch so that refused rows also prove whether the scan ran. It
    // must not run when --host is given or the hub is mesh-only, even if a reach was passed.
    EXPECT_EQ(scanned, c.scans);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(choice.has_value());
      EXPECT_EQ(choice.error().alternate_text(), c.refusal);
      continue;
    }
    ASSERT_TRUE(choice.has_value()) << choice.error().alternate_text();
    EXPECT_EQ(choice->identifier, c.identifier);
    EXPECT_EQ(host_texts(*choice), c.hosts);
    EXPECT_EQ(choice->mesh_only, c.mesh_only);
    // True only when a mesh-only hub was given host flags. The same hub without flags also ends
    // with no hosts, but there was nothing to ignore.
    EXPECT_EQ(choice->flags_ignored, c.ignored);
  }
}

// mesh_key is still Never when the flag is switched on, so the second expectation shows an
// override and not a default.
TEST(AuthorizeChoice, RequestAuthKeyMakesTheModeFreshWhateverMeshKeySays) {
  AuthorizeArgs args;
  args.mesh_key = MeshKeyMode::Never;
  EXPECT_EQ(mesh_key_request(args), core::MeshKeyRequest::Never);
  args.request_auth_key = true;
  EXPECT_EQ(mesh_key_request(args), core::MeshKeyRequest::Fresh);
}

TEST(AuthorizeSummary, RowsNameTheHostsOrTheMesh) {
  AuthorizeChoice choice;
  choice.identifier = "lab";
  choice.hosts = {{"a", records::HostCategory::Loopback}, {"b", records::HostCategory::Private}};
  const std::vector<Row> rows = authorize_summary_rows("/srv/lab", "https://coord.example", choice, true);
  const std::vector<Row> expected = {
      {"folder", "/srv/lab"}, {"coordination", "https://coord.example"}, {"identifier", "lab"},
      {"advertised", "a, b"}, {"mesh key", "requested"},
  };
  EXPECT_EQ(rows, expected);

  choice.hosts.clear();
  choice.mesh_only = true;
  const auto mesh = authorize_summary_rows("/srv/lab", "https://coord.example", choice, false);
  // Indexes 3 and 4 rely on the row order compared in full above; on a mesh-only hub the host list
  // gives way to this sentence, so the number of rows before the mesh key stays the same.
  EXPECT_EQ(mesh[3].second, "the mesh only \u2014 no ports opened here");
  EXPECT_EQ(mesh[4].second, "not requested");
}

}  // namespace
}  // namespace zimbrel::cli
