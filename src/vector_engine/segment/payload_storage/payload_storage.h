#pragma once
// The payload of every point of a segment, one of three kinds: in memory only; in memory, loaded
// in full at open and written through to the column family "payload" of the segment database; or
// only in that column family, read and written per operation.
//
// Keys are the offset as a CBOR unsigned integer (so byte order is numeric order), values the
// payload's CBOR map. Puts go without sync and write-ahead log; their durability is the flush's.
#include <functional>
#include <optional>
#include <unordered_map>
#include <variant>

#include "vector_engine/common/scored_point_offset.h"
#include "vector_engine/segment/common/borrow_cell.h"
#include "vector_engine/segment/common/flusher.h"
#include "vector_engine/segment/common/rocksdb_wrapper.h"
#include "vector_engine/segment/types/payload.h"

namespace quorva::segment {

using brenix_common::PointOffsetType;

std::string payload_key(PointOffsetType point);

class InMemoryPayloadStorage {
 public:
  std::unordered_map<PointOffsetType, Payload> payload;
};

class SimplePayloadStorage {
 public:
  // Loads the column family ("cannot deserialize point id", "cannot deserialize payload").
  static SimplePayloadStorage open(DbHandle db);
  std::unordered_map<PointOffsetType, Payload> payload;
  // Writes the in-memory state of the point: a put, or a delete when it has none.
  void update_storage(PointOffsetType point) const;
  const DatabaseColumnWrapper& column() const { return column_; }

 private:
  explicit SimplePayloadStorage(DatabaseColumnWrapper column) : column_(std::move(column)) {}
  DatabaseColumnWrapper column_;
};

class OnDiskPayloadStorage {
 public:
  static OnDiskPayloadStorage open(DbHandle db) {
    return OnDiskPayloadStorage(DatabaseColumnWrapper(std::move(db), std::string(kDbPayloadCf)));
  }
  std::optional<Payload> read_payload(PointOffsetType point) const;
  void update_storage(PointOffsetType point, const Payload& payload) const;
  const DatabaseColumnWrapper& column() const { return column_; }

 private:
  explicit OnDiskPayloadStorage(DatabaseColumnWrapper column) : column_(std::move(column)) {}
  DatabaseColumnWrapper column_;
};

class PayloadStorageEnum {
 public:
  explicit PayloadStorageEnum(InMemoryPayloadStorage s) : v_(std::move(s)) {}
  explicit PayloadStorageEnum(SimplePayloadStorage s) : v_(std::move(s)) {}
  explicit PayloadStorageEnum(OnDiskPayloadStorage s) : v_(std::move(s)) {}

  // Merges at the top level (a point without a payload stores a copy, nulls included).
  void assign(PointOffsetType point, const Payload& payload);
  // Sets the payload at `key` inside the point's payload.
  void assign_by_key(PointOffsetType point, const Payload& payload, const JsonPathV2& key);
  // An empty object for a point without a payload.
  Payload payload(PointOffsetType point) const;
  // The stored payload without a copy where the kind keeps it in memory (the on-disk kind reads it
  // into `holder`); null for a point without a payload. Throws when a read fails.
  const Payload* payload_ref(PointOffsetType point, std::optional<Payload>& holder) const;
  std::optional<Payload> drop(PointOffsetType point);
  Flusher flusher() const;
  // Calls `visit` for every stored payload until it returns false.
  void iter(const std::function<bool(PointOffsetType, const Payload&)>& visit) const;

 private:
  std::variant<InMemoryPayloadStorage, SimplePayloadStorage, OnDiskPayloadStorage> v_;
};

using PayloadStorageCell = SharedCell<PayloadStorageEnum>;

}  // namespace quorva::segment
