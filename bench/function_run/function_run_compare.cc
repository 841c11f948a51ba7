// A trivial query (it returns its argument) and a trivial mutation (it inserts one small document;
// nothing is committed: committing is dispatch's) run through
// `InProcessFunctionRunner::run_function` on a SQLite database, against the V8 call floor: the same
// function called directly from C++ in one isolate with JSON text in and out. Every run pays the
// pool's queue hand-off, beginning the transaction, the context and scope set-up and the retention
// check; the floor pays none.
//
//   function_run_compare [seconds per run] [reuse] [topic part]
// ("reuse" lets runs reuse the context an earlier run of the module saved, as an analysed module
// that allows it does; any other second argument does not. With a third argument only the topics
// containing it run, for profiling one of them. QUORVA_BENCH_METRICS=<file> writes the metrics
// registry there at the end, in Prometheus text: the queue, context creation, service and begin
// figures of the runs.)
// Before its rounds, each topic prints the median time of each stage of a call ("... stage
// <name>: median <us> us"), from a run of its own with the stages timed.
// Topics "function run query 1 caller" / "... 32 callers" and the same for the mutation; 1 caller
// against one V8 thread, 32 callers against 32 V8 threads. Each side runs for the same time; the
// best of the rounds counts. Last lines:
//   function run query 1 caller: ours <runs/s>, peer <calls/s>, ratio <ours/peer> (calls/s, higher
//   is better)
#include <algorithm>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "../support/deployment.h"
#include "common/functions/function_caller.h"
#include "database/database.h"
#include "function_runner/in_process_function_runner.h"
#include "isolate/call_stages.h"
#include "isolate/testing/script_environment.h"
#include "isolate/udf_runtime.h"
#include "isolate/v8_init.h"
#include "keybroker/broker.h"
#include "metrics/reporting.h"
#include "model/initialize.h"
#include "model/modules/module_model.h"
#include "model/source_packages/archive.h"
#include "model/source_packages/source_packages.h"
#include "runtime/prod.h"
#include "sqlite/sqlite_persistence.h"
#include "storage/local.h"

namespace {

using namespace quorva;
using common::functions::UdfType;
using Clock = std::chrono::steady_clock;
constexpr int kRounds = 3;

// The functions as the server library's constructors shape them.
constexpr const char* kModule = R"(
export const echo = { isQuery: true, invokeQuery: async (argsJson) => {
  const args = JSON.parse(argsJson)[0]; return JSON.stringify(args); } };
export const add = { isMutation: true, invokeMutation: async (argsJson) => {
  const args = JSON.parse(argsJson)[0];
  await Quorva.asyncSyscall("1.0/insert", JSON.stringify({ table: "items", value: args }));
  return JSON.stringify(null); } };
)";
constexpr const char* kFloor =
    "(function (argsJson) { const args = JSON.parse(argsJson)[0]; return JSON.stringify(args); })";
constexpr const char* kArgs = R"([{"name":"app","n":1}])";

// The floor: `threads` threads, each with its own isolate, calling the compiled function with the
// argument text and reading the result text back.
double run_peer(int threads, double seconds) {
  std::atomic<uint64_t> calls{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      std::unique_ptr<v8::ArrayBuffer::Allocator> allocator(
          v8::ArrayBuffer::Allocator::NewDefaultAllocator());
      v8::Isolate::CreateParams params;
      params.array_buffer_allocator = allocator.get();
      // Made as the pool makes its isolates: from the runtime's startup snapshot.
      v8::Isolate* iso = isolate::udf_runtime::create_isolate_with_udf_runtime(params, 64u << 20);
      uint64_t n = 0;
      {
        v8::Isolate::Scope isolate_scope(iso);
        v8::HandleScope scope(iso);
        v8::Local<v8::Context> context = v8::Context::New(iso);
        v8::Context::Scope context_scope(context);
        auto text = v8::String::NewFromUtf8(iso, kFloor).ToLocalChecked();
        v8::Local<v8::Function> fn = v8::Script::Compile(context, text)
                                         .ToLocalChecked()
                                         ->Run(context)
                                         .ToLocalChecked()
                                         .As<v8::Function>();
        const std::string args = kArgs;
        while (!stop.load(std::memory_order_relaxed)) {
          for (int i = 0; i < 64; ++i) {
            v8::HandleScope call_scope(iso);
            v8::Local<v8::Value> argv[] = {v8::String::NewFromUtf8(iso, args.data(),
                                                                   v8::NewStringType::kNormal,
                                                                   static_cast<int>(args.size()))
                                               .ToLocalChecked()};
            v8::Local<v8::Value> r;
            if (!fn->Call(context, v8::Undefined(iso), 1, argv).ToLocal(&r)) std::abort();
            v8::String::Utf8Value out(iso, r);
            if (out.length() == 0) std::abort();
          }
          n += 64;
        }
      }
      iso->Dispose();
      calls += n;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& w : workers) w.join();
  return static_cast<double>(calls.load()) / seconds;
}

struct Setup {
  std::shared_ptr<runtime::ProdRuntime> rt;
  std::optional<database::Database> db;
  std::shared_ptr<function_runner::InProcessFunctionRunner> runner;
  std::shared_ptr<udf::ActionCallbacks> callbacks;
};

bool g_reuse_context = false;

function_runner::FunctionMetadata call(std::string_view path) {
  udf::ValidatedPathAndArgs checked{
      common::components::ResolvedComponentFunctionPath{
          common::components::ComponentId::root(), sync_types::CanonicalizedUdfPath::from_str(path),
          common::components::ComponentPath::root()},
      sync_types::SerializedArgs::from_slice(kArgs), std::nullopt, g_reuse_context,
      udf::VisibilityInfo{common::components::ComponentId::root(), false, std::nullopt}};
  return function_runner::FunctionMetadata{std::move(checked), {}};
}

function_runner::RunFunctionArgs run_args(runtime::Runtime& rt, UdfType kind,
                                          common::types::RepeatableTimestamp ts) {
  function_runner::RunFunctionArgs a(
      kind, common::identity::Identity::system(), ts,
      common::execution_context::ExecutionContext::new_context(
          rt, common::execution_context::RequestId::new_id(rt), {},
          common::functions::FunctionCaller(
              common::functions::FunctionCaller::Tester{common::version::ClientVersion{
                  common::version::ClientType(common::version::ClientType::Kind::Npm),
                  common::version::ClientVersionIdent::Unrecognized{"1.0"}}})));
  a.function_metadata = call(kind == UdfType::Query ? "m.js:echo" : "m.js:add");
  return a;
}

// As dispatch makes a run: the in-memory indexes' last-modified map at the begin timestamp.
function_runner::RunFunctionArgs run_args(runtime::Runtime& rt, const database::Database& db,
                                          UdfType kind, common::types::RepeatableTimestamp ts) {
  function_runner::RunFunctionArgs a = run_args(rt, kind, ts);
  a.index_timestamps = db.snapshot(ts).in_memory_indexes_last_modified();
  return a;
}

runtime::Future<void> caller(Setup* s, UdfType kind, std::atomic<bool>* stop,
                             std::atomic<uint64_t>* done, std::atomic<uint64_t>* failed) {
  while (!stop->load(std::memory_order_relaxed)) {
    try {
      function_runner::FunctionRunResult r = co_await s->runner->run_function(
          run_args(*s->rt, *s->db, kind, s->db->now_ts_for_reads()));
      if (r.outcome.udf_outcome()->is_error()) throw errors::Error("the function failed");
      done->fetch_add(1, std::memory_order_relaxed);
    } catch (const errors::Error& e) {
      if (failed->fetch_add(1, std::memory_order_relaxed) == 0)
        std::printf("  first failure: %s\n", e.chain().c_str());
    }
  }
}

double run_ours(Setup& s, UdfType kind, int callers, double seconds) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> done{0}, failed{0};
  std::vector<std::unique_ptr<runtime::SpawnHandle>> tasks;
  for (int c = 0; c < callers; ++c)
    tasks.push_back(s.rt->spawn("bench_caller", caller(&s, kind, &stop, &done, &failed)));
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : tasks) s.rt->block_on("join", t->join());
  if (failed.load() != 0)
    std::printf("  (%llu runs failed)\n", static_cast<unsigned long long>(failed.load()));
  return static_cast<double>(done.load()) / seconds;
}

// Callbacks no query or mutation calls.
class NoActionCallbacks final : public udf::ActionCallbacks {
  using Identity = common::identity::Identity;
  [[noreturn]] static void no() { throw errors::Error("not used"); }

 public:
  runtime::Future<udf::FunctionResult> execute_query(
      Identity, common::components::PublicFunctionPath, sync_types::SerializedArgs,
      common::execution_context::ExecutionContext) override {
    no();
  }
  runtime::Future<udf::FunctionResult> execute_mutation(
      Identity, common::components::PublicFunctionPath, sync_types::SerializedArgs,
      common::execution_context::ExecutionContext) override {
    no();
  }
  runtime::Future<udf::FunctionResult> execute_action(
      Identity, common::components::PublicFunctionPath, sync_types::SerializedArgs,
      common::execution_context::ExecutionContext) override {
    no();
  }
  runtime::Future<std::optional<std::string>> storage_get_url(
      Identity, common::components::ComponentId,
      model::file_storage::types::FileStorageId) override {
    no();
  }
  runtime::Future<void> storage_delete(Identity, common::components::ComponentId,
                                       model::file_storage::types::FileStorageId) override {
    no();
  }
  runtime::Future<std::optional<udf::ComponentFileEntry>> storage_get_file_entry(
      Identity, common::components::ComponentId,
      model::file_storage::types::FileStorageId) override {
    no();
  }
  runtime::Future<value::DeveloperDocumentId> storage_store_file_entry(
      Identity, common::components::ComponentId,
      model::file_storage::types::FileStorageEntry) override {
    no();
  }
  runtime::Future<value::DeveloperDocumentId> schedule_job(
      Identity, common::components::ComponentId,
      common::components::CanonicalizedComponentFunctionPath, sync_types::SerializedArgs,
      runtime::UnixTimestamp, common::execution_context::ExecutionContext) override {
    no();
  }
  runtime::Future<void> cancel_job(Identity, value::DeveloperDocumentId) override { no(); }
  runtime::Future<udf::VectorSearchResponse> vector_search(Identity, json::Value) override { no(); }
  runtime::Future<common::components::CanonicalizedComponentFunctionPath> lookup_function_handle(
      Identity, common::components::FunctionHandle) override {
    no();
  }
  runtime::Future<common::components::FunctionHandle> create_function_handle(
      Identity, common::components::CanonicalizedComponentFunctionPath) override {
    no();
  }
};

// A database on a SQLite file with `m.js` pushed and the table "items" created.
void set_up(Setup& s, const std::string& dir) {
  model::config::ModuleConfig m{sync_types::ModulePath::from_str("m.js"),
                                model::modules::ModuleSource(kModule), std::nullopt,
                                common::functions::ModuleEnvironment::Isolate};
  bench::Deployment d = bench::open_deployment(
      s.rt, dir, m, bench::public_functions({{"echo", UdfType::Query}, {"add", UdfType::Mutation}}),
      std::nullopt);
  s.db = std::move(d.db);
  s.runner = std::move(d.runner);
  s.callbacks = std::make_shared<NoActionCallbacks>();
  s.runner->set_action_callbacks(s.callbacks);
  // The table exists before the measured mutations insert into it.
  database::Transaction create =
      s.rt->block_on("begin", s.db->begin(common::identity::Identity::system()));
  function_runner::FunctionRunResult r = s.rt->block_on(
      "run",
      s.runner->run_function(run_args(*s.rt, *s.db, UdfType::Mutation, create.begin_timestamp())));
  std::move(*r.transaction).apply_to(create);
  (void)s.rt->block_on("commit", s.db->commit_with_write_source(std::move(create), "bench"));
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

// One more run of ours with the call stages recorded: one line per stage with its median.
void print_stages(const char* topic, Setup& s, UdfType kind, int callers, double seconds) {
  using isolate::call_stages::Stage;
  for (int i = 0; i < static_cast<int>(Stage::kCount); ++i) (void)isolate::call_stages::take_micros(Stage(i));
  isolate::call_stages::set_enabled(true);
  double rate = run_ours(s, kind, callers, seconds);
  isolate::call_stages::set_enabled(false);
  std::printf("%s stages (a run of %.0f runs/s with the stages timed):\n", topic, rate);
  for (int i = 0; i < static_cast<int>(Stage::kCount); ++i) {
    std::vector<double> samples = isolate::call_stages::take_micros(Stage(i));
    if (samples.empty()) continue;
    std::printf("%s stage %s: median %.1f us (%zu samples)\n", topic,
                std::string(isolate::call_stages::name(Stage(i))).c_str(), median(samples), samples.size());
  }
}

void compare(const char* topic, Setup& s, UdfType kind, int callers, double seconds) {
  run_ours(s, kind, callers, 0.5);  // warm-up: workers, isolates and contexts exist
  print_stages(topic, s, kind, callers, std::min(seconds, 1.0));
  double best_ours = 0, best_peer = 0;
  for (int round = 0; round < kRounds; ++round) {
    double ours = run_ours(s, kind, callers, seconds);
    double peer = run_peer(callers, seconds);
    std::printf("%s round %d: ours %.0f runs/s (%.1f us each per caller), peer %.0f calls/s\n",
                topic, round + 1, ours, 1e6 * callers / std::max(ours, 1.0), peer);
    best_ours = std::max(best_ours, ours);
    best_peer = std::max(best_peer, peer);
  }
  std::printf("%s: ours %.0f, peer %.0f, ratio %.6f (calls/s, higher is better)\n", topic,
              best_ours, best_peer, best_ours / best_peer);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  g_reuse_context = argc > 2 && std::string(argv[2]) == "reuse";
  const std::string only = argc > 3 ? argv[3] : "";
  (void)isolate::testing::kUtcBeforeThreads;
  isolate::initialize_v8();
  auto rt = runtime::ProdRuntime::make(runtime::init_executor());
  std::string dir =
      std::filesystem::temp_directory_path() / ("quorva-bench-run-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir + "/modules");
  {
    Setup s{rt, std::nullopt, nullptr, nullptr};
    set_up(s, dir);
    for (auto [topic, kind, callers] :
         {std::tuple{"function run query 1 caller", UdfType::Query, 1},
          std::tuple{"function run query 32 callers", UdfType::Query, 32},
          std::tuple{"function run mutation 1 caller", UdfType::Mutation, 1},
          std::tuple{"function run mutation 32 callers", UdfType::Mutation, 32}}) {
      if (std::string_view(topic).find(only) == std::string_view::npos) continue;
      compare(topic, s, kind, callers, seconds);
    }
    auto handles = s.runner->core()->isolate_client().worker_handles();
    s.runner.reset();
    rt->block_on("join_workers", handles->join_all());
    rt->block_on("shutdown", s.db->shutdown());
  }
  std::filesystem::remove_all(dir);
  if (const char* out = std::getenv("QUORVA_BENCH_METRICS")) {
    if (FILE* f = std::fopen(out, "w")) {
      std::fputs(metrics::QUORVA_METRICS_REGISTRY->gather_text().c_str(), f);
      std::fclose(f);
    }
  }
  return 0;
}
