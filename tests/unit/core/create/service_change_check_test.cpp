/*
 * Checks when a hub's services may be changed and which authorization options result. The fixture
 * holds a profile and credentials in memory; a test alters them and then calls `write`, which puts
 * them in a temporary folder for check_service_change_allowed to read. The refusal tests pin the
 * exact sentences and the order in which the conditions are tested.
 */
#include "core/create/service_change_check.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "core/config/hub_builder.hpp"
#include "core/state/credentials.hpp"
#include "core/state/profile.hpp"

namespace zimbrel::core {
namespace {

namespace fs = std::filesystem;

// The members are public because the lambdas of the refusal table reach them through a
// ServiceChangeCheck reference, which protected access from a derived test class would not allow.
class ServiceChangeCheck : public testing::Test {
 public:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zimbrel-service-check-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    config_ = build_hub_config(default_hub_options());
    // The profile and the credentials name different servers, so a test can tell which of the two
    // was used.
    config_.coord_server = "https://profile.example.org";
    credentials_.version = 1;
    credentials_.server = "https://coord.example.org";
    credentials_.identifier = "lab-hub";
    credentials_.advertised_hosts = {{"192.168.1.20", records::HostCategory::Private}};
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Call this after changing `config_` or `credentials_`, since later changes do not reach the
  // disk. Passing false leaves the credentials file out, which is how a hub that was never
  // authorized looks.
  void write(bool with_credentials = true) {
    ASSERT_TRUE(save_profile(folder_, new_hub_profile(config_)).has_value());
    if (with_credentials) {
      ASSERT_TRUE(save_hub_credentials(folder_, credentials_).has_value());
    }
  }

  fs::path folder_;
  HubConfig config_;
  HubCredentials credentials_;
  ServiceChange change_{{intern_service_name("voskel")}, {}, {}};
};

TEST_F(ServiceChangeCheck, BuildsTheOptionsFromTheCredentials) {
  write();
  auto options = check_service_change_allowed(folder_, change_);
  ASSERT_TRUE(options.has_value()) << options.error().message();
  EXPECT_EQ(options->folder, folder_);
  EXPECT_EQ(options->server, "https://coord.example.org");
  EXPECT_EQ(options->identifier, "lab-hub");
  EXPECT_EQ(options->hosts, credentials_.advertised_hosts);
  EXPECT_EQ(options->change, change_);
  EXPECT_EQ(options->mesh_key, MeshKeyRequest::Never);
}

// A server of two blanks counts as missing, so the address comes from the profile. The empty host
// list is accepted only because the mesh is mesh-only; the refusal table has the same list with an
// ordinary mesh and is turned down.
TEST_F(ServiceChangeCheck, ABlankServerFallsBackToTheProfileAndAMeshAsksForAKey) {
  credentials_.server = "  ";
  credentials_.advertised_hosts.clear();
  config_.mesh = records::MeshBlock{};
  config_.mesh->volume_name = "tailscale_state";
  config_.mesh->enabled = true;
  config_.mesh->mesh_only = true;  // goes on without an advertised address
  write();
  auto options = check_service_change_allowed(folder_, change_);
  ASSERT_TRUE(options.has_value()) << options.error().message();
  EXPECT_EQ(options->server, "https://profile.example.org");
  EXPECT_TRUE(options->hosts.empty());
  EXPECT_EQ(options->mesh_key, MeshKeyRequest::Auto);
}

TEST_F(ServiceChangeCheck, RefusesInTheOrderTested) {
  struct Case {
    const char* label;
    std::function<void(ServiceChangeCheck&)> setup;
    std::string sentence;
  };
  const std::string own =
      "this hub runs its own coordination server, and its services are part of what that server was set up with "
      "\u2014 create the hub again with the services you want";
  const std::string never =
      "this hub has never been authorized \u2014 authorize it first, then change its services";
  const std::string no_hosts =
      "this hub does not record the addresses it advertises, and changing its services would send none \u2014 "
      "authorize it once with `zimbrel authorize --host/--reach` (or the Authorize screen) so it records them";
  // The first row also lacks credentials, so it would qualify for the second refusal too; getting
  // the first sentence proves that the hub's own coordination server is tested earlier.
  const Case cases[] = {
      {"own coordination server before credentials",
       [](ServiceChangeCheck& t) {
         t.config_.ostel = records::OstelBlock{};
         t.config_.ostel->enabled = true;
         t.write(false);
       },
       own},
      {"never authorized", [](ServiceChangeCheck& t) { t.write(false); }, never},
      {"no advertised host",
       [](ServiceChangeCheck& t) {
         t.credentials_.advertised_hosts.clear();
         t.config_.mesh = records::MeshBlock{};
         t.config_.mesh->volume_name = "tailscale_state";
         t.config_.mesh->enabled = true;  // on a mesh, but not mesh-only
         t.write();
       },
       no_hosts},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each row starts from a new folder and default values. Without this, the coordination server
    // block set by the first row would decide every later one.
    TearDown();
    SetUp();
    c.setup(*this);
    auto options = check_service_change_allowed(folder_, change_);
    ASSERT_FALSE(options.has_value());
    EXPECT_EQ(options.error().message(), c.sentence);
  }
}

TEST_F(ServiceChangeCheck, AnUnreadableProfileGivesItsOwnMessage) {
  std::ofstream(folder_ / "hub_config.yaml") << "version: \"9.0\"\nkind: hub\n";
  auto options = check_service_change_allowed(folder_, change_);
  ASSERT_FALSE(options.has_value());
  // No credentials are written here either, so the profile's own error has to win over the
  // sentence about a hub that was never authorized.
  EXPECT_EQ(options.error().message(), load_profile(folder_).error().message());
  EXPECT_FALSE(options.error().message().empty());
}

}  // namespace
}  // namespace zimbrel::core
