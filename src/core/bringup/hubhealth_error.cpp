/*
 * Turns failures of the reporter's login into a ReporterError and renders that error for people
 * and logs. The refusal functions take an HTTP status and a body, pull the server's reason out of
 * the body and choose the variant alternative. The member functions then visit the variant: one
 * gives a sentence, one the underlying causes, one a debug form. Nothing here does I/O or keeps
 * state.
 */
#include "core/bringup/hubhealth_error.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error_debug.hpp"
#include "records/json_documents.hpp"

namespace zimbrel::core {

// The visit has no catch-all case, so a new alternative in Value does not compile until it gets a
// lambda here and in debug_text(). Transport contributes just the top of its chain, because
// causes() supplies the rest.
std::string ReporterError::message() const {
  return std::visit(
      Overload{
          [](const NoCredentials& e) {
            return fmt::format("no hub_credentials.json in {} \u2014 has this hub been authorized?", e.folder.string());
          },
          [](const NoRefreshToken&) {
            return std::string("the hub's grant carries no refresh token, so it cannot report on its own");
          },
          [](const NoTokenEndpoint&) { return std::string("the coordination server declares no token endpoint"); },
          [](const InvalidGrant& e) {
            return fmt::format(
                "the coordination server refused the hub's refresh token ({}). Authorize the hub again \u2014 its old "
                "login was replaced or revoked.",
                e.reason);
          },
          [](const Unauthorized& e) {
            return fmt::format("the coordination server did not accept the token ({})", e.reason);
          },
          [](const Server& e) { return fmt::format("the coordination server answered {}: {}", e.status, e.detail); },
          [](const Discovery& e) { return e.error.message(); },
          [](const Transport& e) { return e.error.top(); },
          [](const State& e) { return fmt::format("could not keep the reporter's state: {}", e.error.message()); },
      },
      value);
}

// Alternatives that wrap no other error yield an empty list, and causes() compiles without a
// branch for a new one. State's text appears both here and inside message().
std::vector<std::string> ReporterError::causes() const {
  if (auto* e = std::get_if<Discovery>(&value)) return e->error.causes();
  if (auto* e = std::get_if<Transport>(&value)) return e->error.causes();
  if (auto* e = std::get_if<State>(&value)) return {e->error.message()};
  return {};
}

std::string ReporterError::debug_text() const {
  return std::visit(
      Overload{
          [](const NoCredentials& e) { return debug::tuple("NoCredentials", debug::of(e.folder)); },
          [](const NoRefreshToken&) { return std::string("NoRefreshToken"); },
          [](const NoTokenEndpoint&) { return std::string("NoTokenEndpoint"); },
          [](const InvalidGrant& e) { return debug::tuple("InvalidGrant", debug::of(e.reason)); },
          [](const Unauthorized& e) { return debug::tuple("Unauthorized", debug::of(e.reason)); },
          [](const Server& e) {
            return debug::record("Server",
                                 {{"status", debug::of(unsigned{e.status})}, {"detail", debug::of(e.detail)}});
          },
          [](const Discovery& e) { return debug::tuple("Discovery", e.error.debug_text()); },
          [](const Transport& e) { return debug::tuple("Transport", debug::of(e.error)); },
          [](const State& e) { return debug::tuple("State", debug::of(e.error)); },
      },
      value);
}

namespace {

// A body that does not parse becomes a JSON null, which fails the is_object() tests below, so
// callers need no separate parse-failure path.
nlohmann::json body_json(std::string_view body) {
  return records::parse_json_value(body).value_or(nlohmann::json());
}

std::string reason_of(const nlohmann::json& body, std::uint16_t status) {
  if (body.is_object()) {
    // Presence decides, not type: an `error_description` that is a number still wins over a
    // textual `error`, and the reason then falls back to the status, such as "400".
    const auto taken = body.contains("error_description") ? body.find("error_description") : body.find("error");
    if (taken != body.end() && taken->is_string()) return taken->get<std::string>();
  }
  return std::to_string(status);
}

}  // namespace

std::string oauth_error_text(std::string_view body, std::uint16_t status) { return reason_of(body_json(body), status); }

ReporterError token_endpoint_refusal(std::uint16_t status, std::string_view body) {
  const nlohmann::json json = body_json(body);
  std::string reason = reason_of(json, status);
  if (json.is_object()) {
    const auto code = json.find("error");
    // The alternative depends on `error` alone, never on the status or the description. A 400 with
    // `error` "invalid_grant" and `error_description` "expired" becomes InvalidGrant with the
    // reason "expired"; the same body with `error` "invalid_request" becomes Server with 400 and
    // "expired".
    if (code != json.end() && code->is_string() && (*code == "invalid_grant" || *code == "invalid_client")) {
      return ReporterError{ReporterError::InvalidGrant{std::move(reason)}};
    }
  }
  return ReporterError{ReporterError::Server{status, std::move(reason)}};
}

// Server is used although the status is a success, so the message can read "answered 200: the
// token response did not parse: …".
ReporterError unreadable_token_response(std::uint16_t status, std::string_view reading_error) {
  return ReporterError{ReporterError::Server{status, fmt::format("the token response did not parse: {}", reading_error)}};
}

// A 401 with an empty body has no text to take, so Unauthorized carries "401" as its reason.
ReporterError health_endpoint_refusal(std::uint16_t status, std::string_view body) {
  std::string reason = oauth_error_text(body, status);
  if (status == 401) return ReporterError{ReporterError::Unauthorized{std::move(reason)}};
  return ReporterError{ReporterError::Server{status, std::move(reason)}};
}

}  // namespace zimbrel::core
