#pragma once

// The per-service settings that the options of `hub create` give a new hub.

#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cli/args/records.hpp"
#include "core/create/create_options.hpp"
#include "platform/environment.hpp"
#include "platform/error_chain.hpp"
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

using platform::ErrorChain;

// Asks a question with a default when asking is allowed; else takes the default, or fails naming
// the flag that answers it.
std::expected<std::string, ErrorChain> ask_text(bool ask, std::string_view label, std::string_view flag,
                                                const std::optional<std::string>& fallback);

// The service list of a new hub: the --service-image services, else the template's (default
// `default`), else the --services values.
std::expected<std::vector<ServiceName>, ErrorChain> hub_services_for_create(
    const CreateArgs& args, const std::optional<std::vector<ServiceName>>& service_image_services);

// A catalogue service named by its exact name.
std::expected<ServiceName, ErrorChain> next_catalog_service(std::string_view text);
std::expected<std::vector<ServiceName>, ErrorChain> collect_catalog_services(std::span<const std::string> texts);

// The service a flag names: one of the hub's, or the task service, which always passes.
std::expected<ServiceName, ErrorChain> require_hub_service(std::span<const ServiceName> services,
                                                           std::string_view text, std::string_view flag);

// --from-source, --debug, --ollama and --repository, checked against the hub's services.
std::expected<ServiceOverridesMap, ErrorChain> service_overrides_from_flags(
    const CreateArgs& args, std::span<const ServiceName> services,
    const platform::Environment& env = platform::system_environment());

// What creation reads of the overrides.
core::ServiceChoices service_choices_from_overrides(const ServiceOverridesMap& overrides);

// ZIMBREL_IMAGES: comma-separated SERVICE=IMAGE entries.
std::expected<core::ImageMap, ErrorChain> read_images_env(
    const platform::Environment& env = platform::system_environment());

// The pieces between separators, trimmed, empty ones left out.
std::vector<std::string> split_trimmed_nonempty(std::string_view text, char separator);

// "SERVICE=IMAGE" as its two trimmed parts.
std::expected<std::pair<std::string, std::string>, ErrorChain> next_service_image_pair(std::string_view text);

}  // namespace zimbrel::cli
