#pragma once
// The isolate client: the handle through which every JavaScript request reaches an isolate pool.
//
// Creating a client sets the engine up (once per process) and starts the pool's scheduler task.
// Each operation packs its inputs into a `Request`, puts it into the pool's controlled-delay
// queue (nested calls: into the high-priority channel) and waits for the one-shot reply that the
// worker running it sends. The client never runs JavaScript, never picks a worker and never blocks
// a thread. Clones are cheap and share the pool; when the last clone (those carried inside
// requests included) goes, the queue ends and the scheduler and then the workers stop on their
// own.
//
// Refusals before a request runs are `RejectedBeforeExecution` errors (`rejected_before_execution_error`):
// a full queue at once ("ExecuteFullError"), an expired deadline, an overloaded client or pool, no
// concurrency permit in time, an isolate that is not clean. A request whose reply channel closes
// unanswered fails with the database layer's shutdown error. Deploy-time evaluations and module
// analyses are retried up to three attempts in all on rejected or overloaded errors; function runs
// never.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/runtime/codel_queue.h"
#include "common/runtime/runtime.h"
#include "isolate/channels.h"
#include "isolate/isolate_worker.h"
#include "isolate/request.h"
#include "isolate/scheduler.h"

namespace quorva::isolate {

// The analysed modules by path, or the first JavaScript error of the analysis.
using AnalyzeResult = std::variant<std::map<sync_types::CanonicalizedModulePath, Payload>, errors::JsError>;

class IsolateClient {
 public:
  // `per_client_share` (percent) bounds one client's part of the `worker_limit` workers; the
  // template worker is copied for every worker thread the scheduler starts.
  static IsolateClient create(runtime::RuntimePtr rt, size_t per_client_share, size_t worker_limit,
                              FunctionRunnerIsolateWorker worker_template);

  // A query or mutation. With `nested_calls_through_client`, the run carries a clone of this
  // client, and its nested calls go through the pool to other workers; otherwise they run in the
  // caller's isolate.
  runtime::Future<UdfRunOutcome> execute_udf(UdfRequest request, Payload environment_data,
                                             std::string client_id, bool nested_calls_through_client);
  runtime::Future<FunctionRunOutcome> execute_action(ActionRequest request, Payload environment_data,
                                                     std::string client_id);
  runtime::Future<FunctionRunOutcome> execute_http_action(HttpActionRequest request,
                                                          Payload environment_data,
                                                          std::string client_id);
  // One request per pushed module that is not a dependency module, at most ANALYZE_CONCURRENCY at
  // a time. Fails with "Can only analyze Isolate modules" (before any request) when a module is
  // bundled for Node.js; the first JavaScript error ends it as the (successful) answer, the first
  // system error as its error.
  runtime::Future<AnalyzeResult> analyze(std::shared_ptr<const Payload> udf_config,
                                         AnalyzeModules modules,
                                         EnvironmentVariables environment_variables,
                                         std::string client_id);
  runtime::Future<common::schemas::DatabaseSchema> evaluate_schema(EvaluateSchemaInputs inputs,
                                                                   std::string client_id);
  runtime::Future<common::auth::AuthConfig> evaluate_auth_config(EvaluateAuthConfigInputs inputs,
                                                                 std::string client_id);
  runtime::Future<EvaluatedDefinitions> evaluate_app_definitions(EvaluateAppDefinitionsInputs inputs,
                                                                 std::string client_id);
  runtime::Future<ComponentArguments> evaluate_component_initializer(
      EvaluateComponentInitializerInputs inputs, std::string client_id);

  // A nested query or mutation through the pool: the high-priority channel, which neither expires
  // nor fills ("scheduler shut down" once the scheduler has ended).
  runtime::Future<UdfRunOutcome> execute_nested_udf(std::string client_id, UdfRequest request,
                                                    Payload environment_data);

  size_t busy_workers() const { return s_->busy->load(); }
  size_t worker_limit() const { return s_->worker_limit; }
  const std::shared_ptr<WorkerHandles>& worker_handles() const { return s_->worker_handles; }
  bool scheduler_ended() const { return s_->pool->scheduler_ended.load(); }

 private:
  struct Shared {
    runtime::RuntimePtr rt;
    std::shared_ptr<WorkerHandles> worker_handles;
    std::mutex scheduler_mu;
    std::unique_ptr<runtime::SpawnHandle> scheduler;
    std::optional<runtime::CoDelQueueSender<Request>> queue;
    std::optional<Mpsc<Request>::Sender> high_priority;
    std::shared_ptr<std::atomic<size_t>> busy;
    size_t worker_limit = 0;
    std::shared_ptr<PoolState> pool;
    ~Shared();
  };
  explicit IsolateClient(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

  friend struct ClientOps;

  std::shared_ptr<Shared> s_;
};

}  // namespace quorva::isolate
