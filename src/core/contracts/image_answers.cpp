/*
 * Keeps what image builds answered under text keys, and works out those keys. A build's key comes
 * from the digest a reference pins, with no engine run, or from an inspection, which yields the id
 * and the digests it was pulled under; both ways end in digest_key, so an answer kept after an
 * inspection is found by a pinned reference. A render key adds the run's inputs to a build key.
 * One mutex guards both maps, and lookups return copies, so no caller reads a map entry after the
 * lock is released.
 */
#include "core/contracts/image_answers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/config/secrets.hpp"

namespace zimbrel::core {

namespace {

// Each field behind its length, so that no two lists of fields make the same text.
void add_field(std::string& out, std::string_view field) { out += fmt::format("{}:{};", field.size(), field); }

// The kind and the program both count, so what one engine's image answered is not recalled for
// another engine that holds the same digest.
std::string engine_fields(const EngineChoice& engine) {
  std::string out;
  add_field(out, engine_program_name(engine.kind));
  add_field(out, engine.program);
  return out;
}

// Exactly 71 characters, 7 of prefix and 64 of digits. Upper-case hex is refused, so one digest
// has one spelling and one key.
bool is_sha256_digest(std::string_view digest) {
  constexpr std::string_view prefix = "sha256:";
  if (!digest.starts_with(prefix) || digest.size() != prefix.size() + 64) return false;
  return std::all_of(digest.begin() + prefix.size(), digest.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string digest_key(const EngineChoice& engine, std::string_view repository, std::string_view digest) {
  std::string key = "digest;" + engine_fields(engine);
  add_field(key, repository);
  add_field(key, digest);
  return key;
}

}  // namespace

std::optional<std::optional<records::Description>> ImageAnswers::description(std::span<const std::string> keys) const {
  const std::lock_guard lock(mutex_);
  for (const auto& key : keys) {
    // The first key that is kept wins. A stored none is a hit, meaning the image answered without
    // a description; the none after the loop means nobody asked yet.
    if (const auto found = descriptions_.find(key); found != descriptions_.end()) return found->second;
  }
  return std::nullopt;
}

void ImageAnswers::keep_description(std::span<const std::string> keys,
                                    const std::optional<records::Description>& description) {
  const std::lock_guard lock(mutex_);
  for (const auto& key : keys) descriptions_.insert_or_assign(key, description);
}

bool ImageAnswers::holds_descriptions() const {
  const std::lock_guard lock(mutex_);
  return !descriptions_.empty();
}

std::optional<std::string> ImageAnswers::rendered(const std::string& key) const {
  const std::lock_guard lock(mutex_);
  const auto found = renders_.find(key);
  if (found == renders_.end()) return std::nullopt;
  return found->second;
}

void ImageAnswers::keep_rendered(const std::string& key, const std::string& output) {
  const std::lock_guard lock(mutex_);
  renders_.insert_or_assign(key, output);
}

void ImageAnswers::clear() {
  const std::lock_guard lock(mutex_);
  descriptions_.clear();
  renders_.clear();
}

ImageAnswers& process_image_answers() {
  static ImageAnswers answers;
  return answers;
}

std::optional<std::string> pinned_build_key(const EngineChoice& engine, std::string_view reference) {
  const auto at = reference.find('@');
  // The npos test has to come first: npos + 1 wraps to 0, and the whole reference would be checked
  // as a digest.
  if (at == std::string_view::npos || !is_sha256_digest(reference.substr(at + 1))) return std::nullopt;
  std::string_view repository = reference.substr(0, at);
  const auto slash = repository.rfind('/');
  const auto colon = repository.rfind(':');
  // A colon after the last slash starts a tag, an earlier one a port: "localhost:5000/app:1.2" is
  // cut at index 18, while "localhost:5000/app" stays whole.
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    repository = repository.substr(0, colon);
  }
  if (repository.empty()) return std::nullopt;
  return digest_key(engine, repository, reference.substr(at + 1));
}

std::vector<std::string> inspected_build_keys(const EngineChoice& engine, const ImageIdentity& identity) {
  std::vector<std::string> keys;
  // Without an id the repository digests are not used either, so the build gets no key at all.
  if (!identity.id || identity.id->empty()) return keys;
  std::string id_key = "id;" + engine_fields(engine);
  add_field(id_key, *identity.id);
  keys.push_back(std::move(id_key));
  for (const auto& pulled : identity.repo_digests) {
    const auto at = pulled.find('@');
    if (at == std::string::npos || at == 0 || !is_sha256_digest(std::string_view(pulled).substr(at + 1))) continue;
    keys.push_back(digest_key(engine, std::string_view(pulled).substr(0, at), std::string_view(pulled).substr(at + 1)));
  }
  return keys;
}

std::vector<std::optional<ImageIdentity>> identify_images_at_once(const EngineChoice& engine,
                                                                  std::span<const std::string> images,
                                                                  std::stop_token stop) {
  // Sized up front, so each early return below still answers one none per image.
  std::vector<std::optional<ImageIdentity>> found(images.size());
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(images.size());
  for (const auto& image : images) pairs.emplace_back(image, image);
  const std::vector<std::string> references = distinct_image_references(pairs);
  if (references.empty()) return found;
  platform::Command command = engine_command(engine);
  command.arg("image").arg("inspect");
  for (const auto& reference : references) command.arg(reference);
  const auto output = run_with_deadline(std::move(command), inspect_deadline, std::move(stop));
  if (!output || !output->status.success()) return found;
  auto identities = identities_from_joint_inspection(pairs, references, parse_json_documents(output->out));
  if (!identities) return found;
  for (std::size_t i = 0; i < found.size(); ++i) {
    // Relies on the identities standing in the order of `pairs`, which is the order of `images`.
    auto& identity = (*identities)[i];
    if (identity.inspected && identity.id && !identity.id->empty()) found[i] = std::move(identity);
  }
  return found;
}

std::string render_key(std::string_view build_key, std::span<const std::string> args, std::string_view facts,
                       const std::optional<std::string>& overrides) {
  std::string fields;
  add_field(fields, build_key);
  // The count marks where the arguments end. Without it, arguments a, b with facts "overrides" and
  // no overrides would give the same fields as argument a with facts b and the overrides text
  // "none".
  add_field(fields, fmt::format("{}", args.size()));
  for (const auto& arg : args) add_field(fields, arg);
  add_field(fields, facts);
  // Keeps an empty overrides file apart from no overrides file.
  add_field(fields, overrides ? "overrides" : "none");
  if (overrides) add_field(fields, *overrides);
  return "render;" + sha256_hex(fields);
}

}  // namespace zimbrel::core
