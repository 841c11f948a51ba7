// What the database's snapshot manager does with this layer, played by a small harness: load the
// registry and the in-memory indexes from persistence at start, then for each commit copy the
// newest snapshot's registry and in-memory indexes and pass every written document through both.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/persistence/stream.h"
#include "indexing/in_memory_indexes.h"
#include "indexing/index_registry.h"
#include "indexing/tests/test_util.h"

namespace quorva::indexing {
namespace {
namespace snapshot_harness_test {

using namespace testing;  // NOLINT
using document::PackedDocument;

// One snapshot of the harness database.
struct Snapshot {
  IndexRegistry registry;
  BackendInMemoryIndexes in_memory;
};

class Harness {
 public:
  Harness(Tables& t, Store& store) : t_(t), store_(store) {}

  // Start: the index documents are read from the meta index in persistence, then the in-memory
  // indexes are built from them and the held tables are loaded.
  void load(uint64_t at, const std::set<value::TableName>& held) {
    auto snap = store_.snapshot(at);
    auto stream = snap.index_scan(index_id(1), t_.index, Interval::all(), Order::Asc, 1000);
    auto rows = store_.run(common::persistence::collect(*stream));
    std::vector<PackedDocument> docs;
    TimestampedDocuments stamped;
    for (const auto& [key, revision] : rows) {
      docs.push_back(PackedDocument::pack(revision.value));
      stamped.emplace_back(revision.ts, docs.back());
    }
    IndexRegistry registry = IndexRegistry::bootstrap(t_.mapping, docs);
    BackendInMemoryIndexes mem = BackendInMemoryIndexes::bootstrap(registry, stamped, snap.at());
    store_.run(mem.load_enabled_for_tables(registry, t_.mapping, snap, held));
    snapshots_.emplace_back(Snapshot{std::move(registry), std::move(mem)});
    ts_ = at;
  }

  // One commit of one document write on a copy of the newest snapshot.
  void commit(const ResolvedDocument* old_doc, const ResolvedDocument* new_doc) {
    Snapshot next = snapshots_.back();
    next.registry.update(old_doc, new_doc);
    ++ts_;
    next.in_memory.update(next.registry, Timestamp::from_u64(ts_), old_doc, new_doc);
    store_.commit(next.registry, ts_, old_doc, new_doc);
    snapshots_.push_back(std::move(next));
  }

  // What the committer does after loading more tables: loads them on the newest snapshot.
  void load_more(const std::set<value::TableName>& held) {
    Snapshot& s = snapshots_.back();
    store_.run(
        s.in_memory.load_enabled_for_tables(s.registry, t_.mapping, store_.snapshot(ts_), held));
  }

  const Snapshot& latest() const { return snapshots_.back(); }
  const Snapshot& at(size_t i) const { return snapshots_[i]; }
  uint64_t ts() const { return ts_; }

 private:
  Tables& t_;
  Store& store_;
  std::vector<Snapshot> snapshots_;
  uint64_t ts_ = 0;
};

std::vector<std::string> names(const BackendInMemoryIndexes& mem, const IndexId& id) {
  std::vector<std::string> out;
  auto entries = mem.range(id, Interval::all(), Order::Asc);
  if (!entries) return {"<not held>"};
  for (const auto& e : *entries) {
    ResolvedDocument d = e.document.packed().unpack();
    const auto* v = d.value().get("name");
    out.push_back(v == nullptr ? "-" : v->as_string()->to_string());
  }
  return out;
}

TEST(SnapshotHarness, LoadCommitAndLoadMore) {
  Tables t;
  Store store;
  // The deployment as stored before the process starts.
  std::vector<ResolvedDocument> index_docs = standard_index_docs(t);
  IndexRegistry initial = bootstrap_from(t, index_docs);
  uint64_t ts = 1;
  for (const auto& d : index_docs) store.commit(initial, ts++, nullptr, &d);
  ResolvedDocument ann = user_doc(t, t.users, 1, obj({{"name", QuorvaValue::string("ann")}}));
  ResolvedDocument bob = user_doc(t, t.users, 2, obj({{"name", QuorvaValue::string("bob")}}));
  store.commit(initial, ts++, nullptr, &ann);
  store.commit(initial, ts++, nullptr, &bob);

  Harness h(t, store);
  h.load(ts, {value::TableName::from_str("_index"), value::TableName::from_str("users")});
  EXPECT_EQ(names(h.latest().in_memory, index_id(4)), (std::vector<std::string>{"ann", "bob"}));
  EXPECT_EQ(h.latest().in_memory.range(index_id(1), Interval::all(), Order::Asc)->size(), 5u);
  EXPECT_FALSE(h.latest().in_memory.holds(index_id(5)));  // messages is not held

  // Ordinary commits keep the held indexes exact; older snapshots keep what they saw.
  ResolvedDocument cy = user_doc(t, t.users, 3, obj({{"name", QuorvaValue::string("cy")}}));
  h.commit(nullptr, &cy);
  h.commit(&ann, nullptr);
  EXPECT_EQ(names(h.latest().in_memory, index_id(4)), (std::vector<std::string>{"bob", "cy"}));
  EXPECT_EQ(names(h.at(0).in_memory, index_id(4)), (std::vector<std::string>{"ann", "bob"}));

  // A new index: written pending, backfilled, then enabled. Commits keep feeding its rows, but
  // memory only takes it when the tables are loaded again.
  ResolvedDocument by_both_pending =
      index_doc(t, 10, t.users, "by_both", db_config({"name", "_creationTime"}, backfilling()));
  ResolvedDocument by_both =
      index_doc(t, 10, t.users, "by_both", db_config({"name", "_creationTime"}));
  h.commit(nullptr, &by_both_pending);
  ResolvedDocument dee = user_doc(t, t.users, 4, obj({{"name", QuorvaValue::string("dee")}}));
  h.commit(nullptr, &dee);
  h.commit(&by_both_pending, &by_both);
  EXPECT_NE(h.latest().registry.get_enabled(types::TabletIndexName::create(t.users, "by_both")),
            nullptr);
  EXPECT_FALSE(h.latest().in_memory.holds(index_id(10)));
  EXPECT_EQ(h.latest().in_memory.range(index_id(1), Interval::all(), Order::Asc)->size(), 6u);

  // The rows of the documents written before the index existed would come from its backfill;
  // write them the way the backfill does (rows for the index alone) before loading it.
  {
    IndexRegistry only_new = h.latest().registry;
    // Each row at its document's revision timestamp: bob's commit at 7, cy's at 9.
    for (const auto& [d, at] :
         std::vector<std::pair<const ResolvedDocument*, uint64_t>>{{&bob, 7}, {&cy, 9}}) {
      std::vector<common::persistence::PersistenceIndexEntry> rows;
      for (const auto& u : only_new.index_updates(nullptr, d)) {
        if (u.index_id == index_id(10)) {
          rows.push_back(common::persistence::PersistenceIndexEntry::from_index_update(
              Timestamp::from_u64(at), u));
        }
      }
      store.write_rows(std::move(rows));
    }
  }
  h.load_more({value::TableName::from_str("users")});
  EXPECT_EQ(names(h.latest().in_memory, index_id(10)),
            (std::vector<std::string>{"bob", "cy", "dee"}));

  // Deleting the index document drops the index from memory at once.
  h.commit(&by_both, nullptr);
  EXPECT_FALSE(h.latest().in_memory.holds(index_id(10)));
  EXPECT_EQ(h.latest().registry.enabled_index_by_index_id(index_id(10)), nullptr);
  EXPECT_TRUE(h.at(5).in_memory.holds(index_id(10)));  // the snapshot the load went into
}

}  // namespace snapshot_harness_test
}  // namespace
}  // namespace quorva::indexing
