/*
 * Authorizes an existing hub with a coordination server again, optionally changing its services on
 * the way, and brings its files in line with the answer. Until the server accepts, the work is
 * done on a configuration in memory, so a refusal leaves the profile, the lock and the generated
 * files as they were. After that the order is fixed: credentials, profile, generated files, lock,
 * registry. Once the credentials are saved, a failure carries a text that says how to finish the
 * change or remove the hub.
 */
#include "core/create/authorize_hub.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/config/hub.hpp"
#include "core/config/hub_builder.hpp"
#include "core/config/hub_contracts.hpp"
#include "core/config/hub_rules.hpp"
#include "core/config/secrets.hpp"
#include "core/connect/hub_manifest.hpp"
#include "core/engine/compose.hpp"
#include "core/generate/contract_checks.hpp"
#include "core/generate/contract_ops.hpp"
#include "core/generate/driver.hpp"
#include "core/generate/lock_records.hpp"
#include "core/state/credentials.hpp"
#include "core/state/lock_file.hpp"
#include "core/state/profile.hpp"
#include "core/state/list_helpers.hpp"
#include "core/state/registry.hpp"
#include "platform/unicode_space.hpp"

namespace zimbrel::core {
namespace {

namespace fs = std::filesystem;
using platform::trim_unicode;

constexpr std::uint8_t kCredentialsVersion = 1;
constexpr std::string_view kTaskService = "tarrow";

std::unexpected<CreateError> folder_refusal(std::string message) {
  return std::unexpected(CreateError{CreateError::Folder{std::move(message)}});
}

std::unexpected<CreateError> answers(std::string message) {
  return std::unexpected(CreateError{CreateError::Answers{std::move(message)}});
}

std::unexpected<CreateError> write_failure(std::error_code error) {
  return std::unexpected(CreateError{CreateError::Write{error}});
}

// Gives the trimmed text, or nothing when it is absent or only space: "  lab " becomes "lab" and "
// " becomes nullopt. The trimmed view points into the argument, so the result is a copy.
std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim_unicode(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

bool mesh_enabled(const records::HubConfig& config) { return config.mesh && config.mesh->enabled; }

// Mints a key pair for each awaited host whose enabled service has none yet.
void mint_awaited_keys(records::HubConfig& config, std::span<const std::string> awaiting,
                       platform::RandomSource& random) {
  // Only the configuration in memory gets the keys. If the run ends before the profile is saved,
  // the hosts stay on the lock's awaiting list and the next run mints other pairs.
  for (const std::string& host : awaiting) {
    const std::optional<ServiceName> name = service_name_by_host(config, host);
    if (!name) continue;
    records::ServiceBlock& block = hub_service_by_name_mut(config, *name);
    // An existing pair is kept, so running again after the profile was saved does not change a key
    // the server has already been sent.
    if (block.enabled && !block.instance_key_pair) block.instance_key_pair = generate_ed25519_key_pair(random);
  }
}

// CreateError::Write holds only an error code, so a profile error that is not an I/O error is
// reported as the general io_error.
std::expected<void, std::error_code> save_profile_as_io(const fs::path& folder, const records::HubConfig& config) {
  auto saved = save_profile(folder, new_hub_profile(config));
  if (saved) return {};
  if (const auto* io = std::get_if<ProfileError::Io>(&saved.error().value)) return std::unexpected(io->error);
  return std::unexpected(std::make_error_code(std::errc::io_error));
}

}  // namespace

std::expected<AuthorizeOutcome, CreateError> authorize_hub(const AuthorizeRequest& request,
                                                           ProgressCallback<CreationEvent> progress,
                                                           const platform::CancelToken& cancel,
                                                           const CreationContext& context) {
  // A context may bring its own environment, clock and random source; a null pointer selects the
  // system's.
  const platform::Environment& env = context.environment ? *context.environment : platform::system_environment();
  const platform::Clock& clock = context.clock ? *context.clock : platform::system_clock();
  platform::RandomSource& random = context.random ? *context.random : platform::system_random();
  const fs::path& folder = request.folder;

  // The hub as it stands, and whether its files may be rewritten.
  auto profile = load_profile(folder);
  if (!profile) return folder_refusal(profile.error().message());
  records::HubConfig config = std::move(profile->config);
  if (auto refused = outdated_files_refusal(folder, config)) return folder_refusal(std::move(*refused));
  if (ostel_block_if_enabled(config)) {
    return answers(
        "This hub runs its own coordination server, so there is nobody to authorize it with \u2014 and its services "
        "are part of what that server was set up with. To change them, create the hub again with the services you "
        "want.");
  }

  // Keys its services await, and what the lock already knows about their images.
  mint_awaited_keys(config, read_lock(folder).awaiting_key, random);
  DescribedServices contracts = described_services_in_lock(folder);

  std::optional<ServicePlan> plan;
  // The plan is made against the configuration as it stands and applied at once, so every later
  // check, the request and the files see the new set of services. Without a change the plan stays
  // empty and is returned that way.
  if (request.change) {
    auto planned = plan_service_change(config, contracts, *request.change);
    if (!planned) return answers(planned.error().sentence);
    apply_service_changes_to_config(config, *planned);
    plan = std::move(*planned);
  }

  // Only the services the lock holds no contract for are asked.
  std::vector<ServiceName> undescribed_names;
  // With a and b enabled and a contract for a's host in the lock, only b is asked. Disabled
  // services are not asked.
  for (const ServiceName name : enabled_service_names(config)) {
    if (!contracts.contains(hub_service_by_name(config, name).host)) undescribed_names.push_back(name);
  }
  if (!service_host_images(config, undescribed_names).empty()) {
    progress(creation::Note{"Asking the images what they are\u2026"});
    auto started = start_image_descriptions(undescribed_names, config, context.describe);
    std::vector<std::pair<std::string, std::string>> hosts;
    for (const auto& task : image_description_tasks(undescribed_names, config)) hosts.emplace_back(task.host, "");
    for (auto& [host, contract] : pair_services_with_descriptions(std::move(hosts), started.get())) {
      contracts.insert_or_assign(std::move(host), std::move(contract));
    }
  }
  // A service still without a contract ends the run here. No hub file has been written yet, which
  // makes the closing sentence of the text true.
  if (const std::vector<std::string> undescribed = undescribed_services(config, contracts); !undescribed.empty()) {
    return answers(undescribed_services_text(undescribed, "Nothing was changed."));
  }
  if (auto problem = service_set_problem(config, contracts)) return answers(std::move(*problem));
  // The images asked just now may hook services onto a task service the change removes.
  if (plan && std::ranges::find(plan->to_remove, kTaskService) != plan->to_remove.end()) {
    // plan_service_change made the same test with the contracts from the lock and the
    // configuration before the change. Now the added services have their blocks and their
    // contracts, so ties it could not see show up.
    if (const auto hooked = task_service_hook_names(config, contracts, plan->after); !hooked.empty()) {
      return answers(fmt::format("tarrow runs the periodic work and receives the signals of {} \u2014 remove those too, "
                                 "or keep tarrow",
                                 fmt::join(hooked, ", ")));
    }
  }
  if (auto applied = apply_contracts_to_services(config, contracts, random); !applied) {
    return answers(applied.error().message());
  }
  if (auto refused = check_from_source_services(config)) return answers(std::move(*refused));
  if (auto refused = validate_hub_identifier(request.identifier)) return answers(std::move(*refused));

  // What the hub asks for and advertises.
  const std::string server(trim_unicode(request.server));
  const std::string identifier(trim_unicode(request.identifier));
  auto read = load_registry(env, random);
  if (!read) return folder_refusal(read.error().message());
  // A registry that was set aside brings a note and does not stop the authorization.
  if (read->set_aside) progress(creation::Note{read->set_aside->warning()});
  const RegistryFile registry = std::move(read->registry);
  const bool ask_mesh_key = requests_mesh_key(request.mesh_key, config);
  // Read now because the mesh block may be replaced once a key is granted, and the flag has to be
  // put back then.
  const bool mesh_only = mesh_enabled(config) && config.mesh->mesh_only;
  // A mesh-only hub advertises no host, whatever the request names. The empty list carries through
  // to the LiveKit address, the request, the saved credentials and the trusted origins.
  const std::vector<records::AdvertisedHost> hosts = mesh_only ? std::vector<records::AdvertisedHost>{} : request.hosts;
  std::vector<std::string> texts;
  for (const auto& host : hosts) texts.push_back(host.host);
  set_livekit_node_ip(config, texts);
  progress(creation::BuildingProfile{});

  HubManifestInput input;
  input.identifier = identifier;
  input.advertised_hosts = hosts;
  input.public_hosts = request.public_hosts;
  input.description = non_blank(request.description);
  auto device_id = device_id_to_send(registry.device_id, env, random);
  if (!device_id) return folder_refusal(device_id.error().message());
  input.node_id = std::move(*device_id);
  input.internal_host = config.gateway.host;
  for (const auto& [host, contract] : contracts) input.contracts.emplace(host, contract);
  input.request_auth_key = ask_mesh_key;
  // The mesh is announced when a key is requested now or when the hub already has it enabled. A
  // hub with a working mesh that needs no new key sends mesh true and request_auth_key false.
  input.mesh = ask_mesh_key || mesh_enabled(config);
  // The last step that can fail without leaving the hub changed: if the request is refused or
  // cancelled, the hub keeps its old login and files.
  auto accepted = context.authorize(server, build_hub_authorization_request(config, input), progress, cancel);
  if (!accepted) return std::unexpected(CreateError{CreateError::Authorization{std::move(accepted.error())}});
  // A reference into accepted, which has to outlive its uses below. The credentials take their own
  // copy, so moving them out at the end does not disturb it.
  const records::HubEnvelope& envelope = accepted->envelope;
  records::HubCredentials credentials;
  credentials.version = kCredentialsVersion;
  credentials.server = server;
  credentials.identifier = identifier;
  credentials.authorized_at = now_rfc3339(clock);
  credentials.issuer = accepted->issuer;
  credentials.envelope = envelope;
  credentials.advertised_hosts = hosts;
  // The new login is on disk before anything else can fail: the old one may already be replaced.
  if (auto saved = save_hub_credentials(folder, credentials); !saved) return write_failure(saved.error());
  const std::string listed = fmt::format(
      "The coordination server accepted the hub, and its new login is kept in {}: `zimbrel authorize {}` finishes "
      "the change, or `zimbrel destroy {}` removes the hub there and here.",
      hub_credentials_path(folder).string(), folder.string(), folder.string());
  // From here on the new login is saved but the other files may still be the old ones, so each
  // write error also carries the text on how to finish or remove the hub.
  const auto write_failed = [&listed](std::error_code error) {
    CreateError failure{CreateError::Write{error}};
    failure.listed = listed;
    return std::unexpected(std::move(failure));
  };

  const std::optional<GrantedMeshKey> granted = granted_mesh_key(envelope);
  progress(creation::Accepted{granted.has_value()});

  // The configuration for the new authorization.
  if (ask_mesh_key && granted) {
    config.mesh =
        new_mesh_block(MeshOptions{slugify_label(identifier), granted->key, granted->coord_url, hub_node_id(envelope)});
    // The block has just been built anew from the grant, so the flag read before the request is
    // restored here.
    if (mesh_only) config.mesh->mesh_only = true;
  }
  ensure_reporter_block(config, envelope);
  // Makes sure there is a list to add to while keeping its entries. value_or copies the old list
  // before emplace destroys it, and the reference then points at the new one.
  std::vector<std::string>& origins = config.csrf_trusted_origins.emplace(config.csrf_trusted_origins.value_or(
      std::vector<std::string>{}));
  // Entries already there stay, and only missing ones are appended: a list of a with built origins
  // a and b becomes a, b.
  for (std::string& origin : build_trusted_origins(config, texts)) {
    if (std::ranges::find(origins, origin) == origins.end()) origins.push_back(std::move(origin));
  }

  // Written in order; each file is reported once it is on disk.
  auto files = generate_hub_files(config, contracts);
  if (!files) {
    CreateError failure{CreateError::Answers{files.error().message()}};
    failure.listed = listed;
    return std::unexpected(std::move(failure));
  }
  // The profile goes first because a repeated run starts from it: it then finds the new services
  // and the minted keys even if a later write fails.
  if (auto saved = save_profile_as_io(folder, config); !saved) return write_failed(saved.error());
  if (auto written = write_generated_files(folder, config, *files); !written) return write_failed(written.error());
  for (const auto& [path, text] : *files) progress(creation::Wrote{path});
  // Recording the contracts lets the next run find them in the lock instead of asking the images
  // again.
  if (auto recorded = record_described_services(folder, config, contracts); !recorded) {
    return write_failed(recorded.error());
  }

  // The awaited keys went out with the manifest and are in the files.
  Lock lock = read_lock(folder);
  // The lock was read again after the contracts were recorded, so writing it back keeps them. The
  // list is cleared only now, after the profile holding the keys is saved; an empty list needs no
  // write.
  if (!lock.awaiting_key.empty()) {
    lock.awaiting_key.clear();
    if (auto written = write_lock(folder, lock); !written) return write_failed(written.error());
  }

  // The registry follows; a registry that cannot be saved changes nothing about the hub.
  // The registry holds the folder's canonical path; the folder may have been named another way.
  std::error_code unresolved;
  // The error code overload does not throw. If the path cannot be resolved, the folder is used as
  // it was given.
  const fs::path canonical = fs::canonical(folder, unresolved);
  const std::string registered = unresolved ? folder.string() : strip_verbatim_prefix(canonical.string());
  (void)update_registry(
      [&](RegistryFile& latest) {
        // The canonical path is tried first, and the folder as given only when that returns false,
        // to reach a record kept under the other spelling.
        return touch_registry_record(latest, registered, server, identifier, now_rfc3339(clock)) ||
               touch_registry_record(latest, folder.string(), server, identifier, now_rfc3339(clock));
      },
      env, random);

  progress(creation::Finished{folder.string()});
  const bool reports_health = config.reporter && config.reporter->enabled;
  // Whether a mesh key was requested and whether it was granted are returned separately, so the
  // caller can tell a key that was withheld from one that was never requested.
  return AuthorizeOutcome{std::move(credentials), ask_mesh_key, ask_mesh_key && granted.has_value(),
                          reports_health, std::move(plan)};
}

}  // namespace zimbrel::core
