#include "vector/id_tracker.h"

#include <fmt/format.h>

#include "base/error/panic.h"
#include "vector_engine/segment/common/operation_error.h"

namespace quorva::vector {

namespace {

using common::id_tracker::QuorvaId;

// Every point the program makes has a UUID id; a number here is a broken invariant.
const QuorvaId& uuid_bytes(const ExtendedPointId& id) {
  if (id.is_num()) QUORVA_PANIC(fmt::format("Invalid external ID: {}", id.to_string()));
  return id.uuid().bytes;
}

ExtendedPointId point(const QuorvaId& bytes) {
  segment::Uuid u;
  u.bytes = bytes;
  return ExtendedPointId(u);
}

[[noreturn]] void unrecognized(const ExtendedPointId& id) {
  QUORVA_PANIC(fmt::format("Unrecognized external id: {}", id.to_string()));
}

std::vector<PointOffsetType> excluding(std::vector<PointOffsetType> live, BitSlice excluded) {
  std::erase_if(live, [&](PointOffsetType o) { return excluded.get_or(o, false); });
  return live;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// VectorMemoryIdTracker

std::optional<SeqNumberType> VectorMemoryIdTracker::internal_version(
    PointOffsetType internal_id) const {
  if (deleted_.is_deleted(internal_id) || !ids_.quorva_id(internal_id)) return std::nullopt;
  return 1;
}

void VectorMemoryIdTracker::set_internal_version(PointOffsetType, SeqNumberType version) {
  if (version != 1) {
    throw segment::OperationError::service_error(fmt::format("Invalid version: {}", version));
  }
}

std::optional<PointOffsetType> VectorMemoryIdTracker::internal_id(
    const ExtendedPointId& external_id) const {
  return ids_.index_id(uuid_bytes(external_id));
}

std::optional<ExtendedPointId> VectorMemoryIdTracker::external_id(
    PointOffsetType internal_id) const {
  if (deleted_.is_deleted(internal_id)) return std::nullopt;
  const auto id = ids_.quorva_id(internal_id);
  if (!id) return std::nullopt;
  return point(*id);
}

void VectorMemoryIdTracker::set_link(const ExtendedPointId& external_id,
                                     PointOffsetType internal_id) {
  ids_.insert(internal_id, uuid_bytes(external_id));
  if (deleted_.len() < uint64_t{internal_id} + 1) deleted_.resize(uint64_t{internal_id} + 1);
}

void VectorMemoryIdTracker::drop(const ExtendedPointId& external_id) {
  const auto offset = ids_.index_id(uuid_bytes(external_id));
  if (!offset) unrecognized(external_id);
  try {
    deleted_.delete_offset(*offset);
  } catch (const errors::Error& e) {
    throw segment::OperationError::inconsistent_storage(e.display());
  }
}

void VectorMemoryIdTracker::revive(const ExtendedPointId& external_id) {
  const auto offset = ids_.index_id(uuid_bytes(external_id));
  if (offset && *offset < deleted_.len()) deleted_.undelete_offset(*offset);
}

std::vector<ExtendedPointId> VectorMemoryIdTracker::iter_external() const {
  std::vector<ExtendedPointId> out;
  for (const auto& [offset, id] : ids_.by_offset()) {
    if (!deleted_.is_deleted(offset)) out.push_back(point(id));
  }
  return out;
}

std::vector<PointOffsetType> VectorMemoryIdTracker::iter_internal() const {
  std::vector<PointOffsetType> out;
  out.reserve(ids_.size());
  for (const auto& [offset, id] : ids_.by_offset()) out.push_back(offset);
  return out;
}

std::vector<std::pair<ExtendedPointId, PointOffsetType>> VectorMemoryIdTracker::iter_from(
    const std::optional<ExtendedPointId>& from) const {
  const auto& by_id = ids_.by_id();
  auto it = from && !from->is_num() ? by_id.lower_bound(from->uuid().bytes) : by_id.begin();
  std::vector<std::pair<ExtendedPointId, PointOffsetType>> out;
  for (; it != by_id.end(); ++it) out.emplace_back(point(it->first), it->second);
  return out;
}

std::vector<PointOffsetType> VectorMemoryIdTracker::iter_ids() const {
  std::vector<PointOffsetType> out;
  for (const auto& [offset, id] : ids_.by_offset()) {
    if (!deleted_.is_deleted(offset)) out.push_back(offset);
  }
  return out;
}

std::vector<PointOffsetType> VectorMemoryIdTracker::iter_ids_excluding(BitSlice excluded) const {
  return excluding(iter_ids(), excluded);
}

std::vector<PointOffsetType> VectorMemoryIdTracker::sample_ids(
    const BitSlice* deleted_vectors) const {
  return segment::sample_point_offsets(total_point_count(), deleted_point_bitslice(),
                                       deleted_vectors);
}

// ---------------------------------------------------------------------------------------------
// VectorStaticIdTracker

VectorStaticIdTracker::VectorStaticIdTracker(common::id_tracker::StaticIdTracker ids,
                                             DeletedBitset deleted)
    : ids_(std::move(ids)), deleted_(std::move(deleted)) {
  // A bitset shorter than the table would hide points from the deleted count; a longer one
  // would count deletions of offsets that do not exist.
  if (deleted_.len() != ids_.count()) {
    throw errors::Error(
        fmt::format("Condition failed: `deleted_bitset.len() == id_tracker.count()` ({} vs {})",
                    deleted_.len(), ids_.count()));
  }
}

std::unique_ptr<VectorStaticIdTracker> VectorStaticIdTracker::load(
    const std::filesystem::path& uuids, const std::filesystem::path& deleted_bitset) {
  DeletedBitset deleted = DeletedBitset::load_from_path(deleted_bitset);
  auto ids = common::id_tracker::StaticIdTracker::load_from_path(uuids);
  return std::make_unique<VectorStaticIdTracker>(std::move(ids), std::move(deleted));
}

std::optional<SeqNumberType> VectorStaticIdTracker::internal_version(
    PointOffsetType internal_id) const {
  if (internal_id >= ids_.count()) return std::nullopt;
  return 1;
}

void VectorStaticIdTracker::set_internal_version(PointOffsetType, SeqNumberType) {
  QUORVA_PANIC("set_internal_version() unsupported");
}

std::optional<PointOffsetType> VectorStaticIdTracker::internal_id(
    const ExtendedPointId& external_id) const {
  return ids_.lookup(uuid_bytes(external_id));
}

std::optional<ExtendedPointId> VectorStaticIdTracker::external_id(
    PointOffsetType internal_id) const {
  const auto id = ids_.get_quorva_id(internal_id);
  if (!id) return std::nullopt;
  return point(*id);
}

void VectorStaticIdTracker::set_link(const ExtendedPointId&, PointOffsetType) {
  QUORVA_PANIC("set_link() unsupported");
}

void VectorStaticIdTracker::drop(const ExtendedPointId& external_id) {
  const auto offset = ids_.lookup(uuid_bytes(external_id));
  if (!offset) unrecognized(external_id);
  if (!deleted_.is_deleted(*offset)) deleted_.delete_offset(*offset);
}

std::vector<ExtendedPointId> VectorStaticIdTracker::iter_external() const {
  QUORVA_PANIC("iter_external() unsupported");
}

std::vector<PointOffsetType> VectorStaticIdTracker::iter_internal() const {
  std::vector<PointOffsetType> out(ids_.count());
  for (uint32_t i = 0; i < ids_.count(); ++i) out[i] = i;
  return out;
}

std::vector<std::pair<ExtendedPointId, PointOffsetType>> VectorStaticIdTracker::iter_from(
    const std::optional<ExtendedPointId>&) const {
  QUORVA_PANIC("iter_from() unsupported");
}

std::vector<PointOffsetType> VectorStaticIdTracker::iter_ids() const {
  std::vector<PointOffsetType> out;
  out.reserve(available_point_count());
  for (uint32_t i = 0; i < ids_.count(); ++i) {
    if (!deleted_.is_deleted(i)) out.push_back(i);
  }
  return out;
}

std::vector<PointOffsetType> VectorStaticIdTracker::iter_ids_excluding(BitSlice excluded) const {
  return excluding(iter_ids(), excluded);
}

Flusher VectorStaticIdTracker::mapping_flusher() { QUORVA_PANIC("mapping_flusher() unsupported"); }

Flusher VectorStaticIdTracker::versions_flusher() {
  QUORVA_PANIC("versions_flusher() unsupported");
}

std::vector<PointOffsetType> VectorStaticIdTracker::sample_ids(
    const BitSlice* deleted_vectors) const {
  return segment::sample_point_offsets(total_point_count(), deleted_point_bitslice(),
                                       deleted_vectors);
}

}  // namespace quorva::vector
