// Scheduled mutations through the scheduled-job executor on a SQLite database, against the same
// mutations called through `ApplicationFunctionRunner::retry_mutation` by P concurrent callers.
//
//   ours: N jobs of a trivial mutation (one small insert, a distinct key per job) scheduled while
//         the deployment is paused, all due; the deployment resumes and the executor
//         (SCHEDULED_JOB_EXECUTION_PARALLELISM = P, read once per process) runs them with real
//         executions: each one re-reads its job, looks the function up, runs it in an isolate and
//         commits it with its job set to success. Timed from the resume to the last completion;
//         the lag from due to start of each job is kept for its p50 and p99.
//   peer: the same N mutations called directly, P at a time.
// P is the process's parallelism knob, so each P runs in a process of its own (the script runs
// both). Last lines:
//   scheduled jobs P=<P> lag: p50 <ms>, p99 <ms>
//   scheduled jobs P=<P>: ours <jobs/s>, peer <mutations/s>, ratio <ours/peer> (jobs/s, higher is
//   better)
//
//   scheduled_jobs_compare [jobs]
// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/deployment.h"
#include "application/application_function_runner/application_function_runner.h"
#include "application/audit_log_client.h"
#include "application/scheduled_jobs/execution.h"
#include "application/scheduled_jobs/executor.h"
#include "common/runtime/sync.h"
#include "common/runtime/task_names.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/database.h"
#include "function_runner/in_process_function_runner.h"
#include "isolate/testing/script_environment.h"
#include "isolate/v8_init.h"
#include "keybroker/broker.h"
#include "model/backend_state/backend_state.h"
#include "model/config/udf_config.h"
#include "model/initialize.h"
#include "model/scheduled_jobs/scheduled_jobs.h"
#include "node_executor/node_actions.h"
#include "runtime/prod.h"
#include "sqlite/sqlite_persistence.h"
#include "storage/local.h"
#include "value/value_json.h"

namespace {

using namespace quorva;
using application::application_function_runner::ApplicationFunctionRunner;
using application::application_function_runner::MutationResult;
using application::application_function_runner::MutationRunReturn;
using common::functions::UdfType;
using Clock = std::chrono::steady_clock;

// The mutation as the server library's constructors shape it: one insert of its argument.
constexpr const char* kModule = R"(
export const add = { isMutation: true, invokeMutation: async (argsJson) => {
  const args = JSON.parse(argsJson)[0];
  await Quorva.asyncSyscall("1.0/insert", JSON.stringify({ table: "items", value: args }));
  return JSON.stringify(null); } };
)";

struct Setup {
  std::shared_ptr<runtime::ProdRuntime> rt;
  std::optional<database::Database> db;
  std::shared_ptr<function_runner::InProcessFunctionRunner> runner;
  std::optional<application::function_log::FunctionExecutionLog> log;
  std::shared_ptr<ApplicationFunctionRunner> app;
};

std::string args_of(const std::string& side, size_t i) {
  return fmt::format(R"({{"key":"{}-{}"}})", side, i);
}

runtime::Future<MutationResult> mutate(Setup& s, std::string args) {
  return s.app->retry_mutation(
      common::execution_context::RequestContext{common::execution_context::RequestId::new_id(*s.rt),
                                                {}},
      common::components::ExportPath::from_str("m.js:add"),
      sync_types::SerializedArgs::from_slice("[" + args + "]"),
      common::identity::Identity::system(), std::nullopt, bench::tester(), std::nullopt);
}

void set_up(Setup& s, const std::string& dir) {
  model::config::ModuleConfig m{sync_types::ModulePath::from_str("m.js"),
                                model::modules::ModuleSource(kModule), std::nullopt,
                                common::functions::ModuleEnvironment::Isolate};
  bench::Deployment d = bench::open_deployment(
      s.rt, dir, m, bench::public_functions({{"add", UdfType::Mutation}}),
      model::config::UdfConfig{
          semver::Version::parse("1.0.0"), {}, runtime::UnixTimestamp::from_secs(1600000000)});
  s.db = std::move(d.db);
  s.runner = std::move(d.runner);
  keybroker::KeyBroker broker("quorva-bench", keybroker::Secret({}));
  s.log.emplace(s.rt);
  s.app = ApplicationFunctionRunner::create(
      s.rt, *s.db, broker, s.runner, std::make_shared<node_executor::UnavailableNodeActions>(),
      nullptr, d.modules, nullptr, *s.log, std::make_shared<application::InMemoryAuditLogClient>(),
      {}, std::make_shared<application::cache::QueryCache>());
  s.runner->set_action_callbacks(s.app);
  // The table exists before either side inserts into it.
  if (!std::holds_alternative<MutationRunReturn>(s.rt->block_on("warm", mutate(s, args_of("warm", 0))))) {
    std::fprintf(stderr, "the first mutation failed\n");
    std::exit(1);
  }
}

void set_paused(Setup& s, bool paused) {
  database::Transaction tx = s.rt->block_on("begin", s.db->begin(common::identity::Identity::system()));
  auto state = s.rt->block_on("state", model::backend_state::BackendStateModel(tx).get_backend_state());
  model::backend_state::PersistedBackendState next = state->value();
  next.user = paused ? model::backend_state::UserStopState::Paused
                     : model::backend_state::UserStopState::None;
  s.rt->block_on("replace", database::bootstrap_model::SystemMetadataModel(
                                tx, value::TableNamespace::global())
                                .replace(state->id(), next.to_object()));
  (void)s.rt->block_on("commit", s.db->commit_with_write_source(std::move(tx), "bench"));
}

// Schedules `n` jobs due now, a few hundred per transaction.
void schedule_all(Setup& s, size_t n) {
  const common::components::CanonicalizedComponentFunctionPath path{
      common::components::ComponentPath::root(), sync_types::CanonicalizedUdfPath::from_str("m.js:add")};
  for (size_t from = 0; from < n; from += 500) {
    database::Transaction tx =
        s.rt->block_on("begin", s.db->begin(common::identity::Identity::system()));
    model::scheduled_jobs::SchedulerModel model(tx, value::TableNamespace::global());
    for (size_t i = from; i < std::min(n, from + 500); ++i) {
      value::QuorvaValue args = value::json_deserialize(args_of("job", i));
      (void)s.rt->block_on("schedule", model.schedule(path, *value::QuorvaValue::array({args}).as_array(),
                                                      s.rt->unix_timestamp(), std::nullopt));
    }
    (void)s.rt->block_on("commit", s.db->commit_with_write_source(std::move(tx), "bench"));
  }
}

struct Run {
  double per_second = 0;
  std::vector<double> lags_ms;
};

Run run_ours(Setup& s, size_t n) {
  set_paused(s, true);
  schedule_all(s, n);
  auto context = std::make_shared<application::scheduled_jobs::ScheduledJobContext>(
      s.rt, *s.db, s.app, *s.log);
  std::mutex mu;
  std::vector<double> lags;
  std::atomic<size_t> done{0};
  auto all_done = runtime::AsyncEvent::make();
  std::atomic<int64_t> resumed_ns{0};
  auto executor = std::make_shared<application::scheduled_jobs::ScheduledJobExecutor>(
      s.rt, "quorva-bench", *s.db,
      [&, context](model::scheduled_jobs::ScheduledJobMetadata job,
                   value::ResolvedDocumentId id) -> runtime::Future<void> {
        const int64_t started = sync_types::Timestamp::from_system_time(s.rt->system_time()).nanos();
        const int64_t due = std::max<int64_t>(job.next_ts->nanos(), resumed_ns.load());
        {
          std::lock_guard lock(mu);
          lags.push_back(static_cast<double>(started - due) / 1e6);
        }
        return [](std::shared_ptr<application::scheduled_jobs::ScheduledJobContext> c,
                  model::scheduled_jobs::ScheduledJobMetadata j, value::ResolvedDocumentId i,
                  std::atomic<size_t>* count, size_t total,
                  std::shared_ptr<runtime::AsyncEvent> event) -> runtime::Future<void> {
          co_await c->execute_job(std::move(j), i);
          if (count->fetch_add(1) + 1 == total) event->set();
        }(context, std::move(job), id, &done, n, all_done);
      },
      nullptr);
  std::unique_ptr<runtime::SpawnHandle> handle =
      s.rt->spawn(runtime::task_names::kScheduledJobExecutor,
                  [executor]() -> runtime::Future<void> { co_await executor->run(); });
  resumed_ns = static_cast<int64_t>(
      sync_types::Timestamp::from_system_time(s.rt->system_time()).nanos());
  const Clock::time_point start = Clock::now();
  set_paused(s, false);
  s.rt->block_on("wait", [](std::shared_ptr<runtime::AsyncEvent> e) -> runtime::Future<void> {
    co_await e->wait();
  }(all_done));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The executor's task ends only by its abort.
  handle->shutdown();
  handle.reset();
  std::lock_guard lock(mu);
  return Run{static_cast<double>(n) / seconds, lags};
}

runtime::Future<void> caller(Setup* s, std::atomic<size_t>* next, size_t n,
                             std::atomic<size_t>* failed) {
  for (;;) {
    const size_t i = next->fetch_add(1);
    if (i >= n) co_return;
    try {
      MutationResult r = co_await mutate(*s, args_of("direct", i));
      if (!std::holds_alternative<MutationRunReturn>(r)) throw errors::Error("the mutation threw");
    } catch (const errors::Error& e) {
      if (failed->fetch_add(1) == 0) std::printf("  first failure: %s\n", e.chain().c_str());
    }
  }
}

double run_peer(Setup& s, size_t n, size_t callers) {
  std::atomic<size_t> next{0}, failed{0};
  const Clock::time_point start = Clock::now();
  std::vector<std::unique_ptr<runtime::SpawnHandle>> tasks;
  for (size_t c = 0; c < callers; ++c) {
    tasks.push_back(s.rt->spawn("bench_caller", caller(&s, &next, n, &failed)));
  }
  for (auto& t : tasks) s.rt->block_on("join", t->join());
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed.load() > 0) {
    std::fprintf(stderr, "%zu direct mutations failed\n", failed.load());
    std::exit(1);
  }
  return static_cast<double>(n) / seconds;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t at = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[at];
}

}  // namespace

int main(int argc, char** argv) {
  const size_t jobs = argc > 1 ? static_cast<size_t>(std::atol(argv[1])) : 10000;
  (void)isolate::testing::kUtcBeforeThreads;
  isolate::initialize_v8();
  auto rt = runtime::ProdRuntime::make(runtime::init_executor());
  const size_t p = application::scheduled_jobs::execution_parallelism();
  const std::string dir = std::filesystem::temp_directory_path() /
                          ("quorva-bench-scheduled-jobs-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir + "/modules");
  {
    Setup s{rt, std::nullopt, nullptr, std::nullopt, nullptr};
    set_up(s, dir);
    const double peer = run_peer(s, jobs, p);
    const Run ours = run_ours(s, jobs);
    if (ours.lags_ms.size() != jobs) {
      std::fprintf(stderr, "%zu starts for %zu jobs\n", ours.lags_ms.size(), jobs);
      return 1;
    }
    std::printf("scheduled jobs P=%zu lag: p50 %.1f ms, p99 %.1f ms (due to start, %zu jobs)\n", p,
                percentile(ours.lags_ms, 0.50), percentile(ours.lags_ms, 0.99), jobs);
    std::printf("scheduled jobs P=%zu: ours %.0f, peer %.0f, ratio %.6f (jobs/s, higher is better)\n",
                p, ours.per_second, peer, ours.per_second / peer);
    auto handles = s.runner->core()->isolate_client().worker_handles();
    s.app.reset();
    s.runner.reset();
    rt->block_on("join_workers", handles->join_all());
    rt->block_on("shutdown", s.db->shutdown());
  }
  std::filesystem::remove_all(dir);
  return 0;
}
