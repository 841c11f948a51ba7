#include "search_index_workers/index_meta.h"

#include <limits>

#include "base/error/error.h"

namespace quorva::search_index_workers {

namespace {
using common::bootstrap_model::IndexConfig;

uint64_t checked_add(uint64_t a, uint64_t b) {
  uint64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) throw errors::Error("Segment statistics overflowed");
  return out;
}

// Stored state to workers' state, for either kind: `State` is the kind's stored index state and
// `Snapshot` its snapshot record.
template <typename Segment, typename State, typename ToSnapshot>
SearchOnDiskState<Segment> from_state(const State& state, ToSnapshot to_snapshot) {
  using Out = SearchOnDiskState<Segment>;
  if (const auto* b = std::get_if<typename State::Backfilling>(&state.v)) {
    return Out{typename Out::Backfilling{b->backfill_state}};
  }
  if (const auto* b = std::get_if<typename State::Backfilled>(&state.v)) {
    return Out{typename Out::Backfilled{to_snapshot(b->snapshot), b->staged}};
  }
  return Out{typename Out::SnapshottedAt{
      to_snapshot(std::get<typename State::SnapshottedAt>(state.v).snapshot)}};
}
}  // namespace

TextStatistics add_statistics(const TextStatistics& a, const TextStatistics& b) {
  return {checked_add(a.num_indexed_documents, b.num_indexed_documents),
          checked_add(a.num_deleted_documents, b.num_deleted_documents)};
}

VectorStatistics add_statistics(const VectorStatistics& a, const VectorStatistics& b) {
  const uint64_t vectors = checked_add(a.num_vectors, b.num_vectors);
  if (vectors > std::numeric_limits<uint32_t>::max()) {
    throw errors::Error("Segment statistics overflowed");
  }
  return {static_cast<uint32_t>(vectors), checked_add(a.non_deleted_vectors, b.non_deleted_vectors)};
}

TextStatistics segment_statistics(const si::FragmentedTextSegment& s) {
  return {s.num_indexed_documents, s.num_deleted_documents};
}

VectorStatistics segment_statistics(const si::FragmentedVectorSegment& s) { return s.statistics(); }

std::optional<TextIndexConfig> get_text_config(const IndexConfig& config) {
  const auto* text = std::get_if<IndexConfig::Text>(&config.v);
  if (text == nullptr) return std::nullopt;
  auto to_snapshot = [](const si::TextIndexSnapshot& s) {
    return SearchSnapshot<si::FragmentedTextSegment>{s.ts, s.data};
  };
  return TextIndexConfig{text->spec,
                         from_state<si::FragmentedTextSegment>(text->on_disk_state, to_snapshot)};
}

TextIndexConfig extract_text_metadata(const IndexConfig& config) {
  std::optional<TextIndexConfig> out = get_text_config(config);
  if (!out) throw errors::Error("Index type changed!");
  return std::move(*out);
}

IndexConfig new_text_index_config(const TextIndexConfig& config) {
  using State = si::TextIndexState;
  using Disk = SearchOnDiskState<si::FragmentedTextSegment>;
  auto to_snapshot = [](const SearchSnapshot<si::FragmentedTextSegment>& s) {
    return si::TextIndexSnapshot{s.data, s.ts, si::TextSnapshotVersion::V2UseStringIds};
  };
  State state;
  if (const auto* b = std::get_if<Disk::Backfilling>(&config.on_disk_state.v)) {
    state.v = State::Backfilling{b->state};
  } else if (const auto* b = std::get_if<Disk::Backfilled>(&config.on_disk_state.v)) {
    state.v = State::Backfilled{to_snapshot(b->snapshot), b->staged};
  } else {
    state.v = State::SnapshottedAt{
        to_snapshot(std::get<Disk::SnapshottedAt>(config.on_disk_state.v).snapshot)};
  }
  return IndexConfig{IndexConfig::Text{config.developer_config, std::move(state)}};
}

std::optional<VectorIndexConfig> get_vector_config(const IndexConfig& config) {
  const auto* vec = std::get_if<IndexConfig::Vector>(&config.v);
  if (vec == nullptr) return std::nullopt;
  auto to_snapshot = [](const si::VectorIndexSnapshot& s) {
    return SearchSnapshot<si::FragmentedVectorSegment>{s.ts, s.data};
  };
  return VectorIndexConfig{vec->spec,
                           from_state<si::FragmentedVectorSegment>(vec->on_disk_state, to_snapshot)};
}

VectorIndexConfig extract_vector_metadata(const IndexConfig& config) {
  std::optional<VectorIndexConfig> out = get_vector_config(config);
  if (!out) throw errors::Error("Index type changed!");
  return std::move(*out);
}

IndexConfig new_vector_index_config(const VectorIndexConfig& config) {
  using State = si::VectorIndexState;
  using Disk = SearchOnDiskState<si::FragmentedVectorSegment>;
  auto to_snapshot = [](const SearchSnapshot<si::FragmentedVectorSegment>& s) {
    return si::VectorIndexSnapshot{s.data, s.ts};
  };
  State state;
  if (const auto* b = std::get_if<Disk::Backfilling>(&config.on_disk_state.v)) {
    state.v = State::Backfilling{b->state};
  } else if (const auto* b = std::get_if<Disk::Backfilled>(&config.on_disk_state.v)) {
    state.v = State::Backfilled{to_snapshot(b->snapshot), b->staged};
  } else {
    state.v = State::SnapshottedAt{
        to_snapshot(std::get<Disk::SnapshottedAt>(config.on_disk_state.v).snapshot)};
  }
  return IndexConfig{IndexConfig::Vector{config.developer_config, std::move(state)}};
}

}  // namespace quorva::search_index_workers
