/*
 * Checks how file_name_text picks the last component of a path: trailing slashes and a trailing
 * dot are skipped, so "a/b/." gives "b", while a path that ends in "..", the root and an empty
 * path give no name.
 */
#include "core/update/update_checks.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zimbrel::core {
namespace {

TEST(FileNameText, IsTheLastComponent) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/srv/hub/configs/pimsel.yaml", "pimsel.yaml"},
      {"configs/", "configs"},
      {"a/b/.", "b"},
      {"a//b//", "b"},
      {"name", "name"},
      {"caf\xe9", "caf\xef\xbf\xbd"},  // invalid UTF-8 replaced
      {"a/..", std::nullopt},
      {"..", std::nullopt},
      {"/", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(file_name_text(path), name) << path;
}

}  // namespace
}  // namespace zimbrel::core
