// Scans while other commits move documents across the scan's cursor, checked against a brute-force
// model of what every table held at the snapshot. The same cases run with DOCUMENTS_IN_MEMORY=1
// (table_iteration_table_scan_model_small_envtest), where held documents are reloaded by id.
#include <random>

#include "table_iteration/tests/fixture.h"

namespace quorva::table_iteration::testing {
namespace {
namespace table_scan_model_test {

class ScanModelTest : public StoreTest {
 protected:
  // 1 to 3 writes to distinct documents: inserts (into either table), moves of k in either
  // direction, changes of v only, deletions. Sometimes the commit becomes repeatable only later.
  void random_commit(std::mt19937_64& rng, const std::vector<TabletId>& tables) {
    std::vector<Write> writes;
    std::set<InternalDocumentId> touched;
    const int n = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < n; ++i) {
      const TabletId t = tables[rng() % tables.size()];
      std::vector<ResolvedDocumentId> live;
      for (const ResolvedDocumentId& id : ids_) {
        if (id.tablet_id == t && exists(id) && !touched.contains(id.internal_document_id())) {
          live.push_back(id);
        }
      }
      const int kind = static_cast<int>(rng() % 4);
      if (live.empty() || kind == 0) {
        ResolvedDocumentId id = new_id(t);
        ids_.push_back(id);
        touched.insert(id.internal_document_id());
        writes.push_back({id, std::pair<int64_t, int64_t>(rng() % 8, rng() % 1000)});
        continue;
      }
      const ResolvedDocumentId id = live[rng() % live.size()];
      touched.insert(id.internal_document_id());
      const ResolvedDocument& current = *latest(id.internal_document_id())->doc;
      const int64_t k = *current.value().get("k")->as_int64();
      switch (kind) {
        case 1:  // move: the key changes
          writes.push_back({id, std::pair<int64_t, int64_t>(rng() % 8, rng() % 1000)});
          break;
        case 2:  // same key, new contents
          writes.push_back({id, std::pair<int64_t, int64_t>(k, rng() % 1000)});
          break;
        default:
          writes.push_back({id, std::nullopt});
      }
    }
    const bool repeatable = rng() % 4 != 0;
    commit(writes, repeatable);
  }

  std::vector<ResolvedDocumentId> ids_;
};

TEST_F(ScanModelTest, ScansReproduceTheSnapshotWhileDocumentsMove) {
  const size_t page_sizes[] = {1, 2, 3, 5, 8, 100};
  for (uint64_t seed = 0; seed < 48; ++seed) {
    open_fresh(seed);
    ids_.clear();
    std::mt19937_64 rng(seed * 7919 + 17);
    const TabletId a = tablet(3), b = tablet(4), c = tablet(5);
    const std::vector<TabletId> tables = {a, b, c};
    const int before = static_cast<int>(rng() % 12);
    for (int i = 0; i < before; ++i) random_commit(rng, tables);
    set_repeatable(ts(now_));
    const Timestamp snapshot = ts(now_);
    // Commits after the snapshot, before the first page.
    const int early = static_cast<int>(rng() % 4);
    for (int i = 0; i < early; ++i) random_commit(rng, tables);

    const size_t page_size = page_sizes[rng() % std::size(page_sizes)];
    const bool by_k = rng() % 2 == 0;
    const IndexedFields fields = by_k ? k_fields() : IndexedFields::by_id();
    const std::string what = "seed " + std::to_string(seed) + " page " + std::to_string(page_size) +
                             (by_k ? " by_k" : " by_id");
    MultiTableIterator multi = iterator(page_size, snapshot).multi({a, b});

    // Table a, with commits between the documents it hands out.
    std::vector<cp::IndexScanItem> got;
    {
      BoxStream<KeyedDocument> scan = multi.stream_documents_in_table_by_index(
          a, by_k ? by_k_index(a) : by_id_index(a), fields, TableScanCursor());
      while (true) {
        if (rng() % 2 == 0) random_commit(rng, tables);
        auto item = pull(scan);
        if (!item) break;
        got.push_back(std::move(*item));
      }
    }
    expect_matches(got, model(a, snapshot, fields), what + " table a");

    // Table b, after a moved the walked-up-to timestamp: its changes were recorded meanwhile.
    for (int i = 0; i < 3; ++i) random_commit(rng, tables);
    got.clear();
    auto into = MultiTableIterator::into_stream_documents_in_table(std::move(multi), b,
                                                                   by_id_index(b), std::nullopt);
    std::optional<MultiTableIterator> back;
    while (true) {
      if (rng() % 2 == 0) random_commit(rng, tables);
      auto item = pull(into);
      if (!item) break;
      if (auto* doc = std::get_if<cp::LatestDocument>(&*item)) {
        got.emplace_back(key_of(doc->value, IndexedFields::by_id()), std::move(*doc));
      } else {
        ASSERT_FALSE(back.has_value()) << what;
        back.emplace(std::move(std::get<MultiTableIterator>(*item)));
      }
    }
    ASSERT_TRUE(back.has_value()) << what;
    expect_matches(got, model(b, snapshot, IndexedFields::by_id()), what + " table b");

    // Table c was never registered, and the iterator has moved on from the snapshot.
    if (back->end_ts() != back->snapshot_ts()) {
      auto scan = back->stream_documents_in_table(c, by_id_index(c), std::nullopt);
      EXPECT_NE(drain_failure(scan).find("this MultiTableIterator has already advanced from " +
                                         snapshot.display()),
                std::string::npos)
          << what;
    }
    // A fresh single-table iterator at a later snapshot sees that snapshot.
    const Timestamp later = ts(now_);
    set_repeatable(later);
    auto single =
        iterator(page_size, later).stream_documents_in_table(c, by_id_index(c), std::nullopt);
    std::vector<cp::IndexScanItem> got_c;
    while (true) {
      if (rng() % 3 == 0) random_commit(rng, tables);
      auto item = pull(single);
      if (!item) break;
      got_c.emplace_back(key_of(item->value, IndexedFields::by_id()), std::move(*item));
    }
    expect_matches(got_c, model(c, later, IndexedFields::by_id()), what + " table c");
  }
}

}  // namespace table_scan_model_test
}  // namespace
}  // namespace quorva::table_iteration::testing
