/*
 * Runs `drop_copied_leftovers` on a folder that looks like a plain file copy of a working hub, and
 * checks that what belongs to the original no longer acts in the copy. Restore records, the login,
 * the reporter's rescue folder and mesh.env are moved into a set-aside folder, while the profile,
 * the compose file and the lock are rewritten to match. The fixture builds that copy on disk, and
 * tests remove or add pieces before the call. The returned notes are checked along with the files,
 * since they tell the owner what happened. Further tests cover repeated runs, copies of copies and
 * a linked set-aside folder.
 */
#include "core/bringup/copy_leftovers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "core/bringup/hub_ownership.hpp"
#include "core/config/secrets.hpp"
#include "core/generate/lock_records.hpp"
#include "core/state/credentials.hpp"
#include "core/state/hub_record.hpp"
#include "core/state/lock_file.hpp"
#include "core/state/profile.hpp"
#include "records/yaml.hpp"
#include "support/files.hpp"
#include "support/test_paths.hpp"

namespace zimbrel::core {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::file_mode;
using testing::file_text;

// The compose file a meshed hub with a reporter has, as far as the reporter reaches into it.
constexpr const char* kCompose = R"(services:
  gateway:
    image: caddy:2
  tailscale:
    image: tailscale/tailscale:latest
    environment:
      TS_HOSTNAME: my-hub
      TS_SOCKET: /var/run/tailscale/tailscaled.sock
    volumes:
    - tailscale_state:/var/lib/tailscale
    - tailscale_socket:/var/run/tailscale
  reporter:
    image: yormund/reporter:latest
    command:
    - hub-report
    volumes:
    - ./.zimbrel/reporter-seed:/seed:ro
    - reporter_state:/state
    - tailscale_socket:/var/run/tailscale:ro
volumes:
  db_data: {}
  tailscale_state: {}
  reporter_state: {}
  tailscale_socket: {}
)";

// The token text is easy to recognise, so a test can check both that the file survives and that no
// note quotes it.
constexpr const char* kCredentials = R"({"version": 1, "envelope": {"refresh_token": "refresh-of-the-original"}})";
constexpr const char* kRestore = R"({"backup": "/backups/b1", "safety_copies": ["orig_db_data-before-restore"]})";

// The mode is set after writing and replaces the one the file was created with, so it does not
// depend on the umask. By default the owner alone can read and write.
void write(const fs::path& path, const std::string& text, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, mode);
}

// A copy of a hub as `cp` makes it of one that was restoring and reports its health.
class CopyLeftovers : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` writes the final name over the X's, so it needs the string's own writable buffer.
    std::string pattern = (fs::temp_directory_path() / "zimbrel-leftovers-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // Resolves links in the temporary path, so the paths the tests build and look for in notes
    // contain none.
    root_ = fs::canonical(pattern);
    copy_ = root_ / "copy";
    // This folder is not created: the tests use the original's path as text in notes and records.
    original_.path = (root_ / "orig").string();
    write(copy_ / "hub_config.yaml", file_text(fs::path(ZIMBREL_TEST_DATA) / "yaml" / "profile_base.yaml"));
    write(copy_ / "docker-compose.yaml", kCompose);
    records::Lock lock;
    // With its hash in the lock, the compose file counts as generated. The tests later check that
    // the hash follows the rewritten file.
    lock.files["docker-compose.yaml"] = sha256_hex(kCompose);
    ASSERT_TRUE(write_lock(copy_, lock).has_value());
    // A copy made without -p, under a loose umask: the credentials are readable by others.
    write(copy_ / "hub_credentials.json", kCredentials, fs::perms(0644));
    // A second copy of the login, in the folder the compose file mounts into the reporter; it must
    // go as well.
    write(copy_ / ".zimbrel" / "reporter-seed" / "hub_credentials.json", kCredentials, fs::perms(0644));
    write(copy_ / ".zimbrel" / "restore.json", kRestore);
    write(copy_ / ".reporter-rescue" / "reporter.json", R"({"refresh_token": "rotated-of-the-original"})");
  }
  // Also called directly by the tests that loop over cases, to drop one copy before `SetUp` makes
  // the next. Errors are ignored so that cleaning up does not fail a test.
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Worked out from the current `copy_` at each call, so it stays right after `SetUp` has made a
  // new folder.
  fs::path aside(const std::string& name) const { return copied_leftovers_folder(copy_) / name; }

  fs::path root_, copy_;
  HubRecord original_;
};

// The copies a restore of the original kept are that hub's volumes: their record goes aside too.
TEST_F(CopyLeftovers, SetsAsideTheRecordOfTheCopiesTheOriginalsRestoreKept) {
  const std::string kept = R"({"backup": "/b/1", "safety_copies": ["orig_before_restore_x_postgres"], "unfinished_copies": []})";
  // Without restore.json, the note about the kept copies comes first and can be checked at index
  // 0.
  fs::remove(copy_ / ".zimbrel" / "restore.json");
  write(copy_ / ".zimbrel" / "restore_copies.json", kept);
  auto dropped = drop_copied_leftovers(copy_, original_);
  ASSERT_TRUE(dropped.has_value()) << dropped.error();
  ASSERT_FALSE(dropped->empty());
  EXPECT_THAT((*dropped)[0], AllOf(HasSubstr("copies a restore"), HasSubstr(original_.path),
                                   HasSubstr(aside("restore_copies.json").string())));
  EXPECT_FALSE(fs::exists(copy_ / ".zimbrel" / "restore_copies.json"));
  EXPECT_EQ(file_text(aside("restore_copies.json")), kept);
}

TEST_F(CopyLeftovers, SetsAsideTheOriginalsRestoreRecordAndLoginAndDropsTheReporter) {
  auto dropped = drop_copied_leftovers(copy_, original_);
  ASSERT_TRUE(dropped.has_value()) << dropped.error();
  // One note for the restore record, one for the login together with the reporter, and one for the
  // mesh key that the profile holds.
  ASSERT_EQ(dropped->size(), 3u);
  EXPECT_THAT((*dropped)[0], AllOf(HasSubstr("restore"), HasSubstr(original_.path), HasSubstr(aside("restore.json").string())));
  EXPECT_THAT((*dropped)[1], AllOf(HasSubstr("does not use the hub in " + original_.path + "'s login"),
                                   HasSubstr(aside("hub_credentials.json").string()),
                                   HasSubstr(aside("reporter-rescue").string()),
                                   HasSubstr("runs without a health reporter"), HasSubstr("`zimbrel authorize`")));
  // The notes are meant to be shown, so they name files and must not quote the tokens inside them.
  for (const auto& note : *dropped) EXPECT_THAT(note, AllOf(Not(HasSubstr("refresh-of")), Not(HasSubstr("rotated-of"))));

  // Nothing is lost, and what holds a secret is the owner's alone.
  EXPECT_FALSE(fs::exists(copy_ / ".zimbrel" / "restore.json"));
  EXPECT_EQ(file_text(aside("restore.json")), kRestore);
  EXPECT_FALSE(fs::exists(copy_ / "hub_credentials.json"));
  EXPECT_EQ(file_text(aside("hub_credentials.json")), kCredentials);
  // The file arrived as 0644, so the mode has to be tightened on the way; a bare rename would keep
  // it readable by others.
  EXPECT_EQ(file_mode(aside("hub_credentials.json")), 0600u);
  EXPECT_FALSE(fs::exists(copy_ / ".reporter-rescue"));
  EXPECT_THAT(file_text(aside("reporter-rescue") / "reporter.json"), HasSubstr("rotated-of-the-original"));
  EXPECT_EQ(file_mode(aside("reporter-rescue")), 0700u);
  EXPECT_EQ(file_mode(copied_leftovers_folder(copy_)), 0700u);
  // The seed is deleted and not set aside: it held the same text as hub_credentials.json, which is
  // kept.
  EXPECT_FALSE(fs::exists(copy_ / ".zimbrel" / "reporter-seed" / "hub_credentials.json"));

  // The profile and the compose file run no reporter, and nothing else of the stack changed.
  auto profile = load_profile(copy_);
  ASSERT_TRUE(profile.has_value());
  EXPECT_FALSE(profile->config.reporter.has_value());
  ASSERT_TRUE(profile->config.mesh.has_value()) << "the rest of the profile stays";
  const std::string compose = file_text(copy_ / "docker-compose.yaml");
  // Taking out the reporter's block is not enough. The socket volume and `TS_SOCKET` on the
  // tailscale service were there for the reporter, so they go too, while `tailscale_state` and
  // `TS_HOSTNAME` stay.
  EXPECT_THAT(compose, AllOf(Not(HasSubstr("reporter")), Not(HasSubstr("tailscale_socket")), Not(HasSubstr("TS_SOCKET"))));
  EXPECT_THAT(compose, AllOf(HasSubstr("gateway:"), HasSubstr("db_data"), HasSubstr("tailscale_state:/var/lib/tailscale"),
                             HasSubstr("TS_HOSTNAME")));
  EXPECT_TRUE(records::parse_yaml(compose).has_value());
  // The lock's hash has to be renewed with the file. With the old hash, the rewritten compose file
  // would look edited by hand.
  EXPECT_EQ(read_lock(copy_).files.at("docker-compose.yaml"), sha256_hex(compose))
      << "the file is still the generated one, not one edited by hand";

  // Run again (as after a stop), it has nothing left to do.
  auto again = drop_copied_leftovers(copy_, original_);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_TRUE(again->empty());
  // A second run must also leave the file's bytes alone, not merely report nothing.
  EXPECT_EQ(file_text(copy_ / "docker-compose.yaml"), compose);
}

// Each step run alone, as when the copy brought only part of it or a stop came between steps.
TEST_F(CopyLeftovers, SaysOnlyWhatItDid) {
  // `notes` is the exact number of notes. `says` and `never` are looked up in the joined text, so
  // it does not matter which note holds a phrase.
  struct Case {
    const char* what;
    std::vector<fs::path> gone;  // removed from the fixture first, relative to the copy
    std::size_t notes;
    std::vector<std::string> says;
    std::vector<std::string> never;
  };
  const fs::path credentials = "hub_credentials.json", rescue = ".reporter-rescue", restore = ".zimbrel/restore.json",
                 profile = "hub_config.yaml";
  // The notes depend on which files are left. In the second case the profile alone remains of the
  // four, which gives two notes, one for the reporter and one for the mesh key. Where the profile
  // is gone as well, nothing may be said about the mesh.
  const std::vector<Case> cases{
      {"a restore record alone", {credentials, rescue, profile}, 1, {"The record of a restore"}, {"login", "mesh"}},
      {"stopped after the login was set aside",
       {credentials, rescue, restore},
       2,
       {"runs without a health reporter", "the key was taken out of its profile"},
       {"set aside as", "restore"}},
      {"a login and no reporter", {rescue, restore, profile}, 1, {"set aside as", "`zimbrel authorize`"},
       {"without a health reporter", "restore", "mesh"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // gtest runs `SetUp` once per test, so a case starts over by hand; otherwise it would meet the
    // set-aside folder of the case before.
    TearDown();
    SetUp();
    for (const auto& path : c.gone) fs::remove_all(copy_ / path);
    auto dropped = drop_copied_leftovers(copy_, original_);
    ASSERT_TRUE(dropped.has_value()) << dropped.error();
    ASSERT_EQ(dropped->size(), c.notes);
    std::string said;
    for (const auto& note : *dropped) said += note + "\n";
    for (const auto& text : c.says) EXPECT_THAT(said, HasSubstr(text));
    for (const auto& text : c.never) EXPECT_THAT(said, Not(HasSubstr(text)));
  }
  // Last case: the compose file still names the reporter and the seed still holds a login, but
  // with these four paths gone there is nothing to report and no folder is made.
  TearDown();
  SetUp();
  for (const auto& path : {fs::path("hub_credentials.json"), fs::path(".zimbrel/restore.json"), fs::path(".reporter-rescue")})
    fs::remove_all(copy_ / path);
  fs::remove(copy_ / "hub_config.yaml");
  auto nothing = drop_copied_leftovers(copy_, original_);
  ASSERT_TRUE(nothing.has_value()) << nothing.error();
  EXPECT_TRUE(nothing->empty());
  EXPECT_FALSE(fs::exists(copied_leftovers_folder(copy_))) << "nothing to set aside makes no folder";
}

// The original's mesh key stays out of the copy: its mesh.env is set aside and its profile keeps
// the rest of the mesh block without the key. A key granted with a login is asked for again by
// `authorize`; one given by hand only with --mesh-key fresh.
TEST_F(CopyLeftovers, SetsAsideTheOriginalsMeshKey) {
  struct Case {
    const char* what;
    bool env;    // the copy brought mesh.env
    bool login;  // the key was granted with a login
    std::string says;
  };
  const std::vector<Case> cases{
      {"mesh.env and a key granted with a login", true, true, "`zimbrel authorize` asks for a key of its own"},
      {"a key given by hand, mesh.env not written yet", false, false,
       "`zimbrel authorize --mesh-key fresh` asks for a key of its own"},
  };
  const std::string env = "TS_AUTHKEY=tskey-1\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    auto before = load_profile(copy_);
    ASSERT_TRUE(before.has_value());
    // The data file's profile has to hold this key, since the checks below look for it in notes
    // and put it back for the comparison.
    ASSERT_EQ(before->config.mesh->auth_key, "tskey-1");
    if (!c.login) {
      records::HubConfig config = before->config;
      // Without a login in the mesh block, the key counts as given by hand, which changes the
      // command the note must name.
      config.mesh->login.reset();
      ASSERT_TRUE(save_profile(copy_, new_hub_profile(config)).has_value());
    }
    if (c.env) {
      write(copy_ / "mesh.env", env, fs::perms(0644));
      // mesh.env is entered in the lock like a generated file, so the later check for hand edits
      // covers it from a matching start.
      records::Lock lock = read_lock(copy_);
      lock.files["mesh.env"] = sha256_hex(env);
      ASSERT_TRUE(write_lock(copy_, lock).has_value());
    }
    auto dropped = drop_copied_leftovers(copy_, original_);
    ASSERT_TRUE(dropped.has_value()) << dropped.error();
    ASSERT_FALSE(dropped->empty());
    // The mesh note comes last, after those for the restore record and the login.
    const std::string& note = dropped->back();
    EXPECT_THAT(note, AllOf(HasSubstr("does not join the mesh with the hub in " + original_.path + "'s key"),
                            HasSubstr("the key was taken out of its profile"), HasSubstr(c.says), Not(HasSubstr("tskey-1"))));
    // Holds in both cases: the file brought along is replaced by one with an empty key, and where
    // none was brought one is written.
    EXPECT_EQ(file_text(copy_ / "mesh.env"), "TS_AUTHKEY=\n") << "the compose file names it: it is there, without a key";
    EXPECT_EQ(file_mode(copy_ / "mesh.env"), 0600u);
    EXPECT_EQ(files_changed_by_hand(copy_), std::vector<std::string>{}) << "the lock follows what was written";
    if (c.env) {
      EXPECT_THAT(note, HasSubstr(aside("mesh.env").string()));
      EXPECT_EQ(file_text(aside("mesh.env")), env);
      EXPECT_EQ(file_mode(aside("mesh.env")), 0600u);
    } else {
      // With no mesh.env in the copy there is nothing to move, and the key is still cleared from
      // the profile.
      EXPECT_FALSE(fs::exists(aside("mesh.env")));
    }
    auto after = load_profile(copy_);
    ASSERT_TRUE(after.has_value());
    ASSERT_TRUE(after->config.mesh.has_value());
    EXPECT_EQ(after->config.mesh->auth_key, "");
    // Puts back what is known to differ and compares the whole block, so an unexpected change in
    // any compared field shows. In the second case the login was removed by this test itself, so
    // it is put back too.
    records::MeshBlock rest = *after->config.mesh;
    rest.auth_key = "tskey-1";
    if (!c.login) rest.login = before->config.mesh->login;
    EXPECT_EQ(rest, *before->config.mesh) << "nothing else of the mesh block changed";

    auto again = drop_copied_leftovers(copy_, original_);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_TRUE(again->empty());
  }
}

// A login of a hub at a coordination server.
HubCredentials login(std::string server, std::string identifier, std::optional<std::string> hub, std::string token) {
  // Builds credentials in which the server, identifier, hub and token can vary while the rest
  // stays fixed, so that a case differs in just the parts it names.
  HubCredentials credentials;
  credentials.version = 1;
  credentials.server = std::move(server);
  credentials.identifier = std::move(identifier);
  credentials.authorized_at = "2026-01-02T03:04:05Z";
  credentials.envelope.token_type = "Bearer";
  credentials.envelope.access_token = std::move(token);
  credentials.envelope.client_id = "hub-client";
  // With no hub given, `self` stays unset, and a comparison has to rest on the server and the
  // identifier.
  if (hub) {
    records::HubSelf self;
    self.organization = "lab";
    self.hub = std::move(*hub);
    credentials.envelope.self = std::move(self);
  }
  return credentials;
}

// A copy made a hub of its own that was authorized since holds a login of its own, whose
// registration is its own to remove; the login it brought (put back, or renewed) is its original's.
TEST_F(CopyLeftovers, TheCredentialsOfACopyAreItsOriginalsOnlyWhileTheyNameTheRegistrationItBrought) {
  const std::string server = "https://coord.example";
  const std::string brought = hub_credentials_text(login(server, "lab-hub", "h1", "token-1"));
  write(copy_ / "hub_credentials.json", brought);
  // The first run moves the brought login aside. That set-aside file is what later credentials are
  // compared with, so this has to come before the cases.
  ASSERT_TRUE(drop_copied_leftovers(copy_, original_).has_value());
  ASSERT_EQ(file_text(aside("hub_credentials.json")), brought);
  const auto identity = folder_identity(copy_);
  ASSERT_TRUE(identity.has_value());
  // Gives the copy a record of its own that also names the original. `registered_original` returns
  // that path from the record, so it has to be written before the cases run.
  ASSERT_TRUE(write_hub_record(copy_, HubRecord{std::string(32, 'b'), *identity, copy_.string(), "copy", "docker",
                                                std::string(32, 'a'), original_.path})
                  .has_value());
  struct Case {
    const char* what;
    std::optional<std::string> credentials;  // hub_credentials.json now; nothing: none
    bool originals;
  };
  // Server, identifier and hub decide, not the token. A renewed login with `token-2` and the same
  // `lab-hub` and `h1` is still the original's, while `h2`, `copy-hub` or another server makes it
  // the copy's own. Credentials that cannot be parsed count as not the original's.
  const std::vector<Case> cases{
      {"no credentials", std::nullopt, false},
      {"the login it brought, put back", brought, true},
      {"the login it brought, renewed", hub_credentials_text(login(server, "lab-hub", "h1", "token-2")), true},
      {"its own: another hub at the server", hub_credentials_text(login(server, "lab-hub", "h2", "token-3")), false},
      {"its own, with no hub named: another identifier", hub_credentials_text(login(server, "copy-hub", std::nullopt, "t")),
       false},
      {"its own: at another server", hub_credentials_text(login("https://other.example", "lab-hub", "h1", "t")), false},
      {"a file that does not read", std::string("{\"version\": 1,"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one folder, so the file is overwritten or removed each time and nothing is
    // left over from the case before.
    if (c.credentials) write(copy_ / "hub_credentials.json", *c.credentials);
    else fs::remove(copy_ / "hub_credentials.json");
    EXPECT_EQ(holds_copied_login(copy_), c.originals);
    // The two functions must agree: the original's path comes back exactly when the login is the
    // original's.
    EXPECT_EQ(registered_original(copy_), c.originals ? std::optional<std::string>(original_.path) : std::nullopt);
  }
  // A copy of a copy: the first original's login beside the second's.
  fs::rename(aside("hub_credentials.json"), aside("hub_credentials.json.1"));
  // The text `first` is no readable login, and the matching one now sits under `.1`. The search
  // must therefore get past a file that does not parse and look at the numbered ones too.
  write(aside("hub_credentials.json"), "first");
  write(copy_ / "hub_credentials.json", brought);
  EXPECT_TRUE(holds_copied_login(copy_));
}

// A copy of a copy sets the second original's leftovers beside the first's, replacing none.
TEST_F(CopyLeftovers, ACopyOfACopyKeepsBothSetsAside) {
  // These stand for what an earlier copy set aside. The names are taken, so the new files get the
  // suffix `.1` and the older ones keep their content.
  write(aside("hub_credentials.json"), "first");
  write(aside("restore.json"), "first");
  auto dropped = drop_copied_leftovers(copy_, original_);
  ASSERT_TRUE(dropped.has_value()) << dropped.error();
  EXPECT_EQ(file_text(aside("hub_credentials.json")), "first");
  EXPECT_EQ(file_text(aside("hub_credentials.json.1")), kCredentials);
  EXPECT_EQ(file_text(aside("restore.json")), "first");
  EXPECT_EQ(file_text(aside("restore.json.1")), kRestore);
  // The note has to give the name really used, or the owner would be sent to the first original's
  // file.
  EXPECT_THAT(dropped->front(), HasSubstr(aside("restore.json.1").string()));
}

// A link in the place of the set-aside folder is not followed: nothing goes through it.
TEST_F(CopyLeftovers, ALinkedSetAsideFolderIsRefused) {
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(elsewhere);
  // The link points to a real, empty folder, so a move through it would succeed and show up there.
  fs::create_directory_symlink(elsewhere, copied_leftovers_folder(copy_));
  auto dropped = drop_copied_leftovers(copy_, original_);
  ASSERT_FALSE(dropped.has_value());
  EXPECT_THAT(dropped.error(), AllOf(HasSubstr("copy of the hub in " + original_.path), HasSubstr("symbolic link")));
  EXPECT_TRUE(fs::is_empty(elsewhere));
  // The refusal comes before anything is moved: the restore record is still in place with its
  // content.
  EXPECT_EQ(file_text(copy_ / ".zimbrel" / "restore.json"), kRestore);
}

}  // namespace
}  // namespace zimbrel::core
