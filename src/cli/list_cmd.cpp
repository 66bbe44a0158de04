#include "cli/list_cmd.hpp"

#include <cstdio>

#include "cli/handlers.hpp"
#include "cli/ui.hpp"
#include "core/state/registry.hpp"
#include "platform/terminal.hpp"

namespace zimbrel::cli {

namespace {

constexpr std::string_view kNoDeployments = "\n  No deployments yet. Create one with `zimbrel hub create`.\n\n";

// Output gathered in one buffer and written out whenever a chunk of it is full, so that a long
// listing never stands whole in memory.
class ChunkedOutput {
 public:
  static constexpr std::size_t chunk = 16 * 1024;

  explicit ChunkedOutput(std::FILE* stream) : stream_(stream) { text_.reserve(chunk + 2048); }
  std::string& text() noexcept { return text_; }
  void write_if_full() {
    if (text_.size() >= chunk) write();
  }
  void write() {
    std::fwrite(text_.data(), 1, text_.size(), stream_);
    text_.clear();
  }
  void finish() {
    write();
    std::fflush(stream_);
  }

 private:
  std::FILE* stream_;
  std::string text_;
};

}  // namespace

void append_deployment_entry(std::string& out, const records::DeploymentRecord& r, const Painter& paint) {
  out += "  " + paint(kBold, r.name) + "\n";
  out += "    " + paint(kDim, r.path) + "\n";
  if (r.coord_server) {
    const std::string who = r.identifier ? *r.identifier : std::string("\xE2\x80\x94");
    out += "    " + paint(kDim, who + " at " + *r.coord_server) + "\n";
  }
}

CommandResult run_list(bool json) {
  const core::RegistryRecords registry = core::open_registry_records();
  if (json) {
    ChunkedOutput out(stdout);
    records::DeploymentListText list(out.text());
    auto add = [&](records::DeploymentRecord& record) {
      list.add(record);
      out.write_if_full();
    };
    registry.for_each(records::DeploymentTaker(add));
    list.finish();
    out.text().push_back('\n');
    out.finish();
    return {};
  }
  ChunkedOutput out(stderr);
  if (registry.size() == 0) {
    out.text() = kNoDeployments;
    out.finish();
    return {};
  }
  // Asked once: the answer holds for every line.
  const bool terminal = platform::stderr_is_terminal();
  const Painter painter = [terminal](std::string_view code, std::string_view text) {
    return terminal ? painted(code, text) : std::string(text);
  };
  out.text() = "\n";
  auto add = [&](records::DeploymentRecord& record) {
    append_deployment_entry(out.text(), record, painter);
    out.write_if_full();
  };
  registry.for_each(records::DeploymentTaker(add));
  out.text() += "\n";
  out.finish();
  return {};
}

}  // namespace zimbrel::cli
