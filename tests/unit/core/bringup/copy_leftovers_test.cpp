#include "core/bringup/copy_leftovers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "core/config/secrets.hpp"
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

constexpr const char* kCredentials = R"({"version": 1, "envelope": {"refresh_token": "refresh-of-the-original"}})";
constexpr const char* kRestore = R"({"backup": "/backups/b1", "safety_copies": ["orig_db_data-before-restore"]})";

void write(const fs::path& path, const std::string& text, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, mode);
}

// A copy of a hub as `cp` makes it of one that was restoring and reports its health.
class CopyLeftovers : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zimbrel-leftovers-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = fs::canonical(pattern);
    copy_ = root_ / "copy";
    original_.path = (root_ / "orig").string();
    write(copy_ / "hub_config.yaml", file_text(fs::path(ZIMBREL_TEST_DATA) / "yaml" / "profile_base.yaml"));
    write(copy_ / "docker-compose.yaml", kCompose);
    records::Lock lock;
    lock.files["docker-compose.yaml"] = sha256_hex(kCompose);
    ASSERT_TRUE(write_lock(copy_, lock).has_value());
    // A copy made without -p, under a loose umask: the credentials are readable by others.
    write(copy_ / "hub_credentials.json", kCredentials, fs::perms(0644));
    write(copy_ / ".zimbrel" / "reporter-seed" / "hub_credentials.json", kCredentials, fs::perms(0644));
    write(copy_ / ".zimbrel" / "restore.json", kRestore);
    write(copy_ / ".reporter-rescue" / "reporter.json", R"({"refresh_token": "rotated-of-the-original"})");
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path aside(const std::string& name) const { return copied_leftovers_folder(copy_) / name; }

  fs::path root_, copy_;
  HubRecord original_;
};

TEST_F(CopyLeftovers, SetsAsideTheOriginalsRestoreRecordAndLoginAndDropsTheReporter) {
  auto dropped = drop_copied_leftovers(copy_, original_);
  ASSERT_TRUE(dropped.has_value()) << dropped.error();
  ASSERT_EQ(dropped->size(), 2u);
  EXPECT_THAT((*dropped)[0], AllOf(HasSubstr("restore"), HasSubstr(original_.path), HasSubstr(aside("restore.json").string())));
  EXPECT_THAT((*dropped)[1], AllOf(HasSubstr("does not use the hub in " + original_.path + "'s login"),
                                   HasSubstr(aside("hub_credentials.json").string()),
                                   HasSubstr(aside("reporter-rescue").string()),
                                   HasSubstr("runs without a health reporter"), HasSubstr("`zimbrel authorize`")));
  for (const auto& note : *dropped) EXPECT_THAT(note, AllOf(Not(HasSubstr("refresh-of")), Not(HasSubstr("rotated-of"))));

  // Nothing is lost, and what holds a secret is the owner's alone.
  EXPECT_FALSE(fs::exists(copy_ / ".zimbrel" / "restore.json"));
  EXPECT_EQ(file_text(aside("restore.json")), kRestore);
  EXPECT_FALSE(fs::exists(copy_ / "hub_credentials.json"));
  EXPECT_EQ(file_text(aside("hub_credentials.json")), kCredentials);
  EXPECT_EQ(file_mode(aside("hub_credentials.json")), 0600u);
  EXPECT_FALSE(fs::exists(copy_ / ".reporter-rescue"));
  EXPECT_THAT(file_text(aside("reporter-rescue") / "reporter.json"), HasSubstr("rotated-of-the-original"));
  EXPECT_EQ(file_mode(aside("reporter-rescue")), 0700u);
  EXPECT_EQ(file_mode(copied_leftovers_folder(copy_)), 0700u);
  EXPECT_FALSE(fs::exists(copy_ / ".zimbrel" / "reporter-seed" / "hub_credentials.json"));

  // The profile and the compose file run no reporter, and nothing else of the stack changed.
  auto profile = load_profile(copy_);
  ASSERT_TRUE(profile.has_value());
  EXPECT_FALSE(profile->config.reporter.has_value());
  ASSERT_TRUE(profile->config.mesh.has_value()) << "the rest of the profile stays";
  const std::string compose = file_text(copy_ / "docker-compose.yaml");
  EXPECT_THAT(compose, AllOf(Not(HasSubstr("reporter")), Not(HasSubstr("tailscale_socket")), Not(HasSubstr("TS_SOCKET"))));
  EXPECT_THAT(compose, AllOf(HasSubstr("gateway:"), HasSubstr("db_data"), HasSubstr("tailscale_state:/var/lib/tailscale"),
                             HasSubstr("TS_HOSTNAME")));
  EXPECT_TRUE(records::parse_yaml(compose).has_value());
  EXPECT_EQ(read_lock(copy_).files.at("docker-compose.yaml"), sha256_hex(compose))
      << "the file is still the generated one, not one edited by hand";

  // Run again (as after a stop), it has nothing left to do.
  auto again = drop_copied_leftovers(copy_, original_);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(file_text(copy_ / "docker-compose.yaml"), compose);
}

// Each step run alone, as when the copy brought only part of it or a stop came between steps.
TEST_F(CopyLeftovers, SaysOnlyWhatItDid) {
  struct Case {
    const char* what;
    std::vector<fs::path> gone;  // removed from the fixture first, relative to the copy
    std::vector<std::string> says;
    std::vector<std::string> never;
  };
  const fs::path credentials = "hub_credentials.json", rescue = ".reporter-rescue", restore = ".zimbrel/restore.json",
                 profile = "hub_config.yaml";
  const std::vector<Case> cases{
      {"a restore record alone", {credentials, rescue, profile}, {"The record of a restore"}, {"login"}},
      {"stopped after the login was set aside", {credentials, rescue, restore}, {"runs without a health reporter"},
       {"set aside as", "restore"}},
      {"a login and no reporter", {rescue, restore, profile}, {"set aside as", "`zimbrel authorize`"},
       {"without a health reporter", "restore"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    for (const auto& path : c.gone) fs::remove_all(copy_ / path);
    auto dropped = drop_copied_leftovers(copy_, original_);
    ASSERT_TRUE(dropped.has_value()) << dropped.error();
    ASSERT_EQ(dropped->size(), 1u);
    for (const auto& text : c.says) EXPECT_THAT(dropped->front(), HasSubstr(text));
    for (const auto& text : c.never) EXPECT_THAT(dropped->front(), Not(HasSubstr(text)));
  }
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

// A copy of a copy sets the second original's leftovers beside the first's, replacing none.
TEST_F(CopyLeftovers, ACopyOfACopyKeepsBothSetsAside) {
  write(aside("hub_credentials.json"), "first");
  write(aside("restore.json"), "first");
  auto dropped = drop_copied_leftovers(copy_, original_);
  ASSERT_TRUE(dropped.has_value()) << dropped.error();
  EXPECT_EQ(file_text(aside("hub_credentials.json")), "first");
  EXPECT_EQ(file_text(aside("hub_credentials.json.1")), kCredentials);
  EXPECT_EQ(file_text(aside("restore.json")), "first");
  EXPECT_EQ(file_text(aside("restore.json.1")), kRestore);
  EXPECT_THAT(dropped->front(), HasSubstr(aside("restore.json.1").string()));
}

// A link in the place of the set-aside folder is not followed: nothing goes through it.
TEST_F(CopyLeftovers, ALinkedSetAsideFolderIsRefused) {
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, copied_leftovers_folder(copy_));
  auto dropped = drop_copied_leftovers(copy_, original_);
  ASSERT_FALSE(dropped.has_value());
  EXPECT_THAT(dropped.error(), AllOf(HasSubstr("copy of the hub in " + original_.path), HasSubstr("symbolic link")));
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_EQ(file_text(copy_ / ".zimbrel" / "restore.json"), kRestore);
}

}  // namespace
}  // namespace zimbrel::core
