/*
 * Checks the exact wording of the core error types, so a changed word, prefix or separator fails a
 * test. Tables pair an error value with its expected text, and most go through reported(), which
 * flattens an error and its causes into one line. Other tests call message(), fmt_login_error() or
 * debug_text() to check a single error without its chain or its diagnostic form. kDenied and
 * kRefusedConnection serve as shared causes, so the same tail appears under different prefixes. No
 * test changes shared state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "core/backup/backup_error.hpp"
#include "core/connect/authorize_error.hpp"
#include "core/connect/wellknown_error.hpp"
#include "core/connect/coord_error.hpp"
#include "core/create/create_error.hpp"
#include "core/bringup/deregister_error.hpp"
#include "core/bringup/destroy_error.hpp"
#include "core/generate/render_error.hpp"
#include "core/bringup/hubhealth_error.hpp"
#include "core/state/profile_error.hpp"
#include "core/restore/restore_error.hpp"
#include "core/bringup/start_error.hpp"
#include "core/update/updates_error.hpp"

using namespace zimbrel::core;
using zimbrel::platform::ErrorChain;

namespace {

// How the error report shows an error: its chain's messages joined by ": ".
template <class E>
std::string reported(E error) {
  // The error is taken by value, so entries of the const tables are copied into the call and stay
  // whole for the debug_text() printed on a failure.
  return ErrorChain::from(std::move(error)).alternate_text();
}

// Both its text and its number come from the platform: the tables expect "Permission denied" and
// DebugForm expects code 13, which is EACCES on Linux.
const std::error_code kDenied = std::make_error_code(std::errc::permission_denied);
// A chain of two links, an outer message and one cause. Code that walks the chain gives "error
// sending request: Connection refused", while code that takes only the outer message stops at
// "error sending request"; the login test relies on that difference.
const ErrorChain kRefusedConnection("error sending request", {"Connection refused"});

TEST(CreateErrorText, PrefixesAndTransparentVariants) {
  struct Case {
    CreateError error;
    std::string text;
  };
  // The outer braces build the Case and the next pair the CreateError; a variant that wraps
  // another error takes one more pair for the inner one. Folder, Answers and the two authorization
  // variants pass the inner text through unchanged. The others add words around it, and
  // ApplyFailed and Clone go on after the cause with advice, so the cause has to sit in
  // mid-sentence and not at the end of the line.
  const std::vector<Case> cases{
      {{CreateError::Docker{"the daemon is not answering."}}, "Docker is not ready: the daemon is not answering."},
      {{CreateError::Folder{"/srv/hub already holds a hub."}}, "/srv/hub already holds a hub."},
      {{CreateError::Answers{"--name is required."}}, "--name is required."},
      {{CreateError::Authorization{{HubAuthorizationError::Cancelled{}}}}, "Cancelled."},
      {{CreateError::AppAuthorization{{AppAuthorizationError::TimedOut{}}}},
       "Timed out waiting for the app to be accepted."},
      {{CreateError::Write{kDenied}}, "Could not write the deployment: Permission denied"},
      {{CreateError::ApplyFailed{"wendle did not start"}},
       "The hub's services were changed and its files rewritten, but applying them failed: wendle did not start. "
       "Retry with `zimbrel hub services apply`."},
      {{CreateError::Clone{{CheckoutError::Failed{"https://git.example/t.git", "main", "exit 128"}}}},
       "The deployment is written and registered, but the source checkout failed: git could not clone "
       "https://git.example/t.git at branch `main`: exit 128. Fix the checkout under `mounts/` and start it as usual."},
  };
  // The streamed debug form tells which variant failed, which the text alone may not show for
  // variants that add no words of their own.
  for (const auto& c : cases) EXPECT_EQ(reported(c.error), c.text) << c.error.debug_text();
}

// The two error types share most variant names but need different nouns, so each row checks both
// sides together. Expired is the one row where both texts are identical.
TEST(AuthorizationErrorText, HubAndAppWordsDiffer) {
  struct Case {
    HubAuthorizationError hub;
    AppAuthorizationError app;
    std::string hub_text;
    std::string app_text;
  };
  // The TokenEndpoint row gives each side its own status and reason, 400 with "invalid_request"
  // and 500 with "oops", so a mix-up between the two types would show. The last row pairs
  // NoJwksUrl with NoRefreshToken, which are not counterparts: each side is simply checked on its
  // own.
  const std::vector<Case> cases{
      {{HubAuthorizationError::Refused{"bad name"}}, {AppAuthorizationError::Refused{"bad name"}},
       "The coordination server refused the hub manifest (bad name).",
       "The coordination server refused the app manifest (bad name)."},
      {{HubAuthorizationError::NoDeviceCode{}}, {AppAuthorizationError::NoDeviceCode{}},
       "The coordination server staged the hub but returned no device code.",
       "The coordination server took the app manifest but returned no device code."},
      {{HubAuthorizationError::Declined{}}, {AppAuthorizationError::Declined{}}, "The hub was declined.",
       "The app was declined."},
      {{HubAuthorizationError::Expired{}}, {AppAuthorizationError::Expired{}},
       "The authorization expired before anyone accepted it.", "The authorization expired before anyone accepted it."},
      {{HubAuthorizationError::TokenEndpoint{400, "invalid_request"}},
       {AppAuthorizationError::TokenEndpoint{500, "oops"}}, "The token endpoint answered 400: invalid_request",
       "The token endpoint answered 500: oops"},
      {{HubAuthorizationError::NoJwksUrl{}}, {AppAuthorizationError::NoRefreshToken{"access_token, expires_in"}},
       "The coordination server returned a grant with no JWKS URL; the hub's services would trust nothing.",
       "The coordination server accepted the app but returned no refresh token, so the container would have nothing "
       "to renew its access with. It answered with: access_token, expires_in"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reported(c.hub), c.hub_text);
    EXPECT_EQ(reported(c.app), c.app_text);
  }
}

TEST(AuthorizationErrorText, CausesAreWhatLiesBelow) {
  // Three errors are nested here, yet Server adds no words. The line opens with the discovery
  // error's sentence, and the two links of kRefusedConnection follow as its causes.
  HubAuthorizationError unreachable{
      HubAuthorizationError::Server{{DiscoveryError::Unreachable{"https://plenn.example", kRefusedConnection}}}};
  EXPECT_EQ(reported(unreachable),
            "Could not reach https://plenn.example: error sending request: Connection refused");
  // Transport has no wording of its own either: it speaks with the first message of the chain it
  // holds, and that message must come out once, not as both the error and its first cause.
  HubAuthorizationError transport{HubAuthorizationError::Transport{kRefusedConnection}};
  EXPECT_EQ(reported(transport), "error sending request: Connection refused");
  // Wrapping the same error one level deeper must leave the text as it was. A wrapper that counted
  // as a link of its own would repeat "error sending request" at the front.
  EXPECT_EQ(reported(CreateError{CreateError::Authorization{transport}}), "error sending request: Connection refused");
}

TEST(DiscoveryErrorText, EveryVariant) {
  struct Case {
    DiscoveryError error;
    std::string text;
  };
  // Unreachable has no row here; its wording is checked through the hub authorization and reporter
  // errors that wrap it. NoAppAuthorization prints its field list as given, already joined with
  // commas, while Malformed takes a chain whose message follows the colon.
  const std::vector<Case> cases{
      {{DiscoveryError::NotPlenn{"https://x/.well-known/plenn", 404}},
       "https://x/.well-known/plenn answered 404. Is that a Molvane coordination server?"},
      {{DiscoveryError::NoHubAuthorization{"https://x"}},
       "https://x does not offer hub authorization. It is either an older coordination server or not one at all."},
      {{DiscoveryError::NoAppAuthorization{"https://x", "token_endpoint, issuer"}},
       "https://x declares no device endpoint for apps, so a plugin engine cannot ask to be let in. Its well-known "
       "document lists: token_endpoint, issuer"},
      {{DiscoveryError::Malformed{"https://x/.well-known/plenn",
                                  ErrorChain("expected struct WellKnownPlenn at line 1 column 1")}},
       "https://x/.well-known/plenn did not answer with a well-known document: expected struct WellKnownPlenn at "
       "line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(reported(c.error), c.text);
}

TEST(ReporterErrorText, MessagesAndTheirSources) {
  struct Case {
    ReporterError error;
    std::string text;
  };
  const std::vector<Case> cases{
      {{ReporterError::NoCredentials{"/srv/hub"}}, "no hub_credentials.json in /srv/hub \u2014 has this hub been authorized?"},
      {{ReporterError::Server{503, "maintenance"}}, "the coordination server answered 503: maintenance"},
      {{ReporterError::InvalidGrant{""}},
       "the coordination server refused the hub's refresh token (). Authorize the hub again \u2014 its old login was "
       "replaced or revoked."},
      {{ReporterError::Unauthorized{""}}, "the coordination server did not accept the token ()"},
      // The discovery error is not a link of its own: the chain goes straight to the client's error.
      {{ReporterError::Discovery{{DiscoveryError::Unreachable{"https://p", kRefusedConnection}}}},
       "Could not reach https://p: error sending request: Connection refused"},
      // The I/O error is shown once, though it is also the cause.
      {{ReporterError::State{kDenied}}, "could not keep the reporter's state: Permission denied"},
  };
  for (const auto& c : cases) EXPECT_EQ(reported(c.error), c.text) << c.error.debug_text();
}

TEST(ProfileErrorText, EveryVariant) {
  struct Case {
    ProfileError error;
    std::string text;
  };
  // The Earlier row supplies only the folder and "1.4"; the "2.0" in the expected text comes from
  // the code under test, so raising the profile version means changing this row too. Provide
  // appends its own sentence after the inner one, which therefore has to bring its own full stop:
  // "`pimsel` needs a bucket." and then "Nothing was written."
  const std::vector<Case> cases{
      {{ProfileError::Io{kDenied}}, "Permission denied"},
      {{ProfileError::Malformed{"/h/hub_config.yaml", ErrorChain("mapping values are not allowed at line 3 column 7")}},
       "/h/hub_config.yaml is not a readable hub profile: mapping values are not allowed at line 3 column 7"},
      {{ProfileError::WrongKind{"/h/hub_config.yaml", "engine"}},
       "/h/hub_config.yaml describes a engine deployment, not a hub one"},
      {{ProfileError::Earlier{"/h", "1.4"}},
       "The hub in /h was written by an earlier zimbrel (its profile is 1.4, this one reads version 2.0) and cannot "
       "be read by this one. It has to be created again: `zimbrel hub create`."},
      {{ProfileError::Provide{{ProvideError::Unacceptable{"`pimsel` needs a bucket."}}}},
       "`pimsel` needs a bucket. Nothing was written."},
      {{ProfileError::Layout{"the gateway block is missing"}}, "the gateway block is missing"},
  };
  for (const auto& c : cases) EXPECT_EQ(reported(c.error), c.text) << c.error.debug_text();
  // rfind with position 0 can match only at the very start, so it returns 0 if the message begins
  // with this text and npos otherwise. The rest of the message is left free to change.
  EXPECT_EQ(ProvideError{ProvideError::NeedsAuthorization{"coffrel"}}.message().rfind(
                "`coffrel`'s release asks for a key of its own", 0),
            0u);
}

TEST(HubFilesErrorText, EveryVariant) {
  struct Case {
    HubFilesError error;
    std::string text;
  };
  // Unreadable and Unwritable take a path and an error code, whose system text must close the line
  // once. Profile puts its prefix before whatever the nested error says, so a Layout error of "no
  // services" gives "the profile could not be read: no services".
  const std::vector<Case> cases{
      {{HubFilesError::NotADeployment{"/tmp/x"}}, "/tmp/x is not a deployment folder"},
      {{HubFilesError::Unreadable{"/h/docker-compose.yaml", kDenied}},
       "could not read /h/docker-compose.yaml: Permission denied"},
      {{HubFilesError::Unwritable{"/h/docker-compose.yaml", kDenied}},
       "could not write /h/docker-compose.yaml: Permission denied"},
      {{HubFilesError::NotYaml{"found a tab at line 2 column 1"}}, "the file is not valid YAML: found a tab at line 2 column 1"},
      {{HubFilesError::Profile{{ProfileError::Layout{"no services"}}}}, "the profile could not be read: no services"},
  };
  for (const auto& c : cases) EXPECT_EQ(reported(c.error), c.text) << c.error.debug_text();
}

TEST(OperationErrorText, BackupRestoreUpdateRender) {
  struct Case {
    // The rows mix five unrelated error types, which one table cannot hold as values, so each
    // error is rendered while the table is built and only its text is kept.
    std::string shown;
    std::string text;
  };
  // Used in two rows, directly and inside RestoreError::Backup, to show that the wrapper leaves
  // the text unchanged.
  const BackupError inside{BackupError::TargetInsideData{}};
  // Unfinished holds the folder, the result of removing it and the failure that came first, which
  // opens the line. A zero error code, written {}, means the folder was removed;
  // device_or_resource_busy means it stayed, and its text ends the line. The first failure is
  // itself a BackupError, so it is held through a shared_ptr, as a type cannot contain itself by
  // value. Blocked joins its reasons with "; ". The Format row passes only 2; the readable format
  // 1 comes from the code under test.
  const std::vector<Case> cases{
      {reported(BackupError{BackupError::NotAHub{"/h"}}), "/h is not a hub: no profile to read"},
      {reported(BackupError{BackupError::Target{"/b", kDenied}}),
       "the backup folder could not be created at /b: Permission denied"},
      {reported(inside), "the backup folder must not be inside the deployment's own data"},
      {reported(BackupError{BackupError::Engine{"docker", std::make_error_code(std::errc::no_such_file_or_directory)}}),
       "docker could not be run: No such file or directory"},
      {reported(BackupError{BackupError::Step{"dump", "pg_dump exited with 1"}}), "dump failed: pg_dump exited with 1"},
      {reported(BackupError{BackupError::DatabaseNotReady{60}}), "the database did not become ready within 60 seconds"},
      {reported(BackupError{BackupError::Io{"/b/x", kDenied}}), "/b/x: Permission denied"},
      // A failure after the backup's folder was made says what became of the folder, each cause once.
      {reported(BackupError{BackupError::Unfinished{
           "/b/lab-backup-1", {}, std::make_shared<const BackupError>(BackupError{BackupError::Io{"/b/x", kDenied}})}}),
       "/b/x: Permission denied; the unfinished backup folder /b/lab-backup-1 was removed"},
      {reported(BackupError{BackupError::Unfinished{
           "/b/lab-backup-1", std::make_error_code(std::errc::device_or_resource_busy),
           std::make_shared<const BackupError>(BackupError{BackupError::Io{"/b/x", kDenied}})}}),
       "/b/x: Permission denied; the unfinished backup folder /b/lab-backup-1 is left without a manifest, as it could "
       "not be removed: Device or resource busy"},
      {reported(RestoreError{RestoreError::NoManifest{"/b"}}), "/b holds no manifest.json \u2014 not a Zimbrel backup"},
      {reported(RestoreError{RestoreError::Format{2}}),
       "this backup was written in format 2; this version of Zimbrel reads format 1"},
      {reported(RestoreError{RestoreError::Blocked{{"the hub runs other services", "no database dump"}}}),
       "the restore cannot go ahead: the hub runs other services; no database dump"},
      {reported(RestoreError{RestoreError::Backup{inside}}),
       "the backup folder must not be inside the deployment's own data"},
      {reported(RestoreError{RestoreError::Engine{"the data volume does not exist"}}), "the data volume does not exist"},
      {reported(UpdateError{UpdateError::Backup{{BackupError::Io{"/b/y", kDenied}}}}), "/b/y: Permission denied"},
      {reported(UpdateError{UpdateError::Health{"wendle does not answer"}}), "wendle does not answer"},
      {reported(UpdateError{UpdateError::Config{{RenderError::Refused{"wendle", "no database"}}}}),
       "`wendle` cannot be configured for this hub as it is. no database"},
      {reported(RenderError{RenderError::NoContract{"tarrow", "yormund/tarrow:1"}}),
       "`tarrow` runs yormund/tarrow:1, which does not answer the hub contract (run with no command, a service's image "
       "says what it is). A service's config is its own image's to write, so this Zimbrel runs only releases that do: "
       "update `tarrow` to one."},
      {reported(RenderError{RenderError::Failed{"gryne", "exit 3"}}), "`gryne`'s image failed to write its config: exit 3"},
      {reported(StepError{StepError::Compose{"docker compose up exited with 1"}}), "docker compose up exited with 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.shown, c.text);
}

TEST(DestroyErrorText, CauseFollowsAFullStopWhereTheTextSaysSo) {
  struct Case {
    DestroyError error;
    std::string text;
  };
  // Each message places its own cause instead of leaving that to the ": " between links: after a
  // full stop in ComposeFailed, in mid-sentence in NotDeregistered, where advice follows "503".
  // The cause must not appear a second time at the end. EngineObjectsLeft expects a clause that
  // fits between "but" and the next sentence, so its text starts in lower case and has no final
  // full stop.
  const std::vector<Case> cases{
      {{DestroyError::UnknownDeployment{}}, "Zimbrel does not know a deployment with this id"},
      {{DestroyError::ComposeFailed{"network in use"}},
       "Docker could not take the stack down, so nothing was deleted \u2014 the containers and volumes would have been "
       "left with no folder to remove them from. network in use"},
      {{DestroyError::ComposeFailedAfterDeregistering{"network in use"}},
       "The hub is gone from its coordination server, but Docker could not take the stack down, so nothing on this "
       "machine was deleted. Delete it again once Docker works. network in use"},
      {{DestroyError::NotADeployment{"/home/ada"}},
       "Refusing to delete `/home/ada`: that is not a deployment folder. Remove the deployment from the list instead."},
      {{DestroyError::NotDeregistered{"503"}},
       "The hub could not be removed from its coordination server, so nothing was deleted: 503. Deleting it locally "
       "anyway leaves it listed there."},
      {{DestroyError::FilesNotRemoved{"a: busy; b: busy"}},
       "The stack was taken down, but not everything Zimbrel wrote could be removed: a: busy; b: busy. Delete it "
       "again once that is sorted out."},
      {{DestroyError::RegistryNotSaved{"disk full"}},
       "Everything was removed, but the deployment list could not be saved: disk full"},
      {{DestroyError::EngineObjectsLeft{"one object of this deployment is still there: the volume hub_db (in use)"}},
       "Docker took the stack down, but one object of this deployment is still there: the volume hub_db (in use). Its "
       "files and its entry in the list are kept: delete it again once that is sorted out."},
  };
  for (const auto& c : cases) EXPECT_EQ(reported(c.error), c.text) << c.error.debug_text();
}

TEST(HubLoginErrorText, EachVariantAndWhereItsTroubleLies) {
  struct Case {
    HubLoginError error;
    std::string text;
    // The expected is_local(): true where the trouble is on this machine, such as Docker or
    // keeping the login, and false where it is the server's answer or the way to it.
    bool local;
  };
  // LoginNotPutBack takes the path first and the reason second, but its sentence shows the reason
  // first, so this row catches the two being swapped.
  const std::vector<Case> cases{
      {{HubLoginError::NoAnswer{"https://coord.example.org"}},
       "the coordination server at https://coord.example.org did not answer", false},
      {{HubLoginError::NoTokenEndpoint{}}, "the coordination server declares no token endpoint", false},
      {{HubLoginError::CannotRemoveHubs{"https://c.example/f/hubdelete/ answered 405"}},
       "this coordination server cannot remove hubs yet (https://c.example/f/hubdelete/ answered 405)", false},
      {{HubLoginError::LoginRefused{"invalid_grant"}},
       "the coordination server refused the hub's login (invalid_grant) \u2014 it was replaced, revoked, or the hub is "
       "already gone there",
       false},
      {{HubLoginError::TokenRejected{"expired"}}, "the coordination server did not accept the hub's token (expired)",
       false},
      {{HubLoginError::ServerAnswer{503, "busy"}}, "the coordination server answered 503: busy", false},
      {{HubLoginError::LoginNotPutBack{"/srv/hub/.reporter-rescue/reporter.json", "no such volume"}},
       "the hub's login was renewed but could not be put back into the reporter's volume (no such volume). It is kept "
       "in /srv/hub/.reporter-rescue/reporter.json, and the reporter was left stopped: started now, it would use a "
       "login the server has already replaced. Run the delete again.",
       true},
      {{HubLoginError::Docker{"daemon down"}}, "docker could not be used to reach the hub's login: daemon down", true},
      {{HubLoginError::Transport{kRefusedConnection}}, "error sending request", false},
      {{HubLoginError::KeepLogin{kDenied}}, "could not keep the hub's login: Permission denied", true},
  };
  for (const auto& c : cases) {
    // The text comes from fmt_login_error(), not from the joined chain, so Transport gives "error
    // sending request" alone and "Connection refused" is absent. KeepLogin still ends in
    // "Permission denied", because that is part of its own message.
    EXPECT_EQ(fmt_login_error(c.error), c.text) << c.error.debug_text();
    EXPECT_EQ(c.error.is_local(), c.local) << c.error.debug_text();
  }
}

TEST(CoordCreateErrorText, NotImplementedIsFourParagraphs) {
  auto text = CoordCreateError{CoordCreateError::NotImplemented{}}.message();
  std::vector<std::string> paragraphs;
  // Splits the text at blank lines. The piece is stored before the end is tested, so text without
  // a separator gives one paragraph, and text ending in a separator gives an empty last one, which
  // the count below would reject.
  for (size_t start = 0;;) {
    size_t end = text.find("\n\n", start);
    // When no separator is left, end is npos and end - start is far larger than the text; substr
    // cuts the count to what remains, so the last paragraph is taken whole.
    paragraphs.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    // Steps over both newlines, so the next search cannot find the same separator again.
    start = end + 2;
  }
  // An ASSERT, because the checks below index paragraphs 0 and 3 and must not run on a shorter
  // vector.
  ASSERT_EQ(paragraphs.size(), 4u);
  // Only the first and last paragraphs are compared word for word; the two between them are merely
  // counted.
  EXPECT_EQ(paragraphs[0], "Zimbrel cannot generate a coordination server on its own yet.");
  EXPECT_EQ(paragraphs[3],
            "Until then, point hubs at a coordination server you already run with `zimbrel hub create --server "
            "<address>`.");
  EXPECT_EQ(reported(CoordCreateError{CoordCreateError::Write{kDenied}}),
            "Could not write the deployment: Permission denied");
}

TEST(DebugForm, NamesVariantsAndFields) {
  struct Case {
    std::string debug;
    std::string expected;
  };
  // The form reads like Rust's Debug output: a bare name for a variant without data, parentheses
  // for a single unnamed value, braces for named fields, and None for an empty optional. A nested
  // error shows its variant without its type name. Strings are quoted and escaped, so a newline in
  // the data comes out as a backslash and an n, which keeps the form on one line.
  const Case cases[] = {
      {CreateError{CreateError::StartFailed{}}.debug_text(), "StartFailed"},
      {CreateError{CreateError::Docker{"off"}}.debug_text(), "Docker(\"off\")"},
      {CreateError{CreateError::Clone{{CheckoutError::Failed{"r", std::nullopt, "m"}}}}.debug_text(),
       "Clone(Failed { repo: \"r\", branch: None, message: \"m\" })"},
      {CreateError{CreateError::Authorization{{HubAuthorizationError::TokenEndpoint{400, "bad \"x\""}}}}.debug_text(),
       "Authorization(TokenEndpoint { status: 400, reason: \"bad \\\"x\\\"\" })"},
      {DestroyError{DestroyError::DataNotRemoved{"a\nb"}}.debug_text(), "DataNotRemoved(\"a\\nb\")"},
      {ReporterError{ReporterError::State{kDenied}}.debug_text(),
       "State(Os { code: 13, message: \"Permission denied\" })"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.debug, c.expected);
}

}  // namespace
