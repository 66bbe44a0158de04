/*
 * Puts a folder on the user's PATH by editing one marked line in the startup files of the shells
 * the user seems to have. run_self_install settles the folder, startup_files picks the files, and
 * each file's text goes through add_folder_to_profile, which reads the marked line back into plain
 * folders, adds the new one and writes the line anew. Reading and writing that line must stay
 * exact opposites, or a second install could not read what the first one wrote. Files are changed
 * one after the other, and a failure leaves the earlier ones changed.
 */
#include "cli/self_install.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "cli/ui.hpp"
#include "cli/step_outcome.hpp"
#include "platform/files.hpp"

namespace zimbrel::cli {

namespace {

// The shell expands "$PATH" when it reads the file, so the folders added come after the ones
// already there and do not take precedence over them.
constexpr std::string_view kPathPrefix = "PATH=\"$PATH\"";
constexpr std::string_view kExportSuffix = "; export PATH";

// Where the line starting at `start` ends, before its line end.
std::size_t line_end(std::string_view text, std::size_t start) {
  auto end = text.find('\n', start);
  // The last line may lack a line end; it then runs to the end of the text.
  return end == std::string_view::npos ? text.size() : end;
}

std::string_view without_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The marker at the end alone decides. A line with the marker but a changed front still counts as
// managed, and read_entries then refuses it.
bool is_managed_line(std::string_view line) { return without_cr(line).ends_with(kManagedPathMarker); }

// The words after the prefix: each ":" then a single-quoted word, where "\'" stands for a quote.
std::expected<std::vector<std::string>, std::string> read_entries(std::string_view line) {
  auto unreadable = [] { return std::unexpected(std::string("its zimbrel line was changed by hand")); };
  // The caller has checked is_managed_line, which makes it valid to cut off the marker's length
  // here.
  line = without_cr(line);
  line.remove_suffix(kManagedPathMarker.size());
  while (line.ends_with(' ')) line.remove_suffix(1);
  // Both ends are checked before either is cut. They cannot overlap, since the prefix ends in a
  // double quote and the suffix holds none.
  if (!line.starts_with(kPathPrefix) || !line.ends_with(kExportSuffix)) return unreadable();
  line.remove_prefix(kPathPrefix.size());
  line.remove_suffix(kExportSuffix.size());
  std::vector<std::string> entries;
  std::size_t i = 0;
  // Each round reads one ":" and the pieces up to the next ":" outside quotes. For :'/a'\''b' the
  // pieces are /a, a quote and b, which join to /a'b.
  while (i < line.size()) {
    if (line[i] != ':') return unreadable();
    ++i;
    std::string word;
    bool any = false;
    while (i < line.size() && line[i] != ':') {
      if (line.substr(i).starts_with("\\'")) {
        word += '\'';
        i += 2;
      } else if (line[i] == '\'') {
        // In sh nothing is special between single quotes, so the piece ends at the very next
        // quote.
        auto close = line.find('\'', i + 1);
        if (close == std::string_view::npos) return unreadable();
        word.append(line.substr(i + 1, close - i - 1));
        i = close + 1;
      } else {
        // Bare or double-quoted text was not written by managed_line. Refusing it keeps a line
        // edited by hand from being rewritten with a guess.
        return unreadable();
      }
      any = true;
    }
    if (!any) return unreadable();
    entries.push_back(std::move(word));
  }
  return entries;
}

// Expects words that sh_quote_path_entry has already quoted, and leaves out the line end, which
// callers add or keep.
std::string managed_line(const std::vector<std::string>& quoted) {
  std::string line(kPathPrefix);
  for (const auto& word : quoted) line += ":" + word;
  return fmt::format("{}{} {}", line, kExportSuffix, kManagedPathMarker);
}

}  // namespace

std::optional<std::string> sh_quote_path_entry(std::string_view folder) {
  // The length 4 is needed because the set holds a NUL, at which a plain literal would end. A ":"
  // cannot be part of a folder here, since PATH has no way to escape its own separator.
  if (folder.empty() || folder.find_first_of(std::string_view(":\n\r\0", 4)) != std::string_view::npos) {
    return std::nullopt;
  }
  std::string word = "'";
  for (char c : folder) {
    if (c == '\'') {
      // A single-quoted word cannot hold a quote, so the word is closed, an escaped quote is added
      // and the word is opened again: it's becomes 'it'\''s'.
      word += "'\\''";
    } else {
      word += c;
    }
  }
  word += '\'';
  return word;
}

// The first managed line decides and the search ends there, either with the text unchanged or with
// that line replaced.
std::expected<ProfileEdit, std::string> add_folder_to_profile(std::string_view profile, std::string_view folder) {
  auto quoted = sh_quote_path_entry(folder);
  if (!quoted) return std::unexpected(std::string("the folder holds a character that cannot be on a PATH"));
  for (std::size_t start = 0; start < profile.size();) {
    auto end = line_end(profile, start);
    auto line = profile.substr(start, end - start);
    if (is_managed_line(line)) {
      auto entries = read_entries(line);
      if (!entries) return std::unexpected(std::move(entries.error()));
      for (const auto& entry : *entries) {
        // Compared as exact text, so "/opt/x" and "/opt/x/" count as two folders.
        if (entry == folder) return ProfileEdit{PathChange::already_present, std::string(profile)};
      }
      std::vector<std::string> words;
      for (const auto& entry : *entries) words.push_back(*sh_quote_path_entry(entry));
      words.push_back(*quoted);
      // Only the managed line is built anew. What follows is copied from the line's end, so its
      // "\n" comes along, while a "\r" before it has to be put back by hand.
      std::string text(profile.substr(0, start));
      text += managed_line(words);
      if (line.ends_with('\r')) text += '\r';
      text.append(profile.substr(end));
      return ProfileEdit{PathChange::added, std::move(text)};
    }
    start = end + 1;
  }
  std::string text(profile);
  // Without this, a last line that lacks its line end would run together with the managed line.
  if (!text.empty() && !text.ends_with('\n')) text += '\n';
  text += managed_line({*quoted});
  text += '\n';
  return ProfileEdit{PathChange::added, std::move(text)};
}

namespace {

constexpr std::string_view kNextLogin = "from the next login";
constexpr std::string_view kNewShells = "in every shell started from now on";

// The managed line of one startup file holds the folder afterwards.
std::expected<PathChange, std::string> add_folder_to_file(std::filesystem::path file, const std::filesystem::path& folder) {
  // A linked file is edited where it lives, so that the link stays.
  std::error_code ec;
  if (std::filesystem::is_symlink(file, ec)) {
    auto target = std::filesystem::canonical(file, ec);
    // A link whose target does not exist ends here with an error, since canonical needs the whole
    // path to exist.
    if (ec) return std::unexpected(ec.message());
    file = target;
  }
  std::string old_text;
  std::optional<std::filesystem::perms> mode;
  auto status = std::filesystem::status(file, ec);
  // A file that does not exist starts as empty text with no mode to give back, so it is created
  // with the managed line alone.
  if (!ec && std::filesystem::exists(status)) {
    auto read = platform::read_file(file);
    if (!read) return std::unexpected(read.error().message());
    old_text = std::move(*read);
    mode = status.permissions();
  }
  auto edit = add_folder_to_profile(old_text, folder.string());
  if (!edit) return std::unexpected(std::move(edit.error()));
  if (edit->change == PathChange::already_present) return PathChange::already_present;
  auto written = platform::write_file_atomic(file, edit->text);
  if (!written) return std::unexpected(written.error().message());
  // Set after the write, which may leave the file with another mode. The line is in place by then,
  // so the outcome is `added` either way.
  if (mode) std::filesystem::permissions(file, *mode, ec);
  return PathChange::added;
}

}  // namespace

std::vector<StartupFile> startup_files(const std::filesystem::path& home, const platform::Environment& env) {
  const auto has = [&home](std::string_view name) {
    std::error_code ec;
    // Looks at the entry itself without following it, so a link with a missing target still counts
    // as a startup file the user has.
    return std::filesystem::exists(std::filesystem::symlink_status(home / name, ec));
  };
  // Only the last part counts: "/usr/bin/zsh" gives "zsh". An unset SHELL gives an empty name,
  // which matches neither shell.
  const std::string shell = std::filesystem::path(env.get("SHELL").value_or("")).filename().string();
  // .profile is left out as a sign of bash, because other login shells read it too.
  const bool bash = shell == "bash" || has(".bashrc") || has(".bash_profile") || has(".bash_login");
  const bool zsh = shell == "zsh" || has(".zshenv") || has(".zprofile") || has(".zshrc") || has(".zlogin");

  std::vector<StartupFile> files;
  if (bash) {
    if (has(".bash_profile")) {
      files.push_back({".bash_profile", "bash login shells", kNextLogin});
    } else if (has(".bash_login")) {
      files.push_back({".bash_login", "bash login shells", kNextLogin});
    } else {
      // Creating a .bash_profile here would make bash login shells stop reading an existing
      // .profile, as bash reads only the first of the three it finds.
      files.push_back({".profile", "bash and other login shells", kNextLogin});
    }
    files.push_back({".bashrc", "other bash shells", kNewShells});
  }
  if (zsh) files.push_back({".zshenv", "every zsh", kNewShells});
  const bool profile_listed = std::ranges::any_of(files, [](const StartupFile& file) { return file.name == ".profile"; });
  // Keeps .profile from being listed twice. With .bash_profile and .profile present the list is
  // .bash_profile, .bashrc, .profile; with no known shell and no files it is .profile alone, so
  // the list is never empty.
  if (!profile_listed && (has(".profile") || files.empty())) files.push_back({".profile", "login shells", kNextLogin});
  return files;
}

std::expected<std::vector<StartupFileChange>, std::string> add_folder_to_user_path(const std::filesystem::path& folder,
                                                                                   const platform::Environment& env) {
  auto home = platform::home_folder(env);
  if (!home) return std::unexpected(std::string("no home folder is known"));
  std::vector<StartupFileChange> changes;
  for (auto& file : startup_files(*home, env)) {
    auto changed = add_folder_to_file(*home / file.name, folder);
    if (!changed) {
      std::string text = fmt::format("~/{}: {}", file.name, changed.error());
      // Stops at the first file that fails. The error also names the files already changed, since
      // those edits stay.
      for (const auto& done : changes)
        if (done.change == PathChange::added) text += fmt::format("; ~/{} was changed", done.file.name);
      return std::unexpected(std::move(text));
    }
    changes.push_back({std::move(file), *changed});
  }
  return changes;
}

std::expected<std::filesystem::path, ErrorChain> install_folder(const std::optional<std::filesystem::path>& dir) {
  if (dir) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(*dir, ec);
    if (auto made = with_path_context(outcome_of(ec), *dir); !made) return std::unexpected(std::move(made.error()));
    // "." parts and a trailing separator go; ".." stays, since a link may sit before it.
    std::filesystem::path cleaned;
    // "/home/u/./bin/" becomes "/home/u/bin", while "/a/../b" stays as it is. This gives the
    // managed line one spelling to compare on the next install.
    for (const auto& part : absolute) {
      if (part == "." || part.empty()) continue;
      cleaned /= part;
    }
    return cleaned;
  }
  std::error_code ec;
  // On Linux this link leads to the program being run, so the folder does not depend on how the
  // command was typed.
  auto binary = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (auto found = with_fixed_context(outcome_of(ec), "finding this binary"); !found) {
    return std::unexpected(std::move(found.error()));
  }
  if (!binary.has_parent_path() || binary.parent_path() == binary) {
    return std::unexpected(ErrorChain("this binary has no folder"));
  }
  return binary.parent_path();
}

CommandResult run_self_install(InstallArgs args) {
  auto folder = install_folder(args.dir);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto changes = add_folder_to_user_path(*folder, platform::system_environment());
  if (!changes) return std::unexpected(ErrorChain(fmt::format("could not change the user PATH ({})", changes.error())));
  std::vector<Row> rows;
  for (const auto& change : *changes) {
    // Files that held the folder already give no row. As there is at least one startup file, an
    // empty table means that each of them had it.
    if (change.change != PathChange::added) continue;
    rows.emplace_back("~/" + change.file.name,
                      fmt::format("read by {}: {}", change.file.read_by, change.file.takes_effect));
  }
  if (rows.empty()) {
    print_line(fmt::format("  {} is already on your PATH.", folder->string()));
    return {};
  }
  print_ok_line(fmt::format("Added {} to your PATH in {}:", folder->string(),
                            rows.size() == 1 ? std::string("one file") : fmt::format("{} files", rows.size())));
  print_table(rows);
  print_line("  " + paint(kDim, "Shells that are already running keep the PATH they have."));
  return {};
}

}  // namespace zimbrel::cli
