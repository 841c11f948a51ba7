// Beginning transactions at one timestamp of a SQLite deployment with every application system
// table created (as after a server start), N times per round (default 20,000):
//
//   ours: what a function run does before it starts: the database view at the timestamp, the
//         persistence reader pinned there and the in-memory indexes' last-modified map, then
//         `InMemoryIndexCache::begin_tx` on a warm cache (registries and index contents cached by
//         an earlier begin), with no prior writes.
//   peer: `Database::begin_with_repeatable_ts` at the same timestamp (the transaction of the
//         database handle, whose registries live in its in-memory snapshot).
// Both drop the transaction at once; the sides alternate for 5 rounds and the best round of each
// counts. A second line reports begin_tx alone (the reader and the map made once).
//
//   begin_tx_compare [count] [directory]    (defaults: 20000, a new directory in /var/tmp)
// g++ 12 reports a false mismatched new/delete when a coroutine's frame allocation is inlined
// into another coroutine (Asio's frames use their own operator new and delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "common/persistence/repeatable.h"
#include "database/database.h"
#include "function_runner/in_memory_indexes.h"
#include "model/initialize.h"
#include "runtime/prod.h"
#include "sqlite/sqlite_persistence.h"

namespace {

namespace cp = quorva::common::persistence;
namespace fr = quorva::function_runner;
using quorva::common::identity::Identity;
using quorva::runtime::Future;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 5;

struct Inputs {
  std::shared_ptr<cp::IndexReader> reader;
  fr::LastModifiedMap last_modified;
};

Inputs inputs_at(const quorva::database::Database& db,
                 quorva::common::types::RepeatableTimestamp ts) {
  quorva::database::DatabaseSnapshot view = db.snapshot(ts);
  cp::RepeatablePersistence repeatable(view.persistence_reader(), ts, view.retention_validator());
  return Inputs{std::make_shared<cp::PersistenceSnapshot>(repeatable.read_snapshot(ts)),
                view.in_memory_indexes_last_modified()};
}

Future<size_t> ours(const quorva::database::Database* db, const fr::InMemoryIndexCache* cache,
                    quorva::common::types::RepeatableTimestamp ts, fr::BootstrapTableIds ids,
                    uint32_t n) {
  size_t tables = 0;
  for (uint32_t i = 0; i < n; ++i) {
    Inputs in = inputs_at(*db, ts);
    auto pending = cache->begin_tx(Identity::system(), in.reader, nullptr, nullptr, nullptr, "app",
                                   {}, std::move(in.last_modified), ids);
    quorva::database::Transaction tx = co_await std::move(pending);
    tables += tx.begin_timestamp().ts() == ts.ts();
  }
  co_return tables;
}

Future<size_t> ours_alone(const fr::InMemoryIndexCache* cache, const Inputs* in,
                          fr::BootstrapTableIds ids, uint32_t n) {
  size_t tables = 0;
  for (uint32_t i = 0; i < n; ++i) {
    auto pending = cache->begin_tx(Identity::system(), in->reader, nullptr, nullptr, nullptr, "app",
                                   {}, in->last_modified, ids);
    quorva::database::Transaction tx = co_await std::move(pending);
    tables += tx.begin_timestamp().ts() == in->reader->timestamp();
  }
  co_return tables;
}

Future<size_t> peer(const quorva::database::Database* db,
                    quorva::common::types::RepeatableTimestamp ts, uint32_t n) {
  size_t tables = 0;
  for (uint32_t i = 0; i < n; ++i) {
    auto pending = db->begin_with_repeatable_ts(Identity::system(), ts, nullptr);
    quorva::database::Transaction tx = co_await std::move(pending);
    tables += tx.begin_timestamp().ts() == ts.ts();
  }
  co_return tables;
}

template <typename F>
double rate(F&& f, uint32_t n) {
  auto start = Clock::now();
  size_t done = f();
  double r = n / std::chrono::duration<double>(Clock::now() - start).count();
  if (done != n) {
    std::fprintf(stderr, "only %zu of %u transactions began at the timestamp\n", done, n);
    std::exit(1);
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t n = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 20000;
  std::string dir;
  if (argc > 2) {
    dir = argv[2];
    std::filesystem::create_directories(dir);
  } else {
    std::string tmpl = "/var/tmp/quorva-begin-tx-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return 1;
    dir = tmpl;
  }
  std::string path = dir + "/begin_tx.sqlite3";
  std::filesystem::remove(path);

  auto exec = quorva::runtime::init_executor();
  auto rt = quorva::runtime::ProdRuntime::make(exec);
  auto store = rt->block_on("main", quorva::sqlite::SqlitePersistence::open(path, rt));
  auto db = rt->block_on("main", quorva::database::Database::load(store, rt, {}));
  rt->block_on("main", quorva::model::initialize_application_system_tables(db));
  const auto ts = db.now_ts_for_reads();
  const fr::BootstrapTableIds ids = db.bootstrap_globals();

  fr::InMemoryIndexCache cache(rt);
  const Inputs fixed = inputs_at(db, ts);
  // Warm: the first begin loads the registries and nothing else is loaded afterwards.
  rt->block_on("main", ours_alone(&cache, &fixed, ids, 1));

  double ours_best = 0, alone_best = 0, peer_best = 0;
  for (int round = 0; round < kRounds; ++round) {
    double o = rate([&] { return rt->block_on("main", ours(&db, &cache, ts, ids, n)); }, n);
    double a = rate([&] { return rt->block_on("main", ours_alone(&cache, &fixed, ids, n)); }, n);
    double p = rate([&] { return rt->block_on("main", peer(&db, ts, n)); }, n);
    std::printf("round %d: ours %.0f, begin_tx alone %.0f, peer %.0f (begins/s)\n", round + 1, o, a,
                p);
    ours_best = std::max(ours_best, o);
    alone_best = std::max(alone_best, a);
    peer_best = std::max(peer_best, p);
  }
  rt->block_on("main", db.shutdown());
  std::filesystem::remove_all(dir);
  std::printf("begin-tx alone: ours %.0f, peer %.0f, ratio %.2f (begins/s, higher is better)\n",
              alone_best, peer_best, alone_best / peer_best);
  std::printf("begin-tx: ours %.0f, peer %.0f, ratio %.2f (begins/s, higher is better)\n",
              ours_best, peer_best, ours_best / peer_best);
  return 0;
}
