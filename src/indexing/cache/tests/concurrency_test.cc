// Readers on several threads read through the shared cache, with every hit verified against
// persistence, while a committer follows the production order (persistence, write log,
// `apply_writes`, then publish the new snapshot timestamp). A page raced by a commit into its
// interval must never be served: any such page would fail verification.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "common/persistence/repeatable.h"
#include "indexing/cache/index_cache_reader.h"
#include "indexing/cache/metrics.h"
#include "indexing/cache/tests/fixture.h"
#include "indexing/cache/tests/metrics_util.h"

namespace quorva::indexing {
namespace {
namespace concurrency_test {

using namespace testing;
namespace cp = common::persistence;

TEST(IndexCacheConcurrency, CommitsRacingReadersNeverLeaveStalePages) {
  cpt::MemoryPersistence store;
  cp::PersistenceReaderPtr persistence = store.reader();
  auto log = std::make_shared<FakeWriteLog>();
  auto registry = std::make_shared<FakeRegistry>();
  IndexId idx = index_id(7);
  TabletIndexName name = index_name(1, "by_a");
  registry->enable(idx, name);
  IndexCache cache(1 << 20);
  IndexCacheHandle handle = cache.new_handle().complete(log, tablet(9));
  std::atomic<uint64_t> published{0};
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::atomic<int> reads{0};
  std::string first_failure;
  std::mutex failure_mu;
  uint64_t hits_before = observations(*INDEX_CACHE_GET_SECONDS, "status", "hit");

  std::thread committer([&] {
    std::mt19937_64 rng(1);
    std::map<uint8_t, std::vector<uint8_t>> keys;  // doc -> key
    for (uint64_t at = 10; at <= 3000; at += 10) {
      uint8_t d = static_cast<uint8_t>(1 + rng() % 16);
      std::vector<uint8_t> key{static_cast<uint8_t>(1 + rng() % 12), d};
      auto id = doc_id(1, d);
      std::optional<std::vector<uint8_t>> old;
      if (auto it = keys.find(d); it != keys.end()) old = it->second;
      auto document = doc(id, static_cast<int64_t>(at));
      std::vector<cp::DocumentLogEntry> docs{
          {ts(at), id.internal_document_id(), document, std::nullopt}};
      std::vector<cp::PersistenceIndexEntry> rows;
      if (old && *old != key) rows.push_back({ts(at), idx, raw_key(*old), std::nullopt});
      rows.push_back({ts(at), idx, raw_key(key), id.internal_document_id()});
      cpt::run(store.write(docs, rows, cp::ConflictStrategy::Error));
      DatabaseIndexWrite w{std::nullopt, raw_key(key), PackedDocument::pack(document), id};
      if (old) w.old_key = raw_key(*old);
      log->append(name, ts(at), w);
      IndexCacheHandle::IndexWrites iw{name, {&w, 1}};
      handle.apply_writes({&iw, 1}, [&](const TabletIndexName& n) -> std::optional<IndexId> {
        if (n == name) return idx;
        return std::nullopt;
      });
      keys[d] = key;
      published.store(at);
    }
    done.store(true);
  });

  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      std::mt19937_64 rng(100 + r);
      while (!done.load()) {
        uint64_t at = published.load();
        if (at == 0) continue;
        if (rng() % 4 == 0) {
          uint64_t back = 10 * (rng() % 5);
          at = at > back + 10 ? at - back : 10;
        }
        auto snapshot = std::make_shared<cp::PersistenceSnapshot>(
            persistence, types::RepeatableTimestamp::new_validated(ts(at)),
            std::make_shared<cp::NoopRetentionValidator>());
        IndexCacheReader reader(handle, registry, snapshot, 100);
        // A few fixed intervals and page sizes, so that pages repeat and hit.
        uint8_t lo = static_cast<uint8_t>(1 + rng() % 4 * 3);
        Interval interval = range(lo, static_cast<uint8_t>(lo + 3));
        Order order = rng() % 2 ? Order::Asc : Order::Desc;
        size_t page = rng() % 2 ? 3 : 100;
        try {
          cpt::run(reader.index_page(idx, tablet(1), interval, order, page));
          ++reads;
        } catch (const errors::Error& e) {
          if (failures++ == 0) {
            std::lock_guard lock(failure_mu);
            first_failure = e.display();
          }
        }
      }
    });
  }
  committer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0) << first_failure;
  EXPECT_GT(reads.load(), 100);
  EXPECT_GT(observations(*INDEX_CACHE_GET_SECONDS, "status", "hit"), hits_before);
}

}  // namespace concurrency_test
}  // namespace
}  // namespace quorva::indexing
