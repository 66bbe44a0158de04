#pragma once

// Creating a plugin engine: the engine checked, the folder prepared, the app let in by the
// coordination server through the device authorization grant, the engine's files written, the
// engine registered and (unless told not to) started.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/bringup/bringup_error.hpp"
#include "core/connect/grant_wait.hpp"
#include "core/connect/wellknown.hpp"
#include "core/create/create_error.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/engine_report.hpp"
#include "core/progress.hpp"
#include "platform/cancel_token.hpp"
#include "platform/clock.hpp"
#include "platform/environment.hpp"
#include "platform/random.hpp"

namespace zimbrel::core {

struct EngineCreateOptions {
  std::filesystem::path folder;
  std::string name;        // the registry's name for it
  std::string server;      // the coordination server as the user gave it
  std::string identifier;  // its instance id at the server, its registry identifier, its mesh host name
  std::optional<std::string> description;
  std::optional<std::string> hub;  // a hub folder whose network the engine joins
  bool start = true;
  bool mesh = false;  // joins the organisation's mesh and asks for a key
};

struct EngineCreateOutcome {
  std::string folder;
};

// The parts of the outside world engine creation talks to; the defaults are this machine's.
struct EngineCreationContext {
  std::function<EngineReport()> probe_engine;
  std::function<EngineChoice()> engine;
  std::function<std::optional<std::string>(const EngineChoice&)> socket_path;
  std::function<std::expected<StartOutcome, StartError>(const std::filesystem::path&, ProgressCallback<StartEvent>)>
      start;
  const platform::Environment* environment = nullptr;  // where the registry lives
  const platform::Clock* clock = nullptr;
  platform::RandomSource* random = nullptr;
  CoordinationOptions coordination;
  const PollTimer* timer = nullptr;
};

EngineCreationContext default_engine_creation_context();

std::expected<EngineCreateOutcome, CreateError> create_plugin_engine(
    const EngineCreateOptions& options, const platform::CancelToken& cancel, ProgressCallback<CreationEvent> progress,
    const EngineCreationContext& context = default_engine_creation_context());

}  // namespace zimbrel::core
