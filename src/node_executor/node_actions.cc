#include "node_executor/node_actions.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/error/error.h"
#include "base/log/log.h"
#include "common/knobs/knobs.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "isolate/environment/analyze.h"
#include "isolate/udf_result.h"
#include "node_executor/analyze_response.h"
#include "node_executor/execute_response.h"
#include "node_executor/metrics.h"
#include "sync_types/backoff.h"

namespace quorva::node_executor {

namespace {

constexpr std::string_view kLogTarget = "node_executor::executor";

std::string optional_debug(const std::optional<std::string>& v) {
  return v ? fmt::format("Some(\"{}\")", *v) : std::string("None");
}

template <typename T>
std::string optional_figure(const std::optional<T>& v) {
  if (!v) return "None";
  if constexpr (std::is_same_v<T, sync_types::Duration>) {
    return fmt::format("Some({})", v->debug_string());
  } else {
    return fmt::format("Some({})", *v);
  }
}

std::string elapsed_text(std::chrono::nanoseconds d) {
  return sync_types::Duration::from_chrono(d).debug_string();
}

// Every line the attempt left on the channel; the program has finished writing by then.
events::log_lines::LogLines drain(LogLineReceiver& receiver) {
  events::log_lines::LogLines lines;
  while (std::optional<LogLine> line = receiver.try_recv()) lines.push(std::move(*line));
  return lines;
}

// The frames and message of a failed module load; `append_logs` adds what the attempt printed.
std::optional<sourcemap::SourceMap> parse_source_map(const SourceMaps& source_maps,
                                                     const sync_types::CanonicalizedModulePath& p) {
  auto it = source_maps.find(p);
  if (it == source_maps.end()) return std::nullopt;
  return errors::source_map_from_slice(it->second);
}

using AnalyzeOutcome = std::variant<model::modules::AnalyzedModule, errors::JsError>;

// One module of a successful analysis: its functions checked, positioned and sorted.
AnalyzeOutcome analyze_module(const sync_types::CanonicalizedModulePath& path,
                              std::vector<AnalyzedNodeFunction> functions,
                              const SourceMaps& source_maps) {
  using common::functions::UdfType;
  const std::optional<sourcemap::SourceMap> source_map = parse_source_map(source_maps, path);
  const sourcemap::SourceMap* map = source_map ? &*source_map : nullptr;
  std::vector<model::modules::AnalyzedFunction> analyzed;
  analyzed.reserve(functions.size());
  for (AnalyzedNodeFunction& f : functions) {
    const UdfType kind = common::functions::udf_type_from_str(f.udf_type);
    if (kind != UdfType::Action) {
      return errors::JsError(
          fmt::format("`{}` defined in `{}` is a {} function. Only actions can be defined in "
                      "Node.js.",
                      f.name, path.as_str(), common::functions::to_string(kind)));
    }
    model::modules::ArgsValidator args = model::modules::ArgsValidator::unvalidated();
    if (f.args) {
      try {
        args = model::modules::ArgsValidator::json_deserialize(json::to_string(*f.args));
      } catch (const errors::Error& e) {
        return errors::JsError(
            fmt::format("Unable to parse JSON from `exportArgs`:\n{}", e.display()));
      }
    }
    model::modules::ReturnsValidator returns = model::modules::ReturnsValidator::unvalidated();
    if (f.returns) {
      try {
        returns = model::modules::ReturnsValidator::json_deserialize(json::to_string(*f.returns));
      } catch (const errors::Error& e) {
        throw errors::Error(errors::ErrorMetadata::bad_request(
            "InvalidNodeActionReturnsValidator",
            fmt::format("The return validator of `{}` defined in `{}` is invalid:\n{}", f.name,
                        path.as_str(), e.display())));
      }
    }
    std::optional<model::modules::AnalyzedSourcePosition> pos;
    if (map == nullptr) {
      metrics::log_node_source_map_missing();
    } else if (const sourcemap::Token* token = map->lookup(f.lineno, 0)) {
      pos = model::modules::AnalyzedSourcePosition{path, token->source_line, token->source_column};
    } else {
      metrics::log_node_source_map_token_lookup_failed();
    }
    std::optional<sync_types::FunctionName> name;
    try {
      name = sync_types::FunctionName::from_str(f.name);
    } catch (const errors::Error& e) {
      throw errors::Error(model::modules::invalid_function_name_error(path, e));
    }
    analyzed.push_back(model::modules::AnalyzedFunction::make(
        std::move(*name), std::move(pos), UdfType::Action, f.visibility, std::move(args),
        std::move(returns)));
  }
  isolate::sort_by_position(analyzed);
  model::modules::AnalyzedModule module;
  module.functions = value::WithHeapSize<std::vector<model::modules::AnalyzedFunction>>(
      std::move(analyzed));
  module.source_index = isolate::source_index(map, path.as_str());
  return module;
}

}  // namespace

NodeActions::NodeActions(std::shared_ptr<NodeExecutor> executor, std::string backend_address,
                         DeploymentMetadata deployment, runtime::Duration user_timeout,
                         runtime::RuntimePtr rt)
    : executor_(std::move(executor)),
      backend_address_(std::move(backend_address)),
      deployment_(std::move(deployment)),
      user_timeout_(user_timeout),
      runtime_(std::move(rt)) {}

void NodeActions::shutdown() {
  if (executor_) executor_->shutdown();
}

runtime::Future<NodeActionOutcome> NodeActions::execute(ExecuteRequest request,
                                                        LogLineSender log_line_sender,
                                                        SourceMapLookup source_map_lookup) {
  // Left unfinished on every early return, so failures count with status "error".
  quorva::metrics::StatusTimer timer = metrics::node_executor("execute");
  const common::components::CanonicalizedComponentFunctionPath function_path =
      request.path.for_logging();
  ExecutorRequest executor_request{
      ExecuteActionRequest{std::move(request), backend_address_, user_timeout_, deployment_}};
  auto invoked = executor_->invoke(std::move(executor_request), std::move(log_line_sender));
  InvokeResponse response = co_await std::move(invoked);

  std::optional<ExecuteResponse> parsed;
  try {
    parsed = ExecuteResponse::try_from(response.response);
  } catch (errors::Error& e) {
    throw std::move(e).context(fmt::format("Failed to deserialize execute (aws_request_id: {}) "
                                           "Response: {}",
                                           optional_debug(response.aws_request_id),
                                           json::to_string(response.response)));
  }
  ExecuteResponse& r = *parsed;
  log::debug(kLogTarget,
             "Total:{}, executor:{}, download:{}, import:{}, udf:{}, env_invocations:{}, "
             "memory_allocated_mb:{}, egress_bytes:{}, aws_request_id:{}",
             elapsed_text(timer.elapsed()), optional_figure(r.total_executor_time),
             optional_figure(r.download_time), optional_figure(r.import_time),
             optional_figure(r.udf_time), optional_figure(r.num_invocations),
             r.memory_allocated_mb, r.egress_bytes, optional_debug(response.aws_request_id));

  const std::chrono::nanoseconds total = timer.finish();
  if (r.download_time) metrics::log_download_time(*r.download_time);
  if (r.import_time) metrics::log_import_time(*r.import_time);
  if (r.udf_time) {
    metrics::log_udf_time(*r.udf_time);
    const std::chrono::nanoseconds udf = r.udf_time->to_chrono();
    metrics::log_overhead(
        sync_types::Duration::from_chrono(udf < total ? total - udf : std::chrono::nanoseconds(0)));
  }
  if (r.total_executor_time) metrics::log_total_executor_time(*r.total_executor_time);
  std::optional<bool> cold_start;
  if (r.num_invocations) cold_start = *r.num_invocations == 1;
  metrics::log_function_execution(cold_start);

  NodeActionOutcome outcome{errors::JsError(""), std::move(r.syscall_trace),
                            r.memory_allocated_mb, r.egress_bytes};
  if (auto* success = std::get_if<ExecuteSuccess>(&r.result)) {
    isolate::UdfResult value = isolate::deserialize_udf_result(function_path, success->udf_return);
    if (auto* v = std::get_if<value::QuorvaValue>(&value)) {
      outcome.result = value::JsonPackedValue<value::QuorvaValue>::pack(*v);
    } else {
      outcome.result = std::move(std::get<errors::JsError>(value));
    }
    co_return outcome;
  }
  ExecuteError& error = std::get<ExecuteError>(r.result);
  auto looked_up = source_map_lookup();
  std::optional<std::string> source_map = co_await std::move(looked_up);
  SourceMaps source_maps;
  if (source_map) source_maps.emplace(function_path.udf_path.module(), std::move(*source_map));
  outcome.result = construct_js_error(std::move(error.message), error.name, std::move(error.data),
                                      std::move(error.frames), source_maps);
  co_return outcome;
}

runtime::Future<NodeAnalyzeResult> NodeActions::analyze(AnalyzeRequest request,
                                                        SourceMaps source_maps) {
  quorva::metrics::StatusTimer timer = metrics::node_executor("analyze");
  sync_types::Backoff backoff(sync_types::Duration::from_millis(100),
                              sync_types::Duration::from_secs(5));
  const uint64_t max_retries = common::knobs::NODE_ANALYZE_MAX_RETRIES.get();
  uint64_t retries = 0;
  std::optional<InvokeResponse> response;
  events::log_lines::LogLines log_lines;
  while (!response) {
    auto [sender, receiver] = runtime::unbounded_channel<LogLine>();
    std::optional<errors::Error> failure;
    try {
      auto invoked = executor_->invoke(ExecutorRequest{request}, std::move(sender));
      response = co_await std::move(invoked);
    } catch (...) {
      failure = errors::current_exception_as_error();
    }
    if (!failure) {
      log_lines = drain(receiver);
      break;
    }
    if (retries >= max_retries || errors::is_deterministic_user_error(*failure)) throw *failure;
    log::warn(kLogTarget, "Failed to invoke analyze: {}", failure->chain());
    ++retries;
    std::unique_ptr<runtime::Rng> rng = runtime_->rng();
    const runtime::Duration delay = backoff.fail(*rng).to_chrono();
    co_await runtime_->wait(delay);
  }

  std::optional<AnalyzeResponse> parsed;
  try {
    parsed = AnalyzeResponse::try_from(response->response);
  } catch (const errors::Error& e) {
    throw errors::Error(fmt::format("Failed to deserialize analyze response: {}. Response: {}",
                                    e.display(), json::to_string(response->response)));
  }
  log::info(kLogTarget, "Analyze took {}. aws_request_id={}", elapsed_text(timer.elapsed()),
            optional_debug(response->aws_request_id));
  timer.finish();

  if (auto* error = std::get_if<ReplyError>(&parsed->result)) {
    errors::JsError js = construct_js_error(std::move(error->message), "", std::nullopt,
                                            std::move(error->frames), source_maps);
    co_return NodeAnalyzeResult(append_logs_to_error(std::move(js), log_lines));
  }
  NodeAnalyzedModules out;
  for (auto& [module_path, functions] : std::get<AnalyzeResponse::Modules>(parsed->result)) {
    const auto path = sync_types::CanonicalizedModulePath::from_str(module_path);
    AnalyzeOutcome module = analyze_module(path, std::move(functions), source_maps);
    if (auto* js = std::get_if<errors::JsError>(&module)) co_return NodeAnalyzeResult(std::move(*js));
    out.insert_or_assign(path, std::move(std::get<model::modules::AnalyzedModule>(module)));
  }
  co_return NodeAnalyzeResult(std::move(out));
}

runtime::Future<NodeBuildDepsResult> NodeActions::build_deps(BuildDepsRequest request) {
  quorva::metrics::StatusTimer timer = metrics::node_executor("build_deps");
  // Kept open and never read: a build's console output is not shown to anyone.
  auto [sender, receiver] = runtime::unbounded_channel<LogLine>();
  auto invoked = executor_->invoke(ExecutorRequest{std::move(request)}, std::move(sender));
  InvokeResponse response = co_await std::move(invoked);

  std::optional<BuildDepsResponse> parsed;
  try {
    parsed = BuildDepsResponse::try_from(response.response);
  } catch (const errors::Error& e) {
    throw errors::Error(fmt::format("Failed to deserialize build_deps response: {}. Response: {}",
                                    e.display(), json::to_string(response.response)));
  }
  std::optional<NodeBuildDepsResult> result;
  if (auto* error = std::get_if<ReplyError>(&parsed->result)) {
    if (!error->frames) {
      result.emplace(errors::JsError(std::move(error->message)));
    } else {
      // No source maps: the build's frames are the program's own and those of npm.
      const errors::SourceMapLookup no_maps =
          [](const url::Url&) -> std::optional<sourcemap::SourceMap> { return std::nullopt; };
      result.emplace(errors::JsError::from_frames(std::move(error->message),
                                                  std::move(*error->frames), no_maps));
    }
  } else {
    auto& success = std::get<BuildDepsResponse::Success>(parsed->result);
    log::info(kLogTarget, "External deps package size: {}", success.package_size.to_string());
    metrics::log_external_deps_size_bytes_total(success.package_size.zipped_size_bytes,
                                                success.package_size.unzipped_size_bytes);
    result.emplace(BuiltDepsPackage{success.sha256_digest, success.package_size});
  }
  log::info(kLogTarget, "build_deps took {}. aws_request_id={}", elapsed_text(timer.elapsed()),
            optional_debug(response.aws_request_id));
  timer.finish();
  co_return std::move(*result);
}

namespace {
constexpr const char* kUnavailable = "Node actions are not available";
}

// Each fails as it is called: there is nothing to wait for.
runtime::Future<NodeActionOutcome> UnavailableNodeActions::execute(ExecuteRequest, LogLineSender,
                                                                   SourceMapLookup) {
  throw errors::Error(kUnavailable);
}

runtime::Future<NodeAnalyzeResult> UnavailableNodeActions::analyze(AnalyzeRequest, SourceMaps) {
  throw errors::Error(kUnavailable);
}

runtime::Future<NodeBuildDepsResult> UnavailableNodeActions::build_deps(BuildDepsRequest) {
  throw errors::Error(kUnavailable);
}

}  // namespace quorva::node_executor
