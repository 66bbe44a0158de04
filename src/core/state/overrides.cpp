/*
 * Turns a dotted-key edit into a read of the whole file, a change to the parsed tree and a
 * rewrite. read_overrides joins the byte read (read_overrides_text) to the YAML parse
 * (overrides_document); set_override_key and unset_override_key call it first, so a file that does
 * not read ends the edit before save_overrides is reached. Failures travel up as OverridesError
 * values with their step and path, while std::logic_error marks a broken assumption inside the
 * program. No state is kept between calls: the file is all they share.
 */
#include "core/state/overrides.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <utility>

#include "platform/file_bytes.hpp"
#include "platform/files.hpp"
#include "platform/process_text.hpp"
#include "platform/text_file.hpp"
#include "core/state/file_access.hpp"

namespace zimbrel::core {

namespace fs = std::filesystem;
using records::YamlNode;

namespace {

[[noreturn]] void fault(const char* message) { throw std::logic_error(message); }

// A key that is a text: quoted, made by the program as a text, or plain and resolving to a string.
bool is_text_key(const YamlNode& key, std::string_view part) {
  if (!key.is_scalar() || key.text != part) return false;
  if (key.style != records::YamlStyle::Plain || !key.verbatim) return true;
  // A plain key read from a file counts only when YAML takes it for a string: a bare 8080 is an
  // integer key, so the part "8080" passes it by, while a quoted "8080" matches.
  return records::resolve_plain(key.text) == records::PlainType::String;
}

// Returns the first match in stored order, or end(). The iterator points into mapping.entries, so
// adding or removing an entry there invalidates it.
std::vector<records::YamlEntry>::iterator find_entry(YamlNode& mapping, std::string_view part) {
  auto it = mapping.entries.begin();
  for (; it != mapping.entries.end(); ++it)
    if (is_text_key(it->key, part)) break;
  return it;
}

// Removes an entry by putting the mapping's last entry in its place.
void remove_entry(YamlNode& mapping, std::vector<records::YamlEntry>::iterator it) {
  // `it` must point at a real entry, not end(). Constant work, paid for with the order: removing a
  // from a, b, c leaves c, b. The test skips moving the last entry onto itself.
  auto last = std::prev(mapping.entries.end());
  if (it != last) *it = std::move(*last);
  mapping.entries.pop_back();
}

// Goes down one part per call and prunes on the way back. With {a: {b: {c: 1}}} and the parts a,
// b, c, removing c empties b, which goes, then a, which goes too; the root stays as an empty
// mapping. A missing part, or a value on the way that is not a mapping, answers false with nothing
// changed. `parts` must not be empty, as parts[at] is read unchecked.
bool unset_from(YamlNode& node, const std::vector<std::string>& parts, std::size_t at) {
  if (node.kind != YamlNode::Kind::Mapping) return false;
  auto it = find_entry(node, parts[at]);
  if (it == node.entries.end()) return false;
  if (at + 1 == parts.size()) {
    remove_entry(node, it);
    return true;
  }
  if (!unset_from(it->value, parts, at + 1)) return false;
  // `it` is still valid: the recursive call changed entries below it->value, not those of `node`.
  if (it->value.kind == YamlNode::Kind::Mapping && it->value.entries.empty()) remove_entry(node, it);
  return true;
}

}  // namespace

std::string OverridesError::message() const {
  switch (step) {
    case Step::Read:
      // A YAML fault comes with a default error code, whose message says nothing of the cause, so
      // `reason` goes first whenever it is filled.
      return fmt::format("could not read {}: {}", platform::utf8_lossy(path.native()),
                         reason.empty() ? error.message() : reason);
    case Step::CreateFolder:
      return fmt::format("could not create {}: {}", path.string(), error.message());
    case Step::Write:
      return fmt::format("could not write {}: {}", path.string(), error.message());
    case Step::Remove:
      return fmt::format("could not remove {}: {}", path.string(), error.message());
  }
  // Each named step has returned above; this is left for a value outside the enumeration.
  return {};
}

fs::path override_file_path(const fs::path& folder, std::string_view service) {
  // The suffix is appended as text, so a service `a.b` gives a.b.yaml; replace_extension would cut
  // it to a.yaml.
  return folder / kOverridesFolder / (std::string(service) + ".yaml");
}

std::expected<std::optional<std::string>, OverridesError> read_overrides_text(const fs::path& folder,
                                                                            std::string_view service) {
  const fs::path path = override_file_path(folder, service);
  std::error_code ec;
  // With `ec` a missing folder does not throw: the answer is false, and the read below then finds
  // the file missing.
  if (fs::is_symlink(path.parent_path(), ec)) {
    return std::unexpected(OverridesError{OverridesError::Step::Read, path.parent_path(),
                                          make_error_code(platform::StoredFileErrc::linked), {}});
  }
  auto text = platform::read_text_file(path, kOverridesFileLimit);
  if (text) return std::optional<std::string>(std::move(*text));
  const platform::TextFileError& failed = text.error();
  // A missing file (or folder) is nothing set; a link that leads nowhere is there and unreadable.
  if (failed.missing() && !fs::is_symlink(path, ec)) return std::optional<std::string>();
  // Stays empty for other failures, such as denied access; message() then falls back on the system
  // error's text.
  std::string reason;
  if (failed.not_utf8()) reason = "not UTF-8 text";
  if (failed.too_large()) reason = fmt::format("larger than {}, more than an overrides file holds",
                                               platform::byte_size_text(kOverridesFileLimit));
  return std::unexpected(OverridesError{OverridesError::Step::Read, path, failed.error, std::move(reason)});
}

std::expected<bool, OverridesError> stream_overrides_file(const fs::path& folder, std::string_view service,
                                                          const std::function<bool(std::string_view)>& take) {
  const fs::path path = override_file_path(folder, service);
  std::error_code ec;
  if (fs::is_symlink(path.parent_path(), ec)) return false;
  auto opened = platform::open_stored_file(path);
  // An open failure becomes a plain false, so a caller that must tell a missing file from an
  // unreadable one needs read_overrides_text.
  if (!opened) return false;
  if (auto read = platform::read_file_pieces(*opened, take); !read)
    return std::unexpected(OverridesError{OverridesError::Step::Read, path, read.error(), {}});
  return true;
}

std::expected<YamlNode, std::string> overrides_document(std::string_view text) {
  auto document = records::parse_yaml(text);
  if (!document) return std::unexpected(document.error().text());
  if (document->kind == YamlNode::Kind::Mapping) return std::move(*document);
  // No document at all (an empty text, only comments) sets nothing.
  if (document->is_scalar() && document->style == records::YamlStyle::Plain && document->text.empty())
    return YamlNode::mapping();
  // A quoted empty string and a bare `~` end here as well: the first is not plain and the second
  // has text, so neither passes for an absent document.
  return std::unexpected(std::string(document->kind == YamlNode::Kind::Sequence
                                         ? "it holds a list, not a mapping of settings"
                                         : "it holds a single value, not a mapping of settings"));
}

std::expected<std::optional<YamlNode>, OverridesError> read_overrides(const fs::path& folder, std::string_view service) {
  auto text = read_overrides_text(folder, service);
  if (!text) return std::unexpected(std::move(text.error()));
  // Three outcomes are nested here: !text is a failure, !*text a missing file, **text the
  // contents. A missing file gives an empty optional, an empty file an empty mapping.
  if (!*text) return std::optional<YamlNode>();
  auto document = overrides_document(**text);
  if (!document) {
    return std::unexpected(
        OverridesError{OverridesError::Step::Read, override_file_path(folder, service), {}, std::move(document.error())});
  }
  return std::optional<YamlNode>(std::move(*document));
}

std::expected<void, OverridesError> save_overrides(const fs::path& folder, std::string_view service,
                                                   const YamlNode& document) {
  const fs::path path = override_file_path(folder, service);
  // An emptied document takes its file with it, so once the last key is unset read_overrides
  // reports no file rather than an empty mapping.
  if (document.kind == YamlNode::Kind::Mapping && !document.entries.empty()) {
    // Serialized before the disk is touched, so a failure here leaves the folder and the old file
    // as they were.
    auto text = records::write_yaml(document);
    if (!text) fault("a generated document always serializes");
    // Overrides may hold a service's passwords; the image that renders them mounts the file.
    if (auto made = create_deployment_subfolder(folder, path.parent_path().lexically_relative(folder)); !made)
      return std::unexpected(OverridesError{OverridesError::Step::CreateFolder, path.parent_path(), made.error(), {}});
    if (auto written = platform::write_file_atomic(path, *text); !written)
      return std::unexpected(OverridesError{OverridesError::Step::Write, path, written.error(), {}});
    return {};
  }
  std::error_code ec;
  // fs::remove does not follow a link at the end of a path, but it would go through a linked
  // folder, so the folder is checked first.
  if (fs::is_symlink(path.parent_path(), ec)) {
    return std::unexpected(OverridesError{OverridesError::Step::Remove, path.parent_path(),
                                          make_error_code(platform::StoredFileErrc::linked), {}});
  }
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return std::unexpected(OverridesError{OverridesError::Step::Remove, path, ec, {}});
  return {};
}

// Gives at least one part, which unset_from relies on: "" yields one empty part, "a..b" yields a,
// "" and b. There is no escape for a dot that belongs to a key.
std::vector<std::string> split_dotted_key(std::string_view key) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = key.find('.', start);
    if (dot == std::string_view::npos) {
      parts.emplace_back(key.substr(start));
      return parts;
    }
    parts.emplace_back(key.substr(start, dot - start));
    start = dot + 1;
  }
}

// `[a, b]` becomes a list and `x: 1` a mapping, while `[a` does not parse and is kept as the
// string "[a".
YamlNode override_value_from_text(std::string_view text) {
  if (auto parsed = records::parse_yaml(text)) return std::move(*parsed);
  return YamlNode::scalar(std::string(text));
}

// Setting a.b to 2 in {a: 1} replaces the scalar 1 with an empty mapping and adds b to it, giving
// {a: {b: 2}}. Siblings of the keys on the path are left alone.
void set_key_in(YamlNode& document, const std::vector<std::string>& parts, YamlNode value) {
  YamlNode* at = &document;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Can fire only for the root: deeper values are made mappings before the loop moves into them.
    if (at->kind != YamlNode::Kind::Mapping) fault("only mappings are descended into");
    auto it = find_entry(*at, parts[i]);
    const bool last = i + 1 == parts.size();
    if (it == at->entries.end()) {
      at->entries.push_back({YamlNode::scalar(parts[i]), last ? std::move(value) : YamlNode::mapping()});
      // push_back may move the entries to new storage, so the iterator is taken again.
      it = std::prev(at->entries.end());
    } else if (last) {
      it->value = std::move(value);
    } else if (it->value.kind != YamlNode::Kind::Mapping) {
      it->value = YamlNode::mapping();
    }
    if (last) return;
    // The pointer stays good because the entries above it are not added to or removed from after
    // this step.
    at = &it->value;
  }
}

bool unset_key_in(YamlNode& document, const std::vector<std::string>& parts) {
  return unset_from(document, parts, 0);
}

std::expected<void, OverridesError> set_override_key(const fs::path& folder, std::string_view service,
                                                     std::string_view key, std::string_view value_text) {
  YamlNode value = override_value_from_text(value_text);
  auto read = read_overrides(folder, service);
  if (!read) return std::unexpected(std::move(read.error()));
  // A missing file starts as an empty mapping, so the first key set creates it.
  YamlNode document = std::move(*read).value_or(YamlNode::mapping());
  set_key_in(document, split_dotted_key(key), std::move(value));
  return save_overrides(folder, service, document);
}

std::expected<bool, OverridesError> unset_override_key(const fs::path& folder, std::string_view service,
                                                       std::string_view key) {
  auto read = read_overrides(folder, service);
  if (!read) return std::unexpected(std::move(read.error()));
  auto& document = *read;
  if (!document) return false;
  if (!unset_key_in(*document, split_dotted_key(key))) return false;
  // When the last key went, this call removes the file instead of writing it; the answer is still
  // true.
  if (auto saved = save_overrides(folder, service, *document); !saved) return std::unexpected(saved.error());
  return true;
}

OverrideEdit set_override_for_config(std::string key, std::string value) {
  // The lambda owns both strings, so the edit may run after the caller's are gone, and more than
  // once, since they are passed on as views and not used up.
  return [key = std::move(key), value = std::move(value)](const fs::path& folder,
                                                          std::string_view service) -> std::expected<bool, OverridesError> {
    if (auto set = set_override_key(folder, service, key, value); !set) return std::unexpected(set.error());
    return true;
  };
}

OverrideEdit unset_override_for_config(std::string key) {
  return [key = std::move(key)](const fs::path& folder, std::string_view service) {
    return unset_override_key(folder, service, key);
  };
}

}  // namespace zimbrel::core
