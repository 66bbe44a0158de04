// `hub create`: the flags and the wizard's answers made into one request, shown, then previewed
// (--dry-run) or handed to creation with its narration.
#include <atomic>
#include <filesystem>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/signals.hpp"
#include "cli/create_narration.hpp"
#include "cli/service_overrides.hpp"
#include "cli/create_wizard.hpp"
#include "cli/handlers.hpp"
#include "cli/new_deployment_folder.hpp"
#include "cli/progress_view.hpp"
#include "cli/ui.hpp"
#include "cli/step_outcome.hpp"
#include "core/config/catalogue.hpp"
#include "core/config/hub.hpp"
#include "core/connect/discovery.hpp"
#include "core/contracts/describe.hpp"
#include "core/create/create_checks.hpp"
#include "core/create/create_hub.hpp"
#include "core/engine/compose.hpp"
#include "core/engine/docker.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/engine_limits.hpp"
#include "core/engine/git.hpp"
#include "core/engine/hosts.hpp"
#include "core/generate/access.hpp"
#include "core/state/list_helpers.hpp"
#include "core/state/profile.hpp"
#include "core/update/releases.hpp"
#include "platform/environment.hpp"
#include "platform/signal_cleanup.hpp"
#include "platform/process_text.hpp"
#include "platform/text_lines.hpp"
#include "platform/unicode_space.hpp"

namespace zimbrel::cli {
namespace {

namespace fs = std::filesystem;
using platform::trim_unicode;

// Serves refusals that are no more than a sentence; refuse_answer below carries its message as a
// creation error instead.
std::unexpected<ErrorChain> fail(std::string message) { return std::unexpected(ErrorChain(std::move(message))); }

// Wraps the message in the Answers case of CreateError, so a server address or identifier turned
// down here has the same error type as a failure that create_hub returns.
std::unexpected<ErrorChain> refuse_answer(std::string message) {
  return std::unexpected(ErrorChain::from(core::CreateError{core::CreateError::Answers{std::move(message)}}));
}

std::string_view reach_display(Reach reach) {
  switch (reach) {
    case Reach::LocalOnly: return "Local only";
    case Reach::ThisNetwork: return "This network";
    case Reach::Public: return "Public";
  }
  // Reached only by a value outside the enumerators, which is then shown like ThisNetwork.
  return "This network";
}

// The folders this command made on the way to the deployment folder, innermost last; removed again,
// when still empty, if the command ends before creation began.
class MadeFolders {
 public:
  // Notes which folders are absent before creating them, since afterwards nothing tells new ones
  // from old. With /srv present and /srv/a/b asked for, the list becomes /srv/a/b, /srv/a, and the
  // first entry alone gets the owner-only permissions. A folder that already exists gives an empty
  // list: its permissions stay as they are and the destructor has nothing to remove.
  std::expected<void, std::error_code> make(const fs::path& folder) {
    std::vector<fs::path> missing;
    std::error_code error;
    for (fs::path at = fs::absolute(folder, error); !at.empty() && !fs::exists(at, error); at = at.parent_path()) {
      missing.push_back(at);
      // The root is its own parent, so without this stop the climb would not end if even the root
      // were reported absent.
      if (at == at.parent_path()) break;
    }
    fs::create_directories(folder, error);
    if (error) return std::unexpected(error);
    // A deployment folder made here holds secrets: only its owner may look inside.
    if (!missing.empty()) fs::permissions(missing.front(), fs::perms::owner_all, fs::perm_options::replace, error);
    made_.assign(missing.begin(), missing.end());
    return {};
  }
  // Forgetting the list is what cancels the removal; the folders themselves are not touched.
  void keep() { made_.clear(); }
  // Works from the innermost folder outwards, because a parent becomes empty only once its child
  // is gone. A folder that holds something, or that cannot be read, is left alone, and errors are
  // dropped because a destructor has no caller to tell.
  ~MadeFolders() {
    for (const fs::path& folder : made_) {
      std::error_code error;
      if (fs::is_empty(folder, error) && !error) fs::remove(folder, error);
    }
  }

 private:
  std::vector<fs::path> made_;  // innermost first
};

// After a signal: which services of the hub in `folder` run, for the process's last line; nothing
// when none does.
std::string containers_left_running(const fs::path& folder) {
  const std::string shown = folder.string();
  auto listed = core::run_engine_child(core::engine_in_folder(folder, {"compose", "ps", "--status", "running", "--services"}),
                                       core::engine_limit(core::EngineWork::compose_query));
  // When the query cannot run or compose exits with an error, the text says that the state is
  // unknown. An empty result here would be taken to mean that nothing runs.
  if (!listed || !listed->status.success()) {
    const std::string why = listed ? core::child_failure_text(*listed) : listed.error().text();
    return fmt::format("whether the hub's containers that had started still run could not be told ({}): `zimbrel "
                       "stop {}` stops any that do",
                       why, shown);
  }
  std::vector<std::string> services;
  // The converted text needs a name of its own because `rest` is a view into it while the loop
  // cuts off one line after another.
  const std::string listing = platform::utf8_lossy(listed->out);
  std::string_view rest = listing;
  while (auto line = platform::next_nonblank_line(rest)) services.emplace_back(platform::trim_ascii(*line));
  if (services.empty()) return {};
  return fmt::format("the hub's containers that had started were left running ({}): `zimbrel stop {}` stops them, "
                     "`zimbrel up {}` starts the rest",
                     fmt::join(services, ", "), shown, shown);
}

// The base name of an image reference: after its last "/", before its first ":" (a digest dropped).
std::string image_base_name(std::string_view image) {
  // The digest goes first because it holds a colon of its own, and the path goes before the tag
  // because a registry's port has a colon too. So localhost:5000/team/tarrow:2@sha256:ab becomes
  // localhost:5000/team/tarrow:2, then tarrow:2, then tarrow.
  image = image.substr(0, image.find('@'));
  if (const std::size_t slash = image.rfind('/'); slash != std::string_view::npos) image.remove_prefix(slash + 1);
  return std::string(image.substr(0, image.find(':')));
}

// `services` keeps the order of the flags. The key of `described` is the image that was actually
// asked, after any replacement from the environment, not the text typed.
struct ServiceImages {
  std::vector<ServiceName> services;
  std::map<std::string, records::Description> described;  // by image
};

// The services that --service-image images say they are; their image overrides are appended to
// the --image values.
std::expected<ServiceImages, ErrorChain> services_of_images(CreateArgs& args) {
  auto env_images = read_images_env();
  if (!env_images) return std::unexpected(std::move(env_images.error()));
  ServiceImages out;
  for (const std::string& image : args.service_images) {
    // An environment entry whose key equals the image's base name replaces the image. With tarrow
    // mapped to local/tarrow:dev, the flag team/tarrow:2 leads to local/tarrow:dev being asked.
    const auto mapped = env_images->find(image_base_name(image));
    const std::string asked = mapped != env_images->end() ? mapped->second : image;
    auto answer = core::describe_image(asked);
    if (!answer) return std::unexpected(ErrorChain(answer.error().message()));
    auto& description = *answer;
    // An error from describe_image was passed on above; here the call worked but the image gave no
    // description of itself, which needs its own explanation.
    if (!description) {
      return fail(fmt::format(
          "`{}` does not say which service it is when it is run with no command: it cannot be pulled, or it is a "
          "release from before a service described itself",
          asked));
    }
    auto name = with_hosting_name_context(core::parse_service_name(description->name), description->name);
    if (!name) return std::unexpected(std::move(name.error()));
    // Compares the services found rather than the image texts, so two different images of one
    // service are refused as well.
    if (std::find(out.services.begin(), out.services.end(), *name) != out.services.end()) {
      return fail(fmt::format("--service-image names `{}` twice", name->text()));
    }
    out.services.push_back(*name);
    // The description is moved away here, so its name has to be read before this line.
    out.described.emplace(asked, std::move(*description));
    // A service that the environment already names gets no --image pair, because
    // newest_release_images puts that entry into the request's images.
    if (!env_images->contains(name->text())) args.images.push_back(fmt::format("{}={}", name->text(), asked));
  }
  // Replaces whatever services the arguments held. Having a value here also keeps run_hub_create
  // from opening the wizard by itself and from naming a template.
  args.services = std::vector<std::string>{};
  for (const ServiceName name : out.services) args.services->push_back(name.str());
  // Follows from the images alone: "local" if one of them is the tarrow service, otherwise "none",
  // whatever was set before.
  args.tarrow = std::find(out.services.begin(), out.services.end(), std::string_view("tarrow")) != out.services.end()
                    ? "local"
                    : "none";
  return out;
}

// Every ZIMBREL_IMAGES entry over the newest releases the registries name for the catalogue.
std::expected<core::ImageMap, ErrorChain> newest_release_images(bool json) {
  auto env_images = read_images_env();
  if (!env_images) return std::unexpected(std::move(env_images.error()));
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const core::CatalogueRecord& row : core::catalogue_rows()) {
    pairs.emplace_back(std::string(row.slug), std::string(row.default_image));
  }
  core::ImageMap images;
  std::vector<std::string> failed;
  // Each answer has three possible outcomes: a failed query joins the list for the warning, a
  // release found enters the map, and an empty answer adds nothing and raises no warning.
  for (const core::NewestRelease& answer : core::query_newest_releases(pairs)) {
    if (!answer.outcome) {
      failed.push_back(answer.name);
    } else if (*answer.outcome) {
      images.insert_or_assign(answer.name, **answer.outcome);
    }
  }
  // Runs after the registry answers so that the environment wins: an entry replaces the release
  // just found for that service, or fills the gap left by a failed query.
  for (const auto& [name, image] : *env_images) images.insert_or_assign(name, image);
  // An unreachable registry does not stop creation; the affected services simply get no entry from
  // it. With JSON output the warning is left out.
  if (!failed.empty() && !json) {
    print_warn_line(fmt::format(
        "Could not ask the registry for the newest release of {} \u2014 the hub starts on the one this Zimbrel was "
        "built with. `zimbrel update --major` moves it later.",
        fmt::join(failed, ", ")));
  }
  return images;
}

// Works from the same request that creation would receive, and prints the paths of the files
// without their texts.
void print_dry_run(const HubCreateRequest& request) {
  print_line(paint(kBold, "  Would write:"));
  for (const auto& [path, text] : core::preview_hub_files(request)) print_line("  " + paint(kDim, path));
  print_line();
  print_line("  Nothing was created. Drop --dry-run to do it for real.");
  print_line();
}

// The block is optional, so its presence is tested before its flag; a config without one counts as
// not reporting.
bool has_reporter(const records::HubConfig& config) { return config.reporter && config.reporter->enabled; }

}  // namespace

// Owns the arguments and lets the early steps change them: services_of_images, the mesh rule and
// the wizard write into args, and the later steps read the result there. They must therefore stay
// ahead of the steps for services, addresses and the mesh key. A refusal returns at once, and the
// MadeFolders object then takes away new folders that are still empty.
CommandResult run_hub_create(std::unique_ptr<CreateArgs> owned, bool json) {
  CreateArgs& args = *owned;
  const platform::Environment& env = platform::system_environment();

  // 1, 2. Whether questions may be asked.
  const bool ask = is_interactive() && !args.yes;
  // Since --yes turns questions off too, --wizard combined with --yes ends here even on a
  // terminal.
  if (args.wizard && !ask) return fail("--wizard asks questions, and this is not a terminal \u2014 pass the answers as flags");

  // 3.
  print_line();
  print_line("  " + paint(kBold, "Creating a hub"));
  print_line();

  // 4. Images that say which services the hub runs (a dry run asks them too).
  std::optional<std::vector<ServiceName>> service_image_services;
  std::map<std::string, records::Description> described;
  // Comes before the folder is made, so an image that does not describe itself ends the command
  // with no folder to undo.
  if (!args.service_images.empty()) {
    auto images = services_of_images(args);
    if (!images) return std::unexpected(std::move(images.error()));
    service_image_services = std::move(images->services);
    described = std::move(images->described);
  }

  // 5. The folder: made (except by a dry run) and resolved.
  const std::string typed = args.dir.value_or(".");
  // Declared outside the branches so that its destructor covers the returns below until keep() is
  // called. A dry run never calls make(), which leaves it nothing to remove.
  MadeFolders made;
  fs::path folder;
  std::error_code error;
  if (args.dry_run) {
    // A dry run has not made the folder, and weakly_canonical accepts a path whose last parts do
    // not exist, where the canonical call below would report an error.
    folder = fs::weakly_canonical(fs::absolute(typed, error), error);
    if (auto resolved = with_resolving_context(outcome_of(error), typed); !resolved) {
      return std::unexpected(std::move(resolved.error()));
    }
  } else {
    if (auto created = with_creating_context(made.make(typed), typed); !created) {
      return std::unexpected(std::move(created.error()));
    }
    folder = fs::canonical(typed, error);
    if (auto resolved = with_resolving_context(outcome_of(error), typed); !resolved) {
      return std::unexpected(std::move(resolved.error()));
    }
  }
  folder = core::strip_verbatim_prefix(folder.string());
  // Applies to a dry run as well, so previewing into a folder that holds a hub is refused the same
  // way.
  if (core::has_hub_profile(folder)) {
    return fail(fmt::format(
        "{} already holds a hub \u2014 `zimbrel status` describes it, and `zimbrel up` starts it. Create a new one in "
        "an empty folder.",
        folder.string()));
  }

  // 6-8. Name, server, identifier.
  HubCreateRequest request;
  request.folder = folder.string();
  request.name = args.name.value_or(core::folder_display_name(folder.string()));
  if (args.server) {
    request.server = *args.server;
  } else {
    auto server = ask_text(ask, "Coordination server", "--server", std::string(kDefaultCoordinationServer));
    if (!server) return std::unexpected(std::move(server.error()));
    request.server = std::move(*server);
  }
  // The word "local" stands for a coordination server in the hub's own stack. It is not an
  // address, so it skips the address check.
  if (trim_unicode(request.server) != "local") {
    if (auto refused = core::server_address_refusal(request.server)) return refuse_answer(std::move(*refused));
  }
  if (args.identifier) {
    request.identifier = *args.identifier;
  } else {
    // The identifier derived from the folder is offered as the default; an empty one is passed on
    // as no default at all.
    std::string proposed = core::identifier_from_folder(folder);
    auto identifier = ask_text(ask, "Hub identifier", "--identifier",
                               proposed.empty() ? std::nullopt : std::optional<std::string>(std::move(proposed)));
    if (!identifier) return std::unexpected(std::move(identifier.error()));
    request.identifier = std::move(*identifier);
  }
  // Trimmed before it is validated, so the text that is checked is exactly the text the request
  // keeps.
  request.identifier = std::string(trim_unicode(request.identifier));
  if (auto refused = core::validate_hub_identifier(request.identifier)) return refuse_answer(std::move(*refused));

  // 9. A hub with its own coordination server joins no mesh unless told to.
  const bool local_server = trim_unicode(request.server) == "local";
  // Placed before the wizard so that its mesh question starts on "No mesh" for such a hub, while
  // an answer given there still stands.
  if (local_server && args.mesh == MeshMode::Coordination) args.mesh = MeshMode::None;

  // 10. The wizard.
  const bool wizard = args.wizard || (ask && !args.template_id && !args.services);
  if (wizard) {
    if (auto asked = run_create_wizard(args, service_image_services); !asked) return std::unexpected(std::move(asked.error()));
  }

  // 11. Services.
  auto services = hub_services_for_create(args, service_image_services);
  if (!services) return std::unexpected(std::move(services.error()));
  std::optional<std::string> template_name;
  // Read after the wizard, which fills args.services: a template is named only when the services
  // were not listed one by one.
  if (!args.services) template_name = args.template_id.value_or("default");

  // 12. Addresses.
  if (args.mesh_only) {
    if (args.mesh == MeshMode::None) return fail("`--mesh-only` needs a mesh \u2014 drop `--mesh none`");
    if (!args.hosts.empty()) print_warn_line("--host is ignored with --mesh-only: the hub is advertised on the mesh alone.");
  } else if (!args.hosts.empty()) {
    request.hosts = core::advertised_hosts_from_texts(args.hosts);
  } else {
    // Without --reach, a hub with its own coordination server stays on this machine, and one using
    // another server is offered to this network.
    const Reach reach = args.reach.value_or(local_server ? Reach::LocalOnly : Reach::ThisNetwork);
    // The two Reach enums are converted by number, so their enumerators must keep the same numeric
    // values; reordering one of them would silently pick another level.
    auto scanned = core::hosts_for_reach(static_cast<core::Reach>(static_cast<int>(reach)));
    if (!scanned) return fail(std::move(scanned.error()));
    request.hosts = std::move(*scanned);
    if (request.hosts.empty()) {
      return fail(fmt::format(
          "nothing on this machine matches --reach {} \u2014 widen it, or pass --host so clients have somewhere to "
          "reach this hub",
          reach_display(reach)));
    }
  }

  // 13. The mesh key.
  request.mesh_key = args.mesh_key;
  // The environment is consulted only when neither the flag nor the wizard supplied a key, so an
  // explicit key wins.
  if (!request.mesh_key) request.mesh_key = env.get("ZIMBREL_MESH_KEY");
  // A key made of blanks counts as none. The check applies to the manual mode alone, since the
  // coordination mode asks the server for its key.
  if (args.mesh == MeshMode::Manual && (!request.mesh_key || trim_unicode(*request.mesh_key).empty())) {
    return fail("`--mesh manual` needs a key \u2014 pass --mesh-key or set ZIMBREL_MESH_KEY");
  }

  // 14, 15. Per-service settings, and git for the checkouts they need.
  auto overrides = service_overrides_from_flags(args, *services);
  if (!overrides) return std::unexpected(std::move(overrides.error()));
  // Tested before creation starts, so that an absent git is reported before anything is written
  // rather than at the first checkout.
  if ((args.dev || any_source_needs_git(*overrides)) && !core::git_version().installed) {
    return fail("running services from source checks them out with git, which is not installed");
  }

  // 16. The newest releases (a dry run asks the registries too).
  auto releases = newest_release_images(json);
  if (!releases) return std::unexpected(std::move(releases.error()));
  request.environment_images = std::move(*releases);

  // 17. --image.
  for (const std::string& value : args.images) {
    auto pair = next_service_image_pair(value);
    if (!pair) return std::unexpected(std::move(pair.error()));
    request.flag_images.insert_or_assign(std::move(pair->first), std::move(pair->second));
  }

  // 18. The request, shown.
  request.description = args.description;
  request.organization = args.org;
  request.user = args.user;
  request.user_password = args.user_password;
  // Mind the similar names: args.redeem_token holds the tokens given, while args.redeem_tokens on
  // the next line goes into tokens_to_generate.
  request.redeem_tokens = args.redeem_token;
  request.tokens_to_generate = args.redeem_tokens;
  request.mesh = args.mesh == MeshMode::None          ? core::MeshChoice::None
                 : args.mesh == MeshMode::Coordination ? core::MeshChoice::Coordination
                                                       : core::MeshChoice::Manual;
  request.mesh_only = args.mesh_only;
  request.mesh_coord_url = args.mesh_coord_url;
  request.default_branch = args.dev_branch;
  request.service_choices = service_choices_from_overrides(*overrides);
  request.known_descriptions = std::move(described);
  request.http_port = args.http_port;
  request.https_port = args.https_port;
  request.tls = args.ssl;
  request.start = !args.no_start;
  request.tarrow = args.tarrow;
  request.services = std::vector<std::string>{};
  for (const ServiceName name : *services) request.services->push_back(name.str());
  request.storage_in_folder = args.storage == StorageKind::DeploymentFolder;
  request.dev = args.dev;
  request.domain = args.domain.value_or("localhost");
  request.admin = args.admin;
  request.admin_password = args.admin_password;
  print_create_answers(request, wizard ? std::nullopt : template_name);

  // 19. The dry run.
  if (args.dry_run) {
    print_dry_run(request);
    return {};
  }

  // 20, 21. Creation, with Ctrl-C ending the wait for acceptance. The folders made above go again
  // when creation refuses before it writes anything into them.
  platform::CancelToken cancel;
  watch_ctrl_c(cancel);
  const bool may_open = browser_may_open(args.no_open);
  // Handed to the event printer and read after create_hub has returned; if it is still unset then,
  // the mesh key counts as not granted.
  std::optional<bool> accepted_flag;
  // The containers a signal finds running once the stack is starting are the hub's, and stay: the
  // process's last line names them and how to stop them.
  auto stack_starting = std::make_shared<std::atomic<bool>>(false);
  const platform::CleanupOnSignal left_running(
      [stack_starting, folder] { return stack_starting->load() ? containers_left_running(folder) : std::string(); });
  const auto narrate = [printer = print_hub_create_event(accepted_flag, may_open),
                        stack_starting](core::CreationEvent event) {
    // Set before the event is printed, so a signal arriving during the printing already reports
    // the containers.
    if (std::holds_alternative<core::creation::StartingStack>(event)) stack_starting->store(true);
    printer(std::move(event));
  };
  const bool asked_key = request.mesh == core::MeshChoice::Coordination;
  auto created = core::create_hub(request, narrate, cancel);
  // Of the possible results, only a Folder error lets the new folders be removed. Any other
  // failure keeps them, including an Authorization error, whose message below says that the folder
  // can be used again.
  if (created || !std::holds_alternative<core::CreateError::Folder>(created.error().value)) made.keep();
  const bool mesh_key_granted = accepted_flag.value_or(false);

  // 22-24.
  if (!created) {
    // A failed start returns no config, so the profile is loaded from the folder to learn about
    // the reporter; if it cannot be read, the reporter line is left out. The last argument is
    // false because the hub is not joining the mesh, which brings up the reminder that a granted
    // key expires.
    if (std::holds_alternative<core::CreateError::StartFailed>(created.error().value)) {
      auto profile = core::load_profile(folder);
      print_line();
      print_mesh_key_outcome(asked_key, mesh_key_granted, profile && has_reporter(profile->config), false);
    } else if (std::holds_alternative<core::CreateError::Authorization>(created.error().value)) {
      print_line();
      print_line("  " + paint(kDim, fmt::format("Nothing was written: {} holds no hub, and `zimbrel hub create` can "
                                                "use it again.",
                                                request.folder)));
    }
    // The error is moved out here, so the branches that inspect it have to come first.
    return std::unexpected(ErrorChain::from(std::move(created.error())));
  }
  print_line();
  print_ok_line(fmt::format("Hub created at {}", request.folder));
  // Acceptance alone is not enough: without credentials in the result the key is reported as not
  // granted. With --no-start the last argument is false, and the user is warned about the key's
  // expiry.
  print_mesh_key_outcome(asked_key, created->credentials ? mesh_key_granted : false, has_reporter(created->config),
                         request.start);
  const records::OstelBlock* ostel = core::ostel_block_if_enabled(created->config);
  if (ostel) {
    print_line("  " + paint(kDim, fmt::format("Runs its own coordination server. How to reach it \u2014 the address, the "
                                              "account and the redeem tokens \u2014 is in {}.",
                                              "secrets/access.json")));
  }
  print_line();
  if (json) {
    // The ordered type keeps "access" ahead of "path" in the output. "access" is present in either
    // case, and is null when the hub runs no coordination server of its own.
    nlohmann::ordered_json document;
    document["access"] = ostel ? nlohmann::ordered_json(core::build_access_document(created->config, *ostel))
                               : nlohmann::ordered_json(nullptr);
    document["path"] = created->folder;
    return print_json(document);
  }
  return print_stdout_value(created->folder);
}

}  // namespace zimbrel::cli
