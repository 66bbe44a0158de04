/*
 * Turns a CreateError into text for three uses: the message for the user, the list of underlying
 * causes, and a structured debug form. Each one visits the variant, and the message alone also
 * adds the `listed` sentence. Errors wrapped from authorization are asked for their own message,
 * causes and debug text, while a checkout error is spelled out here field by field.
 */
#include "core/create/create_error.hpp"

#include <fmt/format.h>

#include "core/error_debug.hpp"

namespace zimbrel::core {
namespace {

// Builds the inner part of the Clone debug text, one named record for each kind of checkout error.
std::string checkout_debug(const CheckoutError& error) {
  return std::visit(
      Overload{
          [](const CheckoutError::NoGit& e) { return debug::record("NoGit", {{"service", debug::of(e.service)}}); },
          [](const CheckoutError::Spawn& e) {
            return debug::record("Spawn", {{"service", debug::of(e.service)}, {"source", debug::of(e.source)}});
          },
          [](const CheckoutError::Failed& e) {
            // The branch is optional, so it is printed as Some(...) or None to keep an absent
            // branch distinct from an empty one.
            return debug::record("Failed", {{"repo", debug::of(e.repo)},
                                            {"branch", e.branch ? "Some(" + debug::of(*e.branch) + ")" : "None"},
                                            {"message", debug::of(e.message)}});
          },
      },
      error.value);
}

}  // namespace

// The sentence in `listed` goes last, after one space, so the variant's own text has to be a
// complete statement.
std::string CreateError::message() const {
  std::string text = variant_message();
  if (listed) text += " " + *listed;
  return text;
}

// There is no catch-all handler here, so adding an alternative to Value fails to compile until it
// has a message. Variants without fields have fixed sentences, and their details must be reported
// some other way: create_hub sends the start error as a note before it returns StartFailed.
std::string CreateError::variant_message() const {
  return std::visit(
      Overload{
          [](const Docker& e) { return fmt::format("Docker is not ready: {}", e.state); },
          [](const Folder& e) { return e.message; },
          [](const Answers& e) { return e.message; },
          [](const NoMeshKey&) {
            return std::string(
                "The hub was accepted, but no mesh key was granted with it \u2014 and a mesh-only hub has no other way "
                "in. Ask whoever accepts hubs to grant a mesh key, or create it with addresses on this network.");
          },
          [](const EngineNoMeshKey&) {
            return std::string(
                "The engine was accepted, but no mesh key was granted with it, so its plugins could not reach hubs "
                "over the mesh. Ask whoever accepted it to leave mesh access allowed, check that "
                "the organization has a mesh \u2014 or create the engine without one.");
          },
          [](const Authorization& e) { return e.error.message(); },
          [](const AppAuthorization& e) { return e.error.message(); },
          [](const Write& e) { return fmt::format("Could not write the deployment: {}", e.error.message()); },
          [](const StartFailed&) {
            return std::string(
                "The deployment was written, but `docker compose up -d` failed. You can retry with `zimbrel up`.");
          },
          [](const ApplyFailed& e) {
            // Unlike StartFailed, this variant carries the reason, which is placed inside the
            // sentence.
            return fmt::format(
                "The hub's services were changed and its files rewritten, but applying them failed: {}. Retry with "
                "`zimbrel hub services apply`.",
                e.what);
          },
          [](const Clone& e) {
            return fmt::format(
                "The deployment is written and registered, but the source checkout failed: {}. Fix the checkout "
                "under `mounts/` and start it as usual.",
                e.error.message());
          },
      },
      value);
}

// The generic handler returns an empty list for variants that wrap no other error; the exact
// handlers are preferred over it by overload resolution. A new variant that wraps an error
// therefore falls silently into the empty case unless a handler is added.
std::vector<std::string> CreateError::causes() const {
  return std::visit(Overload{
                        [](const Authorization& e) { return e.error.causes(); },
                        [](const AppAuthorization& e) { return e.error.causes(); },
                        [](const Write& e) { return std::vector<std::string>{e.error.message()}; },
                        [](const Clone& e) { return std::vector<std::string>{e.error.message()}; },
                        [](const auto&) { return std::vector<std::string>{}; },
                    },
                    value);
}

// Prints variants with a payload as name(payload) and the others as the bare name. `listed` does
// not appear here, so debug output alone does not show whether the server already lists the hub.
std::string CreateError::debug_text() const {
  return std::visit(Overload{
                        [](const Docker& e) { return debug::tuple("Docker", debug::of(e.state)); },
                        [](const Folder& e) { return debug::tuple("Folder", debug::of(e.message)); },
                        [](const Answers& e) { return debug::tuple("Answers", debug::of(e.message)); },
                        [](const NoMeshKey&) { return std::string("NoMeshKey"); },
                        [](const EngineNoMeshKey&) { return std::string("EngineNoMeshKey"); },
                        [](const Authorization& e) { return debug::tuple("Authorization", e.error.debug_text()); },
                        [](const AppAuthorization& e) { return debug::tuple("AppAuthorization", e.error.debug_text()); },
                        [](const Write& e) { return debug::tuple("Write", debug::of(e.error)); },
                        [](const StartFailed&) { return std::string("StartFailed"); },
                        [](const ApplyFailed& e) { return debug::tuple("ApplyFailed", debug::of(e.what)); },
                        [](const Clone& e) { return debug::tuple("Clone", checkout_debug(e.error)); },
                    },
                    value);
}

}  // namespace zimbrel::core
