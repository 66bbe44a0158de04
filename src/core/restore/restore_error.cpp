/*
 * Turns a restore error into three forms: a sentence for the user, a list of underlying causes and
 * a structured text for debugging. Each form is chosen by the alternative the variant holds, and
 * errors that wrap another error ask the inner one for the same form. `Kept` wraps a whole
 * `RestoreError`, so these calls recurse until they reach the failure that started it.
 */
#include "core/restore/restore_error.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/error_debug.hpp"

namespace zimbrel::core {

std::string RestoreError::message() const {
  // There is no catch-all handler, so a new alternative in the variant does not compile until it
  // has been given a message here.
  return std::visit(
      Overload{
          [](const NotAHub& e) { return fmt::format("{} is not a hub: no profile to read", e.folder.string()); },
          [](const Profile& e) { return fmt::format("the profile could not be read: {}", e.error.message()); },
          [](const NoManifest& e) {
            return fmt::format("{} holds no {} \u2014 not a Zimbrel backup", e.folder.string(), kManifestName);
          },
          [](const Manifest& e) { return fmt::format("the manifest could not be read: {}", e.message); },
          [](const Format& e) {
            return fmt::format("this backup was written in format {}; this version of Zimbrel reads format {}",
                               e.format, kReadsFormat);
          },
          [](const Blocked& e) { return fmt::format("the restore cannot go ahead: {}", fmt::join(e.reasons, "; ")); },
          [](const Backup& e) { return e.error.message(); },
          [](const Engine& e) { return e.message; },
          [](const Io& e) { return fmt::format("{}: {}", e.path.string(), e.source.message()); },
          [](const Kept& e) {
            return fmt::format("{}; the hub is left stopped, and the data this restore replaced is kept in {}",
                               e.error->message(), kept_volumes_text(e.volumes));
          },
      },
      value);
}

// The last name is joined with "and", the others with commas. For three volumes, index 1 gets ", "
// because 2 is not 3, and index 2 gets " and ". An empty list would leave the sentence without a
// name; `keeping` builds `Kept` only with at least one volume.
std::string kept_volumes_text(const std::vector<std::string>& volumes) {
  std::string names;
  for (std::size_t i = 0; i < volumes.size(); ++i) {
    if (i > 0) names += i + 1 == volumes.size() ? " and " : ", ";
    names += fmt::format("`{}`", volumes[i]);
  }
  return fmt::format("{} {}", volumes.size() == 1 ? "the volume" : "the volumes", names);
}

// `Kept` adds no cause of its own and hands on those of the error inside. Alternatives not handled
// here have no separate causes and give an empty list.
std::vector<std::string> RestoreError::causes() const {
  if (auto* e = std::get_if<Kept>(&value)) return e->error->causes();
  if (auto* e = std::get_if<Backup>(&value)) return e->error.causes();
  if (auto* e = std::get_if<Io>(&value)) return {e->source.message()};
  return {};
}

// Mirrors the shape of the variant: one value is written as a tuple, several as a record with
// named fields. Like `message`, it must handle each alternative to compile.
std::string RestoreError::debug_text() const {
  return std::visit(
      Overload{
          [](const NotAHub& e) { return debug::tuple("NotAHub", debug::of(e.folder)); },
          [](const Profile& e) { return debug::tuple("Profile", e.error.debug_text()); },
          [](const NoManifest& e) { return debug::tuple("NoManifest", debug::of(e.folder)); },
          [](const Manifest& e) { return debug::tuple("Manifest", debug::of(e.message)); },
          [](const Format& e) { return debug::tuple("Format", std::to_string(e.format)); },
          [](const Blocked& e) {
            std::string list = "[";
            // The separator goes before each item but the first, so two reasons give `[a, b]` and
            // none give `[]`.
            for (size_t i = 0; i < e.reasons.size(); ++i) list += (i ? ", " : "") + debug::of(e.reasons[i]);
            return debug::tuple("Blocked", list + "]");
          },
          [](const Backup& e) { return debug::tuple("Backup", e.error.debug_text()); },
          [](const Engine& e) { return debug::tuple("Engine", debug::of(e.message)); },
          [](const Io& e) {
            return debug::record("Io", {{"path", debug::of(e.path)}, {"source", debug::of(e.source)}});
          },
          [](const Kept& e) {
            std::string list = "[";
            for (size_t i = 0; i < e.volumes.size(); ++i) list += (i ? ", " : "") + debug::of(e.volumes[i]);
            // The inner error is written out in full by the same method, so the original failure
            // stays visible inside the wrapper.
            return debug::record("Kept", {{"error", e.error->debug_text()}, {"volumes", list + "]"}});
          },
      },
      value);
}

}  // namespace zimbrel::core
