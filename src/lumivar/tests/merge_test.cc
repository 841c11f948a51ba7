#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "base/error/error.h"
#include "lumivar/common/binary.h"
#include "lumivar/directory/ram_directory.h"
#include "lumivar/error/lumivar_error.h"
#include "lumivar/indexer/merger.h"
#include "lumivar/indexer/segment_writer.h"
#include "lumivar/tests/segment_model.h"

namespace quorva::lumivar {
namespace {
namespace merge_test {

using namespace testing;

struct Source {
  Index index;
  Segment segment;
  std::vector<Document> docs;
};

Source make_source(const Schema& schema, const Fields& fl, unsigned seed, size_t n, const IndexSettings& settings = {},
                   uint64_t base = 0) {
  std::mt19937 rng(seed);
  std::vector<Document> docs;
  for (size_t k = 0; k < n; ++k) docs.push_back(random_document(rng, fl, base + rng() % 60));
  Index index = Index::create(RamDirectory().box_clone(), schema, settings);
  SingleSegmentIndexWriter w(index, 5'000'000);
  for (const auto& d : docs) w.add_document(d);
  Index done = w.finalize();
  // The stored order of a sorted source.
  const auto seg = done.searchable_segments().at(0);
  if (settings.sort_by_field) {
    std::vector<uint32_t> order(docs.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    const bool asc = settings.sort_by_field->order == Order::kAsc;
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      const uint64_t x = std::get<uint64_t>(*docs[a].get_first(fl.n)), y = std::get<uint64_t>(*docs[b].get_first(fl.n));
      return asc ? x < y : x > y;
    });
    std::vector<Document> sorted;
    for (uint32_t i : order) sorted.push_back(docs[i]);
    docs = sorted;
  }
  return Source{done, seg, docs};
}

TEST(Merge, RandomSegmentsEqualOneSegmentOfTheSurvivors) {
  Fields fl;
  const Schema schema = model_schema(fl);
  std::mt19937 rng(17);
  for (int round = 0; round < 6; ++round) {
    const bool sorted = round % 2 == 1;
    std::vector<Source> sources;
    std::vector<Segment> segments;
    std::vector<std::optional<AliveBitSet>> alive;
    const size_t count = 2 + round % 3;
    // A sorted merge takes segments sorted by the same field, as the segments of a sorted index
    // are; round 5 has disjoint ranges, which merge by stacking.
    const Order order = round == 3 ? Order::kDesc : Order::kAsc;
    for (size_t s = 0; s < count; ++s) {
      const size_t n = s == 1 && round == 2 ? 0 : 50 + rng() % 250;
      IndexSettings src_settings;
      if (sorted) src_settings.sort_by_field = IndexSortByField{"n", order};
      sources.push_back(make_source(schema, fl, static_cast<unsigned>(round * 10 + s), n, src_settings, round == 5 ? 100 * s : 0));
      segments.push_back(sources.back().segment);
      if (rng() % 3 == 0 || n == 0) {
        alive.emplace_back();
      } else {
        std::vector<uint32_t> deleted;
        const bool all = round == 3 && s == 0;
        for (uint32_t d = 0; d < n; ++d) {
          if (all || rng() % 4 == 0) deleted.push_back(d);
        }
        alive.push_back(AliveBitSet::for_test_from_deleted_docs(deleted, static_cast<uint32_t>(n)));
      }
    }
    IndexSettings settings;
    if (sorted) settings.sort_by_field = IndexSortByField{"n", order};
    const FilteredMerge merged = merge_filtered_segments(segments, settings, alive, RamDirectory().box_clone());
    // The mapping: every kept document once, each segment's in increasing id.
    std::vector<Document> survivors;
    std::map<uint32_t, int64_t> last;
    std::set<std::pair<uint32_t, uint32_t>> seen;
    bool any_deletes = false;
    for (const DocAddress& a : merged.doc_mapping) {
      ASSERT_LT(a.segment_ord, sources.size());
      EXPECT_TRUE(!alive[a.segment_ord] || alive[a.segment_ord]->is_alive(a.doc_id));
      EXPECT_GT(static_cast<int64_t>(a.doc_id), last.count(a.segment_ord) ? last[a.segment_ord] : -1);
      last[a.segment_ord] = a.doc_id;
      EXPECT_TRUE(seen.insert({a.segment_ord, a.doc_id}).second);
      survivors.push_back(sources[a.segment_ord].docs[a.doc_id]);
    }
    size_t kept = 0;
    for (size_t s = 0; s < sources.size(); ++s) {
      kept += alive[s] ? alive[s]->num_alive_docs() : sources[s].docs.size();
      any_deletes |= alive[s].has_value();
    }
    EXPECT_EQ(survivors.size(), kept);
    // Disjoint ranges stack the segments; overlapping ones interleave them.
    const bool stacked = std::is_sorted(merged.doc_mapping.begin(), merged.doc_mapping.end(),
                                        [](const DocAddress& a, const DocAddress& b) { return a.segment_ord < b.segment_ord; });
    if (round == 5) {
      EXPECT_TRUE(stacked);
    }
    if (round == 1) {  // (in round 3 the segment left after its deletions stands alone)
      EXPECT_FALSE(stacked);
    }
    if (sorted) {
      for (size_t i = 1; i < survivors.size(); ++i) {
        const uint64_t a = std::get<uint64_t>(*survivors[i - 1].get_first(fl.n));
        const uint64_t b = std::get<uint64_t>(*survivors[i].get_first(fl.n));
        EXPECT_TRUE(round == 3 ? a >= b : a <= b);
      }
    }
    check_segment(merged.index, fl, survivors, !any_deletes);
    const IndexMeta meta = merged.index.load_metas();
    EXPECT_EQ(meta.opstamp, 0u);
    std::string payload = "Segments Merge: [";
    for (size_t s = 0; s < segments.size(); ++s) payload += (s ? " " : "") + segments[s].id().uuid_string();
    EXPECT_EQ(meta.payload, payload + "]");
  }
}

TEST(Merge, RefusalsAndEmptyResults) {
  Fields fl;
  const Schema schema = model_schema(fl);
  auto message = [](const std::function<void()>& f) {
    try {
      f();
    } catch (const errors::Error& e) {
      return e.display();
    }
    return std::string("no error");
  };
  EXPECT_EQ(message([] { merge_filtered_segments({}, IndexSettings{}, {}, RamDirectory().box_clone()); }),
            "An invalid argument was passed: 'No segments given to merge'");
  SchemaBuilder other;
  other.add_field(FieldEntry::new_u64("n", NumericOptions{true, true, Cardinality::kSingleValue, true}));
  const Source a = make_source(schema, fl, 1, 10);
  Index b_index = Index::create(RamDirectory().box_clone(), other.build(), IndexSettings{});
  SingleSegmentIndexWriter w(b_index, 1'000'000);
  Document d;
  d.add_u64(Field{0}, 1);
  w.add_document(d);
  const Index b = w.finalize();
  EXPECT_EQ(message([&] {
              merge_filtered_segments({a.segment, b.searchable_segments()[0]}, IndexSettings{}, {}, RamDirectory().box_clone());
            }),
            "An invalid argument was passed: 'Attempt to merge different schema indices'");

  // Nothing kept: an empty segment whose columns hold nothing.
  const AliveBitSet none = AliveBitSet::for_test_from_deleted_docs({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 10);
  const FilteredMerge empty = merge_filtered_segments({a.segment}, IndexSettings{}, {none}, RamDirectory().box_clone());
  EXPECT_TRUE(empty.doc_mapping.empty());
  const SegmentReader r = SegmentReader::open(empty.index.searchable_segments()[0]);
  EXPECT_EQ(r.max_doc(), 0u);
  EXPECT_EQ(r.fast_fields().u64("n")->num_vals(), 0u);
  EXPECT_EQ(r.fast_fields().u64("n")->max_value(), 0u);
  EXPECT_EQ(r.inverted_index(fl.title)->terms().num_terms(), 0u);

  // One source with an alive set, with or without a sort field: the kept documents in id order.
  for (bool sort : {false, true}) {
    IndexSettings settings;
    if (sort) settings.sort_by_field = IndexSortByField{"n", Order::kDesc};
    const AliveBitSet some = AliveBitSet::for_test_from_deleted_docs({1, 4}, 10);
    const FilteredMerge one = merge_filtered_segments({a.segment}, settings, {some}, RamDirectory().box_clone());
    std::vector<uint32_t> ids;
    for (const auto& x : one.doc_mapping) ids.push_back(x.doc_id);
    EXPECT_EQ(ids, (std::vector<uint32_t>{0, 2, 3, 5, 6, 7, 8, 9}));
  }
}

TEST(Merge, LargeStoresAreStackedByteForByte) {
  Fields fl;
  const Schema schema = model_schema(fl);
  IndexSettings small_blocks;
  small_blocks.docstore_blocksize = 512;  // many checkpoints
  std::vector<Source> sources;
  std::vector<Segment> segments;
  for (unsigned s = 0; s < 3; ++s) {
    sources.push_back(make_source(schema, fl, 100 + s, s == 1 ? 3 : 300, small_blocks));
    segments.push_back(sources.back().segment);
  }
  const FilteredMerge merged = merge_filtered_segments(segments, small_blocks, {}, RamDirectory().box_clone());
  const SegmentReader r = SegmentReader::open(merged.index.searchable_segments()[0]);
  const OwnedBytes merged_store = r.get_store_reader(1).block_data().read_bytes();
  const OwnedBytes first = SegmentReader::open(segments[0]).get_store_reader(1).block_data().read_bytes();
  ASSERT_GE(SegmentReader::open(segments[0]).get_store_reader(1).block_checkpoints().size(), 6u);
  ASSERT_GE(merged_store.len(), first.len());
  EXPECT_EQ(merged_store.slice_to(first.len()), first);
  std::vector<Document> all;
  for (const auto& s : sources) all.insert(all.end(), s.docs.begin(), s.docs.end());
  check_segment(merged.index, fl, all);
}

TEST(Merge, DeltaComputer) {
  DeltaComputer d;
  const std::vector<uint32_t> p = {3, 5, 5, 9};
  const auto out = d.compute_delta(p);
  EXPECT_EQ(std::vector<uint32_t>(out.begin(), out.end()), (std::vector<uint32_t>{3, 2, 0, 4}));
  std::vector<uint32_t> big(1000);
  for (uint32_t i = 0; i < big.size(); ++i) big[i] = i * 2;
  EXPECT_EQ(d.compute_delta(big)[999], 2u);
}

}  // namespace merge_test
}  // namespace
}  // namespace quorva::lumivar
