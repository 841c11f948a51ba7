#include "vector_engine/segment/payload_storage/payload_storage.h"

#include "base/cbor/cbor.h"
#include "vector_engine/segment/common/operation_error.h"

namespace quorva::segment {

namespace {

std::span<const uint8_t> bytes_of(const std::string& s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

std::string to_string(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

void merge_into(std::optional<Payload>& stored, const Payload& payload) {
  if (stored) {
    merge_map(*stored, payload);
  } else {
    stored = payload;
  }
}

}  // namespace

std::string payload_key(PointOffsetType point) {
  std::vector<uint8_t> k;
  cbor::encode_unsigned(point, k);
  return to_string(k);
}

SimplePayloadStorage SimplePayloadStorage::open(DbHandle db) {
  SimplePayloadStorage s(DatabaseColumnWrapper(db, std::string(kDbPayloadCf)));
  DatabaseColumnIterator it(db, kDbPayloadCf);
  while (auto kv = it.next()) {
    auto point = cbor::decode_unsigned(bytes_of(kv->first));
    if (!point || *point > UINT32_MAX)
      throw OperationError::service_error("cannot deserialize point id");
    try {
      s.payload[static_cast<PointOffsetType>(*point)] = decode_payload(bytes_of(kv->second));
    } catch (const OperationError&) {
      throw OperationError::service_error("cannot deserialize payload");
    }
  }
  return s;
}

void SimplePayloadStorage::update_storage(PointOffsetType point) const {
  auto it = payload.find(point);
  if (it == payload.end()) {
    column_.remove(payload_key(point));
  } else {
    column_.put(payload_key(point), to_string(encode_payload(it->second)));
  }
}

std::optional<Payload> OnDiskPayloadStorage::read_payload(PointOffsetType point) const {
  std::optional<std::string> value;
  try {
    value = column_.get_opt(payload_key(point));
  } catch (const OperationError& e) {
    // The wrapper's get error, under the name of the pinned read.
    const std::string prefix = "RocksDB get_cf error: ";
    if (e.description().rfind(prefix, 0) == 0) {
      throw OperationError::service_error("RocksDB get_pinned_cf error: " +
                                          e.description().substr(prefix.size()));
    }
    throw;
  }
  if (!value) return std::nullopt;
  return decode_payload(bytes_of(*value));
}

void OnDiskPayloadStorage::update_storage(PointOffsetType point, const Payload& payload) const {
  column_.put(payload_key(point), to_string(encode_payload(payload)));
}

void PayloadStorageEnum::assign(PointOffsetType point, const Payload& payload) {
  std::visit(
      [&](auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, OnDiskPayloadStorage>) {
          auto stored = s.read_payload(point);
          merge_into(stored, payload);
          s.update_storage(point, *stored);
        } else {
          auto it = s.payload.find(point);
          if (it == s.payload.end()) {
            s.payload.emplace(point, payload);
          } else {
            merge_map(it->second, payload);
          }
          if constexpr (std::is_same_v<T, SimplePayloadStorage>) s.update_storage(point);
        }
      },
      v_);
}

void PayloadStorageEnum::assign_by_key(PointOffsetType point, const Payload& payload,
                                       const JsonPathV2& key) {
  std::visit(
      [&](auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, OnDiskPayloadStorage>) {
          Payload stored = s.read_payload(point).value_or(Payload{});
          value_set_map(key.first_key(), key.rest(), stored, payload);
          s.update_storage(point, stored);
        } else {
          Payload& stored = s.payload[point];
          value_set_map(key.first_key(), key.rest(), stored, payload);
          if constexpr (std::is_same_v<T, SimplePayloadStorage>) s.update_storage(point);
        }
      },
      v_);
}

Payload PayloadStorageEnum::payload(PointOffsetType point) const {
  return std::visit(
      [&](const auto& s) -> Payload {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, OnDiskPayloadStorage>) {
          return s.read_payload(point).value_or(Payload{});
        } else {
          auto it = s.payload.find(point);
          return it == s.payload.end() ? Payload{} : it->second;
        }
      },
      v_);
}

const Payload* PayloadStorageEnum::payload_ref(PointOffsetType point,
                                               std::optional<Payload>& holder) const {
  if (const auto* disk = std::get_if<OnDiskPayloadStorage>(&v_)) {
    holder = disk->read_payload(point);
    return holder ? &*holder : nullptr;
  }
  return std::visit(
      [&](const auto& s) -> const Payload* {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, OnDiskPayloadStorage>) {
          return nullptr;
        } else {
          auto it = s.payload.find(point);
          return it == s.payload.end() ? nullptr : &it->second;
        }
      },
      v_);
}

std::optional<Payload> PayloadStorageEnum::drop(PointOffsetType point) {
  return std::visit(
      [&](auto& s) -> std::optional<Payload> {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, OnDiskPayloadStorage>) {
          auto stored = s.read_payload(point);
          s.column().remove(payload_key(point));
          return stored;
        } else {
          std::optional<Payload> removed;
          if (auto it = s.payload.find(point); it != s.payload.end()) {
            removed = std::move(it->second);
            s.payload.erase(it);
          }
          if constexpr (std::is_same_v<T, SimplePayloadStorage>) s.update_storage(point);
          return removed;
        }
      },
      v_);
}

Flusher PayloadStorageEnum::flusher() const {
  return std::visit(
      [](const auto& s) -> Flusher {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, InMemoryPayloadStorage>) {
          return [] {};
        } else {
          return s.column().flusher();
        }
      },
      v_);
}

void PayloadStorageEnum::iter(
    const std::function<bool(PointOffsetType, const Payload&)>& visit) const {
  std::visit(
      [&](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, OnDiskPayloadStorage>) {
          DatabaseColumnIterator it(s.column().database(), kDbPayloadCf);
          while (auto kv = it.next()) {
            auto point = cbor::decode_unsigned(bytes_of(kv->first));
            if (!point || *point > UINT32_MAX) {
              throw OperationError::service_error("Failed to parse data: invalid point id key");
            }
            if (!visit(static_cast<PointOffsetType>(*point), decode_payload(bytes_of(kv->second))))
              return;
          }
        } else {
          for (const auto& [point, payload] : s.payload) {
            if (!visit(point, payload)) return;
          }
        }
      },
      v_);
}

}  // namespace quorva::segment
