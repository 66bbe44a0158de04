#include "core/engine/git.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "unit/core/engine/engine_probe_standin.hpp"

namespace zimbrel::core {
namespace {

namespace fs = std::filesystem;

// Parent folders are made first because an ofstream does not create them and would fail without a
// word. The stream is a temporary, so the text is flushed and closed before the function returns.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

class GitMissingTest : public testing::StandInMachine {};

TEST_F(GitMissingTest, EveryOperationSaysGitIsMissing) {
  EXPECT_FALSE(git_version().installed);
  const auto folder = root() / "mounts" / "tarrow";
  const auto cloned = git_clone_branch("tarrow", "https://example.org/r.git", std::nullopt, folder);
  ASSERT_FALSE(cloned);
  EXPECT_EQ(cloned.error().message(), "git is not installed, so the source for tarrow cannot be checked out");
  // The folder exists from here on, so the answers below come from git being absent and not from
  // an absent folder.
  fs::create_directories(folder);
  EXPECT_EQ(checkout_status("tarrow", "", folder).problem, "git is not installed");
  EXPECT_EQ(checkout_branches(folder).error(), "git is not installed");
  EXPECT_EQ(switch_checkout_branch("tarrow", folder, "main").error().message(), "git is not installed");
  write(folder / "kept", "x");
  // This compares equal only if the result holds the value false, not an error: a folder that
  // already has content is left alone before git is asked for.
  EXPECT_EQ(git_clone_branch("tarrow", "https://example.org/r.git", std::nullopt, folder), false);
}

TEST_F(GitMissingTest, SilentCloneFailureSaysGitGaveNoReason) {
  // The stub must answer --version, or git would count as missing. Any other call exits 128 and
  // prints nothing, which leads to the "gave no reason" text.
  testing::write_script(bin() / "git", "[ \"$1\" = --version ] && { echo 'git version 2.1.0'; exit 0; }\nexit 128\n");
  const auto result = git_clone_branch("tarrow", "https://example.org/r.git", std::string("dev"), root() / "c");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "git could not clone https://example.org/r.git at branch `dev`: git gave no reason");
  const auto plain = git_clone_branch("tarrow", "https://example.org/r.git", std::nullopt, root() / "c");
  EXPECT_EQ(plain.error().message(), "git could not clone https://example.org/r.git: git gave no reason");
}

TEST_F(GitMissingTest, CloneGetsSeparatedArguments) {
  const auto seen = root() / "args";
  // Writes one argument per line. The > truncates, so the file keeps the last call other than
  // --version, which has to be the clone.
  testing::write_script(bin() / "git", "[ \"$1\" = --version ] && { echo 'git version 2.1.0'; exit 0; }\n"
                                       "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                           seen.string() + "'\n");
  ASSERT_TRUE(git_clone_branch("tarrow", "https://example.org/r.git", std::string("dev"), root() / "c"));
  std::ifstream in(seen);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The -- ends git's options, so a repository text starting with a dash cannot be read as one.
  EXPECT_EQ(all, "clone\n--branch\ndev\n--\nhttps://example.org/r.git\n" + (root() / "c").string() + "\n");
}

records::ServiceBlock block(std::string host, bool enabled, std::optional<std::string> image, bool mount) {
  records::ServiceBlock b;
  b.host = std::move(host);
  b.enabled = enabled;
  b.image = std::move(image);
  b.mount_github = mount;
  return b;
}

TEST(CheckoutFolder, OverrideOrMounts) {
  auto b = block("tarrow-host", true, "img", true);
  EXPECT_EQ(checkout_folder("/d", b), fs::path("/d/mounts/tarrow-host"));
  b.source_override = "/src/tarrow";
  EXPECT_EQ(checkout_folder("/d", b), fs::path("/src/tarrow"));
  // An override that is a URL names a repository, not a folder, so the folder falls back to mounts
  // plus the host.
  b.source_override = "https://github.com/org/tarrow.git";
  EXPECT_EQ(checkout_folder("/d", b), fs::path("/d/mounts/tarrow-host"));
}

// Three services drop out, one for each condition: tarrow is not mounted, cobbard is disabled and
// voskel has no image. They are inserted out of order so that the sorting shows.
TEST(HubCheckouts, DeployableMountedServicesInNameOrder) {
  records::HubConfig config;
  auto with_override = block("pimsel", true, "img", true);
  // A URL override wins over the source's repository, while wendle's path override moves the
  // folder and leaves the repository from its source. The service named bare has neither and is
  // still listed, with an empty repository.
  with_override.source_override = "https://example.org/pimsel.git";
  with_override.source = records::Source{"https://github.com/org/pimsel", std::nullopt, "/workspace"};
  auto with_source = block("gryne", true, "img", true);
  with_source.source = records::Source{"https://github.com/org/gryne", std::nullopt, "/workspace"};
  auto absolute = block("wendle", true, "img", true);
  absolute.source_override = "/srv/wendle";
  absolute.source = records::Source{"https://github.com/org/wendle", std::nullopt, "/workspace"};
  config.services.emplace(records::intern_service_name("pimsel"), with_override);
  config.services.emplace(records::intern_service_name("gryne"), with_source);
  config.services.emplace(records::intern_service_name("wendle"), absolute);
  config.services.emplace(records::intern_service_name("tarrow"), block("tarrow", true, "img", false));
  config.services.emplace(records::intern_service_name("cobbard"), block("cobbard", false, "img", true));
  config.services.emplace(records::intern_service_name("voskel"), block("voskel", true, std::nullopt, true));
  config.services.emplace(records::intern_service_name("bare"), block("bare", true, "img", true));

  const auto checkouts = hub_checkouts("/nonexistent-deployment", config);
  std::vector<std::string> services, repositories, folders;
  for (const auto& c : checkouts) {
    services.push_back(c.service);
    repositories.push_back(c.repository);
    folders.push_back(c.folder);
    EXPECT_EQ(c.problem, "no checkout in this deployment");
  }
  EXPECT_EQ(services, (std::vector<std::string>{"bare", "gryne", "pimsel", "wendle"}));
  EXPECT_EQ(repositories, (std::vector<std::string>{"", "https://github.com/org/gryne", "https://example.org/pimsel.git",
                                                    "https://github.com/org/wendle"}));
  EXPECT_EQ(folders.back(), "/srv/wendle");
}

TEST(PublicSources, OnlyTheCodeHost) {
  EXPECT_EQ(collect_repository_entries(std::string("https://github.com/org/x")),
            (std::vector<PublicSource>{{"github", "https://github.com/org/x"}}));
  // Another host or no repository at all gives an empty list, not an error.
  EXPECT_TRUE(collect_repository_entries(std::string("https://gitlab.com/org/x")).empty());
  EXPECT_TRUE(collect_repository_entries(std::nullopt).empty());
}

}  // namespace
}  // namespace zimbrel::core
