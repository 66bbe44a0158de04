#pragma once

// How this machine trusts a hub's gateway when it serves HTTPS: the probes of the hub's local
// addresses trust the root of the gateway's own authority and nothing else.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/http.hpp"
#include "records/hub_config.hpp"

namespace zimbrel::core {

// Reads the root certificate of the gateway's own authority out of its running container; fails
// with a text that names the gateway when it cannot be read or is not a PEM certificate.
std::expected<std::string, std::string> read_gateway_root(const std::filesystem::path& folder,
                                                          const records::HubConfig& config,
                                                          std::stop_token stop = {});

// Whether a text is one PEM certificate (or a chain of them) and nothing else, within 64 KiB.
bool is_pem_certificate(std::string_view text);

// Makes the client that probes the hub's local addresses; fails with why it cannot.
using LocalClientMaker = std::function<std::expected<platform::HttpClient, std::string>(std::chrono::milliseconds)>;

// Without the gateway's ssl a plain client; with it a client that trusts only the root that
// `read_root` answers (the gateway's, read from its container, for the real hub).
LocalClientMaker local_client_maker(const records::HubConfig& config,
                                    std::function<std::expected<std::string, std::string>()> read_root);
// The same for the real hub in `folder`.
LocalClientMaker local_client_maker(const std::filesystem::path& folder, const records::HubConfig& config);

}  // namespace zimbrel::core
