/*
 * Supplies the building blocks of the generated documents: YAML nodes made from texts and lists,
 * compose fragments for dependencies, restarts and network aliases, and the check on names that go
 * into file paths. Mappings are filled through put_entry, which keeps their keys unique. Dollar
 * signs are doubled over a finished document, and compose_value_text undoes that for a single
 * value.
 */
#include "core/generate/shared.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "core/config/hub.hpp"
#include "core/config/secrets.hpp"
#include "core/generate/key_order.hpp"

namespace zimbrel::core {

namespace {

YamlNode* find_value(YamlNode& mapping, std::string_view key) {
  for (records::YamlEntry& entry : mapping.entries) {
    if (entry.key.is_scalar() && entry.key.text == key) return &entry.value;
  }
  return nullptr;
}

}  // namespace

// A key already present keeps its position and gets the new value, so repeated keys never reach
// the document. Putting a=1, b=2, a=3 gives a=3, b=2. The search is linear in the number of
// entries.
void put_entry(YamlNode& mapping, std::string_view key, YamlNode value) {
  if (YamlNode* found = find_value(mapping, key)) {
    *found = std::move(value);
    return;
  }
  mapping.add(std::string(key), std::move(value));
}

namespace {

// A key's text when it is a text (quoted, made as a text, or plain and read as a string); else empty.
std::string_view key_text_or_empty(const records::YamlNode& key) {
  if (!key.is_scalar()) return {};
  if (key.is_plain() && key.verbatim && records::resolve_plain(key.text) != records::PlainType::String) return {};
  return key.text;
}

}  // namespace

// Keys that are not texts, such as a plain verbatim 5, count as empty: they sort ahead of named
// keys and are equivalent to one another, so only a stable sort keeps their order.
bool yaml_key_text_order(const records::YamlNode& a, const records::YamlNode& b) {
  return key_text_or_empty(a) < key_text_or_empty(b);
}

YamlNode yaml_mapping_from_entries(YamlEntries entries) {
  YamlNode mapping = YamlNode::mapping();
  for (auto& [key, value] : entries) put_entry(mapping, key, std::move(value));
  return mapping;
}

YamlNode yaml_text(std::string_view text) { return YamlNode::scalar(std::string(text)); }

YamlNode yaml_text_list(std::span<const std::string> texts) {
  YamlNode list = YamlNode::sequence();
  for (const std::string& text : texts) list.items.push_back(yaml_text(text));
  return list;
}

YamlNode yaml_text_list(std::initializer_list<std::string_view> texts) {
  YamlNode list = YamlNode::sequence();
  for (std::string_view text : texts) list.items.push_back(yaml_text(text));
  return list;
}

// Compose reads `$` as the start of a variable, and `$$` as a literal dollar. Values at any depth
// are changed, mapping keys are not. Run it once per document: `a$b` becomes `a$$b`, and a second
// run would make that `a$$$$b`.
void escape_compose_interpolation(YamlNode& document) {
  switch (document.kind) {
    case YamlNode::Kind::Scalar: {
      if (document.text.find('$') == std::string::npos) return;
      std::string escaped;
      escaped.reserve(document.text.size() + 4);
      for (char c : document.text) {
        if (c == '$') escaped += '$';
        escaped += c;
      }
      document.text = std::move(escaped);
      return;
    }
    case YamlNode::Kind::Sequence:
      for (YamlNode& item : document.items) escape_compose_interpolation(item);
      return;
    case YamlNode::Kind::Mapping:
      for (records::YamlEntry& entry : document.entries) escape_compose_interpolation(entry.value);
      return;
  }
}

std::string compose_value_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    // Skips the second dollar of a pair, so pairs are taken from the left: `$$$$` gives `$$`, and
    // `$$$` gives `$$` as well, its last dollar having no partner. A lone `$` is kept.
    if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '$') ++i;
  }
  return out;
}

std::string render_document_yaml(const YamlNode& document) {
  auto text = records::write_yaml(document);
  if (!text) throw std::logic_error("a generated document always serializes");
  return std::move(*text);
}

// The result is the hex SHA-256 of `first`, the serialized document and `last`, joined by single
// newlines, so a change in any of the three, key order included, gives another value.
std::string render_generated_yaml(std::string_view first, std::string_view last, const YamlNode& document) {
  std::string joined(first);
  joined += '\n';
  joined += render_document_yaml(document);
  joined += '\n';
  joined += last;
  return sha256_hex(joined);
}

YamlNode network_aliases_entry(std::string_view alias) {
  return yaml_mapping_from_entries({{"aliases", yaml_text_list({alias})}});
}

std::pair<std::string, YamlNode> grace_period_entry() { return {"stop_grace_period", yaml_text("2s")}; }

// The attempts are counted by compose: up to 10 restarts, 10 seconds apart, each judged over a
// window of 300 seconds. Only a failed exit leads to a restart.
std::pair<std::string, YamlNode> restart_policy_entry() {
  YamlNode policy = yaml_mapping_from_entries({
      {"condition", yaml_text("on-failure")},
      {"delay", yaml_text("10s")},
      {"max_attempts", YamlNode::integer(10)},
      {"window", yaml_text("300s")},
  });
  return {"deploy", yaml_mapping_from_entries({{"restart_policy", std::move(policy)}})};
}

std::pair<std::string, YamlNode> dependency_entry(std::string_view key, std::string_view condition) {
  return {std::string(key), yaml_mapping_from_entries({{"condition", yaml_text(condition)}})};
}

// Storage brings two entries, since the server has to be running and its init container has to
// have finished without error. The database must report itself healthy, which needs a health check
// on `db`; Redis only has to have started.
YamlEntries infrastructure_dependencies(const records::HubConfig& config, bool database, bool redis, bool storage) {
  YamlEntries entries;
  if (database) entries.push_back(dependency_entry("db", "service_healthy"));
  if (redis) entries.push_back(dependency_entry(config.local_redis.host, "service_started"));
  if (storage) {
    entries.push_back(dependency_entry(config.minio.host, "service_started"));
    entries.push_back(dependency_entry(config.minio.init_container_host, "service_completed_successfully"));
  }
  return entries;
}

// The caller's names come first, in their order, followed by the enabled or retained services not
// yet listed. [b] with enabled a and b gives [b, a]. Repeats within `names` itself are kept.
std::vector<records::ServiceName> working_service_list(const records::HubConfig& config,
                                                       std::span<const records::ServiceName> names) {
  std::vector<records::ServiceName> list(names.begin(), names.end());
  for (records::ServiceName name : services_enabled_or_retained(config)) {
    if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
  }
  return list;
}

// With no slash allowed and no dot in front, a name can neither leave its folder nor become a
// hidden file: `a.b-1` passes, while `../a`, `.a` and the empty text do not. The ranges are
// spelled out so that the locale has no say.
bool is_plain_name(std::string_view text) {
  if (text.empty()) return false;
  const auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alnum(text.front())) return false;
  return std::all_of(text.begin(), text.end(), [&](char c) { return alnum(c) || c == '_' || c == '-' || c == '.'; });
}

std::string UnsafeNameError::message() const {
  // A filled `taken_by` means that the name is well formed but already in use. Left empty, as
  // render_deployable_service leaves it for secrets, it selects the message about allowed
  // characters.
  if (!taken_by.empty()) {
    return fmt::format("`{}` names the {} \"{}\", which is already {}: give `{}` a host of its own in the hub's profile",
                       service, what, name, taken_by, service);
  }
  return fmt::format(
      "`{}` names the {} \"{}\", which cannot be used in the hub's files: a name holds only letters, digits, "
      "'_', '-' and '.', and starts with a letter or a digit",
      service, what, name);
}

}  // namespace zimbrel::core
