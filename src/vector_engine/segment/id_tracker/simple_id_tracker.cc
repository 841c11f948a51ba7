#include "vector_engine/segment/id_tracker/simple_id_tracker.h"

#include <cstring>

#include "base/chacha/chacha12.h"
#include "base/log/log.h"
#include "vector_engine/segment/common/operation_error.h"

namespace quorva::segment {

namespace {

constexpr std::string_view kTarget = "segment::id_tracker::simple_id_tracker";

template <typename T>
void put_le(std::string& out, T v) {
  char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  out.append(b, sizeof(T));
}

template <typename T>
T get_le(std::string_view s, size_t at) {
  T v;
  std::memcpy(&v, s.data() + at, sizeof(T));
  return v;
}

std::string u64_value(uint64_t v) {
  std::string s;
  put_le(s, v);
  return s;
}

}  // namespace

std::string SimpleIdTracker::stored_key(const ExtendedPointId& id) {
  std::string k;
  if (id.is_num()) {
    put_le<uint32_t>(k, 0);
    put_le<uint64_t>(k, id.num());
  } else {
    put_le<uint32_t>(k, 1);
    put_le<uint64_t>(k, 16);
    k.append(reinterpret_cast<const char*>(id.uuid().bytes.data()), 16);
  }
  return k;
}

std::optional<ExtendedPointId> SimpleIdTracker::decode_key(std::string_view key) {
  if (key.size() < 4) return std::nullopt;
  const uint32_t tag = get_le<uint32_t>(key, 0);
  if (tag == 0 && key.size() >= 12) return ExtendedPointId(get_le<uint64_t>(key, 4));
  if (tag == 1 && key.size() >= 28 && get_le<uint64_t>(key, 4) == 16) {
    Uuid u;
    std::memcpy(u.bytes.data(), key.data() + 12, 16);
    return ExtendedPointId(u);
  }
  return std::nullopt;
}

void SimpleIdTracker::grow_to(size_t len) {
  if (offset_to_external_.size() < len)
    offset_to_external_.resize(len, ExtendedPointId(kPlaceholder));
  if (deleted_.size() < len) deleted_.resize(len, true);
}

std::unique_ptr<SimpleIdTracker> SimpleIdTracker::open(DbHandle db) {
  std::unique_ptr<SimpleIdTracker> t(new SimpleIdTracker(
      DatabaseColumnScheduledDeleteWrapper(DatabaseColumnWrapper(db, std::string(kDbMappingCf))),
      DatabaseColumnScheduledDeleteWrapper(DatabaseColumnWrapper(db, std::string(kDbVersionsCf)))));
  {
    DatabaseColumnIterator it(db, kDbMappingCf);
    while (auto kv = it.next()) {
      auto id = decode_key(kv->first);
      if (!id)
        throw OperationError::service_error("cannot deserialize point id from mapping record");
      if (kv->second.size() < 4)
        throw OperationError::service_error("cannot deserialize internal id from mapping record");
      const auto offset = get_le<uint32_t>(kv->second, 0);
      t->grow_to(size_t{offset} + 1);
      if (!t->deleted_.get(offset)) {
        const ExtendedPointId replaced = t->offset_to_external_[offset];
        log::warn(kTarget, "removing duplicated external id {} in internal id {}", id->to_string(),
                  offset);
        if (replaced.is_num()) {
          t->numeric_.erase(replaced.num());
        } else {
          t->uuids_.erase(replaced.uuid());
        }
      }
      t->offset_to_external_[offset] = *id;
      t->deleted_.set(offset, false);
      if (id->is_num()) {
        t->numeric_[id->num()] = offset;
      } else {
        t->uuids_[id->uuid()] = offset;
      }
    }
  }
  {
    DatabaseColumnIterator it(db, kDbVersionsCf);
    while (auto kv = it.next()) {
      auto id = decode_key(kv->first);
      if (!id)
        throw OperationError::service_error("cannot deserialize point id from version record");
      if (kv->second.size() < 8)
        throw OperationError::service_error("cannot deserialize version record");
      const uint64_t version = get_le<uint64_t>(kv->second, 0);
      if (auto offset = t->internal_id(*id)) {
        if (t->offset_to_version_.size() <= *offset)
          t->offset_to_version_.resize(size_t{*offset} + 1, 0);
        t->offset_to_version_[*offset] = version;
      } else {
        log::debug(kTarget, "Found version without internal id, external id: {}", id->to_string());
      }
    }
  }
  return t;
}

std::optional<SeqNumberType> SimpleIdTracker::internal_version(PointOffsetType internal_id) const {
  if (internal_id >= offset_to_version_.size()) return std::nullopt;
  return offset_to_version_[internal_id];
}

void SimpleIdTracker::set_internal_version(PointOffsetType internal_id, SeqNumberType version) {
  if (internal_id >= deleted_.size() || deleted_.get(internal_id) ||
      internal_id >= offset_to_external_.size()) {
    return;
  }
  if (offset_to_version_.size() <= internal_id)
    offset_to_version_.resize(size_t{internal_id} + 1, 0);
  offset_to_version_[internal_id] = version;
  versions_.put(stored_key(offset_to_external_[internal_id]), u64_value(version));
}

std::optional<PointOffsetType> SimpleIdTracker::internal_id(
    const ExtendedPointId& external_id) const {
  if (external_id.is_num()) {
    auto it = numeric_.find(external_id.num());
    if (it != numeric_.end()) return it->second;
  } else {
    auto it = uuids_.find(external_id.uuid());
    if (it != uuids_.end()) return it->second;
  }
  return std::nullopt;
}

std::optional<ExtendedPointId> SimpleIdTracker::external_id(PointOffsetType internal_id) const {
  if (internal_id >= deleted_.size() || deleted_.get(internal_id) ||
      internal_id >= offset_to_external_.size()) {
    return std::nullopt;
  }
  return offset_to_external_[internal_id];
}

void SimpleIdTracker::set_link(const ExtendedPointId& external_id, PointOffsetType internal_id) {
  if (external_id.is_num()) {
    numeric_[external_id.num()] = internal_id;
  } else {
    uuids_[external_id.uuid()] = internal_id;
  }
  grow_to(size_t{internal_id} + 1);
  offset_to_external_[internal_id] = external_id;
  deleted_.set(internal_id, false);
  mapping_.put(stored_key(external_id), u64_value(internal_id));
}

void SimpleIdTracker::drop(const ExtendedPointId& external_id) {
  std::optional<PointOffsetType> offset;
  if (external_id.is_num()) {
    if (auto it = numeric_.find(external_id.num()); it != numeric_.end()) {
      offset = it->second;
      numeric_.erase(it);
    }
  } else if (auto it = uuids_.find(external_id.uuid()); it != uuids_.end()) {
    offset = it->second;
    uuids_.erase(it);
  }
  if (offset) {
    deleted_.set(*offset, true);
    offset_to_external_[*offset] = ExtendedPointId(kPlaceholder);
  }
  const std::string key = stored_key(external_id);
  mapping_.remove(key);
  versions_.remove(key);
}

std::vector<ExtendedPointId> SimpleIdTracker::iter_external() const {
  std::vector<ExtendedPointId> out;
  out.reserve(available_point_count());
  for (const auto& [n, o] : numeric_) out.emplace_back(n);
  for (const auto& [u, o] : uuids_) out.emplace_back(u);
  return out;
}

std::vector<PointOffsetType> SimpleIdTracker::iter_internal() const {
  std::vector<PointOffsetType> out;
  out.reserve(available_point_count());
  const size_t n = total_point_count();
  for (size_t i = 0; i < n; ++i) {
    if (!deleted_.get(i)) out.push_back(static_cast<PointOffsetType>(i));
  }
  return out;
}

std::vector<std::pair<ExtendedPointId, PointOffsetType>> SimpleIdTracker::iter_from(
    const std::optional<ExtendedPointId>& from) const {
  std::vector<std::pair<ExtendedPointId, PointOffsetType>> out;
  auto numeric_begin = numeric_.begin();
  auto uuid_begin = uuids_.begin();
  if (from) {
    if (from->is_num()) {
      numeric_begin = numeric_.lower_bound(from->num());
    } else {
      numeric_begin = numeric_.end();
      uuid_begin = uuids_.lower_bound(from->uuid());
    }
  }
  for (auto it = numeric_begin; it != numeric_.end(); ++it)
    out.emplace_back(ExtendedPointId(it->first), it->second);
  for (auto it = uuid_begin; it != uuids_.end(); ++it)
    out.emplace_back(ExtendedPointId(it->first), it->second);
  return out;
}

std::vector<PointOffsetType> SimpleIdTracker::iter_ids_excluding(BitSlice excluded) const {
  std::vector<PointOffsetType> out;
  for (PointOffsetType p : iter_internal()) {
    if (!excluded.get_or(p, false)) out.push_back(p);
  }
  return out;
}

std::vector<PointOffsetType> SimpleIdTracker::sample_ids(const BitSlice* deleted_vectors) const {
  return sample_point_offsets(total_point_count(), deleted_.as_slice(), deleted_vectors);
}

std::vector<PointOffsetType> sample_point_offsets(size_t total, BitSlice deleted,
                                                  const BitSlice* excluded) {
  std::array<uint8_t, 32> seed{};
  for (int i = 0; i < 8; ++i) seed[i] = static_cast<uint8_t>(kSampleIdsSeed >> (8 * i));
  chacha::ChaCha12Rng rng(seed);
  const auto n = static_cast<uint64_t>(total);
  std::vector<PointOffsetType> out;
  // Uniform in [0, n) by a widening multiply with rejection of the biased low range.
  const uint64_t threshold = n == 0 ? 0 : (uint64_t{1} << 32) % n;
  for (uint64_t draw = 0; draw < n; ++draw) {
    uint64_t m;
    do {
      m = uint64_t{rng.next_u32()} * n;
    } while ((m & 0xffffffffu) < threshold);
    const auto offset = static_cast<PointOffsetType>(m >> 32);
    if (excluded != nullptr && excluded->get_or(offset, false)) continue;
    if (!deleted.get_or(offset, true)) out.push_back(offset);
  }
  return out;
}

}  // namespace quorva::segment
