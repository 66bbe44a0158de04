/*
 * Puts a failed update into words by passing on what its variant holds. The backup stored beside
 * the variant appears in none of these texts, so a caller that wants to show it must read the
 * field.
 */
#include "core/update/updates_error.hpp"

#include "core/error_debug.hpp"

namespace zimbrel::core {

std::string UpdateError::message() const {
  // The generic lambda takes the alternatives that carry a plain message string; the exact
  // overloads win for those that wrap another error.
  return std::visit(Overload{
                        [](const Profile& e) { return e.error.message(); },
                        [](const Backup& e) { return e.error.message(); },
                        [](const Config& e) { return e.error.message(); },
                        [](const auto& e) { return e.message; },
                    },
                    value);
}

std::vector<std::string> UpdateError::causes() const {
  if (auto* e = std::get_if<Profile>(&value)) return e->error.causes();
  if (auto* e = std::get_if<Backup>(&value)) return e->error.causes();
  return {};
}

// Unlike message(), this visit has no generic case, so a new alternative must be named here before
// the code compiles.
std::string UpdateError::debug_text() const {
  return std::visit(Overload{
                        [](const Profile& e) { return debug::tuple("Profile", e.error.debug_text()); },
                        [](const Backup& e) { return debug::tuple("Backup", e.error.debug_text()); },
                        [](const Compose& e) { return debug::tuple("Compose", debug::of(e.message)); },
                        [](const Health& e) { return debug::tuple("Health", debug::of(e.message)); },
                        [](const Frozen& e) { return debug::tuple("Frozen", debug::of(e.message)); },
                        [](const Migration& e) { return debug::tuple("Migration", debug::of(e.message)); },
                        [](const Config& e) { return debug::tuple("Config", e.error.debug_text()); },
                    },
                    value);
}

}  // namespace zimbrel::core
