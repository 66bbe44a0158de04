#pragma once

// What a new hub is made from: the choices the `hub create` front end gathered, as creation and its
// preview read them.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "records/contract.hpp"
#include "records/hub_config.hpp"

namespace zimbrel::core {

// How a new hub joins a mesh: not at all, with a key the coordination server grants, or with a key
// of the user's own.
enum class MeshChoice { None, Coordination, Manual };

// What the options say about one service.
struct ServiceChoice {
  bool from_source = false;              // its block is marked to run from source
  std::optional<std::string> branch;     // the branch its checkout uses
  std::optional<std::string> location;   // a repository address, or a folder on this machine
  // Told to use a language-model server that already exists; the address, when it was given.
  std::optional<std::optional<std::string>> model_server;
  bool local_model = false;  // uses a language-model server run in the hub's own stack
  bool debug = false;
  std::optional<std::vector<std::string>> repositories;
  bool operator==(const ServiceChoice&) const = default;
};

// By service name, iterated in key order.
using ServiceChoices = std::map<std::string, ServiceChoice, std::less<>>;

// Container name -> image.
using ImageMap = std::map<std::string, std::string, std::less<>>;

struct CreateOptions {
  std::string folder;
  std::string name;
  std::string server;  // "local" (trimmed): the hub runs its own coordination server
  std::string identifier;
  std::optional<std::string> description;
  std::vector<records::AdvertisedHost> hosts;
  std::vector<std::string> public_hosts;

  // The seed of an own coordination server.
  std::string organization = "demo";
  std::string user = "demo";
  std::optional<std::string> user_password;
  std::vector<std::string> redeem_tokens;
  std::size_t tokens_to_generate = 1;

  MeshChoice mesh = MeshChoice::Coordination;
  bool mesh_only = false;
  std::optional<std::string> mesh_key;
  std::optional<std::string> mesh_coord_url;  // the control server of a mesh joined with one's own key

  std::optional<std::string> default_branch;
  ServiceChoices service_choices;

  // Image defaults (the newest releases, with ZIMBREL_IMAGES over them): entries for containers the
  // hub does not run are skipped. Flag images (--image): an unknown name is refused.
  ImageMap environment_images;
  ImageMap flag_images;
  // Descriptions already read from images, by image reference: those images are not run again.
  std::map<std::string, records::Description> known_descriptions;

  std::uint16_t http_port = 2754;
  std::uint16_t https_port = 2755;
  bool tls = false;
  bool start = true;

  // Handed unchanged to the hub options.
  std::string tarrow = "local";
  std::optional<std::vector<std::string>> services;
  bool storage_in_folder = false;
  bool dev = false;  // every service runs from its source
  std::optional<std::string> domain;
  std::string admin = "admin";
  std::optional<std::string> admin_password;
  std::optional<std::string> admin_email;
};

}  // namespace zimbrel::core
