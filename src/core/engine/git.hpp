#pragma once

// Source checkouts of a development hub: where each lives, cloning, reading its state, listing
// and switching its branches, detaching it at a revision, and finding git itself.
//
// git always gets an argument vector, never a shell. Repository addresses and revisions that come
// from outside are set apart by "--"; those that begin with a dash, and addresses that would make
// git run a program (the ext:: transport), are refused.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "records/hub_config.hpp"
#include "records/manifest_json.hpp"

namespace zimbrel::core {

struct GitVersion {
  bool installed = false;
  std::optional<std::string> version;
};

struct CheckoutStatus {
  std::string service;
  std::string folder;
  std::string repository;
  std::optional<std::string> branch;
  std::optional<std::string> head;
  std::optional<std::string> problem;
  bool detached = false;
  bool dirty = false;
  friend bool operator==(const CheckoutStatus&, const CheckoutStatus&) = default;
};

struct CheckoutError {
  struct NoGit {
    std::string service;
  };
  struct Spawn {
    std::string service;
    std::string source;
  };
  struct Failed {
    std::string repo;
    std::optional<std::string> branch;
    std::string message;
  };
  std::variant<NoGit, Spawn, Failed> value;
  std::string message() const;
};

struct SwitchError {
  struct GitMissing {};
  struct Uncommitted {
    std::string service;
  };
  struct NoSuchBranch {
    std::string branch;
  };
  struct Failed {
    std::string message;
  };
  std::variant<GitMissing, Uncommitted, NoSuchBranch, Failed> value;
  std::string message() const;
};

struct DetachError {
  std::string service;
  std::string git_message;
  std::string revision;
  std::string message() const;
};

// A public source of a service, as its manifest names it.
using records::PublicSource;

std::filesystem::path checkout_folder(const std::filesystem::path& deployment, const records::ServiceBlock& service);

GitVersion git_version();

// git -C folder arguments…: the trimmed standard output, or why it failed.
std::expected<std::string, std::string> git_in(const std::filesystem::path& folder, const std::vector<std::string>& args);

// True when it cloned now, false when a checkout was already there.
std::expected<bool, CheckoutError> git_clone_branch(const std::string& service, const std::string& repository,
                                                    const std::optional<std::string>& branch,
                                                    const std::filesystem::path& folder);

std::expected<void, DetachError> detach_checkout(const std::string& service, const std::filesystem::path& folder,
                                                 const std::string& revision);

CheckoutStatus checkout_status(const std::string& service, const std::string& repository,
                               const std::filesystem::path& folder);

// The branches the checkout can switch to: its own and origin's, each once, sorted byte-wise.
std::expected<std::vector<std::string>, std::string> checkout_branches(const std::filesystem::path& folder);
inline std::expected<std::vector<std::string>, std::string> checkout_state(const std::filesystem::path& folder) {
  return checkout_branches(folder);
}

std::expected<void, SwitchError> switch_checkout_branch(const std::string& service, const std::filesystem::path& folder,
                                                        const std::string& branch);

std::vector<CheckoutStatus> hub_checkouts(const std::filesystem::path& deployment, const records::HubConfig& config);

// Whether an address would make git run a program rather than fetch from a repository.
bool address_runs_program(std::string_view repository);

bool names_code_host(std::string_view text);
std::vector<PublicSource> collect_repository_entries(const std::optional<std::string>& repository);

}  // namespace zimbrel::core
