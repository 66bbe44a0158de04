/*
 * Checks the functions that judge a create request and prepare its values: the hub identifier and
 * its proposal from a folder name, options of single services, the rules for a hub with its own
 * coordination server, image overrides, running from source, timestamps and the choice to ask for
 * a mesh key. A check returns the sentence shown to the user, or nullopt when it has no objection.
 * The tests therefore compare whole sentences or their fixed parts, and where rules overlap they
 * pin down which one answers first.
 */
#include "core/create/create_checks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/config/hub_builder.hpp"
#include "support/services.hpp"

namespace zimbrel::core {
namespace {

namespace fs = std::filesystem;

// Blanks at either end are neither counted nor refused. Length is counted in characters, not
// bytes: `ä` takes two bytes in UTF-8 and is reported as 1. `-` breaks both rules and gets the
// length sentence, because that check runs first.
TEST(HubIdentifier, LengthComesFirstThenTheCharacters) {
  struct Case {
    std::string text;
    std::optional<std::string> refusal;
  };
  const std::string long61(61, 'a');
  const Case cases[] = {
      {"ab", std::nullopt},
      {" hub.1_x-y ", std::nullopt},
      {std::string(60, 'z'), std::nullopt},
      {"a", "The hub identifier must be 2 to 60 characters; `a` is 1."},
      {long61, "The hub identifier must be 2 to 60 characters; `" + long61 + "` is 61."},
      {"-", "The hub identifier must be 2 to 60 characters; `-` is 1."},
      {"-lab", "The hub identifier `-lab` may only use letters, digits, dots, dashes and underscores, and must start "
               "with a letter or digit."},
      {"l\u00e4b", "The hub identifier `l\u00e4b` may only use letters, digits, dots, dashes and underscores, and must "
                   "start with a letter or digit."},
      {"\u00e4", "The hub identifier must be 2 to 60 characters; `\u00e4` is 1."},
  };
  for (const Case& c : cases) EXPECT_EQ(validate_hub_identifier(c.text), c.refusal) << c.text;
}

// A backslash separates folders just as a slash does, and a closing separator is ignored, so
// `C:\Users\Me\My Lab\` is read as `My Lab` and gives `my-lab`. A proposal shorter than the two
// characters an identifier needs becomes empty: `___X` would leave only `x`.
TEST(HubIdentifier, ProposedFromTheFolderName) {
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\Users\\Me\\My Lab\\", "my-lab"}, {"/srv/___Xy", "xy"},   {"/srv/a", ""},
      {"/srv/___X", ""},                     {"/srv/Lab  Two--", "lab-two"}, {"/srv/a.b_c", "a.b_c"},
      {"/srv/x\u00e4\u00e4y", "x-y"},
  };
  for (const auto& [path, proposed] : cases) EXPECT_EQ(identifier_from_folder(path), proposed) << path;
}

// A run of unusable characters becomes one dash, and dashes or dots before the first letter or
// digit are dropped: `Lab  &  Co!!` gives `lab-co` and `-.-lab` gives `lab`. The cut at 60
// characters matches the longest identifier that validate_hub_identifier accepts.
TEST(HubIdentifier, ProposedFromTheFolderNameByItsRules) {
  const std::pair<std::string, std::string> cases[] = {
      {"/home/me/Plugin Engine", "plugin-engine"},
      {"/srv/lab/", "lab"},
      {"/srv/-.-lab", "lab"},
      {"/srv/Lab  &  Co!!", "lab-co"},
      {"/srv/b\xC3\xBCro-\xC3\xA4nderung", "b-ro--nderung"},  // a kept dash starts a new run
      {"/srv/x\xE2\x80y", "x-y"},                               // a cut sequence swallows no letter
      {"/srv/\xFFlab", "lab"},
      {"/", ""},
      {"", ""},
      {"/srv/" + std::string(70, 'a'), std::string(60, 'a')},
      // Trailing dashes go before the cut, so a dash at the sixtieth place stays.
      {"/srv/" + std::string(59, 'b') + "-c", std::string(59, 'b') + "-"},
  };
  for (const auto& [path, proposed] : cases) EXPECT_EQ(identifier_from_folder(path), proposed) << path;
}

TEST(CreateOptionChecks, BranchesFoldersAndModelServers) {
  const fs::path here = fs::temp_directory_path();
  struct Case {
    const char* name;
    ServiceChoice choice;
    std::optional<std::string> refusal;
  };
  ServiceChoice branch_ok;
  branch_ok.branch = "feature/x";
  ServiceChoice branch_blank;
  branch_blank.branch = "my branch";
  ServiceChoice branch_caret;
  branch_caret.branch = "main^";
  ServiceChoice relative;
  // A relative location is accepted as it stands, while an absolute folder that is missing is
  // refused.
  relative.location = "some/where";
  ServiceChoice missing;
  missing.location = "/no/such/folder/here";
  ServiceChoice existing;
  existing.location = here.string();
  ServiceChoice ollama_nowhere;
  // An address made of blanks counts as no address.
  ollama_nowhere.model_server = std::optional<std::string>("  ");
  ServiceChoice ollama_local;
  // No address is needed once the local model is chosen.
  ollama_local.model_server = std::optional<std::string>();
  ollama_local.local_model = true;
  const Case cases[] = {
      {"a branch with a slash", branch_ok, std::nullopt},
      {"a blank in the branch", branch_blank, "`my branch` is not a branch name git would accept (for pimsel)"},
      {"a caret at the end", branch_caret, "`main^` is not a branch name git would accept (for pimsel)"},
      {"a relative location", relative, std::nullopt},
      {"an absolute folder that is missing", missing,
       "pimsel was told to run from the folder /no/such/folder/here, and there is no such folder"},
      {"an absolute folder that exists", existing, std::nullopt},
      {"a model server without an address", ollama_nowhere,
       "pimsel was told to use an Ollama that already exists, but not where it is"},
      {"the local model server", ollama_local, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(check_create_options({{"pimsel", c.choice}}), c.refusal) << c.name;
}

TEST(OwnCoordinationServer, RulesInOrderAndTheSeed) {
  // Organization and user are left at their defaults, and the options still pass, so those
  // defaults meet the rules tested below.
  CreateOptions ok;
  ok.server = "local";
  ok.identifier = " lab ";
  ok.mesh = MeshChoice::None;
  ok.hosts = {{"localhost", records::HostCategory::Loopback}};
  EXPECT_EQ(check_own_coordination_options(ok), std::nullopt);

  // Changes a copy, so every call starts from the accepted options and sees only its own change.
  auto with = [&](auto change) {
    CreateOptions o = ok;
    change(o);
    return check_own_coordination_options(o);
  };
  EXPECT_NE(with([](CreateOptions& o) { o.mesh = MeshChoice::Coordination; o.hosts.clear(); })->find("--mesh none"),
            std::string::npos)
      << "the mesh rule comes before the address rule";
  EXPECT_EQ(with([](CreateOptions& o) { o.hosts.clear(); }),
            "A hub that runs its own coordination server needs an address to advertise its services at.");
  EXPECT_EQ(with([](CreateOptions& o) { o.organization = " "; }),
            "A hub that runs its own coordination server needs an organization to start with.");
  EXPECT_EQ(with([](CreateOptions& o) { o.user = ""; }),
            "A hub that runs its own coordination server needs a user to start with.");
  EXPECT_EQ(with([](CreateOptions& o) { o.redeem_tokens = {"one", " "}; }), "A redeem token cannot be empty.");

  CreateOptions seeded = ok;
  // Three given tokens and two generated ones make five. The given ones come first, trimmed, at 0
  // to 2; the generated ones, 43 characters long and different from each other, follow at 3 and 4.
  seeded.redeem_tokens = {" a ", "b", "c"};
  seeded.tokens_to_generate = 2;
  const OwnCoordinationSeed seed = own_coordination_seed(seeded, seeded.hosts);
  ASSERT_EQ(seed.redeem_tokens.size(), 5u);
  EXPECT_EQ(seed.redeem_tokens[0], "a");
  EXPECT_EQ(seed.redeem_tokens[3].size(), 43u);
  EXPECT_NE(seed.redeem_tokens[3], seed.redeem_tokens[4]);
  EXPECT_EQ(seed.hub_identifier, "lab");
}

// An unknown name is handled by where it came from. Overrides from the environment pass through
// keep_known_image_overrides first, which drops it; those given as flags go straight to
// apply_image_overrides, which refuses it and lists the services the hub does run.
TEST(ImageOverrides, EnvironmentSkipsFlagsRefuse) {
  HubCreateOptions options = default_hub_options();
  options.services = std::vector<std::string>{"pimsel"};
  records::HubConfig config = build_hub_config(options);
  const ImageMap given{{"db", "my/postgres:16"}, {"nothing", "x/y:1"}};
  const ImageMap kept = keep_known_image_overrides(config, given);
  EXPECT_EQ(kept, (ImageMap{{"db", "my/postgres:16"}}));
  EXPECT_EQ(apply_image_overrides(config, kept), std::nullopt);
  EXPECT_EQ(config.db.image, "my/postgres:16");

  const auto refused = apply_image_overrides(config, {{"nothing", "x/y:1"}});
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->starts_with("This hub runs no service called `nothing` to give an image to \u2014 it runs "))
      << *refused;
  EXPECT_NE(refused->find("pimsel, "), std::string::npos) << *refused;
  EXPECT_EQ(apply_image_overrides(config, {{"pimsel", "  "}}), "The image for `pimsel` is empty.");
}

// Both services are to run from source, but only wendle has an address to fetch it from, so pimsel
// is the one named. Giving pimsel's block a source lifts the refusal.
TEST(FromSourceServices, AServiceWithoutAKnownSourceIsRefused) {
  HubCreateOptions options = default_hub_options();
  options.services = std::vector<std::string>{"pimsel", "wendle"};
  options.service_options["pimsel"].mount_github = true;
  options.service_options["wendle"].mount_github = true;
  options.service_options["wendle"].source_override = "https://example.org/wendle.git";
  records::HubConfig config = build_hub_config(options);
  const auto refused = check_from_source_services(config);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->starts_with("pimsel cannot run from source:")) << *refused;
  EXPECT_NE(refused->find("`--from-source pimsel=/a/folder`"), std::string::npos) << *refused;
  testing::service_block(config.services, "pimsel").source = records::Source{"https://example.org/pimsel.git", "abc", "/workspace"};
  EXPECT_EQ(check_from_source_services(config), std::nullopt);
}

TEST(CreateTarget, SentencesOfEachState) {
  EXPECT_EQ(describe_create_target({CreateTargetState::Available{false}}), "This folder can be used.");
  EXPECT_EQ(describe_create_target({CreateTargetState::Registered{"lab"}}),
            "This folder is already registered as \"lab\".");
  // Another folder can still collide, because containers belong to the compose project and not to
  // the path.
  EXPECT_EQ(describe_create_target({CreateTargetState::SameProject{"/srv/lab", "lab"}}),
            "Another deployment at /srv/lab would share the compose project \"lab\", and therefore this one's "
            "containers.");
}

TEST(Timestamps, UtcWholeSecondsZeroPadded) {
  EXPECT_EQ(rfc3339_from_unix_seconds(0), "1970-01-01T00:00:00Z");
  // A time before 1970 is shown as the start of 1970 instead of being counted backwards.
  EXPECT_EQ(rfc3339_from_unix_seconds(-5), "1970-01-01T00:00:00Z");
  EXPECT_EQ(rfc3339_from_unix_seconds(1767596889), "2026-01-05T07:08:09Z");
  // 2000 is divisible by 400, so it has a 29 February although it is a century year.
  EXPECT_EQ(rfc3339_from_unix_seconds(951782400), "2000-02-29T00:00:00Z");
  const platform::FixedClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1767596889)));
  EXPECT_EQ(now_rfc3339(clock), "2026-01-05T07:08:09Z");
}

// Auto is decided by the mesh block: it asks when there is none, does not ask when the block has a
// key but no login, and asks again once a login is set. Fresh asks even where Auto would not.
TEST(MeshKeyRequest, AutoAsksWithoutAMeshOrWithALogin) {
  records::HubConfig config;
  EXPECT_TRUE(requests_mesh_key(MeshKeyRequest::Auto, config));
  EXPECT_FALSE(requests_mesh_key(MeshKeyRequest::Never, config));
  config.mesh = new_mesh_block({"lab", "key", std::nullopt, std::nullopt});
  EXPECT_FALSE(requests_mesh_key(MeshKeyRequest::Auto, config));
  EXPECT_TRUE(requests_mesh_key(MeshKeyRequest::Fresh, config));
  config.mesh->login = "me";
  EXPECT_TRUE(requests_mesh_key(MeshKeyRequest::Auto, config));
}

}  // namespace
}  // namespace zimbrel::core
