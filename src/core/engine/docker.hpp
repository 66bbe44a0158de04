#pragma once

// Engine commands run to completion under a deadline, the readers of their output, and the
// inspection of images and of a deployment's containers.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/engine/containers.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/engine_limits.hpp"
#include "platform/process.hpp"

namespace zimbrel::core {

using CapturedOutput = platform::Output;

// The deadline of every image and container query.
inline std::chrono::milliseconds inspect_deadline() { return engine_limit(EngineWork::query); }

// The bound of an engine's answer to a query: far above the inspection of a whole hub.
inline constexpr std::size_t engine_answer_limit = std::size_t{16} << 20;

// Runs the command with both output streams captured and standard input on the null device unless the
// command names another. The child leads its own process group, which is killed when the deadline passes, the token is
// cancelled or it writes more than engine_answer_limit ("wrote more than 16 MiB of output"). A
// non-zero exit is not an error here.
std::expected<CapturedOutput, platform::ProcessError> run_engine_child(platform::Command command,
                                                                       std::chrono::milliseconds deadline,
                                                                       std::stop_token stop = {});
// run_engine_child with its error as a text: a passed deadline names the engine command and how
// long it had (engine_timeout_text).
std::expected<CapturedOutput, std::string> run_with_deadline(platform::Command command,
                                                             std::chrono::milliseconds deadline,
                                                             std::stop_token stop = {});
// run_with_deadline under the limit of the command's work (engine_limit_for its arguments).
std::expected<CapturedOutput, std::string> run_engine_bounded(platform::Command command, std::stop_token stop = {});
// The text of an engine child's failure: engine_timeout_text for a passed deadline, else the
// process error's own text.
std::string engine_run_error_text(const platform::Command& command, const platform::ProcessError& error);

// The trimmed standard error, else "exited with " and the exit status's text.
std::string child_failure_text(const CapturedOutput& output);

// Every line that is not blank after trimming, parsed whole; a line that does not parse is skipped.
std::vector<nlohmann::json> collect_parsed_json_documents(std::string_view text);
// The JSON documents the engine printed: the elements of one array, else one document per
// non-blank line (collect_parsed_json_documents).
std::vector<nlohmann::json> parse_json_documents(std::string_view bytes);

struct ImageIdentity {
  std::string name;
  std::string image;
  bool inspected = false;
  std::optional<std::string> id;
  std::optional<std::string> created;
  std::vector<std::string> repo_digests;
  // Why the engine could not say whether it has the image (it did not answer, timed out, or
  // failed otherwise); none when it answered, also when it answered that the image is absent.
  std::optional<std::string> inspect_error = std::nullopt;
  friend bool operator==(const ImageIdentity&, const ImageIdentity&) = default;
};

struct PsRow {
  std::string id;
  std::optional<std::string> status;
  friend bool operator==(const PsRow&, const PsRow&) = default;
};

// One label of an image, from "/Config/Labels".
std::optional<std::string> image_labels(const std::string& image, const std::string& key);
// The identity of each (name, image) pair, in order; a failure gives a record not inspected.
std::vector<ImageIdentity> inspect_image(std::span<const std::pair<std::string, std::string>> pairs);
// What inspect_image answers, from one engine run that names every distinct image; when that
// run fails (an image the engine lacks fails it whole) or answers another number of documents,
// inspect_image's run per image answers instead.
std::vector<ImageIdentity> inspect_images_at_once(std::span<const std::pair<std::string, std::string>> pairs);
// The pairs' images, each once, in their first order; empty texts left out.
std::vector<std::string> distinct_image_references(std::span<const std::pair<std::string, std::string>> pairs);
// The inspection document of each distinct reference, from one "image inspect" run naming them all;
// when that run fails or answers another number of documents, from one run per reference, all at
// once. A reference whose run fails maps to nothing.
// Why the engine could not be asked about a reference is put in `failures`, when given.
std::map<std::string, std::optional<nlohmann::json>> image_documents_at_once(
    std::span<const std::string> references, std::map<std::string, std::string>* failures = nullptr);
// The record of one pair from its image's inspection document; not inspected without one.
ImageIdentity identity_from_inspect(std::string name, std::string image, const nlohmann::json* document);
// One label of an image's inspection document, from "/Config/Labels".
std::optional<std::string> label_from_inspect(const nlohmann::json& document, const std::string& key);
// What inspect_images_at_once answers, with each reference asked of the engine once for the life
// of this object: the references it has not seen are asked together, the others answered from
// before. Keep one only for a stretch of a command in which no image is pulled, tagged, built or
// removed. Safe to share between threads.
class ImageInspections {
 public:
  std::vector<ImageIdentity> inspect(std::span<const std::pair<std::string, std::string>> pairs);
  // The reference's inspection document, asked now when it was not before; nothing when the
  // engine lacks the image or could not be asked.
  std::optional<nlohmann::json> document(const std::string& reference);
  // Forgets every answer: an image was pulled, tagged, built or removed.
  void forget();

 private:
  std::mutex mutex_;
  std::map<std::string, std::optional<nlohmann::json>> documents_;
};
// The PostgreSQL major version the image's environment declares (PG_MAJOR).
std::optional<std::uint32_t> image_env(const std::string& image);
// The containers of a listing's rows, in one inspection; one removed since the listing is left out.
std::expected<std::vector<ContainerRecord>, std::string> inspect_listed_containers(std::span<const PsRow> rows);
// Every container whose compose working-folder label names this folder, running or not.
std::expected<std::vector<ContainerRecord>, std::string> list_deployment_containers(
    const std::filesystem::path& folder);

// The containers of the folder's compose project, in one listing and one inspection: those whose
// working-folder label names this folder, and the others (another folder's of the same project name).
struct ProjectListing {
  std::vector<ContainerRecord> own;
  std::vector<ContainerRecord> others;
};
std::expected<ProjectListing, std::string> list_project_containers(const std::filesystem::path& folder);
// The engine's socket, when it differs from the engine kind's default.
std::optional<std::string> engine_socket_path(const EngineChoice& engine);

std::optional<PsRow> read_ps_row(const nlohmann::json& document);
std::vector<PsRow> read_ps_rows(std::span<const nlohmann::json> documents);
ContainerRecord container_from_inspect(const nlohmann::json& document, std::span<const PsRow> rows);
std::vector<ContainerRecord> containers_from_inspect(std::span<const nlohmann::json> documents,
                                                     std::span<const PsRow> rows);
std::vector<std::string> json_string_values(const nlohmann::json& list);
std::map<std::string, std::string> collect_string_entries(const nlohmann::json& object);
std::optional<std::string> socket_path_from_answer(std::string_view answer, std::string_view default_socket);
// The first "PG_MAJOR=" entry of an image's Config.Env, read as an unsigned 32-bit number.
std::optional<std::uint32_t> pg_major_from_inspect(const nlohmann::json& document);

}  // namespace zimbrel::core
