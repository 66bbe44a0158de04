/*
 * Tests how an image is asked to describe itself: the engine runs it under a random name, its
 * output is captured, and the text is accepted only if it is a valid contract 2 document. A fake
 * engine, driven by small shell scripts, stands in for the real one and records its calls, so the
 * tests can check arguments, cleanup and how often each image ran. Results have two layers: an
 * outer error means the engine failed or the run was stopped, while an empty inner value means the
 * image ran but gave no usable description. The last tests cover reading an image's id and
 * building the arguments of a render run.
 */
#include "core/contracts/describe.hpp"

#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/contracts/image_interface.hpp"
#include "core/state/hub_mark.hpp"
#include "unit/core/engine/engine_fake.hpp"
#include "support/repeating_random.hpp"

namespace zimbrel::core {
namespace {

using namespace std::chrono_literals;
using testing::FakeEngine;

const std::string description_v2 = R"({"contract":2,"name":"pimsel","identifier":"org.example.pimsel"})";

// The name is pasted into the JSON without escaping, so it must not contain quotes or backslashes.
std::string description_of(const std::string& name) {
  return R"({"contract":2,"name":")" + name + R"(","identifier":"id.)" + name + R"("})";
}

// The engine argument is not read; asking for it makes each caller have a fake in place before it
// builds a context.
DescribeContext context_for(const FakeEngine&, std::chrono::milliseconds limit = describe_time_limit) {
  DescribeContext context;
  context.engine = EngineChoice{FakeEngine::program(), EngineKind::docker};
  context.time_limit = limit;
  return context;
}

// The images of describe runs that ran at once, which a script logs one whole line each.
constexpr const char* log_image = "printf '%s\\n' \"$5\" >> \"$FAKE_ENGINE_DIR/described\"\n";

// Runs may finish in any order, so the images are compared as a multiset, which ignores order but
// still counts repeats. If no run logged anything, the file is missing and the result is empty.
std::multiset<std::string> described_images(const FakeEngine& fake) {
  std::multiset<std::string> out;
  std::ifstream in(fake.dir() / "described");
  for (std::string line; std::getline(in, line);) out.insert(line);
  return out;
}

std::vector<std::vector<std::string>> calls_of(const FakeEngine& fake) {
  std::vector<std::vector<std::string>> out;
  for (const auto& call : fake.calls()) out.push_back(call.args);
  return out;
}

TEST(DescribeRunName, TwelveHexDigitsFromTheTopOfARandomNumber) {
  // Of the eight bytes 01 to 08, the first six become 010203040506 and the last two are dropped.
  // Each byte gives two digits, so leading zeros stay and the length is fixed.
  zimbrel::testing::RepeatingRandom counting({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08});
  EXPECT_EQ(describe_run_name(counting), "zimbrel-describe-010203040506");
  zimbrel::testing::RepeatingRandom zeros({});
  EXPECT_EQ(describe_run_name(zeros), "zimbrel-describe-000000000000");
  zimbrel::testing::RepeatingRandom ones({0xff});
  EXPECT_EQ(describe_run_name(ones), "zimbrel-describe-ffffffffffff");

  const std::regex shape("zimbrel-describe-[0-9a-f]{12}");
  std::set<std::string> names;
  // Twenty names form 190 pairs over 2^48 possible values, so a repeat by chance is practically
  // impossible and would point to a source that is not random.
  for (int i = 0; i < 20; ++i) {
    const std::string name = describe_run_name(platform::system_random());
    EXPECT_TRUE(std::regex_match(name, shape)) << name;
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 20u);
}

TEST(AcceptImageDescription, OnlyOneContractTwoDocumentWithWhiteSpaceAround) {
  struct Case {
    std::string output;
    bool accepted;
  };
  // White space around the document is allowed, but other text before or after it is not, so an
  // image that also prints log lines is refused. The contract must be the number 2, not the string
  // "2", and the name is required.
  const Case cases[] = {
      {description_v2, true},
      {"\n\n" + description_v2 + "\n\n", true},
      {" \t\r\n" + description_v2 + "\r\n", true},
      {R"({"contract":1,"name":"pimsel","identifier":"i"})", false},
      {R"({"contract":3,"name":"pimsel","identifier":"i"})", false},
      {description_v2 + "\nlistening on :8080\n", false},
      {"starting\n" + description_v2, false},
      {R"({"contract":2,"identifier":"i"})", false},
      {R"({"contract":"2","name":"pimsel","identifier":"i"})", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const auto description = accept_image_description(c.output);
    EXPECT_EQ(description.has_value(), c.accepted) << c.output;
    if (description) {
      EXPECT_EQ(description->name, "pimsel");
    }
  }
}

TEST(RunImageDescribe, RunsTheImageWithNoCommandUnderAFreshName) {
  FakeEngine fake;
  fake.answer("run", description_v2 + "\n", "some log on standard error\n");
  const auto output = run_image_describe("yormund/pimsel:1", context_for(fake));
  ASSERT_TRUE(output.has_value());
  // The output comes back untouched, final newline included and standard error left out; ignoring
  // white space is up to the acceptance step.
  EXPECT_EQ(*output, description_v2 + "\n");

  const auto calls = calls_of(fake);
  ASSERT_EQ(calls.size(), 1u);
  // Five arguments with the image last means no command follows it, so the image runs its own
  // default.
  ASSERT_EQ(calls[0].size(), 5u);
  EXPECT_EQ((std::vector<std::string>(calls[0].begin(), calls[0].begin() + 3)),
            (std::vector<std::string>{"run", "--rm", "--name"}));
  EXPECT_TRUE(std::regex_match(calls[0][3], std::regex("zimbrel-describe-[0-9a-f]{12}"))) << calls[0][3];
  EXPECT_EQ(calls[0][4], "yormund/pimsel:1");
}

// The run carries the hub's mark and the folder it was run for, so that the next holder of that
// folder, and of no copy of it, finds it when this process is killed; a folder with no id marks nothing.
TEST(RunImageDescribe, ARunForAHubCarriesItsMarkAndItsFolder) {
  FakeEngine fake;
  testing::ScratchFolder hub;
  const auto id = ensure_hub_mark(hub.path);
  ASSERT_TRUE(id.has_value());
  // Both passes share one fake whose call list keeps growing, which is why the latest call is the
  // one examined.
  for (const bool marked : {true, false}) {
    testing::ScratchFolder unmarked;
    DescribeContext context = hub_describe_context(marked ? hub.path : unmarked.path);
    // The hub's context is kept except for its engine, so the mark and folder it carries still
    // reach the run.
    context.engine = EngineChoice{FakeEngine::program(), EngineKind::docker};
    fake.answer("run", description_v2 + "\n");
    ASSERT_TRUE(run_image_describe("yormund/pimsel:1", context).has_value());
    const auto calls = calls_of(fake);
    ASSERT_FALSE(calls.empty());
    const std::vector<std::string>& run = calls.back();
    ASSERT_GE(run.size(), 4u);
    // Skips run, --rm, --name and the random name; the labels must come before the image, since
    // anything after it would be passed to the container as its command.
    const std::vector<std::string> after_name(run.begin() + 4, run.end());
    if (marked) {
      EXPECT_EQ(after_name, (std::vector<std::string>{"--label", "zimbrel.hub=" + *id, "--label",
                                                      "zimbrel.folder=" + engine_folder_text(hub.path),
                                                      "yormund/pimsel:1"}));
    } else {
      EXPECT_EQ(after_name, (std::vector<std::string>{"yormund/pimsel:1"}));
    }
  }
}

TEST(RunImageDescribe, AnImageThatAnsweredBadlyGivesNothing) {
  struct Case {
    std::string what;
    std::string out;
    std::string err;
    int code;
    std::optional<std::string> run_output;  // what the run answers; the description is none in every case
  };
  // In each of these the engine did its part, so the outer result is a success. A nonzero exit
  // code discards even a valid description, and so does output that is not UTF-8. Printing nothing
  // with exit code 0 counts as an answer, an empty string, which is then not accepted as a
  // description.
  const Case cases[] = {
      {"a description with exit code 1", description_v2, "", 1, std::nullopt},
      {"a command the image cannot start", "", "exec: \"serve\": not found", 127, std::nullopt},
      {"a description on standard error only", "", description_v2, 0, ""},
      {"output that is not UTF-8", "{\"contract\":2,\"name\":\"p\xff\"}", "", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeEngine fake;
    fake.answer("run", c.out, c.err, c.code);
    const auto context = context_for(fake);
    const auto run = run_image_describe("yormund/pimsel:1", context);
    ASSERT_TRUE(run.has_value()) << c.what << ": " << run.error().message();
    EXPECT_EQ(*run, c.run_output) << c.what;
    const auto described = describe_image("yormund/pimsel:1", context);
    ASSERT_TRUE(described.has_value()) << c.what;
    EXPECT_EQ(*described, std::nullopt) << c.what;
  }
}

// A run that got no answer of the image's own is a failure naming the image, never "no contract".
TEST(RunImageDescribe, AnEngineFailureOrAStoppedRunIsAFailureNamingTheImage) {
  struct Case {
    std::string what;
    std::string script;
    std::chrono::milliseconds limit;
    std::string message;
  };
  // Exit code 125 is how docker reports its own failure, unlike 1 or 127 above, which are put down
  // to the image. The message joins the lines of standard error with semicolons and leaves out the
  // blank line and the closing help hint. The scripts use exec so that yes or sleep replaces the
  // shell and is itself the process that gets stopped.
  const Case cases[] = {
      {"a fetch the engine could not make",
       "echo \"Unable to find image 'yormund/pimsel:1' locally\" >&2\n"
       "echo 'docker: Error response from daemon: pull access denied.' >&2\necho >&2\n"
       "echo \"Run 'docker run --help' for more information\" >&2\nexit 125\n",
       describe_time_limit,
       "docker could not run `yormund/pimsel:1`: Unable to find image 'yormund/pimsel:1' locally; "
       "docker: Error response from daemon: pull access denied."},
      {"an engine that died", "kill -9 $$\n", describe_time_limit,
       "docker could not run `yormund/pimsel:1`: it ended with signal: 9 (SIGKILL)"},
      {"an image that prints without end", "exec yes '{\"contract\":2,'\n", describe_time_limit,
       "`yormund/pimsel:1` wrote more than 4 MiB of output, far more than any answer, so it was stopped"},
      {"an image that never ends", "exec sleep 30\n", 1s,
       "`yormund/pimsel:1` did not finish within 1s, so it was stopped"},
  };
  for (const auto& c : cases) {
    FakeEngine fake;
    fake.script("run", c.script);
    const auto run = run_image_describe("yormund/pimsel:1", context_for(fake, c.limit));
    ASSERT_FALSE(run.has_value()) << c.what;
    EXPECT_EQ(run.error().image, "yormund/pimsel:1") << c.what;
    EXPECT_EQ(run.error().message(), c.message) << c.what;
  }
  // An engine program that cannot be started.
  DescribeContext missing;
  // Nothing was started here, so the system's own error text takes the place of any engine output.
  missing.engine = EngineChoice{"/nonexistent/docker", EngineKind::docker};
  const auto run = run_image_describe("yormund/pimsel:1", missing);
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().message(), "docker could not run `yormund/pimsel:1`: No such file or directory");
}

TEST(RunImageDescribe, AnImageThatNeverExitsIsRemovedByForce) {
  FakeEngine fake;
  fake.script("run", "exec sleep 30\n");
  EXPECT_FALSE(run_image_describe("yormund/hang:1", context_for(fake, 300ms)).has_value());
  const auto calls = calls_of(fake);
  ASSERT_EQ(calls.size(), 2u);
  // Stopping the engine's client does not by itself end the container, so it is removed under the
  // name the run was given. This is why the name is chosen before the run starts.
  EXPECT_EQ(calls[1], (std::vector<std::string>{"rm", "--force", calls[0][3]}));
}

TEST(RunImageDescribe, AnAbandonedRunIsRemovedByForce) {
  FakeEngine fake;
  fake.script("run", "exec sleep 30\n");
  std::stop_source stop;
  DescribeContext context = context_for(fake);
  context.stop = stop.get_token();
  // Abandoned once the engine has taken the run, however slowly the machine starts it.
  std::thread canceller([&] {
    // Waits at most 1000 times 10 ms, about ten seconds, for the run to be recorded. The stop is
    // requested even if it never is, so the test cannot wait forever.
    for (int i = 0; i < 1000 && fake.calls().empty(); ++i) std::this_thread::sleep_for(10ms);
    stop.request_stop();
  });
  const auto run = run_image_describe("yormund/hang:1", context);
  // Must come before the first ASSERT: returning early with the thread still joinable would end
  // the whole test program.
  canceller.join();
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().message(), "the run of `yormund/hang:1` was cancelled");
  const auto calls = calls_of(fake);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], (std::vector<std::string>{"rm", "--force", calls[0][3]}));
}

TEST(DescribeImage, ReadsTheContractThatTheRunPrinted) {
  FakeEngine fake;
  fake.answer("run", "\n" + description_v2 + "\n");
  const auto description = describe_image("yormund/pimsel:1", context_for(fake));
  // Both layers are checked, as the outer one alone would also hold for an image without a
  // contract.
  ASSERT_TRUE(description.has_value() && description->has_value());
  EXPECT_EQ((*description)->contract, 2u);
  EXPECT_EQ((*description)->identifier, "org.example.pimsel");
}

TEST(DescribeImages, ResultsInInputOrderWithKnownOnesCopied) {
  FakeEngine fake;
  // Each image answers with its own name; the first one takes longest.
  fake.script("run", std::string(log_image) +
              "case \"$5\" in\n"
              "  a:1) sleep 0.3; printf '%s' '" + description_of("a") + "' ;;\n"
              "  c:1) printf '%s' '" + description_of("c") + "' ;;\n"
              "  e:1) exit 125 ;;\n"
              "  *) exit 1 ;;\n"
              "esac\n");
  records::Description known = accept_image_description(description_of("b")).value();
  // A summary no run would print, so equality with the result below shows that the known
  // description was used.
  known.summary = "from the lock";
  const std::vector<std::string> images = {"a:1", "b:1", "c:1", "d:1", "e:1"};
  const auto results = describe_images(images, {{"b:1", known}}, context_for(fake));
  ASSERT_EQ(results.size(), 5u);
  ASSERT_TRUE(results[0] && *results[0] && results[1] && *results[1] && results[2] && *results[2]);
  EXPECT_EQ((*results[0])->name, "a");
  EXPECT_EQ(**results[1], known);
  EXPECT_EQ((*results[2])->name, "c");
  ASSERT_TRUE(results[3]);
  EXPECT_EQ(*results[3], std::nullopt);
  ASSERT_FALSE(results[4]);
  EXPECT_EQ(results[4].error().image, "e:1");

  // b:1 is missing because its description was already known and no run was needed.
  EXPECT_EQ(described_images(fake), (std::multiset<std::string>{"a:1", "c:1", "d:1", "e:1"}));
}

TEST(DescribeImages, TheKnownMapMatchesReferencesExactlyAndRepeatsRunTwice) {
  FakeEngine fake;
  fake.script("run", std::string(log_image) + "printf '%s' '" + description_v2 + "'\n");
  records::Description known = accept_image_description(description_of("cached")).value();
  const std::vector<std::string> images = {"pimsel:1", "pimsel:1", "docker.io/pimsel:1"};
  // The known entry is filed under pimsel without a tag, so it matches none of the three
  // references; a looser match would return the name cached. The repeated reference is run twice,
  // not shared.
  const auto results = describe_images(images, {{"pimsel", known}}, context_for(fake));
  ASSERT_EQ(results.size(), 3u);
  for (const auto& result : results) {
    ASSERT_TRUE(result.has_value() && result->has_value());
    EXPECT_EQ((*result)->name, "pimsel");
  }
  EXPECT_EQ(described_images(fake), (std::multiset<std::string>{"pimsel:1", "pimsel:1", "docker.io/pimsel:1"}));

  FakeEngine idle;
  // An empty list returns at once without calling the engine.
  EXPECT_TRUE(describe_images({}, {}, context_for(idle)).empty());
  EXPECT_TRUE(idle.calls().empty());
}

TEST(ImageIdentity, TheIdTheEngineReports) {
  FakeEngine fake;
  // The fake finds its answer by the command and the reference, with slash and colon turned into
  // underscores.
  fake.answer("image-inspect-yormund_pimsel_1", R"([{"Id":"sha256:abc","RepoDigests":[]}])");
  fake.answer("image-inspect-yormund_gone_1", "[]", "Error: No such image: yormund/gone:1\n", 1);
  fake.answer("image-inspect-yormund_odd_1", R"([{"Created":"2026-01-01T00:00:00Z"}])");
  EXPECT_EQ(image_identity("yormund/pimsel:1"), "sha256:abc");
  EXPECT_EQ(image_identity("yormund/gone:1"), std::nullopt);
  // A record without an Id gives no identity, just as an image the engine does not have.
  EXPECT_EQ(image_identity("yormund/odd:1"), std::nullopt);
}

TEST(ImageInterface, RenderRunsMountTheFactsAndOnlyExistingOverrides) {
  const std::vector<std::string> render = {"render", "--format", "yaml"};
  // Without overrides the second mount is left out entirely, and the facts are mounted read-only
  // so the image cannot change them.
  EXPECT_EQ(render_run_args("/hub/facts/pimsel.yaml", std::nullopt, "yormund/pimsel:1", render),
            (std::vector<std::string>{"--mount", "type=bind,source=/hub/facts/pimsel.yaml,target=/hub/facts.yaml,ro",
                                      "yormund/pimsel:1", "render", "--format", "yaml"}));
  // The value of --mount is read as comma-separated fields, so a path with a comma needs its whole
  // source field in quotes; otherwise /f,x.yaml would be split in two. The empty command leaves
  // the image as the last argument.
  EXPECT_EQ(render_run_args("/f,x.yaml", std::string("/o.yaml"), "img", {}),
            (std::vector<std::string>{"--mount", "type=bind,\"source=/f,x.yaml\",target=/hub/facts.yaml,ro", "--mount",
                                      "type=bind,source=/o.yaml,target=/hub/overrides.yaml,ro", "img"}));
}

}  // namespace
}  // namespace zimbrel::core
