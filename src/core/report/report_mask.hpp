#pragma once

// Masking of secrets in a text that leaves the machine: the secret texts a deployment's own files
// hold are gathered with a label saying where they stand, then replaced wherever they occur, and
// whatever merely looks like a private key or a token is masked as well.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/yaml.hpp"

namespace zimbrel::core {

struct RedactionValue {
  std::string label;
  std::string value;
  friend auto operator<=>(const RedactionValue&, const RedactionValue&) = default;
};

// Ordered by label, then value, in byte order; a pair is held once.
using RedactionSet = std::set<RedactionValue>;

struct RedactedText {
  std::string text;
  std::size_t replaced = 0;
};

// A parsed document as the walk sees it: mappings (keys that are not strings have no text),
// sequences, strings, and every other scalar.
struct ScannedNode {
  enum class Kind { Mapping, Sequence, String, Other };
  struct Entry;

  Kind kind = Kind::Other;
  std::string text;
  std::vector<ScannedNode> items;
  std::vector<Entry> entries;

  static ScannedNode from_yaml(const records::YamlNode& node);
  static ScannedNode from_json(const nlohmann::json& value);
};

struct ScannedNode::Entry {
  std::optional<std::string> key;
  ScannedNode value;
};

// Whether the key, in ASCII lower case, holds one of the words that name secrets.
bool is_sensitive_key(std::string_view key);

// Adds the value without surrounding quote characters, unless what is left is under 4 bytes.
void add_redaction_value(std::string_view label, std::string_view value, RedactionSet& set);

// Adds the strings of the document that stand under a sensitive key, or that look like a secret.
void collect_secret_values(const ScannedNode& node, std::string_view key, RedactionSet& set);

// A YAML file's secrets; a file that cannot be read or parsed adds nothing.
void scan_yaml_file_for_secrets(const std::filesystem::path& path, RedactionSet& set);

// Every secret the deployment's own files hold (profile, compose file, configs, credentials,
// mesh.env, secrets/). Files that are missing or unreadable are skipped.
std::vector<RedactionValue> gather_redaction_values(const std::filesystem::path& folder);

// The text with every value replaced by "[redacted: {label}]" (longest first), then private-key
// blocks and token-shaped words masked; the count is the number of masks written.
RedactedText redact_text(std::string_view text, const std::vector<RedactionValue>& values);

}  // namespace zimbrel::core
