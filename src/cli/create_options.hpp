#pragma once

// The per-service settings that the options of `hub create` give a new hub.

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "records/service_name.hpp"

namespace zimbrel::cli {

using records::ServiceName;

// Where a service run from source comes from.
namespace source {
// A checkout of the repository the service's image names, at the commit it names.
struct ImageCheckout {
  std::optional<std::string> branch;
};
// A checkout of another repository.
struct Repository {
  std::string address;
  std::optional<std::string> branch;
};
// A folder on this machine, used where it is (an absolute path).
struct Folder {
  std::string path;
};
}  // namespace source

using ServiceSource = std::variant<source::ImageCheckout, source::Repository, source::Folder>;

struct ServiceOverrides {
  std::optional<ServiceSource> source;
  bool debug = false;
  std::optional<std::string> model_server;  // `local` or an address
  std::vector<std::string> repositories;
};

using ServiceOverridesMap = std::map<ServiceName, ServiceOverrides>;

// Whether a source is checked out with git: an image checkout, or a repository whose address is
// not an absolute local path. A folder is used as it is.
bool source_needs_git(const ServiceSource& source);

// Whether any service's source is checked out with git, so that git must be present.
bool any_source_needs_git(const ServiceOverridesMap& overrides);

}  // namespace zimbrel::cli
