/*
 * Builds the errors of backup and restore from failed engine processes and renders them as text.
 * engine_failure turns a process error into NoAnswer or Engine; message() gives the sentence for a
 * user, causes() the underlying system error and debug_text() the structure with its fields. Both
 * visitors have one handler per alternative, so a new alternative in the variant does not compile
 * until each of them handles it. An Unfinished error renders its cause through the same functions,
 * which makes them recursive.
 */
#include "core/backup/backup_error.hpp"

#include <fmt/format.h>

#include "core/engine/engine_limits.hpp"
#include "core/error_debug.hpp"

namespace zimbrel::core {

// A timeout returns early, as it carries the deadline instead of an error code. The other kinds
// end in an Engine error: a start failure with os_error 2 reads as "No such file or directory",
// and one with os_error 0 becomes io_error.
BackupError engine_failure(std::string engine, const platform::ProcessError& error) {
  using Kind = platform::ProcessError::Kind;
  std::error_code source;
  switch (error.kind) {
    // For these two kinds the operating system's own errno is passed on; the kinds below get a
    // fixed code that stands for them.
    case Kind::start:
    case Kind::wait:
      source = std::error_code(error.os_error, std::generic_category());
      break;
    case Kind::timed_out:
      return BackupError{BackupError::NoAnswer{std::move(engine), error.deadline}};
    case Kind::cancelled:
      source = std::make_error_code(std::errc::operation_canceled);
      break;
    case Kind::too_large:
      source = std::make_error_code(std::errc::file_too_large);
      break;
  }
  // A failure never reads as success, whatever the process error left out.
  if (!source) source = std::make_error_code(std::errc::io_error);
  // The engine name is moved here or in the timeout branch, never in both, since that branch
  // returns.
  return BackupError{BackupError::Engine{std::move(engine), source}};
}

// The texts of system errors are already part of the sentence, so printing causes() beside it
// repeats them.
std::string BackupError::message() const {
  return std::visit(
      Overload{
          [](const NotAHub& e) { return fmt::format("{} is not a hub: no profile to read", e.folder.string()); },
          [](const Profile& e) { return fmt::format("the profile could not be read: {}", e.error.message()); },
          [](const Target& e) {
            return fmt::format("the backup folder could not be created at {}: {}", e.path.string(), e.source.message());
          },
          [](const TargetInsideData&) {
            return std::string("the backup folder must not be inside the deployment's own data");
          },
          [](const Engine& e) { return fmt::format("{} could not be run: {}", e.engine, e.source.message()); },
          [](const Step& e) { return fmt::format("{} failed: {}", e.step, e.detail); },
          [](const DatabaseNotReady& e) {
            return fmt::format("the database did not become ready within {} seconds", e.seconds);
          },
          [](const Io& e) { return fmt::format("{}: {}", e.path.string(), e.source.message()); },
          [](const NoAnswer& e) { return engine_timeout_text(e.command, e.limit); },
          [](const Unfinished& e) {
            // An empty removal code tests false and means that the folder is gone. The cause is
            // dereferenced without a check, so whoever builds an Unfinished must set it.
            if (!e.removal) {
              return fmt::format("{}; the unfinished backup folder {} was removed", e.cause->message(),
                                 e.folder.string());
            }
            return fmt::format("{}; the unfinished backup folder {} is left without a manifest, as it could not be "
                               "removed: {}",
                               e.cause->message(), e.folder.string(), e.removal.message());
          },
      },
      value);
}

// The list holds one entry at most. A Profile error also gives none, although it wraps another
// error, whose text appears in message() instead.
std::vector<std::string> BackupError::causes() const {
  if (auto* e = std::get_if<Target>(&value)) return {e->source.message()};
  if (auto* e = std::get_if<Engine>(&value)) return {e->source.message()};
  if (auto* e = std::get_if<Io>(&value)) return {e->source.message()};
  return {};
}

// Names the alternative and its fields, so that errors with similar sentences can be told apart.
std::string BackupError::debug_text() const {
  return std::visit(
      Overload{
          [](const NotAHub& e) { return debug::tuple("NotAHub", debug::of(e.folder)); },
          [](const Profile& e) { return debug::tuple("Profile", e.error.debug_text()); },
          [](const Target& e) {
            return debug::record("Target", {{"path", debug::of(e.path)}, {"source", debug::of(e.source)}});
          },
          [](const TargetInsideData&) { return std::string("TargetInsideData"); },
          [](const Engine& e) {
            return debug::record("Engine", {{"engine", debug::of(e.engine)}, {"source", debug::of(e.source)}});
          },
          [](const Step& e) {
            return debug::record("Step", {{"step", debug::of(e.step)}, {"detail", debug::of(e.detail)}});
          },
          [](const DatabaseNotReady& e) { return debug::tuple("DatabaseNotReady", std::to_string(e.seconds)); },
          [](const Io& e) {
            return debug::record("Io", {{"path", debug::of(e.path)}, {"source", debug::of(e.source)}});
          },
          [](const NoAnswer& e) {
            // The limit is written in milliseconds, so 90 seconds appear as "90000ms".
            return debug::record("NoAnswer", {{"command", debug::of(e.command)},
                                              {"limit", std::to_string(e.limit.count()) + "ms"}});
          },
          [](const Unfinished& e) {
            // The removal code is shown even when it is empty, and the cause is nested with its
            // own full debug text.
            return debug::record("Unfinished", {{"folder", debug::of(e.folder)},
                                                {"removal", debug::of(e.removal)},
                                                {"cause", e.cause->debug_text()}});
          },
      },
      value);
}

}  // namespace zimbrel::core
