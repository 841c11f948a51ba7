// The key-value wrapper, the point-id tracker, the storages kept in the database and the payload
// storages: their stored records, byte by byte, and their reading back.
#include <gtest/gtest.h>

#include <cstring>

#include "base/log/log.h"
#include "vector_engine/segment/common/rocksdb_backup.h"
#include "vector_engine/segment/id_tracker/simple_id_tracker.h"
#include "vector_engine/segment/payload_storage/payload_storage.h"
#include "vector_engine/segment/tests/test_util.h"
#include "vector_engine/segment/vector_storage/vector_storage.h"

namespace quorva::segment {
namespace {
namespace db_storage_test {

namespace fs = std::filesystem;
using testing::error_of;
using testing::TempDir;

StopFlag not_stopped{false};

std::string key4(PointOffsetType k) {
  std::string s(4, '\0');
  std::memcpy(s.data(), &k, 4);
  return s;
}

std::vector<std::string> families(const fs::path& p) {
  std::vector<std::string> names;
  rocksdb::DB::ListColumnFamilies(rocksdb::DBOptions(db_options()), p.string(), &names);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(RocksDbWrapper, FamiliesScheduledDeletesAndBackups) {
  TempDir dir;
  {
    auto db = open_db(dir.path() / "db", {"vector-x"});
    EXPECT_TRUE(check_db_exists(dir.path() / "db"));
    DatabaseColumnWrapper col(db, "vector-x");
    col.put("k", "v");
    EXPECT_EQ(col.get("k"), "v");
    EXPECT_EQ(error_of([&] { col.get("absent"); }).description(),
              "RocksDB get_cf error: key not found");
    col.remove("absent");  // removing a missing key succeeds
    EXPECT_EQ(error_of([&] { DatabaseColumnWrapper(db, "nope").put("a", "b"); }).description(),
              "RocksDB cf_handle error: Cannot find column family nope");

    DatabaseColumnScheduledDeleteWrapper sched(DatabaseColumnWrapper(db, "payload"));
    sched.put("a", "1");
    sched.remove("a");
    sched.put("a", "2");  // put after remove: present after the flush
    sched.put("b", "1");
    sched.remove("b");  // remove after put: deleted after the flush
    EXPECT_EQ(sched.inner().get("b"), "1");
    sched.flusher()();
    EXPECT_EQ(sched.inner().get("a"), "2");
    EXPECT_FALSE(sched.inner().get_opt("b"));

    // A flush routine whose family was dropped meanwhile logs and succeeds.
    DatabaseColumnWrapper gone(db, "gone");
    gone.create_column_family_if_not_exists();
    auto routine = gone.flusher();
    gone.remove_column_family();
    log::CapturedLogs logs;
    routine();
    EXPECT_TRUE(
        logs.contains("Flush: RocksDB cf_handle error: Cannot find column family gone. Ignoring"));

    col.flusher()();
    rocksdb_backup::create(db, dir.path() / "backup");
    EXPECT_EQ(error_of([&] { rocksdb_backup::create(db, dir.path() / "backup"); }).description(),
              "RockDB backup directory \"" + (dir.path() / "backup").string() +
                  "\" already exists and is not empty");
  }
  EXPECT_EQ(families(dir.path() / "db"),
            (std::vector<std::string>{"default", "mapping", "payload", "vector-x", "version"}));
  rocksdb_backup::restore(dir.path() / "backup", dir.path() / "restored");
  auto restored = open_db_with_existing_cf(dir.path() / "restored");
  EXPECT_EQ(DatabaseColumnWrapper(restored, "vector-x").get("k"), "v");
  // A directory without "CURRENT" opens as a new database with only the default family.
  auto fresh = open_db_with_existing_cf(dir.path() / "fresh");
  EXPECT_FALSE(DatabaseColumnWrapper(fresh, "payload").has_column_family());
}

TEST(SimpleIdTracker, RecordsAndOrders) {
  TempDir dir;
  auto db = open_db(dir.path(), {});
  auto t = SimpleIdTracker::open(db);
  t->set_link(5, 5);
  EXPECT_EQ(t->total_point_count(), 6u);
  EXPECT_EQ(t->available_point_count(), 1u);
  EXPECT_EQ(t->deleted_point_count(), 5u);
  EXPECT_TRUE(t->is_deleted_point(0));
  EXPECT_TRUE(t->is_deleted_point(100));
  EXPECT_FALSE(t->external_id(0));
  t->set_internal_version(5, 9);
  t->set_internal_version(2, 9);  // deleted offset: nothing
  EXPECT_FALSE(t->internal_version(2).value_or(0));

  // Stored keys: 12 bytes for a number, 28 for a UUID.
  const Uuid u = *Uuid::parse("00000000-0000-4000-8000-000000000001");
  EXPECT_EQ(SimpleIdTracker::stored_key(ExtendedPointId(uint64_t{2})).size(), 12u);
  EXPECT_EQ(SimpleIdTracker::stored_key(ExtendedPointId(u)).size(), 28u);
  t->set_link(10, 1);
  t->set_link(2, 2);
  t->set_link(u, 3);
  EXPECT_EQ(t->iter_external(), (std::vector<ExtendedPointId>{2, 5, 10, u}));
  EXPECT_EQ(t->iter_from(ExtendedPointId(u)).size(), 1u);
  EXPECT_EQ(t->iter_from(ExtendedPointId(uint64_t{5})).size(), 3u);
  EXPECT_EQ(t->iter_internal(), (std::vector<PointOffsetType>{1, 2, 3, 5}));

  // drop then set_link of the same id before a flush keeps the mapping record.
  t->drop(10);
  EXPECT_EQ(t->internal_version(5), 9u);
  t->set_link(10, 6);
  t->drop(2);
  EXPECT_EQ(t->internal_version(2).value_or(0), 0u);
  t->mapping_flusher()();
  t->versions_flusher()();
  t.reset();
  auto reopened = SimpleIdTracker::open(db);
  EXPECT_EQ(reopened->internal_id(10), 6u);
  EXPECT_FALSE(reopened->internal_id(2));
  EXPECT_EQ(reopened->internal_version(5), 9u);
  // Sampling is deterministic and yields only live offsets.
  const auto a = reopened->sample_ids(nullptr);
  EXPECT_EQ(a, reopened->sample_ids(nullptr));
  EXPECT_FALSE(a.empty());
  for (auto o : a) EXPECT_FALSE(reopened->is_deleted_point(o));
  BitVec excluded(7, true);
  const BitSlice all_excluded = excluded.as_slice();
  EXPECT_TRUE(reopened->sample_ids(&all_excluded).empty());
}

TEST(SimpleIdTracker, OpeningRepairsAndRefuses) {
  TempDir dir;
  auto db = open_db(dir.path(), {});
  DatabaseColumnWrapper mapping(db, "mapping");
  auto offset_value = [](uint64_t o) { return std::string(reinterpret_cast<const char*>(&o), 8); };
  // Two records claim offset 0: the later in key order (numeric 2 before 3 by bytes) wins.
  mapping.put(SimpleIdTracker::stored_key(2), offset_value(0));
  mapping.put(SimpleIdTracker::stored_key(3), offset_value(0));
  // A version without a mapping is ignored.
  DatabaseColumnWrapper(db, "version").put(SimpleIdTracker::stored_key(77), offset_value(4));
  log::CapturedLogs logs;
  auto t = SimpleIdTracker::open(db);
  EXPECT_EQ(t->available_point_count(), 1u);
  EXPECT_EQ(t->external_id(0), ExtendedPointId(uint64_t{3}));
  EXPECT_TRUE(logs.contains("removing duplicated external id 3 in internal id 0"));
  // Records that do not decode fail the opening.
  mapping.put("\x02\x00\x00\x00", offset_value(1));
  EXPECT_EQ(error_of([&] { SimpleIdTracker::open(db); }).kind(),
            OperationError::Kind::kServiceError);
  mapping.remove(std::string("\x02\x00\x00\x00", 4));
  mapping.put(SimpleIdTracker::stored_key(9), "ab");
  EXPECT_EQ(error_of([&] { SimpleIdTracker::open(db); }).kind(),
            OperationError::Kind::kServiceError);
}

TEST(SimpleStorages, RecordsAndReopening) {
  TempDir dir;
  auto db = open_db(dir.path(), {"vector", "vector-s"});
  DatabaseColumnWrapper col(db, "vector");
  EXPECT_EQ(SimpleDenseVectorStorage::encode_record(false, std::vector<float>{1, 2, 3}).size(),
            21u);
  // Offsets 0, 1 and 256, met in byte order 0, 256, 1.
  for (PointOffsetType k : {0u, 1u, 256u}) {
    col.put(key4(k),
            SimpleDenseVectorStorage::encode_record(false, std::vector<float>{float(k), 0, 0}));
  }
  {
    auto s = open_simple_vector_storage(db, "vector", 3, Distance::kDot, not_stopped);
    auto st = s->borrow_mut();
    EXPECT_EQ(st->total_vector_count(), 257u);
    EXPECT_EQ(st->get_dense(256)[0], 256.0f);
    EXPECT_FALSE(st->is_deleted_vector(100));
    EXPECT_TRUE(st->delete_vector(5));
    EXPECT_FALSE(st->delete_vector(5));
    EXPECT_EQ(st->deleted_vector_count(), 1u);
    const std::vector<float> v = {9, 9, 9};
    st->insert_vector(5, VectorRef(std::span<const float>(v)));
    EXPECT_EQ(st->deleted_vector_count(), 0u);
    st->delete_vector(6);
  }
  auto again = open_simple_vector_storage(db, "vector", 3, Distance::kDot, not_stopped);
  EXPECT_TRUE(again->borrow()->is_deleted_vector(6));
  EXPECT_EQ(again->borrow()->deleted_vector_count(), 1u);
  EXPECT_EQ(again->borrow()->get_dense(5)[0], 9.0f);
  EXPECT_EQ(error_of([&] {
              open_simple_vector_storage(db, "vector", 0, Distance::kDot, not_stopped);
            }).description(),
            "The vector's dimension cannot be 0");
  col.put(
      key4(7),
      std::string("\x02", 1) +
          SimpleDenseVectorStorage::encode_record(false, std::vector<float>{1, 2, 3}).substr(1));
  EXPECT_EQ(error_of([&] {
              open_simple_vector_storage(db, "vector", 3, Distance::kDot, not_stopped);
            }).description(),
            "cannot deserialize record from db");
  col.remove(key4(7));
  col.put("abc", SimpleDenseVectorStorage::encode_record(false, std::vector<float>{1, 2, 3}));
  EXPECT_EQ(error_of([&] {
              open_simple_vector_storage(db, "vector", 3, Distance::kDot, not_stopped);
            }).description(),
            "cannot deserialize point id from db");
  // A record of another dimension is refused rather than read past its end.
  col.remove("abc");
  col.put(key4(8), SimpleDenseVectorStorage::encode_record(false, std::vector<float>{1}));
  EXPECT_EQ(error_of([&] {
              open_simple_vector_storage(db, "vector", 3, Distance::kDot, not_stopped);
            }).kind(),
            OperationError::Kind::kServiceError);

  auto sparse = open_simple_sparse_vector_storage(db, "vector-s", not_stopped);
  {
    auto s = sparse->borrow_mut();
    EXPECT_EQ(s->vector_dim(), 1u);
    const SparseVector a{{1, 2, 3}, {1, 1, 1}};
    const SparseVector b{{1, 2, 3, 4}, {1, 1, 1, 1}};
    s->insert_vector(0, VectorRef(a));
    s->insert_vector(1, VectorRef(b));
    EXPECT_EQ(s->vector_dim(), 6u);
    EXPECT_EQ(s->total_vector_count(), 2u);
    s->delete_vector(1);
    EXPECT_EQ(s->vector_dim(), 6u);
    EXPECT_EQ(s->total_vector_count(), 2u);
    EXPECT_EQ(s->simple_sparse()->get_sparse(0), a);
    EXPECT_EQ(error_of([&] { s->simple_sparse()->get_sparse(5); }).description(),
              "RocksDB get_cf error: key not found");
    const std::vector<float> dense = {1};
    EXPECT_EQ(
        error_of([&] { s->insert_vector(2, VectorRef(std::span<const float>(dense))); }).kind(),
        OperationError::Kind::kWrongSparse);
  }
}

TEST(PayloadStorages, MergesKeysAndKinds) {
  EXPECT_EQ(payload_key(23), "\x17");
  EXPECT_EQ(payload_key(24), "\x18\x18");
  EXPECT_EQ(payload_key(300), "\x19\x01\x2c");
  TempDir dir;
  auto db = open_db(dir.path(), {});
  auto p = [](std::string_view t) { return json::parse(t).as_object(); };
  for (int kind = 0; kind < 3; ++kind) {
    DatabaseColumnWrapper(db, "payload").remove_column_family();
    DatabaseColumnWrapper(db, "payload").create_column_family_if_not_exists();
    PayloadStorageEnum s = kind == 0   ? PayloadStorageEnum(InMemoryPayloadStorage{})
                           : kind == 1 ? PayloadStorageEnum(SimplePayloadStorage::open(db))
                                       : PayloadStorageEnum(OnDiskPayloadStorage::open(db));
    s.assign(1, p(R"({"a":null})"));
    EXPECT_EQ(json::to_string(json::Value(s.payload(1))), R"({"a":null})") << kind;
    s.assign(2, p(R"({"a":1,"b":2,"c":4})"));
    s.assign(2, p(R"({"b":3})"));
    EXPECT_EQ(json::to_string(json::Value(s.payload(2))), R"({"a":1,"b":3,"c":4})");
    s.assign(2, p(R"({"a":null})"));
    EXPECT_EQ(json::to_string(json::Value(s.payload(2))), R"({"c":4,"b":3})");
    s.assign_by_key(3, p(R"({"x":1})"), *JsonPathV2::parse("k.l"));
    EXPECT_EQ(json::to_string(json::Value(s.payload(3))), R"({"k":{"l":{"x":1}}})");
    EXPECT_TRUE(s.payload(9).empty());
    EXPECT_FALSE(s.drop(9));
    EXPECT_TRUE(s.drop(1));
    s.flusher()();
    if (kind == 1) {
      auto reopened = SimplePayloadStorage::open(db);
      EXPECT_EQ(json::to_string(json::Value(reopened.payload.at(3))), R"({"k":{"l":{"x":1}}})");
      EXPECT_EQ(reopened.payload.count(1), 0u);
    }
    size_t seen = 0;
    s.iter([&](PointOffsetType, const Payload&) { return ++seen < 10; });
    EXPECT_EQ(seen, 2u);
  }
  // Stored payloads that do not decode are refused.
  DatabaseColumnWrapper(db, "payload").put(payload_key(4), "\xa1");
  EXPECT_EQ(error_of([&] { SimplePayloadStorage::open(db); }).description(),
            "cannot deserialize payload");
  EXPECT_EQ(error_of([&] { OnDiskPayloadStorage::open(db).read_payload(4); })
                .description()
                .rfind("Failed to parse data: ", 0),
            0u);
}

}  // namespace db_storage_test
}  // namespace
}  // namespace quorva::segment
