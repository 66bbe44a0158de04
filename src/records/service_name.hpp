#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace zimbrel::records {

// A service's name as the program holds it: a text that lives until the process ends.
using ServiceName = std::string_view;

// The slugs of the built-in catalogue, in catalogue order. The catalogue's rows use these very texts,
// so a catalogue name interned anywhere is the catalogue's own text.
extern const std::array<std::string_view, 12> kCatalogueSlugs;

// Answers a lasting text equal to `name`: the catalogue's own slug for a catalogue service, otherwise
// the one stored copy in the process-wide table of other names (created on first use, never freed).
// Safe to call from any thread.
ServiceName intern_service_name(std::string_view name);

// How many names outside the catalogue have been stored so far.
std::size_t interned_service_name_count();

}  // namespace zimbrel::records
