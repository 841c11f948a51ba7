// Search through engine segments: documents of a disk snapshot flushed into a plain and an HNSW
// segment, restored from their archives and loaded, later writes in the memory index, searched
// through the manager with a searcher over the local segment directories, against an exact
// search over the current documents.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "indexing/tests/test_util.h"
#include "vector/brenix_segments.h"
#include "vector/tests/local_vector_searcher.h"
#include "vector/tests/segment_test_util.h"
#include "vector/vector_index_manager.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorva::vector {
namespace {
namespace segment_search_test {

using namespace indexing::testing;  // NOLINT
using namespace vector::testing;    // NOLINT
using common::bootstrap_model::IndexConfig;
using common::document::ResolvedDocument;
using sync_types::Timestamp;
using value::QuorvaValue;
namespace si = common::search_index;

constexpr uint32_t kDims = 16;

const Tables& tables() {
  static const Tables t;
  return t;
}

QuorvaValue vec(const std::vector<float>& v) {
  std::vector<QuorvaValue> e;
  for (float x : v) e.push_back(QuorvaValue::float64(x));
  return QuorvaValue(value::QuorvaArray::try_from(std::move(e)));
}

ResolvedDocument user(uint32_t n, std::optional<std::vector<float>> v, int64_t tag, int64_t group) {
  std::vector<std::pair<std::string_view, QuorvaValue>> f = {
      {"tag", QuorvaValue::int64(tag)}, {"group", QuorvaValue::string(std::to_string(group))}};
  if (v) f.emplace_back("embedding", vec(*v));
  return user_doc(tables(), tables().users, n, obj(std::move(f)));
}

TEST(VectorSegmentSearch, MatchesExactSearchOverCurrentDocuments) {
  TempDir dir;
  si::VectorIndexSpec spec{
      si::VectorDimensions::try_from(kDims), path("embedding"), {path("tag"), path("group")}};
  const si::VectorIndexSnapshot snap{
      si::VectorIndexSnapshotData::multi_segment({segment_record("plain"), segment_record("hnsw")}),
      Timestamp::from_u64(100)};
  const IndexConfig cfg{IndexConfig::Vector{spec, {si::VectorIndexState::SnapshottedAt{snap}}}};
  auto docs = standard_index_docs(tables());
  docs.push_back(index_doc(tables(), 10, tables().users, "by_embedding", cfg));
  const auto registry = bootstrap_from(tables(), docs);
  const indexing::Index index = registry.vector_indexes_by_table(tables().users).at(0);
  const BrenixSchema schema = BrenixSchema::make(spec);

  std::mt19937 rng(11);
  std::normal_distribution<float> normal;
  const auto random_vec = [&] {
    std::vector<float> v(kDims);
    for (float& x : v) x = normal(rng);
    return v;
  };
  constexpr uint32_t kDocs = 2000;
  std::map<uint32_t, std::pair<ResolvedDocument, uint64_t>> current;
  std::vector<common::persistence::DocumentLogEntry> plain_docs, hnsw_docs;
  for (uint32_t n = 1; n <= kDocs; ++n) {
    auto d = user(n, random_vec(), n % 4, n % 3);
    (n % 2 ? plain_docs : hnsw_docs).push_back(log_entry(d, 40 + n % 50));
    current.insert_or_assign(n, std::pair{d, uint64_t(40 + n % 50)});
  }
  LocalVectorSearcher searcher;
  LoadedPreviousSegments none;
  const auto plain = build_disk_index(schema, dir.path / "plain", plain_docs, none, UINT64_MAX);
  const auto hnsw = build_disk_index(schema, dir.path / "hnsw", hnsw_docs, none, 0);
  ASSERT_TRUE(plain && hnsw);
  searcher.segments["plain"] = restore_and_load(*plain);
  searcher.segments["hnsw"] = restore_and_load(*hnsw);
  ASSERT_EQ(searcher.segments["plain"]->segment_type(), segment::SegmentType::kPlain);
  ASSERT_EQ(searcher.segments["hnsw"]->segment_type(), segment::SegmentType::kIndexed);
  ASSERT_EQ(searcher.segments["hnsw"]->available_point_count(), kDocs / 2);

  VectorIndexManager::Map map;
  map.insert(index_id(10),
             {std::get<IndexConfig::Vector>(cfg.v).on_disk_state,
              MemoryVectorIndex(WriteTimestamp::committed(Timestamp::from_u64(101)))});
  VectorIndexManager m = VectorIndexManager::ready(map);
  // Later writes: replaces with the vector kept, changed, removed or made invalid, filter value
  // changes, deletes and inserts.
  uint64_t ts = 101;
  for (int i = 0; i < 400; ++i, ++ts) {
    const uint32_t n = 1 + rng() % (kDocs + 100);
    auto it = current.find(n);
    const ResolvedDocument* old = it == current.end() ? nullptr : &it->second.first;
    std::optional<BrenixDocument> prev = old ? schema.index(*old) : std::nullopt;
    std::optional<ResolvedDocument> now;
    switch (rng() % 6) {
      case 0:
        break;
      case 1:
        now = user(n, std::nullopt, n % 4, n % 3);
        break;
      case 2:
        now = user(n, std::vector<float>{1, 2, 3}, n % 4, n % 3);
        break;
      case 3:
        now = user(n, prev ? prev->vector : random_vec(), (n + 1) % 4, n % 3);
        break;
      case 4:
        now = user(n, prev ? prev->vector : random_vec(), n % 4, (n + 1) % 3);
        break;
      default:
        now = user(n, random_vec(), rng() % 4, rng() % 3);
        break;
    }
    if (!old && !now) continue;
    m.update(registry, old, now ? &*now : nullptr,
             WriteTimestamp::committed(Timestamp::from_u64(ts)));
    if (now) {
      current.insert_or_assign(n, std::pair{*now, ts});
    } else {
      current.erase(n);
    }
  }

  size_t found = 0, wanted = 0;
  for (int q = 0; q < 200; ++q) {
    std::vector<VectorSearchExpression> filters;
    if (q % 3 == 1) {
      filters.push_back({VectorSearchExpression::Eq{path("tag"), QuorvaValue::int64(q % 4)}});
    } else if (q % 3 == 2) {
      filters.push_back({VectorSearchExpression::Eq{path("tag"), QuorvaValue::int64(q % 4)}});
      filters.push_back({VectorSearchExpression::In{
          path("group"), {QuorvaValue::string("0"), QuorvaValue::string("2")}}});
    }
    const auto query_vec = random_vec();
    const InternalVectorSearch s{index.name(), value::TableName::from_str("users"), query_vec, 10,
                                 filters};
    const CompiledVectorSearch compiled = schema.compile(s);
    std::vector<VectorSearchQueryResult> want;
    const auto v = cosine_preprocess(query_vec);
    for (const auto& [n, e] : current) {
      const auto d = schema.index(e.first);
      if (!d) continue;
      const auto nd = NormalizedBrenixDocument::from(*d);
      if (nd.matches(compiled)) {
        want.push_back({dot(v, nd.vector), d->id, Timestamp::from_u64(e.second)});
      }
    }
    sort_descending(want);
    if (want.size() > compiled.limit) want.resize(compiled.limit);

    searcher.exact = true;
    const auto got = run_now(m.vector_search(index, s, searcher));
    ASSERT_EQ(got.size(), want.size()) << q;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_NEAR(got[i].score, want[i].score, 1e-5) << q << " " << i;
      EXPECT_EQ(got[i].ts, want[i].ts) << q << " " << i;
    }
    std::set<value::InternalId> want_ids, got_ids;
    for (const auto& r : want) want_ids.insert(r.id);
    for (const auto& r : got) got_ids.insert(r.id);
    EXPECT_EQ(got_ids, want_ids) << q;

    searcher.exact = false;
    for (const auto& r : run_now(m.vector_search(index, s, searcher))) found += want_ids.count(r.id);
    wanted += want_ids.size();
  }
  EXPECT_GE(double(found) / double(wanted), 0.95);
}

}  // namespace segment_search_test
}  // namespace
}  // namespace quorva::vector
