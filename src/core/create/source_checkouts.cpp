/*
 * Walks the named services and gives each one that runs from source a working copy under the hub's
 * folder. A service's source comes from its override if it has one, otherwise from its block. A
 * fresh clone is recorded in the lock and may be moved to a fixed commit, while an existing one
 * gets neither step.
 */
#include "core/create/source_checkouts.hpp"

#include <system_error>

#include <fmt/format.h>

#include "core/config/hub.hpp"
#include "core/config/hub_rules.hpp"
#include "core/engine/git.hpp"
#include "core/state/lock_file.hpp"
#include "platform/files.hpp"

namespace zimbrel::core {
namespace {

namespace fs = std::filesystem;

std::unexpected<CreateError> write_failure(std::error_code error) {
  return std::unexpected(CreateError{CreateError::Write{error}});
}

std::unexpected<CreateError> clone_failure(CheckoutError error) {
  return std::unexpected(CreateError{CreateError::Clone{std::move(error)}});
}

// An empty config.yaml in the checkout, unless it has one.
std::expected<void, std::error_code> ensure_checkout_config(const fs::path& checkout) {
  const fs::path file = checkout / "config.yaml";
  std::error_code error;
  // A missing file sets no error here, so `error` means the check itself failed, and nothing is
  // written then.
  if (fs::exists(file, error)) return {};
  if (error) return std::unexpected(error);
  if (auto written = platform::write_file_atomic(file, ""); !written) return std::unexpected(written.error());
  return {};
}

}  // namespace

std::expected<void, CreateError> check_out_service_sources(const fs::path& folder, const records::HubConfig& config,
                                                           std::span<const records::ServiceName> names,
                                                           const BranchForService& branch_of,
                                                           ProgressCallback<CreationEvent> progress) {
  for (const records::ServiceName name : names) {
    const records::ServiceBlock& block = hub_service_by_name(config, name);
    if (!block.mount_github) continue;
    std::string repository;
    std::optional<std::string> revision;
    // An absolute override such as "/srv/hub-src" skips cloning, the lock and the config file. Any
    // other override is taken as a repository to clone, with `revision` left empty, since the
    // recorded commit belongs to the block's own source.
    if (block.source_override && is_absolute_path(*block.source_override)) {
      progress(creation::Note{fmt::format(
          "{} runs from {}, used where it is \u2014 nothing is cloned, and nothing in it is touched", block.host,
          *block.source_override)});
      continue;
    }
    if (block.source_override) {
      repository = *block.source_override;
    } else if (block.source) {
      repository = block.source->repository;
      revision = block.source->revision;
    } else {
      continue;
    }
    const std::optional<std::string> branch = branch_of(name.text());
    std::error_code error;
    fs::create_directories(folder / "mounts", error);
    if (error) return write_failure(error);
    progress(creation::CheckingOut{block.host, branch, repository});
    const fs::path checkout = checkout_folder(folder, block);
    auto cloned = git_clone_branch(block.host, repository, branch, checkout);
    if (!cloned) return clone_failure(std::move(cloned.error()));
    // False means a checkout was already there, so it is neither recorded nor moved to another
    // commit.
    if (*cloned) {
      if (auto recorded = add_lock_checkout(folder, block.host); !recorded) return write_failure(recorded.error());
      // A chosen branch wins over the recorded commit; detaching happens only when no branch was
      // given and the source names a revision.
      if (!branch && revision) {
        if (auto detached = detach_checkout(block.host, checkout, *revision); !detached) {
          return clone_failure(CheckoutError{CheckoutError::Failed{repository, std::nullopt, detached.error().message()}});
        }
        progress(creation::Note{fmt::format(
            "{} is checked out at {}, the commit its image was built from (detached: switch to a branch to work in it)",
            block.host, *revision)});
      }
    }
    // Applies to existing checkouts as well as new ones, and adds the file only where it is
    // absent.
    if (auto made = ensure_checkout_config(checkout); !made) return write_failure(made.error());
    if (!*cloned) progress(creation::Note{fmt::format("{} already has a checkout \u2014 left as it is", block.host)});
  }
  return {};
}

}  // namespace zimbrel::core
