#include "cli/program.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>
#include <algorithm>

#include <fmt/format.h>

#include "cli/signals.hpp"
#include "cli/ui.hpp"
#include "core/create/create_error.hpp"
#include "core/engine/engine_failures.hpp"
#include "platform/process_text.hpp"
#include "platform/runtime.hpp"
#include "platform/thread.hpp"

namespace zimbrel::cli {
namespace {

// Exit codes by the position of the creation error's variant.
constexpr std::array<int, 11> kCreateExitCodes{3, 2, 2, 4, 4, 4, 4, 1, 1, 1, 1};
static_assert(kCreateExitCodes.size() == std::variant_size_v<core::CreateError::Value>);

void write_stderr(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

}  // namespace

int main_entry(int argc, char** argv) {
  auto parsed = parse_command_line(argc, argv);
  if (auto* code = std::get_if<int>(&parsed)) return *code;
  watch_terminating_signals();
  return run_on_worker_thread(std::move(std::get<Command>(parsed)));
}

namespace {

// The worker thread's body: the command inside a fresh runtime, released when it is done.
int run_on_runtime(Command& command) {
  platform::Runtime runtime;
  platform::Runtime::Enter enter(runtime);
  return run_and_report(command);
}

}  // namespace

int run_on_worker_thread(Command command) {
  int code = 1;
  auto worker = platform::NamedThread::start("zimbrel", platform::kWorkerStackSize, [&] {
    try {
      code = run_on_runtime(command);
    } catch (const std::exception& fault) {
      write_stderr(fmt::format("thread 'zimbrel' ended in a fault: {}\n", fault.what()));
      code = 1;
    } catch (...) {
      write_stderr("thread 'zimbrel' ended in a fault\n");
      code = 1;
    }
  });
  if (!worker) {
    write_stderr(fmt::format("the main thread: {}\n", worker.error().message()));
    return 1;
  }
  worker->join();
  hold_while_stopping();
  return code;
}

int run_and_report(Command& command) {
  auto result = command();
  // Whatever the command wrote on standard output and did not check, it has to have arrived.
  if (result && std::fflush(stdout) != 0) result = std::unexpected(stdout_write_failure(errno));
  if (result && std::ferror(stdout)) result = std::unexpected(stdout_write_failure(0));
  if (result) return 0;
  // A command cut short by a signal says so once, when its children are stopped.
  hold_while_stopping();
  write_stderr(error_line(result.error()) + "\n");
  return exit_code_for(result.error());
}

namespace {

// The lines of one message of a chain that hold something, as they may be printed.
std::vector<std::string> message_lines(std::string_view message) {
  std::vector<std::string> lines;
  const std::string text = platform::printable_text(message, platform::LineBreaks::kept);
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    std::string line = text.substr(start, end - start);
    if (!platform::trim_ascii(line).empty()) lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

}  // namespace

std::string error_line(const ErrorChain& error) {
  // Causes often quote what a file, a container or a server said, over several lines. A message
  // whose first line ends in ":" to introduce such lines gives the error line that first line and
  // the last line it quotes; the lines before that are shown dim before the error line.
  std::vector<std::string> messages{error.top()};
  messages.insert(messages.end(), error.causes().begin(), error.causes().end());
  std::string quoted;
  std::string line;
  for (const std::string& message : messages) {
    std::vector<std::string> lines = message_lines(message);
    if (lines.empty()) continue;
    std::string head = std::move(lines.front());
    lines.erase(lines.begin());
    if (lines.empty() || !head.ends_with(':')) {
      // A message of the program's own, whatever its lines.
      if (!line.empty()) line += ": ";
      line += platform::printable_text(message, platform::LineBreaks::kept);
      continue;
    }
    head.pop_back();
    head += ": " + std::string(platform::trim_ascii(lines.back()));
    lines.pop_back();
    for (const std::string& said : lines) quoted += "  " + paint(kDim, "  " + said) + "\n";
    if (!line.empty()) line += ": ";
    line += head;
  }
  // A failure of the engine that says little by itself gets what it means, once, as its last cause.
  for (const std::string& message : messages) {
    const auto cause = core::engine_failure_cause(message);
    if (!cause) continue;
    if (line.find(*cause) == std::string::npos) line += ": " + *cause;
    break;
  }
  return terminal_text(quoted + "  " + paint(kRed, "\u2717") + " " + line, platform::LineBreaks::kept);
}

int exit_code_for(const ErrorChain& error) {
  if (const auto* creation = error.root<core::CreateError>()) return kCreateExitCodes.at(creation->position());
  return 1;
}

ErrorChain error_from_message(std::string message) { return ErrorChain(std::move(message)); }

ErrorChain error_from_profile_error(core::ProfileError error) { return ErrorChain::from(std::move(error)); }

}  // namespace zimbrel::cli
