/*
 * Checks how answers from the container engine are read: failure texts, JSON documents, listings,
 * container and image inspections, and the socket path. The parsers are tested on literal input;
 * the functions that run the engine meet a fake that answers by command and records its calls, so
 * a test can check both what was understood and how often the engine was asked. Container listings
 * go from a listing run, through the rows with an identifier, to a single inspection whose
 * documents are joined with the rows. Joint image lookups try one run first and ask image by image
 * when its answer is ambiguous.
 */
#include "core/engine/docker.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "unit/core/engine/engine_fake.hpp"

namespace zimbrel::core {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeEngine;
using testing::ScratchFolder;

CapturedOutput output_of(platform::ExitStatus status, std::string err) { return CapturedOutput{status, "", std::move(err)}; }

TEST(ChildFailureText, PrefersTheTrimmedStandardError) {
  struct Case {
    const char* name;
    CapturedOutput output;
    std::string want;
  };
  // What the engine wrote wins, trimmed; if that is blank, the exit status is put in words. Text
  // that is not UTF-8 is repaired, not refused: the byte `\xff` becomes the three bytes of the
  // replacement character U+FFFD.
  const Case cases[] = {
      {"standard error", output_of(platform::ExitStatus::exited(1), "  Error: no such service\n"), "Error: no such service"},
      {"empty standard error", output_of(platform::ExitStatus::exited(3), ""), "exited with exit code: 3"},
      {"white space only", output_of(platform::ExitStatus::exited(3), " \n\t "), "exited with exit code: 3"},
      {"killed by a signal", output_of(platform::ExitStatus::killed(SIGKILL), ""), "exited with signal: 9 (SIGKILL)"},
      {"invalid bytes replaced", output_of(platform::ExitStatus::exited(1), "bad \xff byte"), "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(child_failure_text(c.output), c.want) << c.name;
}

TEST(ParseJsonDocuments, ReadsAnArrayOrOneDocumentPerLine) {
  struct Case {
    const char* name;
    std::string in;
    std::vector<json> want;
  };
  // A text that parses whole as an array gives its elements; otherwise each line is a document of
  // its own and lines that do not parse are passed over. An object spread over `{`, `"a": 1` and
  // `}` therefore gives nothing, as none of its lines is JSON alone, while `[1]` and `[2]` on two
  // lines stay two arrays.
  const Case cases[] = {
      {"array of two", R"([{"a":1},{"b":2}])", {json{{"a", 1}}, json{{"b", 2}}}},
      {"two lines", "{\"a\":1}\n{\"b\":2}\n", {json{{"a", 1}}, json{{"b", 2}}}},
      {"a bad line between", "{\"a\":1}\r\nnot json\n\n{\"b\":2}", {json{{"a", 1}}, json{{"b", 2}}}},
      {"one object over several lines", "{\n  \"a\": 1\n}\n", {}},
      {"blank output", "  \n\n", {}},
      {"a single object", R"({"a":1})", {json{{"a", 1}}}},
      {"an array on one of several lines", "[1]\n[2]\n", {json::array({1}), json::array({2})}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_json_documents(c.in), c.want) << c.name;

  const auto documents = collect_parsed_json_documents("{\"a\": 1}\n\nnot json\n  [1, 2]  \r\n{\"b\":");
  ASSERT_EQ(documents.size(), 2u);
  EXPECT_EQ(documents[0], json::parse(R"({"a": 1})"));
  EXPECT_EQ(documents[1], json::parse("[1, 2]"));
}

TEST(RunWithDeadline, KillsAChildThatOutlivesItsDeadline) {
  // The failure names the engine command, as a user would type it, and what to try.
  {
    testing::FakeEngine fake;
    // `exec` puts the sleep in the shell's place, so ending the child ends the sleep and leaves
    // nothing behind.
    fake.script("image-inspect-redis_7", "exec sleep 30\n");
    platform::Command command = engine_command(selected_engine());
    command.args = {"image", "inspect", "redis:7"};
    auto result = run_with_deadline(std::move(command), std::chrono::seconds(1));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "docker image inspect did not answer within 1s; `zimbrel doctor` checks the engine");
  }
  // A program that cannot be started fails with the system's text, without the sentence about a
  // deadline.
  auto missing = run_with_deadline(platform::Command("zimbrel-no-such-engine"), std::chrono::seconds(1));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  auto failing = run_with_deadline(platform::Command("/bin/sh", {"-c", "echo out; echo err >&2; exit 5"}), inspect_deadline());
  ASSERT_TRUE(failing) << "a non-zero exit is the caller's to judge";
  EXPECT_EQ(failing->status, platform::ExitStatus::exited(5));
  EXPECT_EQ(failing->out, "out\n");
  EXPECT_EQ(failing->err, "err\n");
}

TEST(ReadPsRow, TakesTheFirstTextIdentifier) {
  struct Case {
    const char* name;
    json row;
    std::optional<PsRow> want;
  };
  // An identifier that is not a text gives way to another spelling of the key, so `ID` 5 falls
  // back to `jkl`. A status of another kind is left empty, but a row without an identifier is no
  // row, since nothing could be inspected by it.
  const Case cases[] = {
      {"ID", {{"ID", "abc"}, {"Status", "Up 2 minutes"}}, PsRow{"abc", "Up 2 minutes"}},
      {"Id only", {{"Id", "def"}}, PsRow{"def", std::nullopt}},
      {"ContainerID", {{"ContainerID", "ghi"}, {"Status", 3}}, PsRow{"ghi", std::nullopt}},
      {"ID not a text", {{"ID", 5}, {"Id", "jkl"}}, PsRow{"jkl", std::nullopt}},
      {"no identifier", {{"Names", "x"}}, std::nullopt},
      {"not an object", json::array({1}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_ps_row(c.row), c.want) << c.name;
  const std::vector<json> docs = {cases[0].row, cases[4].row, cases[1].row};
  EXPECT_EQ(read_ps_rows(docs), (std::vector<PsRow>{*cases[0].want, *cases[1].want}));
}

TEST(ContainerFromInspect, ReadsTheInspectDocument) {
  const json document = json::parse(R"({
    "Id": "0123456789abcdef", "Name": "/hub-db-1", "Image": "sha256:feed",
    "Config": {"Image": "postgres:16", "Labels": {"com.docker.compose.service": "db", "n": 3, "a": "b"}},
    "State": {"Status": "running"}})");
  // A listing prints shortened identifiers, so a row belongs to the document whose full `Id`
  // starts with the row's: `0123456789ab` fits `0123456789abcdef` and lends it its status, while
  // `fedcba` does not.
  const std::vector<PsRow> rows = {{"fedcba", "Up 1 hour"}, {"0123456789ab", "Up 5 minutes"}};
  const ContainerRecord record = container_from_inspect(document, rows);
  EXPECT_EQ(record.id, "0123456789abcdef");
  EXPECT_EQ(record.names, (std::vector<std::string>{"/hub-db-1"}));
  EXPECT_EQ(record.image, "postgres:16");
  EXPECT_EQ(record.image_id, "sha256:feed");
  EXPECT_EQ(record.labels, (std::map<std::string, std::string>{{"a", "b"}, {"com.docker.compose.service", "db"}}));
  EXPECT_EQ(record.status, "Up 5 minutes");
  EXPECT_EQ(record.state, "running");
  EXPECT_EQ(record.service, "db");

  // Members of the wrong kind read as absent: the name 4 and the null labels give nothing, and
  // `99` matches neither row, so there is no status either.
  const json bare = json::parse(R"({"Id": "99", "Name": 4, "Config": {"Labels": null}})");
  const ContainerRecord plain = container_from_inspect(bare, rows);
  EXPECT_EQ(plain.names, std::nullopt);
  EXPECT_EQ(plain.labels, std::nullopt);
  EXPECT_EQ(plain.service, std::nullopt);
  EXPECT_EQ(plain.status, std::nullopt);
  EXPECT_EQ(plain.state, std::nullopt);

  // A matching row may itself lack a status; nothing is filled in from the document's `running`.
  const std::vector<PsRow> no_status = {{"0123", std::nullopt}};
  EXPECT_EQ(container_from_inspect(document, no_status).status, std::nullopt);
}

TEST(PgMajorFromInspect, ReadsTheFirstPgMajorEntry) {
  struct Case {
    const char* name;
    std::string env;
    std::optional<std::uint32_t> want;
  };
  // The number must fill the whole text after trimming, with at most a leading plus, and fit in 32
  // bits: 4294967295 is the largest accepted and one more gives nothing. The search ends at the
  // first `PG_MAJOR` entry even when it is unreadable, so the 16 after `PG_MAJOR=x` is not used.
  const Case cases[] = {
      {"plain", R"(["PATH=/usr/bin", "PG_MAJOR=16"])", 16},
      {"blanks around", R"(["PG_MAJOR= 17 "])", 17},
      {"plus sign", R"(["PG_MAJOR=+15"])", 15},
      {"a fraction", R"(["PG_MAJOR=16.4"])", std::nullopt},
      {"only the first entry counts", R"(["PG_MAJOR=x", "PG_MAJOR=16"])", std::nullopt},
      {"other kinds passed over", R"([7, "PG_MAJOR=14"])", 14},
      {"too large", R"(["PG_MAJOR=4294967296"])", std::nullopt},
      {"largest", R"(["PG_MAJOR=4294967295"])", 4294967295u},
      {"sign alone", R"(["PG_MAJOR=+"])", std::nullopt},
      {"none", R"(["PATH=/bin"])", std::nullopt},
      {"not a list", R"("PG_MAJOR=16")", std::nullopt},
  };
  for (const auto& c : cases) {
    const json document = {{"Config", {{"Env", json::parse(c.env)}}}};
    EXPECT_EQ(pg_major_from_inspect(document), c.want) << c.name;
  }
}

TEST(SocketPathFromAnswer, KeepsOnlyAnAbsoluteSocketOtherThanTheDefault) {
  struct Case {
    std::string answer;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"unix:///var/run/docker.sock", std::nullopt},
      {"unix://", std::nullopt},
      {"npipe:////./pipe/docker_engine", std::nullopt},
      {"unix:///home/dev/.colima/default/docker.sock", "/home/dev/.colima/default/docker.sock"},
      {"/run/user/1000/docker.sock", "/run/user/1000/docker.sock"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(socket_path_from_answer(c.answer, "/var/run/docker.sock"), c.want) << c.answer;
}

TEST(ListDeploymentContainers, ListsByTheResolvedFolderAndInspectsOnce) {
  FakeEngine fake;
  ScratchFolder scratch;
  fs::create_directories(scratch.path / "real" / "hub");
  fs::create_directory_symlink(scratch.path / "real", scratch.path / "link");
  // The second row has no identifier and must not reach the inspection; the third uses the other
  // spelling `Id` and has no status.
  fake.answer("ps", "{\"ID\":\"aaa111\",\"Status\":\"Up 3 minutes\"}\n{\"Names\":\"no id\"}\n{\"Id\":\"bbb222\"}\n");
  fake.answer("inspect", R"([
    {"Id":"aaa111ffff","Name":"/hub-db-1","Config":{"Image":"postgres:16","Labels":{"com.docker.compose.service":"db"}},"State":{"Status":"running"}},
    {"Id":"bbb222ffff","Name":"/hub-minio_init-1","Config":{"Labels":{"com.docker.compose.service":"minio_init"}},"State":{"Status":"exited"}}])");
  auto listed = list_deployment_containers(scratch.path / "link" / "hub");
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].service, "db");
  EXPECT_EQ((*listed)[0].status, "Up 3 minutes");
  EXPECT_EQ((*listed)[1].status, std::nullopt);
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  const std::string real = (scratch.path / "real" / "hub").string();
  // Compose runs under the resolved folder and writes that path in this label, so a filter on the
  // path through the link would not match it.
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"ps", "-a", "--filter",
                                                     "label=com.docker.compose.project.working_dir=" + real,
                                                     "--format", "{{json .}}"}));
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"inspect", "aaa111", "bbb222"}));
}

TEST(ListDeploymentContainers, ReportsFailuresAndEmptyListings) {
  ScratchFolder scratch;
  {
    FakeEngine fake;
    fake.answer("ps", "");
    auto listed = list_deployment_containers(scratch.path);
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
    EXPECT_EQ(fake.calls().size(), 1u) << "no inspection without rows";
  }
  {
    FakeEngine fake;
    // The folder is resolved before the listing, so a missing one fails without an engine run and
    // not as an empty deployment.
    auto listed = list_deployment_containers(scratch.path / "missing");
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), "No such file or directory");
    EXPECT_TRUE(fake.calls().empty()) << "the engine is not run";
  }
  {
    FakeEngine fake;
    fake.answer("ps", "", "Cannot connect to the Docker daemon\n", 1);
    auto listed = list_deployment_containers(scratch.path);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), "Cannot connect to the Docker daemon");
  }
  {
    FakeEngine fake;
    fake.answer("ps", "{\"ID\":\"a\"}\n");
    // An inspection that fails without a word is not taken for a container that went away; the
    // exit status becomes the error.
    fake.answer("inspect", "", "", 1);
    auto listed = list_deployment_containers(scratch.path);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), "exited with exit code: 1");
  }
}

// A container removed between the listing and its inspection fails the inspection while the
// others are still printed: the listing leaves it out, and fails only for another complaint.
TEST(ListDeploymentContainers, AContainerGoneSinceTheListingIsLeftOut) {
  struct Case {
    const char* name;
    std::string err;
    bool listed;
  };
  // Each line on standard error has to report a missing object for the failure to be forgiven. One
  // `permission denied` among them fails the listing, and so does silence, which does not say what
  // is absent.
  const Case cases[] = {
      {"docker", "Error: No such object: bbb222\n", true},
      {"docker, older", "Error: No such container: bbb222\n", true},
      {"podman", "Error: no such container \"bbb222\"\n", true},
      {"two gone", "Error: No such object: bbb222\nError: No such object: ccc333\n", true},
      {"another complaint too", "Error: No such object: bbb222\npermission denied\n", false},
      {"nothing said", "", false},
  };
  ScratchFolder scratch;
  for (const Case& c : cases) {
    FakeEngine fake;
    fake.answer("ps", "{\"ID\":\"aaa111\"}\n{\"ID\":\"bbb222\"}\n{\"ID\":\"ccc333\"}\n");
    // The engine exits with 1 although it printed the one container it still has, so neither the
    // status nor the output alone can decide.
    fake.answer("inspect",
                R"([{"Id":"aaa111ffff","Config":{"Labels":{"com.docker.compose.service":"db"}},"State":{"Status":"running"}}])",
                c.err, 1);
    auto listed = list_deployment_containers(scratch.path);
    ASSERT_EQ(listed.has_value(), c.listed) << c.name;
    if (!c.listed) continue;
    ASSERT_EQ(listed->size(), 1u) << c.name;
    EXPECT_EQ((*listed)[0].service, "db") << c.name;
  }
}

TEST(InspectImage, AnswersOneRecordPerPairInOrder) {
  FakeEngine fake;
  // The 3 among the digests is not a text and is dropped.
  fake.answer("image-inspect-postgres_16",
              R"([{"Id":"sha256:1","Created":"2024-01-01T00:00:00Z","RepoDigests":["postgres@sha256:9",3]}])");
  fake.answer("image-inspect-missing_1", "[]", "Error: No such image: missing:1\n", 1);
  fake.answer("image-inspect-local_dev", R"([{"Id":"sha256:2","RepoDigests":null}])");
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"db", "postgres:16"}, {"pimsel", "missing:1"}, {"dev", "local:dev"}};
  const auto got = inspect_image(pairs);
  const std::vector<ImageIdentity> want = {
      {"db", "postgres:16", true, "sha256:1", "2024-01-01T00:00:00Z", {"postgres@sha256:9"}},
      {"pimsel", "missing:1", false, std::nullopt, std::nullopt, {}},
      {"dev", "local:dev", true, "sha256:2", std::nullopt, {}},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(fake.calls().size(), 3u);
}

// The joint run names every distinct image once; `image inspect a b` has the key of its first image.
TEST(InspectImagesAtOnce, OneRunAnswersEveryPair) {
  FakeEngine fake;
  // The count covers `image`, `inspect` and two references. Passing the repeated `postgres:16`
  // again, or the empty one, would change it and end the fake with 9.
  fake.script("image-inspect-postgres_16", R"([ "$#" = 4 ] || exit 9
printf '[{"Id":"sha256:1","RepoDigests":["postgres@sha256:9"]},{"Id":"sha256:2","Created":"c"}]\n')");
  // Two pairs share `postgres:16` and get the same answer under their own names; the empty
  // reference is answered without the engine.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"db", "postgres:16"}, {"pimsel", "app:1"}, {"wendle", "postgres:16"}, {"empty", ""}};
  const std::vector<ImageIdentity> want = {
      {"db", "postgres:16", true, "sha256:1", std::nullopt, {"postgres@sha256:9"}},
      {"pimsel", "app:1", true, "sha256:2", "c", {}},
      {"wendle", "postgres:16", true, "sha256:1", std::nullopt, {"postgres@sha256:9"}},
      {"empty", "", false, std::nullopt, std::nullopt, {}},
  };
  EXPECT_EQ(inspect_images_at_once(pairs), want);
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"image", "inspect", "postgres:16", "app:1"}));
}

// The engine prints the images it has, in order, and fails the run naming each one it lacks: the
// joint run tells them apart when it names every missing image as asked; asked alone otherwise.
TEST(InspectImagesAtOnce, AMissingImageIsToldApartByWhatTheRunSays) {
  struct Case {
    const char* name;
    std::string said;
    // One joint run when its complaint is understood, else four: the joint run and one for each of
    // the three images.
    std::size_t runs;
  };
  // The complaint must name the reference exactly as asked: `docker.io/library/missing:1` is not
  // `missing:1`, and an extra line leaves doubt too. Asking again costs runs but gives the same
  // records.
  const Case cases[] = {
      {"docker", "Error: No such image: missing:1", 1},
      {"a newer docker", "Error response from daemon: No such image: missing:1", 1},
      {"podman", "Error: missing:1: image not known", 1},
      {"named otherwise", "Error: No such image: docker.io/library/missing:1", 4},
      {"another complaint too", "Error: No such image: missing:1\nwarning: low disk", 4},
  };
  for (const Case& c : cases) {
    FakeEngine fake;
    // Three arguments mean a single image, more mean the joint run, which prints two documents for
    // three references. Only the complaint tells that the middle one is absent, so the second
    // document goes to `local:dev`. `said` is pasted between single quotes for the shell, so a
    // case must not contain one.
    fake.script("image-inspect-postgres_16", R"(if [ "$#" = 3 ]; then echo '[{"Id":"sha256:1"}]'; exit 0; fi
echo '[{"Id":"sha256:1"},{"Id":"sha256:3"}]'; printf '%s\n' ')" + c.said + R"(' >&2; exit 1)");
    fake.answer("image-inspect-missing_1", "[]", "Error: No such image: missing:1\n", 1);
    fake.answer("image-inspect-local_dev", R"([{"Id":"sha256:3"}])");
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"db", "postgres:16"}, {"pimsel", "missing:1"}, {"dev", "local:dev"}};
    const std::vector<ImageIdentity> want = {
        {"db", "postgres:16", true, "sha256:1", std::nullopt, {}},
        {"pimsel", "missing:1", false, std::nullopt, std::nullopt, {}},
        {"dev", "local:dev", true, "sha256:3", std::nullopt, {}},
    };
    EXPECT_EQ(inspect_images_at_once(pairs), want) << c.name;
    EXPECT_EQ(fake.calls().size(), c.runs) << c.name;
  }
}

TEST(InspectImagesAtOnce, DocumentsMustMatchTheReferencesOneForOne) {
  FakeEngine fake;
  // Asked jointly, the engine answers one document for two images, which cannot say which image it
  // is; asked alone, each image answers for itself, one with a document that is no object.
  fake.script("image-inspect-x_1", R"(if [ "$#" = 3 ]; then echo '[{"Id":"sha256:x"}]'; exit 0; fi
echo '[{"Id":"sha256:x"}]')");
  // The answer for `y:1` alone is an array holding a number, which has no `Id` to read.
  fake.answer("image-inspect-y_1", "[3]");
  const std::vector<std::pair<std::string, std::string>> pairs = {{"a", "x:1"}, {"b", "y:1"}};
  const auto read = inspect_images_at_once(pairs);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].id, "sha256:x");
  EXPECT_TRUE(read[1].inspected) << "a document that is no object still answers for its image";
  EXPECT_EQ(read[1].id, std::nullopt);
  EXPECT_EQ(fake.calls().size(), 3u) << "the joint run, then one per image";
}

// An engine that fails for another reason than a missing image says why, and the image does not
// read as missing; such an answer is not kept, so the next question asks again.
TEST(InspectImagesAtOnce, AnEngineThatCannotBeAskedIsNoMissingImage) {
  FakeEngine fake;
  // A joint run is looked up under its first image, so this one answer serves for both references.
  fake.answer("image-inspect-postgres_16", "", "Cannot connect to the Docker daemon at tcp://127.0.0.1:1\n", 1);
  fake.answer("image-inspect-gone_1", "", "Error: gone:1: image not known\n", 125);
  const std::vector<std::pair<std::string, std::string>> pairs = {{"db", "postgres:16"}, {"app", "app:1"}};
  const std::string said = "Cannot connect to the Docker daemon at tcp://127.0.0.1:1";
  const auto read = inspect_images_at_once(pairs);
  ASSERT_EQ(read.size(), 2u);
  for (const auto& identity : read) {
    EXPECT_FALSE(identity.inspected) << identity.name;
    EXPECT_EQ(identity.inspect_error, said) << identity.name;
  }
  EXPECT_EQ(fake.calls().size(), 1u) << "no run per image after the engine failed the joint one";

  ImageInspections inspections;
  for (int ask = 1; ask <= 2; ++ask) {
    // Removing the record of calls makes the count below start from zero for each question.
    fs::remove(fake.dir() / "calls");
    EXPECT_EQ(inspections.inspect(pairs), read) << ask;
    EXPECT_EQ(fake.calls().size(), 1u) << ask << ": asked again";
  }

  // Podman's word for an image it lacks is an answer: missing, not failed.
  const auto gone = inspect_image(std::vector<std::pair<std::string, std::string>>{{"old", "gone:1"}});
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_FALSE(gone[0].inspected);
  EXPECT_EQ(gone[0].inspect_error, std::nullopt);
}

// Each reference reaches the engine once: later questions name only the images not asked before,
// and every answer is the one a fresh joint inspection gives.
TEST(ImageInspections, AsksTheEngineOnlyAboutImagesNotAskedBefore) {
  FakeEngine fake;
  // `shift 2` drops `image inspect` and leaves the references. Each gets a document whose `Id`
  // repeats it, so an answer given to the wrong pair would show; at `missing:1` the array is
  // closed and the run fails.
  const std::string answer = R"(shift 2
printf '['; sep=
for ref in "$@"; do
  [ "$ref" = missing:1 ] && { echo ']'; echo "Error: No such image: $ref" >&2; exit 1; }
  printf '%s{"Id":"sha256:%s"}' "$sep" "$ref"; sep=,
done
echo ']')";
  // The fake looks up a run by its first image, so each reference that may come first needs the
  // script.
  for (const char* key : {"image-inspect-postgres_16", "image-inspect-app_1", "image-inspect-new_2",
                          "image-inspect-missing_1"})
    fake.script(key, answer);
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Step {
    Pairs pairs;
    std::vector<std::vector<std::string>> runs;  // what the engine is asked, in order
  };
  // The first step asks for its repeated image once. The second finds `postgres:16` and `app:1`
  // already known and asks for `new:2` alone, and the third asks nothing. A missing image is
  // remembered as well, so the last step needs no run, and the empty reference is not sent.
  const std::vector<Step> steps = {
      {{{"db", "postgres:16"}, {"app", "app:1"}, {"cache", "postgres:16"}},
       {{"image", "inspect", "postgres:16", "app:1"}}},
      {{{"db", "postgres:16"}, {"app", "new:2"}, {"old", "app:1"}}, {{"image", "inspect", "new:2"}}},
      {{{"app", "new:2"}, {"db", "postgres:16"}}, {}},
      {{{"gone", "missing:1"}, {"db", "postgres:16"}, {"blank", ""}},
       {{"image", "inspect", "missing:1"}}},
      {{{"gone", "missing:1"}}, {}},
  };
  ImageInspections inspections;
  for (const auto& step : steps) {
    fs::remove(fake.dir() / "calls");
    const auto got = inspections.inspect(step.pairs);
    std::vector<std::vector<std::string>> runs;
    // The runs are collected before the comparison below, which asks the engine afresh and would
    // add calls of its own.
    for (const auto& call : fake.calls()) runs.push_back(call.args);
    EXPECT_EQ(runs, step.runs) << step.pairs.front().second;
    EXPECT_EQ(got, inspect_images_at_once(step.pairs)) << step.pairs.front().second;
  }
}

TEST(ImageQueries, ReadLabelsAndEnvironment) {
  FakeEngine fake;
  fake.answer("image-inspect-svc_2",
              R"([{"Config":{"Labels":{"org.opencontainers.image.version":"2.1.0","n":1},"Env":["PG_MAJOR=16"]}}])");
  fake.answer("image-inspect-gone_1", "", "no such image\n", 1);
  EXPECT_EQ(image_labels("svc:2", "org.opencontainers.image.version"), "2.1.0");
  // A label that is not a text, a label not set and an image not found give the same empty answer.
  EXPECT_EQ(image_labels("svc:2", "n"), std::nullopt);
  EXPECT_EQ(image_labels("svc:2", "absent"), std::nullopt);
  EXPECT_EQ(image_labels("gone:1", "org.opencontainers.image.version"), std::nullopt);
  EXPECT_EQ(image_env("svc:2"), 16u);
  EXPECT_EQ(image_env("gone:1"), std::nullopt);
}

TEST(EngineSocketPath, AsksTheEngineForItsEndpoint) {
  FakeEngine fake;
  const EngineChoice engine{FakeEngine::program(), EngineKind::docker};
  fake.answer("context-inspect", "unix:///home/dev/.colima/default/docker.sock\n");
  EXPECT_EQ(engine_socket_path(engine), "/home/dev/.colima/default/docker.sock");
  fake.answer("context-inspect", "unix:///var/run/docker.sock\n");
  EXPECT_EQ(engine_socket_path(engine), std::nullopt);
  // The printed path would pass on its own, but the output of a failed run is not used.
  fake.answer("context-inspect", "unix:///elsewhere.sock\n", "", 1);
  EXPECT_EQ(engine_socket_path(engine), std::nullopt);
}

}  // namespace
}  // namespace zimbrel::core
