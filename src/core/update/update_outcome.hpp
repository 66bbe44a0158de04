#pragma once

// What an applied update did: the services it moved and held back, the layout steps it went
// through or left unfinished, the files it rewrote, the backup it took and the health verdicts.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/state/lock_file.hpp"

namespace zimbrel::core {

// One service's health verdict: whether it answered, and the words for it. A service that nothing
// on this machine could ask is not asked, and neither healthy nor failed.
struct ServiceVerdict {
  std::string service;
  std::string verdict;
  bool healthy = false;
  bool asked = true;
  bool operator==(const ServiceVerdict&) const = default;
};

struct UpdateOutcome {
  std::vector<std::string> updated;                            // in the order they were recreated
  std::vector<std::pair<std::string, std::string>> held_back;  // (service, reason), in the order held
  std::vector<LayoutStep> moved;
  std::vector<std::string> rewritten;
  std::vector<LayoutStep> unfinished;
  std::optional<std::string> backup;
  std::optional<std::vector<ServiceVerdict>> health;  // present when the health check ran
  bool operator==(const UpdateOutcome&) const = default;
};

// Something was updated, nothing was held back or left to run, and every collected health verdict
// that was asked answered.
bool update_fully_healthy(const UpdateOutcome& outcome);

// "Updated, and {asked} of {all} answer; not checked: {names} ({why})" when some verdicts were not
// asked, the first one's words as why; nothing when every one was.
std::optional<std::string> update_unchecked_line(const std::vector<ServiceVerdict>& verdicts);

}  // namespace zimbrel::core
