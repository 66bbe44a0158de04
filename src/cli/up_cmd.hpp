#pragma once

// `up`: brings a deployment's stack up, narrating each step and line of the engine.

#include <optional>
#include <string>

#include "cli/engine_cmds.hpp"

namespace zimbrel::cli {

HandlerResult run_up(const std::optional<std::string>& positional, const std::optional<std::string>& in);

}  // namespace zimbrel::cli
