#pragma once

// A service's user overrides: overrides/<service>.yaml in the deployment folder, a YAML mapping that
// generation never writes. Edited one dotted key at a time.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "records/yaml.hpp"

namespace zimbrel::core {

// A failure to read the file, create the folder, write the file or remove it. A read failure
// carries what was wrong with the file in `reason` when no system error says it.
struct OverridesError {
  enum class Step { Read, CreateFolder, Write, Remove };
  Step step = Step::Write;
  std::filesystem::path path;
  std::error_code error;
  std::string reason;

  std::string message() const;
};

inline constexpr std::string_view kOverridesFolder = "overrides";

std::filesystem::path override_file_path(const std::filesystem::path& folder, std::string_view service);

// The most an overrides file may hold: a service's few settings need far less.
inline constexpr std::size_t kOverridesFileLimit = std::size_t{1} << 20;

// The file's text, nothing when there is no file. A file that is there but cannot be read is an
// error naming it: one that is not a regular file, larger than kOverridesFileLimit, not UTF-8, or
// whose folder is a symbolic link (never followed).
std::expected<std::optional<std::string>, OverridesError> read_overrides_text(const std::filesystem::path& folder,
                                                                            std::string_view service);

// Hands the file's bytes, exactly as stored and whatever they hold or their size, to `take` piece
// by piece until the file ends or `take` answers false. Answers false, handing nothing, when there
// is no file to open: none, one that cannot be opened or is not a regular file, or a folder that
// is a symbolic link (never followed). A read that fails once the file is open is an error naming it.
std::expected<bool, OverridesError> stream_overrides_file(const std::filesystem::path& folder, std::string_view service,
                                                          const std::function<bool(std::string_view)>& take);

// The document read from a text: a mapping, or an empty one for a text that holds no document (empty
// or only comments). A YAML error, a list or a scalar at the top is the reason it cannot be read.
std::expected<records::YamlNode, std::string> overrides_document(std::string_view text);

// The document, nothing when there is no file; the errors of read_overrides_text and
// overrides_document (as a `Read` failure naming the file).
std::expected<std::optional<records::YamlNode>, OverridesError> read_overrides(const std::filesystem::path& folder,
                                                                              std::string_view service);

// Writes a mapping that has entries; anything else removes the file (a missing file is no error).
std::expected<void, OverridesError> save_overrides(const std::filesystem::path& folder, std::string_view service,
                                                   const records::YamlNode& document);

// A dotted key's parts: split at every '.', empty parts kept.
std::vector<std::string> split_dotted_key(std::string_view key);

// The value of `config set`: the text read as YAML, or the text itself when it is not YAML.
records::YamlNode override_value_from_text(std::string_view text);

// Pure edits of a document (a mapping). `set` creates or replaces mappings along the way;
// `unset` answers whether an entry went, and removes the mappings it emptied.
void set_key_in(records::YamlNode& document, const std::vector<std::string>& parts, records::YamlNode value);
bool unset_key_in(records::YamlNode& document, const std::vector<std::string>& parts);

// Both refuse a file that cannot be read (read_overrides) and leave it as it is.
std::expected<void, OverridesError> set_override_key(const std::filesystem::path& folder, std::string_view service,
                                                     std::string_view key, std::string_view value_text);
// Whether something was removed; nothing is written when nothing was.
std::expected<bool, OverridesError> unset_override_key(const std::filesystem::path& folder, std::string_view service,
                                                       std::string_view key);

// An edit of one service's overrides as `config set` and `config unset` hand it on: answers whether
// the document changed.
using OverrideEdit =
    std::function<std::expected<bool, OverridesError>(const std::filesystem::path& folder, std::string_view service)>;
// Sets the key to the value; the document always counts as changed.
OverrideEdit set_override_for_config(std::string key, std::string value);
// Removes the key; changed only when it was there.
OverrideEdit unset_override_for_config(std::string key);

}  // namespace zimbrel::core
