/*
 * Collects the secret strings of a deployment folder and replaces them in a text. YAML and JSON
 * files are turned into one common node tree and walked by collect_secret_values, while env lines
 * and secret files go straight to add_redaction_value; all of them fill the same ordered set.
 * redact_text then works in two passes: first the collected values over the whole text, then, line
 * by line, whatever has the shape of a private key or token. A file that yields no text is passed
 * over, so a partly filled folder still gives a list.
 */
#include "core/report/report_mask.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "platform/files.hpp"
#include "platform/process_text.hpp"
#include "platform/text_file.hpp"
#include "records/json_documents.hpp"
#include "platform/unicode_space.hpp"

namespace zimbrel::core {

namespace fs = std::filesystem;

namespace {

// Looked up as substrings of a lower-cased key, so DB_PASSWORD_FILE matches through "password". An
// entry with an upper-case letter would never match.
constexpr std::array<std::string_view, 10> kSensitiveWords = {
    "password", "secret", "token", "auth_key", "access_key", "private", "credential", "passphrase", "salt", "fernet",
};
// Ordinary setting words that may stand under a sensitive key. Without them, a quoted "true" under
// use_token would mask every separate "true" in the log.
constexpr std::array<std::string_view, 6> kPlaceholders = {"none", "null", "true", "auto", "false", "unset"};

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Changes A to Z alone, whatever the locale, and leaves the bytes of other UTF-8 characters as
// they are.
std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

bool is_placeholder(std::string_view value) {
  const std::string lower = ascii_lower(value);
  return std::find(kPlaceholders.begin(), kPlaceholders.end(), lower) != kPlaceholders.end();
}

// At least 20 bytes of ASCII letters and digits, with at least one of each.
bool looks_like_secret(std::string_view value) {
  if (value.size() < 20) return false;
  bool letter = false;
  bool digit = false;
  for (char c : value) {
    if (!is_ascii_alnum(c)) return false;
    letter = letter || is_ascii_alpha(c);
    digit = digit || is_ascii_digit(c);
  }
  return letter && digit;
}

// The whole file as valid UTF-8 text; nothing for a file that cannot be read or is not UTF-8.
std::optional<std::string> read_text_file(const fs::path& path) {
  auto text = platform::read_file(path);
  if (!text || !platform::is_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

// The entries of a folder in listing order; entries that fail to read are skipped, and a folder
// that cannot be listed has none.
std::vector<fs::path> folder_entries(const fs::path& folder) {
  std::vector<fs::path> entries;
  std::error_code ec;
  // With the error code, a folder that is missing or cannot be opened is reported through ec
  // instead of an exception.
  fs::directory_iterator it(folder, ec);
  if (ec) return entries;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  return entries;
}

void scan_json_file_for_secrets(const fs::path& path, RedactionSet& set) {
  const auto text = read_text_file(path);
  if (!text) return;
  const auto value = records::parse_json_value(*text);
  if (!value) return;
  // The walk starts with an empty key, so a string at the top level is judged by its shape alone
  // and labelled "value".
  collect_secret_values(ScannedNode::from_json(*value), "", set);
}

void scan_env_file(const fs::path& path, RedactionSet& set) {
  const auto text = read_text_file(path);
  if (!text) return;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // The last line has no newline, and npos + 1 would wrap to 0 and hand back the same text for
    // ever, so rest is emptied explicitly.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // The split is at the first "=", so a value may hold further ones. The key serves as the label
    // and is not tested for sensitive words, unlike in the YAML and JSON walk.
    add_redaction_value(platform::trim_unicode(line.substr(0, eq)), platform::trim_unicode(line.substr(eq + 1)), set);
  }
}

std::string mask(std::string_view label) { return "[redacted: " + std::string(label) + "]"; }

// Replaces the value's occurrences, left to right and not overlapping. Short values are only
// replaced where no ASCII letter or digit touches them, so that they do not eat into words.
std::string replace_value(std::string_view text, const RedactionValue& value, std::size_t& count) {
  const std::string_view needle = value.value;
  // A value of up to 11 bytes has to stand alone: "admin" stays as it is in "administrator" but is
  // replaced in "user=admin". From 12 bytes on it is replaced inside longer words too.
  const bool whole_words_only = needle.size() <= 11;
  const std::string replacement = mask(value.label);
  std::string out;
  std::size_t from = 0;
  // The value must not be empty, or from would stop advancing; redact_text skips empty ones before
  // calling.
  for (std::size_t pos; (pos = text.find(needle, from)) != std::string_view::npos; from = pos + needle.size()) {
    out.append(text.substr(from, pos - from));
    // The start and end of the text count as untouched, and so do punctuation and underscores
    // beside the value.
    const bool touched = whole_words_only && ((pos > 0 && is_ascii_alnum(text[pos - 1])) ||
                                              (pos + needle.size() < text.size() && is_ascii_alnum(text[pos + needle.size()])));
    if (touched) {
      out.append(needle);
    } else {
      out.append(replacement);
      ++count;
    }
  }
  out.append(text.substr(from));
  return out;
}

bool is_token_part(std::string_view part) {
  // An empty part fails, so a dotted token needs text in each of its three parts.
  if (part.empty()) return false;
  return std::all_of(part.begin(), part.end(),
                     [](char c) { return is_ascii_alnum(c) || c == '-' || c == '_' || c == '='; });
}

bool is_token_shaped(std::string_view core) {
  // The shape of a JSON Web Token: three base64url parts joined by two dots, the first starting
  // with "eyJ", which is how an encoded JSON object beginning with {" reads.
  if (core.size() > 2 && core.starts_with("eyJ") && std::count(core.begin(), core.end(), '.') == 2) {
    const std::size_t first = core.find('.');
    const std::size_t second = core.find('.', first + 1);
    return is_token_part(core.substr(0, first)) && is_token_part(core.substr(first + 1, second - first - 1)) &&
           is_token_part(core.substr(second + 1));
  }
  // The other shape is one long run without dots that mixes upper case, lower case and digits. A
  // lower-case hexadecimal digest of 64 digits has no upper-case letter and stays readable.
  if (core.size() < 40) return false;
  bool upper = false;
  bool lower = false;
  bool digit = false;
  for (char c : core) {
    if (!is_ascii_alnum(c) && c != '+' && c != '-' && c != '/' && c != '=' && c != '_') return false;
    upper = upper || (c >= 'A' && c <= 'Z');
    lower = lower || (c >= 'a' && c <= 'z');
    digit = digit || is_ascii_digit(c);
  }
  return upper && lower && digit;
}

// The byte length of the separator that starts the text, or 0.
std::size_t separator_at(std::string_view text) {
  // The text must not be empty; mask_line asks only while bytes are left.
  switch (text.front()) {
    case '"':
    case '\'':
    case ')':
    case ',':
    case ';':
    case ']':
    case '}':
      return 1;
    default:
      return platform::unicode_space_at(text);
  }
}

// The byte length of the UTF-8 character that starts the text (1 for a stray byte).
std::size_t char_length(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text.front());
  // Stepping over whole characters keeps the separator test from starting in the middle of one.
  // The minimum below stops a character cut off at the end from running past the text.
  const std::size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return std::min(n, text.size());
}

void mask_piece(std::string_view head, std::string_view tail, std::string& out, std::size_t& count) {
  // Only the test uses the trimmed core. A base64 text of 44 bytes ending in "=" is judged by its
  // first 43, but on a match the whole head is replaced, trimmed characters included. The tail is
  // the separator and is written in either case.
  std::string_view core = head;
  while (!core.empty() && !is_ascii_alnum(core.front())) core.remove_prefix(1);
  while (!core.empty() && !is_ascii_alnum(core.back())) core.remove_suffix(1);
  if (is_token_shaped(core)) {
    out += mask("token");
    ++count;
  } else {
    out.append(head);
  }
  out.append(tail);
}

void mask_line(std::string_view content, std::string& out, std::size_t& count) {
  // Everything from the marker to the end of the line becomes one mask, so a key kept on a single
  // line with escaped line breaks goes as a whole.
  if (const std::size_t begin = content.find("-----BEGIN"); begin != std::string_view::npos) {
    out.append(content.substr(0, begin));
    out += mask("private key");
    ++count;
    return;
  }
  std::size_t piece_start = 0;
  std::size_t i = 0;
  while (i < content.size()) {
    // A piece is what lies between two separators. Two separators in a row give an empty head, and
    // just the second separator is written.
    if (const std::size_t sep = separator_at(content.substr(i))) {
      mask_piece(content.substr(piece_start, i - piece_start), content.substr(i, sep), out, count);
      i += sep;
      piece_start = i;
    } else {
      i += char_length(content.substr(i));
    }
  }
  if (piece_start < content.size()) mask_piece(content.substr(piece_start), {}, out, count);
}

}  // namespace

ScannedNode ScannedNode::from_yaml(const records::YamlNode& node) {
  ScannedNode scanned;
  switch (node.kind) {
    case records::YamlNode::Kind::Sequence:
      scanned.kind = Kind::Sequence;
      for (const auto& item : node.items) scanned.items.push_back(from_yaml(item));
      break;
    case records::YamlNode::Kind::Mapping:
      scanned.kind = Kind::Mapping;
      for (const auto& entry : node.entries) {
        Entry e{std::nullopt, from_yaml(entry.value)};
        // A quoted key is a string whatever it looks like, while a plain one has to resolve to a
        // string. Other keys stay without text, and the walk then uses the key of the enclosing
        // mapping.
        if (entry.key.is_scalar() && (!entry.key.is_plain() || records::resolve_plain(entry.key.text) ==
                                                                   records::PlainType::String))
          e.key = entry.key.text;
        scanned.entries.push_back(std::move(e));
      }
      break;
    case records::YamlNode::Kind::Scalar:
      // A plain scalar that resolves to another type keeps the default Kind::Other, which the walk
      // passes over.
      if (!node.is_plain() || records::resolve_plain(node.text) == records::PlainType::String) {
        scanned.kind = Kind::String;
        scanned.text = node.text;
      }
      break;
  }
  return scanned;
}

// Numbers, booleans and null match none of the branches and stay Kind::Other.
ScannedNode ScannedNode::from_json(const nlohmann::json& value) {
  ScannedNode scanned;
  if (value.is_object()) {
    scanned.kind = Kind::Mapping;
    for (const auto& [key, child] : value.items()) scanned.entries.push_back(Entry{key, from_json(child)});
  } else if (value.is_array()) {
    scanned.kind = Kind::Sequence;
    for (const auto& child : value) scanned.items.push_back(from_json(child));
  } else if (value.is_string()) {
    scanned.kind = Kind::String;
    scanned.text = value.get<std::string>();
  }
  return scanned;
}

bool is_sensitive_key(std::string_view key) {
  const std::string lower = ascii_lower(key);
  return std::any_of(kSensitiveWords.begin(), kSensitiveWords.end(),
                     [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

// Strips quote characters from each end separately, without asking for pairs, so 'abcd' is added
// as abcd and 'abc' is dropped with 3 bytes left. Very short values would turn up by chance all
// over a log. Neither the key nor placeholder words are tested here.
void add_redaction_value(std::string_view label, std::string_view value, RedactionSet& set) {
  const auto is_quote = [](char c) { return c == '"' || c == '\''; };
  while (!value.empty() && is_quote(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_quote(value.back())) value.remove_suffix(1);
  if (value.size() < 4) return;
  set.insert(RedactionValue{std::string(label), std::string(value)});
}

// The key travels down the recursion and serves twice: it decides whether a string is sensitive,
// and it becomes the label. Items of a sequence share the key of the sequence.
void collect_secret_values(const ScannedNode& node, std::string_view key, RedactionSet& set) {
  switch (node.kind) {
    case ScannedNode::Kind::Sequence:
      for (const auto& item : node.items) collect_secret_values(item, key, set);
      return;
    case ScannedNode::Kind::Mapping: {
      const bool sensitive = is_sensitive_key(key);
      for (const auto& entry : node.entries) {
        std::string_view child = entry.key ? std::string_view(*entry.key) : key;
        // Sensitivity is inherited: under "secrets", an entry "db" is walked as "secrets", while
        // "db_password" keeps its own, more telling name. The key passed on carries this to deeper
        // levels.
        if (sensitive && !is_sensitive_key(child)) child = key;
        collect_secret_values(entry.value, child, set);
      }
      return;
    }
    case ScannedNode::Kind::String: {
      const std::string label = key.empty() ? "value" : std::string(key);
      if (is_sensitive_key(key)) {
        if (node.text.size() < 4 || is_placeholder(node.text)) return;
        set.insert(RedactionValue{label, node.text});
      } else if (looks_like_secret(node.text)) {
        set.insert(RedactionValue{label, node.text});
      }
      return;
    }
    case ScannedNode::Kind::Other:
      return;
  }
}

void scan_yaml_file_for_secrets(const fs::path& path, RedactionSet& set) {
  const auto text = read_text_file(path);
  if (!text) return;
  const auto document = records::parse_yaml(*text);
  if (!document) return;
  collect_secret_values(ScannedNode::from_yaml(*document), "", set);
}

std::vector<RedactionValue> gather_redaction_values(const fs::path& folder) {
  RedactionSet set;
  for (const char* name : {"hub_config.yaml", "docker-compose.yaml", "docker-compose.yml"})
    scan_yaml_file_for_secrets(folder / name, set);
  for (const fs::path& entry : folder_entries(folder / "configs")) {
    const std::string extension = entry.extension().string();
    if (extension == ".yml" || extension == ".yaml") scan_yaml_file_for_secrets(entry, set);
  }
  for (const char* name : {"hub_credentials.json", "reporter.json", "secrets/access.json"})
    scan_json_file_for_secrets(folder / name, set);
  scan_env_file(folder / "mesh.env", set);
  // Each file here counts as one secret: its whole trimmed text is the value, under a label such
  // as secrets/db_password.
  for (const fs::path& entry : folder_entries(folder / "secrets")) {
    const auto text = read_text_file(entry);
    if (!text) continue;
    add_redaction_value("secrets/" + entry.filename().string(), platform::trim_unicode(*text), set);
  }
  return {std::make_move_iterator(set.begin()), std::make_move_iterator(set.end())};
}

RedactedText redact_text(std::string_view text, const std::vector<RedactionValue>& values) {
  std::vector<const RedactionValue*> ordered;
  ordered.reserve(values.size());
  for (const auto& value : values) ordered.push_back(&value);
  // Longest first, because a short value contained in a longer one would otherwise break it up and
  // leave the rest of it readable. The stable sort keeps the given order among equal lengths, so
  // when two labels share one value, the first label in the list is the one shown.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const RedactionValue* a, const RedactionValue* b) { return a->value.size() > b->value.size(); });

  RedactedText result;
  std::string current(text);
  for (const RedactionValue* value : ordered) {
    if (value->value.empty() || current.find(value->value) == std::string::npos) continue;
    current = replace_value(current, *value, result.replaced);
  }

  // rest and the lines cut from it point into current, which must not change from here on.
  std::string_view rest = current;
  result.text.reserve(current.size());
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = end == std::string_view::npos ? rest : rest.substr(0, end + 1);
    rest.remove_prefix(line.size());
    // The newline is set aside and put back after masking, so a mask that swallows the rest of a
    // line does not join it to the next. A last line without a newline gets none.
    std::string_view content = line;
    while (content.ends_with('\n')) content.remove_suffix(1);
    mask_line(content, result.text, result.replaced);
    result.text.append(line.substr(content.size()));
  }
  return result;
}

}  // namespace zimbrel::core
