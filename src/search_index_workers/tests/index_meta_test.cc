// The workers' view of an index's on-disk state: segment lists of every state, updates of the
// segments and of the snapshot, the conversions from and back to the stored config of each kind,
// and the statistics sums.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error/error.h"
#include "search_index_workers/index_meta.h"

namespace quorva::search_index_workers {
namespace {
namespace index_meta_test {

using common::bootstrap_model::IndexConfig;
using common::types::ObjectKey;
using sync_types::Timestamp;
using TextState = SearchOnDiskState<si::FragmentedTextSegment>;

si::FragmentedTextSegment text_segment(const std::string& name, uint64_t docs, uint64_t deleted) {
  return {ObjectKey::try_from(name),     ObjectKey::try_from(name + "-ids"),
          ObjectKey::try_from(name + "-terms"), ObjectKey::try_from(name + "-alive"),
          docs, deleted, 100, name};
}

si::TextIndexSpec text_spec() { return {value::FieldPath::from_str("body"), {}}; }

value::QuorvaObject unknown_data() {
  value::FieldMap m;
  m.insert_or_assign(value::FieldName::from_str("data_type"), value::QuorvaValue::string("Later"));
  return value::QuorvaObject::try_from(std::move(m));
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const errors::Error& e) {
    return e.display();
  }
  return "";
}

TEST(OnDiskState, SegmentsAndUpdates) {
  const auto a = text_segment("a", 3, 1);
  const auto b = text_segment("b", 2, 0);
  const Timestamp t1 = Timestamp::from_u64(10), t2 = Timestamp::from_u64(20);
  const TextState backfilling{TextState::Backfilling{{{a}, std::nullopt, true}}};
  const TextState backfilled{TextState::Backfilled{{t1, si::TextIndexSnapshotData::multi_segment({a})}, true}};
  const TextState unknown{TextState::SnapshottedAt{{t1, si::TextIndexSnapshotData::unknown(unknown_data())}}};

  EXPECT_EQ(backfilling.segments(), (std::vector{a}));
  EXPECT_EQ(backfilled.segments(), (std::vector{a}));
  EXPECT_TRUE(unknown.segments().empty());
  EXPECT_EQ(backfilling.form(), OnDiskForm::Backfilling);
  EXPECT_EQ(backfilled.form(), OnDiskForm::MultiSegmentSnapshot);
  EXPECT_EQ(unknown.form(), OnDiskForm::UnknownSnapshot);

  // Compaction replaces the list, keeping cursor, staged flag and timestamp.
  const TextState compacted = backfilling.with_updated_segments({b});
  EXPECT_EQ(compacted, (TextState{TextState::Backfilling{{{b}, std::nullopt, true}}}));
  const TextState known = unknown.with_updated_segments({b});
  EXPECT_EQ(known.form(), OnDiskForm::MultiSegmentSnapshot);
  EXPECT_EQ(known.snapshot().ts, t1);
  EXPECT_EQ(known.segments(), (std::vector{b}));

  // A flush moves the snapshot; a staged backfilled index stays staged.
  const TextState flushed = backfilled.with_updated_snapshot(t2, {a, b});
  EXPECT_EQ(flushed, (TextState{TextState::Backfilled{
                         {t2, si::TextIndexSnapshotData::multi_segment({a, b})}, true}}));
  EXPECT_EQ(error_of([&] { (void)backfilling.with_updated_snapshot(t2, {}); }),
            "Can't update backfilling index!");
}

TEST(OnDiskState, ConfigConversions) {
  const auto a = text_segment("a", 3, 1);
  struct Case {
    std::string name;
    si::TextIndexState stored;
    si::TextIndexState written_back;
  };
  const si::TextIndexSnapshot v1{si::TextIndexSnapshotData::multi_segment({a}), Timestamp::from_u64(5),
                                 si::TextSnapshotVersion::V1MissingAsUndefined};
  si::TextIndexSnapshot v2 = v1;
  v2.version = si::TextSnapshotVersion::V2UseStringIds;
  const si::TextBackfillState backfill{{a}, si::SearchBackfillCursor{Timestamp::from_u64(4), {1, 2}}, false};
  const std::vector<Case> cases = {
      {"backfilling", {si::TextIndexState::Backfilling{backfill}}, {si::TextIndexState::Backfilling{backfill}}},
      {"backfilled, older version", {si::TextIndexState::Backfilled{v1, true}},
       {si::TextIndexState::Backfilled{v2, true}}},
      {"snapshotted", {si::TextIndexState::SnapshottedAt{v2}}, {si::TextIndexState::SnapshottedAt{v2}}},
  };
  for (const Case& c : cases) {
    const IndexConfig stored{IndexConfig::Text{text_spec(), c.stored}};
    const TextIndexConfig read = extract_text_metadata(stored);
    EXPECT_EQ(new_text_index_config(read), (IndexConfig{IndexConfig::Text{text_spec(), c.written_back}}))
        << c.name;
    EXPECT_FALSE(get_vector_config(stored).has_value()) << c.name;
    EXPECT_EQ(error_of([&] { (void)extract_vector_metadata(stored); }), "Index type changed!") << c.name;
  }

  const si::VectorIndexSpec vspec{si::VectorDimensions::try_from(4),
                                  value::FieldPath::from_str("embedding"), {}};
  const IndexConfig vector{IndexConfig::Vector{
      vspec, si::VectorIndexState{si::VectorIndexState::SnapshottedAt{
                 si::VectorIndexSnapshot{si::VectorIndexSnapshotData::unknown(unknown_data()),
                                         Timestamp::from_u64(9)}}}}};
  const VectorIndexConfig read = extract_vector_metadata(vector);
  EXPECT_EQ(read.on_disk_state.form(), OnDiskForm::UnknownSnapshot);
  EXPECT_EQ(new_vector_index_config(read), vector);
  EXPECT_FALSE(get_text_config(vector).has_value());
  EXPECT_EQ(error_of([&] { (void)extract_text_metadata(vector); }), "Index type changed!");
}

TEST(Statistics, SumsAndOverflow) {
  EXPECT_EQ(add_statistics(TextStatistics{3, 1}, TextStatistics{2, 0}), (TextStatistics{5, 1}));
  EXPECT_EQ(add_statistics(VectorStatistics{3, 2}, VectorStatistics{4, 4}), (VectorStatistics{7, 6}));
  EXPECT_EQ(error_of([] { (void)add_statistics(TextStatistics{UINT64_MAX, 0}, TextStatistics{1, 0}); }),
            "Segment statistics overflowed");
  EXPECT_EQ(error_of([] { (void)add_statistics(VectorStatistics{UINT32_MAX, 0}, VectorStatistics{1, 1}); }),
            "Segment statistics overflowed");
}

}  // namespace index_meta_test
}  // namespace
}  // namespace quorva::search_index_workers
