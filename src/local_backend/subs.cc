#include "local_backend/subs.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "common/http/client_version.h"
#include "common/http/extract/extract.h"
#include "common/version/version_knobs.h"
#include "local_backend/subs_metrics.h"
#include "metrics/timer.h"

namespace quorva::local_backend {
namespace {

// Builds the worker on the session's strand, runs it, and leaves the identity of the version it
// last handed to the client, also when it failed.
runtime::Future<void> run_worker(RouterState state, common::http::ResolvedHostname host,
                                 common::execution_context::RequestMetadata metadata,
                                 sync::SyncWorkerConfig config, sync::OnConnect on_connect,
                                 SyncWorkerPartInputs inputs) {
  auto worker = std::make_unique<sync::SyncWorker>(
      state.api, state.runtime, std::move(host), std::move(metadata), std::move(config),
      std::move(inputs.client_messages), std::move(inputs.outgoing), std::move(on_connect),
      inputs.partition_id);
  std::exception_ptr failure;
  try {
    co_await worker->go();
  } catch (...) {
    failure = std::current_exception();
  }
  *inputs.identity_version = worker->state().current_version().identity;
  worker.reset();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

sync::SyncWorkerConfig new_sync_worker_config(
    common::version::ClientVersion client_version,
    std::shared_ptr<sync::SubscriptionReconnectRateLimiter> reconnect_rate_limiter) {
  bool chunks = false;
  if (client_version.client.kind() == common::version::ClientType::Kind::Npm) {
    if (const semver::Version* v = client_version.version.semver()) {
      chunks = *v >= *common::version::MIN_NPM_VERSION_FOR_TRANSITION_CHUNKS;
    }
  }
  return sync::SyncWorkerConfig{std::move(client_version), std::move(reconnect_rate_limiter),
                                chunks};
}

runtime::Future<void> run_sync_socket(RouterState state, common::http::ResolvedHostname host,
                                      common::execution_context::RequestMetadata metadata,
                                      sync::SyncWorkerConfig config,
                                      std::shared_ptr<common::http::WebSocket> socket,
                                      std::shared_ptr<sentry::Hub> report_hub,
                                      sync::OnConnect on_connect) {
  std::variant<uint64_t, errors::Error> partition_id = errors::Error("no partition id");
  try {
    partition_id = state.api->partition_id();
  } catch (const errors::Error& e) {
    partition_id = e;
  }
  const bool chunks = config.supports_transition_chunks;
  SyncWorkerPart worker = [state, host, metadata, config,
                           on_connect](SyncWorkerPartInputs inputs) -> runtime::Future<void> {
    return run_worker(state, host, metadata, config, on_connect, std::move(inputs));
  };
  runtime::RuntimePtr rt = state.runtime;
  std::shared_ptr<void> open = state.sync_sessions ? state.sync_sessions->enter() : nullptr;
  co_await run_sync_session(rt, std::move(socket), std::move(partition_id), chunks,
                            std::move(report_hub), std::move(worker), SyncSessionLimits{},
                            state.stopping);
}

common::http::Response sync_handler(RouterState state, common::http::ResolvedHostname host,
                                    common::execution_context::RequestMetadata metadata,
                                    sync::SyncWorkerConfig config,
                                    common::http::WebSocketUpgrade upgrade,
                                    sync::OnConnect on_connect) {
  std::shared_ptr<sentry::Hub> current = sentry::current_hub();
  std::shared_ptr<sentry::Hub> report_hub = current ? current->fork() : nullptr;
  auto timer = std::make_shared<std::optional<quorva::metrics::StatusTimer>>();
  timer->emplace(*subs_metrics::BACKEND_WS_UPGRADE_SECONDS);
  common::http::WebSocketUpgrade::Callback callback =
      [state, host, metadata, config, report_hub, on_connect,
       timer](std::shared_ptr<common::http::WebSocket> socket) -> runtime::Future<void> {
    if (*timer) (*timer)->finish();
    timer->reset();
    return run_sync_socket(state, host, metadata, config, std::move(socket), report_hub,
                           on_connect);
  };
  return std::move(upgrade).on_upgrade(std::move(callback));
}

runtime::Future<common::http::Response> sync(RouterState state, common::http::Request& request) {
  common::http::ResolvedHostname host = common::http::ExtractResolvedHostname::extract(request);
  common::execution_context::RequestMetadata metadata =
      common::http::ExtractRequestMetadata::extract(request).value;
  common::version::ClientVersion client_version =
      common::http::ExtractClientVersion::extract(request).value;
  common::http::WebSocketUpgrade upgrade = common::http::WebSocketUpgrade::extract(request);
  sync::SyncWorkerConfig config =
      new_sync_worker_config(std::move(client_version), state.subscription_reconnect_limiter);
  sync::OnConnect on_connect = [](sync_types::SessionId) {};
  co_return sync_handler(std::move(state), std::move(host), std::move(metadata), std::move(config),
                         std::move(upgrade), std::move(on_connect));
}

common::http::Router sync_router(RouterState state) {
  auto handler = [state](common::http::Request& request) { return sync(state, request); };
  common::http::Router router;
  // CONNECT too: WebSocket over HTTP/2 is an extended CONNECT (the upgrade checks the method).
  const std::vector<common::http::Verb> verbs = {common::http::Verb::get,
                                                 common::http::Verb::connect};
  router.methods(verbs, "/:client_version/sync", handler);
  router.methods(verbs, "/sync", handler);
  return router;
}

}  // namespace quorva::local_backend
