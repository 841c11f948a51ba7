#pragma once
// The log stream platform endpoints (served under "/api/v1", tag "Log Streams"):
//   GET  /list_log_streams            ViewIntegrations   every stream with a view, in id order
//                                                        (deleted ones as "deleting")
//   GET  /get_log_stream/{id}         ViewIntegrations   one live stream
//   POST /delete_log_stream/{id}      WriteIntegrations  tombstones it (empty 200 answer)
//   POST /create_log_stream           WriteIntegrations  one live stream per kind
//   POST /update_log_stream/{id}      WriteIntegrations  merges the body, then sets it pending
//   POST /rotate_webhook_secret/{id}  WriteIntegrations  a new signing secret
// The endpoints only write `_log_sinks` rows, through the application, each write with one audit
// event; the log manager starts, restarts and stops the sinks from the committed rows. A refused
// request writes nothing.
//
// Views (`log_stream_config_json`): `logStreamType` first, then `id`, `status` ({"type": ...},
// a failed one with its "reason") and the kind's settings; `topics` is always written (null: every
// topic), other unset settings are left out. No view holds an API key or a Sentry DSN; the
// webhook's signing secret, which the server made for the caller to check signatures, is shown.
// The local file sink has no view.
#include <optional>
#include <string>

#include "application/admin.h"
#include "local_backend/app_state.h"
#include "local_backend/router.h"

namespace quorva::local_backend::log_sinks {

// The six routes with their API-description operations and component schemas.
RouteGroup platform_router(const LocalAppState& state);

// The stream's view as JSON text; none for a local file sink.
std::optional<std::string> log_stream_config_json(const application::LogSinkWithId& sink);

}  // namespace quorva::local_backend::log_sinks
