#pragma once
// A store with one index on field "a" of tablet 1 whose commits write the index rows a committer
// would, for the retention tests.
#include "common/persistence/repeatable.h"
#include "sqlite/tests/fixture.h"

namespace quorva::sqlite::testing {

class RetentionTest : public SqliteTest {
 protected:
  common::types::IndexedFields fields() {
    return common::types::IndexedFields({value::FieldPath::from_str("a")});
  }
  cp::IndexMap indexes() {
    cp::IndexMap m;
    m.emplace(index_id(1),
              std::make_pair(common::types::TabletIndexName::create(tablet(1), "by_a"), fields()));
    return m;
  }
  std::vector<uint8_t> key_of(const value::ResolvedDocumentId& id, int64_t a) {
    auto d = doc(id, a);
    return common::index::index_key_bytes(d.value(), fields().fields(), d.developer_id()).bytes();
  }
  // Commits `id` at `at`: the new value (none: deleted) and the rows of its old and new keys.
  void commit(Timestamp at, const value::ResolvedDocumentId& id, std::optional<int64_t> old_a,
              std::optional<Timestamp> prev, std::optional<int64_t> new_a) {
    std::vector<cp::PersistenceIndexEntry> rows;
    if (old_a && old_a != new_a) rows.push_back(index_row(at, index_id(1), key_of(id, *old_a), {}));
    if (new_a) rows.push_back(index_row(at, index_id(1), key_of(id, *new_a), id));
    write({entry(at, id, new_a, prev)}, rows);
  }
  cp::ReclaimResult reclaim(uint64_t min_snapshot, uint64_t cursor) {
    return run(store().reclaim_index_history(
        indexes(), noop(), cp::RepeatableTimestamp::new_validated(ts(min_snapshot)), ts(cursor)));
  }
  size_t index_rows() { return std::stoul(RawDb(path_).one("SELECT count(*) FROM indexes")); }
};

}  // namespace quorva::sqlite::testing
