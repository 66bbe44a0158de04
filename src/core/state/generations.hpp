#pragma once

// Generations: numbered copies of a hub's own files under .zimbrel/generations/<number>/, taken
// before an update rewrites anything, to put back on a failed update or a rollback. The newest
// five are kept. The copies are readable by their owner only.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "records/generation.hpp"
#include "records/hub_config.hpp"

namespace zimbrel::core {

using records::Record;

inline constexpr std::size_t kGenerationsKept = 5;
inline constexpr std::string_view kGenerationRecordName = "generation.json";

// The number a generation's name stands for: ASCII digits, optionally after one '+', within 64
// bits. Anything else names no generation.
std::optional<std::uint64_t> generation_number(std::string_view name);

std::filesystem::path generations_root(const std::filesystem::path& folder);

// <folder>/.zimbrel/generations/<name>, only for a name that is a generation number; a name from
// the lock or the command line never reaches a path otherwise.
std::optional<std::filesystem::path> generation_folder(const std::filesystem::path& folder, std::string_view name);

// The generations' names, by number and then by name.
std::vector<std::string> list_generations(const std::filesystem::path& folder);

// The layout the generation's files follow; nothing when its record does not read.
std::optional<std::uint32_t> read_generation_record(const std::filesystem::path& folder, std::string_view name,
                                                    const records::HubConfig& config);

// A failed save or restore: the system's error, with a text of its own where there is one.
struct GenerationError {
  std::error_code code;
  std::string text;  // empty: the code's own message
  std::string message() const;
};

// Copies the profile, the compose file and the files directly inside configs/ and secrets/, with
// the lock's file state in generation.json, into a new generation named `number` (the time), or
// one above the highest name there when that is not below it; prunes to the newest five, never
// removing the new one nor the one the newest history entry names; answers the name.
std::expected<std::string, GenerationError> save_generation(const std::filesystem::path& folder, std::uint64_t number);

// Puts the generation's files back and its file state into the lock. A name without a
// generation.json is "there is no copy of this hub's files named {}" (not found), changing nothing.
std::expected<void, GenerationError> restore_generation(const std::filesystem::path& folder, std::string_view name);

}  // namespace zimbrel::core
