#pragma once

// Creating a hub: from filled-in options to a written, registered and (unless told not to)
// running deployment, and the preview of the files a new hub would get.

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bringup/bringup_error.hpp"
#include "core/bringup/hub_objects.hpp"
#include "core/connect/authorize.hpp"
#include "core/connect/authorize_error.hpp"
#include "core/create/create_error.hpp"
#include "core/create/create_options.hpp"
#include "core/engine/engine_report.hpp"
#include "core/generate/shared.hpp"
#include "core/progress.hpp"
#include "platform/cancel_token.hpp"
#include "platform/clock.hpp"
#include "platform/environment.hpp"
#include "platform/random.hpp"
#include "platform/runtime.hpp"
#include "records/contract.hpp"
#include "records/hub_config.hpp"
#include "records/hub_credentials.hpp"
#include "records/hub_envelope.hpp"
#include "records/manifest_json.hpp"

namespace zimbrel::core {

struct CreateOutcome {
  std::string folder;
  records::HubConfig config;
  std::optional<records::HubCredentials> credentials;  // when a coordination server accepted the hub
};

// What a coordination server's acceptance hands back.
struct HubAcceptance {
  records::HubEnvelope envelope;
  std::optional<std::string> issuer;
};

// Posts the authorization request to the server, sends AwaitingAcceptance with the code to show,
// and polls until the hub is accepted, refused, expired or the token is cancelled.
using HubAuthorizer = std::function<std::expected<HubAcceptance, HubAuthorizationError>(
    std::string_view server, const records::HubAuthorizationRequest& request, ProgressCallback<CreationEvent> progress,
    const platform::CancelToken& cancel)>;

// The device flow at the coordination server: the grant requested, AwaitingAcceptance sent with
// the code to show, then the token endpoint polled (a Waiting event after each pending answer)
// until the hub is accepted, refused, expired or the token is cancelled (Ctrl-C).
HubAuthorizer default_hub_authorizer(CoordinationOptions options = {}, const PollTimer& timer = system_poll_timer());

// (host, image) pairs to describe; one answer per pair, in order. Known descriptions are by image.
using ImageDescriber = std::function<std::vector<std::optional<records::Description>>(
    std::span<const std::pair<std::string, std::string>> images,
    const std::map<std::string, records::Description>& known)>;

// Starts describing the images of the named services together, through `describe`; the answer
// holds one result per name, in order, nothing for a service that names no image.
platform::Task<std::vector<std::optional<records::Description>>> start_image_descriptions(
    std::span<const records::ServiceName> names, const records::HubConfig& config, const ImageDescriber& describe);

// Asks the images of `pairs` what they are and puts each answer into `contracts` under its host.
void describe_into(const ImageDescriber& describe, std::span<const std::pair<std::string, std::string>> pairs,
                   const std::map<std::string, records::Description>& known, DescribedServices& contracts);

// The refusal for services whose images did not describe themselves, ended by `outcome`
// ("Nothing was written.").
std::string undescribed_services_text(std::span<const std::string> names, std::string_view outcome);

using StackStarter = std::function<std::expected<StartOutcome, StartError>(const std::filesystem::path& folder,
                                                                           ProgressCallback<StartEvent> progress)>;

// The engine objects of another project under a project name, as foreign_project_objects answers.
using ProjectHolders = std::function<std::expected<std::vector<EngineObject>, std::string>(
    std::string_view project, const std::optional<std::string>& hub_id, std::string_view folder_text)>;

// The parts of the outside world creation talks to; the defaults are this machine's.
struct CreationContext {
  std::function<EngineReport()> probe_engine;
  ImageDescriber describe;
  HubAuthorizer authorize;
  StackStarter start;
  const platform::Environment* environment = nullptr;  // where the registry lives
  const platform::Clock* clock = nullptr;
  platform::RandomSource* random = nullptr;
  // The engine objects of another project under a project name (foreign_project_objects); when
  // empty, the engine is not asked.
  ProjectHolders project_holders;
};

CreationContext default_creation_context();

// Why the folder cannot hold a new hub's project: a path that is not UTF-8, a name that makes no
// compose project name, or a project name under which the engine holds another project's
// containers, volumes or networks (named, with the other project's folder). Nothing when it can.
std::optional<std::string> check_hub_project(const std::filesystem::path& folder, const ProjectHolders& holders);

std::expected<CreateOutcome, CreateError> create_hub(const CreateOptions& options,
                                                     ProgressCallback<CreationEvent> progress,
                                                     const platform::CancelToken& cancel,
                                                     const CreationContext& context = default_creation_context());

// The files a new hub would get, as (path, text) in path order: no checks, no engine, no images, no
// server, nothing written.
std::vector<std::pair<std::string, std::string>> preview_hub_files(const CreateOptions& options);

}  // namespace zimbrel::core
