#pragma once
// The beacon: once an hour a self-hosted server POSTs a small anonymous record about itself
// (database id, data version, build, uptime, the operator's tag) to the beacon service at
// BEACON_BASE_URL + "/api/self_host_beacon". It runs only when that knob is set and the beacon is
// not switched off (`--disable-beacon`, DISABLE_BEACON). Failures never touch serving: they are
// reported and retried with back-off (1 s doubling up to 900 s, full jitter); a non-2xx answer is
// a complete attempt, logged and retried an hour later.
//
// Each attempt reads `_db` in a system read transaction that ends before the request is sent,
// and the request is cut after `attempt_timeout`, so a stalled service only delays the next
// attempt.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/json/json.h"
#include "common/runtime/runtime.h"
#include "local_backend/config.h"

namespace quorva::database {
class Database;
}

namespace quorva::local_backend {

inline constexpr std::string_view kBeaconPath = "/api/self_host_beacon";

// The build the beacon names: the source revision (40 lower-case hexadecimal digits) and its
// commit time ("2026-01-02T03:04:05.000000000Z"), fixed when the program is configured.
std::string_view compiled_revision();
std::string_view commit_timestamp();

// Whether a server with this configuration runs the beacon.
bool beacon_will_run(const LocalConfig& config);

// `--beacon-fields`, read as an object {"override_uuid", "fields"} (both optional, other keys
// ignored) or an array of exactly those two (either may be null). None when unreadable: not
// JSON, another shape, a duplicate key, an override that is neither string nor null.
struct BeaconFields {
  std::optional<std::string> override_uuid;
  std::optional<json::Value> fields;
};
std::optional<BeaconFields> parse_beacon_fields(std::string_view text);

struct BeaconResponse {
  uint16_t status = 0;
};
// Sends one beacon request: POST `url` with the JSON `body`. Throws on transport failure.
using BeaconTransport =
    std::function<runtime::Future<BeaconResponse>(std::string url, std::string body)>;
// A new outbound HTTP client per request (the process's outbound client, no proxy),
// "application/json".
BeaconTransport http_beacon_transport(runtime::RuntimePtr rt);

struct BeaconOptions {
  std::string base_url;
  std::string beacon_tag = "self-host";
  std::optional<std::string> beacon_fields;
  runtime::Duration attempt_timeout = std::chrono::seconds(30);
  runtime::Duration interval = std::chrono::hours(1);
  runtime::Duration backoff_initial = std::chrono::seconds(1);
  runtime::Duration backoff_max = std::chrono::seconds(900);
  BeaconTransport transport;
};

// The beacon task; never ends by itself. Spawned detached as "beacon_worker" by the application
// assembly.
runtime::Future<void> start_beacon(runtime::RuntimePtr rt, database::Database db,
                                   BeaconOptions options);

}  // namespace quorva::local_backend
