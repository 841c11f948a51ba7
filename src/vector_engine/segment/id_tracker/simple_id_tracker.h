#pragma once
// The id tracker kept in memory and persisted in the column families "mapping" and "version" of
// the segment database, through scheduled-delete wrappers so that deletions reach the database
// at the next flush only.
//
// Keys are the stored point id: a u32 tag (0 number, 1 UUID) then the u64 number, or a u64 length
// (16) and the UUID's 16 bytes, all little-endian. "mapping" values are the offset as u64 (read
// from the first 4 bytes); "version" values the version as u64.
#include <map>

#include "vector_engine/segment/common/rocksdb_wrapper.h"
#include "vector_engine/segment/id_tracker/id_tracker.h"

namespace quorva::segment {

class SimpleIdTracker final : public IdTracker {
 public:
  // The placeholder id of offsets that hold no point.
  static constexpr uint64_t kPlaceholder = UINT64_MAX;

  // Reads both column families; throws OperationError for records that do not decode.
  static std::unique_ptr<SimpleIdTracker> open(DbHandle db);

  static std::string stored_key(const ExtendedPointId& id);
  // None for a key that does not decode (string ids included).
  static std::optional<ExtendedPointId> decode_key(std::string_view key);

  std::optional<SeqNumberType> internal_version(PointOffsetType internal_id) const override;
  void set_internal_version(PointOffsetType internal_id, SeqNumberType version) override;
  std::optional<PointOffsetType> internal_id(const ExtendedPointId& external_id) const override;
  std::optional<ExtendedPointId> external_id(PointOffsetType internal_id) const override;
  void set_link(const ExtendedPointId& external_id, PointOffsetType internal_id) override;
  void drop(const ExtendedPointId& external_id) override;
  std::vector<ExtendedPointId> iter_external() const override;
  std::vector<PointOffsetType> iter_internal() const override;
  std::vector<std::pair<ExtendedPointId, PointOffsetType>> iter_from(
      const std::optional<ExtendedPointId>& from) const override;
  std::vector<PointOffsetType> iter_ids() const override { return iter_internal(); }
  std::vector<PointOffsetType> iter_ids_excluding(BitSlice excluded) const override;
  Flusher mapping_flusher() override { return mapping_.flusher(); }
  Flusher versions_flusher() override { return versions_.flusher(); }
  size_t total_point_count() const override { return offset_to_external_.size(); }
  size_t available_point_count() const override { return numeric_.size() + uuids_.size(); }
  size_t deleted_point_count() const override {
    return total_point_count() - available_point_count();
  }
  BitSlice deleted_point_bitslice() const override { return deleted_.as_slice(); }
  bool is_deleted_point(PointOffsetType internal_id) const override {
    return deleted_.get_or(internal_id, true);
  }
  std::vector<PointOffsetType> sample_ids(const BitSlice* deleted_vectors) const override;

 private:
  SimpleIdTracker(DatabaseColumnScheduledDeleteWrapper mapping,
                  DatabaseColumnScheduledDeleteWrapper versions)
      : mapping_(std::move(mapping)), versions_(std::move(versions)) {}
  void grow_to(size_t len);

  BitVec deleted_;
  std::vector<ExtendedPointId> offset_to_external_;
  std::vector<SeqNumberType> offset_to_version_;
  std::map<uint64_t, PointOffsetType> numeric_;
  std::map<Uuid, PointOffsetType> uuids_;
  DatabaseColumnScheduledDeleteWrapper mapping_;
  DatabaseColumnScheduledDeleteWrapper versions_;
};

}  // namespace quorva::segment
