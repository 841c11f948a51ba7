#pragma once
// The point-id tracker of a segment: external point ids to internal offsets and back, a version
// per point, and a deleted flag per offset. Offsets are never reused: a dropped point's offset
// stays deleted.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "vector_engine/common/bitvec.h"
#include "vector_engine/common/scored_point_offset.h"
#include "vector_engine/segment/common/borrow_cell.h"
#include "vector_engine/segment/common/flusher.h"
#include "vector_engine/segment/types/point_id.h"

namespace quorva::segment {

using brenix_common::BitSlice;
using brenix_common::BitVec;
using brenix_common::PointOffsetType;

class IdTracker {
 public:
  virtual ~IdTracker() = default;
  // The stored version, also for a deleted offset; none beyond the known versions.
  virtual std::optional<SeqNumberType> internal_version(PointOffsetType internal_id) const = 0;
  // Stores the version of a live offset (and writes its record); does nothing otherwise.
  virtual void set_internal_version(PointOffsetType internal_id, SeqNumberType version) = 0;
  virtual std::optional<PointOffsetType> internal_id(const ExtendedPointId& external_id) const = 0;
  virtual std::optional<ExtendedPointId> external_id(PointOffsetType internal_id) const = 0;
  virtual void set_link(const ExtendedPointId& external_id, PointOffsetType internal_id) = 0;
  virtual void drop(const ExtendedPointId& external_id) = 0;
  // Numeric ids ascending, then UUIDs by bytes.
  virtual std::vector<ExtendedPointId> iter_external() const = 0;
  // Live offsets ascending.
  virtual std::vector<PointOffsetType> iter_internal() const = 0;
  // (id, offset) in iter_external order from `from` inclusive: from a number, the numbers from it
  // and then every UUID; from a UUID only the UUIDs from it; everything without a start.
  virtual std::vector<std::pair<ExtendedPointId, PointOffsetType>> iter_from(
      const std::optional<ExtendedPointId>& from) const = 0;
  virtual std::vector<PointOffsetType> iter_ids() const = 0;
  // Live offsets whose bit in `excluded` is clear or beyond its end.
  virtual std::vector<PointOffsetType> iter_ids_excluding(BitSlice excluded) const = 0;
  virtual Flusher mapping_flusher() = 0;
  virtual Flusher versions_flusher() = 0;
  // Live and deleted offsets together.
  virtual size_t total_point_count() const = 0;
  virtual size_t available_point_count() const = 0;
  virtual size_t deleted_point_count() const = 0;
  virtual BitSlice deleted_point_bitslice() const = 0;
  // True beyond the flags.
  virtual bool is_deleted_point(PointOffsetType internal_id) const = 0;
  // total_point_count draws, uniform over the offsets, from a generator restarted from one fixed
  // seed at every call; a draw is kept when it is live and clear (or beyond) in `deleted_vectors`.
  virtual std::vector<PointOffsetType> sample_ids(const BitSlice* deleted_vectors) const = 0;
};

using IdTrackerCell = SharedCell<std::unique_ptr<IdTracker>>;

// The seed every sample_ids call starts from, so that one tracker always yields one sequence.
inline constexpr uint64_t kSampleIdsSeed = 0xb0de39528b34a47aull;

// The sample_ids rule over `total` offsets, `deleted` being the tracker's flags (an offset beyond
// them counts as deleted).
std::vector<PointOffsetType> sample_point_offsets(size_t total, BitSlice deleted,
                                                  const BitSlice* excluded);

}  // namespace quorva::segment
