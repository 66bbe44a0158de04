// The `compose` commands: show, validate, edit, reset and undo of a hub's compose file.
#include "cli/compose_cmd.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "cli/confirm.hpp"
#include "cli/handlers.hpp"
#include "cli/step_outcome.hpp"
#include "cli/target.hpp"
#include "cli/ui.hpp"
#include "core/generate/compose_file.hpp"
#include "core/engine/compose_validate.hpp"
#include "core/generate/driver.hpp"
#include "core/state/hub_mark.hpp"
#include "core/state/lock_file.hpp"
#include "core/state/profile.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/process_text.hpp"
#include "platform/unicode_space.hpp"

namespace zimbrel::cli {

namespace {

ErrorChain files_error(core::HubFilesError error) { return ErrorChain::from(std::move(error)); }

// The editing copy of a compose file: an owner-only file created anew inside a private folder of
// its own under the system's temporary folder, so no other user can read, swap or pre-create it.
class EditingCopy {
 public:
  static std::expected<EditingCopy, std::error_code> create(std::string_view text) {
    std::error_code error;
    const auto temp = std::filesystem::temp_directory_path(error);
    if (error) return std::unexpected(error);
    std::string pattern = (temp / "zimbrel-compose-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(platform::last_os_error());
    EditingCopy copy(pattern, std::filesystem::path(pattern) / fmt::format("zimbrel-compose-{}.yaml", ::getpid()));
    if (auto written = platform::write_file_atomic(copy.path_, text, platform::FileAccess::OwnerOnly); !written) {
      copy.remove();
      return std::unexpected(written.error());
    }
    return copy;
  }

  const std::filesystem::path& path() const { return path_; }

  // Removes the copy and its folder; a failure is ignored.
  void remove() const {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
    std::filesystem::remove(folder_, ignored);
  }

 private:
  EditingCopy(std::filesystem::path folder, std::filesystem::path path)
      : folder_(std::move(folder)), path_(std::move(path)) {}

  std::filesystem::path folder_;
  std::filesystem::path path_;
};

std::optional<std::string> valid_variable(const platform::Environment& env, std::string_view name) {
  auto value = env.get(name);
  if (value && platform::utf8_lossy(*value) == *value) return value;
  return std::nullopt;
}

void print_hint(std::string_view text) { print_line("  " + paint(kDim, text)); }

// The compose text the generator writes for the hub: rendered from the profile, with the builds
// the lock pins, so that going back to it never moves an image off its pinned build.
std::expected<std::string, ErrorChain> generated_compose_text(const std::filesystem::path& folder) {
  auto text = core::render_compose_from_profile(folder);
  if (!text) return std::unexpected(ErrorChain(core::compose_render_error_message(text.error())));
  auto profile = core::load_profile(folder);
  if (!profile) return std::unexpected(ErrorChain::from(std::move(profile.error())));
  core::GeneratedFiles files{{std::string(core::kComposeFileName), std::move(*text)}};
  core::apply_pins_to_generated_compose(files, profile->config, core::read_lock(folder).pins);
  if (const auto hub_id = core::read_hub_mark(folder)) core::mark_generated_compose(files, *hub_id);
  return std::move(files.begin()->second);
}

}  // namespace

std::string editor_command(const platform::Environment& env) {
  if (auto visual = valid_variable(env, "VISUAL")) return *visual;
  if (auto editor = valid_variable(env, "EDITOR")) return *editor;
  return "vi";
}

std::vector<std::string> editor_argv(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  while (!command.empty()) {
    if (const std::size_t space = platform::unicode_space_at(command)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
      command.remove_prefix(space);
    } else {
      // Any other byte, of a character or not UTF-8 at all, belongs to the word.
      word += command[0];
      command.remove_prefix(1);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  if (words.empty()) words.emplace_back("vi");
  return words;
}

CommandResult validate_compose_file(const std::filesystem::path& folder) {
  // The engine is handed only a file that reads as a compose text: a FIFO in its place would hold
  // the engine's run, a device would be read without end.
  if (auto text = core::read_compose_text(folder); !text) return std::unexpected(files_error(std::move(text.error())));
  if (auto checked = core::check_compose_file(folder); !checked) return std::unexpected(ErrorChain(checked.error()));
  print_ok_line("The engine accepts the compose file.");
  return {};
}

CommandResult run_compose_show(compose::ShowArgs args) {
  auto folder = resolve_hub_target(args.target.target, args.target.in_deployment);
  if (!folder) return std::unexpected(std::move(folder.error()));
  if (args.generated) {
    auto text = generated_compose_text(*folder);
    if (!text) return std::unexpected(std::move(text.error()));
    return write_stdout(*text);
  }
  if (args.previous) {
    auto backup = core::read_compose_backup(*folder);
    if (!backup) return std::unexpected(files_error(std::move(backup.error())));
    if (!*backup)
      return std::unexpected(ErrorChain("there is no previous version \xE2\x80\x94 nothing has been edited yet"));
    return write_stdout(**backup);
  }
  auto text = core::read_compose_text(*folder);
  if (!text) return std::unexpected(files_error(std::move(text.error())));
  return write_stdout(*text);
}

CommandResult run_compose_validate(Target target) {
  auto folder = resolve_hub_target(target.target, target.in_deployment);
  if (!folder) return std::unexpected(std::move(folder.error()));
  return validate_compose_file(*folder);
}

CommandResult run_compose_edit(Target target) {
  auto folder = resolve_hub_target(target.target, target.in_deployment);
  if (!folder) return std::unexpected(std::move(folder.error()));
  if (!is_interactive())
    return std::unexpected(ErrorChain("`compose edit` opens an editor, and this is not a terminal"));
  auto before = core::read_compose_text(*folder);
  if (!before) return std::unexpected(files_error(std::move(before.error())));

  auto copy = with_fixed_context(EditingCopy::create(*before), "writing a copy to edit");
  if (!copy) return std::unexpected(std::move(copy.error()));

  const std::string editor = editor_command(platform::system_environment());
  auto argv = editor_argv(editor);
  platform::Command command(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()));
  command.arg(copy->path().string());
  std::fflush(nullptr);
  auto status = with_opening_context(with_error_text(platform::run_attached(std::move(command))), editor);
  if (!status) return std::unexpected(std::move(status.error()));
  if (!status->success()) {
    copy->remove();
    return std::unexpected(
        ErrorChain(fmt::format("{} exited with {}; the compose file is unchanged", editor, status->text())));
  }

  auto edited = with_fixed_context(platform::read_file(copy->path()), "reading the edited copy");
  if (!edited) return std::unexpected(std::move(edited.error()));
  if (*edited == *before) {
    copy->remove();
    print_line("  No changes.");
    return {};
  }
  // The hub is held while the edit is written, not while the editor was open; a file that changed
  // meanwhile is another command's work, and the edit is not written over it.
  const auto not_installed = [&copy](std::string cause) {
    // The copy stays, so the edit can be mended and installed by hand.
    return std::unexpected(ErrorChain(
        fmt::format("the edited text was not installed; it is kept in {}", copy->path().string()), {std::move(cause)}));
  };
  {
    auto hub_hold = hold_hub_for(*folder, "zimbrel compose edit");
    if (!hub_hold) return not_installed(hub_hold.error().alternate_text());
    auto current = core::read_compose_text(*folder);
    if (!current) return not_installed(files_error(std::move(current.error())).alternate_text());
    if (*current != *before) return not_installed("the compose file was changed while the editor was open");
    if (auto written = core::write_compose_text(*folder, *edited); !written) {
      return not_installed(ErrorChain::from(std::move(written.error())).alternate_text());
    }
  }
  copy->remove();
  print_ok_line("Saved. The previous version is docker-compose.yaml.bak.");
  if (auto valid = validate_compose_file(*folder); !valid) {
    print_hint("`zimbrel compose undo` puts the previous version back.");
    return valid;
  }
  print_hint("`zimbrel up` applies it.");
  return {};
}

CommandResult run_compose_reset(ConfirmArgs args) {
  auto folder = resolve_hub_target(args.target.target, args.target.in_deployment);
  if (!folder) return std::unexpected(std::move(folder.error()));
  if (auto confirmed = confirm_or_refuse(args.yes,
                                         "Replace the compose file with the generated one? Hand edits are lost; the "
                                         "current file is kept as the previous version.");
      !confirmed)
    return confirmed;
  {
    auto hub_hold = hold_hub_for(*folder, "zimbrel compose reset");
    if (!hub_hold) return std::unexpected(std::move(hub_hold.error()));
    auto text = generated_compose_text(*folder);
    if (!text) return std::unexpected(std::move(text.error()));
    if (auto written = core::write_compose_text(*folder, *text); !written)
      return std::unexpected(files_error(std::move(written.error())));
  }
  print_ok_line("The compose file is what the generator writes again.");
  return validate_compose_file(*folder);
}

CommandResult run_compose_undo(ConfirmArgs args) {
  auto folder = resolve_hub_target(args.target.target, args.target.in_deployment);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto previous = core::read_compose_backup(*folder);
  if (!previous) return std::unexpected(files_error(std::move(previous.error())));
  if (!*previous) return std::unexpected(ErrorChain("there is no previous version to put back"));
  if (auto confirmed =
          confirm_or_refuse(args.yes, "Put the previous version back? The current file becomes the previous one.");
      !confirmed)
    return confirmed;
  {
    // The versions as they are once the hub is held: another command may have written meanwhile.
    auto hub_hold = hold_hub_for(*folder, "zimbrel compose undo");
    if (!hub_hold) return std::unexpected(std::move(hub_hold.error()));
    previous = core::read_compose_backup(*folder);
    if (!previous) return std::unexpected(files_error(std::move(previous.error())));
    if (!*previous) return std::unexpected(ErrorChain("there is no previous version to put back"));
    if (auto written = core::write_compose_text(*folder, **previous); !written)
      return std::unexpected(files_error(std::move(written.error())));
  }
  print_ok_line("The previous version is the compose file again.");
  return validate_compose_file(*folder);
}

}  // namespace zimbrel::cli
