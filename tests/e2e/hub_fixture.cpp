/*
 * Builds the YAML profile of a test hub as plain text and drives the `zimbrel` program to bring
 * that hub up. A test picks a port, passes it to the profile builder, and writes the returned text
 * into the hub's folder itself, since nothing here touches a file. Only then can the start step
 * run, as it works from that folder. Failures of the program come back as text for the test to
 * report.
 */
#include "e2e/hub_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace zimbrel::e2e {

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port stays 0, which asks the kernel to pick a free one at bind; getsockname
  // then reads back its choice.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The socket is closed by now, so the hub can bind the port, but the number is not reserved.
  return ntohs(addr.sin_port);
}

// Indented four spaces to nest under the profile's `services:` key. Database and key derive from
// the name: "pimsel" gives "pimsel_main" and "pimselkey".
std::string service_block(const std::string& name, const std::string& image, bool enabled) {
  return "    " + name + ":\n"
         "      allowed_hosts: []\n"
         "      auth_config:\n        kind: local\n"
         "      databases:\n        main: " + name + "_main\n"
         "      debug: false\n"
         "      enabled: " + std::string(enabled ? "true" : "false") + "\n"
         "      health: health\n"
         "      host: " + name + "\n"
         "      image: " + image + "\n"
         "      internal_port: 8080\n"
         "      mount_github: false\n"
         "      path_config:\n        kind: local\n"
         "      redis_config:\n        kind: local\n"
         "      secret_key: " + name + "key\n";
}

std::string hub_profile(int port, const std::string& network,
                        const std::vector<std::pair<std::string, std::string>>& enabled, bool object_storage) {
  std::string services;
  for (const auto& [name, image] : enabled) services += service_block(name, image, true);
  // A profile without the default set's services would get them switched on when read.
  for (const char* name : {"pimsel", "cobbard", "gryne", "tarrow", "wendle", "zephran"}) {
    // Matched by name alone, so no service is written twice. With only "pimsel" enabled, the other
    // five are added switched off.
    const bool listed = std::ranges::any_of(enabled, [&](const auto& service) { return service.first == name; });
    if (!listed) services += service_block(name, std::string("yormund/") + name + ":1", false);
  }
  // `services:` must stay the last key, because the blocks are appended right after it. Values are
  // inserted unquoted, so the network name has to be plain YAML text.
  return "version: '2.0'\nkind: hub\nbackend: docker\nconfig:\n"
         "  coord_server: https://coord.example.org\n"
         "  db:\n    enabled: true\n    github_repo: yormund/vaultry\n    host: db\n    image: yormund/vaultry:latest\n"
         "    postgres_password: pgsecret\n    postgres_user: postgres\n    volume_name: db_data\n"
         "  default_service_grace_period_seconds: 2\n"
         "  gateway:\n    auto_https: false\n    enabled: true\n    exposed_http_port: " +
         std::to_string(port) +
         "\n    host: gateway\n    image: caddy:2.11.4\n    internal_port: 80\n    ssl: false\n"
         "  global_admin: admin\n  global_admin_password: adminsecret\n  internal_network: " +
         network +
         "\n"
         "  local_redis:\n    enabled: true\n    host: redis\n    image: redis:8.10.1\n    internal_port: 6379\n"
         "  minio:\n    access_key: access\n    console_port: 9001\n    enabled: " +
         std::string(object_storage ? "true" : "false") +
         "\n    host: rustfs\n"
         "    image: rustfs/rustfs:latest\n    init_container_host: rustfs_init\n"
         "    init_container_image: yormund/init:latest\n    internal_port: 9000\n    root_password: rootpw\n"
         "    root_user: root\n    secret_key: storagesecret\n    volume_name: rustfs_data\n"
         "  tarrow_server: local\n"
         "  services:\n" +
         services;
}

std::optional<std::string> regenerate_and_start(const Sandbox& box, const std::filesystem::path& hub) {
  for (int run = 0; run < 2; ++run) {
    const RunResult regenerated = box.zimbrel({"hub", "regenerate", "--yes", hub.string()});
    if (!regenerated.ok()) return "hub regenerate: " + regenerated.describe();
  }
  // `up` is given no path, unlike `hub regenerate`, so it has to run in the hub's folder.
  RunOptions options = in_folder(hub);
  options.timeout = std::chrono::minutes(5);
  const RunResult up = box.zimbrel({"up"}, options);
  if (!up.ok()) return "up: " + up.describe();
  return std::nullopt;
}

}  // namespace zimbrel::e2e
