#include "cli/list_cmd.hpp"

#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>
#include <vector>

#include "cli/handlers.hpp"
#include "cli/ui.hpp"
#include "core/state/hub_record.hpp"
#include "core/state/registry.hpp"
#include "core/state/row_conflict.hpp"
#include "platform/process_text.hpp"
#include "platform/terminal.hpp"

namespace zimbrel::cli {

namespace {

constexpr std::string_view kNoDeployments = "\n  No deployments yet. Create one with `zimbrel hub create`.\n\n";

// Output gathered in one buffer and written out whenever a chunk of it is full, so that a long
// listing never stands whole in memory. The first write that fails is kept, with its error number.
class ChunkedOutput {
 public:
  static constexpr std::size_t chunk = 16 * 1024;

  // Narration reaches the terminal as the printers write it; a document goes out as it is.
  enum class Kind { document, narration };

  ChunkedOutput(std::FILE* stream, Kind kind) : stream_(stream), kind_(kind) { text_.reserve(chunk + 2048); }
  std::string& text() noexcept { return text_; }
  void write_if_full() {
    if (text_.size() >= chunk) write();
  }
  void write() {
    if (kind_ == Kind::narration) text_ = terminal_text(text_, platform::LineBreaks::kept);
    if (!failed_ && std::fwrite(text_.data(), 1, text_.size(), stream_) != text_.size()) fail();
    text_.clear();
  }
  // Whether everything reached the stream; the error number of the first failure when not.
  std::optional<int> finish() {
    write();
    if (!failed_ && std::fflush(stream_) != 0) fail();
    return failed_ ? std::optional<int>(error_) : std::nullopt;
  }

 private:
  void fail() {
    failed_ = true;
    error_ = errno;
  }
  std::FILE* stream_;
  Kind kind_;
  std::string text_;
  bool failed_ = false;
  int error_ = 0;
};

// A hub whose folder was renamed within its parent since its row was written (two hubs that
// swapped names) is shown where its folder is: its path may hold another hub now.
void shown_where_it_is(records::DeploymentRecord& row) {
  if (!row.hub_id || !row.device || !row.inode) return;
  if (const auto identity = core::folder_identity(row.path); identity && identity->device == *row.device &&
                                                              identity->inode == *row.inode)
    return;
  if (auto found = core::registered_hub_folder(row)) row.path = std::move(*found);
}

// The hub rows that disagree with themselves, each judged beside the other rows of its hub id.
class ConflictJudge {
 public:
  ConflictJudge() {
    for (auto& row : core::read_registry_records())
      if (row.hub_id) by_id_[*row.hub_id].push_back(std::move(row));
  }
  std::optional<std::string> operator()(const records::DeploymentRecord& row) const {
    if (!row.hub_id) return std::nullopt;
    const auto group = by_id_.find(*row.hub_id);
    if (group == by_id_.end()) return core::hub_row_conflict({}, row);
    return core::hub_row_conflict(group->second, row);
  }

 private:
  std::map<std::string, std::vector<records::DeploymentRecord>> by_id_;
};

}  // namespace

void append_deployment_entry(std::string& out, const records::DeploymentRecord& r, const Painter& paint) {
  // The registry is a file: none of its texts drives the terminal.
  using platform::printable_text;
  out += "  " + paint(kBold, printable_text(r.name)) + "\n";
  out += "    " + paint(kDim, printable_text(r.path)) + "\n";
  if (r.coord_server) {
    const std::string who = r.identifier ? *r.identifier : std::string("\xE2\x80\x94");
    out += "    " + paint(kDim, printable_text(who + " at " + *r.coord_server)) + "\n";
  }
}

CommandResult run_list(bool json) {
  const auto opened = core::open_registry_records();
  if (!opened) return std::unexpected(ErrorChain::from(opened.error()));
  const core::RegistryRecords& registry = *opened;
  if (registry.set_aside()) print_warn_line(registry.set_aside()->warning());
  if (json) {
    ChunkedOutput out(stdout, ChunkedOutput::Kind::document);
    records::DeploymentListText list(out.text());
    const ConflictJudge conflict;
    auto add = [&](records::DeploymentRecord& record) {
      // The document keeps its form: a row in conflict is said beside it.
      if (const auto why = conflict(record)) print_warn_line("In conflict: " + *why);
      shown_where_it_is(record);
      list.add(record);
      out.write_if_full();
    };
    registry.for_each(records::DeploymentTaker(add));
    list.finish();
    out.text().push_back('\n');
    if (const auto error = out.finish()) return std::unexpected(stdout_write_failure(*error));
    return {};
  }
  ChunkedOutput out(stderr, ChunkedOutput::Kind::narration);
  if (registry.size() == 0) {
    out.text() = kNoDeployments;
    out.finish();
    return {};
  }
  // Asked once: the answer holds for every line.
  const bool terminal = stderr_gets_colour();
  const Painter painter = [terminal](std::string_view code, std::string_view text) {
    return terminal ? painted(code, text) : std::string(text);
  };
  out.text().push_back('\n');
  const ConflictJudge conflict;
  auto add = [&](records::DeploymentRecord& record) {
    const auto why = conflict(record);
    // A row in conflict is shown as it stands, not where its hub may have gone.
    if (!why) shown_where_it_is(record);
    append_deployment_entry(out.text(), record, painter);
    if (why) out.text() += "    " + painter(kYellow, platform::printable_text("in conflict: " + *why)) + "\n";
    out.write_if_full();
  };
  registry.for_each(records::DeploymentTaker(add));
  out.text() += "\n";
  out.finish();
  return {};
}

}  // namespace zimbrel::cli
