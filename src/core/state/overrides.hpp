#pragma once

// A service's user overrides: overrides/<service>.yaml in the deployment folder, a YAML mapping that
// generation never writes. Edited one dotted key at a time.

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

// A failure to create the folder, write the file or remove it.
struct OverridesError {
  enum class Step { CreateFolder, Write, Remove };
  Step step = Step::Write;
  std::filesystem::path path;
  std::error_code error;

  std::string message() const;
};

inline constexpr std::string_view kOverridesFolder = "overrides";

std::filesystem::path override_file_path(const std::filesystem::path& folder, std::string_view service);

// The document, or nothing when the file is missing, unreadable, not YAML or not a mapping at the top.
std::optional<records::YamlNode> load_overrides(const std::filesystem::path& folder, std::string_view service);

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
