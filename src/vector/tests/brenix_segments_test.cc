// Engine segments of a vector index: flush builds (documents that lose their vector, come back,
// or are deleted within one flush), the plain/HNSW choice, merges that drop stale copies of a
// document, and the refusals of loading a downloaded segment.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include "base/log/log.h"
#include "indexing/tests/test_util.h"
#include "vector/metrics.h"
#include "vector/tests/segment_test_util.h"
#include "vector_engine/segment/segment/segment_state.h"

namespace quorva::vector {
namespace {
namespace brenix_segments_test {

using namespace indexing::testing;  // NOLINT
using namespace vector::testing;    // NOLINT
using common::document::ResolvedDocument;
using common::persistence::DocumentLogEntry;
using value::QuorvaValue;
namespace fs = std::filesystem;
namespace si = common::search_index;

const Tables& tables() {
  static const Tables t;
  return t;
}

QuorvaValue vec(const std::vector<float>& v) {
  std::vector<QuorvaValue> e;
  for (float x : v) e.push_back(QuorvaValue::float64(x));
  return QuorvaValue(value::QuorvaArray::try_from(std::move(e)));
}

// Document n of "users" with a tag and, unless none, an embedding.
ResolvedDocument doc(uint32_t n, std::optional<std::vector<float>> v, int64_t tag = 0) {
  std::vector<std::pair<std::string_view, QuorvaValue>> f = {{"tag", QuorvaValue::int64(tag)}};
  if (v) f.emplace_back("embedding", vec(*v));
  return user_doc(tables(), tables().users, n, obj(std::move(f)));
}

BrenixSchema schema(uint32_t dims = 4) {
  return BrenixSchema::make(
      si::VectorIndexSpec{si::VectorDimensions::try_from(dims), path("embedding"), {path("tag")}});
}

value::InternalId id_of(uint32_t n) { return doc(n, std::nullopt).developer_id().internal_id(); }

// Every live point of a segment as document number -> commit timestamp, through an exact search
// (optionally filtered on the tag).
std::map<uint32_t, uint64_t> contents(const BrenixSchema& s, const segment::Segment& segment,
                                      std::optional<int64_t> tag = std::nullopt) {
  std::vector<VectorSearchExpression> filters;
  if (tag) filters.push_back({VectorSearchExpression::Eq{path("tag"), QuorvaValue::int64(*tag)}});
  const InternalVectorSearch q{
      common::types::TabletIndexName::create(tables().users, "by_embedding"),
      value::TableName::from_str("users"), std::vector<float>(s.dimension(), 1.0f), 256, filters};
  std::map<uint32_t, uint64_t> out;
  for (const auto& hit : search_segment(segment, s.compile(q), 0, 10'000, true)) {
    for (uint32_t n = 1; n <= 64; ++n) {
      if (id_of(n) == hit.id) out[n] = hit.ts.nanos();
    }
  }
  return out;
}

bool live(const segment::Segment& s, uint32_t n) {
  auto t = s.id_tracker()->borrow();
  const auto o = (*t)->internal_id(point_id(id_of(n)));
  return o && !(*t)->is_deleted_point(*o);
}

uint64_t disk_builds(std::string_view type) {
  return BRENIX_SEGMENT_DISK_BUILD_SECONDS
      ->get_metric_with({{"status", "success"}, {"index_type", std::string(type)}})
      ->value.count();
}

TEST(VectorFlushBuild, LastRevisionOfEachDocumentWins) {
  const BrenixSchema s = schema();
  const std::vector<float> a{1, 0, 0, 0}, b{0, 1, 0, 0}, b2{0, 0, 1, 0}, c{0, 0, 0, 1};
  // Plain (shipped as filled, deleted points flagged) and HNSW (rebuilt from the live points).
  for (const uint64_t threshold : {UINT64_MAX, uint64_t{0}}) {
    SCOPED_TRACE(threshold);
    TempDir dir;
    LoadedPreviousSegments none;
    const auto first = build_disk_index(
        s, dir.path / "first",
        {log_entry(doc(1, a), 1), log_entry(doc(2, b), 2), log_entry(doc(3, c), 3)}, none,
        UINT64_MAX);
    ASSERT_TRUE(first);
    auto previous = restore_and_load(*first);
    LoadedPreviousSegments prev;
    prev.segments = {previous.get()};

    log::CapturedLogs logs;
    const auto second = build_disk_index(s, dir.path / "second",
                                         {
                                             // 1 loses its vector: its point at 10 must not ship.
                                             log_entry(doc(1, a), 10),
                                             log_entry(doc(1, std::nullopt), 11),
                                             // 2 loses it and gets a new one, with a new tag.
                                             log_entry(doc(2, b), 12),
                                             log_entry(doc(2, std::nullopt), 13),
                                             log_entry(doc(2, b2, 5), 14),
                                             // 4 is new and loses its vector twice.
                                             log_entry(doc(4, a), 15),
                                             log_entry(doc(4, {{1, 2}}), 16),
                                             log_entry(doc(4, std::nullopt), 17),
                                             // 5 is inserted and deleted; 6 was never there.
                                             log_entry(doc(5, c), 18),
                                             tombstone(doc(5, c), 19),
                                             tombstone(doc(6, c), 20),
                                         },
                                         prev, threshold);
    ASSERT_TRUE(second);
    EXPECT_TRUE(logs.contains(log::Level::trace, "Skipping an invalid doc: "));
    EXPECT_TRUE(logs.contains(log::Level::trace, "Delete a point"));
    EXPECT_TRUE(logs.contains(log::Level::trace, "Point was neither added nor deleted!"));

    auto segment = restore_and_load(*second);
    EXPECT_EQ(contents(s, *segment), (std::map<uint32_t, uint64_t>{{2, 14}}));
    // The payload and the keyword index follow the revived point.
    EXPECT_EQ(contents(s, *segment, 5), (std::map<uint32_t, uint64_t>{{2, 14}}));
    EXPECT_TRUE(contents(s, *segment, 0).empty());
    EXPECT_EQ(second->num_vectors - second->num_deleted, 1u);
    if (threshold == 0) {
      EXPECT_EQ(second->num_vectors, 1u);
    }

    // Every entry deleted its document's earlier copy; 3 was not in the flush.
    EXPECT_FALSE(live(*previous, 1));
    EXPECT_FALSE(live(*previous, 2));
    EXPECT_TRUE(live(*previous, 3));
  }
}

TEST(VectorFlushBuild, NothingLeftGivesNoSegmentButKeepsTheDeletes) {
  const BrenixSchema s = schema();
  TempDir dir;
  LoadedPreviousSegments none;
  auto previous = restore_and_load(*build_disk_index(
      s, dir.path / "first", {log_entry(doc(1, {{1, 0, 0, 0}}), 1)}, none, UINT64_MAX));
  LoadedPreviousSegments prev;
  prev.segments = {previous.get()};
  log::CapturedLogs logs;
  const auto built =
      build_disk_index(s, dir.path / "second",
                       {tombstone(doc(1, std::nullopt), 5), tombstone(doc(2, std::nullopt), 6),
                        log_entry(doc(3, {{0, 1, 0, 0}}), 7), tombstone(doc(3, std::nullopt), 8)},
                       prev, UINT64_MAX);
  EXPECT_FALSE(built);
  EXPECT_TRUE(logs.contains(log::Level::debug, "Skipping an empty vector index for "));
  EXPECT_FALSE(live(*previous, 1));
}

TEST(VectorFlushBuild, FullScanThresholdChoosesPlainOrHnsw) {
  // points x 256 / 256 kilobytes against a threshold of 10.
  struct Case {
    uint32_t points;
    segment::SegmentType type;
    const char* label;
  };
  for (const Case& c : {Case{9, segment::SegmentType::kPlain, "plain"},
                        Case{10, segment::SegmentType::kIndexed, "hnsw"}}) {
    SCOPED_TRACE(c.points);
    const BrenixSchema s = schema(256);
    std::vector<DocumentLogEntry> entries;
    for (uint32_t n = 1; n <= c.points; ++n) {
      std::vector<float> v(256, 0.0f);
      v[n] = 1.0f;
      entries.push_back(log_entry(doc(n, v), n));
    }
    TempDir dir;
    LoadedPreviousSegments none;
    const uint64_t before = disk_builds(c.label);
    const auto built = build_disk_index(s, dir.path / "index", entries, none, 10);
    ASSERT_TRUE(built);
    EXPECT_EQ(disk_builds(c.label), before + 1);
    EXPECT_EQ(built->num_vectors, c.points);
    auto segment = restore_and_load(*built);
    EXPECT_EQ(segment->segment_type(), c.type);
    EXPECT_EQ(contents(s, *segment).size(), c.points);
  }
}

TEST(VectorMerge, KeepsTheNewestCopyOfADocument) {
  // Document 1 in both segments with these "_ts"; the survivor is told apart by its vector
  // (documents 2 and 3 point elsewhere).
  struct Case {
    uint64_t first_ts, second_ts;
    bool first_kept;
  };
  const std::vector<float> va{1, 0, 0, 0}, vb{0, 1, 0, 0};
  for (const Case& c : {Case{5, 7, false}, Case{7, 5, true}, Case{5, 5, true}}) {
    SCOPED_TRACE(::testing::PrintToString(std::pair{c.first_ts, c.second_ts}));
    const BrenixSchema s = schema();
    TempDir dir;
    LoadedPreviousSegments none;
    const auto one =
        build_disk_index(s, dir.path / "one",
                         {log_entry(doc(1, va), c.first_ts), log_entry(doc(2, {{0, 0, 1, 0}}), 1)},
                         none, UINT64_MAX);
    const auto two = build_disk_index(
        s, dir.path / "two",
        {log_entry(doc(1, vb), c.second_ts), log_entry(doc(3, {{0, 0, 0, 1}}), 2)}, none, 0);
    auto seg_one = restore_and_load(*one);
    auto seg_two = restore_and_load(*two);

    log::CapturedLogs logs;
    const uint64_t deduped = VECTOR_COMPACTION_DEDUPED_DOCUMENTS_TOTAL->value().get();
    fs::create_directories(dir.path / "tmp");
    fs::create_directories(dir.path / "out");
    const auto merged = merge_disk_segments_hnsw(
        {{untarred(one->paths), seg_one.get()}, {untarred(two->paths), seg_two.get()}}, 4,
        dir.path / "tmp", dir.path / "out");
    EXPECT_EQ(VECTOR_COMPACTION_DEDUPED_DOCUMENTS_TOTAL->value().get(), deduped + 1);
    EXPECT_TRUE(logs.contains(log::Level::info,
                              "present in 2 segments; kept the newest copy and deleted 1 stale "
                              "copies. This indicates segments poisoned by a past flusher bug."));
    EXPECT_EQ(merged.num_vectors, 3u);
    EXPECT_EQ(merged.num_deleted, 0u);
    EXPECT_EQ(DeletedBitset::load_from_path(merged.paths.deleted_bitset).num_deleted(), 0u);

    auto result = restore_and_load(merged);
    EXPECT_EQ(result->segment_type(), segment::SegmentType::kIndexed);
    EXPECT_EQ(result->available_point_count(), 3u);
    const auto all = contents(s, *result);
    EXPECT_EQ(all, (std::map<uint32_t, uint64_t>{
                       {1, std::max(c.first_ts, c.second_ts)}, {2, 1}, {3, 2}}));
    // The kept copy's vector scores 1 against itself.
    const InternalVectorSearch q{
        common::types::TabletIndexName::create(tables().users, "by_embedding"),
        value::TableName::from_str("users"),
        c.first_kept ? va : vb,
        1,
        {}};
    const auto top = search_segment(*result, s.compile(q), 0, 10'000, true);
    ASSERT_FALSE(top.empty());
    EXPECT_EQ(top[0].id, id_of(1));
    EXPECT_NEAR(top[0].score, 1.0f, 1e-6);
  }
}

TEST(VectorMerge, RefusesACopyWithoutTimestamp) {
  const BrenixSchema s = schema();
  TempDir dir;
  LoadedPreviousSegments none;
  const std::vector<float> v{1, 0, 0, 0};
  const auto one =
      build_disk_index(s, dir.path / "one", {log_entry(doc(1, v), 1)}, none, UINT64_MAX);
  auto seg_one = restore_and_load(*one);
  // A fresh segment whose copy of the document has no "_ts".
  segment::IdTrackerCell tracker = segment::make_shared_cell<std::unique_ptr<segment::IdTracker>>(
      std::make_unique<VectorMemoryIdTracker>());
  auto fresh = create_mutable_segment(dir.path / "fresh", tracker, 4, segment_config(4, true, 1));
  segment::NamedVectors named;
  named.insert(kDefaultVectorName,
               segment::CowVector(segment::Vector(segment::DenseVector(std::vector<float>(v)))));
  fresh->upsert_point(1, point_id(id_of(1)), std::move(named));
  fs::create_directories(dir.path / "tmp");
  fs::create_directories(dir.path / "out");
  try {
    merge_disk_segments_hnsw({{untarred(one->paths), seg_one.get()}, {std::nullopt, fresh.get()}},
                             4, dir.path / "tmp", dir.path / "out");
    FAIL() << "merged";
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.display(), "Missing _ts field");
  }
}

TEST(VectorSegmentLoad, RefusesInconsistentSegments) {
  const BrenixSchema s = schema();
  using Damage = std::function<void(const UntarredVectorDiskSegmentPaths&)>;
  const auto edit_config = [](const fs::path& dir,
                              const std::function<void(segment::VectorDataConfig&)>& f) {
    segment::SegmentState state = segment::load_state(dir);
    f(state.config.vector_data.at(kDefaultVectorName));
    segment::save_state(state, dir);
  };
  const auto write_ids = [](const UntarredVectorDiskSegmentPaths& p, uint32_t count,
                            uint32_t bits) {
    common::id_tracker::MemoryIdTracker ids;
    for (uint32_t i = 0; i < count; ++i) {
      common::id_tracker::QuorvaId id{};
      id[0] = static_cast<uint8_t>(i + 1);
      ids.insert(i, id);
    }
    ids.write_id_tracker_to_path(p.uuids);
    DeletedBitset(bits).write_to_path(p.deleted_bitset);
  };
  struct Case {
    const char* name;
    bool hnsw;
    Damage damage;
    std::string message;  // "{}" stands for the segment directory
  };
  const std::vector<Case> cases = {
      {"no version file", false, [](const auto& p) { fs::remove(p.segment_dir / "version.info"); },
       "Missing segment version for {}"},
      {"other version", false,
       [](const auto& p) { std::ofstream(p.segment_dir / "version.info") << "0.5.0"; },
       "Condition failed: `stored_version == app_version`"},
      {"memory storage", false,
       [&](const auto& p) {
         edit_config(p.segment_dir,
                     [](auto& v) { v.storage_type = segment::VectorStorageType::kMemory; });
       },
       "VectorStorageType::Memory is unsupported"},
      {"graph in memory", true,
       [&](const auto& p) {
         edit_config(p.segment_dir, [](auto& v) { v.index.hnsw.on_disk = false; });
       },
       "HNSW indexes are only supported when they're written to disk!"},
      {"more ids than vectors", false, [&](const auto& p) { write_ids(p, 3, 3); },
       "Condition failed: `vector_count == point_count`"},
      {"bitset of other length", false, [&](const auto& p) { write_ids(p, 2, 3); },
       "Condition failed: `deleted_bitset.len() == id_tracker.count()` (3 vs 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    LoadedPreviousSegments none;
    const auto built = build_disk_index(
        s, dir.path / "index",
        {log_entry(doc(1, {{1, 0, 0, 0}}), 1), log_entry(doc(2, {{0, 1, 0, 0}}), 2)}, none,
        c.hnsw ? 0 : UINT64_MAX);
    ASSERT_TRUE(built);
    restore_segment_from_tar(built->paths.segment);
    const UntarredVectorDiskSegmentPaths paths = untarred(built->paths);
    ASSERT_NE(load_disk_segment(paths), nullptr);
    c.damage(paths);
    std::string want = c.message;
    if (auto at = want.find("{}"); at != std::string::npos) {
      want.replace(at, 2, paths.segment_dir.string());
    }
    try {
      load_disk_segment(paths);
      ADD_FAILURE() << "loaded";
    } catch (const errors::Error& e) {
      EXPECT_EQ(e.display(), want);
    }
  }
}

}  // namespace brenix_segments_test
}  // namespace
}  // namespace quorva::vector
