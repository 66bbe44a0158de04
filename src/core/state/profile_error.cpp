/*
 * Renders the profile and hub file errors as text: message() gives a sentence for the user,
 * debug_text() a structured form with the alternative's name and fields, and causes() the
 * underlying reasons. Errors that wrap another error build on its text, so a ProvideError shows up
 * inside a ProfileError, and that inside a HubFilesError. The visits that name their alternatives
 * one by one stop compiling when a new one is added; the two causes() methods accept it silently
 * with an empty list.
 */
#include "core/state/profile_error.hpp"

#include <fmt/format.h>

#include "core/error_debug.hpp"

namespace zimbrel::core {

// NeedsAuthorization gets its full instructions here, while Unacceptable already carries a
// finished sentence that is passed on unchanged.
std::string ProvideError::message() const {
  return std::visit(
      Overload{
          [](const NeedsAuthorization& e) {
            return fmt::format(
                "`{}`'s release asks for a key of its own, and the coordination server has to vouch for a key before "
                "any other service accepts what is signed with it. That takes a re-authorization: run `zimbrel "
                "authorize`, which mints the key and sends it to be accepted, then `zimbrel update` again.",
                e.service);
          },
          [](const Unacceptable& e) { return e.message; },
      },
      value);
}

std::string ProvideError::debug_text() const {
  return std::visit(Overload{
                        [](const NeedsAuthorization& e) {
                          return debug::record("NeedsAuthorization", {{"service", debug::of(e.service)}});
                        },
                        [](const Unacceptable& e) { return debug::tuple("Unacceptable", debug::of(e.message)); },
                    },
                    value);
}

namespace {

// The display text of a profile error.
std::string fmt_profile_error(const ProfileError& error) {
  return std::visit(
      Overload{
          [](const ProfileError::Io& e) { return e.error.message(); },
          [](const ProfileError::Malformed& e) {
            // Just the top text of the chain goes into the sentence; causes() hands out the texts
            // of the chain.
            return fmt::format("{} is not a readable hub profile: {}", e.path.string(), e.source.top());
          },
          [](const ProfileError::WrongKind& e) {
            return fmt::format("{} describes a {} deployment, not a hub one", e.path.string(), e.found);
          },
          [](const ProfileError::Earlier& e) {
            // `found` brings its own wording: "version 1.0" gives "its profile is version 1.0,
            // this one reads version 2.0", and "unversioned" fits the same slot.
            return fmt::format(
                "The hub in {} was written by an earlier zimbrel (its profile is {}, this one reads version {}) and "
                "cannot be read by this one. It has to be created again: `zimbrel hub create`.",
                e.folder.string(), e.found, ProfileError::kReadsVersion);
          },
          [](const ProfileError::Provide& e) { return fmt::format("{} Nothing was written.", e.error.message()); },
          [](const ProfileError::Layout& e) { return e.message; },
      },
      error.value);
}

}  // namespace

// Forwards to the free function above, which also adds "Nothing was written." after a Provide
// error's own message.
std::string ProfileError::message() const { return fmt_profile_error(*this); }

std::vector<std::string> ProfileError::causes() const {
  // The generic lambda takes WrongKind, Earlier and Layout, whose message already says everything.
  // Overload resolution prefers the exact lambdas for the other three, so their place in the list
  // does not matter.
  return std::visit(Overload{
                        [](const Io& e) { return std::vector<std::string>{e.error.message()}; },
                        [](const Malformed& e) { return chain_texts(e.source); },
                        [](const Provide& e) { return std::vector<std::string>{e.error.message()}; },
                        [](const auto&) { return std::vector<std::string>{}; },
                    },
                    value);
}

// The nested ProvideError supplies text that is already in debug form, so it is inserted as it is
// instead of going through debug::of.
std::string ProfileError::debug_text() const {
  return std::visit(
      Overload{
          [](const Io& e) { return debug::tuple("Io", debug::of(e.error)); },
          [](const Malformed& e) {
            return debug::record("Malformed", {{"path", debug::of(e.path)}, {"source", debug::of(e.source)}});
          },
          [](const WrongKind& e) {
            return debug::record("WrongKind", {{"path", debug::of(e.path)}, {"found", debug::of(e.found)}});
          },
          [](const Earlier& e) {
            return debug::record("Earlier", {{"folder", debug::of(e.folder)}, {"found", debug::of(e.found)}});
          },
          [](const Provide& e) { return debug::tuple("Provide", e.error.debug_text()); },
          [](const Layout& e) { return debug::tuple("Layout", debug::of(e.message)); },
      },
      value);
}

// The Profile alternative embeds the whole ProfileError sentence, so advice such as creating the
// hub again reaches the user through this error too.
std::string HubFilesError::message() const {
  return std::visit(
      Overload{
          [](const NotADeployment& e) { return fmt::format("{} is not a deployment folder", e.folder.string()); },
          [](const Unreadable& e) { return fmt::format("could not read {}: {}", e.path.string(), e.source.message()); },
          [](const Unwritable& e) {
            return fmt::format("could not write {}: {}", e.path.string(), e.source.message());
          },
          [](const NotYaml& e) { return fmt::format("the file is not valid YAML: {}", e.message); },
          [](const Profile& e) { return fmt::format("the profile could not be read: {}", e.error.message()); },
      },
      value);
}

// Only the two alternatives that hold a system error code have a cause to list. A nested profile
// error gives none here; its text is part of message().
std::vector<std::string> HubFilesError::causes() const {
  if (auto* e = std::get_if<Unreadable>(&value)) return {e->source.message()};
  if (auto* e = std::get_if<Unwritable>(&value)) return {e->source.message()};
  return {};
}

// Mirrors the alternatives of message(), but keeps path and source as separate fields. The wrapped
// ProfileError nests in its own debug form.
std::string HubFilesError::debug_text() const {
  return std::visit(
      Overload{
          [](const NotADeployment& e) { return debug::tuple("NotADeployment", debug::of(e.folder)); },
          [](const Unreadable& e) {
            return debug::record("Unreadable", {{"path", debug::of(e.path)}, {"source", debug::of(e.source)}});
          },
          [](const Unwritable& e) {
            return debug::record("Unwritable", {{"path", debug::of(e.path)}, {"source", debug::of(e.source)}});
          },
          [](const NotYaml& e) { return debug::tuple("NotYaml", debug::of(e.message)); },
          [](const Profile& e) { return debug::tuple("Profile", e.error.debug_text()); },
      },
      value);
}

}  // namespace zimbrel::core
