#include <gtest/gtest.h>

#include "base/log/log.h"
#include "vector_engine/segment/segment_constructor/segment_constructor.h"
#include "vector_engine/segment/tests/test_util.h"

namespace quorva::segment {
namespace {
namespace segment_test {

using testing::error_of;
using testing::TempDir;
namespace fs = std::filesystem;

StopFlag not_stopped{false};

VectorDataConfig dense(uint64_t size, Distance d, VectorStorageType t) {
  VectorDataConfig c;
  c.size = size;
  c.distance = d;
  c.storage_type = t;
  return c;
}

// The default vector (2-d dot, chunked mmap) and "img" (3-d cosine, in memory).
SegmentConfig two_vectors() {
  SegmentConfig c;
  c.vector_data[""] = dense(2, Distance::kDot, VectorStorageType::kChunkedMmap);
  c.vector_data["img"] = dense(3, Distance::kCosine, VectorStorageType::kMemory);
  return c;
}

NamedVectors vectors(std::initializer_list<std::pair<std::string, DenseVector>> items) {
  NamedVectors n;
  for (auto& [name, v] : items) n.insert(name, CowVector(Vector(v)));
  return n;
}

DenseVector stored(const Segment& s, const std::string& name, PointOffsetType offset) {
  auto v = s.vector_data().at(name).vector_storage->borrow()->get_dense(offset);
  return DenseVector(v.begin(), v.end());
}

bool deleted(const Segment& s, const std::string& name, PointOffsetType offset) {
  return s.vector_data().at(name).vector_storage->borrow()->is_deleted_vector(offset);
}

TEST(Segment, VersionedUpserts) {
  TempDir dir;
  auto s = build_segment(dir.path(), two_vectors(), true);
  EXPECT_FALSE(s->upsert_point(10, 1, vectors({{"", {1, 2}}, {"img", {3, 0, 4}}})));  // new point
  EXPECT_TRUE(
      s->upsert_point(10, 1, vectors({{"", {5, 6}}, {"img", {0, 1, 0}}})));  // same number: again
  EXPECT_EQ(stored(*s, "", 0), (DenseVector{5, 6}));
  EXPECT_FALSE(
      s->upsert_point(9, 1, vectors({{"", {7, 7}}, {"img", {1, 0, 0}}})));  // older: skipped
  EXPECT_EQ(stored(*s, "", 0), (DenseVector{5, 6}));
  EXPECT_EQ(s->version(), 10u);
  // A new point with a number below the segment version is skipped.
  EXPECT_FALSE(s->upsert_point(5, 2, vectors({{"", {1, 1}}})));
  EXPECT_EQ(s->available_point_count(), 1u);
  // Cosine vectors are stored normalised.
  s->upsert_point(11, 3, vectors({{"img", {3, 0, 4}}}));
  EXPECT_EQ(stored(*s, "img", 1), (DenseVector{0.6f, 0.0f, 0.8f}));
  // ... and the missing default vector is a placeholder of ones, flagged deleted.
  EXPECT_EQ(stored(*s, "", 1), (DenseVector{1, 1}));
  EXPECT_TRUE(deleted(*s, "", 1));
  EXPECT_FALSE(deleted(*s, "img", 1));
  // An existing point upserted without one of its names has that vector flagged deleted.
  EXPECT_TRUE(s->upsert_point(12, 1, vectors({{"", {8, 8}}})));
  EXPECT_TRUE(deleted(*s, "img", 0));
  EXPECT_EQ((*s->id_tracker()->borrow())->internal_version(0), 12u);
  // Checks come first and change nothing.
  auto wrong = error_of([&] { s->upsert_point(13, 4, vectors({{"img", {1, 2}}})); });
  EXPECT_EQ(wrong.display(), "Vector inserting error: expected dim: 3, got 2");
  NamedVectors sparse;
  sparse.insert("", CowVector(Vector(SparseVector{{1}, {1.0f}})));
  EXPECT_EQ(error_of([&] { s->upsert_point(13, 4, sparse); }).kind(),
            OperationError::Kind::kWrongSparse);
  EXPECT_EQ(error_of([&] {
              s->upsert_point(13, 4, vectors({{"nope", {1}}}));
            }).display(),
            "Not existing vector name error: nope");
  EXPECT_EQ(s->version(), 12u);
  EXPECT_FALSE(s->failed_operation());
}

TEST(Segment, DeletesAndPayloads) {
  TempDir dir;
  auto s = build_segment(dir.path(), two_vectors(), true);
  s->upsert_point(1, 7, vectors({{"", {1, 0}}, {"img", {1, 0, 0}}}));
  Payload p;
  p.push_back("color", "red");
  p.push_back("n", 1);
  EXPECT_TRUE(s->set_payload(2, 7, p, nullptr));
  EXPECT_EQ(error_of([&] { s->set_payload(3, 8, p, nullptr); }).display(), "No point with id 8");
  Payload q;
  q.push_back("n", nullptr);
  q.push_back("size", 3);
  s->set_payload(4, 7, q, nullptr);
  EXPECT_EQ(json::to_string((*s->payload_index()->borrow())->payload(0)),
            R"({"color":"red","size":3})");
  EXPECT_FALSE(s->delete_point(5, 99));
  EXPECT_TRUE(s->delete_point(5, 7));
  EXPECT_EQ(s->available_point_count(), 0u);
  EXPECT_EQ(s->deleted_point_count(), 1u);
  EXPECT_TRUE((*s->payload_index()->borrow())->payload(0).empty());
  // The vectors stay stored and are not flagged.
  EXPECT_FALSE(deleted(*s, "", 0));
  // Re-inserting the id takes a new offset: offsets are never reused.
  s->upsert_point(6, 7, vectors({{"", {2, 0}}, {"img", {0, 1, 0}}}));
  EXPECT_EQ((*s->id_tracker()->borrow())->internal_id(7), 1u);
}

TEST(Segment, FailedOperationBlocksLaterWritesUntilRecovered) {
  TempDir dir;
  SegmentConfig config;
  config.vector_data[""] = dense(2, Distance::kDot, VectorStorageType::kMmap);
  auto s = build_segment(dir.path(), config, true);
  log::CapturedLogs logs;
  // The memory-mapped storage refuses point writes: a ServiceError sets the failed state.
  auto first = error_of([&] { s->upsert_point(5, 1, vectors({{"", {1, 1}}})); });
  EXPECT_EQ(first.display(), "Service runtime error: Can't directly update vector in mmap storage");
  ASSERT_TRUE(s->failed_operation());
  EXPECT_EQ(s->failed_operation()->version, 5u);
  EXPECT_TRUE(logs.contains(log::Level::error, "operation error: Service runtime error"));
  // A higher number is refused at once, naming the stored error.
  auto next = error_of([&] { s->upsert_point(6, 2, vectors({{"", {1, 1}}})); });
  EXPECT_EQ(next.description(),
            "Not recovered from previous error: Service runtime error: Can't directly update "
            "vector in mmap storage");
  // Deleting an id the segment does not hold answers false even now.
  EXPECT_FALSE(s->delete_point(7, 3));
  // The same number runs again; a result that is not a ServiceError for the same (absent) point
  // clears the state.
  EXPECT_EQ(error_of([&] { s->set_payload(5, 3, Payload{}, nullptr); }).kind(),
            OperationError::Kind::kPointIdError);
  EXPECT_FALSE(s->failed_operation());
  EXPECT_TRUE(logs.contains(log::Level::info, "Recovered from error: Service runtime error"));
  EXPECT_EQ(error_of([&] { s->set_payload(8, 3, Payload{}, nullptr); }).kind(),
            OperationError::Kind::kPointIdError);
}

TEST(Segment, SearchAndResultAssembly) {
  TempDir dir;
  auto s = build_segment(dir.path(), two_vectors(), true);
  for (uint64_t i = 0; i < 5; ++i) {
    s->upsert_point(i + 1, i, vectors({{"", {float(i), 1}}, {"img", {float(i), 1, 0}}}));
    Payload p;
    p.push_back("i", i);
    p.push_back("nested", json::Object{{"a", 1}, {"b", 2}});
    s->set_payload(i + 1, i, p, nullptr);
  }
  s->delete_point(10, 4);
  WithPayload payload{
      true, PayloadSelector{PayloadSelector::Kind::kInclude, {*JsonPathV2::parse("nested.a")}}};
  WithVector with_vector{std::vector<std::string>{"img"}};
  auto hits = s->search("", QueryVector(Vector(DenseVector{1, 0})), payload, with_vector, nullptr,
                        2, nullptr, not_stopped);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].id, ExtendedPointId(uint64_t{3}));  // 4 is deleted
  EXPECT_EQ(hits[0].score, 3.0f);
  EXPECT_EQ(hits[0].version, 4u);
  EXPECT_EQ(json::to_string(json::Value(*hits[0].payload)), R"({"nested":{"a":1}})");
  ASSERT_TRUE(hits[0].vector);
  EXPECT_FALSE(hits[0].vector->is_single());
  // All vectors of a point with only the default dense one come back as Single.
  auto all = s->search("", QueryVector(Vector(DenseVector{1, 0})), WithPayload{}, WithVector{true},
                       nullptr, 1, nullptr, not_stopped);
  EXPECT_FALSE(all[0].payload);
  EXPECT_FALSE(all[0].vector->is_single());  // two names
  EXPECT_EQ(error_of([&] {
              s->search("nope", QueryVector(Vector(DenseVector{1})), WithPayload{}, WithVector{},
                        nullptr, 1, nullptr, not_stopped);
            }).display(),
            "Not existing vector name error: nope");
  EXPECT_EQ(error_of([&] {
              s->search("", QueryVector(Vector(DenseVector{1, 0})), WithPayload{},
                        WithVector{std::vector<std::string>{"other"}}, nullptr, 1, nullptr,
                        not_stopped);
            }).display(),
            "Not existing vector name error: other");
  StopFlag stop{true};
  EXPECT_EQ(error_of([&] {
              s->search("", QueryVector(Vector(DenseVector{1, 0})), WithPayload{}, WithVector{},
                        nullptr, 1, nullptr, stop);
            }).display(),
            "Operation cancelled: Operation is stopped externally");
  auto info = s->info();
  EXPECT_EQ(info.num_points, 4u);
  EXPECT_EQ(info.num_deleted_vectors, 1u);
  EXPECT_EQ(info.num_vectors, 10u);
  EXPECT_EQ(info.vector_data.at("img").num_vectors, 5u);
  auto telemetry = s->get_telemetry_data(false);
  ASSERT_EQ(telemetry.vector_index_searches.size(), 2u);
  EXPECT_EQ(telemetry.vector_index_searches[0].index_name, "");
  EXPECT_EQ(telemetry.vector_index_searches[0].unfiltered_plain.count, 4u);  // the stopped one too
}

TEST(Segment, SingleVectorStructAndEmptyInfo) {
  TempDir dir;
  SegmentConfig config;
  config.vector_data[""] = dense(2, Distance::kEuclid, VectorStorageType::kMemory);
  auto s = build_segment(dir.path(), config, true);
  auto info = s->info();
  EXPECT_EQ(info.num_points + info.num_vectors + info.ram_usage_bytes + info.disk_usage_bytes, 0u);
  EXPECT_TRUE(info.is_appendable);
  EXPECT_EQ(info.segment_type, SegmentType::kPlain);
  s->upsert_point(1, Uuid::new_v4(), vectors({{"", {1, 2}}}));
  auto hits = s->search("", QueryVector(Vector(DenseVector{1, 2})), WithPayload{}, WithVector{true},
                        nullptr, 1, nullptr, not_stopped);
  ASSERT_TRUE(hits[0].vector && hits[0].vector->is_single());
  EXPECT_EQ(std::get<DenseVector>(hits[0].vector->value), (DenseVector{1, 2}));
}

TEST(Segment, FieldIndexes) {
  TempDir dir;
  auto s = build_segment(dir.path(), two_vectors(), true);
  const auto key = *JsonPathV2::parse("color");
  EXPECT_EQ(error_of([&] { s->create_field_index(1, key, std::nullopt); }).display(),
            "Unable to infer type for the field 'color'. Please specify `field_type`");
  s->upsert_point(2, 1, vectors({{"", {1, 1}}}));
  Payload p;
  p.push_back("color", "red");
  s->set_payload(3, 1, p, nullptr);
  EXPECT_TRUE(s->create_field_index(4, key, std::nullopt));
  EXPECT_FALSE(s->create_field_index(3, key, std::nullopt));  // older than the segment
  ASSERT_EQ(s->info().index_schema.size(), 1u);
  EXPECT_EQ(s->info().index_schema[0].second.data_type, PayloadSchemaType::kKeyword);
  EXPECT_EQ(
      testing::read_all(dir.path() / s->segment_path().filename() / "payload_index/config.json"),
      R"({"indexed_fields":{"color":"keyword"}})");
}

TEST(Segment, FilteredSearchThroughTheFieldIndexAfterReloading) {
  TempDir dir;
  fs::path path;
  auto ids_of = [](const std::vector<ScoredPoint>& hits) {
    std::vector<uint64_t> out;
    for (const auto& h : hits) out.push_back(h.id.num());
    return out;
  };
  FieldCondition red;
  red.key = JsonPathV2("color");
  red.match = Match::keyword("red");
  Filter filter;
  filter.must = std::vector{Condition::make_field(red)};
  const QueryVector query(Vector(DenseVector{1, 0}));
  {
    auto s = build_segment(dir.path(), two_vectors(), true);
    path = s->segment_path();
    for (uint64_t id = 1; id <= 4; ++id) {
      s->upsert_point(id, id, vectors({{"", {float(id), 1}}}));
      Payload p;
      p.push_back("color", id % 2 == 0 ? "red" : "blue");
      s->set_payload(id, id, p, nullptr);
    }
    s->create_field_index(5, JsonPathV2("color"), PayloadFieldSchema(PayloadSchemaType::kKeyword));
    EXPECT_EQ(ids_of(s->search("", query, {}, {}, &filter, 10, nullptr, not_stopped)),
              (std::vector<uint64_t>{4, 2}));
    // A payload change reaches the index.
    Payload p;
    p.push_back("color", "red");
    s->set_payload(6, 3, p, nullptr);
    s->delete_point(7, 4);
    EXPECT_EQ(ids_of(s->search("", query, {}, {}, &filter, 10, nullptr, not_stopped)),
              (std::vector<uint64_t>{3, 2}));
    s->flush(true);
  }
  auto loaded = load_segment(path, not_stopped);
  EXPECT_EQ(loaded->info().index_schema[0].second.points, 3u);  // 1 blue, 2 and 3 red
  EXPECT_EQ(ids_of(loaded->search("", query, {}, {}, &filter, 10, nullptr, not_stopped)),
            (std::vector<uint64_t>{3, 2}));
}

}  // namespace segment_test
}  // namespace
}  // namespace quorva::segment
