// g++ 12 pairs the coroutine frames' allocation and deallocation wrongly in this warning.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "base/error/error.h"
#include "common/tracing/span.h"
#include "file_storage/transactional_file_storage.h"
#include "isolate/context_slots.h"
#include "isolate/convert.h"
#include "isolate/environment/action/action_environment.h"
#include "isolate/environment/action/context_run.h"
#include "isolate/host_errors.h"
#include "isolate/metrics.h"
#include "isolate/request_scope.h"
#include "isolate/udf_result.h"
#include "model/modules/module_model.h"
#include "udf/args.h"

namespace quorva::isolate::action {
namespace {

using common::functions::UdfType;
using common::tracing::Span;

// "module.js:name": how the messages of a run name its function.
std::string function_text(const common::components::CanonicalizedComponentFunctionPath& path) {
  return fmt::format("{}:{}", path.udf_path.module().as_str(),
                     path.udf_path.function_name().as_str());
}

// The property `key` of `o`, none when it is absent or reading it throws.
std::optional<v8::Local<v8::Value>> property(v8::Local<v8::Context> context,
                                             v8::Local<v8::Object> o, v8::Local<v8::String> key) {
  v8::Maybe<bool> has = o->Has(context, key);
  if (has.IsNothing() || !has.FromJust()) return std::nullopt;
  v8::Local<v8::Value> v;
  if (!o->Get(context, key).ToLocal(&v)) return std::nullopt;
  return v;
}

sync_types::Duration to_sync_duration(runtime::Duration d) {
  return sync_types::Duration(0, static_cast<uint64_t>(std::max<int64_t>(d.count(), 0)));
}

// The action's result stream: the one decoded value (or the developer's error).
class OneItem final : public CollectStream<ActionItem> {
 public:
  explicit OneItem(CollectItem<ActionItem> item) : item_(std::move(item)) {}
  runtime::Future<std::optional<CollectItem<ActionItem>>> next() override {
    std::optional<CollectItem<ActionItem>> out = std::move(item_);
    item_.reset();
    co_return out;
  }

 private:
  std::optional<CollectItem<ActionItem>> item_;
};

using InnerResult = std::variant<value::QuorvaValue, errors::JsError>;

// Preparing and calling the action: the preload, the module, its export's `invokeAction`, the
// event loop.
runtime::Future<InnerResult> run_action_inner(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                              ExecutionScope& scope, ExecutionHandle& handle,
                                              const udf::ValidatedPathAndArgs& call,
                                              std::shared_ptr<runtime::AsyncEvent> cancellation) {
  Span span = Span::enter_with_local_parent("isolate::action::run_action_inner");
  ActionEnvironment& env = environment_of(context);
  co_await env.phase().initialize(env.timeout());

  const common::components::CanonicalizedComponentFunctionPath path = call.path.for_logging();
  const sync_types::CanonicalizedModulePath& module_path = path.udf_path.module();
  if (module_path.is_deps()) {
    throw errors::Error(
        fmt::format("Refusing to run {} within the '_deps' directory", function_text(path)));
  }
  std::optional<url::Url> url;
  try {
    url = module_specifier_from_path(module_path.as_str());
  } catch (const errors::Error&) {
    co_return errors::JsError(fmt::format("Invalid module path: {}", module_path.as_str()));
  }
  JsOutcome<v8::Local<v8::Module>> evaluated = scope.eval_user_module(UdfType::Action, false, *url);
  if (auto* js = std::get_if<errors::JsError>(&evaluated)) co_return std::move(*js);
  v8::Local<v8::Module> module = std::get<v8::Local<v8::Module>>(evaluated);

  v8::Local<v8::Value> ns_value = module->GetModuleNamespace();
  if (!ns_value->IsObject()) throw errors::Error("Module namespace wasn't an object?");
  v8::Local<v8::Object> ns = ns_value.As<v8::Object>();

  const std::string& name = path.udf_path.function_name().as_str();
  if (name.size() >= (size_t{1} << 31))
    throw errors::Error("Failed to create function name string");
  v8::Local<v8::String> name_str;
  try {
    name_str = v8_string(isolate, name);
  } catch (const errors::Error&) {
    throw errors::Error("Failed to create function name string");
  }
  v8::Maybe<bool> has = ns->Has(context, name_str);
  if (has.IsNothing() || !has.FromJust()) {
    co_return errors::JsError(
        model::modules::FunctionNotFoundError(name, module_path.as_str()).msg);
  }
  std::optional<v8::Local<v8::Value>> exported = property(context, ns, name_str);
  if (!exported) throw errors::Error("Did not find function in module after checking?");
  if (!(*exported)->IsObject()) {
    throw errors::Error(
        fmt::format("Expected an object for {}, found another value", function_text(path)));
  }
  std::optional<v8::Local<v8::Value>> invoke =
      property(context, exported->As<v8::Object>(), v8_string(isolate, "invokeAction"));
  if (!invoke) {
    throw errors::Error(fmt::format("Couldn't find invoke function in {}", function_text(path)));
  }
  if (!(*invoke)->IsFunction()) {
    throw errors::Error(
        fmt::format("Expected a function for invokeAction of {}", function_text(path)));
  }

  const std::string& arguments = call.args.get();
  log_argument_length(arguments);
  v8::Local<v8::String> args_str;
  v8::Local<v8::String> request_id;
  try {
    args_str = v8_string(isolate, arguments);
  } catch (const errors::Error&) {
    throw errors::Error("Failed to create argument string");
  }
  try {
    request_id = v8_string(isolate, "dummy_request_id");
  } catch (const errors::Error&) {
    throw errors::Error("Failed to create request id string");
  }

  std::optional<std::variant<ActionItem, errors::JsError>> slot;
  EventLoopHandlers<ActionItem> handlers;
  handlers.promise_handler =
      [path](v8::Local<v8::Context> ctx,
             v8::Local<v8::Value> value) -> std::unique_ptr<CollectStream<ActionItem>> {
    if (!value->IsString()) {
      throw errors::Error(fmt::format("Expected a string result from {}, found another value",
                                      function_text(path)));
    }
    const std::string text = from_v8<std::string>(ctx, value);
    log_result_length(text);
    UdfResult decoded = deserialize_udf_result(path, text);
    if (auto* v = std::get_if<value::QuorvaValue>(&decoded)) {
      return std::make_unique<OneItem>(CollectItem<ActionItem>(std::move(*v)));
    }
    return std::make_unique<OneItem>(
        CollectItem<ActionItem>(std::get<errors::JsError>(std::move(decoded))));
  };
  handlers.item_handler = [&slot](std::variant<ActionItem, errors::JsError> item) {
    slot = std::move(item);
  };
  std::vector<v8::Local<v8::Value>> argv{request_id, args_str};
  std::optional<errors::JsError> failed =
      co_await run_inner<ActionItem>(isolate, context, scope, handle, invoke->As<v8::Function>(),
                                     std::move(argv), std::move(cancellation), std::move(handlers));
  if (failed) co_return std::move(*failed);
  if (!slot) throw errors::Error("`run_inner` did not populate a result");
  if (auto* v = std::get_if<ActionItem>(&*slot)) co_return std::move(*v);
  co_return std::get<errors::JsError>(std::move(*slot));
}

}  // namespace

runtime::Future<FunctionRunOutcome> run_action(
    RunContext ctx, ActionRequest request, Payload environment_data, ConcurrencyPermit permit,
    std::shared_ptr<runtime::AsyncEvent> requester_gone) {
  Span span = Span::enter_with_local_parent("isolate::action::run_action");
  ActionRunInputs inputs = request.inputs.take<ActionRunInputs>();
  UdfEnvironmentData data = environment_data.has_value()
                                ? environment_data.take<UdfEnvironmentData>()
                                : UdfEnvironmentData{};
  if (!data.module_loader) throw errors::Error("action run without a module loader");
  const runtime::UnixTimestamp start_time = run_wall_clock(*ctx.rt);

  TimeLimits limits = action_limits();
  if (inputs.user_timeout && *inputs.user_timeout < limits.user) limits.user = *inputs.user_timeout;
  // A dirty isolate refuses the request here: nothing has run.
  Isolate::StartedRequest started =
      ctx.isolate.start_request(ctx.context_cache, limits, std::move(permit));

  const udf::ValidatedPathAndArgs call = inputs.path_and_args;
  const common::components::CanonicalizedComponentFunctionPath path = call.path.for_logging();
  ActionServices services{
      .identity = inputs.tx.identity(),
      .component = call.path.component,
      .function_path = path,
      .context = inputs.context,
      .udf_server_version = call.npm_version,
      .file_storage = inputs.file_storage,
      .action_callbacks = inputs.action_callbacks,
      .fetch_client = inputs.fetch_client,
      .usage_tracker = inputs.usage_tracker,
  };
  add_deployment_services(services, data);
  ActionEnvironment environment(ctx.rt, std::move(inputs.tx), data.module_loader, data.code_cache,
                                std::move(inputs.system_env_vars), std::move(inputs.log_sender),
                                std::nullopt, std::move(services));
  environment.set_timeout(started.timeout.get());

  auto body = [&](v8::Isolate* isolate, v8::Local<v8::Context> context, ExecutionScope& execution,
                  ActionEnvironment&) {
    return run_action_inner(isolate, context, execution, started.handle, call, requester_gone);
  };
  // A recorded termination is the result (a user-facing one) or the run's failure (thrown).
  auto on_end = [](ActionEnvironment&, std::variant<InnerResult, errors::Error>& result,
                   std::optional<errors::JsError> terminated) {
    if (terminated) result = InnerResult(std::move(*terminated));
  };
  ContextRun<InnerResult> ran = co_await run_in_fresh_context<InnerResult>(
      ctx, started, std::move(environment), path.udf_path.to_string(), body, on_end);
  ActionEnvironment env = std::move(*ran.environment);
  env.set_timeout(nullptr);
  const FunctionExecutionTime time =
      Timeout::into_function_execution_time(std::move(started.timeout), UdfType::Action);

  // The arguments were checked before the run: a failure here fails the run.
  udf::ArgsResult<value::QuorvaArray> parsed =
      udf::parse_udf_args(call.path.udf_path, call.args.into_args());
  if (auto* js = std::get_if<errors::JsError>(&parsed)) throw errors::Error(std::move(*js));
  const value::QuorvaArray& args = std::get<value::QuorvaArray>(parsed);
  std::optional<value::QuorvaValue> returned;
  const InnerResult* result = std::get_if<InnerResult>(&ran.result);
  if (result != nullptr) {
    if (auto* v = std::get_if<value::QuorvaValue>(result)) returned = *v;
  }
  env.add_warnings_to_log_lines_action(time, args, returned);
  if (auto* failure = std::get_if<errors::Error>(&ran.result)) throw std::move(*failure);

  udf::ActionResult action_result = errors::JsError("");
  if (returned) {
    action_result = value::JsonPackedValue<value::QuorvaValue>::pack(*returned);
  } else {
    action_result = std::get<errors::JsError>(*result);
  }
  const bool developer_error = std::holds_alternative<errors::JsError>(action_result);
  udf::ActionOutcome outcome{path,
                             call.args,
                             common::identity::InertIdentity::from_identity(env.identity()),
                             start_time,
                             to_sync_duration(time.elapsed),
                             std::move(action_result),
                             env.syscall_trace(),
                             call.npm_version};
  co_return FunctionRunOutcome{Payload::of(std::move(outcome)), developer_error};
}

namespace {

class Actions final : public ActionEnvironments {
 public:
  runtime::Future<FunctionRunOutcome> run_action(
      RunContext ctx, ActionRequest request, Payload environment_data, ConcurrencyPermit permit,
      std::shared_ptr<runtime::AsyncEvent> requester_gone) override {
    return action::run_action(std::move(ctx), std::move(request), std::move(environment_data),
                              std::move(permit), std::move(requester_gone));
  }
  runtime::Future<FunctionRunOutcome> run_http_action(RunContext ctx, HttpActionRequest request,
                                                      Payload environment_data,
                                                      ConcurrencyPermit permit) override {
    return action::run_http_action(std::move(ctx), std::move(request), std::move(environment_data),
                                   std::move(permit));
  }
};

}  // namespace

std::shared_ptr<ActionEnvironments> make_action_environments() {
  return std::make_shared<Actions>();
}

}  // namespace quorva::isolate::action
