/*
 * Runs the container engine's command line as child processes and reads its JSON answers into
 * image identities and container records. Queries here go through run_with_deadline, which turns
 * process errors into text, and on to run_engine_child, which sets input, process group and
 * limits. parse_json_documents then splits the output into documents, and the readers pick members
 * from them, treating missing or mistyped ones as absent. Containers are found in two steps, a ps
 * listing and one joint inspect of the listed IDs. ImageInspections keeps image documents between
 * calls under a mutex; the free functions ask the engine again.
 */
#include "core/engine/docker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <future>
#include <set>
#include <system_error>

#include "core/engine/compose.hpp"
#include "core/state/hub_mark.hpp"
#include "core/state/hub_record.hpp"
#include "platform/process_text.hpp"
#include "platform/runtime.hpp"
#include "platform/text_lines.hpp"
#include "records/json_documents.hpp"

namespace zimbrel::core {

namespace fs = std::filesystem;

namespace {

// Looking up a key in a non-object answers null instead of failing, so lookups can be chained over
// documents of unknown shape. The pointer aims into value and lasts no longer than it.
const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

std::optional<std::string> text_at(const nlohmann::json& value, const char* pointer) {
  const nlohmann::json::json_pointer at(pointer);
  // at() throws on a path that does not exist, so the path is tested first; a value of another
  // type, null included, counts as absent too.
  if (!value.contains(at)) return std::nullopt;
  const auto& found = value.at(at);
  if (!found.is_string()) return std::nullopt;
  return found.get<std::string>();
}

std::optional<std::string> text_member(const nlohmann::json& value, std::string_view key) {
  const auto* found = member(value, key);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Runs one engine query and answers its documents, or nothing when it failed in any way.
std::optional<std::vector<nlohmann::json>> query_documents(std::vector<std::string> args) {
  platform::Command command = engine_command(selected_engine());
  for (auto& a : args) command.arg(std::move(a));
  auto output = run_with_deadline(std::move(command), inspect_deadline());
  if (!output || !output->status.success()) return std::nullopt;
  return parse_json_documents(output->out);
}

// Whether a failed inspection said that the engine lacks the image (docker: "No such image: x",
// podman: "x: image not known") rather than that the engine could not be asked.
bool says_image_absent(std::string_view err) {
  std::string lower(err);
  for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return lower.find("no such image") != std::string::npos || lower.find("image not known") != std::string::npos;
}

// Whether a failed inspection's standard error says only that objects do not exist (docker: "Error:
// No such object: x", podman: "no such container"), one line each, and says something.
bool says_only_no_such_object(std::string_view err) {
  bool said = false;
  while (auto line = platform::next_nonblank_line(err)) {
    std::string lower(platform::trim_ascii(*line));
    for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower.find("no such object") == std::string::npos && lower.find("no such container") == std::string::npos)
      return false;
    said = true;
  }
  // An empty error output answers false, so a run that failed without a word is still treated as a
  // failure by inspect_listed_containers.
  return said;
}

// An image query: its documents, or nothing; and why the engine could not be asked, when that is
// why there are none. An image the engine lacks is no such failure.
struct ImageQuery {
  std::optional<std::vector<nlohmann::json>> documents;
  // Set when the run gave no answer or failed for another reason than an absent image; callers use
  // it to tell "not there" from "not known".
  std::optional<std::string> failure;
  // A run that said an image is absent: what it printed all the same, and its standard error.
  std::vector<nlohmann::json> printed = {};
  std::string absent_said = {};
};

// The references a failed joint inspection says are absent ("Error: No such image: x", podman's
// "Error: x: image not known"), when every line it wrote names one of them; nothing otherwise.
std::optional<std::set<std::string>> absent_references(std::string_view err, std::span<const std::string> references) {
  std::set<std::string> absent;
  while (auto line = platform::next_nonblank_line(err)) {
    const std::string_view text = platform::trim_ascii(*line);
    bool named = false;
    for (const std::string& reference : references) {
      // The text before the reference is part of the match, so a line about "my/redis" does not
      // count for the reference "redis".
      if (text.ends_with(": No such image: " + reference) || text.ends_with(": no such image: " + reference) ||
          text == "Error: " + reference + ": image not known") {
        absent.insert(reference);
        named = true;
        break;
      }
    }
    // One line that names none of the references makes the whole answer unusable, since the run
    // may then have failed for another reason; the caller falls back to one run per image.
    if (!named) return std::nullopt;
  }
  if (absent.empty()) return std::nullopt;
  return absent;
}

ImageQuery query_image_documents(std::vector<std::string> args);

}  // namespace

std::expected<CapturedOutput, platform::ProcessError> run_engine_child(platform::Command command,
                                                                       std::chrono::milliseconds deadline,
                                                                       std::stop_token stop) {
  // Standard input the caller chose (a state or a dump fed to the child) stays; otherwise none.
  if (command.in == platform::Stdio::inherit) command.in = platform::Stdio::null;
  command.own_process_group = true;
  one_worker_for_a_query(command);
  platform::Limits limits{deadline, std::move(stop)};
  limits.max_output = engine_answer_limit;
  return platform::run_captured(std::move(command), limits);
}

// For callers of run_engine_child, which get the bare process error: a timeout is told with the
// command's label and the deadline that passed, other errors in their own words. The command must
// still hold its arguments.
std::string engine_run_error_text(const platform::Command& command, const platform::ProcessError& error) {
  if (error.kind == platform::ProcessError::Kind::timed_out)
    return engine_timeout_text(engine_command_label(command.args), error.deadline);
  return error.text();
}

std::expected<CapturedOutput, std::string> run_with_deadline(platform::Command command,
                                                             std::chrono::milliseconds deadline,
                                                             std::stop_token stop) {
  // The label is taken before the command is moved into the child; afterwards its arguments may be
  // gone.
  const std::string label = engine_command_label(command.args);
  auto output = run_engine_child(std::move(command), deadline, std::move(stop));
  if (!output) {
    if (output.error().kind == platform::ProcessError::Kind::timed_out)
      return std::unexpected(engine_timeout_text(label, output.error().deadline));
    return std::unexpected(output.error().text());
  }
  return std::move(*output);
}

std::expected<CapturedOutput, std::string> run_engine_bounded(platform::Command command, std::stop_token stop) {
  // Read into a variable first: within one call expression, the deadline could be worked out after
  // the command had been moved from.
  const auto deadline = engine_limit_for(command.args);
  return run_with_deadline(std::move(command), deadline, std::move(stop));
}

// Trimmed standard error wins; a child that wrote nothing but white space there is described by
// its exit status, so the text is not empty.
std::string child_failure_text(const CapturedOutput& output) {
  const std::string err = platform::utf8_lossy(output.err);
  const auto trimmed = platform::trim_ascii(err);
  if (!trimmed.empty()) return std::string(trimmed);
  return "exited with " + output.status.text();
}

namespace {

// Yields one of three results. A successful exit gives documents; an exit that says an image is
// absent gives neither documents nor failure, but keeps the printed part and the error text for
// absent_references; the rest gives a failure: no answer, or a non-zero exit for another reason.
ImageQuery query_image_documents(std::vector<std::string> args) {
  platform::Command command = engine_command(selected_engine());
  for (auto& a : args) command.arg(std::move(a));
  auto output = run_with_deadline(std::move(command), inspect_deadline());
  if (!output) return {std::nullopt, std::move(output.error())};
  if (!output->status.success()) {
    std::string err = platform::utf8_lossy(output->err);
    if (says_image_absent(err)) return {std::nullopt, std::nullopt, parse_json_documents(output->out), std::move(err)};
    return {std::nullopt, child_failure_text(*output)};
  }
  return {parse_json_documents(output->out), std::nullopt};
}

}  // namespace

std::vector<nlohmann::json> collect_parsed_json_documents(std::string_view text) {
  std::vector<nlohmann::json> out;
  while (auto line = platform::next_nonblank_line(text)) {
    if (auto value = records::parse_json_value(*line)) out.push_back(std::move(*value));
  }
  return out;
}

std::vector<nlohmann::json> parse_json_documents(std::string_view bytes) {
  const std::string decoded = platform::utf8_lossy(bytes);
  const auto text = platform::trim_ascii(decoded);
  if (text.empty()) return {};
  // docker's inspect prints one array, a ps with a JSON template one object per line, and both
  // come out as a flat list: [{"Id":"a"},{"Id":"b"}] gives two documents, as do two lines with one
  // object each. Text that parses as something other than an array is read line by line as well.
  if (auto whole = records::parse_json_value(text); whole && whole->is_array()) {
    std::vector<nlohmann::json> documents;
    for (auto& element : *whole) documents.push_back(std::move(element));
    return documents;
  }
  return collect_parsed_json_documents(text);
}

// Nothing comes back both for a label that is missing and for a document without Config or Labels;
// an empty label value is returned as an empty text.
std::optional<std::string> label_from_inspect(const nlohmann::json& document, const std::string& key) {
  const auto* config = member(document, "Config");
  if (config == nullptr) return std::nullopt;
  const auto* labels = member(*config, "Labels");
  if (labels == nullptr) return std::nullopt;
  return text_member(*labels, key);
}

std::optional<std::string> image_labels(const std::string& image, const std::string& key) {
  auto documents = query_documents({"image", "inspect", image});
  if (!documents || documents->empty()) return std::nullopt;
  return label_from_inspect(documents->front(), key);
}

namespace {

void fill_identity(ImageIdentity& identity, const nlohmann::json& document) {
  // Set for any document, even one without these members: it tells that the engine answered, not
  // that an ID was found.
  identity.inspected = true;
  identity.id = text_member(document, "Id");
  identity.created = text_member(document, "Created");
  if (const auto* digests = member(document, "RepoDigests")) identity.repo_digests = json_string_values(*digests);
}

}  // namespace

// A null document leaves inspected false and keeps the name and image, so an image without an
// answer still has its record.
ImageIdentity identity_from_inspect(std::string name, std::string image, const nlohmann::json* document) {
  ImageIdentity identity{std::move(name), std::move(image), false, std::nullopt, std::nullopt, {}};
  if (document != nullptr) fill_identity(identity, *document);
  return identity;
}

namespace {

// One run per distinct reference, all at once; a reference whose run fails maps to nothing, and
// to its failure in `failures` when the engine could not be asked.
std::map<std::string, std::optional<nlohmann::json>> image_documents_one_by_one(
    std::span<const std::string> references, std::map<std::string, std::string>* failures) {
  // The runs are started in one loop and collected in a second; waiting inside the first would
  // make them run one after another. Each task holds its own copy of the reference.
  std::vector<platform::Task<ImageQuery>> runs;
  runs.reserve(references.size());
  for (const std::string& reference : references)
    runs.push_back(platform::spawn([reference] { return query_image_documents({"image", "inspect", reference}); }));
  std::map<std::string, std::optional<nlohmann::json>> out;
  for (std::size_t i = 0; i < references.size(); ++i) {
    ImageQuery query = runs[i].get();
    if (query.documents && !query.documents->empty()) out.emplace(references[i], std::move(query.documents->front()));
    else out.emplace(references[i], std::nullopt);
    if (query.failure && failures != nullptr) failures->insert_or_assign(references[i], std::move(*query.failure));
  }
  return out;
}

// The record of each pair from the documents of its image, and the failure of its inspection.
std::vector<ImageIdentity> identities_of(std::span<const std::pair<std::string, std::string>> pairs,
                                         const std::map<std::string, std::optional<nlohmann::json>>& documents,
                                         const std::map<std::string, std::string>& failures) {
  std::vector<ImageIdentity> identities;
  identities.reserve(pairs.size());
  // One identity per pair, in the order of the pairs, also where two pairs share an image. A pair
  // with an empty image finds no document and no failure, so it comes out as not inspected and
  // without an error.
  for (const auto& [name, image] : pairs) {
    const auto found = documents.find(image);
    const nlohmann::json* document = found != documents.end() && found->second ? &*found->second : nullptr;
    identities.push_back(identity_from_inspect(name, image, document));
    if (const auto failed = failures.find(image); document == nullptr && failed != failures.end())
      identities.back().inspect_error = failed->second;
  }
  return identities;
}

}  // namespace

std::map<std::string, std::optional<nlohmann::json>> image_documents_at_once(std::span<const std::string> references,
                                                                            std::map<std::string, std::string>* failures) {
  // Repeats and empty references are dropped first, because the counts compared below only work
  // when each argument stands for one image.
  std::vector<std::string> distinct;
  for (const auto& reference : references) {
    if (reference.empty() || std::find(distinct.begin(), distinct.end(), reference) != distinct.end()) continue;
    distinct.push_back(reference);
  }
  std::map<std::string, std::optional<nlohmann::json>> out;
  // Without references the command would lack its argument and fail, so no child is started.
  if (distinct.empty()) return out;
  std::vector<std::string> args{"image", "inspect"};
  args.insert(args.end(), distinct.begin(), distinct.end());
  ImageQuery query = query_image_documents(std::move(args));
  auto& documents = query.documents;
  // Documents come in the order of the arguments, so equal counts allow pairing by position.
  if (documents && documents->size() == distinct.size()) {
    for (std::size_t i = 0; i < distinct.size(); ++i) out.emplace(distinct[i], std::move((*documents)[i]));
    return out;
  }
  if (distinct.size() == 1 || query.failure) {
    // The joint run was the image's own, or the engine could not be asked about any of them.
    if (distinct.size() == 1 && documents && !documents->empty()) out.emplace(distinct[0], std::move(documents->front()));
    else
      for (const auto& reference : distinct) out.emplace(reference, std::nullopt);
    if (query.failure && failures != nullptr)
      for (const auto& reference : distinct) failures->insert_or_assign(reference, *query.failure);
    return out;
  }
  // An image the engine lacks fails the joint run, which still prints the others in their order:
  // when it names every image it lacks, that tells which document is whose.
  if (const auto absent = absent_references(query.absent_said, distinct);
      absent && query.printed.size() + absent->size() == distinct.size()) {
    // next moves on only for references that were printed. With a, b and c asked, b named absent
    // and two documents printed, a takes document 0, b maps to nothing and c takes document 1; the
    // count check above keeps next in range.
    std::size_t next = 0;
    for (const auto& reference : distinct) {
      if (absent->contains(reference)) out.emplace(reference, std::nullopt);
      else out.emplace(reference, std::move(query.printed[next++]));
    }
    return out;
  }
  // Otherwise one run per image tells which.
  return image_documents_one_by_one(distinct, failures);
}

// Asks the engine only about images not yet held, in one joint run where possible. An image the
// engine lacks is held as an empty entry, so it is not asked about again until forget. The lock
// stays held during the engine run, so a second caller for the same images waits and then finds
// the documents already there.
std::vector<ImageIdentity> ImageInspections::inspect(std::span<const std::pair<std::string, std::string>> pairs) {
  const std::lock_guard hold(mutex_);
  std::vector<std::string> unseen;
  for (const auto& reference : distinct_image_references(pairs)) {
    if (!documents_.contains(reference)) unseen.push_back(reference);
  }
  std::map<std::string, std::string> failures;
  auto documents = image_documents_at_once(unseen, &failures);
  // A failed inspection is not kept: the next caller asks the engine again.
  for (const auto& [reference, failure] : failures) documents.erase(reference);
  // The failed entries are gone by now and the unseen ones are new keys, so merge, which leaves
  // existing keys alone, takes them all over.
  documents_.merge(std::move(documents));
  return identities_of(pairs, documents_, failures);
}

// Fills the store through inspect, then reads it under a lock of its own, taken after inspect has
// released its lock. Nothing comes back for an empty reference, an absent image or a failed
// inspection, or when forget ran between the two.
std::optional<nlohmann::json> ImageInspections::document(const std::string& reference) {
  const std::pair<std::string, std::string> pair{reference, reference};
  (void)inspect(std::span(&pair, 1));
  const std::lock_guard hold(mutex_);
  const auto found = documents_.find(reference);
  if (found == documents_.end()) return std::nullopt;
  return found->second;
}

void ImageInspections::forget() {
  const std::lock_guard hold(mutex_);
  documents_.clear();
}

// Unlike in a joint run, a failure here concerns one image alone, at the price of one child per
// image.
std::vector<ImageIdentity> inspect_image(std::span<const std::pair<std::string, std::string>> pairs) {
  // One engine run per distinct image, all at once; pairs that share an image share its answer.
  std::map<std::string, std::string> failures;
  auto documents = image_documents_one_by_one(distinct_image_references(pairs), &failures);
  return identities_of(pairs, documents, failures);
}

// First appearance sets the order: images b, a, b and an empty one give b, a.
std::vector<std::string> distinct_image_references(std::span<const std::pair<std::string, std::string>> pairs) {
  std::vector<std::string> references;
  for (const auto& pair : pairs) {
    const std::string& image = pair.second;
    if (image.empty() || std::find(references.begin(), references.end(), image) != references.end()) continue;
    references.push_back(image);
  }
  return references;
}

std::vector<ImageIdentity> inspect_images_at_once(std::span<const std::pair<std::string, std::string>> pairs) {
  std::map<std::string, std::string> failures;
  auto documents = image_documents_at_once(distinct_image_references(pairs), &failures);
  return identities_of(pairs, documents, failures);
}

// The first PG_MAJOR entry decides: "PG_MAJOR=16" gives 16, and so does "PG_MAJOR=+16", while
// "PG_MAJOR=16.2", an empty value or 4294967296, which does not fit 32 bits, gives nothing. Later
// entries are not tried after an unreadable one.
std::optional<std::uint32_t> pg_major_from_inspect(const nlohmann::json& document) {
  const auto* config = member(document, "Config");
  if (config == nullptr || !config->is_object()) return std::nullopt;
  const auto* env = member(*config, "Env");
  if (env == nullptr || !env->is_array()) return std::nullopt;
  for (const auto& entry : *env) {
    if (!entry.is_string()) continue;
    const auto& text = entry.get_ref<const std::string&>();
    if (!text.starts_with("PG_MAJOR=")) continue;
    auto digits = platform::trim_ascii(std::string_view(text).substr(text.find('=') + 1));
    // from_chars takes no leading plus sign, so one is removed beforehand.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars stops at the first character that is not a digit and still reports success, so
    // the end is compared too.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> image_env(const std::string& image) {
  auto documents = query_documents({"image", "inspect", image});
  if (!documents || documents->empty()) return std::nullopt;
  return pg_major_from_inspect(documents->front());
}

// The first key that holds a text wins. Without an ID the row could not be inspected or matched,
// so it is dropped, while a missing Status is kept as absent.
std::optional<PsRow> read_ps_row(const nlohmann::json& document) {
  std::optional<std::string> id;
  for (const char* key : {"ID", "Id", "ContainerID"}) {
    id = text_member(document, key);
    if (id) break;
  }
  if (!id) return std::nullopt;
  return PsRow{std::move(*id), text_member(document, "Status")};
}

std::vector<PsRow> read_ps_rows(std::span<const nlohmann::json> documents) {
  std::vector<PsRow> rows;
  for (const auto& d : documents)
    if (auto row = read_ps_row(d)) rows.push_back(std::move(*row));
  return rows;
}

std::vector<std::string> json_string_values(const nlohmann::json& list) {
  std::vector<std::string> values;
  if (!list.is_array()) return values;
  for (const auto& v : list)
    if (v.is_string()) values.push_back(v.get<std::string>());
  return values;
}

std::map<std::string, std::string> collect_string_entries(const nlohmann::json& object) {
  std::map<std::string, std::string> entries;
  if (!object.is_object()) return entries;
  for (const auto& [key, value] : object.items())
    if (value.is_string()) entries.emplace(key, value.get<std::string>());
  return entries;
}

ContainerRecord container_from_inspect(const nlohmann::json& document, std::span<const PsRow> rows) {
  ContainerRecord record;
  record.id = text_member(document, "Id");
  if (auto name = text_member(document, "Name")) record.names = std::vector<std::string>{std::move(*name)};
  record.image = text_at(document, "/Config/Image");
  // In an inspection the top-level "Image" is the image's ID, while Config.Image is the name the
  // container was created with.
  record.image_id = text_member(document, "Image");
  const nlohmann::json::json_pointer labels_at("/Config/Labels");
  if (document.is_object() && document.contains(labels_at) && document.at(labels_at).is_object())
    record.labels = collect_string_entries(document.at(labels_at));
  if (record.id) {
    for (const auto& row : rows) {
      // ps may print shortened IDs, so a row belongs to the record whose full ID begins with the
      // row's: row 3f2a91 matches 3f2a91c07d. The status text comes from there, since the
      // inspection's State.Status is the bare state.
      if (record.id->starts_with(row.id)) {
        record.status = row.status;
        break;
      }
    }
  }
  record.state = text_at(document, "/State/Status");
  if (record.labels) {
    if (auto found = record.labels->find("com.docker.compose.service"); found != record.labels->end())
      record.service = found->second;
  }
  return record;
}

std::vector<ContainerRecord> containers_from_inspect(std::span<const nlohmann::json> documents,
                                                     std::span<const PsRow> rows) {
  std::vector<ContainerRecord> records;
  records.reserve(documents.size());
  for (const auto& d : documents) records.push_back(container_from_inspect(d, rows));
  return records;
}

namespace {

// The folder as the engine's children see it (engine_folder_text), which compose records as the
// project's working folder.
std::expected<std::string, std::string> engine_folder(const fs::path& folder) {
  std::error_code ec;
  // canonical needs an existing folder and resolves links, so a folder that is gone yields an
  // error and not an empty list.
  const auto resolved = fs::canonical(folder, ec);
  if (ec) return std::unexpected(ec.message());
  return platform::utf8_lossy(resolved.string());
}

// The containers that a `ps -a --filter <filter>` lists, in one inspection.
std::expected<std::vector<ContainerRecord>, std::string> list_and_inspect(const std::string& filter) {
  const EngineChoice engine = selected_engine();
  platform::Command listing = engine_command(engine);
  // -a adds containers that do not run; the template prints one JSON object per line, which
  // parse_json_documents reads.
  listing.args = {"ps", "-a", "--filter", filter, "--format", "{{json .}}"};
  auto listed = run_with_deadline(std::move(listing), inspect_deadline());
  if (!listed) return std::unexpected(listed.error());
  if (!listed->status.success()) return std::unexpected(child_failure_text(*listed));
  return inspect_listed_containers(read_ps_rows(parse_json_documents(listed->out)));
}

constexpr std::string_view kWorkingFolderLabel = "com.docker.compose.project.working_dir";

}  // namespace

std::expected<std::vector<ContainerRecord>, std::string> inspect_listed_containers(std::span<const PsRow> rows) {
  // An inspect without IDs would fail, and no containers is a valid answer.
  if (rows.empty()) return std::vector<ContainerRecord>{};
  platform::Command inspection = new_engine_command();
  inspection.arg("inspect");
  for (const auto& row : rows) inspection.arg(row.id);
  auto inspected = run_with_deadline(std::move(inspection), inspect_deadline());
  if (!inspected) return std::unexpected(inspected.error());
  // A container removed since the listing (a one-off run that ended, one recreated) fails the run
  // while the others are still printed: it is left out.
  if (!inspected->status.success() && !says_only_no_such_object(platform::utf8_lossy(inspected->err)))
    return std::unexpected(child_failure_text(*inspected));
  const auto documents = parse_json_documents(inspected->out);
  return containers_from_inspect(documents, rows);
}

namespace {

// Whether a container of the folder's project is the folder's own: it carries the mark of the hub
// whose record names the folder, or compose made it in this very folder.
bool made_for_folder(const ContainerRecord& record, const std::optional<HubRecord>& hub, const fs::path& folder,
                     const std::string& folder_text) {
  if (!record.labels) return false;
  if (hub) {
    // With a hub record, a mark decides alone: another hub's mark refuses the container even if
    // its working folder matches. Containers without a mark fall through to the working folder
    // label.
    const auto mark = record.labels->find(std::string(kHubMarkLabel));
    if (mark != record.labels->end()) return mark->second == hub->id;
  }
  const auto found = record.labels->find(std::string(kWorkingFolderLabel));
  if (found == record.labels->end()) return false;
  return found->second == folder_text || (hub && same_folder(found->second, folder));
}

}  // namespace

std::expected<std::vector<ContainerRecord>, std::string> list_deployment_containers(const fs::path& folder) {
  const auto folder_text = engine_folder(folder);
  if (!folder_text) return std::unexpected(folder_text.error());
  // A hub is listed by the project it was made with, wherever its folder has gone since.
  if (const std::optional<HubRecord> hub = own_hub_record(folder)) {
    auto listed = list_and_inspect(fmt::format("label=com.docker.compose.project={}", hub->project));
    if (!listed) return listed;
    // The project name alone does not prove where a container came from, so the listing is
    // narrowed to those made for this folder.
    std::erase_if(*listed, [&](const ContainerRecord& record) { return !made_for_folder(record, hub, folder, *folder_text); });
    return listed;
  }
  // Without a hub record the engine's filter does the whole selection by label value, so the
  // result is not sifted again.
  return list_and_inspect(fmt::format("label={}={}", kWorkingFolderLabel, *folder_text));
}

std::expected<ProjectListing, std::string> list_project_containers(const fs::path& folder) {
  const auto folder_text = engine_folder(folder);
  if (!folder_text) return std::unexpected(folder_text.error());
  const std::optional<HubRecord> hub = own_hub_record(folder);
  const std::string project = hub ? hub->project : compose_project_name(*folder_text);
  // An empty project name cannot serve as a filter, so the folder's own listing is used and others
  // stays empty.
  if (project.empty()) {
    auto own = list_deployment_containers(folder);
    if (!own) return std::unexpected(std::move(own.error()));
    return ProjectListing{std::move(*own), {}};
  }
  auto listed = list_and_inspect(fmt::format("label=com.docker.compose.project={}", project));
  if (!listed) return std::unexpected(std::move(listed.error()));
  ProjectListing split;
  for (auto& record : *listed) {
    // A container that shares the project name but was made elsewhere, such as in a second folder
    // that yields the same name, goes to others.
    const bool own = made_for_folder(record, hub, folder, *folder_text);
    (own ? split.own : split.others).push_back(std::move(record));
  }
  return split;
}

std::optional<std::string> socket_path_from_answer(std::string_view answer, std::string_view default_socket) {
  std::string_view text = answer;
  if (text.size() > 6 && text.starts_with("unix://")) {
    if (text == "unix://") return std::nullopt;
    text.remove_prefix(7);
  }
  if (text.empty()) return std::nullopt;
  if (!text.starts_with("/")) return std::nullopt;
  if (text == default_socket) return std::nullopt;
  return std::string(text);
}

// Nothing comes back for a failed query, an engine reached without a local socket and the default
// socket alike.
std::optional<std::string> engine_socket_path(const EngineChoice& engine) {
#ifdef _WIN32
  (void)engine;
  return std::nullopt;
#else
  platform::Command command = engine_command(engine);
  std::string_view default_socket;
  if (engine.kind == EngineKind::docker) {
    command.args = {"context", "inspect", "--format", "{{.Endpoints.docker.Host}}"};
    default_socket = "/var/run/docker.sock";
  } else {
    command.args = {"info", "--format", "{{.Host.RemoteSocket.Path}}"};
    default_socket = "/run/podman/podman.sock";
  }
  auto output = run_with_deadline(std::move(command), inspect_deadline());
  if (!output || !output->status.success()) return std::nullopt;
  const std::string answer = platform::utf8_lossy(output->out);
  return socket_path_from_answer(platform::trim_ascii(answer), default_socket);
#endif
}

}  // namespace zimbrel::core
