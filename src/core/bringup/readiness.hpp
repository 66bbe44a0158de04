#pragma once

// Whether a hub answers on every address a client on this machine opens through its gateway:
// the rows to probe, one probe, a pass of probes run together, and the wait over passes.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/bringup/gateway_trust.hpp"
#include "platform/http.hpp"
#include "records/hub_config.hpp"

namespace zimbrel::core {

// One address and what the probes learnt of it.
struct ReadyRow {
  std::string name;
  std::string url;
  std::optional<std::uint16_t> status;  // of the latest answer; none when the latest attempt got none
  bool ready = false;                   // once set, stays set and the row is not probed again
  std::optional<std::string> detail;    // why an address that answered is still not ready
  bool operator==(const ReadyRow&) const = default;
};

// The discovery document, the identity server, each deployable service (in name order) and the
// object store, under "{scheme}://localhost:{gateway port}"; none when the gateway publishes no
// port on this machine.
std::optional<std::vector<ReadyRow>> hub_local_urls(const records::HubConfig& config);

// The discovery document must advertise its token endpoint under the address it was asked at
// (that address without its trailing ".well-known/plenn").
std::expected<void, std::string> check_token_endpoint_matches(std::string_view asked, std::string_view body);

// Probes one row with a GET and writes only into that row.
void readiness_probe(const platform::HttpClient& client, ReadyRow& row);

// One pass: every row that is not ready is probed, all at once; answers when all have ended.
void await_readiness_probes(const platform::HttpClient& client, std::span<ReadyRow> rows);

// Called with every row after each pass.
using ReadyPassCallback = std::function<void(std::span<const ReadyRow>)>;

struct ReadyWaitOptions {
  std::chrono::milliseconds request_timeout{5000};
  std::chrono::milliseconds pause{500};
  // Makes the probes' client; a plain one when not given. With the gateway's ssl a client that
  // cannot be made yet (its root is not there yet) is asked for again on the next pass.
  LocalClientMaker make_client = {};
};

inline constexpr std::string_view no_published_port_text =
    "This hub publishes no port on this machine, so there is nothing here to ask";

// Passes until every row is ready, a row has a detail, or the time-out has passed since the start
// (looked at between passes, so that a time-out of 0 gives one pass). Fails when the hub
// publishes no port, or with the text of the client's error when no client can be made (with the
// gateway's ssl: when none could be made before the time-out).
std::expected<std::vector<ReadyRow>, std::string> wait_until_ready(const records::HubConfig& config,
                                                                   std::chrono::seconds timeout,
                                                                   const ReadyPassCallback& on_pass,
                                                                   const ReadyWaitOptions& options = {});

// {"name", "url", "status" (number or null), "ready", "detail" (text or null)}.
nlohmann::ordered_json write_ready_row_json(const ReadyRow& row);
nlohmann::ordered_json write_ready_rows_json(std::span<const ReadyRow> rows);

// A task is made here and not started; the caller runs a whole list together and takes the
// results in list order. Tasks borrow the shared client (and a probe its row), which must outlive them.
// A probe of each row that is not ready yet; each writes only into its own row.
std::vector<std::function<void()>> readiness_probe_tasks(std::span<ReadyRow> rows, const platform::HttpClient& client);
}  // namespace zimbrel::core
