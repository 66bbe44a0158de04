/*
 * Reads the flags of `create` that choose services, their sources and their images, and turns them
 * into typed values or an error that names the flag. service_overrides_from_flags gathers
 * --from-source, --debug, --ollama and --repository into one entry per service, with each name
 * first passing require_hub_service, and then has the whole set checked in the form
 * service_choices_from_overrides gives it. The list of the hub's services is therefore needed
 * before the overrides. Image pairs from the environment are read apart from this, with the same
 * splitting and trimming helpers.
 */
#include "cli/service_overrides.hpp"

#include <filesystem>
#include <system_error>
#include <type_traits>

#include <fmt/format.h>

#include "cli/program.hpp"
#include "cli/args/value_types.hpp"
#include "core/config/templates.hpp"
#include "core/create/create_checks.hpp"
#include "core/state/list_helpers.hpp"
#include "platform/prompt.hpp"
#include "platform/unicode_space.hpp"

namespace zimbrel::cli {
namespace {

namespace fs = std::filesystem;
using platform::trim_unicode;

// The one service that require_hub_service lets through although the hub's list does not have it.
constexpr std::string_view kTaskService = "tarrow";

std::unexpected<ErrorChain> fail(std::string message) { return std::unexpected(ErrorChain(std::move(message))); }

// The location of `--from-source` as a source: a folder that must exist, or a repository.
std::expected<ServiceSource, ErrorChain> located_source(std::string_view whole, std::string_view location,
                                                        const platform::Environment& env) {
  std::string path(location);
  bool expanded = false;
  // A shell does not generally expand "~" in the middle of a word such as name=~/src, so it is
  // done here, for the user's own home only.
  if (location.starts_with("~/")) {
    if (auto home = env.get("HOME")) {
      path = (fs::path(*home) / std::string(location.substr(2))).string();
      expanded = true;
    }
  }
  // "/src", "./src" and "../src" are folders; "owner/repo" has none of these starts and is taken
  // as a repository. A folder given by a relative path therefore needs its leading dot.
  if (expanded || location.starts_with("/") || location.starts_with(".") || fs::path(path).is_absolute()) {
    std::error_code error;
    // canonical needs the path to exist and resolves links and relative parts, so the stored
    // folder no longer depends on the current one.
    const fs::path resolved = fs::canonical(path, error);
    if (error || !fs::is_directory(resolved, error)) {
      return fail(fmt::format("--from-source {}: there is no folder at {}", whole, path));
    }
    return source::Folder{resolved.string()};
  }
  // The search for the branch's "@" starts after the scheme or the first ":", so that the one in
  // git@host:owner/repo@dev before the host is passed over. That text gives the address
  // git@host:owner/repo and the branch dev.
  std::size_t from = 0;
  if (const std::size_t scheme = location.find("://"); scheme != std::string_view::npos) {
    from = scheme + 3;
  } else if (const std::size_t colon = location.find(':'); colon != std::string_view::npos) {
    from = colon + 1;
  }
  const std::size_t at = location.find('@', from);
  if (at == std::string_view::npos) return source::Repository{std::string(location), std::nullopt};
  return source::Repository{std::string(location.substr(0, at)), std::string(trim_unicode(location.substr(at + 1)))};
}

}  // namespace

bool source_needs_git(const ServiceSource& source) {
  return std::visit(
      [](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, source::ImageCheckout>) {
          return true;
        } else if constexpr (std::is_same_v<S, source::Repository>) {
          // located_source turns an absolute location into a Folder, so an absolute address can
          // only come from a source built elsewhere; it counts as needing no git.
          return s.address.empty() || !std::filesystem::path(s.address).is_absolute();
        } else {
          return false;
        }
      },
      source);
}

bool any_source_needs_git(const ServiceOverridesMap& overrides) {
  for (const auto& [name, entry] : overrides) {
    if (entry.source && source_needs_git(*entry.source)) return true;
  }
  return false;
}

// When asking, the fallback is handed to the prompt. When not asking it is the answer, and without
// one the error names the flag to pass.
std::expected<std::string, ErrorChain> ask_text(bool ask, std::string_view label, std::string_view flag,
                                                const std::optional<std::string>& fallback) {
  if (ask) {
    auto answer = platform::ask_line(label, fallback);
    if (!answer) return fail(answer.error().message());
    return std::move(*answer);
  }
  if (fallback) return *fallback;
  return fail(fmt::format("no value for {} \u2014 pass {}", label, flag));
}

std::expected<ServiceName, ErrorChain> next_catalog_service(std::string_view text) {
  if (auto name = catalog_service_by_name(text)) return *name;
  return fail(fmt::format(
      "unknown service `{}` \u2014 `--services` takes the services this zimbrel knows by name: {}. Any other is "
      "hosted by its image, with `--service-image IMAGE`",
      text, catalog_service_names()));
}

// Keeps order and repeats, and stops at the first name the catalog does not know.
std::expected<std::vector<ServiceName>, ErrorChain> collect_catalog_services(std::span<const std::string> texts) {
  std::vector<ServiceName> names;
  for (const std::string& text : texts) {
    auto name = next_catalog_service(text);
    if (!name) return std::unexpected(std::move(name.error()));
    names.push_back(*name);
  }
  return names;
}

std::expected<std::vector<ServiceName>, ErrorChain> hub_services_for_create(
    const CreateArgs& args, const std::optional<std::vector<ServiceName>>& service_image_services) {
  // Services settled by a service image win over --services, and the template, "default" if none
  // is named, counts only when neither is given.
  if (service_image_services) return *service_image_services;
  if (!args.services) {
    const std::string id = args.template_id.value_or("default");
    const auto found = core::hub_template_by_name(id);
    if (!found) return fail(fmt::format("unknown template `{}`", id));
    std::vector<ServiceName> names;
    // Names from a template are interned directly and not looked up in the catalog, unlike those
    // typed by the user.
    for (const auto& name : found->services) names.push_back(records::intern_service_name(name));
    return names;
  }
  return collect_catalog_services(*args.services);
}

std::expected<ServiceName, ErrorChain> require_hub_service(std::span<const ServiceName> services,
                                                           std::string_view text, std::string_view flag) {
  const std::string_view trimmed = trim_unicode(text);
  // The hub's own names are tried first, because a service hosted by its image need not be in the
  // catalog and would be refused as unknown below.
  for (const ServiceName name : services) {
    if (name.text() == trimmed) return name;
  }
  auto name = next_catalog_service(text);
  if (!name) return std::unexpected(std::move(name.error()));
  // The catalog may return a name that differs from the typed text, so the hub's list is searched
  // again with the name it gave.
  for (const ServiceName held : services) {
    if (held == *name) return *name;
  }
  if (name->text() == kTaskService) return *name;
  return fail(fmt::format("{} {}: this hub does not run {} \u2014 add it to --services", flag, text, text));
}

// Goes through the flags one kind at a time and stops at the first error, so no partly filled map
// is returned.
std::expected<ServiceOverridesMap, ErrorChain> service_overrides_from_flags(const CreateArgs& args,
                                                                           std::span<const ServiceName> services,
                                                                           const platform::Environment& env) {
  ServiceOverridesMap overrides;
  for (const std::string& value : args.from_source) {
    std::string_view text = value;
    std::string_view service_text;
    ServiceSource source;
    // "=" is looked for before "@", so that name=owner/repo@dev is split at the service and its
    // "@dev" is left to located_source. Without "=", the forms are name and name@branch, both
    // meaning a checkout for the service's image.
    if (const std::size_t equals = text.find('='); equals != std::string_view::npos) {
      service_text = trim_unicode(text.substr(0, equals));
      const std::string_view location = trim_unicode(text.substr(equals + 1));
      if (location.empty()) return fail(fmt::format("--from-source {}: expected a repository or a folder after `=`", value));
      auto located = located_source(value, location, env);
      if (!located) return std::unexpected(std::move(located.error()));
      source = std::move(*located);
    } else {
      const std::size_t at = text.find('@');
      // Without an "@" the position is npos, and substr then takes the whole text as the service.
      service_text = trim_unicode(text.substr(0, at));
      std::optional<std::string> branch;
      if (at != std::string_view::npos) {
        const std::string_view rest = trim_unicode(text.substr(at + 1));
        // "name@" with nothing after it means the same as "name": no branch.
        if (!rest.empty()) branch = std::string(rest);
      }
      source = source::ImageCheckout{std::move(branch)};
    }
    auto name = require_hub_service(services, service_text, "--from-source");
    if (!name) return std::unexpected(std::move(name.error()));
    // The entry is made on first use, so several flags for one service add up in it. A second
    // --from-source for that service replaces the first.
    overrides[*name].source = std::move(source);
  }
  for (const std::string& value : args.debug) {
    auto name = require_hub_service(services, value, "--debug");
    if (!name) return std::unexpected(std::move(name.error()));
    overrides[*name].debug = true;
  }
  if (args.ollama) {
    const std::string_view value = trim_unicode(*args.ollama);
    // --ollama names no service itself, so its service is fixed here, and the hub still has to run
    // it. --repository works the same way.
    auto name = require_hub_service(services, "zephran", "--ollama");
    if (!name) return std::unexpected(std::move(name.error()));
    overrides[*name].model_server = std::string(value);
  }
  if (!args.repositories.empty()) {
    auto name = require_hub_service(services, "cobbard", "--repository");
    if (!name) return std::unexpected(std::move(name.error()));
    overrides[*name].repositories = core::trimmed_strings(args.repositories);
  }
  // Checked once all flags are in, so that the check sees each service's choices together and not
  // half of them.
  if (auto refused = core::check_create_options(service_choices_from_overrides(overrides))) return fail(*refused);
  return overrides;
}

core::ServiceChoices service_choices_from_overrides(const ServiceOverridesMap& overrides) {
  core::ServiceChoices choices;
  for (const auto& [name, entry] : overrides) {
    core::ServiceChoice choice;
    if (entry.source) {
      choice.from_source = true;
      std::visit(
          [&choice](const auto& s) {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, source::ImageCheckout>) {
              // `location` stays unset here, which is how a checkout for the service's image
              // differs from a repository or a folder, where it is filled.
              choice.branch = s.branch;
            } else if constexpr (std::is_same_v<S, source::Repository>) {
              choice.location = s.address;
              choice.branch = s.branch;
            } else {
              choice.location = s.path;
            }
          },
          *entry.source);
    }
    choice.debug = entry.debug;
    if (entry.model_server) {
      // The word "local" is a choice of its own and not an address; any other text is passed on as
      // the model server.
      if (*entry.model_server == "local") {
        choice.local_model = true;
      } else {
        choice.model_server = std::optional<std::string>(*entry.model_server);
      }
    }
    if (!entry.repositories.empty()) choice.repositories = entry.repositories;
    choices.emplace(name.str(), std::move(choice));
  }
  return choices;
}

// Empty pieces are dropped after trimming: " a,, b," split at "," gives "a" and "b", and an empty
// text gives an empty list.
std::vector<std::string> split_trimmed_nonempty(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  for (;;) {
    // At the last piece `cut` is npos, so substr takes the rest and the loop ends before npos + 1
    // could be used as a length.
    const std::size_t cut = text.find(separator);
    const std::string_view piece = trim_unicode(text.substr(0, cut));
    if (!piece.empty()) pieces.emplace_back(piece);
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }
  return pieces;
}

std::expected<std::pair<std::string, std::string>, ErrorChain> next_service_image_pair(std::string_view text) {
  // Split at the first "=", so a later one stays in the image. Both sides must hold text after
  // trimming; "tarrow=" is refused.
  const std::size_t equals = text.find('=');
  if (equals != std::string_view::npos) {
    const std::string_view service = trim_unicode(text.substr(0, equals));
    const std::string_view image = trim_unicode(text.substr(equals + 1));
    if (!service.empty() && !image.empty()) return std::pair{std::string(service), std::string(image)};
  }
  return fail(fmt::format("--image {}: expected SERVICE=IMAGE, e.g. tarrow=yormund/tarrow:1.2.3", text));
}

std::expected<core::ImageMap, ErrorChain> read_images_env(const platform::Environment& env) {
  core::ImageMap images;
  // An unset variable reads as an empty text and gives an empty map, not an error.
  const std::string value = env.get("ZIMBREL_IMAGES").value_or(std::string());
  for (const std::string& piece : split_trimmed_nonempty(value, ',')) {
    // The context tells the user that the bad pair came from the variable. One bad pair refuses
    // the whole value.
    auto pair = with_fixed_context(next_service_image_pair(piece), "reading ZIMBREL_IMAGES");
    if (!pair) return std::unexpected(std::move(pair.error()));
    // A service named twice keeps the later image: "a=x:1,a=x:2" ends as x:2.
    images.insert_or_assign(std::move(pair->first), std::move(pair->second));
  }
  return images;
}

}  // namespace zimbrel::cli
