/*
 * Turns a hub's record into JSON and back, and decides whether the record found in a folder
 * belongs to that folder. read_hub_record checks what is at the path before reading it and passes
 * the text to hub_record_from_text, which refuses it at the first bad field. own_hub_record then
 * compares the recorded device and inode with the folder's present ones. recorded_project and
 * recorded_engine go through it, so a copied folder does not answer with the original's project or
 * engine.
 */
#include "core/state/hub_record.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/state/file_access.hpp"
#include "core/state/hub_mark.hpp"
#include "platform/text_file.hpp"

namespace zimbrel::core {

namespace fs = std::filesystem;

namespace {

// A record is a few short fields; anything larger is not one of ours.
constexpr std::size_t kRecordFileLimit = 16 * 1024;

std::optional<std::string> text_member(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Only a JSON number without sign or fraction counts: -1, 1.0 and "1" all give nothing, so no
// value is converted by wrapping or rounding.
std::optional<std::uint64_t> number_member(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number_unsigned()) return std::nullopt;
  return found->get<std::uint64_t>();
}

}  // namespace

std::optional<FolderIdentity> folder_identity(const fs::path& path) {
  struct stat info {};
  // stat follows links, so a link to a folder gives the identity of the folder it leads to. A path
  // that reaches a file gives nothing.
  if (path.empty() || ::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  return FolderIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

bool same_folder(const fs::path& a, const fs::path& b) {
  // Equal texts are the same folder even when nothing is there.
  if (a == b) return true;
  const auto first = folder_identity(a);
  // `first` has to be tested: two unreachable paths both give nothing, and two empty optionals
  // would compare equal.
  return first && first == folder_identity(b);
}

std::string hub_record_text(const HubRecord& record) {
  // The ordered document writes its keys in the order they are set here.
  nlohmann::ordered_json document;
  document["id"] = record.id;
  document["folder"] = {{"device", record.folder.device}, {"inode", record.folder.inode}};
  document["path"] = record.path;
  document["project"] = record.project;
  document["engine"] = record.engine;
  // `copied_from` is written only for a copy; a missing path becomes "", which reads back as an
  // empty text and not as nothing.
  if (record.copied_from_id)
    document["copied_from"] = {{"id", *record.copied_from_id}, {"path", record.copied_from_path.value_or("")}};
  // A path on Linux may hold bytes that are not UTF-8. The replace handler writes a replacement
  // character for them, where the default would throw, so `path` may differ from the real one; the
  // folder's identity does not depend on it.
  return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::expected<HubRecord, std::string> hub_record_from_text(std::string_view text) {
  // With exceptions off, text that does not parse gives a discarded value, which is no object and
  // so is refused by the next line.
  const nlohmann::json document = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (!document.is_object()) return std::unexpected("it holds no JSON object");
  HubRecord record;
  const auto id = text_member(document, "id");
  if (!id || !is_hub_id(*id)) return std::unexpected("its `id` is not a hub id");
  record.id = *id;
  const auto folder = document.find("folder");
  if (folder == document.end() || !folder->is_object()) return std::unexpected("it has no `folder`");
  const auto device = number_member(*folder, "device");
  const auto inode = number_member(*folder, "inode");
  if (!device || !inode) return std::unexpected("its `folder` has no device and inode");
  record.folder = FolderIdentity{*device, *inode};
  const auto path = text_member(document, "path");
  const auto project = text_member(document, "project");
  const auto engine = text_member(document, "engine");
  // An empty path is accepted, an empty project is not.
  if (!path || !project || project->empty()) return std::unexpected("it has no `path` and `project`");
  if (!engine || (*engine != "docker" && *engine != "podman"))
    return std::unexpected("its `engine` is neither docker nor podman");
  record.path = *path;
  record.project = *project;
  record.engine = *engine;
  // A record without `copied_from` is complete, but one that is there must name a valid hub id; it
  // is not passed over when malformed.
  if (const auto from = document.find("copied_from"); from != document.end()) {
    if (!from->is_object()) return std::unexpected("its `copied_from` is not an object");
    const auto from_id = text_member(*from, "id");
    if (!from_id || !is_hub_id(*from_id)) return std::unexpected("its `copied_from` names no hub id");
    record.copied_from_id = *from_id;
    record.copied_from_path = text_member(*from, "path").value_or("");
  }
  return record;
}

std::expected<std::optional<HubRecord>, std::string> read_hub_record(const fs::path& folder) {
  const fs::path file = folder / kHubRecordFile;
  std::error_code ec;
  const auto status = fs::symlink_status(file, ec);
  // A missing record is tested before `ec`, which may be set for it too; it is an empty answer,
  // not an error.
  if (status.type() == fs::file_type::not_found) return std::optional<HubRecord>();
  const std::string shown = file.string();
  if (ec) return std::unexpected(fmt::format("{}: {}", shown, ec.message()));
  if (fs::is_symlink(status)) return std::unexpected(fmt::format("{} is a link, not this hub's record", shown));
  if (!fs::is_regular_file(status))
    return std::unexpected(fmt::format("{} is not a file, so it holds no hub record", shown));
  auto text = platform::read_text_file(file, kRecordFileLimit);
  // The reasons below carry the file's name, since hub_record_from_text sees only the text and
  // words its reasons as "its ..." or "it ...".
  if (!text) return std::unexpected(fmt::format("{}: {}", shown, text.error().message()));
  auto record = hub_record_from_text(*text);
  if (!record) return std::unexpected(fmt::format("{} is not a hub record as zimbrel writes them: {}", shown, record.error()));
  return std::optional<HubRecord>(std::move(*record));
}

std::expected<void, std::error_code> write_hub_record(const fs::path& folder, const HubRecord& record) {
  return write_deployment_file(folder, kHubRecordFile, hub_record_text(record));
}

std::optional<HubRecord> own_hub_record(const fs::path& folder) {
  auto read = read_hub_record(folder);
  // A record that is missing and one that is refused look the same from here on; a caller that
  // must tell them apart uses read_hub_record.
  if (!read || !*read) return std::nullopt;
  // A folder that cannot be reached has no identity, which equals no recorded one, so it also ends
  // here.
  if (folder_identity(folder) != (*read)->folder) return std::nullopt;
  return std::move(**read);
}

std::optional<std::string> recorded_project(const fs::path& folder) {
  auto record = own_hub_record(folder);
  if (!record) return std::nullopt;
  return std::move(record->project);
}

std::optional<std::string> recorded_engine(const fs::path& folder) {
  auto record = own_hub_record(folder);
  if (!record) return std::nullopt;
  return std::move(record->engine);
}

}  // namespace zimbrel::core
