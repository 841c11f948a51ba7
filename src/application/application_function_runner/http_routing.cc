#include "application/application_function_runner/http_routing.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <utility>
#include <variant>
#include <vector>

#include "application/application_function_runner/log_line_collection.h"
#include "common/component_refs/component_id_text.h"
#include "common/functions/http_action_route.h"
#include "common/runtime/task_manager.h"
#include "common/runtime/task_names.h"
#include "common/tracing/span.h"
#include "database/bootstrap_model/components.h"
#include "database/transaction.h"
#include "database/usage_stats.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "model/modules/module_model.h"
#include "model/modules/modules.h"

namespace quorva::application::application_function_runner {

namespace cc = common::components;
using common::functions::RoutableMethod;

namespace {

// A contender for the rest of the path at one level: the component's own prefix route, or a
// mount handing `routed_path` to a child.
struct Candidate {
  // Bytes of the path left after the matched prefix (without the leading "/").
  size_t leftover = 0;
  // None: the component's own router module.
  const cc::Reference* mount = nullptr;
  std::string routed_path;
};

}  // namespace

runtime::Future<std::optional<HttpActionRouting>> route_http_action(
    database::Transaction& tx, const udf::HttpActionRequestHead& head) {
  const RoutableMethod method = common::functions::routable_method_from_verb(head.method);
  cc::ComponentPath path = cc::ComponentPath::root();
  std::string routed_path(head.url.path());
  // Kept alive while a mount of it is being followed.
  database::bootstrap_model::ParsedDefinitionPtr stored;
  for (;;) {
    auto ids = tx.component_registry().component_path_to_ids(path, tx.reads());
    if (!ids) throw errors::Error("Component path not found");
    const auto& [definition_id, component_id] = *ids;

    stored = nullptr;
    database::bootstrap_model::BootstrapComponentsModel components(tx);
    auto loading = components.load_definition(definition_id);
    if (auto loaded = co_await std::move(loading)) {
      stored = std::move(*loaded);
    } else if (!definition_id.is_root()) {
      throw errors::Error(errors::ErrorMetadata::bad_request(
          "InvalidReference",
          fmt::format("Component definition {} not found", cc::debug_string(definition_id))));
    }
    // The root without a stored definition routes as an empty app.
    static const cc::ComponentDefinitionMetadata kEmptyApp = [] {
      cc::ComponentDefinitionMetadata app;
      app.path = cc::ComponentDefinitionPath::from_str("");
      app.definition_type.v = cc::ComponentDefinitionType::App{};
      return app;
    }();
    const cc::ComponentDefinitionMetadata& definition = stored ? stored->value() : kEmptyApp;

    model::modules::ModuleModel modules(tx);
    auto reading = modules.get_metadata(component_id, model::modules::HTTP_MODULE_PATH());
    std::optional<model::modules::ModuleMetadataPtr> module = co_await std::move(reading);
    const model::modules::AnalyzedHttpRoutes* routes = nullptr;
    if (module) {
      const auto& analyzed = (**module)->analyze_result;
      if (!analyzed) throw errors::Error("Missing analyze result for http module");
      if (!analyzed->http_routes) throw errors::Error("Missing http routes");
      routes = &*analyzed->http_routes;
    }
    if (!routes && definition.http_mounts.empty()) co_return std::nullopt;

    std::optional<std::string> router_path;
    if (definition.is_app() && definition.http_prefix) {
      const std::string& prefix = definition.http_prefix->as_str();
      if (routed_path.starts_with(prefix)) {
        router_path = "/" + routed_path.substr(prefix.size());
      }
    } else {
      router_path = routed_path;
    }

    std::optional<Candidate> best;
    if (routes && router_path) {
      if (routes->route_exact(*router_path, method)) {
        co_return HttpActionRouting{std::move(path), std::move(*router_path)};
      }
      if (auto rest = routes->route_prefix(*router_path, method)) {
        best = Candidate{rest->size() - 1, nullptr, {}};
      }
    }
    for (const auto& [mount_path, reference] : definition.http_mounts) {
      const std::string& mount = mount_path.as_str();
      if (!routed_path.starts_with(mount)) continue;
      Candidate c{routed_path.size() - mount.size(), &reference,
                  "/" + routed_path.substr(mount.size())};
      if (!best || c.leftover <= best->leftover) best = std::move(c);
    }

    if (!best) {
      if (routes && router_path) {
        co_return HttpActionRouting{std::move(path), std::move(*router_path)};
      }
      co_return std::nullopt;
    }
    if (!best->mount) co_return HttpActionRouting{std::move(path), std::move(*router_path)};

    const auto* child = std::get_if<cc::Reference::ChildComponent>(&best->mount->variant());
    if (!child) {
      throw errors::Error(
          fmt::format("Invalid reference in component definition: {}", best->mount->to_string()));
    }
    if (!child->attributes.empty()) {
      throw errors::Error("Condition failed: `attributes.is_empty()`");
    }
    path = path.push(child->component);
    routed_path = std::move(best->routed_path);
  }
}

runtime::Future<ForwardedHttpResponse> forward_http_action_stream(
    udf::HttpResponseReceiver parts, udf::HttpActionResponseStreamer client,
    std::unique_ptr<runtime::Rng> rng) {
  std::optional<uint16_t> status;
  // Once the client has gone, sends into `parts` are refused and the watch is not armed again.
  bool refused = false;
  for (;;) {
    if (!refused) {
      std::shared_ptr<runtime::AsyncEvent> ready = parts.ready_event();
      std::shared_ptr<runtime::AsyncEvent> gone = client.receiver_gone_event();
      if (!ready->is_set() && !gone->is_set()) {
        std::vector<std::shared_ptr<runtime::AsyncEvent>> events{ready, gone};
        co_await runtime::AsyncEvent::wait_any(std::move(events));
      }
      const bool item = ready->is_set();
      const bool disconnected = gone->is_set();
      if (disconnected && (!item || (rng->next_u32() & 1) == 0)) {
        parts.refuse_sends();
        refused = true;
        continue;
      }
    }
    std::optional<udf::HttpActionResponsePart> part = co_await parts.recv();
    if (!part) break;
    // Recorded before the send: the status counts even when the client no longer takes it.
    if (const udf::HttpActionResponseHead* head = part->head()) status = head->status;
    // A part handed back is one the vanished client will never see: it is dropped.
    (void)client.send_part(std::move(*part));
  }
  value::Sha256Digest digest = std::move(client).complete();
  co_return ForwardedHttpResponse{status, digest};
}

namespace {

errors::Error client_disconnected() {
  return errors::Error(
      errors::ErrorMetadata::client_disconnect("ClientDisconnected", "Client disconnected"));
}

// The function run's outcome, or the error it ended with (handed back with the lines).
using HttpRunOutcome = std::variant<udf::HttpActionOutcome, errors::Error>;

runtime::Future<HttpRunOutcome> catching(runtime::Future<udf::HttpActionOutcome> run) {
  try {
    udf::HttpActionOutcome outcome = co_await std::move(run);
    co_return HttpRunOutcome(std::move(outcome));
  } catch (...) {
    co_return HttpRunOutcome(errors::current_exception_as_error());
  }
}

// Each line the running code writes goes to the function log as progress of the request's route.
struct HttpActionProgressReport {
  FunctionExecutionLog function_log;
  common::functions::HttpActionRoute route;
  runtime::UnixTimestamp unix_timestamp;
  ExecutionContext context;

  void operator()(LogLine line) const {
    LogLines one;
    one.push(std::move(line));
    function_log.log_http_action_progress(route, unix_timestamp, context, std::move(one),
                                          ModuleEnvironment::Isolate);
  }
};

}  // namespace

runtime::Future<std::optional<HttpActionRouting>> ApplicationFunctionRunner::route_http_action(
    database::Transaction& tx, const udf::HttpActionRequestHead& head) {
  return application_function_runner::route_http_action(tx, head);
}

runtime::Future<udf::HttpActionResult> ApplicationFunctionRunner::run_http_action(
    RequestContext request, udf::HttpActionRequest http_request,
    udf::HttpActionResponseStreamer response_streamer, Identity identity, FunctionCaller caller) {
  auto span = common::tracing::Span::enter_with_local_parent(
      "application::application_function_runner::http_routing::<impl "
      "application::application_function_runner::ApplicationFunctionRunner<_>>::run_http_action::"
      "{{closure}}");
  const runtime::Instant start = runtime_->monotonic_now();
  std::shared_ptr<database::UsageStatsTracker> usage = database::UsageStatsTracker::make();
  // Every piece is named before its wait: g++ 12 mishandles temporaries of an expression that
  // also holds a co_await.
  auto beginning =
      database_.begin_with_repeatable_ts(identity, database_.now_ts_for_reads(), usage);
  database::Transaction begun = co_await std::move(beginning);
  std::optional<database::Transaction> tx(std::move(begun));

  auto routing_done = route_http_action(*tx, http_request.head);
  std::optional<HttpActionRouting> routing = co_await std::move(routing_done);
  if (!routing) {
    tx.reset();
    for (udf::HttpActionResponsePart& part :
         udf::HttpActionResponsePart::from_text(404, std::string(kHttpActionsDisabledMessage))) {
      if (response_streamer.send_part(std::move(part))) throw client_disconnected();
    }
    co_return udf::HttpActionResult(udf::HttpActionStreamed{});
  }

  sync_types::CanonicalizedUdfPath router_function(model::modules::HTTP_MODULE_PATH(),
                                                   sync_types::FunctionName::default_export());
  auto validation =
      udf::ValidatedHttpPath::make(*tx, routing->component_path, std::move(router_function));
  udf::Validated<std::pair<udf::ValidatedHttpPath, bool>> validated =
      co_await std::move(validation);
  if (auto* js = std::get_if<errors::JsError>(&validated)) {
    co_return udf::HttpActionResult(std::move(*js));
  }
  udf::ValidatedHttpPath route = std::get<0>(std::move(validated)).first;

  const runtime::UnixTimestamp unix_timestamp = runtime_->unix_timestamp();
  ExecutionContext context = request.new_execution(*runtime_, caller);
  const udf::HttpActionRequestHead head = http_request.head;
  HttpActionProgressReport progress{function_log_, head.route_for_failure(), unix_timestamp,
                                    context};
  auto [log_sender, log_receiver] = runtime::unbounded_channel<LogLine>();
  auto [part_sender, part_receiver] = udf::http_response_channel();

  function_runner::HttpActionMetadata metadata{
      udf::HttpActionResponseStreamer(std::move(part_sender)), std::move(route),
      std::move(http_request.head), std::move(routing->routed_path), std::move(http_request.body)};
  runtime::Future<udf::HttpActionOutcome> execution = isolate_functions_.execute_http_action(
      std::move(*tx), std::move(metadata), std::move(log_sender), context);
  tx.reset();

  // Not aborted when this run is dropped: it ends once the run's end of the channel is gone.
  runtime::JoinHandle<ForwardedHttpResponse> forwarder =
      runtime::executor_spawn<ForwardedHttpResponse>(
          runtime_->executor(), runtime::task_names::kHttpActionResponseStreamer,
          forward_http_action_stream(std::move(part_receiver), std::move(response_streamer),
                                     runtime_->rng()));

  auto collecting = run_function_and_collect_log_lines(catching(std::move(execution)),
                                                       std::move(log_receiver), progress);
  auto [ran, log_lines] = co_await std::move(collecting);
  // A failure to forward wins over whatever the function did; nothing is logged then. The body
  // digest is the forwarder's: the call's usage record carries it.
  auto joining = forwarder.join();
  ForwardedHttpResponse forwarded = co_await std::move(joining);

  if (auto* outcome = std::get_if<udf::HttpActionOutcome>(&ran)) {
    function_log::HttpActionLogResult logged = function_log::HttpActionStatusCode{};
    if (const auto* js = std::get_if<errors::JsError>(&outcome->result)) {
      logged = *js;
    } else if (forwarded.status) {
      logged = function_log::HttpActionStatusCode{*forwarded.status};
    } else {
      throw errors::Error("Result should be populated for successfully completed HTTP action");
    }
    auto logging =
        function_log_.log_http_action(*outcome, std::move(logged), std::move(log_lines),
                                      runtime_->monotonic_now() - start, caller, usage, context,
                                      forwarded.body_digest);
    co_await std::move(logging);
    co_return outcome->result;
  }

  errors::Error& error = std::get<errors::Error>(ran);
  const bool disconnected = errors::is_client_disconnect(error);
  if (disconnected || errors::is_deterministic_user_error(error)) {
    errors::JsError js = errors::JsError::from_error_ref(error);
    auto inert = common::identity::InertIdentity::from_identity(identity);
    if (forwarded.status) {
      // The client has its status already: the error can only be recorded.
      udf::HttpActionOutcome outcome = udf::HttpActionOutcome::make(
          std::nullopt, head, std::move(inert), unix_timestamp,
          udf::HttpActionResult(udf::HttpActionStreamed{}), std::nullopt, std::nullopt,
          sync_types::Duration::from_millis(0));
      LogLine line =
          disconnected
              ? LogLine::new_system_log_line(events::log_lines::LogLevel::Info, {js.to_string()},
                                             outcome.unix_timestamp,
                                             {"info:httpActionClientDisconnect"})
              : LogLine::new_system_log_line(events::log_lines::LogLevel::Warn, {js.to_string()},
                                             outcome.unix_timestamp, {"error:httpAction"});
      progress(LogLine(line));
      log_lines.push(std::move(line));
      function_log::HttpActionLogResult status =
          function_log::HttpActionStatusCode{*forwarded.status};
      auto logging =
          function_log_.log_http_action(outcome, std::move(status), std::move(log_lines),
                                        runtime_->monotonic_now() - start, caller, usage, context,
                                      forwarded.body_digest);
      co_await std::move(logging);
      co_return udf::HttpActionResult(udf::HttpActionStreamed{});
    }
    udf::HttpActionOutcome outcome = udf::HttpActionOutcome::make(
        std::nullopt, head, std::move(inert), unix_timestamp, udf::HttpActionResult(js),
        std::nullopt, std::nullopt, sync_types::Duration::from_millis(0));
    auto logging =
        function_log_.log_http_action(outcome, js, std::move(log_lines),
                                      runtime_->monotonic_now() - start, caller, usage, context,
                                      forwarded.body_digest);
    co_await std::move(logging);
    co_return udf::HttpActionResult(std::move(js));
  }
  auto logging = function_log_.log_http_action_system_error(
      error, head, identity, start, caller, std::move(log_lines), context, forwarded.body_digest);
  co_await std::move(logging);
  throw std::move(error);
}

}  // namespace quorva::application::application_function_runner
