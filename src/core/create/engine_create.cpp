/*
 * Enrols a plugin engine with a coordination server and leaves it in a folder as a written,
 * registered and, if asked, started deployment. Whatever can be refused locally (engine state,
 * folder, registry, hub network, device id) is settled before the server is contacted. Then comes
 * a grant request, followed by polling until someone accepts. Acceptance is the turning point: the
 * login file is saved first, then the registry entry, then the full file set rendered from the
 * same token and inputs. Progress events go out along the way, and the context supplies the
 * engine, clock, randomness and timer.
 */
#include "core/create/engine_create.hpp"

#include <chrono>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/bringup/bringup.hpp"
#include "core/config/hub_builder.hpp"
#include "core/connect/app_authorization.hpp"
#include "core/create/create_checks.hpp"
#include "core/create/plugin_engine.hpp"
#include "core/engine/compose.hpp"
#include "core/engine/docker.hpp"
#include "core/engine/engine_probe.hpp"
#include "core/engine/remedy.hpp"
#include "core/state/registry.hpp"
#include "platform/unicode_space.hpp"

namespace zimbrel::core {

namespace fs = std::filesystem;

namespace {

// Returns an owned string, so the result does not depend on how long the argument lives.
std::string trimmed(std::string_view text) { return std::string(platform::trim_unicode(text)); }

// Returns the unexpected wrapper rather than the bare error, so a caller can return it directly
// whatever value type its own expected holds.
std::unexpected<CreateError> app_failure(AppAuthorizationError error) {
  return std::unexpected(CreateError{CreateError::AppAuthorization{std::move(error)}});
}

std::unexpected<CreateError> write_failure(std::error_code error) {
  return std::unexpected(CreateError{CreateError::Write{error}});
}

}  // namespace

// The environment, clock, random source and timer are held as addresses, so whatever replaces them
// must outlive the context. The lambdas put off probing and choosing an engine until creation
// calls them.
EngineCreationContext default_engine_creation_context() {
  EngineCreationContext context;
  context.probe_engine = [] { return probe_engine(); };
  context.engine = [] { return selected_engine(); };
  context.socket_path = [](const EngineChoice& engine) { return engine_socket_path(engine); };
  context.start = [](const fs::path& folder, ProgressCallback<StartEvent> progress) {
    return start_deployment(folder, progress, false);
  };
  context.environment = &platform::system_environment();
  context.clock = &platform::system_clock();
  context.random = &platform::system_random();
  context.timer = &system_poll_timer();
  return context;
}

// The environment, clock, random and timer pointers in the context must be set, and so must its
// callables, since they are used without a fallback.
std::expected<EngineCreateOutcome, CreateError> create_plugin_engine(const EngineCreateOptions& options,
                                                                     const platform::CancelToken& cancel,
                                                                     ProgressCallback<CreationEvent> progress,
                                                                     const EngineCreationContext& context) {
  const fs::path& folder = options.folder;

  progress(creation::CheckingEngine{});
  const EngineReport report = context.probe_engine();
  // Notes go out before the usability verdict, so the user sees them even when the next line
  // refuses the engine.
  for (const auto& unanswered : report.unanswered)
    progress(creation::Note{unanswered_program_warning(unanswered, report.engine)});
  if (!engine_is_usable(report)) return std::unexpected(CreateError{CreateError::Docker{describe_engine_state(report)}});

  std::error_code ec;
  // With an error code passed in, a failure comes back as a value instead of an exception, and a
  // folder that already exists is not an error.
  fs::create_directories(folder, ec);
  if (ec) return write_failure(ec);

  // Read for the checks and the device id only: the engine is registered later into the registry
  // as it stands then.
  auto read = load_registry(*context.environment, *context.random);
  if (!read) return std::unexpected(CreateError{CreateError::Folder{read.error().message()}});
  // A registry that was set aside does not stop creation; its warning is passed on and the checks
  // go on with the registry that was returned.
  if (read->set_aside) progress(creation::Note{read->set_aside->warning()});
  const RegistryFile registry = std::move(read->registry);
  const CreateTargetState target = check_create_target(registry, folder);
  if (!std::holds_alternative<CreateTargetState::Available>(target.value)) {
    return std::unexpected(CreateError{CreateError::Folder{describe_create_target(target)}});
  }

  // A hub of only spaces trims to nothing and counts as no hub, leaving this empty. A named hub is
  // resolved here, before the server is asked, so a failed lookup ends the command with nothing
  // granted.
  std::optional<std::string> hub_network;
  if (options.hub && !trimmed(*options.hub).empty()) {
    auto network = hub_network_for_engine(trimmed(*options.hub));
    if (!network) return std::unexpected(std::move(network.error()));
    hub_network = std::move(*network);
  }

  progress(creation::BuildingProfile{});
  records::AppAuthorizationRequest request;
  auto device_id = device_id_to_send(registry.device_id, *context.environment, *context.random);
  if (!device_id) return std::unexpected(CreateError{CreateError::Folder{device_id.error().message()}});
  request.manifest = engine_app_manifest(options.identifier, options.description, *device_id);
  // The key is requested only for a mesh engine, and the missing-key refusal further down applies
  // under the same condition.
  request.request_auth_key = options.mesh;

  // Asking for acceptance and waiting for it is the wait that Ctrl-C ends.
  std::optional<platform::CancelToken::WaitScope> interruptible;
  // Held in an optional so that the scope can be ended by hand after polling; the early return in
  // between ends it through the destructor.
  interruptible.emplace(cancel);
  auto grant = request_app_grant(options.server, request, cancel.stop_token(), context.coordination);
  if (!grant) return app_failure(std::move(grant.error()));
  // Must precede the polling, because the poll waits for an acceptance that the user can only give
  // with this address and code.
  progress(creation::AwaitingAcceptance{grant->verification_uri_complete, grant->user_code, grant->expires_in});

  const auto waiting = forward_as_creation_wait(progress);
  auto envelope = poll_app_token(*grant, waiting, cancel.stop_token(), context.coordination, *context.timer);
  // Ends the wait before the result is examined, so the file and registry writes below run outside
  // it. The cancel token is not consulted again in this function.
  interruptible.reset();
  if (!envelope) return app_failure(std::move(envelope.error()));
  // A refresh token that is absent or blank, such as two spaces, is refused before any file is
  // written, so the token built below carries a non-blank one.
  if (!envelope->refresh_token || trimmed(*envelope->refresh_token).empty()) {
    return app_failure(AppAuthorizationError{AppAuthorizationError::NoRefreshToken{grant_credential_flags(*envelope)}});
  }

  // The server lists the engine from here on: its login is on disk, and the engine in the registry,
  // before anything else can fail.
  const EngineChoice engine = context.engine();
  // Filled in two stages: everything but the mesh now, which is enough to render the login file,
  // and the mesh block once its key is known to be there.
  EngineComposeInputs inputs;
  inputs.server = options.server;
  inputs.project = compose_project_name(folder.string());
  inputs.socket = context.socket_path(engine);
  inputs.hub_network = std::move(hub_network);
  inputs.kind = engine.kind;
  const EngineToken token{envelope->client_id, envelope->client_secret, envelope->refresh_token};
  {
    EngineFiles login = render_engine_files(options.server, options.identifier, token, inputs);
    // The full set is rendered but only the login file is kept for this first write; the others
    // wait until the mesh key has been checked.
    std::erase_if(login, [](const auto& file) { return file.first != kEngineLoginFile; });
    if (auto written = write_engine_files(folder, login); !written) {
      CreateError failure{CreateError::Write{written.error()}};
      // This failure gets its own text, because the usual one says that the login is kept in the
      // folder.
      failure.listed =
          "The coordination server lists the engine now, but its login could not be kept, so only whoever accepted "
          "it can remove it there.";
      return std::unexpected(std::move(failure));
    }
  }
  const std::string folder_text = folder.string();
  // The result is only held here and looked at after the files are written, so a registry failure
  // does not keep the engine from getting its files.
  const auto registry_saved = update_registry(
      [&](RegistryFile& latest) {
        // With no file yet, the device id is the one this command sent the server.
        if (!registry_file_exists(*context.environment)) latest.device_id = *device_id;
        register_deployment(latest, DeploymentKind::PluginEngine, options.name, folder_text, trimmed(options.server),
                            trimmed(options.identifier), now_rfc3339(*context.clock), *context.random);
        return true;
      },
      *context.environment, *context.random);
  const std::string listed = fmt::format(
      "The coordination server lists the engine now, and its login is kept in {}: `zimbrel destroy {}` removes it "
      "from this machine, and whoever accepted it removes it at the server.",
      (folder / kEngineLoginFile).string(), folder_text);
  // For failures once the login is on disk: adds the text on how to remove the engine to the error
  // and wraps it for return. It refers to the string above, so it must not outlive this call.
  const auto listed_failure = [&listed](CreateError failure) {
    failure.listed = listed;
    return std::unexpected(std::move(failure));
  };

  const auto tokens = engine_grant_tokens(*envelope);
  // Reports whether the grant brought mesh tokens, even when no mesh was asked for. Their absence
  // is an error only with the mesh on.
  progress(creation::Accepted{tokens.has_value()});
  if (options.mesh) {
    if (!tokens) return listed_failure(CreateError{CreateError::EngineNoMeshKey{}});
    inputs.mesh = new_mesh_block(MeshOptions{slugify_label(options.identifier), tokens->first, tokens->second,
                                             engine_node_id(*envelope)});
  }
  // Rendered afresh because the inputs may now hold a mesh block. Without a mesh they are the same
  // as in the first rendering.
  const EngineFiles files = render_engine_files(options.server, options.identifier, token, inputs);

  // Each file is reported once it is on disk, so that no line says a file was written that was not.
  if (auto written = write_engine_files(folder, files); !written) {
    return listed_failure(CreateError{CreateError::Write{written.error()}});
  }
  for (const auto& [path, text] : files) progress(creation::Wrote{path});

  if (!registry_saved) {
    // Only a note, since the deployment is complete in its folder and can still be reached through
    // it.
    progress(creation::Note{fmt::format(
        "The engine could not be added to the list of deployments ({}): `zimbrel list` does not show it, and "
        "commands find it only by its folder.",
        registry_saved.error().message())});
  }

  if (options.start) {
    progress(creation::StartingStack{});
    const auto note = forward_as_creation_note(progress);
    const auto forward = [&note](StartEvent line) { note(std::move(line.text)); };
    // The reason for a failed start goes out as a note, and the returned error carries no text of
    // its own. The files and any registry entry stay in place.
    if (auto started = context.start(folder, forward); !started) {
      progress(creation::Note{started.error().message()});
      return std::unexpected(CreateError{CreateError::StartFailed{}});
    }
  }

  // Reached both after a successful start and when starting was turned off.
  progress(creation::Finished{folder_text});
  return EngineCreateOutcome{folder_text};
}

}  // namespace zimbrel::core
