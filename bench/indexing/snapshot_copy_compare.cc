// Every transaction and every commit's snapshot copies the index registry and the in-memory
// indexes, so a copy must cost the same whatever their size. Measured here:
//   - the registry of 10k indexes, against a deep std::map copy of the same 10k entries;
//   - the in-memory indexes of a table of 100k documents (three indexes), against the same at 1k
//     documents (the copy at 100k must stay within 1.5x of the copy at 1k), and against a deep
//     std::map copy of 100k index entries (key bytes -> document handle).
// Each copy is taken, read once (its size) and dropped, so the work of taking and releasing it is
// all counted.
//
//   snapshot_copy_compare [copies per round]
// Prints one line per round and, last, one comparison line per pair (best round for each side).
// Exits 1 when the copy at 100k is more than 1.5x slower than the copy at 1k.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/bootstrap_model/index_config.h"
#include "common/document/packed_document.h"
#include "indexing/in_memory_indexes.h"
#include "indexing/index_registry.h"
#include "value/table_mapping.h"

namespace {

namespace bm = quorva::common::bootstrap_model;
namespace doc = quorva::common::document;
namespace types = quorva::common::types;
namespace value = quorva::value;
using quorva::indexing::BackendInMemoryIndexes;
using quorva::indexing::IndexRegistry;
using quorva::indexing::ParsedIndexDocument;
using quorva::indexing::TimestampedDocuments;
using quorva::sync_types::Timestamp;
using Clock = std::chrono::steady_clock;

template <typename T>
inline void keep(const T& v) {
  asm volatile("" : : "g"(&v) : "memory");
}

value::TabletId tablet(uint32_t n) {
  value::TabletId t;
  t.bytes.fill(0);
  t.bytes[0] = static_cast<uint8_t>(n >> 24);
  t.bytes[1] = static_cast<uint8_t>(n >> 16);
  t.bytes[2] = static_cast<uint8_t>(n >> 8);
  t.bytes[3] = static_cast<uint8_t>(n);
  return t;
}

value::InternalId internal(uint32_t n) {
  std::array<uint8_t, 16> b{};
  for (int i = 0; i < 4; ++i) b[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  b[0] = 0x5A;
  return value::InternalId(b);
}

bm::IndexConfig db_config(std::vector<std::string> fields) {
  std::vector<value::FieldPath> paths;
  for (const auto& f : fields) paths.push_back(value::FieldPath::from_str(f));
  return {bm::IndexConfig::Database{bm::DatabaseIndexSpec{types::IndexedFields(std::move(paths))},
                                    bm::DatabaseIndexState::enabled(), std::nullopt}};
}

struct Fixture {
  value::TableMapping mapping;
  value::TabletId index_table = tablet(1);
  value::TabletId users = tablet(2);
  std::vector<ParsedIndexDocument> index_docs;
  uint32_t next_index = 1;

  Fixture() {
    mapping.insert(index_table, value::TableNamespace::global(), value::TableNumber::try_from(1),
                   value::TableName::from_str("_index"));
    mapping.insert(users, value::TableNamespace::global(), value::TableNumber::try_from(2),
                   value::TableName::from_str("users"));
    add_index(types::TabletIndexName::by_id(index_table), db_config({}));
  }
  void add_index(types::TabletIndexName name, bm::IndexConfig config) {
    value::ResolvedDocumentId id{
        index_table,
        value::DeveloperDocumentId(value::TableNumber::try_from(1), internal(next_index++))};
    index_docs.emplace_back(id, doc::CreationTime::try_from(1000.0),
                            bm::TabletIndexMetadata{std::move(name), std::move(config)});
  }
  void add_table_indexes(const value::TabletId& t) {
    add_index(types::TabletIndexName::by_id(t), db_config({}));
    add_index(types::TabletIndexName::by_creation_time(t), db_config({"_creationTime"}));
    add_index(types::TabletIndexName::create(t, "by_name"), db_config({"name"}));
    add_index(types::TabletIndexName::create(t, "by_group"), db_config({"group", "name"}));
  }
};

TimestampedDocuments user_documents(const value::TabletId& table, uint32_t count) {
  TimestampedDocuments out;
  out.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    value::FieldMap m;
    m.insert_or_assign(value::FieldName::from_str("name"),
                       value::QuorvaValue::string("user-" + std::to_string(i * 7919 % count)));
    m.insert_or_assign(value::FieldName::from_str("group"),
                       value::QuorvaValue::int64(static_cast<int64_t>(i % 17)));
    value::ResolvedDocumentId id{
        table, value::DeveloperDocumentId(value::TableNumber::try_from(2), internal(i))};
    doc::ResolvedDocument d = doc::ResolvedDocument::make(
        id, doc::CreationTime::try_from(2000.0 + i), value::QuorvaObject::try_from(std::move(m)));
    out.emplace_back(Timestamp::from_u64(10 + i), doc::PackedDocument::pack(d));
  }
  return out;
}

// Copies per second of `copy`, over `n` copies.
double rate(size_t n, const std::function<void()>& copy) {
  auto t0 = Clock::now();
  for (size_t i = 0; i < n; ++i) copy();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return static_cast<double>(n) / secs;
}

}  // namespace

int main(int argc, char** argv) {
  size_t copies = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000000;
  size_t deep_copies = 20;
  if (copies == 0) copies = 1;

  Fixture f;
  for (uint32_t t = 0; f.index_docs.size() < 10000; ++t) f.add_table_indexes(tablet(100 + t));
  f.add_table_indexes(f.users);
  IndexRegistry registry = IndexRegistry::bootstrap(f.mapping, f.index_docs);
  // The peer: the same entries in a std::map.
  std::map<types::TabletIndexName, std::shared_ptr<const ParsedIndexDocument>> registry_peer;
  for (const auto& d : registry.all_indexes()) registry_peer.emplace(d->value().name, d);
  std::printf("registry: %zu indexes\n", registry.all_indexes().size());

  auto load = [&](uint32_t count) {
    BackendInMemoryIndexes mem = BackendInMemoryIndexes::bootstrap(registry, {}, Timestamp::min());
    mem.load_table(registry, f.users, user_documents(f.users, count), Timestamp::min());
    return mem;
  };
  BackendInMemoryIndexes small = load(1000);
  TimestampedDocuments big_docs = user_documents(f.users, 100000);
  BackendInMemoryIndexes big = BackendInMemoryIndexes::bootstrap(registry, {}, Timestamp::min());
  big.load_table(registry, f.users, big_docs, Timestamp::min());
  // The peer: one index's 100k entries, key bytes to a shared document handle.
  std::map<quorva::common::index::IndexKeyBytes, std::shared_ptr<const doc::PackedDocument>>
      big_peer;
  for (const auto& [ts, d] : big_docs) {
    big_peer.emplace(d.index_key_bytes(std::vector<value::FieldPath>{}),
                     std::make_shared<const doc::PackedDocument>(d));
  }
  std::printf("in-memory indexes: %zu indexes; 1k and 100k documents\n", big.num_indexes());

  double best_registry = 0, best_registry_peer = 0, best_small = 0, best_big = 0, best_big_peer = 0;
  for (int round = 0; round < 5; ++round) {
    double r = rate(copies, [&] {
      IndexRegistry copy = registry;
      keep(copy);
    });
    double rp = rate(deep_copies, [&] {
      auto copy = registry_peer;
      keep(copy);
    });
    double s = rate(copies, [&] {
      BackendInMemoryIndexes copy = small;
      keep(copy);
    });
    double b = rate(copies, [&] {
      BackendInMemoryIndexes copy = big;
      keep(copy);
    });
    double bp = rate(deep_copies, [&] {
      auto copy = big_peer;
      keep(copy);
    });
    std::printf(
        "round %d: registry %.0f copies/s (std::map %.0f); in-memory 1k %.0f, 100k %.0f copies/s "
        "(std::map 100k %.0f)\n",
        round + 1, r, rp, s, b, bp);
    best_registry = std::max(best_registry, r);
    best_registry_peer = std::max(best_registry_peer, rp);
    best_small = std::max(best_small, s);
    best_big = std::max(best_big, b);
    best_big_peer = std::max(best_big_peer, bp);
  }
  std::printf(
      "registry copy 10k vs std::map deep copy: ours %.0f, peer %.0f, ratio %.1f (copies/s, higher "
      "is better)\n",
      best_registry, best_registry_peer, best_registry / best_registry_peer);
  std::printf(
      "in-memory copy 100k vs std::map deep copy: ours %.0f, peer %.0f, ratio %.1f (copies/s, "
      "higher is better)\n",
      best_big, best_big_peer, best_big / best_big_peer);
  double ratio = best_big / best_small;
  std::printf(
      "in-memory copy 100k vs 1k: ours %.0f, peer %.0f, ratio %.2f (copies/s, higher is better)\n",
      best_big, best_small, ratio);
  if (ratio < 1.0 / 1.5) {
    std::fprintf(stderr, "the copy at 100k documents is more than 1.5x slower than at 1k\n");
    return 1;
  }
  return 0;
}
