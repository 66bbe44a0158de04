/*
 * Checks the rules that fill in a hub's service blocks and judge the names, images, paths and
 * addresses put into them. Most tests hand a free function a table of inputs, including values
 * just inside and just outside a limit, and compare the answers. The later fixture tests edit a
 * default hub and ask questions that depend on the whole configuration. Refused input comes back
 * as a false, an empty optional or an error value, while a hub without its `tarrow` service raises
 * a logic_error.
 */
#include "core/config/hub_rules.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/config/hub.hpp"
#include "core/config/hub_builder.hpp"
#include "core/config/secrets.hpp"
#include "support/repeating_random.hpp"

namespace zimbrel::core {
namespace {

using records::Kinded;
using records::LocalBucket;
using ::testing::ElementsAre;
using ::testing::Pair;

// The block of a service the hub must have.
ServiceBlock& service(HubConfig& config, std::string_view name) { return hub_service_by_name_mut(config, name); }

TEST(ServiceBlockDefaults, FillsEveryFieldOfAPlainBlock) {
  zimbrel::testing::RepeatingRandom random({49});  // every draw is ")"
  // The fixed draw makes the generated key predictable, so the whole block can be compared at
  // once. Fields not assigned to `expected` must keep their initial values. The second argument
  // shows up as `mount_github`.
  const ServiceBlock block = service_block_defaults("pimsel", true, random);
  ServiceBlock expected;
  expected.allowed_hosts = {"*"};
  expected.auth_config = Kinded{"local"};
  expected.path_config = Kinded{"local"};
  expected.redis_config = Kinded{"local"};
  expected.admin_config = Kinded{"global"};
  expected.host = "pimsel";
  expected.secret_key = std::string(50, ')');
  expected.image = "yormund/pimsel:7";
  expected.enabled = true;
  expected.internal_port = 80;
  expected.mount_github = true;
  EXPECT_EQ(block, expected);
}

// An empty `image` means that the catalogue offers none for this name.
struct DefaultsCase {
  std::string name;
  std::optional<std::string> image;
  bool enabled;
};

// `voskel` and `lumbry` show that having a catalogue image does not switch a service on.
// `custom_thing` is not in the catalogue, so it gets neither an image nor the switch, yet still
// receives a host and a key.
TEST(ServiceBlockDefaults, TakesImageAndSwitchFromTheCatalogue) {
  const std::vector<DefaultsCase> cases = {
      {"tarrow", "yormund/tarrow:7", true},   {"voskel", "yormund/voskel:5", false},
      {"lumbry", "yormund/lumbry:3", false},  {"zephran", "yormund/zephran:5", true},
      {"custom_thing", std::nullopt, false},
  };
  for (const auto& c : cases) {
    const ServiceBlock block = service_block_defaults(c.name, false);
    EXPECT_EQ(block.image, c.image) << c.name;
    EXPECT_EQ(block.enabled, c.enabled) << c.name;
    EXPECT_EQ(block.host, c.name);
    EXPECT_FALSE(block.mount_github);
    // These calls pass no random source, so the key differs from run to run and only its length
    // and its characters can be checked.
    EXPECT_EQ(block.secret_key.size(), 50u);
    for (char ch : block.secret_key) EXPECT_NE(ALPHABET_WITH_SYMBOLS.find(ch), std::string_view::npos);
  }
}

// The extra fields depend on the service name alone: a local model configuration for zephran,
// provenance values for tarrow and repositories for cobbard. The other names must leave them empty
// rather than set to an empty value.
TEST(ServiceBlockDefaults, ThreeServicesGetMore) {
  const ServiceBlock zephran = service_block_defaults("zephran", false);
  EXPECT_EQ(zephran.ollama_config, Kinded{"local"});
  EXPECT_EQ(zephran.provenance_issuer, std::nullopt);

  const ServiceBlock tarrow = service_block_defaults("tarrow", false);
  EXPECT_EQ(tarrow.provenance_issuer, "tarrow");
  EXPECT_EQ(tarrow.provenance_kid, "tarrow-prov-1");
  EXPECT_EQ(tarrow.ollama_config, std::nullopt);

  const ServiceBlock cobbard = service_block_defaults("cobbard", false);
  EXPECT_THAT(*cobbard.ensured_repositories, ElementsAre("yormund/velm:main", "yormund/renderer:main"));

  for (const char* plain : {"pimsel", "custom"}) {
    const ServiceBlock block = service_block_defaults(plain, false);
    EXPECT_EQ(block.ensured_repositories, std::nullopt) << plain;
    EXPECT_EQ(block.ollama_config, std::nullopt) << plain;
    EXPECT_EQ(block.provenance_kid, std::nullopt) << plain;
  }
}

// The purpose is the key and the result tells whether an entry was appended. The second "media"
// asks for another bucket name, but the first entry stays as it was, so a repeated call cannot
// redirect a purpose to a different bucket.
TEST(AddBucketIfMissing, AppendsNewPurposesAndKeepsExistingOnes) {
  std::vector<std::pair<std::string, LocalBucket>> buckets;
  EXPECT_TRUE(add_bucket_if_missing(buckets, "media", "pimselmedia"));
  EXPECT_TRUE(add_bucket_if_missing(buckets, "exports", "pimselexports"));
  EXPECT_FALSE(add_bucket_if_missing(buckets, "media", "othername"));
  EXPECT_THAT(buckets, ElementsAre(Pair("media", LocalBucket{"local", "pimselmedia"}),
                                   Pair("exports", LocalBucket{"local", "pimselexports"})));
}

// A name has 3 to 63 characters, made of lower-case letters, digits and hyphens, and neither
// starts nor ends with a hyphen. A leading digit is allowed.
TEST(BucketName, FollowsTheObjectStorageRules) {
  for (const char* good : {"abc", "pimselmedia", "a-b", "a1-9z", "0ab"}) EXPECT_TRUE(is_valid_bucket_name(good)) << good;
  const std::string longest(63, 'a');
  EXPECT_TRUE(is_valid_bucket_name(longest));
  // The lengths 2 and 64 lie one step outside the limits. Dots are refused as well, and the
  // accented letter fails because its two UTF-8 bytes are not ASCII letters or digits.
  for (const std::string& bad : {std::string("ab"), std::string(64, 'a'), std::string("Media"), std::string("a_b_c"),
                                std::string("a.b.c"), std::string("-abc"), std::string("abc-"), std::string("ab c"),
                                std::string("caf\xc3\xa9"), std::string("")}) {
    EXPECT_FALSE(is_valid_bucket_name(bad)) << bad;
  }
}

struct DatabaseCase {
  std::string service;
  std::string key;
  std::optional<DatabaseNameError::Kind> refusal;  // nothing: accepted
};

// The database name is the service, an underscore and the key. Both parts must be plain names on
// their own, so `my-svc` is refused even with the good key `main`. Length is judged on the joined
// text: 59 + 1 + 4 gives 64 bytes, one too many.
TEST(DatabaseName, FormsPlainNamesOfAtMost63Bytes) {
  const std::string host_59(59, 'h');
  const std::vector<DatabaseCase> cases = {
      {"pimsel", "main", std::nullopt},
      {"pimsel", "Main", DatabaseNameError::Kind::Name},
      {"pimsel", "my-db", DatabaseNameError::Kind::Name},
      {"pimsel", "1st", DatabaseNameError::Kind::Name},
      {"pimsel", "", DatabaseNameError::Kind::Name},
      {"my-svc", "main", DatabaseNameError::Kind::Name},
      {"", "main", DatabaseNameError::Kind::Name},
      {host_59, "abc", std::nullopt},                           // 59 + 1 + 3 = 63 bytes
      {host_59, "abcd", DatabaseNameError::Kind::TooLong},      // 64 bytes
      {std::string(60, 'h'), "abcd", DatabaseNameError::Kind::TooLong},
  };
  for (const auto& c : cases) {
    const auto name = database_name(c.service, c.key);
    if (!c.refusal) {
      ASSERT_TRUE(name) << c.service << " " << c.key;
      EXPECT_EQ(*name, c.service + "_" + c.key);
      continue;
    }
    ASSERT_FALSE(name) << c.service << " " << c.key;
    EXPECT_EQ(name.error().kind, *c.refusal) << c.service << " " << c.key;
    EXPECT_EQ(name.error().service, c.service);
    EXPECT_EQ(name.error().name, c.key);
    // The joined name is compared for this kind only, since a part that is not a plain name is
    // refused for itself and not for what it would form.
    if (*c.refusal == DatabaseNameError::Kind::TooLong) {
      EXPECT_EQ(name.error().database, c.service + "_" + c.key);
    }
  }
}

// The initialisers follow the field order kind, service, name, database, other. The last two stay
// empty for the kinds whose message does not mention them.
TEST(DatabaseNameError, SaysWhatIsWrong) {
  using Kind = DatabaseNameError::Kind;
  EXPECT_EQ((DatabaseNameError{Kind::Name, "pimsel", "My-Db", {}, {}}).message(),
            "`pimsel` asks for a database called `My-Db`, which is not a name Postgres takes unquoted: a lower-case "
            "letter, then lower-case letters, digits and underscores");
  EXPECT_EQ((DatabaseNameError{Kind::Twice, "pimsel", "main", {}, {}}).message(),
            "`pimsel` asks for the database `main` twice");
  EXPECT_EQ((DatabaseNameError{Kind::TooLong, "pimsel", "main", "pimsel_main", {}}).message(),
            "`pimsel`'s database `main` would be called `pimsel_main` here, which is longer than the 63 bytes "
            "Postgres keeps of a name");
  // Joining with an underscore is ambiguous: service `a_b` with `c` and service `a` with `b_c`
  // both give `a_b_c`. That is why two different services can collide, and why the error carries
  // the other service's name.
  EXPECT_EQ((DatabaseNameError{Kind::Taken, "a_b", "c", "a_b_c", "a"}).message(),
            "`a_b`'s database `c` would be called `a_b_c` here, and that is already a database of `a`");
  EXPECT_EQ((DatabaseNameError{Kind::Taken, "a_b", "c", "a_b_c", "a"}).debug_text(),
            R"(Taken { service: "a_b", name: "c", database: "a_b_c", other: "a" })");
}

// An absolute override is passed over: the answer is then the declared source, or nothing when
// there is none. A relative override wins over the source. The steps reuse one block, so each
// result depends on the assignments before it.
TEST(ServiceSourceRepository, PrefersARelativeOverride) {
  ServiceBlock block;
  EXPECT_EQ(service_source_repository(block), std::nullopt);
  block.source = records::Source{"https://example.org/pimsel.git", std::nullopt, "/workspace"};
  EXPECT_EQ(service_source_repository(block), "https://example.org/pimsel.git");
  block.source_override = "/home/me/pimsel";
  EXPECT_EQ(service_source_repository(block), "https://example.org/pimsel.git");
  block.source_override = "../pimsel";
  EXPECT_EQ(service_source_repository(block), "../pimsel");
  block.source.reset();
  block.source_override = "/home/me/pimsel";
  EXPECT_EQ(service_source_repository(block), std::nullopt);
}

// The keys are given out of order, so insertion order would put `pimsel_zeta` first and fail.
TEST(ServiceDatabaseNames, AreTheValuesInKeyOrder) {
  ServiceBlock block;
  block.databases = {{"zeta", "pimsel_zeta"}, {"alpha", "pimsel_alpha"}, {"main", "pimsel_main"}};
  EXPECT_THAT(service_database_names(block), ElementsAre("pimsel_alpha", "pimsel_main", "pimsel_zeta"));
}

// GoogleTest builds a new fixture object for each test, so changes to `config` do not reach the
// next one.
class HubRulesOnAHub : public ::testing::Test {
 protected:
  HubConfig config = build_hub_config(default_hub_options());
};

// When two services share a host, the first name in byte order answers, which keeps the result
// stable. The comparison respects case, and `gateway` finds nothing because that container is not
// a service.
TEST_F(HubRulesOnAHub, FindsTheServiceOfAContainerHost) {
  service(config, "pimsel").host = "shared";
  service(config, "gryne").host = "shared";
  EXPECT_EQ(service_name_by_host(config, "shared"), "gryne");  // gryne sorts before pimsel by bytes
  EXPECT_EQ(service_name_by_host(config, "wendle"), "wendle");
  EXPECT_EQ(service_name_by_host(config, "Wendle"), std::nullopt);
  EXPECT_EQ(service_name_by_host(config, "gateway"), std::nullopt);
}

TEST_F(HubRulesOnAHub, PicksThePeriodicRunnersImage) {
  EXPECT_EQ(ricker_image_for_hub(config), "yormund/tarrow-ricker:7");
  config.ricker_image = "example/runner:1";
  EXPECT_EQ(ricker_image_for_hub(config), "example/runner:1");
  // `ricker_image` is still set here. The explicit image therefore replaces only the derived one
  // and does not bring back a runner whose service has no image or is switched off.
  service(config, "tarrow").image.reset();
  EXPECT_EQ(ricker_image_for_hub(config), std::nullopt);
  // The image is put back first, so that the disabled switch is the only reason left for an empty
  // answer.
  service(config, "tarrow").image = "yormund/tarrow:8";
  service(config, "tarrow").enabled = false;
  EXPECT_EQ(ricker_image_for_hub(config), std::nullopt);
  config.services.erase(config.services.find(std::string_view("tarrow")));
  try {
    (void)ricker_image_for_hub(config);
    ADD_FAILURE() << "a hub without its task service is a broken invariant";
  } catch (const std::logic_error& fault) {
    EXPECT_STREQ(fault.what(), "this hub has no service called `tarrow`");
  }
}

// A colon counts as the tag separator only after the last slash; in `registry.local:5000/tarrow`
// it belongs to the port, so the suffix goes at the end. A digest is dropped because it identifies
// the content of the original image and cannot fit the derived one.
TEST(DeriveRickerImage, PutsTheSuffixBeforeTheTag) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"yormund/tarrow:7", "yormund/tarrow-ricker:7"},
      {"tarrow", "tarrow-ricker"},
      {"tarrow:latest", "tarrow-ricker:latest"},
      {"yormund/tarrow@sha256:0123abcd", "yormund/tarrow-ricker"},
      {"yormund/tarrow:7@sha256:0123abcd", "yormund/tarrow-ricker:7"},
      {"registry.local:5000/tarrow", "registry.local:5000/tarrow-ricker"},
      {"registry.local:5000/team/tarrow:7.1", "registry.local:5000/team/tarrow-ricker:7.1"},
  };
  for (const auto& [image, expected] : cases) EXPECT_EQ(derive_ricker_image(image), expected) << image;
}

// An answer means that the image should be raised. Whole-number tags compare as numbers, so 3 and
// +3 fall below 4 while 12 does not, and `latest` counts as too old. A dotted tag, a missing tag
// or another repository gets no answer, nor does a service outside the catalogue. A digest after
// the tag is ignored.
TEST(MinimumImageIfBelow, AnswersTheCatalogueImageForOlderReleases) {
  // The catalogue's image of wendle is yormund/wendle:4.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"yormund/wendle:3", "yormund/wendle:4"},
      {"yormund/wendle:+3", "yormund/wendle:4"},
      {"yormund/wendle:latest", "yormund/wendle:4"},
      {"yormund/wendle:3@sha256:abcd", "yormund/wendle:4"},
      {"yormund/wendle:4", std::nullopt},
      {"yormund/wendle:12", std::nullopt},
      {"yormund/wendle:3.9.1", std::nullopt},
      {"yormund/wendle", std::nullopt},
      {"yormund/wendle@sha256:abcd", std::nullopt},
      {"other/wendle:1", std::nullopt},
      {"other/wendle:latest", std::nullopt},
  };
  for (const auto& [image, expected] : cases) EXPECT_EQ(minimum_image_if_below("wendle", image), expected) << image;
  EXPECT_EQ(minimum_image_if_below("custom", "yormund/custom:1"), std::nullopt);
}

// Here the part before the first dot counts, so 7.1.0 passes as 7 and 6.9 fails as 6. The
// comparison is numeric: as text, 12 would sort before 7. A tag without a leading number, no tag,
// or another repository fails. A service outside the catalogue has no minimum and passes with
// whatever text it is given.
TEST(ImageMeetsMinimumMajor, ComparesTheMajorVersionWithTheCatalogueTag) {
  // The catalogue's image of tarrow is yormund/tarrow:7.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"yormund/tarrow:7", true},       {"yormund/tarrow:7.1.0", true},   {"yormund/tarrow:12", true},
      {"yormund/tarrow:8@sha256:ab", true}, {"yormund/tarrow:6.9", false},  {"yormund/tarrow:latest", false},
      {"yormund/tarrow:.7", false},     {"yormund/tarrow", false},         {"other/tarrow:9", false},
  };
  for (const auto& [image, expected] : cases) EXPECT_EQ(image_meets_minimum_major("tarrow", image), expected) << image;
  EXPECT_TRUE(image_meets_minimum_major("custom", "anything"));
}

struct PickCase {
  std::vector<std::string> texts;
  std::optional<std::string> expected;
};

TEST(PickPrivateIpv4, PrefersTheFirstPrivateAddressUsableFromOutside) {
  const std::vector<PickCase> cases = {
      {{"box.example.org", "8.8.8.8", "  192.168.1.20 "}, "192.168.1.20"},
      {{"8.8.8.8"}, "8.8.8.8"},
      {{"box", "127.0.0.1", "169.254.1.1", "100.64.0.1", "0.0.0.0"}, std::nullopt},
      {{"172.32.0.1", "172.31.0.1"}, "172.31.0.1"},
      {{"172.32.0.1"}, "172.32.0.1"},
      {{"100.128.0.1", "fe80::1"}, "100.128.0.1"},
      {{"127.0.0.1", "100.101.102.103", "192.168.1.20", "10.0.0.5"}, "192.168.1.20"},
      {{"8.8.8.8", "fe80::1", "hub.example.org"}, "8.8.8.8"},
      {{"10.0.0.1.5", "10.0.0", "0192.168.1.1"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pick_private_ipv4(c.texts), c.expected) << ::testing::PrintToString(c.texts);
}

// The expectations are those of a POSIX system, where the leading slash decides. A URL therefore
// counts as not absolute, although it names a complete location.
TEST(IsAbsolutePath, IsThePlatformsTest) {
  EXPECT_TRUE(is_absolute_path("/srv/pimsel"));
  EXPECT_FALSE(is_absolute_path("srv/pimsel"));
  EXPECT_FALSE(is_absolute_path("./pimsel"));
  EXPECT_FALSE(is_absolute_path("https://example.org/pimsel.git"));
  EXPECT_FALSE(is_absolute_path(""));
}

}  // namespace
}  // namespace zimbrel::core
