// The handlers that are not built yet. Each fails, naming its command; none reports success.
#include <fmt/format.h>

#include "cli/handlers.hpp"

namespace zimbrel::cli {

ErrorChain not_built(std::string_view command_words) {
  return ErrorChain(fmt::format("`{}` is not built yet", command_words));
}

namespace {
CommandResult fail(std::string_view words) { return std::unexpected(not_built(words)); }
}  // namespace

CommandResult run_hub_report(HubReportArgs) { return fail("hub-report"); }

}  // namespace zimbrel::cli
