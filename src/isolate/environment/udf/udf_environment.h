#pragma once
// The query and mutation environment: one query or mutation run from the request an isolate
// worker hands over to the outcome it hands back.
//
// Road of a run (`DatabaseUdfEnvironments::run`):
//   1. the isolate must be clean ("Selected isolate was not clean" otherwise, nothing ran) and
//      the time budgets start (DATABASE_UDF_USER_TIMEOUT, or the request's shorter limit;
//      DATABASE_UDF_SYSTEM_TIMEOUT);
//   2. a context: the one an earlier successful run of the same module and component saved,
//      when the request allows reuse and nothing the saved context depends on has changed; else a
//      fresh one, in which the module's reads during evaluation are recorded so that the context
//      can be saved after a successful run;
//   3. import phase: the preload (user clock paused, permit released), then the user module and
//      its imports are loaded from the run's transaction and evaluated;
//   4. execution phase: the export's `invokeQuery` / `invokeMutation` is called with the
//      arguments JSON; the returned promise is driven: microtasks, then batches of queued
//      asynchronous syscalls with the user clock paused, their promises settled in order, until
//      nothing is left to do;
//   5. the result JSON is read back and size-checked, and the outcome is built with the run's
//      log lines; the transaction goes back beside it.
//
// A run ends in one of three ways: rejected before execution (thrown, nothing ran), with an
// outcome (a value or the developer's `JsError`), or with an internal error (thrown, no
// outcome).
//
// Everything runs on the isolate's worker thread, one request at a time.
#include <v8.h>

#include <array>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/semver/semver.h"
#include "common/component_refs/function_paths.h"
#include "common/errors/js_error.h"
#include "common/execution_context/execution_context.h"
#include "common/functions/udf_type.h"
#include "common/identity/inert_identity.h"
#include "common/query/cursor.h"
#include "database/transaction.h"
#include "events/audit_log_lines.h"
#include "events/log_lines.h"
#include "isolate/client.h"
#include "isolate/environment.h"
#include "isolate/environment/helpers/deployment_metadata.h"
#include "isolate/environment/udf/async_syscall.h"
#include "isolate/environment/udf/phase.h"
#include "isolate/environment/udf/syscall_provider.h"
#include "isolate/js_environment.h"
#include "isolate/module_cache.h"
#include "isolate/nested.h"
#include "isolate/timeout.h"
#include "keybroker/broker.h"
#include "udf/syscall_trace.h"
#include "udf/udf_outcome.h"
#include "value/pending_value.h"

namespace quorva::isolate {

// The inputs of a query or mutation request (`UdfRequest::inputs`).
struct UdfRunInputs {
  explicit UdfRunInputs(database::Transaction tx) : tx(std::move(tx)) {}

  database::Transaction tx;
  // The component whose function runs.
  common::components::ComponentId component = common::components::ComponentId::root();
  // The arguments as the JSON text of their array.
  std::string arguments;
  // The execution phase's generator seed and timestamp.
  std::array<uint8_t, 32> rng_seed{};
  runtime::UnixTimestamp unix_timestamp;
  // QUORVA_CLOUD_URL and QUORVA_SITE_URL as the request knows them; the deployment's canonical
  // URLs replace them.
  SystemEnvVars system_env_vars;
  // The journal of a paginated query the caller read before.
  common::query::QueryJournal journal;
  std::optional<semver::Version> udf_server_version;
  // A user time limit shorter than DATABASE_UDF_USER_TIMEOUT.
  std::optional<runtime::Duration> user_timeout;
  // 0 for a call from a client; one more than the caller's for a nested call.
  uint32_t reactor_depth = 0;
  // Who asked and how, for "1.0/getRequestMetadata".
  std::optional<common::execution_context::ExecutionContext> context;
};

// The deployment services of a run (`environment_data` of the request).
struct UdfEnvironmentData {
  std::shared_ptr<model::config::ModuleLoader> module_loader;
  // Compiled code of deployed modules; none compiles every module afresh.
  std::shared_ptr<ModuleCodeCache> code_cache;
  DeploymentMetadata deployment;
  // Seals and opens the cursors of paginated queries; none refuses pagination.
  std::shared_ptr<const keybroker::FunctionRunnerKeyBroker> key_broker;
  // The origin of upload and file URLs while the deployment records no canonical URL for its
  // API: the file storage's own (the server's public origin); none refuses such URLs.
  std::optional<std::string> default_upload_origin;
  // The deployment's import-phase reads kept across runs, with this run's index versions; empty
  // reads afresh every time.
  ImportCacheAccess import_cache;
};

// The run's result before the outcome: a value, the developer's error, or an internal error.
using InnerResult = std::variant<value::PendingValue, errors::JsError, errors::Error>;

class DatabaseUdfEnvironment final : public JsEnvironment, public DatabaseUdfSyscallProvider {
 public:
  // The most log lines a run keeps; the last one kept tells that lines were dropped.
  static constexpr size_t kMaxLogLines = 256;

  DatabaseUdfEnvironment(runtime::RuntimePtr rt,
                         common::components::CanonicalizedComponentFunctionPath path,
                         common::functions::UdfType udf_type, UdfRunInputs inputs,
                         UdfEnvironmentData data);
  DatabaseUdfEnvironment(DatabaseUdfEnvironment&&) noexcept = default;
  DatabaseUdfEnvironment& operator=(DatabaseUdfEnvironment&&) noexcept = default;

  // ---- JsEnvironment (ops and syscalls of the script).
  json::Value syscall(std::string_view name, json::Value args) override;
  void start_async_syscall(std::string name, json::Value args,
                           v8::Global<v8::Promise::Resolver> resolver) override;
  void start_async_op(AsyncOpRequest request, v8::Global<v8::Promise::Resolver> resolver) override;
  std::array<uint8_t, 16> stream_id_bytes() override;
  runtime::UnixTimestamp unix_timestamp() override;
  void trace(events::log_lines::LogLevel level, std::vector<std::string> messages) override;
  std::unique_ptr<runtime::Rng> crypto_rng() override;
  chacha::ChaCha12Rng& rng() override;
  runtime::Duration performance_elapsed() override;
  runtime::UnixTimestamp performance_time_origin() override;
  std::optional<std::string> environment_variable(std::string_view name) override;
  TableMappings table_mappings() override;
  UserModuleSource lookup_user_module(std::string_view module_path) override;
  runtime::Future<UserModuleSource> lookup_user_module_async(std::string module_path) override;

  // ---- DatabaseUdfSyscallProvider.
  const runtime::RuntimePtr& rt() const override { return rt_; }
  common::functions::UdfType udf_type() const override { return udf_type_; }
  database::Transaction& tx() override;
  common::components::ComponentId component() const override { return phase_.component(); }
  value::TableNamespace table_namespace() const override;
  bool is_system() const override;
  QueryManager& query_manager() override { return query_manager_; }
  uint32_t start_query(common::query::Query query,
                       database::query::ClientVersionOpt version) override;
  std::optional<std::pair<value::TabletId, value::TableNumber>> lookup_table(
      const value::TableName& table) override;
  const common::query::QueryJournal& prev_journal() const override { return journal_; }
  void set_next_journal(common::query::QueryJournal journal) override {
    next_journal_ = std::move(journal);
  }
  const common::query::QueryJournal& next_journal() const override { return next_journal_; }
  const keybroker::FunctionRunnerKeyBroker* key_broker() const override {
    return key_broker_.get();
  }
  std::optional<std::string> default_upload_origin() const override {
    return data_.default_upload_origin;
  }
  const ImportCacheAccess& import_cache() const { return data_.import_cache; }
  std::optional<sync_types::UdfPath> udf_path() const override { return path_.udf_path.strip(); }
  std::optional<common::functions::ScheduledJobRef> parent_scheduled_job() const override {
    if (!context_) return std::nullopt;
    return context_->parent_scheduled_job;
  }
  std::optional<semver::Version> client_library_version() const override {
    return udf_server_version_;
  }
  void log_warning(std::string message) override;
  std::optional<std::string> client_ip() const override;
  std::optional<std::string> client_user_agent() const override;
  void emit_audit_log_line(events::audit_log_lines::AuditLogLine line) override;
  std::optional<value::QuorvaValue> component_argument(std::string_view name) override;
  void observe_identity() override;
  void log_async_syscall(std::string_view name, runtime::Duration duration, bool success) override;
  std::string tx_metrics() override;
  std::string request_metadata() override;
  std::string function_metadata() override;
  std::string deployment_metadata() override;
  runtime::Future<std::string> run_udf(json::Value args) override;

  // Where this run's nested calls go (another worker of the pool), and the client they count for.
  void set_nested_client(std::shared_ptr<IsolateClient> client, std::string client_id) {
    nested_client_ = std::move(client);
    client_id_ = std::move(client_id);
  }
  // With SUBFUNCTIONS_IN_SAME_ISOLATE, or when the run was given no client for its nested calls:
  // the isolate this run holds, where its nested calls run in contexts of their own on this
  // thread while the caller waits in its syscall.
  struct SameIsolate {
    runtime::RuntimePtr rt;
    Isolate* isolate = nullptr;
    ContextCache* context_cache = nullptr;
    std::shared_ptr<UdfEnvironments> environments;
  };
  void set_same_isolate(SameIsolate same) { same_isolate_ = std::move(same); }
  // The pause of the syscall batch running now (none between batches): a same-isolate nested
  // call regains the caller's budget from it.
  void set_batch_pause(PauseGuard* pause) { batch_pause_ = pause; }
  // The time the run's syscall batches took so far.
  std::chrono::nanoseconds syscall_time() const { return syscall_time_; }
  void add_syscall_time(std::chrono::nanoseconds t) { syscall_time_ += t; }
  // A finished nested call's log lines as one entry, within the run's 256 lines.
  void emit_sub_function_log_lines(
      const common::components::CanonicalizedComponentFunctionPath& path,
      events::log_lines::LogLines lines);

  // ---- The run.
  UdfPhase& phase() { return phase_; }
  const common::components::CanonicalizedComponentFunctionPath& path() const { return path_; }
  const std::string& arguments() const { return arguments_; }
  uint32_t reactor_depth() const { return reactor_depth_; }
  const std::array<uint8_t, 32>& rng_seed() const { return rng_seed_; }
  runtime::UnixTimestamp execution_timestamp() const { return unix_timestamp_; }
  // The request's budget while the run holds it (module loading and batches pause it).
  void set_timeout(Timeout* timeout) { timeout_ = timeout; }
  Timeout& timeout();

  std::deque<PendingSyscall>& pending_syscalls() { return pending_syscalls_; }
  // Takes the next batch from the front of the queue and the resolvers of its calls, in order.
  std::pair<AsyncSyscallBatch, std::vector<v8::Global<v8::Promise::Resolver>>> next_batch();
  // What the run holds on the host side (queued syscalls and their arguments, the trace).
  uint64_t heap_size() const;

  // Consumes the environment: the transaction and the outcome of `result` (a value or the
  // developer's error; an internal error is thrown). The log lines end with the warnings of the
  // limits the run came close to.
  std::pair<database::Transaction, udf::UdfOutcome> into_outcome(
      std::variant<value::PendingValue, errors::JsError> result,
      FunctionExecutionTime execution_time) &&;

 private:
  void append_log_line(events::log_lines::LogLine line);

  runtime::RuntimePtr rt_;
  common::components::CanonicalizedComponentFunctionPath path_;
  common::functions::UdfType udf_type_;
  UdfPhase phase_;
  common::identity::InertIdentity identity_;
  std::string arguments_;
  std::array<uint8_t, 32> rng_seed_{};
  runtime::UnixTimestamp unix_timestamp_;
  std::optional<semver::Version> udf_server_version_;
  uint32_t reactor_depth_ = 0;
  common::query::QueryJournal journal_;
  common::query::QueryJournal next_journal_;
  std::shared_ptr<ModuleCodeCache> code_cache_;
  DeploymentMetadata deployment_;
  std::shared_ptr<const keybroker::FunctionRunnerKeyBroker> key_broker_;
  // The services as received, handed on to nested calls.
  UdfEnvironmentData data_;
  std::shared_ptr<IsolateClient> nested_client_;
  std::string client_id_;
  std::optional<SameIsolate> same_isolate_;
  PauseGuard* batch_pause_ = nullptr;
  std::chrono::nanoseconds syscall_time_{0};
  std::optional<common::execution_context::ExecutionContext> context_;
  Timeout* timeout_ = nullptr;

  events::log_lines::LogLines log_lines_;
  std::vector<events::audit_log_lines::AuditLogLine> audit_log_lines_;
  uint64_t audit_log_heap_size_ = 0;
  QueryManager query_manager_;
  udf::SyscallTrace syscall_trace_;
  std::deque<PendingSyscall> pending_syscalls_;
  uint64_t pending_syscalls_heap_size_ = 0;
};

// The request that a query or mutation's caller submits to the pool: the inputs and services
// wrapped as the pool carries them.
UdfRequest make_udf_request(common::components::CanonicalizedComponentFunctionPath path,
                            common::functions::UdfType udf_type, UdfRunInputs inputs,
                            std::optional<SavedContextKey> context_reuse = std::nullopt);

// The environments the isolate workers run queries and mutations with. The outcome payload
// holds a `udf::UdfOutcome`, the transaction payload the run's `database::Transaction`.
std::shared_ptr<UdfEnvironments> make_udf_environments();

}  // namespace quorva::isolate
