/*
 * Turns the facts about one service into the Markdown and percent-encoded text of an issue report.
 * The environment table is ordinary text that both report_body and new_issue_url take as an
 * argument, so it has to be built before either. No state is kept between calls and no file is
 * read. report_body inserts the log exactly as it gets it, so masking has to happen before that
 * call.
 */
#include "core/report/issue_report.hpp"

#include <fmt/format.h>

#include "platform/unicode_space.hpp"

namespace zimbrel::core {

namespace {

std::string row(std::string_view label, std::string_view value) {
  return fmt::format("| {} | `{}` |\n", label, value);
}

std::string_view platform_family() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "macos";
#elif defined(__linux__)
  return "linux";
#else
  return "unix";
#endif
}

std::string engine_text(const EngineReport& engine) {
  // Without an engine there is no name to look up, so the version is left out as well.
  if (!engine.engine) return "not found";
  std::string text(engine_display_name(*engine.engine));
  if (engine.cli_version) text += " " + *engine.cli_version;
  return text;
}

}  // namespace

std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // The cast keeps bytes from 0x80 up in the range 128 to 255 where char is signed, which the
    // two-digit hexadecimal format needs. "é" in UTF-8 becomes %C3%A9, one escape for each byte.
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                            (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved)
      out += c;
    else
      out += fmt::format("%{:02X}", byte);
  }
  return out;
}

std::string report_environment_table(std::string_view version, std::string_view service,
                                     const std::optional<std::string>& image,
                                     const std::optional<std::string>& container_state, const EngineReport& engine) {
  // Markdown tables need a header row above the separator, so an empty one is written.
  std::string table = "| | |\n|---|---|\n";
  table += row("zimbrel", version);
  table += row("platform", platform_family());
  table += row("engine", engine_text(engine));
  table += row("compose", engine.compose_version.value_or("unknown"));
  table += row("service", service);
  table += row("image", image.value_or("unknown"));
  table += row("container", container_state.value_or("not running"));
  return table;
}

std::string report_body(std::string_view environment, std::string_view masked_log,
                        const std::optional<std::string>& log_error, std::string_view service) {
  std::string log;
  // An error is tested first, so a masked_log passed along with it is ignored.
  if (log_error) {
    log = fmt::format("The log could not be read: `{}`\n", *log_error);
  } else if (platform::trim_unicode(masked_log).empty()) {
    log = "This service has written nothing.\n";
  } else {
    // The blank lines around the fence let Markdown be rendered inside the HTML element.
    log = fmt::format(
        "<details>\n<summary>docker compose logs {} (last {} lines, secrets removed)</summary>\n\n```\n{}\n```\n\n</details>\n",
        service, kReportLogLines, masked_log);
  }
  return fmt::format(
      "### What happened\n\n_Replace this with what you were doing and what you expected._\n\n### Environment\n\n{}\n"
      "### Logs\n\n{}\n<sub>Filed from Zimbrel. The log was scanned against this deployment's own configuration and "
      "every value it recognised was replaced with `[redacted: \u2026]`.</sub>\n",
      environment, log);
}

std::string new_issue_url(std::string_view repository, std::string_view title, std::string_view environment) {
  // The body is composed first and encoded as a whole, so a line break becomes %0A and an "&" in a
  // value becomes %26 instead of starting another query parameter.
  const std::string body = fmt::format(
      "### What happened\n\n\n\n### Environment\n\n{}\n### Logs\n\n_Paste here the Logs section of the report "
      "that `zimbrel report` printed on its standard output: the log with its secrets replaced._\n",
      environment);
  return fmt::format("{}/issues/new?title={}&body={}", repository, percent_encode(title), percent_encode(body));
}

}  // namespace zimbrel::core
