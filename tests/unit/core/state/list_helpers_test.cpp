/*
 * Tests the small functions that turn hub settings, tool output, folders and image inspections
 * into lists. Most cases pin down three things: what is left out, the order of the result, and
 * what missing input gives. ServiceLookups edits a default hub config through block() and then
 * asks for lists by service name. FolderLists works on real files in a temporary folder, and the
 * remaining tests pass plain values. An absent folder gives an empty list, but a service name the
 * config does not have throws std::logic_error.
 */
#include "core/state/list_helpers.hpp"

#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/config/hub.hpp"
#include "core/config/hub_builder.hpp"
#include "core/engine/hosts.hpp"
#include "core/config/secrets.hpp"

namespace zimbrel::core {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAre;

// The parent folder must exist: ofstream makes none, and a failed open goes unreported here.
void put(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

std::vector<ServiceName> names_of(std::initializer_list<std::string_view> texts) {
  std::vector<ServiceName> out;
  for (auto text : texts) out.push_back(records::intern_service_name(text));
  return out;
}

TEST(TextLists, TrimsUnicodeWhiteSpace) {
  // The multi-byte spaces are U+00A0, U+2003 and U+3000, while the accented letter must survive
  // whole. Texts that trim to nothing stay as empty strings, so positions still match the input.
  const std::vector<std::string> texts = {"  a b \t", "\xc2\xa0x\xe2\x80\x83", "\xe3\x80\x80", "", "\xc3\xa9 "};
  EXPECT_THAT(trimmed_strings(texts), ElementsAre("a b", "x", "", "", "\xc3\xa9"));
  EXPECT_THAT(trimmed_strings({}), IsEmpty());
}

TEST(TextLists, NumericVersionParts) {
  struct Case {
    const char* text;
    std::vector<std::uint64_t> parts;
  };
  // Reading stops at the first part that is not a number: "2.x.4" gives {2}, and the empty part in
  // "1..2" stops it after 1. A plus separates parts as a dot does. 18446744073709551615 is the
  // largest 64-bit value and is read, while twenty nines overflow and give nothing.
  const Case cases[] = {
      {"1.2.3-rc.1", {1, 2, 3}},
      {"10.0", {10, 0}},
      {"v1.2", {}},
      {".1", {}},
      {"1..2", {1}},
      {"99999999999999999999", {}},
      {"18446744073709551615+3", {18446744073709551615u, 3}},
      {"2.x.4", {2}},
      {"", {}},
      {" 1", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(numeric_version_parts(c.text), c.parts) << c.text;
}

class ServiceLookups : public testing::Test {
 protected:
  // Returns a reference into config_, so an assignment through block() changes what the functions
  // under test see.
  ServiceBlock& block(std::string_view name) { return hub_service_by_name_mut(config_, name); }
  HubConfig config_ = build_hub_config(default_hub_options());
};

TEST_F(ServiceLookups, HostsImagesDatabasesAndBuckets) {
  // Only an enabled service without an image is missing one, so gryne, which is off, is not
  // reported. The host and image list asks for an image alone, so pimsel appears there although it
  // is off.
  block("wendle").enabled = true;
  block("wendle").image.reset();
  block("gryne").enabled = false;
  block("gryne").image.reset();
  block("pimsel").enabled = false;
  block("pimsel").image = "yormund/pimsel:1";
  const auto names = names_of({"wendle", "gryne", "pimsel"});
  EXPECT_THAT(collect_hosts_missing_image(config_, names), ElementsAre(block("wendle").host));
  EXPECT_THAT(service_host_images(config_, names),
              ElementsAre(std::pair<std::string, std::string>{block("pimsel").host, "yormund/pimsel:1"}));

  block("wendle").databases = {{"main", "wendle_main"}};
  block("pimsel").databases = {{"a", "pimsel_a"}, {"b", "pimsel_b"}};
  const auto two = names_of({"wendle", "pimsel"});
  // The expected list is each service's own names joined in the order asked for, wendle before
  // pimsel.
  const auto expected = [&] {
    auto out = service_database_names(block("wendle"));
    auto more = service_database_names(block("pimsel"));
    out.insert(out.end(), more.begin(), more.end());
    return out;
  }();
  // Two empty lists would also be equal, so the comparison below means something only if names
  // were found.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(collect_database_names_of_services(config_, two), expected);

  records::OstelBlock ostel;
  // While ostel is off its database must not be listed. Turning it on further down adds its
  // database and its bucket after those of the services.
  ostel.enabled = false;
  ostel.db = "ostel";
  ostel.media_bucket.bucket_name = "ostel-media";
  config_.ostel = ostel;
  EXPECT_EQ(collect_hub_service_databases(config_, two), expected);
  // The lists hold the bucket names, "wendlefiles", not the keys such as "files".
  block("wendle").buckets = {{"files", records::LocalBucket{"local", "wendlefiles"}},
                             {"avatars", records::LocalBucket{"local", "wendleavatars"}}};
  EXPECT_THAT(collect_hub_services_for_generator(config_, names_of({"wendle"})),
              ElementsAre("wendlefiles", "wendleavatars"));
  config_.ostel->enabled = true;
  auto with_ostel = expected;
  with_ostel.push_back("ostel");
  EXPECT_EQ(collect_hub_service_databases(config_, two), with_ostel);
  EXPECT_THAT(collect_hub_services_for_generator(config_, names_of({"wendle"})),
              ElementsAre("wendlefiles", "wendleavatars", "ostel-media"));
  EXPECT_THROW(collect_hosts_missing_image(config_, names_of({"no_such_service"})), std::logic_error);
}

TEST_F(ServiceLookups, JwksOfServicesWithKeyAndIdentifier) {
  const auto names = names_of({"tarrow", "wendle"});
  block("tarrow").identifier = "svc-tarrow";
  block("tarrow").instance_key_pair = generate_ed25519_key_pair();
  // A key pair without an identifier gives no entry, so only tarrow is listed. Once its key pair
  // is reset too, nothing is left.
  block("wendle").identifier.reset();
  block("wendle").instance_key_pair = generate_ed25519_key_pair();
  auto expected = public_key_jwk(*block("tarrow").instance_key_pair, "svc-tarrow");
  ASSERT_TRUE(expected);
  EXPECT_THAT(collect_service_jwks(config_, names), ElementsAre(*expected));
  block("tarrow").instance_key_pair.reset();
  EXPECT_THAT(collect_service_jwks(config_, names), IsEmpty());
}

TEST_F(ServiceLookups, UndescribedServiceLines) {
  block("wendle").image.reset();
  std::map<std::string, records::Description, std::less<>> described;
  // Descriptions are looked up by host, not by service name, and an empty one is enough to count
  // as described.
  described[block("tarrow").host] = records::Description{};
  const auto names = names_of({"tarrow", "wendle", "pimsel"});
  // A service without an image is still listed, with empty parentheses. The extra pair comes last
  // and is dropped in the same way once its name is described.
  EXPECT_THAT(undescribed_service_lines(config_, described, names, std::pair<std::string, std::string>{"extra", "x:1"}),
              ElementsAre("`" + block("wendle").host + "` ()",
                          "`" + block("pimsel").host + "` (" + *block("pimsel").image + ")", "`extra` (x:1)"));
  described["extra"] = records::Description{};
  EXPECT_THAT(undescribed_service_lines(config_, described, names_of({"tarrow"}),
                                        std::pair<std::string, std::string>{"extra", "x:1"}),
              IsEmpty());
}

TEST(LineLists, LinesOfToolOutput) {
  // The first function only splits: it drops the carriage return but keeps blank lines and spaces,
  // and a newline at the end adds no empty entry. The second also trims each line and drops those
  // left empty.
  const std::string text = "first\r\n\n  second  \r\n   \nlast";
  EXPECT_THAT(collect_engine_text_entries(text), ElementsAre("first", "", "  second  ", "   ", "last"));
  EXPECT_THAT(collect_engine_text_entries("a\n"), ElementsAre("a"));
  EXPECT_THAT(collect_nonempty_lines(text), ElementsAre("first", "second", "last"));
  EXPECT_THAT(collect_nonempty_lines(""), IsEmpty());
}

TEST(LineLists, PlannedOperations) {
  EXPECT_THAT(collect_planned_operations_lines("tarrow.0001_initial\n"), IsEmpty());
  // Listing starts after the heading with the plural "operations", so 0000_too_early is passed
  // over. From there a line counts if it has a dot, no space and no indent. Blank lines and a
  // second heading do not end the list, which is why wendle.0001_files is still found.
  const std::string plan =
      "Checking\nPlanned operation\ntarrow.0000_too_early\nPlanned operations:\n"
      "tarrow.0002_users\n  tarrow.0003_indented\nwith space.0004\nnodot\n\nPlanned operations again\n"
      "wendle.0001_files\r\n";
  EXPECT_THAT(collect_planned_operations_lines(plan), ElementsAre("tarrow.0002_users", "wendle.0001_files"));
}

class FolderLists : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zimbrel-lists-XXXXXX").string();
    // The temporary folder may itself be reached through a link. The resolved path keeps expected
    // paths equal to those the functions build.
    folder_ = fs::canonical(::mkdtemp(pattern.data()));
  }
  void TearDown() override {
    std::error_code ec;
    // The overload with an error code does not throw, so a failed clean-up cannot fail the test.
    fs::remove_all(folder_, ec);
  }
  fs::path folder_;
};

TEST_F(FolderLists, GenerationEntriesConfigTextsAndNames) {
  EXPECT_THAT(generation_folder_entries(folder_ / "missing"), IsEmpty());
  // Only names that read as a whole number count, so "3.tmp" and "latest" are left out. "+7" gives
  // the number 7 but keeps its spelling, since the folder is found by name.
  for (auto name : {"12", "3.tmp", "latest", "+7"}) fs::create_directories(folder_ / "generations" / name);
  EXPECT_THAT(generation_folder_entries(folder_ / "generations"),
              UnorderedElementsAre(GenerationEntry{12, "12"}, GenerationEntry{7, "+7"}));

  const fs::path configs = folder_ / "configs";
  fs::create_directories(configs / "sub");
  put(configs / "tarrow.yaml", "a: 1\n");
  // These two bytes are not valid UTF-8, so the file shows up among the names but has no text.
  put(configs / "binary", std::string("\xff\xfe", 2));
  fs::create_symlink(configs / "tarrow.yaml", configs / "link.yaml");
  // A link to a file is read through to its text. One that points nowhere has only a name, as the
  // folder sub does.
  fs::create_symlink(configs / "nowhere", configs / "dangling");
  using Pair = std::pair<std::string, std::string>;
  EXPECT_THAT(config_file_texts(configs), UnorderedElementsAre(Pair{"tarrow.yaml", "a: 1\n"}, Pair{"link.yaml", "a: 1\n"}));
  EXPECT_THAT(folder_entry_names(configs),
              UnorderedElementsAre("sub", "tarrow.yaml", "binary", "link.yaml", "dangling"));
  EXPECT_THAT(folder_entry_names(folder_ / "missing"), IsEmpty());
  EXPECT_THAT(config_file_texts(folder_ / "missing"), IsEmpty());
}

TEST(PathLists, NamesDirectlyInside) {
  // Exactly one name must follow the folder. A deeper path, "..", the folder itself and a name
  // with a slash at the end are left out, while a doubled slash before the name does no harm.
  const std::vector<std::string> paths = {"/d/mounts/tarrow", "/d/mounts/pimsel/src", "/d/other/wendle",
                                          "/d/mounts//cobbard", "/d/mounts/..", "mounts", "/d/mounts",
                                          "/d/mounts/gryne/"};
  EXPECT_THAT(names_directly_inside(paths, "/d/mounts"), ElementsAre("tarrow", "cobbard"));
  EXPECT_THAT(names_directly_inside({}, "/d/mounts"), IsEmpty());
}

TEST_F(FolderLists, StaleAndChangedRecordedFiles) {
  const std::map<std::string, std::string> recorded = {
      {"a.yaml", "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb"},  // "a"
      {"b.yaml", "0000"},
      {"gone.yaml", "1111"},
  };
  // Stale means recorded before but not generated now. new.yaml has no record yet, so it cannot be
  // stale.
  EXPECT_THAT(stale_generated_files(recorded, {{"a.yaml", "a"}, {"new.yaml", "n"}}), ElementsAre("b.yaml", "gone.yaml"));
  put(folder_ / "a.yaml", "a");
  put(folder_ / "b.yaml", "b");
  // Files on disk are compared by digest. gone.yaml does not exist, and a missing file does not
  // count as changed.
  EXPECT_THAT(changed_recorded_files(recorded, folder_), ElementsAre("b.yaml"));
  put(folder_ / "a.yaml", "changed by hand");
  EXPECT_THAT(changed_recorded_files(recorded, folder_), ElementsAre("a.yaml", "b.yaml"));
}

TEST(ImageLists, PinsFromInspectionsAndPinnedReferences) {
  // The digest is taken from the image's own repository: caddy skips the first entry and pins
  // sha256:2. A local image without digests, or one known only from elsewhere/redis, gets no pin.
  std::vector<ImageIdentity> inspections = {
      {"gateway", "caddy:2", true, std::nullopt, std::nullopt, {"other@sha256:1", "caddy@sha256:2"}},
      {"db", "postgres:17", true, std::nullopt, std::nullopt, {}},
      {"redis", "redis:8", true, std::nullopt, std::nullopt, {"elsewhere/redis@sha256:3"}},
  };
  EXPECT_THAT(pins_from_inspections(std::move(inspections)), ElementsAre(PinRecord{"gateway", "caddy:2", "sha256:2"}));

  // An image that already names a digest is kept as it stands and the recorded one is ignored.
  // Otherwise the two are joined, and a pin without a digest gives no reference.
  const std::map<std::string, records::Pin> pins = {
      {"a", records::Pin{"caddy:2@sha256:given", "sha256:other"}},
      {"b", records::Pin{"redis:8", "sha256:3"}},
      {"c", records::Pin{"postgres:17", std::nullopt}},
  };
  using Pair = std::pair<std::string, std::string>;
  EXPECT_THAT(pinned_image_references(pins),
              ElementsAre(Pair{"caddy:2@sha256:given", "caddy:2@sha256:given"}, Pair{"redis:8", "redis:8@sha256:3"}));
  EXPECT_THAT(pinned_image_references({}), IsEmpty());
}

TEST(HostLists, TextsKeepTheirOrderWithTheirCategory) {
  // The leading space in the last text must come back unchanged, since this function does not
  // trim.
  const std::vector<std::string> hosts = {"127.0.0.1", "hub.example.com", " 10.0.0.1"};
  const auto out = advertised_hosts_from_texts(hosts);
  ASSERT_EQ(out.size(), 3u);
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    EXPECT_EQ(out[i].host, hosts[i]);
    EXPECT_EQ(out[i].kind, host_category(hosts[i]));
  }
  EXPECT_EQ(out[0].kind, records::HostCategory::Loopback);
  EXPECT_NE(out[1].kind, records::HostCategory::Loopback);
}

TEST(TaskLists, PullsForMissingAndRegistryImagesOnly) {
  // The first image is not on the machine and the second came from a registry, as its repository
  // digest shows. The third is present without one, so there is nothing to pull it from.
  const std::vector<ImageIdentity> inspections = {
      {"a", "missing:1", false, std::nullopt, std::nullopt, {}},
      {"b", "pulled:1", true, std::nullopt, std::nullopt, {"pulled@sha256:1"}},
      {"c", "built-here:1", true, std::nullopt, std::nullopt, {}},
  };
  const auto tasks = image_pull_tasks(inspections, "/hub", {});
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_THAT(tasks[0].args, ElementsAre("pull", "missing:1"));
  EXPECT_THAT(tasks[1].args, ElementsAre("pull", "pulled:1"));
  EXPECT_EQ(tasks[1].folder, fs::path("/hub"));
  EXPECT_THAT(image_pull_tasks({}, "/hub", {}), IsEmpty());
}

TEST(TaskLists, PairsDescriptionsByPositionAndReusesCachedContracts) {
  using Pair = std::pair<std::string, std::string>;
  // The second list is shorter on purpose: "b" has an empty description and "c" has none at its
  // position, so both are dropped without an error.
  auto paired = pair_services_with_descriptions<int>({Pair{"a", "a:1"}, Pair{"b", "b:1"}, Pair{"c", "c:1"}},
                                                     {std::optional<int>(1), std::nullopt});
  using Out = std::pair<std::string, int>;
  EXPECT_THAT(paired, ElementsAre(Out{"a", 1}));

  records::Description contract;
  contract.name = "Wendle";
  const std::map<std::string, records::Described> described = {
      {"wendle", records::Described{"yormund/wendle:3", contract}},
      {"tarrow", records::Described{"yormund/tarrow:5", std::nullopt}},
  };
  // tarrow is cached without a contract and gryne is not cached at all, so only wendle can be
  // answered from what is stored.
  const std::vector<ServiceImage> images = {{"tarrow", "tarrow", "yormund/tarrow:5"},
                                            {"gryne", "gryne", "yormund/gryne:1"},
                                            {"wendle", "wendle", "yormund/wendle:3"}};
  const auto entries = described_entries_for_services(images, described);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, "wendle");
  EXPECT_EQ(entries[0].second, contract);
}

TEST_F(ServiceLookups, DeployedOrRetainedAndHostWithImage) {
  // Retained is enough to keep voskel although it is off, while lumbry is neither. wendle is on
  // but has no image, so it does not count as deployed.
  block("voskel").enabled = false;
  block("voskel").retained = true;
  block("lumbry").enabled = false;
  block("lumbry").retained = false;
  block("wendle").enabled = true;
  block("wendle").image.reset();
  block("pimsel").host = "pimsel-web";
  block("pimsel").image = "yormund/pimsel:3";
  block("pimsel").enabled = true;
  const std::vector<ServiceName> list = {intern_service_name("voskel"), intern_service_name("lumbry"),
                                         intern_service_name("wendle"), intern_service_name("pimsel")};
  std::vector<std::string> kept;
  for (ServiceName name : keep_deployed_or_retained_services(config_, list)) kept.push_back(name.str());
  EXPECT_THAT(kept, ElementsAre("voskel", "pimsel"));
  using Pair = std::pair<std::string, std::string>;
  // The pair holds the host, which differs here from the service name, so mixing up the two would
  // show.
  EXPECT_EQ(service_block_host_and_image(config_, "pimsel"), (Pair{"pimsel-web", "yormund/pimsel:3"}));
  EXPECT_EQ(service_block_host_and_image(config_, "wendle"), std::nullopt);
  const std::vector<ServiceName> missing = {intern_service_name("nothing")};
  EXPECT_THROW((void)keep_deployed_or_retained_services(config_, missing), std::logic_error);
  EXPECT_THROW((void)service_block_host_and_image(config_, "nothing"), std::logic_error);
}

TEST_F(ServiceLookups, ImageDescriptionTasksCopyEachServicesImage) {
  block("pimsel").host = "pimsel-web";
  block("pimsel").image = "yormund/pimsel:3";
  block("wendle").image.reset();
  const std::vector<ServiceName> names = {intern_service_name("wendle"), intern_service_name("pimsel")};
  // A service without an image still gets a task, with no image in it, so the tasks line up with
  // the names given.
  EXPECT_THAT(image_description_tasks(names, config_),
              ElementsAre(ImageDescriptionTask{"wendle", std::nullopt}, ImageDescriptionTask{"pimsel-web", "yormund/pimsel:3"}));
  EXPECT_THAT(image_description_tasks({}, config_), IsEmpty());
  const std::vector<ServiceName> missing = {intern_service_name("nothing")};
  EXPECT_THROW((void)image_description_tasks(missing, config_), std::logic_error);
}

TEST_F(ServiceLookups, DatabaseLinesOfBackedUpServices) {
  // With every service off first, only those turned on below can give lines, whatever the default
  // config enables.
  for (auto& [name, service] : config_.services) service.enabled = false;
  block("pimsel").enabled = true;
  block("pimsel").image = "yormund/pimsel:1";
  block("pimsel").databases = {{"a", "pimsel_a"}, {"b", "pimsel_b"}};
  block("wendle").enabled = true;
  block("wendle").image = "yormund/wendle:1";
  block("wendle").databases = {};
  block("gryne").enabled = false;
  block("gryne").image = "yormund/gryne:1";
  block("gryne").databases = {{"main", "gryne_main"}};
  block("voskel").enabled = true;
  block("voskel").image = "yormund/voskel:1";
  block("voskel").databases = {{"main", "voskel_main"}};
  // Builds a backup's record of a service in which only the name and the databases vary.
  const auto entry = [](std::string_view id, std::vector<std::string> databases) {
    return records::ManifestService{records::intern_service_name(id), std::string(id), "i", std::nullopt, {},
                                    std::move(databases)};
  };
  const std::vector<records::ManifestService> backed_up = {
      entry("pimsel", {"pimsel_b", "pimsel_a"}),  // same names, other order
      entry("wendle", {"wendle_main"}),           // the hub has none now
      entry("gryne", {}),                         // not deployed here
      entry("voskel", {"voskel_main"}),           // the same
      entry("field-notes", {"x"}),                // not a service of the hub
      entry("pimsel", {}),                        // the backup recorded none
  };
  const auto names = service_entries(config_);
  // Lists are compared in order, so pimsel's swapped names count as a difference and each side is
  // printed in its own order. Services that are off or unknown here are skipped. Lines follow the
  // backup's entries, so pimsel, recorded twice, appears twice.
  EXPECT_THAT(collect_service_database_lines(backed_up, config_, names),
              ElementsAre("pimsel (pimsel_b, pimsel_a in the backup, pimsel_a, pimsel_b here)",
                          "wendle (wendle_main in the backup, none recorded here)",
                          "pimsel (none recorded in the backup, pimsel_a, pimsel_b here)"));
  EXPECT_THAT(collect_service_database_lines({}, config_, names), IsEmpty());
}

TEST_F(FolderLists, RemovalPathsListGivenThenRecordedInside) {
  fs::create_directories(folder_ / "configs");
  put(folder_ / "configs" / "a.yaml", "a");
  put(folder_ / "mesh.env", "k");
  fs::create_directories(folder_ / "elsewhere");
  put(folder_ / "elsewhere" / "b.yaml", "b");
  fs::create_symlink(folder_ / "elsewhere", folder_ / "linked");
  // Recorded names count only if they exist and lie inside the folder. linked/b.yaml is refused
  // for passing through a link, even though the link's target is in the folder too.
  const std::set<std::string> names = {
      "configs/a.yaml", "mesh.env", "../outside", "/etc/passwd", "linked/b.yaml", "missing.yaml", "./configs//a.yaml",
  };
  const std::vector<fs::path> first = {folder_ / "docker-compose.yaml"};
  const std::vector<fs::path> second = {folder_ / "mounts" / "tarrow", folder_ / "x"};
  // The given paths come first and need not exist. Both spellings of configs/a.yaml become the
  // same path and are not merged, so it is listed twice.
  EXPECT_THAT(removal_path_texts(first, second, names, folder_),
              ElementsAre((folder_ / "docker-compose.yaml").string(), (folder_ / "mounts" / "tarrow").string(),
                          (folder_ / "x").string(), (folder_ / "configs" / "a.yaml").string(),
                          (folder_ / "configs" / "a.yaml").string(), (folder_ / "mesh.env").string()));
  EXPECT_THAT(removal_path_texts({}, {}, {}, folder_), IsEmpty());
}

}  // namespace
}  // namespace zimbrel::core
