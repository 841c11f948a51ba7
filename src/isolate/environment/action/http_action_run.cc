// g++ 12 pairs the coroutine frames' allocation and deallocation wrongly in this warning.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The HTTP action run: the router's route lookup, the request handed to `runRequest`, the
// response streamed to the caller, the outcome.
//
// The router is the default export of the router module, built by the server library the
// developer bundles: the server only relays its answers. `lookup(path, method)` answers null or
// [handler, method, path pattern]; `runRequest(request JSON, routed path)` answers a promise of
// the response record's JSON text. A path no route matches is answered 404 here, without calling
// the script's handler.

#include <fmt/format.h>

#include <boost/beast/http/verb.hpp>
#include <utility>

#include "base/error/error.h"
#include "base/log/log.h"
#include "isolate/context_slots.h"
#include "isolate/convert.h"
#include "isolate/environment/action/action_environment.h"
#include "isolate/environment/action/context_run.h"
#include "isolate/environment/action/http_streaming.h"
#include "isolate/environment/udf/udf_environment.h"
#include "isolate/host_errors.h"
#include "isolate/http_values.h"
#include "isolate/metrics.h"
#include "isolate/request_scope.h"
#include "isolate/request_state.h"
#include "isolate/v8_init.h"

namespace quorva::isolate::action {

namespace {

using common::functions::HttpActionRoute;
using common::functions::UdfType;

constexpr std::string_view kNoMatch = "No matching routes found";

using ActionScope = RequestScope<ActionEnvironment>;

// What the inner run found: the route (none when nothing matched or routing failed) and the
// result.
struct InnerRun {
  std::optional<HttpActionRoute> route;
  udf::HttpActionResult result;
};

v8::Local<v8::String> script_string(v8::Isolate* isolate, std::string_view text,
                                    std::string_view failure) {
  if (text.size() > (size_t{1} << 31) - 1) throw errors::Error(std::string(failure));
  try {
    return v8_string(isolate, text);
  } catch (const errors::Error&) {
    throw errors::Error(std::string(failure));
  }
}

// The property `key` of `object`: none when the object has no such property (own or inherited).
std::optional<v8::Local<v8::Value>> property(v8::Local<v8::Context> context,
                                             v8::Local<v8::Object> object, std::string_view key,
                                             std::string_view unreadable) {
  v8::Local<v8::String> name = script_string(context->GetIsolate(), key, unreadable);
  bool has = false;
  if (!object->Has(context, name).To(&has)) throw errors::Error(std::string(unreadable));
  if (!has) return std::nullopt;
  v8::Local<v8::Value> value;
  if (!object->Get(context, name).ToLocal(&value)) throw errors::Error(std::string(unreadable));
  return value;
}

v8::Local<v8::Function> router_method(v8::Local<v8::Context> context, v8::Local<v8::Object> router,
                                      std::string_view name, const std::string& router_path) {
  const std::string missing =
      fmt::format("Couldn't find {} method of router in {}", name, router_path);
  std::optional<v8::Local<v8::Value>> method = property(context, router, name, missing);
  if (!method) throw errors::Error(missing);
  if (!(*method)->IsFunction()) {
    throw errors::Error(
        fmt::format("Expected a function for {} of the router in {}", name, router_path));
  }
  return method->As<v8::Function>();
}

// The router object: the default export of the router module, which must say it is a router.
runtime::Future<JsOutcome<v8::Local<v8::Object>>> get_router(ExecutionScope& scope,
                                                             const udf::ValidatedHttpPath& path) {
  v8::Isolate* isolate = scope.isolate();
  v8::Local<v8::Context> context = scope.context();
  const sync_types::CanonicalizedModulePath& module_path = path.path.udf_path.module();
  if (module_path.is_deps()) {
    throw errors::Error(fmt::format("Refusing to run {} within the '_deps' directory",
                                    path.path.udf_path.to_string()));
  }
  std::optional<url::Url> url;
  try {
    url = module_specifier_from_path(module_path.as_str());
  } catch (const errors::Error&) {
    co_return errors::JsError(fmt::format("Invalid module path: {}", module_path.as_str()));
  }
  JsOutcome<v8::Local<v8::Module>> module =
      scope.eval_user_module(UdfType::HttpAction, false, *url);
  if (auto* js = std::get_if<errors::JsError>(&module)) co_return std::move(*js);
  v8::Local<v8::Value> ns_value = std::get<v8::Local<v8::Module>>(module)->GetModuleNamespace();
  if (!ns_value->IsObject()) throw errors::Error("Module namespace wasn't an object?");
  v8::Local<v8::Object> ns = ns_value.As<v8::Object>();
  std::optional<v8::Local<v8::Value>> exported =
      property(context, ns, "default", "Failed to create function name string");
  if (!exported) {
    co_return errors::JsError(
        fmt::format("Couldn't find default export in module \"{}\".", module_path.as_str()));
  }
  if ((*exported).IsEmpty()) throw errors::Error("Did not find router in module");
  if (!(*exported)->IsObject()) {
    throw errors::Error(
        fmt::format("Expected an object for the default export of {}", module_path.as_str()));
  }
  v8::Local<v8::Object> router = exported->As<v8::Object>();
  std::optional<v8::Local<v8::Value>> is_router =
      property(context, router, "isRouter", "Missing `isRouter` after explicit check");
  if (!is_router || !(*is_router)->IsTrue()) {
    co_return errors::JsError("The default export of `quorva/http.js` is not a Router.");
  }
  (void)isolate;
  co_return router;
}

// The route the router's `lookup` reports for the request, or none when nothing matched.
std::optional<HttpActionRoute> lookup_route(ExecutionScope& scope, v8::Local<v8::Object> router,
                                            const std::string& router_path,
                                            const std::string& routed_path,
                                            const udf::HttpActionRequestHead& head) {
  v8::Isolate* isolate = scope.isolate();
  v8::Local<v8::Context> context = scope.context();
  v8::Local<v8::Value> args[] = {
      script_string(isolate, routed_path, "Failed to create argument string"),
      script_string(isolate, head.method_name(), "Failed to create argument string")};
  v8::Local<v8::Function> lookup = router_method(context, router, "lookup", router_path);
  JsOutcome<std::optional<v8::Local<v8::Value>>> called =
      scope.with_try_catch([&] { return lookup->Call(context, context->Global(), 2, args); });
  if (auto* thrown = std::get_if<errors::JsError>(&called)) {
    throw errors::Error(
        fmt::format("The router's lookup in {} threw: {}", router_path, thrown->display()));
  }
  const std::optional<v8::Local<v8::Value>>& found =
      std::get<std::optional<v8::Local<v8::Value>>>(called);
  if (!found) throw errors::Error("The router's lookup returned no value");
  if ((*found)->IsNull()) return std::nullopt;
  v8::Local<v8::Object> route;
  if ((*found)->IsUndefined() || !(*found)->ToObject(context).ToLocal(&route)) {
    throw errors::Error("Expected an array from the router's lookup, found another value");
  }
  const auto element = [&](uint32_t i) {
    v8::Local<v8::Value> v;
    if (!route->Get(context, i).ToLocal(&v))
      throw errors::Error(fmt::format("Reading element {} of the router's route threw", i));
    if (!v->IsString()) {
      throw errors::Error(fmt::format(
          "Expected a string as element {} of the router's route, found another value", i));
    }
    return from_v8<std::string>(context, v);
  };
  const std::string method = element(1);
  const std::string pattern = element(2);
  return HttpActionRoute::from_str(method + " " + pattern);
}

runtime::Future<InnerRun> run_http_action_inner(
    v8::Isolate* isolate, v8::Local<v8::Context> context, ExecutionScope& scope,
    ExecutionHandle& handle, const udf::ValidatedHttpPath& path, const std::string& routed_path,
    udf::HttpActionRequest request, HttpResponseSink& sink) {
  ActionEnvironment* env = &environment_of(context);
  const std::string router_path = path.path.udf_path.to_string();
  co_await env->phase().initialize(env->timeout());

  JsOutcome<v8::Local<v8::Object>> router = co_await get_router(scope, path);
  if (auto* js = std::get_if<errors::JsError>(&router)) {
    co_return InnerRun{std::nullopt, udf::HttpActionResult(std::move(*js))};
  }
  v8::Local<v8::Object> router_object = std::get<v8::Local<v8::Object>>(router);
  std::optional<HttpActionRoute> route =
      lookup_route(scope, router_object, router_path, routed_path, request.head);
  if (!route) {
    handle.check_terminated();
    for (udf::HttpActionResponsePart& part :
         udf::HttpActionResponsePart::from_text(404, std::string(kNoMatch))) {
      sink.handle(std::move(part));
    }
    co_return InnerRun{std::nullopt, udf::HttpActionStreamed{}};
  }
  env = &environment_of(context);
  set_http_action_route(*env->http_action_route(), *route);
  v8::Local<v8::Function> run_request =
      router_method(context, router_object, "runRequest", router_path);

  RequestState<ActionEnvironment>& state = state_of(context);
  std::optional<StreamId> body_stream;
  if (request.body) {
    body_stream = create_request_stream(state);
    env->send_stream(*body_stream, http_request_body_source(std::move(*request.body)));
    request.body.reset();
  }
  const StreamId signal = signal_http_action_abort(state, *env);
  const std::string request_json =
      json::to_string(HttpRequestV8::from_request(request.head, body_stream, signal).to_json());
  log_argument_length(request_json);
  std::vector<v8::Local<v8::Value>> args{
      script_string(isolate, request_json, "Failed to create argument string"),
      script_string(isolate, routed_path, "Failed to create request route string")};

  EventLoopHandlers<udf::HttpActionResponsePart> handlers;
  handlers.promise_handler = [router_path](v8::Local<v8::Context> c, v8::Local<v8::Value> value)
      -> std::unique_ptr<CollectStream<udf::HttpActionResponsePart>> {
    if (!value->IsString()) {
      throw errors::Error(fmt::format(
          "Expected a string from the runRequest of {}, found another value", router_path));
    }
    const std::string text = from_v8<std::string>(c, value);
    log_result_length(text);
    return stream_http_result(c, state_of(c), text);
  };
  handlers.item_handler = [&sink](std::variant<udf::HttpActionResponsePart, errors::JsError> item) {
    sink.handle(std::move(item));
  };
  std::shared_ptr<runtime::AsyncEvent> never_cancelled = runtime::AsyncEvent::make();
  std::optional<errors::JsError> failed = co_await run_inner<udf::HttpActionResponsePart>(
      isolate, context, scope, handle, run_request, std::move(args), std::move(never_cancelled),
      std::move(handlers));
  if (failed) co_return InnerRun{std::move(route), udf::HttpActionResult(std::move(*failed))};
  co_return InnerRun{std::move(route), udf::HttpActionStreamed{}};
}

}  // namespace

runtime::Future<FunctionRunOutcome> run_http_action(RunContext ctx, HttpActionRequest request,
                                                    Payload environment_data,
                                                    ConcurrencyPermit permit) {
  HttpActionRunInputs inputs = request.inputs.take<HttpActionRunInputs>();
  UdfEnvironmentData data = environment_data.has_value()
                                ? environment_data.take<UdfEnvironmentData>()
                                : UdfEnvironmentData{};
  if (!data.module_loader) throw errors::Error("HTTP action run without a module loader");
  const runtime::UnixTimestamp start = run_wall_clock(*ctx.rt);
  const udf::ValidatedHttpPath path = inputs.route;
  const std::string label = fmt::format("http action: {}", path.path.udf_path.to_string());

  ActionServices services{
      .identity = inputs.identity ? *inputs.identity : inputs.tx.identity(),
      .component = path.path.component,
      .function_path = path.path.for_logging(),
      .context = inputs.context,
      .udf_server_version = path.npm_version,
      .file_storage = inputs.file_storage,
      .action_callbacks = inputs.action_callbacks,
      .fetch_client = inputs.fetch_client,
      .usage_tracker = inputs.usage_tracker,
  };
  add_deployment_services(services, data);
  ActionEnvironment environment(ctx.rt, std::move(inputs.tx), data.module_loader, data.code_cache,
                                std::move(inputs.system_env_vars), inputs.log_sender,
                                std::move(inputs.response_streamer), std::move(services));
  if (!(path.path.component == environment.phase().component())) {
    throw errors::Error(
        "Condition failed: `component_function_path.component == self.phase.component()`");
  }

  // A dirty isolate refuses the request here: nothing has run.
  Isolate::StartedRequest started =
      ctx.isolate.start_request(ctx.context_cache, action_limits(), std::move(permit));
  environment.set_timeout(started.timeout.get());
  // The sink lives in the context's environment: made when the run starts, used to its end.
  std::optional<HttpResponseSink> sink;
  auto body = [&](v8::Isolate* isolate, v8::Local<v8::Context> context, ExecutionScope& execution,
                  ActionEnvironment& env) {
    sink.emplace(env);
    udf::HttpActionRequest http_request{inputs.request_head, std::move(inputs.body)};
    return run_http_action_inner(isolate, context, execution, started.handle, path,
                                 inputs.routed_path, std::move(http_request), *sink);
  };
  // A termination error is the result when no head went out, else one more error line; the
  // route stays as the inner run found it (none when it failed).
  uint64_t response_size = 0;
  auto on_end = [&](ActionEnvironment& env, std::variant<InnerRun, errors::Error>& inner,
                    std::optional<errors::JsError> terminated) {
    if (terminated) {
      std::optional<HttpActionRoute> route;
      if (auto* run = std::get_if<InnerRun>(&inner)) route = std::move(run->route);
      const auto& streamer = env.http_response_streamer();
      if (sink && streamer && streamer->head()) {
        try {
          sink->handle(std::move(*terminated));
          inner = InnerRun{std::move(route), udf::HttpActionStreamed{}};
        } catch (...) {
          inner = errors::current_exception_as_error();
        }
      } else {
        inner = InnerRun{std::move(route), udf::HttpActionResult(std::move(*terminated))};
      }
    }
    if (sink) response_size = sink->response_size();
    sink.reset();
  };
  ContextRun<InnerRun> ran = co_await run_in_fresh_context<InnerRun>(
      ctx, started, std::move(environment), label, body, on_end);
  std::variant<InnerRun, errors::Error>& inner = ran.result;
  std::optional<ActionEnvironment>& env = ran.environment;
  FunctionExecutionTime time =
      Timeout::into_function_execution_time(std::move(started.timeout), UdfType::HttpAction);
  env->set_timeout(nullptr);
  if (!env->http_response_streamer()) {
    throw errors::Error("No HTTP response streamer for HTTP action");
  }
  env->add_warnings_to_log_lines_http_action(time, response_size);
  if (auto* failure = std::get_if<errors::Error>(&inner)) throw std::move(*failure);
  InnerRun& run = std::get<InnerRun>(inner);
  const bool developer_error = std::holds_alternative<errors::JsError>(run.result);
  udf::HttpActionOutcome outcome = udf::HttpActionOutcome::make(
      std::move(run.route), std::move(inputs.request_head),
      common::identity::InertIdentity::from_identity(env->identity()), start, std::move(run.result),
      env->syscall_trace(), path.npm_version, sync_types::Duration::from_chrono(time.elapsed));
  co_return FunctionRunOutcome{Payload::of(std::move(outcome)), developer_error};
}

}  // namespace quorva::isolate::action
