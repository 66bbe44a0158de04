#pragma once

// What the creation tests hand to creation and how they read its events back.

#include <string>
#include <type_traits>
#include <variant>

#include "core/engine/engine_report.hpp"
#include "core/progress.hpp"
#include "records/contract.hpp"

namespace zimbrel::testing {

// An engine with the CLI, compose and a daemon that answer.
inline core::EngineReport usable_engine() {
  core::EngineReport report;
  report.cli = report.compose = report.daemon = true;
  report.compose_version = "2.26.1";
  report.api_version = "1.45";
  return report;
}

// A service image's self-description that serves under `name`.
inline records::Description described_as(const std::string& name) {
  records::Description description;
  description.contract = 2;
  description.name = name;
  description.identifier = name;
  description.serve = {"serve"};
  return description;
}

// An event by name, with the detail that matters for it.
inline std::string event_name(const core::CreationEvent& event) {
  namespace creation = core::creation;
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, creation::CheckingEngine>) return "engine";
        else if constexpr (std::is_same_v<E, creation::BuildingProfile>) return "profile";
        else if constexpr (std::is_same_v<E, creation::AwaitingAcceptance>) return "awaiting " + e.user_code;
        else if constexpr (std::is_same_v<E, creation::Waiting>) return "waiting";
        else if constexpr (std::is_same_v<E, creation::Accepted>) return e.flag ? "accepted with key" : "accepted";
        else if constexpr (std::is_same_v<E, creation::Wrote>) return "wrote " + e.path;
        else if constexpr (std::is_same_v<E, creation::StartingStack>) return "starting";
        else if constexpr (std::is_same_v<E, creation::Note>) return "note " + e.text;
        else if constexpr (std::is_same_v<E, creation::Finished>) return "finished";
        else return "other";
      },
      event);
}

}  // namespace zimbrel::testing
