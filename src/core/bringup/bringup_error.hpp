#pragma once

// What bringing a deployment up answers and sends.

#include <string>
#include <vector>

#include "core/engine/compose.hpp"
#include "core/progress.hpp"

namespace zimbrel::core {

// A bring-up event: kind 0 a line an engine command printed, kind 1 a message of bring-up itself.
using StartEvent = ProgressLine;
inline constexpr std::uint8_t kStartOutput = 0;
inline constexpr std::uint8_t kStartMessage = 1;

struct StartOutcome {
  std::vector<std::string> notices;  // each was also sent as a message
  std::string output;                // what the final `up` printed
  bool mesh_recreated = false;
};

struct StartError {
  enum class Kind { Refused, Compose };
  Kind kind = Kind::Refused;
  std::string text;

  static StartError refused(std::string text) { return {Kind::Refused, std::move(text)}; }
  static StartError compose(std::string text) { return {Kind::Compose, std::move(text)}; }
  const std::string& message() const { return text; }
  bool operator==(const StartError&) const = default;
};

// A compose runner's lines as Output events; `progress` must outlive the run.
inline ComposeProgress start_output_lines(ProgressCallback<StartEvent> progress) {
  return [progress](const ComposeOutputLine& line) {
    progress(StartEvent{line.text, line.notice ? kStartMessage : kStartOutput});
  };
}

}  // namespace zimbrel::core
