// Small mutations through `ApplicationFunctionRunner::retry_mutation` on a SQLite database, with
// and without usage accounting.
//
//   tracked: the function log counts every call through a `UsageCounter` whose events go to a
//            `UsageLimitRecorder` (the usage meter, then the no-op event logger), while the usage
//            limit worker evaluates eight enabled limits (one per metric, far above what the run
//            uses) over the same meter: what a server does for every call.
//   plain:   the same database, app and runner, with a function log that has no usage counter.
// Each call is the counters app's `create`: one insert of a small document. Runs alternate, three
// rounds each; prints the best of each and
//   usage tracking <n> caller(s): tracked <mutations/s>, plain <mutations/s>, ratio <tracked/plain>
//
//   usage_tracking_compare [seconds per run]
// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/deployment.h"
#include "application/application_function_runner/application_function_runner.h"
#include "application/audit_log_client.h"
#include "database/database.h"
#include "events/log_sender.h"
#include "function_runner/in_process_function_runner.h"
#include "isolate/testing/script_environment.h"
#include "isolate/v8_init.h"
#include "keybroker/broker.h"
#include "model/config/udf_config.h"
#include "model/usage_limits/usage_limits.h"
#include "node_executor/node_actions.h"
#include "runtime/prod.h"
#include "usage_limits/meter.h"
#include "usage_limits/notifier.h"
#include "usage_limits/recorder.h"
#include "usage_limits/worker.h"
#include "usage_tracking/usage_counter.h"

namespace {

using namespace quorva;
using application::application_function_runner::ApplicationFunctionRunner;
using application::application_function_runner::MutationResult;
using application::application_function_runner::MutationRunError;
using application::application_function_runner::MutationRunReturn;
using common::functions::UdfType;
constexpr int kRounds = 3;

struct Setup {
  std::shared_ptr<runtime::ProdRuntime> rt;
  std::optional<database::Database> db;
  std::shared_ptr<function_runner::InProcessFunctionRunner> runner;
  storage::StoragePtr modules;
  std::optional<application::function_log::FunctionExecutionLog> plain_log;
  std::optional<application::function_log::FunctionExecutionLog> tracked_log;
  std::shared_ptr<ApplicationFunctionRunner> plain;
  std::shared_ptr<ApplicationFunctionRunner> tracked;
  std::shared_ptr<usage_limits::UsageMeter> meter;
  std::unique_ptr<runtime::SpawnHandle> limit_worker;
};

std::shared_ptr<ApplicationFunctionRunner> make_runner(Setup& s,
                                                       application::function_log::FunctionExecutionLog& log) {
  keybroker::KeyBroker broker("quorva-bench", keybroker::Secret({}));
  return ApplicationFunctionRunner::create(
      s.rt, *s.db, broker, s.runner, std::make_shared<node_executor::UnavailableNodeActions>(),
      nullptr, s.modules, nullptr, log, std::make_shared<application::InMemoryAuditLogClient>(),
      {}, std::make_shared<application::cache::QueryCache>());
}

// Eight enabled disable limits, one per metric, each far above anything a run uses.
void create_limits(Setup& s) {
  using namespace model::usage_limits;
  database::Transaction tx = s.rt->block_on("limits", s.db->begin_system());
  for (UsageLimitMetric metric :
       {UsageLimitMetric::FunctionCalls, UsageLimitMetric::DatabaseIoGb,
        UsageLimitMetric::DataEgressGb, UsageLimitMetric::SearchQueryGb,
        UsageLimitMetric::QueryMutationComputeGbHours, UsageLimitMetric::ActionComputeQuorvaGbHours,
        UsageLimitMetric::ActionComputeNodeJsGbHours, UsageLimitMetric::ActionComputeCpuGbHours}) {
    (void)s.rt->block_on("limit", UsageLimitsModel(tx).create(UsageLimitConfig{
                                      metric, UsageLimitWindow::Month, UsageLimitType::Disable,
                                      uint64_t{1} << 50, true}));
  }
  (void)s.rt->block_on("commit", s.db->commit_with_write_source(std::move(tx), "bench_limits"));
}

void set_up(Setup& s, const std::string& dir) {
  model::config::ModuleConfig m{sync_types::ModulePath::from_str("counters.js"),
                                model::modules::ModuleSource(
                                    bench::read_bundle(QUORVA_DISPATCH_APP_BUNDLE, "counters.js")),
                                bench::read_bundle(QUORVA_DISPATCH_APP_BUNDLE, "counters.js.map"),
                                common::functions::ModuleEnvironment::Isolate};
  bench::Deployment d = bench::open_deployment(
      s.rt, dir, m, bench::public_functions({{"create", UdfType::Mutation}}),
      model::config::UdfConfig{
          semver::Version::parse("1.0.0"), {}, runtime::UnixTimestamp::from_secs(1600000000)});
  s.db = std::move(d.db);
  s.runner = std::move(d.runner);
  s.modules = d.modules;
  create_limits(s);

  s.meter = std::make_shared<usage_limits::UsageMeter>(s.rt->system_time());
  auto recorder = std::make_shared<usage_limits::UsageLimitRecorder>(
      s.rt, s.meter, std::make_shared<events::usage::NoOpUsageEventLogger>());
  auto counter = std::make_shared<usage_tracking::UsageCounter>(recorder, s.rt);
  auto sender = std::make_shared<events::NullLogSender>();
  s.limit_worker = usage_limits::UsageLimitWorker::start(
      s.rt, *s.db, sender, std::make_shared<usage_limits::NoopUsageLimitNotifier>(), s.meter);

  s.plain_log.emplace(s.rt);
  s.tracked_log.emplace(s.rt, counter, sender);
  s.plain = make_runner(s, *s.plain_log);
  s.tracked = make_runner(s, *s.tracked_log);
  s.runner->set_action_callbacks(s.plain);
}

// Not a coroutine: g++ 12 destroys braced temporaries of a `co_await` expression twice, so the
// call's arguments are built here.
runtime::Future<MutationResult> create(Setup& s, ApplicationFunctionRunner& app) {
  return app.retry_mutation(
      common::execution_context::RequestContext{
          common::execution_context::RequestId::new_id(*s.rt), {}},
      common::components::ExportPath::from_str("counters.js:create"),
      sync_types::SerializedArgs::from_slice("[{}]"), common::identity::Identity::system(),
      std::nullopt, bench::tester(), std::nullopt);
}

runtime::Future<void> caller(Setup* s, ApplicationFunctionRunner* app, std::atomic<bool>* stop,
                             std::atomic<uint64_t>* commits) {
  while (!stop->load(std::memory_order_relaxed)) {
    MutationResult r = co_await create(*s, *app);
    if (const auto* e = std::get_if<MutationRunError>(&r)) {
      std::fprintf(stderr, "the mutation failed: %s\n", e->error.to_string().c_str());
      std::exit(1);
    }
    commits->fetch_add(1, std::memory_order_relaxed);
  }
}

double run(Setup& s, ApplicationFunctionRunner& app, int callers, double seconds) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> commits{0};
  std::vector<std::unique_ptr<runtime::SpawnHandle>> tasks;
  for (int c = 0; c < callers; ++c) {
    tasks.push_back(s.rt->spawn("bench_caller", caller(&s, &app, &stop, &commits)));
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : tasks) s.rt->block_on("join", t->join());
  return static_cast<double>(commits.load()) / seconds;
}

void compare(Setup& s, int callers, double seconds) {
  (void)run(s, *s.tracked, callers, 0.5);  // warm-up: workers, isolates and contexts exist
  (void)run(s, *s.plain, callers, 0.5);
  double best_tracked = 0, best_plain = 0;
  for (int round = 0; round < kRounds; ++round) {
    const double tracked = run(s, *s.tracked, callers, seconds);
    const double plain = run(s, *s.plain, callers, seconds);
    std::printf("usage tracking %d caller%s round %d: tracked %.0f, plain %.0f mutations/s\n",
                callers, callers == 1 ? "" : "s", round + 1, tracked, plain);
    best_tracked = std::max(best_tracked, tracked);
    best_plain = std::max(best_plain, plain);
  }
  std::printf("usage tracking %d caller%s: tracked %.0f, plain %.0f, ratio %.6f (mutations/s, "
              "higher is better)\n",
              callers, callers == 1 ? "" : "s", best_tracked, best_plain,
              best_tracked / best_plain);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  (void)isolate::testing::kUtcBeforeThreads;
  isolate::initialize_v8();
  auto rt = runtime::ProdRuntime::make(runtime::init_executor());
  const std::string dir = std::filesystem::temp_directory_path() /
                          ("quorva-bench-usage-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir + "/modules");
  {
    Setup s;
    s.rt = rt;
    set_up(s, dir);
    compare(s, 1, seconds);
    compare(s, 32, seconds);
    s.limit_worker->shutdown();
    auto handles = s.runner->core()->isolate_client().worker_handles();
    s.plain.reset();
    s.tracked.reset();
    s.runner.reset();
    rt->block_on("join_workers", handles->join_all());
    rt->block_on("shutdown", s.db->shutdown());
  }
  std::filesystem::remove_all(dir);
  return 0;
}
