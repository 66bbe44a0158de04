#pragma once

// Fixed hub configurations and golden files of the generator tests.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/config/hub.hpp"
#include "core/generate/shared.hpp"
#include "records/hub_config.hpp"
#include "support/test_paths.hpp"

namespace zimbrel::core::testing {

inline std::filesystem::path generate_data(const std::string& name) {
  return std::filesystem::path(ZIMBREL_TEST_DATA) / "generate" / name;
}

inline std::string slurp_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A catalogue service missing from the profile: off, hosted under its own name.
inline records::ServiceBlock absent_service(records::ServiceName name) {
  records::ServiceBlock block;
  block.host = std::string(name);
  block.internal_port = 8000;
  block.auth_config.kind = "local";
  block.path_config.kind = "local";
  block.secret_key = "unused";
  return block;
}

// "hub_minimal.yaml" or "hub_full.yaml".
inline records::HubConfig load_hub(const std::string& name) {
  auto profile = records::read_profile(slurp_file(generate_data(name)), absent_service);
  if (!profile) throw std::runtime_error(name + ": " + profile.error().text());
  return profile->config;
}

// What the full hub's images say of themselves.
inline DescribedServices full_hub_descriptions() {
  DescribedServices described;
  records::Description tarrow;
  tarrow.serve = {"tarrow", "serve", "--port", "8080"};
  tarrow.identifier = "org.molvane.tarrow";
  tarrow.summary = "Tasks and agents";
  tarrow.offers.health = " /status/ ";
  tarrow.needs.roles = {{"operator", "Runs tasks"}};
  tarrow.source = records::Source{"https://github.com/yormund/tarrow", std::nullopt, "/src"};
  described.emplace("tarrow", tarrow);
  records::Description cobbard;
  cobbard.serve = {"cobbard", "serve"};
  cobbard.debug = {"cobbard", "serve", "--reload"};
  described.emplace("cobbard", cobbard);
  records::Description ostel;
  ostel.serve = {"ostel", "run"};
  described.emplace("ostel", ostel);
  return described;
}

// Compares with the golden file; with ZIMBREL_WRITE_GOLDEN set the file is written first.
inline void expect_golden(const std::string& name, const std::string& text) {
  const auto path = generate_data(name);
  if (std::getenv("ZIMBREL_WRITE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary) << text;
  }
  ASSERT_TRUE(std::filesystem::exists(path)) << path;
  EXPECT_EQ(text, slurp_file(path)) << "differs from " << path;
}

}  // namespace zimbrel::core::testing

namespace zimbrel::core::testing {

// The value under a path of mapping keys, or null when a key is missing.
inline const records::YamlNode* find_path(const records::YamlNode& node, std::initializer_list<std::string_view> keys) {
  const records::YamlNode* at = &node;
  for (std::string_view key : keys) {
    const records::YamlNode* next = nullptr;
    for (const records::YamlEntry& entry : at->entries) {
      if (entry.key.text == key) next = &entry.value;
    }
    if (next == nullptr) return nullptr;
    at = next;
  }
  return at;
}

// The keys of a mapping, in order.
inline std::vector<std::string> keys_of(const records::YamlNode* node) {
  std::vector<std::string> keys;
  if (node == nullptr) return keys;
  for (const records::YamlEntry& entry : node->entries) keys.push_back(entry.key.text);
  return keys;
}

// The texts of a sequence, in order.
inline std::vector<std::string> texts_of(const records::YamlNode* node) {
  std::vector<std::string> texts;
  if (node == nullptr) return texts;
  for (const records::YamlNode& item : node->items) texts.push_back(item.text);
  return texts;
}

}  // namespace zimbrel::core::testing
