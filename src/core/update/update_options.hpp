#pragma once

// What a confirmed update plan asks of the update procedure.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zimbrel::core {

class ImageInspections;

// One image the plan moves to a newer release.
struct ImageMove {
  std::string service;  // the container's host
  std::string from;
  std::string to;
  bool operator==(const ImageMove&) const = default;
};

struct UpdateOptions {
  std::vector<std::string> services;  // container hosts the plan moves
  std::vector<ImageMove> moves;
  std::optional<std::filesystem::path> backup_into;  // none: no backup
  bool fetch = true;
  bool check_health = true;
  // The caller's answers about images, when nothing was pulled, tagged or removed since it asked.
  ImageInspections* inspections = nullptr;
  // Services an update killed mid-way left off their locked builds: migrated again unless their
  // database is prepared for that build, and started on it.
  std::vector<std::string> resume;
};

}  // namespace zimbrel::core
