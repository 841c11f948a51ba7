#pragma once
// The sync WebSocket endpoint: `GET /api/sync` and `GET /api/{client_version}/sync` are upgraded
// to a WebSocket, and each upgraded connection runs one sync session.
//
// A session is three parts run together: the receive loop (frames from the client, parsed into
// client messages and queued for the worker), the send loop (the worker's server messages written
// to the client, oversized transitions cut into chunks for clients that can join them, plus a
// heartbeat Ping every 5 s) and the sync worker. It ends when all three have ended, or at the
// first error of any of them; an error becomes the client's AuthError or FatalError and a close
// frame.
//
// Time limits: a client silent for more than 120 s is timed out at the next heartbeat. A frame
// write (or flush) that makes no progress for 30 s ends the session (a peer that stopped reading
// would otherwise hold it for ever), and the closing steps get 5 s; after them the connection is
// cut, whatever the peer does.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/sentry/client.h"
#include "common/execution_context/execution_context.h"
#include "common/http/message.h"
#include "common/http/resolved_hostname.h"
#include "common/http/router.h"
#include "common/http/websocket/websocket.h"
#include "common/runtime/runtime.h"
#include "common/version/client_version.h"
#include "local_backend/router_state.h"
#include "sync/worker.h"
#include "sync/worker_channels.h"
#include "sync_types/client_messages.h"
#include "sync_types/protocol_versions.h"

namespace quorva::local_backend {

// "/sync" and "/:client_version/sync" (GET, and CONNECT for HTTP/2), for the "/api" nest.
common::http::Router sync_router(RouterState state);

// The handler of both sync routes (GET): extracts the resolved host, the request metadata, the
// client version and the upgrade, in that order; a refused extractor answers with its error.
runtime::Future<common::http::Response> sync(RouterState state, common::http::Request& request);

sync::SyncWorkerConfig new_sync_worker_config(
    common::version::ClientVersion client_version,
    std::shared_ptr<sync::SubscriptionReconnectRateLimiter> reconnect_rate_limiter);

// Answers the upgrade; the session runs on the connection's own task once it is upgraded.
common::http::Response sync_handler(RouterState state, common::http::ResolvedHostname host,
                                    common::execution_context::RequestMetadata metadata,
                                    sync::SyncWorkerConfig config,
                                    common::http::WebSocketUpgrade upgrade,
                                    sync::OnConnect on_connect);

// One session on an upgraded connection, to its end. `report_hub` is the error-reporting hub of
// the request (null when reporting is off).
runtime::Future<void> run_sync_socket(RouterState state, common::http::ResolvedHostname host,
                                      common::execution_context::RequestMetadata metadata,
                                      sync::SyncWorkerConfig config,
                                      std::shared_ptr<common::http::WebSocket> socket,
                                      std::shared_ptr<sentry::Hub> report_hub,
                                      sync::OnConnect on_connect);

// ---- the session, with the worker part given

// The time limits of a session. The defaults are the server's; tests shorten them.
struct SyncSessionLimits {
  runtime::Duration heartbeat = std::chrono::seconds(5);
  // Silent for more than this: timed out.
  runtime::Duration silence = std::chrono::seconds(120);
  // One frame write or flush.
  runtime::Duration write_stall = std::chrono::seconds(30);
  // The last message, the close frame and the final flush together.
  runtime::Duration closing = std::chrono::seconds(5);
};

// What the worker part gets: the client messages (ends when the receive loop ends), the outgoing
// channel and the partition id. It fills `identity_version` with the identity of the version it
// last handed to the client when it stops, with or without error.
struct SyncWorkerPartInputs {
  sync::ClientMessageReceiver client_messages;
  sync::SingleFlightSender outgoing;
  uint64_t partition_id = 0;
  std::shared_ptr<std::optional<sync_types::IdentityVersion>> identity_version;
};
using SyncWorkerPart = std::function<runtime::Future<void>(SyncWorkerPartInputs)>;

// `partition_id`: none when the application could not tell it (the error ends the session at
// once, labels use "unknown"). `stopping`, when given, is set once the server begins to stop: the
// session then sends a close frame 1001 "Server shutting down" and ends as on the client's close
// (a client that does not answer it within `limits.closing` loses the connection), so that no
// session outlives the application it calls into.
runtime::Future<void> run_sync_session(runtime::RuntimePtr rt,
                                       std::shared_ptr<common::http::WebSocket> socket,
                                       std::variant<uint64_t, errors::Error> partition_id,
                                       bool supports_transition_chunks,
                                       std::shared_ptr<sentry::Hub> report_hub,
                                       SyncWorkerPart worker, SyncSessionLimits limits = {},
                                       std::shared_ptr<runtime::AsyncEvent> stopping = nullptr);

}  // namespace quorva::local_backend
