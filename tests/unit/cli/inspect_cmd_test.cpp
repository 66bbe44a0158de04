/*
 * Tests how an image's description of itself becomes text for a person or JSON for a program. The
 * first tests call the row builders directly with contracts built in memory. The InspectRun tests
 * go through run_inspect_with, whose image runner is replaced by one that returns a prepared
 * answer and notes the image in asked_, so Docker is not needed and the choice of image can be
 * checked. A service name is resolved through the hub folder, its config and its lock, while an
 * image given outright skips all that.
 */
#include "cli/inspect_cmd.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/config/hub.hpp"
#include "core/config/hub_builder.hpp"
#include "core/state/pins.hpp"
#include "core/state/profile.hpp"
#include "records/lock_json.hpp"
#include "unit/cli/hostile_text.hpp"

namespace zimbrel::cli {
namespace {

namespace fs = std::filesystem;
using records::Description;
using records::Job;

// A contract that fills every row of the overview.
Description full_contract() {
  // Endpoints and requirements are entered out of order here and come out sorted by key, which the
  // overview test checks.
  Description d;
  d.contract = 2;
  d.name = "pimsel";
  d.summary = "Images for the lab";
  d.identifier = "live.yormund.pimsel";
  d.render = {"render", "--out", "/hub"};
  d.serve = {"serve", "--port", "8080"};
  d.debug = {"serve", "--debug"};
  d.jobs["migrate"] = Job{{"migrate", "--all"}, "Apply the migrations.", {}};
  d.jobs["index"] = Job{{}, "Rebuild the index.", {"migrate"}};
  d.prepare = "migrate";
  // The first image is a template filled in from the inspected image's own repository and tag; the
  // second is a plain reference and stays as written.
  d.sidecars = {{"thumbs", "{repository}-thumbs:{tag}", "Makes thumbnails", false},
                {"ocr", "yormund/ocr:1", "", true}};
  d.needs.databases = {"main", "search"};
  d.needs.redis = true;
  d.needs.admin = false;
  d.needs.storage = {"images"};
  d.needs.scopes = {{"pimsel:read", "Read"}, {"pimsel:write", "Write"}};
  d.needs.roles = {{"curator", "Curates"}};
  d.needs.instance_key = true;
  d.needs.peers = {"ollama"};
  d.needs.secrets = {"signing"};
  d.offers.health = "/health";
  d.offers.endpoints = {{"web", "/pimsel"}, {"api", "/pimsel/api"}};
  d.requirements = {{"tarrow", ">=7.0.0"}, {"cobbard", ">=6"}};
  d.upgrade_from = "6.0.0";
  d.hosts.structures.push_back(records::Structure{"live.yormund.album", {}, {}, {}});
  d.hosts.structures.push_back(records::Structure{"live.yormund.photo", {}, {}, {}});
  records::Signal uploaded;
  uploaded.identifier = "live.yormund.uploaded";
  d.hosts.signals.push_back(uploaded);
  d.source = records::Source{"https://code.example/yormund/pimsel", "release-7", "/workspace/pimsel"};
  return d;
}

// A contract that asks for nothing.
Description bare_contract() {
  // Databases, redis and admin are set outright, so the "none" rows do not depend on the defaults
  // of a new Description.
  Description d;
  d.contract = 2;
  d.name = "lumbry";
  d.identifier = "live.yormund.lumbry";
  d.needs.databases.clear();
  d.needs.redis = false;
  d.needs.admin = false;
  d.offers.health = "/ready";
  d.serve = {"serve"};
  return d;
}

TEST(InspectOverview, EveryRowOfAFullContractInOrder) {
  // The reference carries a port, a tag and a digest. The template takes
  // localhost:5443/yormund/pimsel as repository and 7 as tag, giving
  // localhost:5443/yormund/pimsel-thumbs:7. The port's colon does not start a tag, and the digest
  // is left out, since it identifies the content of the main image and not of the sidecar.
  const auto rows = inspect_overview_rows(full_contract(), "localhost:5443/yormund/pimsel:7@sha256:abcd");
  EXPECT_EQ(rows, (std::vector<Row>{
                      {"registered as", "live.yormund.pimsel"},
                      {"contract", "2"},
                      {"databases", "main, search"},
                      {"wired to", "the redis"},
                      {"storage", "images"},
                      {"secrets", "signing"},
                      {"beside it", "ollama"},
                      {"a key of its own", "yes"},
                      {"scopes", "pimsel:read, pimsel:write"},
                      {"roles", "curator"},
                      {"health", "/health"},
                      {"offers api", "/pimsel/api"},
                      {"offers web", "/pimsel"},
                      {"started with", "serve --port 8080"},
                      {"with --debug", "serve --debug"},
                      {"config written by", "render --out /hub"},
                      {"prepared by", "migrate  (migrate --all)"},
                      {"sidecar thumbs", "localhost:5443/yormund/pimsel-thumbs:7"},
                      {"sidecar ocr", "yormund/ocr:1  (optional)"},
                      {"needs cobbard", ">=6"},
                      {"needs tarrow", ">=7.0.0"},
                      {"upgradable from", "6.0.0"},
                      {"source", "https://code.example/yormund/pimsel at release-7  (in the image at /workspace/pimsel)"},
                      {"hosts", "2 structures: live.yormund.album, live.yormund.photo"},
                      {"announces", "1 signal: live.yormund.uploaded"},
                  }));
}

TEST(InspectOverview, AContractThatAsksForNothingSaysNone) {
  // Rows that state a need read "none" or "no", commands that are not set stay blank, and parts
  // with a row per entry, such as endpoints, sidecars and requirements, disappear. A prepare
  // without a matching job reads as nothing to prepare and is no error.
  Description contract = bare_contract();
  contract.prepare = "migrate";  // names no job of the contract
  const auto rows = inspect_overview_rows(contract, "yormund/lumbry:3");
  EXPECT_EQ(rows, (std::vector<Row>{
                      {"registered as", "live.yormund.lumbry"},
                      {"contract", "2"},
                      {"databases", "none"},
                      {"wired to", "none"},
                      {"storage", "none"},
                      {"secrets", "none"},
                      {"beside it", "none"},
                      {"a key of its own", "no"},
                      {"scopes", "none"},
                      {"roles", "none"},
                      {"health", "/ready"},
                      {"started with", "serve"},
                      {"with --debug", ""},
                      {"config written by", ""},
                      {"prepared by", "nothing to prepare"},
                      {"source", "not said: `--from-source` has to name one"},
                      {"hosts", "none"},
                      {"announces", "none"},
                  }));

  contract.needs.admin = true;
  contract.source = records::Source{"https://code.example/lumbry", std::nullopt, "/src"};
  const auto more = inspect_overview_rows(contract, "yormund/lumbry:3");
  // The indexes follow the list above: 3 is the wiring, 15 the source. With admin as the one wired
  // need the redis is not mentioned, and without a revision the "at" part drops out.
  EXPECT_EQ(more[3], (Row{"wired to", "the operator account"}));
  EXPECT_EQ(more[15], (Row{"source", "https://code.example/lumbry  (in the image at /src)"}));
}

TEST(InspectOverview, JobsShowTheirCommandsNotWhatTheyInclude) {
  // One row per job, sorted by name. The command is listed with commas after "Runs:"; index has no
  // command and so shows its summary alone, without naming the migrate it includes.
  EXPECT_EQ(inspect_job_rows(full_contract()), (std::vector<Row>{
                                                   {"index", "Rebuild the index."},
                                                   {"migrate", "Apply the migrations. Runs: migrate, --all."},
                                               }));
  EXPECT_TRUE(inspect_job_rows(bare_contract()).empty());
}

TEST(InspectOverview, PresentStringsKeepTheirOrder) {
  // An empty string counts as present; just the two nullopt entries are dropped, so five texts
  // give three.
  const std::optional<std::string> texts[] = {std::nullopt, "b", std::nullopt, "a", ""};
  EXPECT_EQ(collect_present_strings(texts), (std::vector<std::string>{"b", "a", ""}));
  EXPECT_TRUE(collect_present_strings(std::span<const std::optional<std::string>>{}).empty());
}

// A complete description, which the tests edit as text: they search for the exact "jobs": {} and
// for the last closing brace, so a change to its layout can break them.
constexpr std::string_view kLumbryOutput = R"({
  "contract": 2, "name": "lumbry", "summary": "Stand-in", "identifier": "live.yormund.lumbry",
  "render": ["render"], "serve": ["serve"], "debug": ["serve", "--debug"],
  "jobs": {}, "prepare": null, "sidecars": [],
  "needs": {"databases": [], "redis": false, "storage": [], "scopes": [], "roles": [],
            "instance_key": false, "admin": false, "peers": [], "secrets": []},
  "offers": {"health": "/health", "endpoints": {}},
  "requires": {}, "upgrade_from": null, "hosts": {"structures": [], "signals": []}, "source": null
})";

// The current folder moved into an empty scratch folder, and the registry kept inside it.
class InspectRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique name over the X characters in place, hence the mutable string.
    // Taking the canonical path keeps symbolic links out of root_, as in the path the system
    // reports for the current folder.
    std::string pattern = (fs::temp_directory_path() / "zimbrel-inspect-XXXXXX").string();
    root_ = fs::canonical(::mkdtemp(pattern.data()));
    previous_ = fs::current_path();
    fs::current_path(root_);
    ::setenv("ZIMBREL_DATA_DIR", (root_ / "data").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("ZIMBREL_DATA_DIR");
    // Leaves the scratch folder before deleting it, so later tests do not start in a removed
    // directory. A failed deletion is ignored through ec.
    fs::current_path(previous_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Runs the command with image runs that answer `output` and remember what they were asked.
  struct Outcome {
    CommandResult result;
    std::string out;
    std::string err;
  };
  // The answer has three forms: an unexpected value means the image could not be run, an empty
  // optional that it gave no description, and a string is what it printed. Both captures are ended
  // before returning, since gtest allows one capture per stream at a time and a test may call this
  // repeatedly.
  Outcome inspect(InspectArgs args, bool json, std::expected<std::optional<std::string>, core::DescribeFailure> output) {
    ImageDescribeRun run = [this, output](const std::string& image) {
      asked_.push_back(image);
      return output;
    };
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Outcome outcome{run_inspect_with(std::move(args), json, run), {}, {}};
    outcome.out = ::testing::internal::GetCapturedStdout();
    outcome.err = ::testing::internal::GetCapturedStderr();
    return outcome;
  }

  // Builds a hub that runs lumbry from yormund/lumbry:9. pimsel has an image too but is disabled,
  // which lets a test tell having an image from running one.
  fs::path make_hub() {
    const fs::path folder = root_ / "hub";
    auto options = core::default_hub_options();
    options.coord_server = "https://coord.example.org";
    options.services = std::vector<std::string>{"tarrow", "lumbry"};
    auto config = core::build_hub_config(options);
    core::hub_service_by_name_mut(config, "lumbry").image = "yormund/lumbry:9";
    core::hub_service_by_name_mut(config, "pimsel").image = "yormund/pimsel:7";
    core::hub_service_by_name_mut(config, "pimsel").enabled = false;
    fs::create_directories(folder);
    if (!core::save_profile(folder, core::new_hub_profile(config))) ADD_FAILURE() << "profile not saved";
    return folder;
  }

  fs::path root_;
  fs::path previous_;
  std::vector<std::string> asked_;
};

TEST_F(InspectRun, AnImageNeedsNoHubAndPrintsTheReadableForm) {
  // The arguments are service, image and hub folder, in that order. The current folder is empty,
  // so success shows that an image given outright needs no hub.
  const auto outcome = inspect(InspectArgs{std::nullopt, "yormund/lumbry:3", std::nullopt}, false,
                               std::string(kLumbryOutput));
  ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error().alternate_text();
  EXPECT_EQ(asked_, (std::vector<std::string>{"yormund/lumbry:3"}));
  // The readable form goes to stderr and leaves stdout empty; the JSON form does the reverse.
  // Labels are padded to the longest, "config written by" with 17 characters, plus two spaces.
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err,
            "\n"
            "  lumbry  yormund/lumbry:3\n"
            "  Stand-in\n"
            "\n"
            "  registered as      live.yormund.lumbry\n"
            "  contract           2\n"
            "  databases          none\n"
            "  wired to           none\n"
            "  storage            none\n"
            "  secrets            none\n"
            "  beside it          none\n"
            "  a key of its own   no\n"
            "  scopes             none\n"
            "  roles              none\n"
            "  health             /health\n"
            "  started with       serve\n"
            "  with --debug       serve --debug\n"
            "  config written by  render\n"
            "  prepared by        nothing to prepare\n"
            "  source             not said: `--from-source` has to name one\n"
            "  hosts              none\n"
            "  announces          none\n"
            "\n"
            "  jobs\n"
            "  none\n"
            "\n"
            "  --json prints the whole description, as the image printed it.\n"
            "\n");
}

TEST_F(InspectRun, JobsFollowTheirHeading) {
  std::string output(kLumbryOutput);
  // 10 is the length of the replaced text, "jobs": {}, and has to change with it.
  output.replace(output.find(R"("jobs": {})"), 10,
                 R"("jobs": {"plan": {"command": ["plan"], "summary": "List"}, "a": {"command": [], "summary": ""}})");
  const auto outcome = inspect(InspectArgs{std::nullopt, "yormund/lumbry:3", std::nullopt}, false, output);
  ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error().alternate_text();
  // Jobs are sorted, so a comes before plan though it is second in the text. Names are padded to
  // the longest plus two, which leaves a followed by five spaces and its empty summary.
  EXPECT_NE(outcome.err.find("\n  jobs\n  a     \n  plan  List Runs: plan.\n\n  --json"), std::string::npos)
      << outcome.err;
}

TEST_F(InspectRun, NothingTheImageSaysDrivesTheTerminal) {
  for (const auto& hostile : zimbrel::testing::hostile_texts()) {
    // A description is JSON: only texts that are UTF-8 can be in one.
    if (platform::utf8_lossy(hostile.text) != hostile.text) continue;
    auto description = nlohmann::json::parse(kLumbryOutput);
    // The text goes where a description takes free words: its summary, a job's summary and a job's
    // command. dump() throws on text that is not UTF-8, another reason for the skip above.
    description["summary"] = hostile.text;
    description["jobs"] = {{"plan", {{"command", {"plan", hostile.text}}, {"summary", hostile.text}}}};
    const auto outcome = inspect(InspectArgs{std::nullopt, "yormund/lumbry:3", std::nullopt}, false, description.dump());
    ASSERT_TRUE(outcome.result.has_value()) << hostile.name << ": " << outcome.result.error().alternate_text();
    EXPECT_TRUE(zimbrel::testing::inert_on_a_terminal(outcome.err)) << hostile.name;
    EXPECT_NE(outcome.err.find("\n  a"), std::string::npos) << hostile.name << ": the summary is shown\n" << outcome.err;
  }
  // A health path is refused as the description is read: it would stand in the hub's addresses.
  auto description = nlohmann::json::parse(kLumbryOutput);
  // An escape sequence that sets a terminal's window title. dump() writes the control bytes as
  // JSON escapes, so the document itself is valid and the refusal is about the path.
  description["offers"]["health"] = "/health\x1b]0;window title\x07";
  const auto outcome = inspect(InspectArgs{std::nullopt, "yormund/lumbry:3", std::nullopt}, false, description.dump());
  ASSERT_FALSE(outcome.result.has_value());
  EXPECT_TRUE(zimbrel::testing::inert_on_a_terminal(outcome.err + outcome.result.error().alternate_text()));
}

TEST_F(InspectRun, JsonIsTheImagesOwnDocumentWithSortedKeys) {
  std::string output(kLumbryOutput);
  // Adds keys that the other descriptions here do not have. They have to appear in the output too,
  // so --json must print the image's whole document and not just the fields the command uses.
  output.insert(output.rfind('}'), R"(, "zz_later": {"b": 1, "a": [true, null]}, "aa_first": "x")");
  const auto outcome = inspect(InspectArgs{std::nullopt, "yormund/lumbry:3", std::nullopt}, true, output);
  ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error().alternate_text();
  EXPECT_EQ(outcome.err, "");
  const auto expected = nlohmann::json::parse(output);
  EXPECT_EQ(outcome.out, expected.dump(2) + "\n");
  EXPECT_TRUE(outcome.out.starts_with("{\n  \"aa_first\": \"x\",\n")) << outcome.out;
  EXPECT_NE(outcome.out.find("\"zz_later\": {\n    \"a\": [\n      true,\n      null\n    ],\n    \"b\": 1\n  }\n}\n"),
            std::string::npos)
      << outcome.out;
}

TEST_F(InspectRun, FailuresPrintNothingButTheError) {
  const std::string image = "yormund/reporter:latest";
  const std::string why = "docker could not run `yormund/reporter:latest`: pull access denied";
  const std::string not_run = "`yormund/reporter:latest` could not be run, or did not stop: it is not here and cannot "
                              "be pulled, or it is not a service's image: " + why;
  const std::string not_said = "`yormund/reporter:latest` did not say what it is when run with no command: it is "
                               "not a service's image, or it is a release from before a service described itself";
  struct Case {
    std::expected<std::optional<std::string>, core::DescribeFailure> output;
    std::string error;
  };
  // Just a failed run passes on docker's reason. The other cases share one message: no answer, an
  // empty text, plain text, JSON without the needed keys, and a valid document followed by more
  // text.
  const Case cases[] = {
      {std::unexpected(core::DescribeFailure{image, why}), not_run},
      {std::nullopt, not_said},
      {"", not_said},
      {"reporter listening on 8080\n", not_said},
      {R"({"name": "reporter"})", not_said},
      {std::string(kLumbryOutput) + "{}", not_said},
  };
  // Both output forms have to fail alike. With --json too, stdout stays empty, so a program
  // reading it gets no partial document.
  for (const bool json : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.output ? c.output->value_or("<nothing>") : "<no run>");
      const auto outcome = inspect(InspectArgs{std::nullopt, image, std::nullopt}, json, c.output);
      ASSERT_FALSE(outcome.result.has_value());
      EXPECT_EQ(outcome.result.error().alternate_text(), c.error);
      EXPECT_EQ(outcome.out, "");
      EXPECT_EQ(outcome.err, "");
    }
  }
}

TEST_F(InspectRun, NeitherServiceNorImageIsRefusedBeforeAnyHubIsLookedFor) {
  make_hub();
  // The current folder is a hub, so the refusal comes from the empty arguments and not from a
  // folder without a deployment.
  fs::current_path(root_ / "hub");
  const auto outcome = inspect(InspectArgs{}, false, std::string(kLumbryOutput));
  ASSERT_FALSE(outcome.result.has_value());
  EXPECT_EQ(outcome.result.error().alternate_text(), "name a service of the hub, or an image with --image");
  EXPECT_TRUE(asked_.empty());
}

TEST_F(InspectRun, AServiceIsAskedThroughTheImageItsHubRuns) {
  const fs::path hub = make_hub();
  const auto by_path = inspect(InspectArgs{"lumbry", std::nullopt, hub.string()}, false, std::string(kLumbryOutput));
  ASSERT_TRUE(by_path.result.has_value()) << by_path.result.error().alternate_text();
  EXPECT_NE(by_path.err.find("  lumbry  yormund/lumbry:9\n"), std::string::npos) << by_path.err;

  fs::current_path(hub);
  const auto here = inspect(InspectArgs{"lumbry", std::nullopt, std::nullopt}, true, std::string(kLumbryOutput));
  ASSERT_TRUE(here.result.has_value()) << here.result.error().alternate_text();
  EXPECT_EQ(asked_, (std::vector<std::string>{"yormund/lumbry:9", "yormund/lumbry:9"}));

  asked_.clear();
  // An unknown name and a disabled service get the same refusal, and the runner is called for
  // neither: asked_ was emptied before and stays empty.
  for (const std::string& service : {std::string("ghost"), std::string("pimsel")}) {
    const auto refused = inspect(InspectArgs{service, std::nullopt, std::nullopt}, false, std::string(kLumbryOutput));
    ASSERT_FALSE(refused.result.has_value());
    EXPECT_EQ(refused.result.error().alternate_text(),
              "`" + service + "` is not a service this hub runs an image for");
    EXPECT_EQ(refused.err, "");
  }
  EXPECT_TRUE(asked_.empty());

  fs::current_path(root_);
  const auto nowhere = inspect(InspectArgs{"lumbry", std::nullopt, std::nullopt}, false, std::string(kLumbryOutput));
  ASSERT_FALSE(nowhere.result.has_value());
  EXPECT_NE(nowhere.result.error().alternate_text().find("this directory holds no deployment"), std::string::npos);
  EXPECT_TRUE(asked_.empty());
}

TEST_F(InspectRun, TheImageTheLockPinsIsTheOneAsked) {
  const fs::path hub = make_hub();
  const records::Pin pin{"yormund/lumbry:9", "sha256:" + std::string(64, 'e')};
  records::Lock lock;
  lock.version = 1;
  lock.pins["lumbry"] = pin;
  std::ofstream(hub / "hub_lock.json") << records::lock_text(lock);
  const auto expected = core::pinned_reference(pin);
  ASSERT_TRUE(expected.has_value());
  // Keeps the test meaningful: if the pinned reference equalled the configured one, the
  // expectations below would hold even with the lock ignored.
  ASSERT_NE(*expected, "yormund/lumbry:9");

  const auto outcome = inspect(InspectArgs{"lumbry", std::nullopt, hub.string()}, false, std::string(kLumbryOutput));
  ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error().alternate_text();
  EXPECT_EQ(asked_, (std::vector<std::string>{*expected}));
  EXPECT_NE(outcome.err.find("  lumbry  " + *expected + "\n"), std::string::npos) << outcome.err;
}

}  // namespace
}  // namespace zimbrel::cli
