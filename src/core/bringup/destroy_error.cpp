/*
 * Words each failure of removing a deployment, once for the user and once for debugging. Many of
 * the messages also state how far the work had got, such as that nothing was deleted or that the
 * stack is already down. An alternative therefore has to be chosen by the stage that was reached,
 * not just by the cause, or the user is told something untrue about what is left.
 */
#include "core/bringup/destroy_error.hpp"

#include <fmt/format.h>

#include "core/error_debug.hpp"

namespace zimbrel::core {

// The carried text is inserted as it is, so its form must suit the place it takes in the sentence:
// some alternatives put it last, others in the middle or at the very start.
std::string DestroyError::message() const {
  return std::visit(
      Overload{
          [](const UnknownDeployment&) { return std::string("Zimbrel does not know a deployment with this id"); },
          [](const Unresolvable& e) { return fmt::format("The deployment folder could not be resolved: {}", e.message); },
          [](const NotADeployment& e) {
            return fmt::format(
                "Refusing to delete `{}`: that is not a deployment folder. Remove the deployment from the list "
                "instead.",
                e.folder);
          },
          [](const ComposeFailed& e) {
            // Promises that the files are still there, so it may be returned only before their
            // removal begins, as destroy_local_deployment does.
            return fmt::format(
                "Docker could not take the stack down, so nothing was deleted \u2014 the containers and volumes would "
                "have been left with no folder to remove them from. {}",
                e.message);
          },
          [](const NotDeregistered& e) {
            // For a failure at the server. LoginUnavailable below is its counterpart for a login
            // that could not be used on this machine, where the advice about the listing would not
            // help.
            return fmt::format(
                "The hub could not be removed from its coordination server, so nothing was deleted: {}. Deleting it "
                "locally anyway leaves it listed there.",
                e.message);
          },
          [](const LoginUnavailable& e) {
            return fmt::format(
                "The hub's login for its coordination server could not be used on this machine, so nothing was "
                "deleted: {}",
                e.message);
          },
          [](const ComposeFailedAfterDeregistering& e) {
            // Stands in for ComposeFailed once the hub's listing is gone, whether this run removed
            // it or it was gone before. The local part is all that remains to be repeated.
            return fmt::format(
                "The hub is gone from its coordination server, but Docker could not take the stack down, so nothing "
                "on this machine was deleted. Delete it again once Docker works. {}",
                e.message);
          },
          [](const FilesNotRemoved& e) {
            // By this stage the containers are down and some files may be gone, so it does not
            // claim that nothing was deleted.
            return fmt::format(
                "The stack was taken down, but not everything Zimbrel wrote could be removed: {}. Delete it again "
                "once that is sorted out.",
                e.message);
          },
          [](const DataNotRemoved& e) {
            return fmt::format("The stack was taken down, but this hub's data could not be removed: {}", e.message);
          },
          [](const ProfileUnreadable& e) {
            return fmt::format("This hub's configuration could not be read, so its data could not be found: {}",
                               e.message);
          },
          [](const RegistryNotSaved& e) {
            // Only the list is out of date here: the deployment is gone, but its entry may still
            // show.
            return fmt::format("Everything was removed, but the deployment list could not be saved: {}", e.message);
          },
          [](const CredentialsUnreadable& e) {
            // The text opens the sentence, so it must be a clause that can be continued.
            // `hub_credentials.json cannot be read (bad JSON)` becomes `hub_credentials.json
            // cannot be read (bad JSON), so the hub cannot be removed`, which is the form
            // HubLoginError gives its alternative of the same name.
            return fmt::format(
                "{}, so the hub cannot be removed from its coordination server, and nothing was deleted. Repair the "
                "file and delete again, or pass --local-only to remove the hub from this machine only — it then "
                "stays listed at the server.",
                e.message);
          },
          [](const EngineObjectsLeft& e) {
            // The text follows `but`, so it must be a clause of its own: `one volume is in use`
            // reads as `Docker took the stack down, but one volume is in use.`
            return fmt::format(
                "Docker took the stack down, but {}. Its files and its entry in the list are kept: delete it again "
                "once that is sorted out.",
                e.message);
          },
      },
      value);
}

// UnknownDeployment has no field and shows as its bare name; the others show as the name around
// their one string. The names are written out by hand, so renaming a type does not change them
// here.
std::string DestroyError::debug_text() const {
  return std::visit(
      Overload{
          [](const UnknownDeployment&) { return std::string("UnknownDeployment"); },
          [](const Unresolvable& e) { return debug::tuple("Unresolvable", debug::of(e.message)); },
          [](const NotADeployment& e) { return debug::tuple("NotADeployment", debug::of(e.folder)); },
          [](const ComposeFailed& e) { return debug::tuple("ComposeFailed", debug::of(e.message)); },
          [](const NotDeregistered& e) { return debug::tuple("NotDeregistered", debug::of(e.message)); },
          [](const LoginUnavailable& e) { return debug::tuple("LoginUnavailable", debug::of(e.message)); },
          [](const ComposeFailedAfterDeregistering& e) {
            return debug::tuple("ComposeFailedAfterDeregistering", debug::of(e.message));
          },
          [](const FilesNotRemoved& e) { return debug::tuple("FilesNotRemoved", debug::of(e.message)); },
          [](const DataNotRemoved& e) { return debug::tuple("DataNotRemoved", debug::of(e.message)); },
          [](const ProfileUnreadable& e) { return debug::tuple("ProfileUnreadable", debug::of(e.message)); },
          [](const RegistryNotSaved& e) { return debug::tuple("RegistryNotSaved", debug::of(e.message)); },
          [](const CredentialsUnreadable& e) { return debug::tuple("CredentialsUnreadable", debug::of(e.message)); },
          [](const EngineObjectsLeft& e) { return debug::tuple("EngineObjectsLeft", debug::of(e.message)); },
      },
      value);
}

}  // namespace zimbrel::core
