/*
 * Checks how a hub's credentials file is saved, read back and set aside, and what is worked out
 * from the record once it is loaded. The file tests use scratch folders and mostly start from one
 * sample record in the test data, comparing bytes and modes on disk as well as loaded values. Two
 * ways of reading are told apart: one takes an unreadable file for no credentials, the other
 * reports it with its path and reason. The rest are mainly tables of cases for the derived values:
 * coordination trust, node id, mesh key, deletion URL and compose arguments.
 */
#include "core/state/credentials.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/state/reporter_seed.hpp"
#include "platform/files.hpp"
#include "support/files.hpp"
#include "support/test_paths.hpp"
#include "unit/core/engine/engine_fake.hpp"

namespace zimbrel::core {
namespace {

namespace fs = std::filesystem;
using testing::file_mode;

const fs::path kFixture = fs::path(ZIMBREL_TEST_DATA) / "status";

// Reads the sample record afresh for each caller, so a test may change its copy freely. The check
// is an EXPECT because ASSERT cannot be used in a function that returns a value; if the fixture
// does not load, the caller goes on with an empty record and the failure is already noted.
HubCredentials sample_credentials() {
  auto read = load_hub_credentials(kFixture);
  EXPECT_TRUE(read.has_value());
  return read.value_or(HubCredentials{});
}

// Binary mode keeps every byte as given, which the damaged inputs below rely on. The stream is a
// temporary, so it is flushed and closed before the next statement reads the file.
void write_text(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

TEST(HubCredentialsFile, SavesOwnerOnlyAndReadsBackTheSameRecord) {
  testing::ScratchFolder hub;
  HubCredentials credentials = sample_credentials();
  // A key the program has no field for must survive the round trip; the equality check after
  // loading covers it.
  credentials.envelope.extra["unknown_to_us"] = nlohmann::json::parse(R"({"kept":[1]})");
  credentials.envelope.refresh_token = "rotating";
  const mode_t previous = ::umask(0);  // a permissive umask must not widen the file
  // The result is kept and checked only after the umask is put back: the umask belongs to the
  // whole process, and a failing ASSERT would return from the test with it still 0.
  auto saved = save_hub_credentials(hub.path, credentials);
  ::umask(previous);
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  EXPECT_EQ(file_mode(hub_credentials_path(hub.path)), 0600u);
  EXPECT_EQ(load_hub_credentials(hub.path), credentials);

  const auto text = platform::read_file(hub_credentials_path(hub.path));
  ASSERT_TRUE(text.has_value());
  // The file holds exactly the rendered text, so later tests can use hub_credentials_text to build
  // file contents or to compare with them. It ends in one newline, not two.
  EXPECT_EQ(*text, hub_credentials_text(credentials));
  EXPECT_TRUE(text->ends_with("}\n"));
  EXPECT_FALSE(text->ends_with("\n\n"));
  // A file written with a wider mode is narrowed when it is replaced.
  ::chmod(hub_credentials_path(hub.path).c_str(), 0644);
  ASSERT_TRUE(save_hub_credentials(hub.path, credentials).has_value());
  EXPECT_EQ(file_mode(hub_credentials_path(hub.path)), 0600u);
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(hub.path), fs::directory_iterator()), 1);
}

// The reporter's seed copy is written first: one that cannot be written (a file where its folder
// goes) leaves the credentials as they were, saved or set aside.
TEST(HubCredentialsFile, ASeedThatCannotBeWrittenLeavesTheCredentialsAsTheyWere) {
  testing::ScratchFolder hub;
  // With a profile in the folder, saving also writes a seed copy. The test above has no profile
  // and ends with the credentials file as the only entry.
  write_text(hub.path / "hub_config.yaml",
             testing::file_text(fs::path(ZIMBREL_TEST_DATA) / "yaml" / "profile_base.yaml"));
  const std::string before = "{\"earlier\": true}\n";
  write_text(hub_credentials_path(hub.path), before);
  // A plain file under this name makes it impossible to create the folder, whatever rights the
  // test runs with; permission bits would not stop root.
  write_text(hub.path / ".zimbrel", "a file where the folder goes\n");

  EXPECT_FALSE(save_hub_credentials(hub.path, sample_credentials()).has_value());
  EXPECT_EQ(testing::file_text(hub_credentials_path(hub.path)), before);
  // Setting aside also has to update the seed, so it fails at the same obstacle, before the
  // credentials are moved or a deregistered copy appears.
  EXPECT_FALSE(set_aside_deregistered_credentials(hub.path).has_value());
  EXPECT_EQ(testing::file_text(hub_credentials_path(hub.path)), before);
  EXPECT_FALSE(fs::exists(hub.path / "hub_credentials.deregistered.json"));

  // Only the obstacle is removed, and the same two calls then succeed, which shows it was the
  // cause of both failures.
  fs::remove(hub.path / ".zimbrel");
  ASSERT_TRUE(save_hub_credentials(hub.path, sample_credentials()).has_value());
  const fs::path copy = reporter_seed_folder(hub.path) / "hub_credentials.json";
  EXPECT_EQ(testing::file_text(copy), testing::file_text(hub_credentials_path(hub.path)));
  ASSERT_TRUE(set_aside_deregistered_credentials(hub.path).has_value());
  EXPECT_FALSE(fs::exists(copy)) << "the seed holds no credentials once they are set aside";
}

// Starts from a record that lacks the optional parts and checks how each absence is written: a
// missing issuer leaves no key, missing hosts become an empty list, and a missing mesh grant
// becomes an object with null members.
TEST(HubCredentialsFile, ReadsWhatTheSavedFormLeftOutBackAsItWas) {
  testing::ScratchFolder hub;
  write_text(hub_credentials_path(hub.path),
             R"({"version":1,"server":"s","identifier":"i","authorizedAt":"t",
                 "envelope":{"token_type":"B","access_token":"a","client_id":"c","later":"kept"}})");
  auto read = load_hub_credentials(hub.path);
  ASSERT_TRUE(read.has_value());
  ASSERT_TRUE(save_hub_credentials(hub.path, *read).has_value());
  const std::string text = platform::read_file(hub_credentials_path(hub.path)).value();
  EXPECT_EQ(text.find("\"issuer\""), std::string::npos);
  EXPECT_NE(text.find("\"advertised_hosts\": []"), std::string::npos);
  EXPECT_NE(text.find("\"mesh\": {\n      \"ionscale_auth_key\": null,\n      \"ionscale_coord_url\": null\n    }"),
            std::string::npos);
  // Unknown keys come after the known ones. If "clients" were missing, find would return npos, the
  // largest value, and the comparison would fail; a lost "later" is caught by the equality check
  // that follows.
  EXPECT_LT(text.find("\"clients\""), text.find("\"later\": \"kept\""));
  EXPECT_EQ(load_hub_credentials(hub.path), read);
}

TEST(HubCredentialsFile, AnythingThatDoesNotReadCountsAsNoCredentials) {
  testing::ScratchFolder hub;
  EXPECT_EQ(load_hub_credentials(hub.path), std::nullopt);  // no file
  // Each damaged text differs from this good one in a single place, apart from the empty and the
  // non-JSON text, so the refusal can be put down to that change.
  const std::string good = hub_credentials_text(sample_credentials());
  // The cases show that key names must match exactly, spelling and case included, that bytes which
  // cannot occur in UTF-8 are refused, and that nothing but the record may follow it.
  // string::replace throws when find has returned npos, so a fixture that lost one of these keys
  // fails loudly instead of passing as undamaged.
  const std::string damaged[] = {
      "",
      "{ not json",
      std::string(good).replace(good.find("authorizedAt"), 12, "authorized_at"),
      std::string(good).replace(good.find("\"private\""), 9, "\"Private\""),
      std::string(good).replace(good.find("\"server\": \"https"), 17, "\"server\": \"\xff\xfe"),
      good + "x",
  };
  for (const std::string& text : damaged) {
    write_text(hub_credentials_path(hub.path), text);
    EXPECT_EQ(load_hub_credentials(hub.path), std::nullopt) << text;
    // Loading leaves the file as it was.
    EXPECT_EQ(platform::read_file(hub_credentials_path(hub.path)).value(), text);
  }
  testing::ScratchFolder other;
  fs::create_directory(hub_credentials_path(other.path));  // a folder where the file should be
  EXPECT_EQ(load_hub_credentials(other.path), std::nullopt);
}

// read_hub_credentials has three outcomes: a record, an empty optional when there is no file, and
// an error carrying path and reason. load_hub_credentials gives nullopt for the last two alike.
TEST(HubCredentialsFile, AFileThatDoesNotReadIsToldApartFromNoFile) {
  testing::ScratchFolder hub;
  auto none = read_hub_credentials(hub.path);
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_EQ(*none, std::nullopt);

  const std::string path = hub_credentials_path(hub.path).string();
  struct Case {
    std::string text;
    std::string reason;
  };
  const std::string good = hub_credentials_text(sample_credentials());
  // Columns count from 1, so in "{ not json" the brace is column 1, the space 2 and the offending
  // n is 3. Empty text reports column 0 because no character was read.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{ not json", "key must be a string at line 1 column 3"},
      {std::string(good).replace(good.find("\"server\": \"https"), 17, "\"server\": \"\xff\xfe"),
       "it is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    write_text(hub_credentials_path(hub.path), c.text);
    auto read = read_hub_credentials(hub.path);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error().path, path);
    EXPECT_EQ(read.error().reason, c.reason) << c.text;
    // The message is put together from the path and the reason, so callers can show it without
    // adding the file name.
    EXPECT_EQ(read.error().message(), path + " cannot be read (" + c.reason + ")");
  }
  testing::ScratchFolder other;
  fs::create_directory(hub_credentials_path(other.path));
  auto folder = read_hub_credentials(other.path);
  ASSERT_FALSE(folder.has_value());
  // The expected reason is taken from the system's own error text, since its wording differs
  // between platforms.
  EXPECT_EQ(folder.error().reason, std::make_error_code(std::errc::is_a_directory).message());
  // A FIFO (which would wait for a writer) and a device are refused at once, naming the file.
  testing::ScratchFolder odd;
  ASSERT_EQ(::mkfifo(hub_credentials_path(odd.path).c_str(), 0600), 0);
  auto fifo = read_hub_credentials(odd.path);
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().message(), hub_credentials_path(odd.path).string() + " cannot be read (not a regular file)");
  fs::remove(hub_credentials_path(odd.path));
  // Reading /dev/zero never reaches an end, so the kind of file has to be checked before its
  // contents are read to the end.
  fs::create_symlink("/dev/zero", hub_credentials_path(odd.path));
  EXPECT_EQ(read_hub_credentials(odd.path).error().reason, "not a regular file");
}

TEST(HubCredentialsFile, DeregisteredCopyReplacesAnEarlierOne) {
  testing::ScratchFolder hub;
  const HubCredentials credentials = sample_credentials();
  ASSERT_TRUE(save_hub_credentials(hub.path, credentials).has_value());
  // The earlier copy is written through a plain stream, with whatever mode the umask gives. The
  // checks below want both its contents and its mode replaced.
  write_text(deregistered_credentials_path(hub.path), "an earlier copy");
  ASSERT_TRUE(set_aside_deregistered_credentials(hub.path).has_value());
  EXPECT_FALSE(fs::exists(hub_credentials_path(hub.path)));
  EXPECT_EQ(load_hub_credentials(hub.path), std::nullopt);
  EXPECT_EQ(platform::read_file(deregistered_credentials_path(hub.path)).value(), hub_credentials_text(credentials));
  EXPECT_EQ(file_mode(deregistered_credentials_path(hub.path)), 0600u);
  // Without credentials there is nothing to move, and the copy stays.
  EXPECT_FALSE(set_aside_deregistered_credentials(hub.path).has_value());
  EXPECT_TRUE(fs::exists(deregistered_credentials_path(hub.path)));
}

// The issuer is passed through as it is, even when empty, and the key set URL comes from the first
// of self, mesh and auth that has one. Having one means being present, not being non-empty: an
// empty URL ends the search and then yields none. The hub keys URL comes from self alone.
TEST(CoordinationTrust, ComesFromTheIssuerThenSelfMeshAndAuth) {
  auto self_with = [](std::optional<std::string> jwks, std::optional<std::string> keys) {
    HubSelf self;
    self.jwks_url = std::move(jwks);
    self.hub_keys_url = std::move(keys);
    return self;
  };
  // The grants are filled by position: key set URL, mesh key, then the address that goes with the
  // key. The two URLs differ in their path so that a result shows which grant it came from.
  const HubMeshGrant auth{"https://c/auth-jwks", std::nullopt, std::nullopt};
  const HubMeshGrant mesh{"https://c/mesh-jwks", "key", std::nullopt};
  const HubMeshGrant keyless_mesh{std::nullopt, "key", std::nullopt};
  struct Case {
    const char* name;
    std::optional<std::string> issuer;
    std::optional<HubSelf> self;
    HubMeshGrant mesh;
    std::optional<HubMeshGrant> auth;
    CoordinationTrust trust;
  };
  const Case cases[] = {
      {"everything from self", "https://c/o", self_with("https://c/jwks", "https://c/keys"), mesh, auth,
       {"https://c/o", "https://c/jwks", "https://c/keys"}},
      {"no issuer", std::nullopt, self_with("https://c/jwks", std::nullopt), mesh, std::nullopt,
       {std::nullopt, "https://c/jwks", std::nullopt}},
      {"an empty issuer stays empty", "", std::nullopt, keyless_mesh, std::nullopt, {"", std::nullopt, std::nullopt}},
      {"only the mesh names one", "i", std::nullopt, mesh, std::nullopt, {"i", "https://c/mesh-jwks", std::nullopt}},
      {"no self falls back to the mesh before auth", "i", std::nullopt, mesh, auth,
       {"i", "https://c/mesh-jwks", std::nullopt}},
      {"self without jwks falls back to the mesh", "i", self_with(std::nullopt, "https://c/keys"), mesh, auth,
       {"i", "https://c/mesh-jwks", "https://c/keys"}},
      {"a mesh without jwks falls back to auth", "i", self_with(std::nullopt, "https://c/keys"), keyless_mesh, auth,
       {"i", "https://c/auth-jwks", "https://c/keys"}},
      {"an empty jwks in self does not", "i", self_with("", ""), mesh, auth, {"i", std::nullopt, std::nullopt}},
      {"an empty jwks in the mesh does not", "i", std::nullopt, HubMeshGrant{"", "key", std::nullopt}, auth,
       {"i", std::nullopt, std::nullopt}},
      {"an empty jwks in auth", std::nullopt, std::nullopt, keyless_mesh, HubMeshGrant{"", std::nullopt, std::nullopt},
       {}},
      {"none anywhere", "i", std::nullopt, keyless_mesh, std::nullopt, {"i", std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    HubCredentials credentials;
    credentials.issuer = c.issuer;
    credentials.envelope.self = c.self;
    credentials.envelope.mesh = c.mesh;
    credentials.envelope.auth = c.auth;
    EXPECT_EQ(coordination_trust_from_credentials(credentials), c.trust) << c.name;
  }
}

TEST(CoordinationTrust, OfAFolderIsEmptyWithoutCredentials) {
  testing::ScratchFolder hub;
  // A missing file is a success holding an empty trust, not an error. The next test covers the
  // file that exists but does not read.
  EXPECT_EQ(load_coordination_trust(hub.path), CoordinationTrust{});
  HubCredentials credentials = sample_credentials();
  credentials.issuer = "https://coord.example.org/o";
  credentials.envelope.self = HubSelf{};
  credentials.envelope.self->jwks_url = "https://coord.example.org/jwks";
  ASSERT_TRUE(save_hub_credentials(hub.path, credentials).has_value());
  EXPECT_EQ(load_coordination_trust(hub.path),
            (CoordinationTrust{"https://coord.example.org/o", "https://coord.example.org/jwks", std::nullopt}));
}

// A file that is there but does not read is never taken for no login: the services would be given
// another issuer and key set than the hub's. The refusal names the file and why it does not read.
TEST(UnreadableLogin, IsAnErrorNamingTheFileNeverNoTrust) {
  const std::string good = hub_credentials_text(sample_credentials());
  struct Case {
    std::string name;
    std::string text;
    std::string reason;
  };
  // An empty reason means the wording is not pinned for that case; the path and the shape of the
  // refusal are still checked.
  const Case cases[] = {
      {"a stray byte", std::string(good).insert(good.find("\"server\""), "\xe9"), "it is not valid UTF-8"},
      {"a half-finished edit", good.substr(0, good.size() / 2), ""},
      {"an empty file", "", "EOF while parsing a value at line 1 column 0"},
      {"over its bound", good + std::string(kCredentialsFileLimit, ' '), ""},
      {"valid JSON that is not credentials", "{}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScratchFolder hub;
    const std::string path = hub_credentials_path(hub.path).string();
    write_text(hub_credentials_path(hub.path), c.text);
    const auto trust = load_coordination_trust(hub.path);
    ASSERT_FALSE(trust.has_value());
    EXPECT_EQ(trust.error().path, path);
    if (!c.reason.empty()) {
      EXPECT_EQ(trust.error().reason, c.reason);
    }
    const std::string refusal = trust.error().render_refusal();
    EXPECT_TRUE(refusal.starts_with(path + " cannot be read (")) << refusal;
    // The refusal also tells the user that nothing was changed, so this promise is part of what
    // callers of render_refusal rely on.
    EXPECT_NE(refusal.find("nothing was changed"), std::string::npos) << refusal;
    // Reading changes nothing of the file.
    EXPECT_EQ(platform::read_file(hub_credentials_path(hub.path), 2 * kCredentialsFileLimit).value(), c.text);
  }
}

// The id is sub, organization and hub joined with hyphens, with each character that is not kept
// turned into one underscore. Hyphens inside a part are replaced too, so "a-b" becomes a_b and the
// joining hyphens stay recognizable.
TEST(HubNodeId, ReplacesEveryOtherCharacterAndNeedsAllThreeParts) {
  struct Case {
    std::optional<std::string> sub, organization, hub, id;
  };
  // Replacement goes by character, not by byte: the accented letter is two bytes and the emoji
  // four, yet each gives a single underscore. Empty parts are accepted and leave just the two
  // hyphens, while a missing part means no id at all.
  const Case cases[] = {
      {"u.1", "Lab One", "h", "u_1-Lab_One-h"},
      {"42", "lab", "7", "42-lab-7"},
      {"\xC3\xA9t\xC3\xA9", "a-b", "\xF0\x9F\x98\x80", "_t_-a_b-_"},
      {"", "", "", "--"},
      {"u", "o", std::nullopt, std::nullopt},
      {std::nullopt, "o", "h", std::nullopt},
  };
  for (const Case& c : cases) {
    HubSelf self;
    self.sub = c.sub;
    self.organization = c.organization;
    self.hub = c.hub;
    EXPECT_EQ(sanitized_node_id(self), c.id);
    HubEnvelope envelope;
    envelope.self = self;
    EXPECT_EQ(hub_node_id(envelope), c.id);
  }
  EXPECT_EQ(hub_node_id(HubEnvelope{}), std::nullopt);
}

// Key and address are taken from the same grant. When the mesh grant has no key, auth supplies
// both, and the address stays empty if auth has none, even though the mesh grant names one.
TEST(GrantedMeshKey, FromTheMeshGrantElseFromAuthNeverMixed) {
  struct Case {
    const char* name;
    HubMeshGrant mesh;
    std::optional<HubMeshGrant> auth;
    std::optional<GrantedMeshKey> key;
  };
  // A blank key still counts as present when the grant is chosen, so the mesh grant is picked and
  // then found to hold nothing usable; auth is not tried after that.
  const Case cases[] = {
      {"mesh", {std::nullopt, "k", "https://m"}, HubMeshGrant{std::nullopt, "a", "https://a"},
       GrantedMeshKey{"k", "https://m"}},
      {"auth when mesh has no key", {std::nullopt, std::nullopt, "https://m"}, HubMeshGrant{std::nullopt, "a", std::nullopt},
       GrantedMeshKey{"a", std::nullopt}},
      {"no auth", {}, std::nullopt, std::nullopt},
      {"a blank key is none", {std::nullopt, "  ", "https://m"}, HubMeshGrant{std::nullopt, "a", "https://a"},
       std::nullopt},
  };
  for (const Case& c : cases) {
    HubEnvelope envelope;
    envelope.mesh = c.mesh;
    envelope.auth = c.auth;
    EXPECT_EQ(granted_mesh_key(envelope), c.key) << c.name;
  }
}

// An endpoint named in the document wins, but only if it is a string; the number 5 is passed over.
// Otherwise the URL is built from the token endpoint by dropping trailing slashes and replacing a
// final /o/token with /f/hubdelete/.
TEST(HubDeletionUrl, PrefersTheDocumentsOwnEndpointElseTheTokenPath) {
  using Extra = std::map<std::string, nlohmann::json>;
  struct Case {
    Extra extra;
    std::optional<std::string> token_endpoint;
    std::optional<std::string> url;
  };
  // The prefix before /o/token is kept, so /api/o/token/ gives /api/f/hubdelete/. A path ending in
  // /oauth/token does not match, and without a document endpoint it gives no URL.
  const Case cases[] = {
      {{}, "https://c.example/o/token", "https://c.example/f/hubdelete/"},
      {{}, "https://c.example/o/token//", "https://c.example/f/hubdelete/"},
      {{}, "https://c.example/api/o/token/", "https://c.example/api/f/hubdelete/"},
      {{}, "https://c.example/oauth/token", std::nullopt},
      {{}, std::nullopt, std::nullopt},
      {{{"hub_deletion_endpoint", "https://c.example/del"}}, "https://c.example/o/token", "https://c.example/del"},
      {{{"hub_deletion_endpoint", 5}}, "https://c.example/o/token", "https://c.example/f/hubdelete/"},
      {{{"hub_deletion_endpoint", "https://c.example/del"}}, std::nullopt, "https://c.example/del"},
  };
  for (const Case& c : cases) EXPECT_EQ(hub_deletion_url(c.extra, c.token_endpoint), c.url);
}

// Order matters here: the entrypoint option must stand before the service name, and what follows
// the name is handed to sh. The script stays one argument, so its redirection and || are
// interpreted by the shell in the container and not on the host.
TEST(ComposeRunShellArgs, RunsTheScriptInAOneOffContainer) {
  EXPECT_EQ(compose_run_shell_args("reporter", "cat /state/reporter.json 2>/dev/null || true"),
            (std::vector<std::string>{"compose", "run", "--rm", "--no-deps", "-T", "--entrypoint", "sh", "reporter",
                                      "-c", "cat /state/reporter.json 2>/dev/null || true"}));
}

}  // namespace
}  // namespace zimbrel::core
