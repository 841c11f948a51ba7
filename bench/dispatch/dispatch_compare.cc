// Client mutations through `ApplicationFunctionRunner::retry_mutation` on a SQLite database,
// against raw sqlite3 doing the same read-modify-write.
//
//   ours: 64 concurrent callers run the counters app's `increment` (get the counter document, patch
//         its value + 1; the app bundled with the server library) through the retry loop: every
//         run crosses to an isolate thread and back, and every commit goes through the committer.
//   peer: 64 threads, each with its own connection to a SQLite file with the store's settings
//         (default journal and synchronous modes, the store's busy timeout), each update one
//         transaction: BEGIN IMMEDIATE, SELECT the value, UPDATE it + 1, COMMIT.
// Both on distinct keys (one counter per caller) and on one hot key. Prints, per configuration,
// retries per commit and the share of calls that failed after their retries, then
//   dispatch distinct keys: ours <mutations/s>, peer <updates/s>, ratio <ours/peer> (...)
//   dispatch hot key: ...
//
//   dispatch_compare [seconds per run]
#include <sqlite3.h>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <algorithm>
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
#include "application/application_function_runner/metrics.h"
#include "application/audit_log_client.h"
#include "database/database.h"
#include "function_runner/in_process_function_runner.h"
#include "isolate/testing/script_environment.h"
#include "isolate/v8_init.h"
#include "keybroker/broker.h"
#include "model/config/udf_config.h"
#include "model/initialize.h"
#include "model/modules/module_model.h"
#include "model/source_packages/archive.h"
#include "model/source_packages/source_packages.h"
#include "node_executor/node_actions.h"
#include "runtime/prod.h"
#include "sqlite/schema.h"
#include "sqlite/sqlite_persistence.h"
#include "storage/local.h"
#include "value/value_json.h"

namespace {

using namespace quorva;
using application::application_function_runner::ApplicationFunctionRunner;
using application::application_function_runner::MutationResult;
using application::application_function_runner::MutationRunReturn;
using common::functions::UdfType;
constexpr int kCallers = 64;
constexpr int kRounds = 3;

struct Figures {
  double per_second = 0;
  uint64_t commits = 0;
  uint64_t failed = 0;
  double retries = 0;
};

// ---- ours ------------------------------------------------------------------------------------

struct Ours {
  std::shared_ptr<runtime::ProdRuntime> rt;
  std::optional<database::Database> db;
  std::shared_ptr<function_runner::InProcessFunctionRunner> runner;
  std::optional<application::function_log::FunctionExecutionLog> log;
  std::shared_ptr<ApplicationFunctionRunner> app;
};

runtime::Future<MutationResult> mutate(Ours& s, std::string_view name, std::string args) {
  return s.app->retry_mutation(
      common::execution_context::RequestContext{common::execution_context::RequestId::new_id(*s.rt),
                                                {}},
      common::components::ExportPath::from_str(fmt::format("counters.js:{}", name)),
      sync_types::SerializedArgs::from_slice("[" + args + "]"),
      common::identity::Identity::system(), std::nullopt, bench::tester(), std::nullopt);
}

// A database on a SQLite file with the counters app pushed, and the runner over it.
void set_up(Ours& s, const std::string& dir) {
  model::config::ModuleConfig m{sync_types::ModulePath::from_str("counters.js"),
                                model::modules::ModuleSource(
                                    bench::read_bundle(QUORVA_DISPATCH_APP_BUNDLE, "counters.js")),
                                bench::read_bundle(QUORVA_DISPATCH_APP_BUNDLE, "counters.js.map"),
                                common::functions::ModuleEnvironment::Isolate};
  bench::Deployment d = bench::open_deployment(
      s.rt, dir, m,
      bench::public_functions({{"create", UdfType::Mutation}, {"increment", UdfType::Mutation}}),
      model::config::UdfConfig{
          semver::Version::parse("1.0.0"), {}, runtime::UnixTimestamp::from_secs(1600000000)});
  s.db = std::move(d.db);
  s.runner = std::move(d.runner);
  storage::StoragePtr modules = d.modules;
  keybroker::KeyBroker broker("quorva-bench", keybroker::Secret({}));
  s.log.emplace(s.rt);
  s.app = ApplicationFunctionRunner::create(
      s.rt, *s.db, broker, s.runner, std::make_shared<node_executor::UnavailableNodeActions>(),
      nullptr, modules, nullptr, *s.log, std::make_shared<application::InMemoryAuditLogClient>(),
      {}, std::make_shared<application::cache::QueryCache>());
  s.runner->set_action_callbacks(s.app);
}

std::string create_counter(Ours& s) {
  MutationResult r = s.rt->block_on("create", mutate(s, "create", "{}"));
  const auto* ret = std::get_if<MutationRunReturn>(&r);
  if (ret == nullptr) {
    std::fprintf(stderr, "creating a counter failed\n");
    std::exit(1);
  }
  return value::to_internal_json(ret->value.unpack()).as_string();
}

runtime::Future<void> caller(Ours* s, std::string args, std::atomic<bool>* stop,
                             std::atomic<uint64_t>* commits, std::atomic<uint64_t>* failed) {
  while (!stop->load(std::memory_order_relaxed)) {
    try {
      MutationResult r = co_await mutate(*s, "increment", args);
      if (!std::holds_alternative<MutationRunReturn>(r)) throw errors::Error("the mutation threw");
      commits->fetch_add(1, std::memory_order_relaxed);
    } catch (const errors::Error& e) {
      if (failed->fetch_add(1, std::memory_order_relaxed) == 0 && !errors::is_occ(e))
        std::printf("  first failure: %s\n", e.chain().c_str());
    }
  }
}

Figures run_ours(Ours& s, const std::vector<std::string>& counters, double seconds) {
  auto& retries_metric = *application::application_function_runner::metrics::OCC_RETRIES_TOTAL;
  const double retries_before = retries_metric.value().sum();
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> commits{0}, failed{0};
  std::vector<std::unique_ptr<runtime::SpawnHandle>> tasks;
  for (int c = 0; c < kCallers; ++c) {
    std::string args = fmt::format(R"({{"id":"{}"}})", counters[c % counters.size()]);
    tasks.push_back(s.rt->spawn("bench_caller", caller(&s, args, &stop, &commits, &failed)));
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : tasks) s.rt->block_on("join", t->join());
  return Figures{static_cast<double>(commits.load()) / seconds, commits.load(), failed.load(),
                 retries_metric.value().sum() - retries_before};
}

// ---- peer ------------------------------------------------------------------------------------

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

std::string peer_file(const std::string& dir) {
  const std::string path = dir + "/peer.sqlite3";
  sqlite3* db = nullptr;
  check(sqlite3_open(path.c_str(), &db), db, "open");
  check(sqlite3_exec(db, "CREATE TABLE counters (id INTEGER PRIMARY KEY, value INTEGER NOT NULL)",
                     nullptr, nullptr, nullptr),
        db, "create");
  for (int i = 0; i < kCallers; ++i) {
    check(sqlite3_exec(db, fmt::format("INSERT INTO counters VALUES ({}, 0)", i).c_str(), nullptr,
                       nullptr, nullptr),
          db, "insert");
  }
  sqlite3_close(db);
  return path;
}

Figures run_peer(const std::string& path, bool hot, double seconds) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> commits{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kCallers; ++t) {
    threads.emplace_back([&, t] {
      sqlite3* db = nullptr;
      check(
          sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr),
          db, "open");
      sqlite3_busy_timeout(db, sqlite::schema::kBusyTimeoutMs);
      sqlite3_stmt *begin, *select, *update, *commit, *rollback;
      check(sqlite3_prepare_v2(db, "BEGIN IMMEDIATE", -1, &begin, nullptr), db, "prepare");
      check(sqlite3_prepare_v2(db, "SELECT value FROM counters WHERE id = ?", -1, &select, nullptr),
            db, "prepare");
      check(sqlite3_prepare_v2(db, "UPDATE counters SET value = ? WHERE id = ?", -1, &update,
                               nullptr),
            db, "prepare");
      check(sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr), db, "prepare");
      check(sqlite3_prepare_v2(db, "ROLLBACK", -1, &rollback, nullptr), db, "prepare");
      const int key = hot ? 0 : t;
      while (!stop.load(std::memory_order_relaxed)) {
        bool ok = sqlite3_step(begin) == SQLITE_DONE;
        sqlite3_reset(begin);
        int64_t value = 0;
        if (ok) {
          sqlite3_bind_int(select, 1, key);
          ok = sqlite3_step(select) == SQLITE_ROW;
          if (ok) value = sqlite3_column_int64(select, 0);
          sqlite3_reset(select);
        }
        if (ok) {
          sqlite3_bind_int64(update, 1, value + 1);
          sqlite3_bind_int(update, 2, key);
          ok = sqlite3_step(update) == SQLITE_DONE;
          sqlite3_reset(update);
        }
        if (ok) {
          ok = sqlite3_step(commit) == SQLITE_DONE;
          sqlite3_reset(commit);
        }
        if (ok) {
          commits.fetch_add(1, std::memory_order_relaxed);
        } else {
          failed.fetch_add(1, std::memory_order_relaxed);
          if (!sqlite3_get_autocommit(db)) {
            sqlite3_step(rollback);
            sqlite3_reset(rollback);
          }
        }
      }
      for (sqlite3_stmt* s : {begin, select, update, commit, rollback}) sqlite3_finalize(s);
      sqlite3_close(db);
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  return Figures{static_cast<double>(commits.load()) / seconds, commits.load(), failed.load(), 0};
}

void compare(const char* topic, Ours& s, const std::vector<std::string>& counters,
             const std::string& peer_path, bool hot, double seconds) {
  (void)run_ours(s, counters, 0.5);  // warm-up: workers, isolates and contexts exist
  Figures best_ours, best_peer;
  for (int round = 0; round < kRounds; ++round) {
    const Figures ours = run_ours(s, counters, seconds);
    const Figures peer = run_peer(peer_path, hot, seconds);
    const uint64_t calls = ours.commits + ours.failed;
    std::printf(
        "%s round %d: ours %.0f mutations/s, %.3f retries per commit, %.4f of calls failed after "
        "their retries; peer %.0f updates/s, %llu busy failures\n",
        topic, round + 1, ours.per_second, ours.retries / std::max<double>(ours.commits, 1),
        static_cast<double>(ours.failed) / std::max<double>(calls, 1), peer.per_second,
        static_cast<unsigned long long>(peer.failed));
    if (ours.per_second > best_ours.per_second) best_ours = ours;
    if (peer.per_second > best_peer.per_second) best_peer = peer;
  }
  std::printf("%s: ours %.0f, peer %.0f, ratio %.6f (mutations/s, higher is better)\n", topic,
              best_ours.per_second, best_peer.per_second,
              best_ours.per_second / best_peer.per_second);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  (void)isolate::testing::kUtcBeforeThreads;
  isolate::initialize_v8();
  auto rt = runtime::ProdRuntime::make(runtime::init_executor());
  const std::string dir = std::filesystem::temp_directory_path() /
                          ("quorva-bench-dispatch-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir + "/modules");
  {
    Ours s{rt, std::nullopt, nullptr, std::nullopt, nullptr};
    set_up(s, dir);
    std::vector<std::string> distinct;
    for (int i = 0; i < kCallers; ++i) distinct.push_back(create_counter(s));
    const std::vector<std::string> hot{create_counter(s)};
    const std::string peer_path = peer_file(dir);
    compare("dispatch distinct keys", s, distinct, peer_path, false, seconds);
    compare("dispatch hot key", s, hot, peer_path, true, seconds);
    auto handles = s.runner->core()->isolate_client().worker_handles();
    s.app.reset();
    s.runner.reset();
    rt->block_on("join_workers", handles->join_all());
    rt->block_on("shutdown", s.db->shutdown());
  }
  std::filesystem::remove_all(dir);
  return 0;
}
