// By-id reads of N documents (default 100,000) through the warm shared index cache, against raw
// in-process SQLite SELECTs of the same rows.
//
//   ours: `IndexCacheReader::index_page` of each document's by_id key (the prefix interval of the
//         key, page size 2, as a point read asks) at the newest snapshot of a SQLite store, after
//         one pass that filled the cache; hit verification is off (INDEX_CACHE_VERIFY_PERCENT 0),
//         so a hit does no I/O. The reads run inside one task on the production runtime.
//   peer: the newest revision of each document selected by (table_id, id) from the same file
//         with a prepared statement ("SELECT ts, json_value FROM documents WHERE table_id = ? AND
//         id = ? ORDER BY ts DESC LIMIT 1"), its text copied out, with a page cache large enough
//         to hold the whole file.
// Both sides read every document once per round, in the same shuffled order; 5 rounds each,
// alternating; the best round of each side counts.
//
//   point_reads_compare [documents] [directory]    (defaults: 100000, a new directory in /var/tmp)
// Prints one line per round and, last, the comparison line.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/document/creation_time.h"
#include "common/document/resolved_document.h"
#include "common/index/index_key.h"
#include "common/persistence/repeatable.h"
#include "indexing/cache/index_cache.h"
#include "indexing/cache/index_cache_reader.h"
#include "runtime/prod.h"
#include "sqlite/sqlite_persistence.h"
#include "value/field_name.h"

namespace {

namespace cp = quorva::common::persistence;
namespace value = quorva::value;
namespace ix = quorva::indexing;
using quorva::common::interval::BinaryKey;
using quorva::common::interval::Interval;
using quorva::common::interval::Order;
using quorva::runtime::Future;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 5;
constexpr uint64_t kCommitTs = 1000;

value::TabletId tablet() {
  value::TabletId t;
  t.bytes.fill(3);
  return t;
}

quorva::common::types::IndexId by_id_index() {
  std::array<uint8_t, 16> b{};
  b.fill(0x42);
  return quorva::common::types::IndexId(value::InternalId(b));
}

value::ResolvedDocumentId doc_id(uint32_t n) {
  std::array<uint8_t, 16> b{};
  uint64_t x = 0x9E3779B97F4A7C15ULL * (n + 1);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(x >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) b[12 + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
  return value::ResolvedDocumentId{
      tablet(),
      value::DeveloperDocumentId(value::TableNumber::try_from(10001), value::InternalId(b))};
}

// A ~200-byte document with eight fields.
quorva::common::document::ResolvedDocument make_doc(uint32_t n) {
  value::FieldMap m;
  m.insert_or_assign(value::FieldName::from_str("name"),
                     value::QuorvaValue::string("user-" + std::to_string(n)));
  m.insert_or_assign(value::FieldName::from_str("email"),
                     value::QuorvaValue::string("user" + std::to_string(n) + "@example.com"));
  m.insert_or_assign(value::FieldName::from_str("age"), value::QuorvaValue::int64(n % 90));
  m.insert_or_assign(value::FieldName::from_str("score"), value::QuorvaValue::float64(n * 0.5));
  m.insert_or_assign(value::FieldName::from_str("active"), value::QuorvaValue::boolean(n % 2));
  m.insert_or_assign(value::FieldName::from_str("city"), value::QuorvaValue::string("Lisbon"));
  m.insert_or_assign(value::FieldName::from_str("team"), value::QuorvaValue::int64(n % 17));
  m.insert_or_assign(value::FieldName::from_str("note"),
                     value::QuorvaValue::string("a short note about this document"));
  return quorva::common::document::ResolvedDocument::make(
      doc_id(n), quorva::common::document::CreationTime::try_from(1700000000000.0 + n),
      value::QuorvaObject::try_from(std::move(m)));
}

class NoWrites final : public ix::WriteLogIndexReader {
 public:
  std::unique_ptr<ix::WriteLogIndexIter> iter_writes_after(const ix::TabletIndexName&,
                                                           cp::Timestamp) const override {
    struct Empty final : ix::WriteLogIndexIter {
      const ix::DatabaseIndexWrite* next() override { return nullptr; }
    };
    return std::make_unique<Empty>();
  }
};

class Registry final : public ix::IndexRegistryView {
 public:
  std::optional<ix::TabletIndexName> enabled_index_by_index_id(
      const ix::IndexId& id) const override {
    if (id == by_id_index()) return ix::TabletIndexName::by_id(tablet());
    return std::nullopt;
  }
};

Future<void> load(std::shared_ptr<quorva::sqlite::SqlitePersistence> p, uint32_t n,
                  std::vector<Interval>& keys) {
  std::vector<cp::DocumentLogEntry> docs;
  std::vector<cp::PersistenceIndexEntry> rows;
  for (uint32_t i = 0; i < n; ++i) {
    auto d = make_doc(i);
    auto key = quorva::common::index::index_key_bytes(d.value(), {}, d.developer_id());
    keys.push_back(Interval::prefix(BinaryKey(key.bytes())));
    rows.push_back(
        {cp::Timestamp::from_u64(kCommitTs), by_id_index(), key, d.id().internal_document_id()});
    docs.push_back(
        {cp::Timestamp::from_u64(kCommitTs), d.id().internal_document_id(), d, std::nullopt});
    if (docs.size() == 2000 || i + 1 == n) {
      co_await p->write(docs, rows, cp::ConflictStrategy::Error);
      docs.clear();
      rows.clear();
    }
  }
}

// Reads every key in `order` once; returns the number of entries seen (all must be found).
Future<size_t> our_round(std::shared_ptr<ix::IndexCacheReader> reader,
                         const std::vector<Interval>* keys, const std::vector<uint32_t>* order) {
  size_t found = 0;
  for (uint32_t i : *order) {
    cp::IndexPage page =
        co_await reader->index_page(by_id_index(), tablet(), (*keys)[i], Order::Asc, 2);
    found += page.first.size();
  }
  co_return found;
}

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t n = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 100000;
  std::string dir;
  if (argc > 2) {
    dir = argv[2];
    std::filesystem::create_directories(dir);
  } else {
    std::string tmpl = "/var/tmp/quorva-point-reads-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return 1;
    dir = tmpl;
  }
  std::string path = dir + "/points.sqlite3";
  std::filesystem::remove(path);

  auto exec = quorva::runtime::init_executor();
  auto rt = quorva::runtime::ProdRuntime::make(exec);
  auto store = rt->block_on("main", quorva::sqlite::SqlitePersistence::open(path, rt));
  std::vector<Interval> keys;
  keys.reserve(n);
  rt->block_on("main", load(store, n, keys));

  ix::IndexCache cache(uint64_t{1} << 30);
  auto handle = cache.new_handle().complete(std::make_shared<NoWrites>(), tablet());
  auto snapshot = std::make_shared<cp::PersistenceSnapshot>(
      store->reader(),
      quorva::common::types::RepeatableTimestamp::new_validated(cp::Timestamp::from_u64(kCommitTs)),
      std::make_shared<cp::NoopRetentionValidator>());
  auto reader =
      std::make_shared<ix::IndexCacheReader>(handle, std::make_shared<Registry>(), snapshot, 0);

  std::vector<uint32_t> order(n);
  for (uint32_t i = 0; i < n; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937_64(17));

  // Warm the cache: every page read once from persistence.
  size_t warmed = rt->block_on("main", our_round(reader, &keys, &order));
  if (warmed != n || cache.entry_count() != n) {
    std::fprintf(stderr, "warm-up found %zu documents, cached %zu pages of %u\n", warmed,
                 cache.entry_count(), n);
    return 1;
  }

  sqlite3* db = nullptr;
  check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db, "open");
  // The peer at its best: the whole file in its page cache, so that a read never leaves memory.
  check(sqlite3_exec(db, "PRAGMA cache_size = -1048576", nullptr, nullptr, nullptr), db, "pragma");
  sqlite3_stmt* stmt = nullptr;
  check(sqlite3_prepare_v2(db,
                           "SELECT ts, json_value FROM documents WHERE table_id = ? AND id = ? "
                           "ORDER BY ts DESC LIMIT 1",
                           -1, &stmt, nullptr),
        db, "prepare");
  std::vector<value::InternalId> ids;
  ids.reserve(n);
  for (uint32_t i = 0; i < n; ++i) ids.push_back(doc_id(i).developer_id.internal_id());
  auto table = tablet();

  double ours_best = 0, peer_best = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    size_t found = rt->block_on("main", our_round(reader, &keys, &order));
    double ours = n / std::chrono::duration<double>(Clock::now() - start).count();
    if (found != n) {
      std::fprintf(stderr, "ours found %zu of %u\n", found, n);
      return 1;
    }

    start = Clock::now();
    size_t peer_found = 0;
    std::string text;
    for (uint32_t i : order) {
      sqlite3_bind_blob(stmt, 1, table.bytes.data(), 16, SQLITE_STATIC);
      sqlite3_bind_blob(stmt, 2, ids[i].bytes().data(), 16, SQLITE_STATIC);
      int rc = sqlite3_step(stmt);
      check(rc, db, "step");
      if (rc == SQLITE_ROW) {
        text.assign(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)),
                    static_cast<size_t>(sqlite3_column_bytes(stmt, 1)));
        ++peer_found;
      }
      sqlite3_reset(stmt);
    }
    double peer = n / std::chrono::duration<double>(Clock::now() - start).count();
    if (peer_found != n) {
      std::fprintf(stderr, "peer found %zu of %u\n", peer_found, n);
      return 1;
    }
    std::printf("round %d: ours %.0f reads/s, peer %.0f reads/s\n", round + 1, ours, peer);
    ours_best = std::max(ours_best, ours);
    peer_best = std::max(peer_best, peer);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  store.reset();
  if (argc <= 2) std::filesystem::remove_all(dir);
  std::printf("point reads: ours %.0f, peer %.0f, ratio %.2f (reads/s, higher is better)\n",
              ours_best, peer_best, ours_best / peer_best);
  return 0;
}
