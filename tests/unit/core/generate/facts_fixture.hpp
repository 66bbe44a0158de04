/*
 * Builds the hub that the facts tests start from and compares generated text with stored files.
 * Each call to small_hub returns a fresh configuration, so a test may change its copy without
 * affecting another. The key material and passwords are fixed, which keeps documents built from
 * them the same on each run. A test turns a node into text with yaml_of and hands that text to
 * expect_golden.
 */
#pragma once

// A small hub for the settings and facts documents, and golden-file comparison.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "core/config/catalogue.hpp"
#include "core/config/secrets.hpp"
#include "records/hub_config.hpp"
#include "records/yaml.hpp"
#include "support/test_paths.hpp"

namespace zimbrel::core::facts_test {

// All 32 seed bytes take the same value, and an Ed25519 pair follows entirely from its seed, so
// seeded_pair(7) gives the same keys on each run and stays apart from seeded_pair(9).
inline records::KeyPair seeded_pair(std::uint8_t seed) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(seed);
  return ed25519_key_pair_from_seed(bytes);
}

// The host doubles as the service's name throughout: service("wendle", 8002) gets the image
// registry.example/wendle:2.1 and the key wendle-django-key. Identifier, databases, buckets and
// secrets are left for the caller to add.
inline records::ServiceBlock service(std::string host, std::uint16_t port) {
  records::ServiceBlock block;
  block.enabled = true;
  block.host = host;
  block.image = "registry.example/" + host + ":2.1";
  block.internal_port = port;
  block.secret_key = host + "-django-key";
  block.allowed_hosts = {"localhost", host};
  block.auth_config = {"local"};
  block.path_config = {"local"};
  return block;
}

// tarrow (task service, with identifier and instance key), pimsel (everything a block can hold),
// wendle (plain), cobbard (disabled), gryne (no image).
inline records::HubConfig small_hub() {
  records::HubConfig config;
  config.coord_server = "coord.example.org";
  config.db.postgres_user = "molvane";
  config.db.postgres_password = "db-secret";
  config.db.host = "db";
  config.global_admin = "admin";
  config.global_admin_password = "admin-secret";
  config.global_admin_email = "admin@example.org";
  config.internal_network = "hubnet";
  config.local_redis = {true, "redis", "redis:7", 6379};
  config.minio.access_key = "storage-access";
  config.minio.secret_key = "storage-secret";
  config.minio.host = "rustfs";
  config.minio.internal_port = 9000;
  config.tarrow_server = "local";

  records::ServiceBlock tarrow = service("tarrow", 8000);
  tarrow.identifier = "org.molvane.tarrow";
  tarrow.instance_key_pair = seeded_pair(7);
  tarrow.provenance_issuer = "tarrow-provenance";
  config.services.emplace(intern_service_name("tarrow"), tarrow);

  records::ServiceBlock pimsel = service("pimsel", 8001);
  pimsel.identifier = "org.molvane.pimsel";
  pimsel.admin_config = records::Kinded{"local"};
  pimsel.redis_config = records::Kinded{"local"};
  pimsel.databases = {{"default", "pimsel"}, {"audit", "pimsel_audit"}};
  pimsel.buckets = {{"media", {"local", "pimsel-media"}}, {"exports", {"local", "pimsel-exports"}}};
  pimsel.instance_key_pair = seeded_pair(9);
  pimsel.secrets = {{"smtp_password", "x"}, {"api_token", "y"}};
  config.services.emplace(intern_service_name("pimsel"), pimsel);

  config.services.emplace(intern_service_name("wendle"), service("wendle", 8002));
  records::ServiceBlock cobbard = service("cobbard", 8003);
  cobbard.enabled = false;
  config.services.emplace(intern_service_name("cobbard"), cobbard);
  records::ServiceBlock gryne = service("gryne", 8004);
  // gryne stays enabled, so the missing image is the only thing that sets it apart from a
  // deployable service.
  gryne.image.reset();
  config.services.emplace(intern_service_name("gryne"), gryne);
  return config;
}

inline std::string yaml_of(const records::YamlNode& node) {
  auto text = records::write_yaml(node);
  if (!text) throw std::runtime_error(text.error().text());
  return *text;
}

// Compares with tests/data/facts/<name>; ZIMBREL_WRITE_GOLDEN=1 writes the file instead.
inline void expect_golden(const std::string& name, const std::string& actual) {
  const std::string path = std::string(ZIMBREL_TEST_DATA) + "/facts/" + name;
  // Merely having the variable set counts, even to an empty value. The early return skips the
  // comparison, so a run in this mode proves nothing about the output.
  if (std::getenv("ZIMBREL_WRITE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  // A failed ASSERT leaves only this helper; the calling test carries on after it.
  ASSERT_TRUE(in.good()) << "missing golden file " << path;
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(actual, expected.str()) << "golden file " << path;
}

}  // namespace zimbrel::core::facts_test
