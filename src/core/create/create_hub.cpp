/*
 * Creates a hub from its options, from the first check to the running stack. Options, engine and
 * folder are checked first, then the config is built in memory and completed with what the images
 * say about themselves. Unless the hub runs its own coordination server, it is then sent for
 * acceptance, and the login, profile and registry entry are saved at once, because later failures
 * must leave a hub that can be removed or finished. Generated files, source checkouts and the
 * start follow in that order. Outside effects such as probing, describing, authorizing and
 * starting go through the CreationContext, so a caller can replace them.
 */
#include "core/create/create_hub.hpp"

#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/bringup/bringup.hpp"
#include "core/bringup/hub_identity.hpp"
#include "core/bringup/hub_objects.hpp"
#include "core/config/hub.hpp"
#include "core/config/hub_builder.hpp"
#include "core/config/hub_contracts.hpp"
#include "core/connect/hub_manifest.hpp"
#include "core/contracts/describe.hpp"
#include "core/create/create_checks.hpp"
#include "core/create/source_checkouts.hpp"
#include "core/engine/compose.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/engine_probe.hpp"
#include "core/engine/remedy.hpp"
#include "core/generate/contract_checks.hpp"
#include "core/generate/contract_ops.hpp"
#include "core/generate/driver.hpp"
#include "core/generate/lock_records.hpp"
#include "core/lookups.hpp"
#include "core/state/credentials.hpp"
#include "core/state/hub_mark.hpp"
#include "core/state/hub_record.hpp"
#include "core/state/list_helpers.hpp"
#include "core/state/profile.hpp"
#include "core/state/registry.hpp"
#include "platform/process_text.hpp"
#include "platform/runtime.hpp"
#include "platform/text_file.hpp"
#include "platform/unicode_space.hpp"

namespace zimbrel::core {
namespace {

namespace fs = std::filesystem;
using platform::trim_unicode;

// The version number written into a new hub's credentials.
constexpr std::uint8_t kCredentialsVersion = 1;

// Wraps a refusal sentence as an Answers error, ready to be returned from create_hub.
std::unexpected<CreateError> answers(std::string message) {
  return std::unexpected(CreateError{CreateError::Answers{std::move(message)}});
}

std::unexpected<CreateError> write_failure(std::error_code error) {
  return std::unexpected(CreateError{CreateError::Write{error}});
}

// A failure after the coordination server granted the hub says so.
std::unexpected<CreateError> listed_failure(CreateError error, std::optional<std::string> listed) {
  // An empty `listed` leaves the message as it was, so the same helper serves hubs the server does
  // not know.
  error.listed = std::move(listed);
  return std::unexpected(std::move(error));
}

// Both commands named here depend on the login file, so this sentence is fit for use only after
// the credentials were saved.
std::string kept_login_note(const fs::path& folder) {
  return fmt::format(
      "The coordination server lists the hub now, and its login is kept in {}: `zimbrel destroy {}` removes it there "
      "and here, or `zimbrel authorize {}` finishes it.",
      hub_credentials_path(folder).string(), folder.string(), folder.string());
}

// For the one case where acceptance succeeded but saving the login failed: with no login on disk,
// it cannot point to the commands named by kept_login_note.
std::string unkept_login_note() {
  return "The coordination server lists the hub now, but its login could not be kept, so only an administrator of "
         "that server can remove it.";
}

// The word is compared exactly after trimming: ` local ` selects the hub's own server, `Local` is
// taken as a server name.
bool runs_own_coordination(const CreateOptions& options) { return trim_unicode(options.server) == "local"; }

// Returns the trimmed text, or nothing for absent and blank input alike, so callers need a single
// test.
std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim_unicode(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Keeps the order of the hosts and drops everything but the host text.
std::vector<std::string> host_texts(std::span<const records::AdvertisedHost> hosts) {
  std::vector<std::string> texts;
  texts.reserve(hosts.size());
  for (const auto& host : hosts) texts.push_back(host.host);
  return texts;
}

// The per-service settings of the hub options.
std::map<std::string, ServiceCreateOptions, std::less<>> service_create_options(const ServiceChoices& choices) {
  std::map<std::string, ServiceCreateOptions, std::less<>> out;
  for (const auto& [name, choice] : choices) {
    ServiceCreateOptions entry;
    entry.source_override = choice.location;
    entry.repositories = choice.repositories;
    // A local model wins when both are set. A server asked for without an address becomes an empty
    // address; check_create_options refuses that during creation, but the preview runs no such
    // check and passes it on.
    if (choice.local_model) {
      entry.ollama = OllamaChoice::local();
    } else if (choice.model_server) {
      entry.ollama = OllamaChoice::at(choice.model_server->value_or(std::string()));
    }
    // A service that runs from source and the hub-wide `dev` option both end up in a setting named
    // mount_github, one for the service and one for the hub.
    entry.mount_github = choice.from_source;
    entry.debug = choice.debug;
    out.emplace(name, std::move(entry));
  }
  return out;
}

// What preview and creation both take from the options.
HubCreateOptions shared_hub_options(const CreateOptions& options) {
  // Starts from the defaults and overrides only what both callers treat alike. Ports,
  // administrator and mesh are left out, since create_hub decides them from further options.
  HubCreateOptions hub = default_hub_options();
  hub.coord_server = std::string(trim_unicode(options.server));
  hub.tarrow_server = options.tarrow;
  hub.services = options.services;
  hub.ssl = options.tls;
  hub.storage_in_folder = options.storage_in_folder;
  hub.mount_github = options.dev;
  // Without any choices the default service options stay in place instead of being replaced by an
  // empty map.
  if (!options.service_choices.empty()) hub.service_options = service_create_options(options.service_choices);
  return hub;
}

// Used for a mesh joined by hand and for one granted by the server, so the hub gets the same name
// either way.
std::string mesh_host_name(const CreateOptions& options) { return slugify_label(trim_unicode(options.identifier)); }

// CreateError::Write can hold nothing but an error code. An I/O error keeps its own code, and any
// other profile error is reduced to the generic io_error.
std::expected<void, std::error_code> save_profile_as_io(const fs::path& folder, const records::HubConfig& config) {
  auto saved = save_profile(folder, new_hub_profile(config));
  if (saved) return {};
  if (const auto* io = std::get_if<ProfileError::Io>(&saved.error().value)) return std::unexpected(io->error);
  return std::unexpected(std::make_error_code(std::errc::io_error));
}

std::vector<std::optional<records::Description>> describe_on_this_machine(
    std::span<const std::pair<std::string, std::string>> pairs, const std::map<std::string, records::Description>& known) {
  std::vector<std::string> images;
  images.reserve(pairs.size());
  for (const auto& [host, image] : pairs) images.push_back(image);
  // Creation refuses an image without a description whatever the reason, and records nothing.
  std::vector<std::optional<records::Description>> descriptions;
  // An error and a missing description both become an empty entry rather than being skipped,
  // because callers match descriptions to pairs by position.
  for (auto& answer : describe_images(images, known, default_describe_context()))
    descriptions.push_back(answer ? std::move(*answer) : std::nullopt);
  return descriptions;
}

}  // namespace

// The tests build on each other: the path must be UTF-8 before a project name is taken from it,
// and there must be a project name before Docker can be asked who holds it. Returns nothing when
// the folder will do.
std::optional<std::string> check_hub_project(const fs::path& folder, const ProjectHolders& holders) {
  const std::string folder_text = engine_folder_text(folder);
  if (!platform::is_utf8(folder_text)) {
    return fmt::format(
        "The path {} is not UTF-8 text, and the engine and the hub's records could not keep it as it is. Choose a "
        "folder whose path is UTF-8.",
        platform::utf8_lossy(folder_text));
  }
  const std::string project = compose_project_name(folder_text);
  if (project.empty()) {
    return fmt::format(
        "The folder name `{}` gives no compose project name: the name needs an ASCII letter or digit (a-z, 0-9). "
        "Choose a folder whose name has one.",
        folder_display_name(folder_text));
  }
  // An empty function means that Docker is not to be asked; the path and name tests above have
  // still been made.
  if (!holders) return std::nullopt;
  // The folder's own mark and path go along with the project name, so that objects of this very
  // hub can be told from those of another. A failed query refuses the folder, since an unknown
  // answer is not the same as no conflict.
  auto foreign = holders(project, read_hub_mark(folder), folder_text);
  if (!foreign) return fmt::format("Docker could not be asked which projects it holds: {}", foreign.error());
  if (foreign->empty()) return std::nullopt;
  std::vector<std::string> names;
  std::string elsewhere;
  for (const EngineObject& object : *foreign) {
    names.push_back(engine_object_text(object));
    // Only the first object that knows its folder is used for the location in the sentence.
    if (elsewhere.empty() && !object.folder.empty()) elsewhere = fmt::format(", made in {}", object.folder);
  }
  // At most three objects are named: with five, the text lists three and ends with "and 2 more".
  const std::size_t shown = std::min<std::size_t>(names.size(), 3);
  std::string listed = fmt::format("{}", fmt::join(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(shown), ", "));
  if (names.size() > shown) listed += fmt::format(" and {} more", names.size() - shown);
  return fmt::format(
      "The folder name `{}` makes the compose project `{}`, and Docker already holds another project of that name{} "
      "({}). Two hubs never share a project: choose another folder name.",
      folder_display_name(folder_text), project, elsewhere, listed);
}

platform::Task<std::vector<std::optional<records::Description>>> start_image_descriptions(
    std::span<const ServiceName> names, const records::HubConfig& config, const ImageDescriber& describe) {
  // The task list is worked out on the calling thread, before the spawn. `describe` is captured by
  // reference, so the caller must keep it alive until the task has finished.
  return platform::spawn([tasks = image_description_tasks(names, config), &describe] {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& task : tasks) {
      if (task.image) pairs.emplace_back(task.host, *task.image);
    }
    auto described = describe(pairs, {});
    std::vector<std::optional<records::Description>> results;
    results.reserve(tasks.size());
    std::size_t next = 0;
    for (const auto& task : tasks) {
      // `next` moves through the descriptions, which exist only for tasks with an image. For tasks
      // A with an image, B without and C with one, two pairs are asked and the result is A's
      // answer, an empty entry, C's answer. A describer that returns too few answers leaves the
      // remaining entries empty.
      if (task.image && next < described.size()) {
        results.push_back(std::move(described[next++]));
      } else {
        results.emplace_back();
      }
    }
    return results;
  });
}

void describe_into(const ImageDescriber& describe, std::span<const std::pair<std::string, std::string>> pairs,
                   const std::map<std::string, records::Description>& known, DescribedServices& contracts) {
  // The pairs are copied because the copy is moved into the same call that runs `describe`, and
  // the order in which arguments are evaluated is unspecified. `describe` reads the untouched
  // original.
  std::vector<std::pair<std::string, std::string>> asked(pairs.begin(), pairs.end());
  for (auto& [host, contract] : pair_services_with_descriptions(std::move(asked), describe(pairs, known))) {
    // A host described before gets the new contract; entries for other hosts stay.
    contracts.insert_or_assign(std::move(host), std::move(contract));
  }
}

// The caller supplies the closing sentence, since only it knows what has been written so far.
std::string undescribed_services_text(std::span<const std::string> names, std::string_view outcome) {
  return fmt::format(
      "{} did not say what it is when run with no command: the image cannot be pulled, or it is a release from "
      "before a service described itself. {}",
      fmt::join(names, ", "), outcome);
}

// The options are moved into the returned function, but the timer is kept as a pointer and must
// outlive it.
HubAuthorizer default_hub_authorizer(CoordinationOptions options, const PollTimer& timer) {
  return [options = std::move(options), timer = &timer](
             std::string_view server, const records::HubAuthorizationRequest& request,
             ProgressCallback<CreationEvent> progress,
             const platform::CancelToken& cancel) -> std::expected<HubAcceptance, HubAuthorizationError> {
    // Asking for acceptance and waiting for it is the wait that Ctrl-C ends.
    const auto interruptible = cancel.waiting();
    // The guard from cancel.waiting() lives until this function returns, so it covers both the
    // request and the polling.
    auto grant = request_hub_grant(server, request, cancel.stop_token(), options);
    if (!grant) return std::unexpected(std::move(grant.error()));
    // Sent before the polling starts, because the user needs the address and the code in order to
    // get the hub accepted while this call waits.
    progress(creation::AwaitingAcceptance{grant->verification_uri_complete, grant->user_code, grant->expires_in});
    const auto waiting = forward_as_creation_wait(progress);
    auto envelope = poll_hub_token(*grant, waiting, cancel.stop_token(), options, *timer);
    if (!envelope) return std::unexpected(std::move(envelope.error()));
    // The two halves come from different answers: the envelope from the poll, the issuer from the
    // first grant. The grant is moved from last, after the poll has used it.
    return HubAcceptance{std::move(*envelope), std::move(grant->issuer)};
  };
}

// The pointers refer to the process-wide environment, clock and random source. create_hub replaces
// any of these three that is null, but it calls the functions without testing them, so a hand-made
// context must set those that its path reaches; project_holders alone may be left empty.
CreationContext default_creation_context() {
  CreationContext context;
  context.probe_engine = [] { return probe_engine(); };
  context.describe = describe_on_this_machine;
  context.authorize = default_hub_authorizer();
  context.start = [](const fs::path& folder, ProgressCallback<StartEvent> progress) {
    return start_deployment(folder, progress, false);
  };
  context.environment = &platform::system_environment();
  context.clock = &platform::system_clock();
  context.random = &platform::system_random();
  context.project_holders = foreign_project_objects;
  return context;
}

// None of the hub's own files is written before acceptance, so a refusal up to that point leaves
// at most a new folder and registry state. After acceptance, errors from building and writing the
// files carry the `listed` sentence. Reaching the end is not required for a usable hub: a failed
// checkout or start is reported as an error although the files are in place.
std::expected<CreateOutcome, CreateError> create_hub(const CreateOptions& options,
                                                     ProgressCallback<CreationEvent> progress,
                                                     const platform::CancelToken& cancel,
                                                     const CreationContext& context) {
  const platform::Environment& env = context.environment ? *context.environment : platform::system_environment();
  const platform::Clock& clock = context.clock ? *context.clock : platform::system_clock();
  platform::RandomSource& random = context.random ? *context.random : platform::system_random();

  // 1-5. The options.
  if (auto refused = validate_hub_identifier(options.identifier)) return answers(std::move(*refused));
  if (auto refused = check_create_options(options.service_choices)) return answers(std::move(*refused));
  const bool own_server = runs_own_coordination(options);
  // Stricter rules apply to a hub with its own server. They refuse mesh_only and any mesh, so the
  // mesh branches further down concern hubs on a remote server.
  if (own_server) {
    if (auto refused = check_own_coordination_options(options)) return answers(std::move(*refused));
  }
  // Without a mesh or an advertised address, nothing could reach the hub.
  if (options.mesh_only && options.mesh == MeshChoice::None) {
    return answers(
        "A mesh-only hub needs a mesh \u2014 choose a way to join one, or advertise addresses on this network instead.");
  }
  // Guarantees that the key is not blank, which the dereference of non_blank(options.mesh_key)
  // below relies on.
  if (options.mesh == MeshChoice::Manual && !non_blank(options.mesh_key)) {
    return answers("Joining a mesh with a key of your own needs the key.");
  }

  // 6. The engine.
  progress(creation::CheckingEngine{});
  const EngineReport report = context.probe_engine();
  for (const auto& unanswered : report.unanswered)
    progress(creation::Note{unanswered_program_warning(unanswered, report.engine)});
  // Tested before the folder is touched, so an unusable engine leaves no new folder behind.
  if (!engine_is_usable(report)) {
    return std::unexpected(CreateError{CreateError::Docker{describe_engine_state(report)}});
  }

  // 7, 8. The folder, and whether it may hold a new hub.
  const fs::path folder(options.folder);
  // A folder that holds a hub already is refused below, in its own words.
  std::error_code no_profile;
  // symlink_status does not follow a link, so a hub_config.yaml that is a dangling link still
  // counts as a hub. In that case Docker is not asked, since the hub's own containers could be
  // what it finds.
  const bool holds_hub = fs::exists(fs::symlink_status(folder / "hub_config.yaml", no_profile));
  if (auto refused = check_hub_project(folder, holds_hub ? ProjectHolders{} : context.project_holders)) {
    return std::unexpected(CreateError{CreateError::Folder{std::move(*refused)}});
  }
  // The folder is made before its state is examined, so a path that did not exist yet is not
  // turned down as absent.
  if (auto made = create_dir_all_at(folder); !made) return write_failure(made.error());
  // Read for the checks and the device id only: the hub is registered later into the registry as
  // it stands then.
  auto read = load_registry(env, random);
  if (!read) return std::unexpected(CreateError{CreateError::Folder{read.error().message()}});
  if (read->set_aside) progress(creation::Note{read->set_aside->warning()});
  const RegistryFile registry = std::move(read->registry);
  const CreateTargetState target = check_create_target(registry, folder);
  if (!std::holds_alternative<CreateTargetState::Available>(target.value)) {
    return std::unexpected(CreateError{CreateError::Folder{describe_create_target(target)}});
  }

  // 9-11. The configuration.
  progress(creation::BuildingProfile{});
  std::vector<records::AdvertisedHost> hosts;
  HubCreateOptions hub = shared_hub_options(options);
  hub.domain = options.domain;
  hub.global_admin = options.admin;
  hub.global_admin_password = options.admin_password;
  hub.global_admin_email = options.admin_email;
  // A mesh-only hub publishes no ports, and `hosts` stays empty even if the options name some.
  // That empty list then flows into the manifest, the stored credentials and the trusted origins.
  if (options.mesh_only) {
    hub.exposed_http_port.reset();
    hub.exposed_https_port.reset();
  } else {
    hosts = options.hosts;
    hub.exposed_http_port = options.http_port;
    // A hub with its own server and no TLS gets no HTTPS port. In the other cases the port from
    // the options is kept.
    if (own_server && !options.tls) {
      hub.exposed_https_port.reset();
    } else {
      hub.exposed_https_port = options.https_port;
    }
  }
  if (options.mesh == MeshChoice::Manual) {
    // The last field, the node id, is empty because no server has accepted the hub yet; a mesh
    // granted after acceptance fills it from the envelope.
    hub.mesh = MeshOptions{mesh_host_name(options), *non_blank(options.mesh_key), non_blank(options.mesh_coord_url),
                           std::nullopt};
  }
  // `hosts` must be filled by now, as the seed copies it.
  if (own_server) hub.local_identity = own_coordination_seed(options, hosts, random);
  records::HubConfig config = build_hub_config(hub, random);
  // Takes effect for a key given by hand. A mesh from the coordination server does not exist yet,
  // so the flag is set again once that block is made.
  if (config.mesh && options.mesh_only) config.mesh->mesh_only = true;

  // 12, 13. Images: the defaults where the hub runs such a container, then the flags, which win.
  if (auto refused = apply_image_overrides(config, keep_known_image_overrides(config, options.environment_images))) {
    return answers(std::move(*refused));
  }
  // Applied second so that a flag replaces an environment default for the same container. An
  // unknown name is refused here, because it was typed for this hub, whereas the defaults were
  // filtered.
  if (auto refused = apply_image_overrides(config, options.flag_images)) return answers(std::move(*refused));
  // Asked after both rounds of overrides, since either can supply the missing image.
  if (const std::vector<std::string> missing = services_missing_image(config); !missing.empty()) {
    return answers(fmt::format(
        "{} is not a service this zimbrel knows an image for. Name the image to run it on: `--service-image IMAGE`, "
        "or `--image SERVICE=IMAGE`.",
        backtick_quoted_names(missing)));
  }

  // 14-17. What the images say they are.
  progress(creation::Note{"Asking the images what they are\u2026"});
  std::vector<std::pair<std::string, std::string>> pairs = service_host_images(config, enabled_service_names(config));
  // The ostel container is not among the services but has an image to describe as well, so it is
  // added by hand when enabled.
  if (const records::OstelBlock* ostel = ostel_block_if_enabled(config)) pairs.emplace_back(ostel->host, ostel->image);
  DescribedServices contracts;
  describe_into(context.describe, pairs, options.known_descriptions, contracts);
  // Missing descriptions are refused first, so the check of the whole set and the step that
  // applies the contracts work with described services.
  if (const std::vector<std::string> undescribed = undescribed_services(config, contracts); !undescribed.empty()) {
    return answers(undescribed_services_text(undescribed, "Nothing was written."));
  }
  if (auto problem = service_set_problem(config, contracts)) return answers(std::move(*problem));
  if (auto applied = apply_contracts_to_services(config, contracts, random); !applied) {
    return answers(applied.error().message());
  }
  if (auto refused = check_from_source_services(config)) return answers(std::move(*refused));

  // 18. The media server's address.
  const std::vector<std::string> texts = host_texts(hosts);
  // `texts` is used here and again for the trusted origins, so both see the same hosts in the same
  // order.
  set_livekit_node_ip(config, texts);

  // 19. Acceptance by the coordination server.
  std::optional<records::HubCredentials> credentials;
  std::optional<std::string> listed;            // set once the server lists the hub
  std::optional<std::string> registry_unsaved;  // why the registry could not be saved
  std::string device_id = registry.device_id;   // what the server is told, once the registry keeps it
  // Called from one of two places: right after acceptance, or after the files are written when the
  // hub has its own server. It edits the registry as it is at that moment, not the copy read
  // earlier, so entries added by another command in the meantime are kept.
  const auto register_created_hub = [&](const std::string& folder_text) {
    return update_registry(
        [&](RegistryFile& latest) {
          // With no file yet, the device id is the one this command sent the server.
          if (!registry_file_exists(env)) latest.device_id = device_id;
          register_hub(latest, options.name, folder_text, std::string(trim_unicode(options.server)),
                       std::string(trim_unicode(options.identifier)), now_rfc3339(clock), random);
          return true;
        },
        env, random);
  };
  // A hub with its own server skips this whole block, so `credentials` and `listed` stay empty for
  // it.
  if (!own_server) {
    // The id is settled before the request is built, because the server records it as the node id
    // and the registry has to hold the same one.
    auto kept = device_id_to_send(registry.device_id, env, random);
    if (!kept) return std::unexpected(CreateError{CreateError::Folder{kept.error().message()}});
    device_id = std::move(*kept);
    HubManifestInput input;
    input.identifier = std::string(trim_unicode(options.identifier));
    input.advertised_hosts = hosts;
    input.public_hosts = options.public_hosts;
    input.description = non_blank(options.description);
    input.node_id = device_id;
    input.internal_host = config.gateway.host;
    for (const auto& [host, contract] : contracts) input.contracts.emplace(host, contract);
    // A key is requested only when the coordination server is to provide the mesh. The `mesh`
    // field is broader: it is also true for a mesh joined with the user's own key.
    input.request_auth_key = options.mesh == MeshChoice::Coordination;
    input.mesh = options.mesh != MeshChoice::None;
    const records::HubAuthorizationRequest request = build_hub_authorization_request(config, input);
    // The cancel token is handed on here and nowhere else in this function, so cancelling matters
    // just while acceptance is pending.
    auto accepted = context.authorize(trim_unicode(options.server), request, progress, cancel);
    if (!accepted) return std::unexpected(CreateError{CreateError::Authorization{std::move(accepted.error())}});
    const records::HubEnvelope& envelope = accepted->envelope;
    records::HubCredentials made;
    made.version = kCredentialsVersion;
    made.server = std::string(trim_unicode(options.server));
    made.identifier = std::string(trim_unicode(options.identifier));
    made.authorized_at = now_rfc3339(clock);
    made.issuer = accepted->issuer;
    made.envelope = envelope;
    made.advertised_hosts = hosts;
    credentials = std::move(made);
    // The server lists the hub from here on: its login is on disk before anything else can fail.
    if (auto saved = save_hub_credentials(folder, *credentials); !saved) {
      return listed_failure(CreateError{CreateError::Write{saved.error()}}, unkept_login_note());
    }
    // Set only after the save succeeded, because the sentence promises that the login is in the
    // folder.
    listed = kept_login_note(folder);

    const std::optional<GrantedMeshKey> granted = granted_mesh_key(envelope);
    progress(creation::Accepted{granted.has_value()});
    // A granted key is used only if this kind of mesh was chosen; with a manual mesh the block
    // built earlier stays. Without a granted key the hub simply has no mesh, which is an error
    // only for a mesh-only hub.
    if (options.mesh == MeshChoice::Coordination && granted) {
      config.mesh =
          new_mesh_block(MeshOptions{mesh_host_name(options), granted->key, granted->coord_url, hub_node_id(envelope)});
    }
    // Repeats the earlier setting because the mesh block may have just been replaced by a new one.
    if (options.mesh_only && config.mesh) config.mesh->mesh_only = true;
    // Has to wait for the envelope, since the reporter depends on its refresh token.
    ensure_reporter_block(config, envelope);
    // The profile and the registry entry follow, so that `destroy` and `authorize` find the hub
    // whatever happens next.
    if (auto saved = save_profile_as_io(folder, config); !saved) {
      return listed_failure(CreateError{CreateError::Write{saved.error()}}, *listed);
    }
    // The row names the hub by its id: the id file the generated files carry is written first.
    (void)ensure_hub_mark(folder);
    // A registry that cannot be saved does not stop the creation. The reason is kept and told to
    // the user once the files are written.
    if (auto saved = register_created_hub(folder.string()); !saved) registry_unsaved = saved.error().message();
    // Refused after the profile, login and registry attempt rather than before, so the accepted
    // hub can still be found and removed.
    if (options.mesh_only && !config.mesh) return listed_failure(CreateError{CreateError::NoMeshKey{}}, *listed);
  }

  // 20, 21. Trusted origins and the file set.
  config.csrf_trusted_origins = build_trusted_origins(config, texts);
  // Generated in memory once mesh, reporter and origins are settled; a failure here writes no
  // generated file.
  auto files = generate_hub_files(config, contracts);
  if (!files) return listed_failure(CreateError{CreateError::Answers{files.error().message()}}, listed);

  // 22. Written in order (the credentials are on disk already). Each file is reported once it is on
  // disk, so that no line says a file was written that was not.
  const auto write_failed = [&listed](std::error_code error) {
    // `listed` is read when the lambda runs, and it is empty for a hub with its own server, which
    // then gets the plain message.
    return listed_failure(CreateError{CreateError::Write{error}}, listed);
  };
  // For an accepted hub this is the second save: the first one came before the trusted origins
  // were set, so it must not be dropped as a duplicate.
  if (auto saved = save_profile_as_io(folder, config); !saved) return write_failed(saved.error());
  if (auto written = write_generated_files(folder, config, *files); !written) return write_failed(written.error());
  // The hub is this folder, under this project and engine, wherever the folder goes.
  if (auto hub_id = read_hub_mark(folder)) {
    // Written only if the folder has a mark to identify the hub by. An engine the probe could not
    // name is recorded as docker.
    const HubRecord record =
        new_hub_record(folder, *hub_id, std::string(engine_program_name(report.engine.value_or(EngineKind::docker))));
    if (auto written = write_hub_record(folder, record); !written) return write_failed(written.error());
  }
  for (const auto& [path, text] : *files) progress(creation::Wrote{path});
  // Stores the contracts in the folder, so that a later authorization can reuse them without
  // asking the images again.
  if (auto recorded = record_described_services(folder, config, contracts); !recorded) {
    return write_failed(recorded.error());
  }

  // 23. Registered (an authorized hub is already); the hub exists even when the registry cannot be
  // saved, which is said.
  const std::string folder_text = folder.string();
  // Empty credentials mean that the hub runs its own server and has not been registered yet.
  if (!credentials) {
    if (auto saved = register_created_hub(folder_text); !saved) registry_unsaved = saved.error().message();
  }
  if (registry_unsaved) {
    progress(creation::Note{fmt::format(
        "The hub could not be added to the list of deployments ({}): `zimbrel list` does not show it, and commands "
        "find it only by its folder.",
        *registry_unsaved)});
  }

  // 24. Sources.
  const std::vector<records::ServiceName> enabled = enabled_service_names(config);
  // Each service's own branch, else the hub-wide default one.
  const BranchForService branch_for_service = configured_text_or_default(
      options.service_choices, [](const ServiceChoice& choice) -> const std::optional<std::string>& { return choice.branch; },
      non_blank(options.default_branch));
  // By now the hub is written and, if the registry could be saved, registered. A failed checkout
  // ends the call before the start but undoes nothing.
  if (auto checked = check_out_service_sources(folder, config, enabled, branch_for_service, progress); !checked) {
    return std::unexpected(std::move(checked.error()));
  }

  // 25. The stack.
  if (options.start) {
    progress(creation::StartingStack{});
    const auto note = forward_as_creation_note(progress);
    const auto forward = [&note](StartEvent line) { note(std::move(line.text)); };
    if (auto started = context.start(folder, forward); !started) {
      // StartFailed has no room for a reason, so the engine's text is sent as a note first;
      // otherwise it would be lost.
      progress(creation::Note{started.error().message()});
      return std::unexpected(CreateError{CreateError::StartFailed{}});
    }
  }

  progress(creation::Finished{folder_text});
  // The config returned is the final one, with mesh, contracts and origins filled in. The
  // credentials are empty for a hub with its own server.
  return CreateOutcome{folder_text, std::move(config), std::move(credentials)};
}

// Shows the files for a set of options without writing, probing or authorizing anything. No images
// are asked, so the files are generated with an empty set of contracts, and none of creation's
// option checks run. If generation fails the list is empty and the reason is not passed on.
std::vector<std::pair<std::string, std::string>> preview_hub_files(const CreateOptions& options) {
  HubCreateOptions hub = shared_hub_options(options);
  hub.exposed_http_port = options.http_port;
  hub.exposed_https_port = options.https_port;
  const records::HubConfig config = build_hub_config(hub);
  auto files = generate_hub_files(config, {});
  if (!files) return {};
  return {files->begin(), files->end()};
}

}  // namespace zimbrel::core
