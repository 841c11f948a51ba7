#pragma once
// A payload index over real databases for tests, and small builders of conditions and filters.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "vector_engine/segment/id_tracker/simple_id_tracker.h"
#include "vector_engine/segment/index/struct_payload_index.h"
#include "vector_engine/segment/tests/test_util.h"

namespace quorva::segment::testing::payload {

namespace fs = std::filesystem;

inline Payload parse_payload(std::string_view text) { return payload_from(json::parse(text)); }

inline Condition keyword_is(std::string key, std::string value) {
  FieldCondition c;
  c.key = *JsonPathV2::parse(key);
  c.match = Match::keyword(std::move(value));
  return Condition::make_field(std::move(c));
}

inline Condition integer_is(std::string key, int64_t value) {
  FieldCondition c;
  c.key = *JsonPathV2::parse(key);
  c.match = Match::integer(value);
  return Condition::make_field(std::move(c));
}

inline Filter must(std::vector<Condition> conditions) {
  Filter f;
  f.must = std::move(conditions);
  return f;
}

inline Filter should(std::vector<Condition> conditions) {
  Filter f;
  f.should = std::move(conditions);
  return f;
}

// A segment database with an id tracker and an on-disk payload storage, and a payload index in
// "payload_index" beside it; point i has the id i.
class PayloadIndexEnv {
 public:
  enum class Storage { kInMemory, kSimple, kOnDisk };
  explicit PayloadIndexEnv(Storage storage = Storage::kOnDisk) {
    segment_db_ = open_db(dir_.path() / "segment", {"vector"});
    tracker_ = make_shared_cell<std::unique_ptr<IdTracker>>(SimpleIdTracker::open(segment_db_));
    switch (storage) {
      case Storage::kInMemory:
        storage_ = make_shared_cell<PayloadStorageEnum>(InMemoryPayloadStorage{});
        break;
      case Storage::kSimple:
        storage_ = make_shared_cell<PayloadStorageEnum>(SimplePayloadStorage::open(segment_db_));
        break;
      case Storage::kOnDisk:
        storage_ = make_shared_cell<PayloadStorageEnum>(OnDiskPayloadStorage::open(segment_db_));
        break;
    }
  }
  fs::path index_path() const { return dir_.path() / "payload_index"; }
  std::unique_ptr<StructPayloadIndex> open(bool appendable = true) {
    return StructPayloadIndex::open(storage_, tracker_, index_path(), appendable);
  }
  void add_point(StructPayloadIndex& index, PointOffsetType p, std::string_view payload) {
    (*tracker_->borrow_mut())->set_link(ExtendedPointId(uint64_t{p}), p);
    index.assign(p, parse_payload(payload), nullptr);
  }
  const DbHandle& segment_db() const { return segment_db_; }
  const PayloadStorageCell& storage() const { return storage_; }
  const IdTrackerCell& tracker() const { return tracker_; }

 private:
  TempDir dir_;
  DbHandle segment_db_;
  IdTrackerCell tracker_;
  PayloadStorageCell storage_;
};

}  // namespace quorva::segment::testing::payload
