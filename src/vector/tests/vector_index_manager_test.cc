// The vector index manager: bootstrapping answers, per-write size estimates, the metadata
// transitions with their counters and errors, and the search over a disk snapshot plus the
// memory index, whose disk side is answered exactly over the documents the segments hold.
#include "vector/vector_index_manager.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "errors/error_chain.h"
#include "indexing/tests/test_util.h"
#include "vector/metrics.h"
#include "vector/tests/local_vector_searcher.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorva::vector {
namespace {
namespace vector_index_manager_test {

using namespace indexing::testing;  // NOLINT
using vector::testing::run_now;
using common::bootstrap_model::IndexConfig;
using common::document::ResolvedDocument;
using sync_types::Timestamp;
using value::QuorvaValue;
namespace si = common::search_index;

WriteTimestamp at(uint64_t t) { return WriteTimestamp::committed(Timestamp::from_u64(t)); }

std::string message(const std::function<void()>& f) {
  try {
    f();
  } catch (const errors::Error& e) {
    return e.display();
  }
  return "ok";
}

const Tables& tables() {
  static const Tables t;
  return t;
}

si::FragmentedVectorSegment segment(std::string name) {
  using common::types::ObjectKey;
  return {ObjectKey::try_from(name),
          ObjectKey::try_from(name + "-ids"),
          ObjectKey::try_from(name + "-deleted"),
          1,
          0,
          name};
}

si::VectorIndexState backfilling(std::optional<uint64_t> cursor_ts = std::nullopt) {
  si::VectorBackfillState b{{}, std::nullopt, false};
  if (cursor_ts) b.cursor = si::SearchBackfillCursor{Timestamp::from_u64(*cursor_ts), {}};
  return {si::VectorIndexState::Backfilling{std::move(b)}};
}
si::VectorIndexSnapshot snap(uint64_t ts, std::vector<si::FragmentedVectorSegment> s = {}) {
  return {si::VectorIndexSnapshotData::multi_segment(std::move(s)), Timestamp::from_u64(ts)};
}
si::VectorIndexState backfilled(si::VectorIndexSnapshot s, bool staged = false) {
  return {si::VectorIndexState::Backfilled{std::move(s), staged}};
}
si::VectorIndexState enabled(si::VectorIndexSnapshot s) {
  return {si::VectorIndexState::SnapshottedAt{std::move(s)}};
}

IndexConfig config(uint32_t dims, si::VectorIndexState state,
                   std::vector<std::string> filters = {"tag"}) {
  si::VectorIndexSpec spec{si::VectorDimensions::try_from(dims), path("embedding"), {}};
  for (const auto& f : filters) spec.filter_fields.insert(path(f));
  return {IndexConfig::Vector{std::move(spec), std::move(state)}};
}

ResolvedDocument index_record(uint32_t n, const IndexConfig& c, std::string descriptor = "") {
  if (descriptor.empty()) descriptor = "by_vec" + std::to_string(n);
  return index_doc(tables(), n, tables().users, descriptor, c);
}

QuorvaValue vec(const std::vector<float>& v) {
  std::vector<QuorvaValue> e;
  for (float x : v) e.push_back(QuorvaValue::float64(x));
  return QuorvaValue(value::QuorvaArray::try_from(std::move(e)));
}

ResolvedDocument user(uint32_t n, std::optional<std::vector<float>> v, int64_t tag) {
  std::vector<std::pair<std::string_view, QuorvaValue>> f = {{"tag", QuorvaValue::int64(tag)}};
  if (v) f.emplace_back("embedding", vec(*v));
  return user_doc(tables(), tables().users, n, obj(std::move(f)));
}

uint64_t counter(const Lazy<Counter>& c) { return c->value().get(); }

TEST(VectorIndexManager, BootstrappingAnswers) {
  const auto record = index_record(10, config(4, enabled(snap(5))));
  auto docs = standard_index_docs(tables());
  docs.push_back(record);
  const auto registry = bootstrap_from(tables(), docs);
  VectorIndexManager m = VectorIndexManager::bootstrap_index_metadata(registry);
  EXPECT_TRUE(m.is_bootstrapping());
  EXPECT_EQ(m.indexes().size(), 1u);
  const auto d = user(1, std::vector<float>{1, 2, 3, 4}, 0);
  EXPECT_EQ(m.update(registry, nullptr, &d, at(6)), 0u);
  const std::string unavailable = "Vector indexes are bootstrapping and not yet available for use";
  EXPECT_EQ(message([&] { (void)m.require_ready_index(index_id(10)); }), unavailable);
  EXPECT_EQ(message([&] { (void)m.num_transactions(index_id(10)); }), unavailable);
  EXPECT_EQ(message([&] { (void)m.backfilled_and_enabled_index_sizes(); }), unavailable);
  EXPECT_TRUE(m.flushable_in_memory_index_sizes().empty());
  // Metadata writes still keep the states current.
  const auto advanced = index_record(10, config(4, enabled(snap(9))));
  m.update(registry, &record, &advanced, at(9));
  EXPECT_EQ(m.indexes().find(index_id(10))->state, enabled(snap(9)));
}

TEST(VectorIndexManager, WriteSizesCountEveryIndexOfTheTable) {
  const auto a = index_record(10, config(1536, backfilling()));
  const auto b = index_record(11, config(768, backfilling()));
  auto docs = standard_index_docs(tables());
  docs.push_back(a);
  docs.push_back(b);
  const auto registry = bootstrap_from(tables(), docs);
  VectorIndexManager m = VectorIndexManager::ready({});
  m.update(registry, nullptr, &a, at(1));
  m.update(registry, nullptr, &b, at(1));
  const auto no_vector = user(1, std::nullopt, 0);
  EXPECT_EQ(m.update(registry, nullptr, &no_vector, at(2)), 9316u);
  EXPECT_EQ(*m.num_transactions(index_id(10)), 1u);
  // A missing entry for a registry index fails.
  VectorIndexManager empty = VectorIndexManager::ready({});
  EXPECT_EQ(message([&] { empty.update(registry, nullptr, &no_vector, at(2)); }),
            "Missing vector index for " + index_id(10).debug_string());
  // A metadata write of a database index leaves the manager alone.
  const auto db = index_doc(tables(), 12, tables().users, "by_tag", db_config({"tag"}));
  EXPECT_EQ(m.update(registry, nullptr, &db, at(3)), 0u);
  EXPECT_EQ(m.indexes().size(), 2u);
}

TEST(VectorIndexManager, MetadataTransitions) {
  const auto registry = bootstrap_from(tables(), standard_index_docs(tables()));
  VectorIndexManager m = VectorIndexManager::ready({});
  const auto rec = [](si::VectorIndexState s) { return index_record(10, config(4, std::move(s))); };

  EXPECT_TRUE(message([&] {
                const auto r = rec(backfilled(snap(1)));
                m.update(registry, nullptr, &r, at(1));
              }).starts_with("Inserted new search index that wasn't backfilling: "));

  const uint64_t created = counter(VECTOR_UPDATE_INDEX_CREATED_TOTAL);
  auto cur = rec(backfilling());
  m.update(registry, nullptr, &cur, at(5));
  EXPECT_EQ(counter(VECTOR_UPDATE_INDEX_CREATED_TOTAL), created + 1);
  // Writes at 6 and 8 into the memory index.
  const auto d6 = user(1, std::vector<float>{1, 0, 0, 0}, 0);
  const auto d8 = user(2, std::vector<float>{0, 1, 0, 0}, 0);
  auto reg = [&] {
    auto docs = standard_index_docs(tables());
    docs.push_back(cur);
    return bootstrap_from(tables(), docs);
  };
  m.update(reg(), nullptr, &d6, at(6));
  m.update(reg(), nullptr, &d8, at(8));

  const auto step = [&](si::VectorIndexState s, uint64_t ts) {
    auto next = rec(std::move(s));
    m.update(registry, &cur, &next, at(ts));
    cur = next;
  };
  const auto memory_docs = [&] {
    return m.indexes().find(index_id(10))->memory_index->num_documents();
  };
  // Backfill progress truncates at the cursor's successor.
  step(backfilling(6), 9);
  EXPECT_EQ(memory_docs(), 1u);

  struct Case {
    si::VectorIndexState next;
    std::string want;
    int64_t advanced, backfilled;
  };
  const std::vector<Case> cases = {
      {backfilled(snap(7)), "ok", 1, 0},
      {backfilled(snap(7)), "ok", 0, 0},  // not newer: nothing
      {enabled(snap(7)), "ok", 0, 1},     // enabling applies with the same snapshot
      {enabled(snap(7)), "ok", 0, 0},
      {backfilled(snap(7, {segment("s")}), true), "Snapshot mismatch when disabling vector index",
       0, 0},
      {backfilled(snap(7), false), "Disabled vector index must be staged", 0, 0},
      {backfilled(snap(7), true), "ok", 0, 0},
  };
  for (const Case& c : cases) {
    const uint64_t adv = counter(VECTOR_UPDATE_INDEX_ADVANCED_TOTAL);
    const uint64_t bf = counter(VECTOR_UPDATE_INDEX_BACKFILLED_TOTAL);
    const si::VectorIndexState before = m.indexes().find(index_id(10))->state;
    const auto next = rec(c.next);
    EXPECT_EQ(message([&] { m.update(registry, &cur, &next, at(10)); }), c.want)
        << c.next.debug_string();
    EXPECT_EQ(counter(VECTOR_UPDATE_INDEX_ADVANCED_TOTAL) - adv, uint64_t(c.advanced));
    EXPECT_EQ(counter(VECTOR_UPDATE_INDEX_BACKFILLED_TOTAL) - bf, uint64_t(c.backfilled));
    // A disable (staged, same snapshot) keeps the enabled entry as it is.
    if (c.want == "ok" && !std::holds_alternative<si::VectorIndexState::Backfilled>(c.next.v)) {
      cur = next;
    } else if (c.want == "ok" && c.advanced == 0 && c.backfilled == 0) {
      EXPECT_EQ(m.indexes().find(index_id(10))->state, before);
    }
    if (c.want == "ok" && c.advanced == 1) cur = next;
  }
  // A newer enabled snapshot truncates the memory index to the writes after it.
  const uint64_t adv = counter(VECTOR_UPDATE_INDEX_ADVANCED_TOTAL);
  cur = rec(enabled(snap(7)));
  step(enabled(snap(8)), 11);
  EXPECT_EQ(counter(VECTOR_UPDATE_INDEX_ADVANCED_TOTAL), adv + 1);
  EXPECT_EQ(memory_docs(), 0u);
  EXPECT_TRUE(message([&] {
                const auto bad = rec(backfilling());
                m.update(registry, &cur, &bad, at(12));
              }).starts_with("Invalid index type transition: "));
  const auto db = index_doc(tables(), 10, tables().users, "by_vec10", db_config({"tag"}));
  EXPECT_TRUE(message([&] {
                m.update(registry, &cur, &db, at(12));
              }).starts_with("Invalid index type transition: "));
  // Dropping, also an index the manager does not know, counts a deletion.
  const uint64_t deleted = counter(VECTOR_UPDATE_INDEX_DELETED_TOTAL);
  m.update(registry, &cur, nullptr, at(13));
  const auto other = index_record(11, config(4, backfilling()));
  m.update(registry, &other, nullptr, at(13));
  EXPECT_EQ(counter(VECTOR_UPDATE_INDEX_DELETED_TOTAL), deleted + 2);
  EXPECT_TRUE(m.indexes().empty());
}

// Answers the disk side exactly: every document the snapshot's segments hold (as of the snapshot
// timestamp), scored and filtered as the engine does, limit + delta best.
class ExactSearcher : public VectorSearcher {
 public:
  std::map<value::InternalId, std::pair<NormalizedBrenixDocument, Timestamp>> on_disk;
  uint32_t last_delta = 0;
  runtime::Future<std::vector<VectorSearchQueryResult>> execute_multi_segment_vector_query(
      std::shared_ptr<storage::Storage>, std::vector<si::FragmentedVectorSegmentPaths>,
      BrenixSchema, CompiledVectorSearch q, uint32_t delta,
      common::types::SearchIndexMetricLabels) override {
    last_delta = delta;
    const auto v = cosine_preprocess(q.vector);
    std::vector<VectorSearchQueryResult> out;
    for (const auto& [id, e] : on_disk) {
      if (e.first.matches(q)) out.push_back({dot(v, e.first.vector), id, e.second});
    }
    sort_descending(out);
    if (out.size() > q.limit + delta) out.resize(q.limit + delta);
    co_return out;
  }
  runtime::Future<si::FragmentedVectorSegment> execute_vector_compaction(
      std::shared_ptr<storage::Storage>, std::vector<si::FragmentedVectorSegmentPaths>, size_t,
      common::types::SearchIndexMetricLabels) override {
    std::optional<si::FragmentedVectorSegment> none;
    if (!none) throw errors::Error("not offered");
    co_return std::move(*none);
  }
};

TEST(VectorIndexManager, SearchDropsStaleDiskHitsAndMergesMemory) {
  const IndexConfig cfg = config(4, enabled(snap(100, {segment("s")})));
  const auto record = index_record(10, cfg);
  auto docs = standard_index_docs(tables());
  docs.push_back(record);
  const auto registry = bootstrap_from(tables(), docs);
  const indexing::Index index = registry.vector_indexes_by_table(tables().users).at(0);
  const BrenixSchema schema = BrenixSchema::make(std::get<IndexConfig::Vector>(cfg.v).spec);

  std::mt19937 rng(7);
  std::uniform_real_distribution<float> uni(-1, 1);
  const auto random_vec = [&] {
    return std::vector<float>{uni(rng), uni(rng), uni(rng), uni(rng)};
  };
  // 200 documents on disk at ts 50..; the memory index begins after the snapshot at 100.
  ExactSearcher searcher;
  std::map<uint32_t, std::pair<ResolvedDocument, uint64_t>> current;
  for (uint32_t n = 1; n <= 200; ++n) {
    auto d = user(n, random_vec(), n % 3);
    searcher.on_disk.insert_or_assign(
        d.developer_id().internal_id(),
        std::pair{NormalizedBrenixDocument::from(*schema.index(d)), Timestamp::from_u64(50)});
    current.insert_or_assign(n, std::pair{d, uint64_t(50)});
  }
  MemoryVectorIndex memory(at(101));
  VectorIndexManager::Map map;
  map.insert(index_id(10), {std::get<IndexConfig::Vector>(cfg.v).on_disk_state, memory});
  VectorIndexManager m = VectorIndexManager::ready(map);
  // Replaces (vector changed, removed, made invalid, filter value changed), deletes, inserts.
  uint64_t ts = 101;
  for (int i = 0; i < 300; ++i, ++ts) {
    const uint32_t n = 1 + rng() % 260;
    auto it = current.find(n);
    const ResolvedDocument* old = it == current.end() ? nullptr : &it->second.first;
    std::optional<ResolvedDocument> now;
    switch (rng() % 5) {
      case 0:
        break;  // delete
      case 1:
        now = user(n, std::nullopt, n % 3);
        break;
      case 2:
        now = user(n, std::vector<float>{1, 2, 3}, n % 3);
        break;
      case 3: {
        // The filter value changes, the vector (if any) stays.
        std::optional<BrenixDocument> prev = old ? schema.index(*old) : std::nullopt;
        now = user(n, prev ? prev->vector : random_vec(), (n + 1) % 3);
        break;
      }
      default:
        now = user(n, random_vec(), rng() % 3);
        break;
    }
    if (!old && !now) continue;
    m.update(registry, old, now ? &*now : nullptr, at(ts));
    if (now) {
      current.insert_or_assign(n, std::pair{*now, ts});
    } else {
      current.erase(n);
    }
  }
  // 100 random queries, with and without filters, against an exact search of the current
  // documents.
  for (int q = 0; q < 100; ++q) {
    std::vector<VectorSearchExpression> filters;
    if (q % 2 == 1) {
      filters.push_back({VectorSearchExpression::Eq{path("tag"), QuorvaValue::int64(q % 3)}});
    }
    const auto query_vec = random_vec();
    InternalVectorSearch s{index.name(), value::TableName::from_str("users"), query_vec,
                           uint32_t(1 + q % 20), filters};
    const CompiledVectorSearch compiled = schema.compile(s);
    const auto got = run_now(m.vector_search(index, s, searcher));
    std::vector<VectorSearchQueryResult> want;
    const auto v = cosine_preprocess(query_vec);
    for (const auto& [n, e] : current) {
      const auto d = schema.index(e.first);
      if (!d) continue;
      const auto nd = NormalizedBrenixDocument::from(*d);
      if (nd.matches(compiled))
        want.push_back({dot(v, nd.vector), d->id, Timestamp::from_u64(e.second)});
    }
    sort_descending(want);
    if (want.size() > compiled.limit) want.resize(compiled.limit);
    ASSERT_EQ(got.size(), want.size()) << q;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_NEAR(got[i].score, want[i].score, 1e-5) << q;
      EXPECT_EQ(got[i].id, want[i].id) << q;
      EXPECT_EQ(got[i].ts, want[i].ts) << q;
    }
  }
  EXPECT_GT(searcher.last_delta, 0u);
}

TEST(VectorIndexManager, SearchCutsTheMergeAndRefusesOtherIndexes) {
  const IndexConfig cfg = config(2, enabled(snap(100, {segment("s")})), {});
  const auto record = index_record(10, cfg);
  const auto backfill_record = index_record(11, config(2, backfilling()), "by_vec_backfill");
  auto docs = standard_index_docs(tables());
  docs.push_back(record);
  docs.push_back(backfill_record);
  const auto registry = bootstrap_from(tables(), docs);
  const auto indexes = registry.vector_indexes_by_table(tables().users);
  const BrenixSchema schema = BrenixSchema::make(std::get<IndexConfig::Vector>(cfg.v).spec);
  // Disk: 0.8 and 0.7 against (1, 0); memory: 0.9 and 0.1.
  ExactSearcher searcher;
  const auto put_disk = [&](uint32_t n, float y) {
    const auto d = user(n, std::vector<float>{1, y}, 0);
    searcher.on_disk.insert_or_assign(
        d.developer_id().internal_id(),
        std::pair{NormalizedBrenixDocument::from(*schema.index(d)), Timestamp::from_u64(10)});
  };
  const auto y_for = [](float cos) { return std::sqrt(1 / (cos * cos) - 1); };
  put_disk(1, y_for(0.8f));
  put_disk(2, y_for(0.7f));
  VectorIndexManager::Map map;
  map.insert(index_id(10),
             {std::get<IndexConfig::Vector>(cfg.v).on_disk_state, MemoryVectorIndex(at(101))});
  map.insert(index_id(11), {backfilling(), MemoryVectorIndex(at(1))});
  VectorIndexManager m = VectorIndexManager::ready(map);
  for (auto [n, cos] : {std::pair{3u, 0.9f}, std::pair{4u, 0.1f}}) {
    const auto d = user(n, std::vector<float>{1, y_for(cos)}, 0);
    m.update(registry, nullptr, &d, at(101));
  }
  const indexing::Index& index =
      indexes.at(0).name().descriptor().as_str() == "by_vec10" ? indexes.at(0) : indexes.at(1);
  const indexing::Index& backfilling_index =
      &index == &indexes.at(0) ? indexes.at(1) : indexes.at(0);
  InternalVectorSearch s{index.name(), value::TableName::from_str("users"), {1, 0}, 2, {}};
  const auto before = VECTOR_SEARCH_NUM_DISCARDED_REVISIONS_TOTAL->value().sum();
  const auto got = run_now(m.vector_search(index, s, searcher));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NEAR(got[0].score, 0.9f, 1e-5);
  EXPECT_NEAR(got[1].score, 0.8f, 1e-5);
  EXPECT_EQ(VECTOR_SEARCH_NUM_DISCARDED_REVISIONS_TOTAL->value().sum() - before, 2.0);

  InternalVectorSearch b{
      backfilling_index.name(), value::TableName::from_str("users"), {1, 0}, 2, {}};
  EXPECT_EQ(message([&] { (void)run_now(m.vector_search(backfilling_index, b, searcher)); }),
            "Index users.by_vec_backfill is currently backfilling and not available to query yet.");
  const indexing::Index db_index = *registry.enabled_indexes_for_table(tables().users).begin();
  InternalVectorSearch d{db_index.name(), value::TableName::from_str("users"), {1, 0}, 2, {}};
  EXPECT_EQ(message([&] { (void)run_now(m.vector_search(db_index, d, searcher)); }),
            "Index users." + std::string(db_index.name().descriptor().as_str()) +
                " is not a vector index");
}

}  // namespace vector_index_manager_test
}  // namespace
}  // namespace quorva::vector
