#include "isolate/environment/udf/udf_environment.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "base/error/panic.h"
#include "base/log/log.h"
#include "common/knobs/knobs.h"
#include "common/tracing/span.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "isolate/async_op_request.h"
#include "isolate/call_stages.h"
#include "isolate/context_slots.h"
#include "isolate/convert.h"
#include "isolate/converted_sources.h"
#include "isolate/environment/helpers/syscall_args.h"
#include "isolate/environment/helpers/syscall_errors.h"
#include "isolate/environment/helpers/syscall_results.h"
#include "isolate/environment/udf/context_read_set.h"
#include "isolate/environment/udf/promise.h"
#include "isolate/environment/udf/syscall_table.h"
#include "isolate/execution_scope.h"
#include "isolate/host_errors.h"
#include "isolate/metrics.h"
#include "isolate/request_scope.h"
#include "isolate/udf_result.h"
#include "model/components/components_model.h"
#include "model/components/handles/function_handles.h"
#include "model/modules/module_model.h"
#include "udf/args.h"
#include "udf/validation.h"
#include "udf/warnings.h"
#include "value/value_json.h"

namespace quorva::isolate {
namespace {

using common::functions::UdfType;
using events::log_lines::LogLevel;
using events::log_lines::LogLine;

constexpr std::string_view kLogTarget = "isolate::udf";

sync_types::Duration to_sync_duration(runtime::Duration d) {
  return sync_types::Duration(0, static_cast<uint64_t>(std::max<int64_t>(d.count(), 0)));
}

errors::Error bad_request(std::string_view tag, std::string message) {
  return errors::Error(errors::ErrorMetadata::bad_request(std::string(tag), std::move(message)));
}

// "module.js:name": how the messages of a run name its function.
std::string function_text(const common::components::CanonicalizedComponentFunctionPath& path) {
  return fmt::format("{}:{}", path.udf_path.module().as_str(),
                     path.udf_path.function_name().as_str());
}

// The property `key` of `o`, none when it is absent or reading it throws.
std::optional<v8::Local<v8::Value>> own_or_inherited(v8::Local<v8::Context> context,
                                                     v8::Local<v8::Object> o,
                                                     v8::Local<v8::String> key) {
  v8::TryCatch caught(context->GetIsolate());
  if (!o->Has(context, key).FromMaybe(false)) return std::nullopt;
  v8::Local<v8::Value> v;
  if (!o->Get(context, key).ToLocal(&v)) return std::nullopt;
  return v;
}

}  // namespace

// ---- QueryManager.

uint32_t QueryManager::put_developer(Query query) {
  const uint32_t id = next_id_++;
  queries_.insert_or_assign(id, std::move(query));
  return id;
}

void QueryManager::insert_developer(uint32_t id, Query query) {
  queries_.insert_or_assign(id, std::move(query));
}

std::optional<QueryManager::Query> QueryManager::take_developer(uint32_t id) {
  auto it = queries_.find(id);
  if (it == queries_.end()) return std::nullopt;
  Query q = std::move(it->second);
  queries_.erase(it);
  return q;
}

bool QueryManager::cleanup_developer(uint32_t id) { return queries_.erase(id) > 0; }

// ---- The environment.

DatabaseUdfEnvironment::DatabaseUdfEnvironment(
    runtime::RuntimePtr rt, common::components::CanonicalizedComponentFunctionPath path,
    UdfType udf_type, UdfRunInputs inputs, UdfEnvironmentData data)
    : rt_(rt),
      path_(std::move(path)),
      udf_type_(udf_type),
      phase_(rt, std::move(inputs.tx), std::move(inputs.system_env_vars), inputs.component,
             data.module_loader, data.import_cache),
      identity_(phase_.tx_mut().inert_identity()),
      arguments_(std::move(inputs.arguments)),
      rng_seed_(inputs.rng_seed),
      unix_timestamp_(inputs.unix_timestamp),
      udf_server_version_(std::move(inputs.udf_server_version)),
      reactor_depth_(inputs.reactor_depth),
      journal_(std::move(inputs.journal)),
      code_cache_(data.code_cache),
      deployment_(data.deployment),
      key_broker_(data.key_broker),
      data_(std::move(data)),
      context_(std::move(inputs.context)) {}

Timeout& DatabaseUdfEnvironment::timeout() {
  QUORVA_CHECK(timeout_ != nullptr, "query run without its time budget");
  return *timeout_;
}

json::Value DatabaseUdfEnvironment::syscall(std::string_view name, json::Value args) {
  return syscall_impl(*this, name, args);
}

void DatabaseUdfEnvironment::start_async_syscall(std::string name, json::Value args,
                                                 v8::Global<v8::Promise::Resolver> resolver) {
  PendingSyscall call{std::move(name), std::move(args), std::move(resolver)};
  pending_syscalls_heap_size_ += call.heap_size();
  pending_syscalls_.push_back(std::move(call));
}

void DatabaseUdfEnvironment::start_async_op(AsyncOpRequest request,
                                            v8::Global<v8::Promise::Resolver> resolver) {
  resolver.Reset();
  const std::string name(request.name_for_error());
  const std::string description = request.description_for_error();
  // The request goes first, so that the channels it holds close.
  { AsyncOpRequest dropped = std::move(request); }
  throw not_allowed_in_udf(name, description);
}

std::array<uint8_t, 16> DatabaseUdfEnvironment::stream_id_bytes() {
  chacha::ChaCha12Rng& generator = rng();
  std::array<uint8_t, 16> out{};
  for (size_t i = 0; i < out.size(); i += 4) {
    const uint32_t word = generator.next_u32();
    for (size_t j = 0; j < 4; ++j) out[i + j] = static_cast<uint8_t>(word >> (8 * j));
  }
  return out;
}

runtime::UnixTimestamp DatabaseUdfEnvironment::unix_timestamp() { return phase_.unix_timestamp(); }

void DatabaseUdfEnvironment::append_log_line(LogLine line) { log_lines_.push(std::move(line)); }

void DatabaseUdfEnvironment::log_warning(std::string message) {
  trace(LogLevel::Warn, {std::move(message)});
}

void DatabaseUdfEnvironment::trace(LogLevel level, std::vector<std::string> messages) {
  const std::optional<runtime::UnixTimestamp> now =
      runtime::UnixTimestamp::from_system_time(rt_->system_time());
  QUORVA_CHECK(now.has_value(), "Failed to compute unix timestamp");
  const size_t n = log_lines_.len();
  if (n + 1 < kMaxLogLines) {
    append_log_line(LogLine::new_developer_log_line(level, std::move(messages), *now));
  } else if (n + 1 == kMaxLogLines) {
    append_log_line(LogLine::new_developer_log_line(
        LogLevel::Error,
        {fmt::format("Log overflow (maximum {}). Remaining log lines omitted.", kMaxLogLines)},
        *now));
  }
}

std::unique_ptr<runtime::Rng> DatabaseUdfEnvironment::crypto_rng() {
  throw not_allowed_in_udf("CryptoRng", "cryptographic randomness");
}

chacha::ChaCha12Rng& DatabaseUdfEnvironment::rng() { return phase_.rng(); }

runtime::Duration DatabaseUdfEnvironment::performance_elapsed() {
  return phase_.performance_now(udf_type_ == UdfType::Query);
}

runtime::UnixTimestamp DatabaseUdfEnvironment::performance_time_origin() {
  return phase_.performance_time_origin();
}

std::optional<std::string> DatabaseUdfEnvironment::environment_variable(std::string_view name) {
  std::optional<common::env_vars::EnvVarValue> v = phase_.get_environment_variable(name);
  if (!v) return std::nullopt;
  return v->as_str();
}

TableMappings DatabaseUdfEnvironment::table_mappings() {
  database::Transaction& t = tx();
  t.take_table_mapping_dep();
  return TableMappings{t.table_mapping_no_deps().namespace_view(table_namespace()),
                       std::make_shared<const common::virtual_system_mapping::VirtualSystemMapping>(
                           t.virtual_system_mapping())};
}

UserModuleSource DatabaseUdfEnvironment::lookup_user_module(std::string_view) {
  throw errors::Error("the modules of a query or mutation load through the transaction");
}

runtime::Future<UserModuleSource> DatabaseUdfEnvironment::lookup_user_module_async(
    std::string module_path) {
  if (phase_.phase() == Phase::Executing) {
    throw bad_request(
        "NoDynamicImport",
        fmt::format("Can't dynamically import {} in a query or mutation", module_path));
  }
  if (!phase_.initialized()) throw errors::Error("Phase not initialized");
  const sync_types::CanonicalizedModulePath path =
      sync_types::ModulePath::from_str(module_path).canonicalize();
  // A module whose row and source are at hand loads at once, keeping the permit.
  std::optional<LoadedModule> loaded;
  if (code_cache_) loaded = phase_.load_ready_module(path, *code_cache_);
  if (!loaded) {
    loaded = co_await timeout().with_release_permit(PauseReason::load_module(),
                                                    phase_.load_module(path));
  }
  if (!loaded) throw errors::Error(model::modules::ModuleNotFoundError(module_path));
  V8ModuleSourcePtr source = converted_module_source(loaded->source);
  ModuleCodeCacheResult cache = code_cache_ ? code_cache_result(code_cache_, **loaded->metadata)
                                            : ModuleCodeCacheResult::noop();
  co_return UserModuleSource{std::move(source), std::move(cache)};
}

database::Transaction& DatabaseUdfEnvironment::tx() {
  if (!phase_.initialized()) throw errors::Error("Phase not initialized");
  return phase_.tx();
}

value::TableNamespace DatabaseUdfEnvironment::table_namespace() const {
  return model::modules::component_namespace(phase_.component());
}

bool DatabaseUdfEnvironment::is_system() const { return path_.udf_path.module().is_system(); }

uint32_t DatabaseUdfEnvironment::start_query(common::query::Query query,
                                             database::query::ClientVersionOpt version) {
  database::Transaction& t = tx();
  database::query::DeveloperQuery q = database::query::DeveloperQuery::new_bounded(
      t, table_namespace(), std::move(query), database::query::QueryPaging::unpaged(),
      std::move(version), table_filter());
  return query_manager_.put_developer(std::move(q));
}

std::optional<std::pair<value::TabletId, value::TableNumber>> DatabaseUdfEnvironment::lookup_table(
    const value::TableName& table) {
  database::Transaction& t = tx();
  t.take_table_mapping_dep();
  auto found =
      t.table_mapping_no_deps().namespace_view(table_namespace()).id_and_number_if_exists(table);
  if (!found) return std::nullopt;
  return std::make_pair(found->tablet_id, found->table_number);
}

void DatabaseUdfEnvironment::emit_audit_log_line(events::audit_log_lines::AuditLogLine line) {
  const uint64_t size = line.heap_size();
  const uint64_t reserved =
      audit_log_lines_.capacity() * sizeof(events::audit_log_lines::AuditLogLine);
  if (audit_log_heap_size_ + reserved + size > common::knobs::AUDIT_LOG_MAX_HEAP_SIZE_BYTES.get()) {
    throw bad_request("AuditLogsExceedLimits", "Audit logs exceed function execution limits");
  }
  audit_log_heap_size_ += size;
  audit_log_lines_.push_back(std::move(line));
}

std::optional<value::QuorvaValue> DatabaseUdfEnvironment::component_argument(
    std::string_view name) {
  UdfPreloaded& p = phase_.preloaded();
  if (!p.component_arguments) {
    throw bad_request("NoComponentArgs", "Component arguments are not available within the app");
  }
  if (phase_.phase() == Phase::Importing) {
    throw bad_request("NoComponentArgsDuringImport", "Can't use `componentArg` at import time");
  }
  std::optional<common::components::Identifier> id;
  try {
    id = common::components::Identifier::from_str(name);
  } catch (const errors::Error&) {
    return std::nullopt;
  }
  auto it = p.component_arguments->find(*id);
  if (it == p.component_arguments->end()) return std::nullopt;
  return it->second;
}

void DatabaseUdfEnvironment::observe_identity() { phase_.preloaded().observed_identity = true; }

void DatabaseUdfEnvironment::log_async_syscall(std::string_view name, runtime::Duration duration,
                                               bool success) {
  syscall_trace_.log_async_syscall(std::string(name), to_sync_duration(duration), success);
}

std::optional<std::string> DatabaseUdfEnvironment::client_ip() const {
  if (!context_ || !context_->request_metadata.ip) return std::nullopt;
  return context_->request_metadata.ip->as_str();
}

std::optional<std::string> DatabaseUdfEnvironment::client_user_agent() const {
  if (!context_ || !context_->request_metadata.user_agent) return std::nullopt;
  return context_->request_metadata.user_agent->as_str();
}

runtime::Future<std::string> DatabaseUdfEnvironment::run_udf(json::Value raw_args) {
  syscall_args::RunUdfArgs args =
      with_argument_error("runUdf", [&] { return syscall_args::read_run_udf_args(raw_args); });
  // What may call what: a query only queries; a mutation also mutations and snapshot queries.
  enum class Nested { Query, Mutation, SnapshotQuery };
  Nested nested = Nested::Query;
  std::string_view nested_name = "Query";
  if (args.udf_type == "mutation") {
    nested = Nested::Mutation;
    nested_name = "Mutation";
  } else if (args.udf_type == "snapshotQuery") {
    nested = Nested::SnapshotQuery;
    nested_name = "SnapshotQuery";
  } else if (args.udf_type != "query") {
    throw argument_error("udfType", "runUdf",
                         fmt::format("unknown function type {:?}", args.udf_type));
  }
  if (udf_type_ == UdfType::Query && nested != Nested::Query) {
    throw bad_request("InvalidFunctionCall",
                      fmt::format("Cannot call a {} function from a {} function", nested_name,
                                  common::functions::to_string(udf_type_)));
  }
  const UdfType callee_type = nested == Nested::Mutation ? UdfType::Mutation : UdfType::Query;
  database::Transaction& caller_tx = tx();

  // The target: a function handle, or a function of the caller's component by name, or what a
  // reference resolves to.
  std::optional<common::components::PublicFunctionPath> public_path;
  if (args.function_handle) {
    common::components::FunctionHandle handle = with_argument_error("runUdf", [&] {
      return common::components::FunctionHandle::from_str(*args.function_handle);
    });
    public_path.emplace(
        co_await model::components::FunctionHandlesModel(caller_tx).lookup(std::move(handle)));
  } else {
    common::components::Reference reference = with_argument_error(
        "runUdf", [&] { return parse_name_or_reference("runUdf", args.name, args.reference); });
    common::components::Resource resource =
        co_await model::components::ComponentsModel(caller_tx).resolve(
            component(), path_.udf_path.strip(), std::move(reference));
    if (const auto* function = resource.function()) {
      public_path.emplace(*function);
    } else if (const auto* system = resource.resolved_system_udf()) {
      public_path.emplace(*system);
    } else {
      throw bad_request("InvalidReference", "The reference does not name a function");
    }
  }
  json::Value callee_args = raw_args.is_object() && raw_args.find("args") != nullptr
                                ? std::move(args.args)
                                : json::Value(json::Object{});
  if (!callee_args.is_array()) {
    json::Array wrapped;
    wrapped.push_back(std::move(callee_args));
    callee_args = json::Value(std::move(wrapped));
  }
  udf::Validated<std::pair<udf::ValidatedPathAndArgs, model::modules::ReturnsValidator>> validated =
      co_await udf::ValidatedPathAndArgs::new_with_returns_validator(
          tx(), std::move(*public_path), sync_types::SerializedArgs::from_json(callee_args),
          callee_type, common::functions::AllowedVisibility::All, true);
  if (auto* js = std::get_if<errors::JsError>(&validated)) {
    throw bad_request("InvalidArgs", js->message);
  }
  auto [call, returns] =
      std::get<std::pair<udf::ValidatedPathAndArgs, model::modules::ReturnsValidator>>(
          std::move(validated));

  if (reactor_depth_ >= common::knobs::MAX_REACTOR_CALL_DEPTH.get()) {
    throw bad_request("MaximumCallDepthExceeded",
                      "Cross component call depth limit exceeded. Do you have an infinite loop in "
                      "your app?");
  }
  const bool same_isolate =
      same_isolate_.has_value() && batch_pause_ != nullptr && timeout_ != nullptr;
  if (!same_isolate && !nested_client_) {
    throw errors::Error("nested calls of this run have no isolate pool to go to");
  }
  NestedUdfStart start = phase_.start_nested_udf();
  // A snapshot query reads a copy at the same snapshot; the caller's transaction waits aside.
  std::optional<database::Transaction> set_aside;
  database::Transaction callee_tx = std::move(start.tx);
  if (nested == Nested::SnapshotQuery) {
    database::Transaction copy = callee_tx.clone_for_snapshot_query();
    set_aside.emplace(std::move(callee_tx));
    callee_tx = std::move(copy);
  }
  const database::NestedTransactionToken token = callee_tx.begin_subtransaction();
  if (args.transaction_limits) {
    callee_tx.set_limits(database::TransactionLimits::from_budget(
        database::TransactionLimits::from_json(*args.transaction_limits), callee_tx.usage_so_far(),
        callee_tx.limits()));
  }
  const common::components::CanonicalizedComponentFunctionPath callee_path =
      call.path.for_logging();
  UdfRunInputs inputs(std::move(callee_tx));
  inputs.component = call.path.component;
  inputs.arguments = call.args.get();
  inputs.rng_seed = start.seed;
  inputs.unix_timestamp = start.unix_timestamp;
  inputs.system_env_vars = phase_.preloaded().request_system_env_vars;
  inputs.udf_server_version = call.npm_version;
  inputs.reactor_depth = reactor_depth_ + 1;
  inputs.context = context_;
  if (is_system() && callee_type == UdfType::Query) inputs.journal = journal_;
  std::optional<SavedContextKey> reuse;
  if (call.reuse_context)
    reuse = SavedContextKey{callee_path.udf_path.module(), call.path.component};

  UdfRunOutcome ran;
  try {
    UdfRequest request =
        make_udf_request(callee_path, callee_type, std::move(inputs), std::move(reuse));
    if (same_isolate) {
      UdfCallback callback(RunUdf(same_isolate_->rt, *same_isolate_->isolate,
                                  *same_isolate_->context_cache, *timeout_, *batch_pause_,
                                  same_isolate_->environments));
      ran =
          co_await execute_nested_udf(callback, client_id_, std::move(request), Payload::of(data_));
    } else {
      ran = co_await nested_client_->execute_nested_udf(client_id_, std::move(request),
                                                        Payload::of(data_));
    }
  } catch (...) {
    // A failure of the call itself: the caller stays without its transaction.
    errors::Error e = remove_rejected_before_execution(errors::current_exception_as_error());
    if (errors::ErrorMetadata* md = errors::find_metadata(e);
        md != nullptr && errors::is_deterministic_user_error(e)) {
      log::warn(kLogTarget, "Upgrading error from nested UDF: {}", e.what());
      md->code = errors::ErrorCode::Kind::OperationalInternalServerError;
    }
    throw e;
  }
  database::Transaction returned = ran.transaction.take<database::Transaction>();
  udf::UdfOutcome outcome = ran.outcome.take<udf::UdfOutcome>();
  if (callee_type == UdfType::Mutation && outcome.is_error()) {
    returned.rollback_subtransaction(token);
  } else {
    returned.commit_subtransaction(token);
  }
  phase_.put_tx(set_aside ? std::move(*set_aside) : std::move(returned));

  UdfPreloaded& p = phase_.preloaded();
  log_run_udf(udf_type_, callee_type, p.observed_identity, outcome.observed_identity);
  if (outcome.observed_identity) p.observed_identity = true;
  if (outcome.observed_rng) p.observed_rng = true;
  if (outcome.observed_time) (void)phase_.unix_timestamp();
  syscall_trace_.merge(outcome.syscall_trace);
  if (is_system() && callee_type == UdfType::Query && !outcome.is_error()) {
    next_journal_ = outcome.journal;
  }
  emit_sub_function_log_lines(callee_path, std::move(outcome.log_lines));
  for (const events::audit_log_lines::AuditLogLine& line : outcome.audit_log_lines.lines()) {
    emit_audit_log_line(line);
  }
  if (auto* thrown = std::get_if<errors::JsError>(&outcome.result)) {
    throw std::move(*thrown).into_error();
  }
  const value::PendingValue value = std::get<udf::PackedResult>(outcome.result).unpack();
  database::Transaction& t = tx();
  t.take_table_mapping_dep();
  if (model::modules::ValidatorFailure failure = returns.check_pending_output(
          value, t.table_mapping_no_deps().namespace_view(table_namespace()),
          t.virtual_system_mapping())) {
    throw bad_request("InvalidReturnValue", failure->message);
  }
  co_return value.to_uncommitted_json_string();
}

void DatabaseUdfEnvironment::emit_sub_function_log_lines(
    const common::components::CanonicalizedComponentFunctionPath& path,
    events::log_lines::LogLines lines) {
  const size_t n = log_lines_.len();
  if (n >= kMaxLogLines) return;
  const size_t m = lines.len();
  if (n + m < kMaxLogLines) {
    log_lines_.push(LogLine(events::log_lines::SubFunctionLogLines{path, std::move(lines)}));
    return;
  }
  log_lines_.push(LogLine(events::log_lines::SubFunctionLogLines{
      path, std::move(lines).truncated(kMaxLogLines - 1 - n)}));
  const std::optional<runtime::UnixTimestamp> now =
      runtime::UnixTimestamp::from_system_time(rt_->system_time());
  QUORVA_CHECK(now.has_value(), "Failed to compute unix timestamp");
  log_lines_.push(LogLine::new_developer_log_line(
      LogLevel::Error,
      {fmt::format("Log overflow (maximum {}). Remaining log lines omitted.", kMaxLogLines)},
      *now));
}

std::string DatabaseUdfEnvironment::tx_metrics() {
  database::Transaction& t = tx();
  const database::TransactionUsage used = t.usage_so_far();
  const database::TransactionLimits& limits = t.limits();
  const auto limited = [](uint64_t used_now, uint64_t limit) {
    return LimitedValue{used_now, static_cast<int64_t>(limit) - static_cast<int64_t>(used_now)};
  };
  return to_json_text(TxMetricsJson{
      limited(used.user_bytes_read, limits.bytesRead),
      limited(used.user_bytes_written, limits.bytesWritten),
      limited(used.read_intervals, limits.databaseQueries),
      limited(used.user_documents_read, limits.documentsRead),
      limited(used.user_documents_written, limits.documentsWritten),
      limited(used.functions_scheduled, limits.functionsScheduled),
      limited(used.scheduled_function_args_bytes, limits.scheduledFunctionArgsBytes),
  });
}

std::string DatabaseUdfEnvironment::request_metadata() {
  if (udf_type_ != UdfType::Mutation) {
    throw bad_request("RequestMetadataNotAllowed",
                      fmt::format("Cannot get request metadata in a {}",
                                  common::functions::to_string(udf_type_)));
  }
  phase_.preloaded().observed_identity = true;
  (void)tx();
  return to_json_text(context_ ? request_metadata_json(*context_) : RequestMetadataJson{});
}

std::string DatabaseUdfEnvironment::function_metadata() {
  return to_json_text(function_metadata_json(path_));
}

std::string DatabaseUdfEnvironment::deployment_metadata() {
  return to_json_text(
      DeploymentMetadataJson{deployment_.name, deployment_.region, deployment_.deployment_class});
}

std::pair<AsyncSyscallBatch, std::vector<v8::Global<v8::Promise::Resolver>>>
DatabaseUdfEnvironment::next_batch() {
  QUORVA_CHECK(!pending_syscalls_.empty(), "no pending syscall for a batch");
  const auto pop = [this]() {
    PendingSyscall call = std::move(pending_syscalls_.front());
    pending_syscalls_.pop_front();
    const uint64_t size = call.heap_size();
    QUORVA_CHECK(pending_syscalls_heap_size_ >= size, "pending syscall heap size underflow");
    pending_syscalls_heap_size_ -= size;
    return call;
  };
  PendingSyscall first = pop();
  AsyncSyscallBatch batch(std::move(first.name), std::move(first.args));
  std::vector<v8::Global<v8::Promise::Resolver>> resolvers;
  resolvers.push_back(std::move(first.resolver));
  while (!pending_syscalls_.empty() && batch.can_push(pending_syscalls_.front().name)) {
    PendingSyscall next = pop();
    batch.push(std::move(next.name), std::move(next.args));
    resolvers.push_back(std::move(next.resolver));
  }
  return {std::move(batch), std::move(resolvers)};
}

uint64_t DatabaseUdfEnvironment::heap_size() const {
  return pending_syscalls_heap_size_ + pending_syscalls_.size() * sizeof(PendingSyscall) +
         syscall_trace_.heap_size();
}

std::pair<database::Transaction, udf::UdfOutcome> DatabaseUdfEnvironment::into_outcome(
    std::variant<value::PendingValue, errors::JsError> result,
    FunctionExecutionTime execution_time) && {
  if (udf_type_ != UdfType::Query && udf_type_ != UdfType::Mutation) {
    throw errors::Error("UdfEnvironment should only run queries and mutations");
  }
  // The arguments are read again only to be measured.
  sync_types::SerializedArgs arguments = sync_types::SerializedArgs::from_slice(arguments_);
  udf::ArgsResult<std::vector<value::PendingValue>> parsed =
      udf::parse_pending_udf_args(path_.udf_path, arguments.into_args());
  if (auto* js = std::get_if<errors::JsError>(&parsed)) throw std::move(*js).into_error();
  const udf::SystemUdfPath system_path =
      is_system() ? udf::SystemUdfPath(path_.udf_path) : udf::SystemUdfPath();

  if (!phase_.has_tx()) throw missing_transaction_error();
  database::Transaction& tx = phase_.tx_mut();
  std::optional<uint64_t> result_size;
  if (auto* v = std::get_if<value::PendingValue>(&result)) result_size = v->size();
  const udf::RunMeasures measures = udf::RunMeasures::of_transaction(
      tx, udf::pending_udf_args_size(std::get<std::vector<value::PendingValue>>(parsed)),
      result_size, to_sync_duration(execution_time.elapsed),
      to_sync_duration(execution_time.limit));
  const std::optional<runtime::UnixTimestamp> now =
      runtime::UnixTimestamp::from_system_time(rt_->system_time());
  QUORVA_CHECK(now.has_value(), "Failed to compute unix timestamp");
  for (udf::SystemWarning& warning : udf::query_mutation_limit_warnings(measures, system_path)) {
    log_lines_.push(std::move(warning).into_log_line(*now));
  }

  udf::UdfOutcome out{
      path_,
      std::move(arguments),
      identity_,
      rng_seed_,
      false,
      unix_timestamp_,
      false,
      false,
      std::move(log_lines_),
      events::audit_log_lines::AuditLogLines(std::move(audit_log_lines_)),
      std::move(next_journal_),
      udf::UdfResultBody(errors::JsError("")),
      std::move(syscall_trace_),
      std::move(udf_server_version_),
      common::knobs::ISOLATE_MAX_USER_HEAP_SIZE.get() / (1 << 20),
      to_sync_duration(execution_time.elapsed),
  };
  if (phase_.initialized()) {
    const UdfPreloaded& p = phase_.preloaded();
    out.observed_rng = p.observed_rng;
    out.observed_time = p.observed_time;
    out.observed_identity = p.observed_identity;
  }
  if (auto* v = std::get_if<value::PendingValue>(&result)) {
    out.result = udf::PackedResult::pack(*v);
  } else {
    out.result = std::get<errors::JsError>(std::move(result));
  }
  database::Transaction finished = std::move(phase_).into_transaction();
  return {std::move(finished), std::move(out)};
}

// ---- Running a function in its context.

namespace {

using UdfScope = RequestScope<DatabaseUdfEnvironment>;

DatabaseUdfEnvironment& environment_of(v8::Local<v8::Context> context) {
  auto* state = get_context_slot<RequestState<DatabaseUdfEnvironment>>(context);
  if (state == nullptr) throw errors::Error("ContextState disappeared?");
  return state->environment;
}

// The import phase: the preload, then the user module with its imports registered and
// evaluated. The module, or the developer's error.
runtime::Future<JsOutcome<v8::Local<v8::Module>>> initialize_context(v8::Local<v8::Context> context,
                                                                     ExecutionScope& scope,
                                                                     bool reusable, bool reused) {
  DatabaseUdfEnvironment& env = environment_of(context);
  env.phase().check_can_initialize();
  // Most runs find their preload in the import read cache: nothing to wait for, so the permit is
  // kept rather than given up and taken back around it.
  if (!env.phase().initialize_from_cache()) {
    co_await env.timeout().with_release_permit(PauseReason::udf_initialize(),
                                               env.phase().initialize());
  }

  const auto& path = env.path();
  const UdfType kind = env.udf_type();
  if (reusable) log_reusable_context_init(kind, reused);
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
  metrics::StatusTimer timer = eval_user_module_timer(kind, false);
  const size_t modules_before = scope.module_map().module_count();
  const uint64_t bytes_before = scope.module_map().total_source_size();
  try {
    ModuleId id = co_await scope.register_module_async(*url);
    scope.instantiate_and_eval_module(id);
    v8::Local<v8::Module> module;
    if (!scope.module_map().handle_by_id(scope.isolate(), id).ToLocal(&module))
      throw errors::Error(fmt::format("Non-existent module ID {}", id));
    const size_t modules_after = scope.module_map().module_count();
    const uint64_t bytes_after = scope.module_map().total_source_size();
    QUORVA_CHECK(modules_after >= modules_before && bytes_after >= bytes_before,
                 "the module map shrank while loading modules");
    timer.finish();
    log_modules_registered(kind, false, modules_after - modules_before, bytes_after - bytes_before);
    co_return module;
  } catch (...) {
    errors::Error e = errors::current_exception_as_error();
    if (const auto* js = e.find<errors::JsError>()) co_return *js;
    if (const auto* nf = e.find<model::modules::ModuleNotFoundError>())
      co_return errors::JsError(nf->msg);
    if (const auto* snf = e.find<model::modules::SystemModuleNotFoundError>()) {
      co_return errors::JsError(snf->msg);
    }
    if (const auto* res = e.find<ModuleResolutionError>()) co_return errors::JsError(res->msg);
    throw;
  }
}

// Calls the exported function and drives its promise to the result.
// A batch with its pause known to the environment for as long as it runs.
runtime::Future<std::vector<SyscallResult>> run_batch_paused(DatabaseUdfEnvironment& env,
                                                             AsyncSyscallBatch batch,
                                                             PauseGuard& pause) {
  env.set_batch_pause(&pause);
  std::vector<SyscallResult> results;
  const auto started = std::chrono::steady_clock::now();
  try {
    results = co_await run_async_syscall_batch(env, std::move(batch));
  } catch (...) {
    env.add_syscall_time(std::chrono::steady_clock::now() - started);
    env.set_batch_pause(nullptr);
    throw;
  }
  env.add_syscall_time(std::chrono::steady_clock::now() - started);
  env.set_batch_pause(nullptr);
  co_return results;
}

runtime::Future<InnerResult> run_inner(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                       ExecutionScope& scope, ExecutionHandle& handle,
                                       v8::Local<v8::Module> module) {
  DatabaseUdfEnvironment* env = &environment_of(context);
  const auto path = env->path();
  const UdfType kind = env->udf_type();
  const std::string shown = function_text(path);

  v8::Local<v8::Object> ns;
  if (!module->GetModuleNamespace()->ToObject(context).ToLocal(&ns)) {
    throw errors::Error("Module namespace wasn't an object?");
  }
  const std::string& name = path.udf_path.function_name().as_str();
  v8::Local<v8::String> name_str;
  if (name.size() >= (size_t{1} << 31))
    throw errors::Error("Failed to create function name string");
  try {
    name_str = v8_string(isolate, name);
  } catch (const errors::Error&) {
    throw errors::Error("Failed to create function name string");
  }
  std::optional<v8::Local<v8::Value>> exported = own_or_inherited(context, ns, name_str);
  if (!exported) {
    co_return errors::JsError(
        model::modules::FunctionNotFoundError(name, path.udf_path.module().as_str()).msg);
  }
  if (!(*exported)->IsObject()) {
    throw errors::Error(fmt::format("Expected an object for {}, found another value", shown));
  }
  v8::Local<v8::Object> function = exported->As<v8::Object>();
  const auto flag = [&](std::string_view key) {
    std::optional<v8::Local<v8::Value>> v =
        own_or_inherited(context, function, v8_string(isolate, key));
    return v.has_value() && (*v)->BooleanValue(isolate);
  };
  const bool is_mutation = flag("isMutation");
  const bool is_query = flag("isQuery");
  const std::string neither = fmt::format(
      "Function {} is neither a query or mutation. Did you forget to wrap it with `query` or "
      "`mutation`?",
      shown);
  const auto unexpected = [&] {
    return errors::Error(
        fmt::format("Unexpected function classification: {} vs. (is_query: {}, "
                    "is_mutation: {})",
                    common::functions::to_string(kind), is_query, is_mutation));
  };
  std::string_view invoke_name;
  if (is_query && is_mutation) throw unexpected();
  if (kind == UdfType::Query) {
    if (is_mutation) {
      co_return errors::JsError(fmt::format(
          "Function {} is registered as a mutation but is being run as a query.", shown));
    }
    if (!is_query) co_return errors::JsError(neither);
    invoke_name = "invokeQuery";
  } else if (kind == UdfType::Mutation) {
    if (is_query) {
      co_return errors::JsError(fmt::format(
          "Function {} is registered as a query but is being run as a mutation.", shown));
    }
    if (!is_mutation) co_return errors::JsError(neither);
    invoke_name = "invokeMutation";
  } else {
    if (is_query || is_mutation) throw unexpected();
    co_return errors::JsError(neither);
  }

  log_argument_length(env->arguments());
  v8::Local<v8::String> args_str;
  try {
    args_str = v8_string(isolate, env->arguments());
  } catch (const errors::Error&) {
    throw errors::Error("Failed to create argument string");
  }
  std::optional<v8::Local<v8::Value>> invoke =
      own_or_inherited(context, function, v8_string(isolate, invoke_name));
  if (!invoke) throw errors::Error(fmt::format("Couldn't find invoke function in {}", shown));
  if (!(*invoke)->IsFunction()) {
    throw errors::Error(fmt::format("Expected a function for {} of {}", invoke_name, shown));
  }

  env->phase().begin_execution(env->rng_seed(), env->execution_timestamp());

  v8::Local<v8::Value> argv[] = {args_str};
  JsOutcome<std::optional<v8::Local<v8::Value>>> called = scope.with_try_catch(
      [&] { return invoke->As<v8::Function>()->Call(context, context->Global(), 1, argv); });
  handle.check_terminated();
  if (auto* thrown = std::get_if<errors::JsError>(&called)) co_return std::move(*thrown);
  auto& returned = std::get<std::optional<v8::Local<v8::Value>>>(called);
  if (!returned) throw errors::Error("Successful invocation returned None");
  if (!(*returned)->IsPromise()) {
    throw errors::Error(fmt::format("Expected a promise from {}, found another value", shown));
  }
  v8::Local<v8::Promise> promise = returned->As<v8::Promise>();

  while (true) {
    handle.check_terminated();
    isolate->PerformMicrotaskCheckpoint();
    pump_message_loop(isolate);
    env = &environment_of(context);
    {
      auto* state = get_context_slot<RequestState<DatabaseUdfEnvironment>>(context);
      scope.record_heap_stats(handle, env->heap_size(), state->streams_heap_size());
    }
    handle.check_terminated();
    auto* rejections = get_context_slot_mut<PendingUnhandledPromiseRejections>(context);
    QUORVA_CHECK(rejections != nullptr, "No PendingUnhandledPromiseRejections found");
    if (!rejections->empty()) {
      std::vector<PendingUnhandledPromiseRejections::Entry> entries = rejections->take();
      errors::JsError error = scope.format_traceback(entries.front().reason.Get(isolate));
      throw handle.terminate_and_throw(
          TerminationReason::unhandled_promise_rejection(std::move(error)));
    }
    if (promise->State() == v8::Promise::kRejected) break;
    if (env->pending_syscalls().empty()) break;

    auto [batch, resolvers] = env->next_batch();
    const std::string batch_name = batch.name();
    std::vector<SyscallResult> results = co_await env->timeout().with_release_permit_regainable(
        PauseReason::database_syscall(batch_name),
        [&](PauseGuard& pause) { return run_batch_paused(*env, std::move(batch), pause); });
    QUORVA_CHECK(results.size() == resolvers.size(),
                 "a syscall batch answered another number of calls than it was given");
    for (size_t i = 0; i < results.size(); ++i) {
      v8::HandleScope handles(isolate);
      v8::Local<v8::Promise::Resolver> resolver = resolvers[i].Get(isolate);
      resolvers[i].Reset();
      if (auto* text = std::get_if<std::string>(&results[i])) {
        v8::Local<v8::String> s = v8_string(isolate, *text);
        if (resolver->Resolve(context, s).IsNothing()) {
        }
        continue;
      }
      if (std::optional<errors::Error> failed = resolve_promise(
              isolate, context, resolver, std::get<errors::Error>(std::move(results[i])))) {
        throw std::move(*failed);
      }
    }
  }

  switch (promise->State()) {
    case v8::Promise::kPending:
      co_return errors::JsError("Returned promise will never resolve");
    case v8::Promise::kRejected:
      co_return scope.format_traceback(promise->Result());
    case v8::Promise::kFulfilled:
      break;
  }
  env = &environment_of(context);
  if (!env->pending_syscalls().empty()) {
    throw errors::Error("queries and mutations should run all syscalls to completion");
  }
  v8::Local<v8::Value> value = promise->Result();
  if (!value->IsString()) {
    throw errors::Error(
        fmt::format("Expected a string result from {}, found another value", shown));
  }
  const std::string text = from_v8<std::string>(context, value);
  log_result_length(text);
  PendingUdfResult result = deserialize_udf_result_pending(path, text);
  if (auto* v = std::get_if<value::PendingValue>(&result)) {
    if (kind == UdfType::Query && env->reactor_depth() == 0 && !v->is_resolved()) {
      co_return errors::JsError(fmt::format(
          "Function {} return value invalid: queries cannot return an unresolved commit timestamp",
          path.udf_path.to_string()));
    }
    co_return std::move(*v);
  }
  co_return std::get<errors::JsError>(std::move(result));
}

// What `run_nested` gives back: the environment (none when the run failed before it came back)
// and the inner result.
struct NestedOutput {
  std::optional<DatabaseUdfEnvironment> environment;
  InnerResult result;
};

// Runs one function in a context of the isolate: context selection, request scope, import
// phase, execution, teardown, saving the context for reuse.
runtime::Future<NestedOutput> run_in_context(RunContext& ctx, DatabaseUdfEnvironment environment,
                                             ExecutionHandle handle,
                                             std::optional<SavedContextKey> reuse_key) {
  v8::Isolate* isolate = ctx.isolate.v8_isolate();
  v8::HandleScope handles(isolate);
  const bool reusable = reuse_key.has_value();
  call_stages::Probe context_probe(call_stages::Stage::Context);
  // A saved context of the same module and component serves when nothing it read has changed.
  std::optional<ReusedContext> reused;
  std::shared_ptr<const ContextReadSet> read_set;
  if (reusable) {
    reused = ctx.context_cache.take_reused_context(isolate, *reuse_key);
    if (reused) {
      auto saved = reused->read_set.take<std::shared_ptr<const ContextReadSet>>();
      if (co_await validate_reused_context(environment.phase().tx_mut(), *saved,
                                           environment.import_cache().versions.get())) {
        read_set = std::move(saved);
      } else {
        reused.reset();
      }
    }
  }
  const bool is_reused = reused.has_value();
  v8::Local<v8::Context> context =
      is_reused ? reused->context : ctx.context_cache.get_or_create_fresh_context(isolate);
  context_probe.finish();
  v8::Context::Scope entered(context);
  const runtime::RuntimePtr rt = ctx.rt;
  std::optional<UdfScope> scope;
  call_stages::Probe scope_probe(call_stages::Stage::Scope);
  RequestState<DatabaseUdfEnvironment> state(rt, std::move(environment));
  if (is_reused) {
    scope.emplace(UdfScope::with_existing_context(context, handle, std::move(state),
                                                  std::move(reused->module_map)));
  } else {
    scope.emplace(UdfScope::open(context, handle, std::move(state), false));
  }
  scope_probe.finish();
  InnerResult result = errors::Error("the function did not run");
  try {
    DatabaseUdfEnvironment& env = scope->state().environment;
    ExecutionScope execution(isolate, context, &env);
    // A fresh context that may be saved records what its module evaluation reads.
    const bool snooping = reusable && !is_reused;
    if (snooping) env.phase().snoop_reads();
    call_stages::Probe load_probe(call_stages::Stage::ModuleLoad);
    JsOutcome<v8::Local<v8::Module>> module =
        co_await initialize_context(context, execution, reusable, is_reused);
    load_probe.finish();
    if (snooping) {
      database::TransactionReadSet reads = env.phase().finish_snoop();
      if (std::holds_alternative<v8::Local<v8::Module>>(module)) {
        std::optional<ContextReadSet> captured =
            co_await capture_context_read_set(env.phase().tx_mut(), std::move(reads),
                                              env.import_cache().versions.get());
        if (captured) read_set = std::make_shared<const ContextReadSet>(std::move(*captured));
      }
    }
    if (auto* js = std::get_if<errors::JsError>(&module)) {
      result = std::move(*js);
    } else {
      const std::chrono::nanoseconds syscalls_before = environment_of(context).syscall_time();
      const auto run_started = std::chrono::steady_clock::now();
      result = co_await run_inner(isolate, context, execution, handle,
                                  std::get<v8::Local<v8::Module>>(module));
      if (call_stages::enabled()) {
        const std::chrono::nanoseconds syscalls = environment_of(context).syscall_time() - syscalls_before;
        call_stages::record(call_stages::Stage::Syscalls, syscalls);
        call_stages::record(call_stages::Stage::Run,
                            std::chrono::steady_clock::now() - run_started - syscalls);
      }
    }
  } catch (...) {
    result = errors::current_exception_as_error();
  }
  scope->checkpoint();
  ctx.isolate_clean = true;
  // Only a run that returned a value leaves its context for the next request.
  const bool save = reusable && read_set != nullptr &&
                    std::holds_alternative<value::PendingValue>(result) && !handle.is_terminated();
  std::optional<ModuleMap> module_map;
  if (save) {
    module_map = remove_context_slot<ModuleMap>(context);
    if (!module_map) result = errors::Error("Lost ModuleMap?");
  }
  NestedOutput out{std::nullopt, std::move(result)};
  try {
    out.environment.emplace(std::move(*scope).take_environment());
  } catch (...) {
    scope.reset();
    throw;
  }
  scope.reset();
  if (module_map) {
    ctx.context_cache.save_context(isolate, *reuse_key, context, std::move(*module_map),
                                   Payload::of(std::move(read_set)));
  }
  co_return out;
}

class QueryMutationEnvironments final
    : public UdfEnvironments,
      public std::enable_shared_from_this<QueryMutationEnvironments> {
 public:
  runtime::Future<UdfRunOutcome> run(RunContext ctx, UdfRequest request, Payload environment_data,
                                     std::shared_ptr<IsolateClient> nested_client,
                                     ConcurrencyPermit permit,
                                     std::shared_ptr<runtime::AsyncEvent>) override {
    UdfRunInputs inputs = request.inputs.take<UdfRunInputs>();
    UdfEnvironmentData data = environment_data.has_value()
                                  ? environment_data.take<UdfEnvironmentData>()
                                  : UdfEnvironmentData{};
    if (!data.module_loader) throw errors::Error("query run without a module loader");
    TimeLimits limits = database_udf_limits();
    if (inputs.user_timeout && *inputs.user_timeout < limits.user)
      limits.user = *inputs.user_timeout;
    // A dirty isolate refuses the request here: nothing has run.
    Isolate::StartedRequest started =
        ctx.isolate.start_request(ctx.context_cache, limits, std::move(permit));
    DatabaseUdfEnvironment environment(ctx.rt, request.path, request.udf_type, std::move(inputs),
                                       std::move(data));
    environment.set_timeout(started.timeout.get());
    // A run given no client to send its nested calls through runs them in its own isolate.
    const bool same_isolate =
        nested_client == nullptr || common::knobs::SUBFUNCTIONS_IN_SAME_ISOLATE.get();
    environment.set_nested_client(std::move(nested_client), *ctx.client_id);
    if (same_isolate) {
      environment.set_same_isolate({ctx.rt, &ctx.isolate, &ctx.context_cache, shared_from_this()});
    }
    const std::string label = request.path.udf_path.to_string();
    NestedOutput output =
        co_await run_in_context(ctx, std::move(environment), started.handle, request.context_reuse);
    QUORVA_CHECK(output.environment.has_value(), "query run lost its environment");
    call_stages::Probe result_probe(call_stages::Stage::Result);
    InnerResult result = std::move(output.result);
    // A recorded termination is the result (a user-facing one) or the run's failure (thrown).
    if (std::optional<errors::JsError> terminated = started.handle.take_termination_error(label)) {
      result = std::move(*terminated);
    }
    if (auto* internal = std::get_if<errors::Error>(&result)) throw std::move(*internal);
    FunctionExecutionTime time =
        Timeout::into_function_execution_time(std::move(started.timeout), request.udf_type);
    DatabaseUdfEnvironment env = std::move(*output.environment);
    env.set_timeout(nullptr);
    std::variant<value::PendingValue, errors::JsError> settled;
    if (auto* v = std::get_if<value::PendingValue>(&result)) {
      settled = std::move(*v);
    } else {
      settled = std::get<errors::JsError>(std::move(result));
    }
    const bool developer_error = std::holds_alternative<errors::JsError>(settled);
    auto [tx, outcome] = std::move(env).into_outcome(std::move(settled), time);
    co_return UdfRunOutcome{Payload::of(std::move(tx)), Payload::of(std::move(outcome)),
                            developer_error};
  }

  // The callee of a same-isolate nested call: a context of its own on the caller's thread, run
  // with the caller's regained budget; the context level pushed for it is popped here, and a
  // termination recorded for that level is the callee's result.
  runtime::Future<UdfRunOutcome> run_nested(NestedRunContext ctx, UdfRequest request,
                                            Payload environment_data) override {
    auto span = common::tracing::Span::enter_with_local_parent(request.path.udf_path.to_string());
    ExecutionHandle handle = ctx.isolate.handle();
    std::optional<NestedOutput> output;
    std::optional<errors::Error> failed;
    const runtime::Instant start = ctx.rt->monotonic_now();
    try {
      UdfRunInputs inputs = request.inputs.take<UdfRunInputs>();
      UdfEnvironmentData data = environment_data.has_value()
                                    ? environment_data.take<UdfEnvironmentData>()
                                    : UdfEnvironmentData{};
      if (!data.module_loader) throw errors::Error("query run without a module loader");
      DatabaseUdfEnvironment environment(ctx.rt, request.path, request.udf_type, std::move(inputs),
                                         std::move(data));
      environment.set_timeout(&ctx.caller_timeout);
      environment.set_nested_client(nullptr, *ctx.client_id);
      environment.set_same_isolate({ctx.rt, &ctx.isolate, &ctx.context_cache, shared_from_this()});
      bool clean = false;
      RunContext run_ctx{ctx.rt, ctx.isolate, ctx.context_cache, clean, ctx.client_id};
      output.emplace(
          co_await run_in_context(run_ctx, std::move(environment), handle, request.context_reuse));
    } catch (...) {
      failed.emplace(errors::current_exception_as_error());
    }
    std::optional<errors::JsError> terminated = handle.pop_context(ctx.context_id);
    if (failed) throw std::move(*failed);
    QUORVA_CHECK(output->environment.has_value(), "nested run lost its environment");
    InnerResult result = std::move(output->result);
    if (terminated) result = std::move(*terminated);
    if (auto* internal = std::get_if<errors::Error>(&result)) throw std::move(*internal);
    DatabaseUdfEnvironment env = std::move(*output->environment);
    env.set_timeout(nullptr);
    std::variant<value::PendingValue, errors::JsError> settled;
    if (auto* v = std::get_if<value::PendingValue>(&result)) {
      settled = std::move(*v);
    } else {
      settled = std::get<errors::JsError>(std::move(result));
    }
    const bool developer_error = std::holds_alternative<errors::JsError>(settled);
    const FunctionExecutionTime time{ctx.rt->monotonic_now() - start,
                                     ctx.caller_timeout.max_user_time()};
    auto [tx, outcome] = std::move(env).into_outcome(std::move(settled), time);
    co_return UdfRunOutcome{Payload::of(std::move(tx)), Payload::of(std::move(outcome)),
                            developer_error};
  }
};

}  // namespace

UdfRequest make_udf_request(common::components::CanonicalizedComponentFunctionPath path,
                            UdfType udf_type, UdfRunInputs inputs,
                            std::optional<SavedContextKey> context_reuse) {
  return UdfRequest{std::move(path), udf_type, std::move(context_reuse),
                    Payload::of(std::move(inputs))};
}

std::shared_ptr<UdfEnvironments> make_udf_environments() {
  return std::make_shared<QueryMutationEnvironments>();
}

}  // namespace quorva::isolate
