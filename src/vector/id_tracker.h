#pragma once
// The id trackers of the vector index's engine segments. Their whole state is what travels with
// every vector search segment: the id tracker file ("uuids.table", the 16-byte id at each dense
// offset) and the deleted bitset file ("deleted.bitset"). A segment being built uses
// `VectorMemoryIdTracker`, which the segment snapshot writes out; a downloaded, read-only disk
// segment uses `VectorStaticIdTracker`, loaded from the two files.
//
// Every point id is a UUID holding a document's internal id bytes, and every point has version
// 1: versions are not stored. The trackers hold no locks; the segment shares them with its
// payload and vector indexes behind a borrow-checked cell, mutating operations under the
// exclusive borrow.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/deleted_bitset/deleted_bitset.h"
#include "common/id_tracker/memory_id_tracker.h"
#include "common/id_tracker/static_id_tracker.h"
#include "vector_engine/segment/id_tracker/id_tracker.h"

namespace quorva::vector {

using common::deleted_bitset::DeletedBitset;
using segment::BitSlice;
using segment::ExtendedPointId;
using segment::Flusher;
using segment::PointOffsetType;
using segment::SeqNumberType;

class VectorMemoryIdTracker final : public segment::IdTracker {
 public:
  VectorMemoryIdTracker() = default;

  // None for a deleted offset or one without an id, else 1.
  std::optional<SeqNumberType> internal_version(PointOffsetType internal_id) const override;
  // Accepts version 1 (nothing to store); any other fails with the service error
  // "Invalid version: {}".
  void set_internal_version(PointOffsetType internal_id, SeqNumberType version) override;
  // The id's offset, deleted or not.
  std::optional<PointOffsetType> internal_id(const ExtendedPointId& external_id) const override;
  // None for a deleted offset or one without an id.
  std::optional<ExtendedPointId> external_id(PointOffsetType internal_id) const override;
  // Records the pair and grows the bitset to cover the offset.
  void set_link(const ExtendedPointId& external_id, PointOffsetType internal_id) override;
  // Marks the id's offset deleted; a second delete (or an offset the bitset does not cover) is
  // an inconsistent-storage error with the bitset's text.
  void drop(const ExtendedPointId& external_id) override;
  // Live UUIDs by ascending offset.
  std::vector<ExtendedPointId> iter_external() const override;
  // Every recorded offset ascending, deleted ones included.
  std::vector<PointOffsetType> iter_internal() const override;
  // (UUID, offset) by ascending id bytes from the given UUID inclusive (from the smallest without
  // one), deleted points included.
  std::vector<std::pair<ExtendedPointId, PointOffsetType>> iter_from(
      const std::optional<ExtendedPointId>& from) const override;
  std::vector<PointOffsetType> iter_ids() const override;
  std::vector<PointOffsetType> iter_ids_excluding(BitSlice excluded) const override;
  // The tracker is persisted by the segment snapshot only.
  Flusher mapping_flusher() override {
    return [] {};
  }
  Flusher versions_flusher() override {
    return [] {};
  }
  size_t total_point_count() const override { return ids_.size(); }
  size_t available_point_count() const override {
    return total_point_count() - deleted_point_count();
  }
  size_t deleted_point_count() const override { return deleted_.num_deleted(); }
  BitSlice deleted_point_bitslice() const override {
    return BitSlice(deleted_.words().data(), deleted_.len());
  }
  bool is_deleted_point(PointOffsetType internal_id) const override {
    return deleted_.is_deleted(internal_id);
  }
  std::vector<PointOffsetType> sample_ids(const BitSlice* deleted_vectors) const override;

  // Makes the deleted point of a known id live again (the segment being built took a newer
  // revision of the document in its old place). Nothing for an unknown id or a live one.
  void revive(const ExtendedPointId& external_id);

  const common::id_tracker::MemoryIdTracker& ids() const { return ids_; }
  DeletedBitset& deleted_bitset() { return deleted_; }

 private:
  common::id_tracker::MemoryIdTracker ids_;
  DeletedBitset deleted_;
};

class VectorStaticIdTracker final : public segment::IdTracker {
 public:
  // The id table and the deleted bitset of one segment, which must cover the same offsets
  // ("Condition failed: `deleted_bitset.len() == id_tracker.count()`").
  VectorStaticIdTracker(common::id_tracker::StaticIdTracker ids, DeletedBitset deleted);
  // Loads "uuids.table" and "deleted.bitset" (their own checks first).
  static std::unique_ptr<VectorStaticIdTracker> load(const std::filesystem::path& uuids,
                                                     const std::filesystem::path& deleted_bitset);

  // 1 for every offset with an id, deleted or not.
  std::optional<SeqNumberType> internal_version(PointOffsetType internal_id) const override;
  void set_internal_version(PointOffsetType internal_id, SeqNumberType version) override;
  std::optional<PointOffsetType> internal_id(const ExtendedPointId& external_id) const override;
  // The UUID at the offset, deleted or not; none beyond the table.
  std::optional<ExtendedPointId> external_id(PointOffsetType internal_id) const override;
  void set_link(const ExtendedPointId& external_id, PointOffsetType internal_id) override;
  // Marks the id's offset deleted unless it already is.
  void drop(const ExtendedPointId& external_id) override;
  std::vector<ExtendedPointId> iter_external() const override;
  // Every offset of the table.
  std::vector<PointOffsetType> iter_internal() const override;
  std::vector<std::pair<ExtendedPointId, PointOffsetType>> iter_from(
      const std::optional<ExtendedPointId>& from) const override;
  std::vector<PointOffsetType> iter_ids() const override;
  std::vector<PointOffsetType> iter_ids_excluding(BitSlice excluded) const override;
  Flusher mapping_flusher() override;
  Flusher versions_flusher() override;
  size_t total_point_count() const override { return ids_.count(); }
  size_t available_point_count() const override {
    return total_point_count() - deleted_point_count();
  }
  size_t deleted_point_count() const override { return deleted_.num_deleted(); }
  BitSlice deleted_point_bitslice() const override {
    return BitSlice(deleted_.words().data(), deleted_.len());
  }
  bool is_deleted_point(PointOffsetType internal_id) const override {
    return deleted_.is_deleted(internal_id);
  }
  std::vector<PointOffsetType> sample_ids(const BitSlice* deleted_vectors) const override;

  const DeletedBitset& deleted_bitset() const { return deleted_; }

 private:
  common::id_tracker::StaticIdTracker ids_;
  DeletedBitset deleted_;
};

}  // namespace quorva::vector
