// What the sync worker does with each message its client sends: Connect, ModifyQuerySet,
// Mutation, Action, Authenticate and Event. Handlers change the session's state and queue the
// client's mutations and actions; they never send anything themselves (answers come out of the
// queues the session loop polls, Transitions out of update rounds).
// g++ 12 warns falsely on the frame deallocation of Asio coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "application/function_runs.h"
#include "base/json/json.h"
#include "base/log/log.h"
#include "base/text/utf8.h"
#include "common/tracing/span.h"
#include "common/tracing/span_helpers.h"
#include "errors/error_metadata.h"
#include "sync/metrics.h"
#include "sync/worker.h"

namespace quorva::sync {

namespace {

using common::execution_context::RequestContext;
using common::execution_context::RequestId;
using common::identity::Identity;
using model::session_requests::types::SessionRequestIdentifier;
using sync_types::ServerMessage;

constexpr std::string_view kLogTarget = "sync::worker";
constexpr runtime::Duration kMutationTimeout = std::chrono::seconds(60);
// Client event log lines are cut to this many bytes: the event is the client's own text.
constexpr size_t kMaxEventLogLineBytes = 1024;

// Everything a queued mutation or action needs once it runs: it owns all of it, so it outlives
// the message that queued it.
struct FunctionCall {
  application::api::ApplicationApiPtr application;
  common::http::ResolvedHostname host;
  RequestContext request;
  Identity identity;
  sync_types::UdfPath udf_path;
  sync_types::SerializedArgs args;
  std::optional<std::string> component_path;
  common::functions::FunctionCaller caller;
  uint32_t request_number = 0;
  common::tracing::Span span;
};

// The request id of a call: derived from the session and the client's request number once the
// client has said which session it is, so that a resent request gets the same id.
RequestId call_request_id(runtime::Runtime& rt, const std::optional<sync_types::SessionId>& session,
                          uint32_t request_number) {
  if (session) return RequestId::new_for_ws_session(*session, request_number);
  return RequestId::new_id(rt);
}

struct MutationCall {
  FunctionCall call;
  std::optional<SessionRequestIdentifier> mutation_identifier;
  uint64_t queue_length = 0;
  std::optional<quorva::metrics::StatusTimer> queue_timer;
};

template <typename Return, typename Failure>
sync_types::FunctionOutcome function_outcome(std::variant<Return, Failure>& outcome,
                                             std::vector<std::string>& lines) {
  if (auto* ok = std::get_if<Return>(&outcome)) {
    lines = std::move(ok->log_lines.lines);
    return sync_types::FunctionOutcome(std::move(ok->value));
  }
  auto& failed = std::get<Failure>(outcome);
  lines = std::move(failed.log_lines.lines);
  return sync_types::FunctionOutcome(std::move(failed.error).into_error_payload());
}

runtime::Future<ServerMessage> run_mutation(MutationCall m) {
  m.queue_timer->finish();
  FunctionCall& c = m.call;
  std::optional<uint64_t> queue_length = m.queue_length;
  std::optional<application::api::MutationOutcome> outcome;
  if (c.component_path) {
    common::components::CanonicalizedComponentFunctionPath path =
        SyncWorker::parse_admin_component_path(*c.component_path, c.udf_path, c.identity);
    outcome = co_await c.application->execute_admin_mutation(
        c.host, std::move(c.request), std::move(c.identity), std::move(path), std::move(c.args),
        std::move(c.caller), std::move(m.mutation_identifier), queue_length);
  } else {
    common::components::ExportPath path{c.udf_path.canonicalize()};
    outcome = co_await c.application->execute_public_mutation(
        c.host, std::move(c.request), std::move(c.identity), std::move(path), std::move(c.args),
        std::move(c.caller), std::move(m.mutation_identifier), queue_length);
  }
  c.span.end();
  sync_types::MutationResponse response{
      c.request_number, sync_types::PackedValue::pack({}), std::nullopt, {}};
  if (auto* ok = std::get_if<application::RedactedMutationReturn>(&*outcome)) response.ts = ok->ts;
  response.result = function_outcome(*outcome, response.log_lines.lines);
  co_return ServerMessage(std::move(response));
}

// The time-out starts when the mutation starts running, not when it is queued.
runtime::Future<ServerMessage> timed_mutation(runtime::RuntimePtr rt, MutationCall m) {
  runtime::Future<ServerMessage> run = run_mutation(std::move(m));
  ServerMessage response =
      co_await runtime::with_timeout(*rt, "mutation", kMutationTimeout, std::move(run));
  co_return response;
}

runtime::Future<ServerMessage> run_action(FunctionCall c) {
  std::optional<application::api::ActionOutcome> outcome;
  if (c.component_path) {
    common::components::CanonicalizedComponentFunctionPath path =
        SyncWorker::parse_admin_component_path(*c.component_path, c.udf_path, c.identity);
    outcome = co_await c.application->execute_admin_action(c.host, std::move(c.request),
                                                           std::move(c.identity), std::move(path),
                                                           std::move(c.args), std::move(c.caller));
  } else {
    common::components::ExportPath path{c.udf_path.canonicalize()};
    outcome = co_await c.application->execute_public_action(c.host, std::move(c.request),
                                                            std::move(c.identity), std::move(path),
                                                            std::move(c.args), std::move(c.caller));
  }
  c.span.end();
  sync_types::ActionResponse response{c.request_number, sync_types::PackedValue::pack({}), {}};
  response.result = function_outcome(*outcome, response.log_lines.lines);
  co_return ServerMessage(std::move(response));
}

// The client's clock minus the server's, in milliseconds, held at the ends of the range.
int64_t clock_skew(int64_t client_ms, uint64_t server_ms) {
  const __int128 skew = static_cast<__int128>(client_ms) - static_cast<__int128>(server_ms);
  if (skew > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (skew < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(skew);
}

}  // namespace

runtime::Future<void> SyncWorker::handle_message(sync_types::ClientMessage message) {
  quorva::metrics::StatusTimer timer = metrics::handle_message_timer(partition_id_, message);
  auto& kind = message.kind;
  if (auto* connect = std::get_if<sync_types::ClientMessage::Connect>(&kind)) {
    co_await handle_connect(std::move(*connect));
  } else if (auto* modify = std::get_if<sync_types::ClientMessage::ModifyQuerySet>(&kind)) {
    co_await handle_modify_query_set(std::move(*modify));
  } else if (auto* mutation = std::get_if<sync_types::ClientMessage::Mutation>(&kind)) {
    co_await handle_mutation(std::move(*mutation));
  } else if (auto* action = std::get_if<sync_types::ClientMessage::Action>(&kind)) {
    co_await handle_action(std::move(*action));
  } else if (auto* authenticate = std::get_if<sync_types::ClientMessage::Authenticate>(&kind)) {
    co_await handle_authenticate(std::move(*authenticate));
  } else {
    handle_event(std::get<sync_types::ClientMessage::Event>(std::move(kind)));
  }
  timer.finish();
}

runtime::Future<void> SyncWorker::handle_connect(sync_types::ClientMessage::Connect message) {
  if (on_connect_) {
    std::pair<quorva::metrics::StatusTimer, OnConnect> entry = std::move(*on_connect_);
    on_connect_.reset();
    entry.first.finish();
    if (entry.second) entry.second(message.session_id);
  }
  if (message.client_ts) {
    std::optional<runtime::UnixTimestamp> now =
        runtime::UnixTimestamp::from_system_time(rt_->system_time());
    if (!now) throw errors::Error("The system clock is before the Unix epoch");
    client_clock_skew_ = clock_skew(*message.client_ts, now->as_ms_since_epoch());
  }
  state_.set_session_id(message.session_id);
  if (message.max_observed_timestamp) {
    RequestId request_id = RequestId::new_id(*rt_);
    common::types::RepeatableTimestamp latest =
        co_await application_->latest_timestamp(host_, std::move(request_id));
    const sync_types::Timestamp observed = *message.max_observed_timestamp;
    if (observed > latest.ts()) {
      metrics::log_linearizability_violation(partition_id_, observed.secs_since_f64(latest.ts()));
      throw errors::Error(fmt::format(
          "Client has observed a timestamp {} ahead of the backend latest known timestamp {}",
          observed.debug_string(), latest.ts().debug_string()));
    }
  }
  metrics::log_connect(partition_id_, message.last_close_reason, message.connection_count);
}

runtime::Future<void> SyncWorker::handle_modify_query_set(
    sync_types::ClientMessage::ModifyQuerySet message) {
  uint64_t args_bytes = 0;
  for (const sync_types::QuerySetModification& m : message.modifications) {
    if (const auto* add = std::get_if<sync_types::QuerySetModification::Add>(&m.kind)) {
      args_bytes += add->query.args.get().size();
    }
  }
  metrics::log_query_modification_args_size(partition_id_, args_bytes);
  state_.modify_query_set(message.base_version, message.new_version,
                          std::move(message.modifications));
  update_scheduled_ = true;
  // A timer still running for that version is dropped (recorded as an error) and replaced.
  modify_query_set_timers_.erase(message.new_version);
  modify_query_set_timers_.emplace(message.new_version,
                                   metrics::modify_query_to_transition_timer(partition_id_));
  co_return;
}

runtime::Future<void> SyncWorker::handle_mutation(sync_types::ClientMessage::Mutation message) {
  metrics::log_mutation_args_size(partition_id_, message.args.get().size());
  Identity identity = co_await revalidate_identity();

  const std::optional<sync_types::SessionId>& session = state_.session_id();
  std::optional<SessionRequestIdentifier> mutation_identifier;
  if (session) mutation_identifier = SessionRequestIdentifier{*session, message.request_id};
  RequestId request_id = call_request_id(*rt_, session, message.request_id);
  std::unique_ptr<runtime::Rng> rng = rt_->rng();
  common::tracing::Span span =
      common::tracing::get_sampled_span(host_.instance_name, "sync-worker/mutation", *rng);
  if (!span.is_noop()) {
    span.add_property("udf_type", "mutation");
    span.add_property("udf_path", message.udf_path.to_string());
  }
  quorva::metrics::StatusTimer queue_timer = metrics::mutation_queue_timer(partition_id_);
  const uint64_t queue_length = mutation_futures_.queued();
  if (!span.is_noop()) span.add_property("mutation_queue_size", std::to_string(queue_length));

  MutationCall m{
      FunctionCall{application_, host_, RequestContext{std::move(request_id), request_metadata_},
                   std::move(identity), std::move(message.udf_path), std::move(message.args),
                   std::move(message.component_path),
                   common::functions::FunctionCaller::SyncWorker{config_.client_version},
                   message.request_id, std::move(span)},
      std::move(mutation_identifier), queue_length, std::move(queue_timer)};
  if (!mutation_futures_.try_push(timed_mutation(rt_, std::move(m)))) {
    throw errors::Error(errors::ErrorMetadata::rate_limited(
        "TooManyConcurrentMutations",
        fmt::format("Too many concurrent mutations. Only up to {} pending mutations allowed on a "
                    "single websocket.",
                    MutationFutures::kCapacity)));
  }
  pending_mutation_count_ += 1;
}

runtime::Future<void> SyncWorker::handle_action(sync_types::ClientMessage::Action message) {
  metrics::log_action_args_size(partition_id_, message.args.get().size());
  Identity identity = co_await revalidate_identity();

  RequestId request_id = call_request_id(*rt_, state_.session_id(), message.request_id);
  std::unique_ptr<runtime::Rng> rng = rt_->rng();
  common::tracing::Span span =
      common::tracing::get_sampled_span(host_.instance_name, "sync-worker/action", *rng);
  if (!span.is_noop()) {
    span.add_property("udf_type", "action");
    span.add_property("udf_path", message.udf_path.to_string());
  }
  FunctionCall c{application_,
                 host_,
                 RequestContext{std::move(request_id), request_metadata_},
                 std::move(identity),
                 std::move(message.udf_path),
                 std::move(message.args),
                 std::move(message.component_path),
                 common::functions::FunctionCaller::SyncWorker{config_.client_version},
                 message.request_id,
                 std::move(span)};
  if (in_flight_actions_.size() >= InFlightActions::kMaxInFlight) {
    throw errors::Error(errors::ErrorMetadata::rate_limited(
        "TooManyInflightActionsForSingleClient",
        fmt::format("Inflight actions overloaded for a single client, max concurrency: {}",
                    InFlightActions::kMaxInFlight)));
  }
  in_flight_actions_.push(run_action(std::move(c)));
}

runtime::Future<void> SyncWorker::handle_authenticate(
    sync_types::ClientMessage::Authenticate message) {
  sync_types::AuthenticationToken token = message.token;
  Identity identity = co_await fetch_identity(std::move(token));
  state_.modify_identity(std::move(identity), std::move(message.token), message.base_version);
  update_scheduled_ = true;
}

void SyncWorker::handle_event(sync_types::ClientMessage::Event message) {
  const std::string line = fmt::format("Event with type {}: {}", message.event.event_type,
                                       json::to_string(message.event.event));
  log::info(kLogTarget, "{}", text::utf8_prefix(line, kMaxEventLogLineBytes));
  std::optional<metrics::TypedClientEvent> typed;
  try {
    typed.emplace(metrics::TypedClientEvent::try_from(std::move(message.event)));
  } catch (const errors::Error&) {
    return;
  }
  if (auto* t = std::get_if<metrics::TypedClientEvent::ClientReceivedTransition>(&typed->kind)) {
    metrics::log_client_transition(partition_id_, t->event.transition_transit_time,
                                   t->event.message_length);
  } else if (auto* r =
                 std::get_if<metrics::TypedClientEvent::NetworkRecoveryReconnect>(&typed->kind)) {
    log::info(kLogTarget, "Network recovery reconnect saved {:.1f}s of waiting",
              r->event.time_saved_ms / 1000);
    metrics::log_network_recovery_reconnect(partition_id_, r->event.time_saved_ms);
  } else {
    auto& connect = std::get<metrics::TypedClientEvent::ClientConnect>(typed->kind);
    metrics::log_client_connect_timings(partition_id_, std::move(connect.marks));
  }
}

}  // namespace quorva::sync
