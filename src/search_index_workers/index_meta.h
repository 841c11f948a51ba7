#pragma once
// The on-disk state of a text or vector search index as the workers see it, written once for
// both kinds: `Segment` is the kind's stored segment record. Also the statistics the workers sum
// over segments, and the conversions between a kind's stored index config and this state.
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "common/bootstrap_model/index_config.h"
#include "common/search_index/backfill_state.h"
#include "common/search_index/segments.h"
#include "common/search_index/snapshots.h"
#include "common/search_index/text_index.h"
#include "common/search_index/vector_index.h"
#include "search_index_workers/search_flusher.h"
#include "sync_types/timestamp.h"

namespace quorva::search_index_workers {

namespace si = common::search_index;

template <typename Segment>
struct SearchSnapshot {
  sync_types::Timestamp ts;
  si::SnapshotData<Segment> data;
  friend bool operator==(const SearchSnapshot&, const SearchSnapshot&) = default;
};

template <typename Segment>
struct SearchOnDiskState {
  struct Backfilling {
    si::BackfillState<Segment> state;
    friend bool operator==(const Backfilling&, const Backfilling&) = default;
  };
  struct Backfilled {
    SearchSnapshot<Segment> snapshot;
    bool staged = false;
    friend bool operator==(const Backfilled&, const Backfilled&) = default;
  };
  struct SnapshottedAt {
    SearchSnapshot<Segment> snapshot;
    friend bool operator==(const SnapshottedAt&, const SnapshottedAt&) = default;
  };
  std::variant<Backfilling, Backfilled, SnapshottedAt> v;

  // The backfill's segments, or the snapshot's; none for snapshot data of an unknown form.
  std::vector<Segment> segments() const {
    if (const auto* b = std::get_if<Backfilling>(&v)) return b->state.segments;
    const SearchSnapshot<Segment>& s = snapshot();
    if (const auto* list = s.data.segments()) return *list;
    return {};
  }
  // The same state with `segments` in place of its segments (unknown data becomes a list).
  SearchOnDiskState with_updated_segments(std::vector<Segment> segments) const {
    SearchOnDiskState out = *this;
    if (auto* b = std::get_if<Backfilling>(&out.v)) {
      b->state.segments = std::move(segments);
    } else {
      out.snapshot_mut().data = si::SnapshotData<Segment>::multi_segment(std::move(segments));
    }
    return out;
  }
  // A new snapshot at `ts`; "Can't update backfilling index!" while backfilling.
  SearchOnDiskState with_updated_snapshot(sync_types::Timestamp ts,
                                          std::vector<Segment> segments) const {
    if (std::holds_alternative<Backfilling>(v)) {
      throw errors::Error("Can't update backfilling index!");
    }
    SearchOnDiskState out = *this;
    out.snapshot_mut() = {ts, si::SnapshotData<Segment>::multi_segment(std::move(segments))};
    return out;
  }
  OnDiskForm form() const {
    if (std::holds_alternative<Backfilling>(v)) return OnDiskForm::Backfilling;
    return snapshot().data.is_unknown() ? OnDiskForm::UnknownSnapshot
                                        : OnDiskForm::MultiSegmentSnapshot;
  }
  // Only for a state that is not backfilling.
  const SearchSnapshot<Segment>& snapshot() const {
    if (const auto* b = std::get_if<Backfilled>(&v)) return b->snapshot;
    return std::get<SnapshottedAt>(v).snapshot;
  }
  friend bool operator==(const SearchOnDiskState&, const SearchOnDiskState&) = default;

 private:
  SearchSnapshot<Segment>& snapshot_mut() {
    if (auto* b = std::get_if<Backfilled>(&v)) return b->snapshot;
    return std::get<SnapshottedAt>(v).snapshot;
  }
};

struct TextStatistics {
  uint64_t num_indexed_documents = 0;
  uint64_t num_deleted_documents = 0;
  friend bool operator==(const TextStatistics&, const TextStatistics&) = default;
};
using si::VectorStatistics;

// Field-wise sums; a sum past its field's width fails with "Segment statistics overflowed".
TextStatistics add_statistics(const TextStatistics& a, const TextStatistics& b);
VectorStatistics add_statistics(const VectorStatistics& a, const VectorStatistics& b);
TextStatistics segment_statistics(const si::FragmentedTextSegment& s);
VectorStatistics segment_statistics(const si::FragmentedVectorSegment& s);

template <typename Spec, typename Segment>
struct SearchIndexConfig {
  Spec developer_config;
  SearchOnDiskState<Segment> on_disk_state;
};

using TextIndexConfig = SearchIndexConfig<si::TextIndexSpec, si::FragmentedTextSegment>;
using VectorIndexConfig = SearchIndexConfig<si::VectorIndexSpec, si::FragmentedVectorSegment>;

// The text kind's conversions: none (or "Index type changed!") for a config of another kind; a
// state written back carries the snapshot version `V2UseStringIds`.
std::optional<TextIndexConfig> get_text_config(const common::bootstrap_model::IndexConfig& config);
TextIndexConfig extract_text_metadata(const common::bootstrap_model::IndexConfig& config);
common::bootstrap_model::IndexConfig new_text_index_config(const TextIndexConfig& config);

// The same for the vector kind.
std::optional<VectorIndexConfig> get_vector_config(
    const common::bootstrap_model::IndexConfig& config);
VectorIndexConfig extract_vector_metadata(const common::bootstrap_model::IndexConfig& config);
common::bootstrap_model::IndexConfig new_vector_index_config(const VectorIndexConfig& config);

}  // namespace quorva::search_index_workers
