// The payload index of a segment over real databases: its configuration file, building and
// keeping field indexes, estimates, candidate listing, filter checking from indexes and from
// stored payloads, and a failed payload read reaching the search as an error.
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "vector_engine/segment/id_tracker/simple_id_tracker.h"
#include "vector_engine/segment/index/query_optimization/condition_checker.h"
#include "vector_engine/segment/index/struct_payload_index.h"
#include "vector_engine/segment/index/vector_index.h"
#include "vector_engine/segment/tests/payload_fixture.h"
#include "vector_engine/segment/tests/test_util.h"
#include "vector_engine/segment/vector_storage/vector_storage.h"

namespace quorva::segment {
namespace {
namespace payload_index_test {

namespace fs = std::filesystem;
using testing::error_of;
using testing::TempDir;
using namespace testing::payload;

std::vector<PointOffsetType> sorted(std::vector<PointOffsetType> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(StructPayloadIndex, ConfigurationFileAtOpen) {
  PayloadIndexEnv env;
  // Read-only: the directory is made and nothing written; with no database in it the opening
  // then fails.
  EXPECT_THROW(StructPayloadIndex::open_read_only(env.storage(), env.tracker(), env.index_path()),
               OperationError);
  EXPECT_TRUE(fs::is_directory(env.index_path()));
  EXPECT_FALSE(fs::exists(env.index_path() / "config.json"));
  env.open();
  EXPECT_EQ(testing::read_all(env.index_path() / "config.json"), R"({"indexed_fields":{}})");
}

TEST(StructPayloadIndex, IndexesFollowPayloadChangesAndReopen) {
  PayloadIndexEnv env;
  {
    auto index = env.open();
    env.add_point(*index, 0, R"({"k": "a", "n": 1})");
    env.add_point(*index, 1, R"({"k": ["a", "b"], "n": [2, 3]})");
    env.add_point(*index, 2, R"({"k": "c"})");
    index->set_indexed(JsonPathV2("k"), PayloadSchemaType::kKeyword);
    index->set_indexed(JsonPathV2("n"), PayloadSchemaType::kInteger);
    EXPECT_EQ(testing::read_all(env.index_path() / "config.json"),
              R"({"indexed_fields":{"k":"keyword","n":"integer"}})");
    EXPECT_EQ(index->indexed_points(JsonPathV2("k")), 3u);
    EXPECT_EQ(index->query_points(must({keyword_is("k", "a")})),
              (std::vector<PointOffsetType>{0, 1}));
    // A keyed write below "n" leaves "k" alone; a top-level write touches what it names.
    JsonPathV2 key("other");
    index->assign(2, parse_payload(R"({"k": "zz"})"), &key);
    EXPECT_EQ(index->query_points(must({keyword_is("k", "c")})), (std::vector<PointOffsetType>{2}));
    index->assign(2, parse_payload(R"({"k": "a", "n": 3})"), nullptr);
    EXPECT_EQ(index->query_points(must({keyword_is("k", "a")})),
              (std::vector<PointOffsetType>{0, 1, 2}));
    EXPECT_EQ(index->query_points(must({integer_is("n", 3)})),
              (std::vector<PointOffsetType>{1, 2}));
    index->assign(1, parse_payload(R"({"k": null})"), nullptr);
    EXPECT_EQ(index->query_points(must({keyword_is("k", "a")})),
              (std::vector<PointOffsetType>{0, 2}));
    index->drop(0);
    EXPECT_EQ(index->query_points(must({keyword_is("k", "a")})), (std::vector<PointOffsetType>{2}));
    EXPECT_EQ(index->get_telemetry_data().size(), 3u);  // keyword map; integer map and range
    index->flusher()();
  }
  // Reopened appendable (mutable forms) and non-appendable (immutable forms) from the records.
  for (bool appendable : {true, false}) {
    auto index = env.open(appendable);
    EXPECT_EQ(index->query_points(must({keyword_is("k", "a")})), (std::vector<PointOffsetType>{2}));
    EXPECT_EQ(sorted(index->query_points(should({integer_is("n", 3), keyword_is("k", "b")}))),
              (std::vector<PointOffsetType>{1, 2}));
    index.reset();
  }
}

TEST(StructPayloadIndex, FieldWithoutRecordsIsBuiltAtOpen) {
  PayloadIndexEnv env;
  {
    auto index = env.open();
    env.add_point(*index, 0, R"({"k": "a"})");
    index->flusher()();
  }
  // A configuration naming a field whose column family was never written.
  testing::write_all(env.index_path() / "config.json", R"({"indexed_fields":{"k":"keyword"}})");
  auto index = env.open();
  EXPECT_EQ(index->query_points(must({keyword_is("k", "a")})), (std::vector<PointOffsetType>{0}));
}

TEST(StructPayloadIndex, SetIndexedRecordsTheSchemaOnlyAfterABuild) {
  PayloadIndexEnv env;
  auto index = env.open();
  env.add_point(*index, 0, R"({"k": "a"})");
  env.add_point(*index, 1, R"({"k": "b"})");
  // A stored payload that does not decode fails the build.
  DatabaseColumnWrapper payloads(env.segment_db(), std::string(kDbPayloadCf));
  payloads.put(payload_key(1), "\xff");
  const JsonPathV2 k("k");
  EXPECT_EQ(error_of([&] { index->set_indexed(k, PayloadSchemaType::kKeyword); }).description(),
            "Failed to parse data: unsupported simple value at offset 1");
  EXPECT_EQ(index->config().find(k), nullptr);
  EXPECT_EQ(index->field_indexes(k), nullptr);
  EXPECT_EQ(testing::read_all(env.index_path() / "config.json"), R"({"indexed_fields":{}})");
  // Repaired, the same schema now builds instead of "succeeding" with nothing built.
  const auto bytes = encode_payload(parse_payload(R"({"k": "b"})"));
  payloads.put(payload_key(1), std::string(bytes.begin(), bytes.end()));
  index->set_indexed(k, PayloadSchemaType::kKeyword);
  EXPECT_EQ(index->indexed_points(k), 2u);
  // The same schema again builds nothing and leaves the file alone.
  testing::write_all(env.index_path() / "config.json", "untouched");
  index->set_indexed(k, PayloadSchemaType::kKeyword);
  EXPECT_EQ(testing::read_all(env.index_path() / "config.json"), "untouched");
  // Integer parameters switching both kinds off index nothing but are recorded.
  index->set_indexed(JsonPathV2("n"), PayloadSchemaParams(IntegerIndexParams{false, false}));
  EXPECT_NE(index->config().find(JsonPathV2("n")), nullptr);
  EXPECT_EQ(index->indexed_points(JsonPathV2("n")), 0u);
}

TEST(StructPayloadIndex, ConditionEstimates) {
  PayloadIndexEnv env(PayloadIndexEnv::Storage::kInMemory);
  auto index = env.open();
  for (PointOffsetType p = 0; p < 100; ++p)
    env.add_point(*index, p, p < 30 ? R"({"k": "a"})" : R"({"o": 1})");
  index->set_indexed(JsonPathV2("k"), PayloadSchemaType::kKeyword);
  auto numbers = [](const CardinalityEstimation& e) {
    return std::tuple(e.min, e.expected, e.max, e.primary_conditions.size());
  };
  using N = std::tuple<uint64_t, uint64_t, uint64_t, size_t>;
  EXPECT_EQ(numbers(index->condition_cardinality(Condition::is_empty(JsonPathV2("k")), nullptr)),
            N(0, 70, 70, 1));
  EXPECT_EQ(numbers(index->condition_cardinality(Condition::is_null(JsonPathV2("x")), nullptr)),
            N(0, 50, 100, 1));
  auto has_id = index->condition_cardinality(
      Condition::has_id({ExtendedPointId(uint64_t{3}), ExtendedPointId(uint64_t{7}),
                         ExtendedPointId(uint64_t{1000})}),
      nullptr);
  EXPECT_EQ(numbers(has_id), N(2, 2, 2, 1));
  EXPECT_EQ(*has_id.primary_conditions[0].ids, (std::vector<PointOffsetType>{3, 7}));
  // An unindexed field condition: unknown.
  EXPECT_EQ(numbers(index->condition_cardinality(integer_is("o", 1), nullptr)), N(0, 50, 100, 0));
  EXPECT_EQ(numbers(index->condition_cardinality(keyword_is("k", "a"), nullptr)), N(30, 30, 30, 1));

  // Two primary clauses selecting the same point give it once, at its first place.
  Filter f =
      should({Condition::has_id({ExtendedPointId(uint64_t{5}), ExtendedPointId(uint64_t{2})}),
              keyword_is("k", "a")});
  auto points = index->query_points(f);
  EXPECT_EQ(points.size(), 30u);
  EXPECT_EQ(std::count(points.begin(), points.end(), 2u), 1);
  // No indexable clause: the live points the checker accepts, in tracker order.
  EXPECT_EQ(index->query_points(must({integer_is("o", 1)})).size(), 70u);
  // The candidates are checked: a primary clause proposes, the rest of the filter decides.
  Filter both = must({keyword_is("k", "a"), Condition::has_id({ExtendedPointId(uint64_t{4})})});
  EXPECT_EQ(index->query_points(both), (std::vector<PointOffsetType>{4}));
}

TEST(StructPayloadIndex, CorruptPayloadFailsTheSearchNotTheProcess) {
  PayloadIndexEnv env;
  auto index = env.open();
  env.add_point(*index, 0, R"({"o": 1})");
  env.add_point(*index, 1, R"({"o": 1})");
  DatabaseColumnWrapper payloads(env.segment_db(), std::string(kDbPayloadCf));
  payloads.put(payload_key(1), "\x82");
  // The checker of the corrupt point answers false and the context keeps the error.
  auto context = index->struct_filtered_context(must({integer_is("o", 1)}));
  EXPECT_TRUE(context->check(0));
  EXPECT_FALSE(context->check(1));
  ASSERT_TRUE(context->error().has_value());
  EXPECT_EQ(context->error()->description(),
            "Payload storage is corrupted: Failed to parse data: length beyond the end of input at "
            "offset 1");
  EXPECT_EQ(error_of([&] { index->query_points(must({integer_is("o", 1)})); }).description(),
            "Payload storage is corrupted: Failed to parse data: length beyond the end of input at "
            "offset 1");
}

TEST(StructPayloadIndex, FilteredPlainSearch) {
  PayloadIndexEnv env;
  PayloadIndexCell index_cell = make_shared_cell<std::unique_ptr<StructPayloadIndex>>(env.open());
  StopFlag stop{false};
  auto vectors = open_simple_vector_storage(env.segment_db(), "vector", 1, Distance::kDot, stop);
  for (PointOffsetType p = 0; p < 6; ++p) {
    (*env.tracker()->borrow_mut())->set_link(ExtendedPointId(uint64_t{p}), p);
    (*index_cell->borrow_mut())
        ->assign(p, parse_payload(p % 2 == 0 ? R"({"k": "even"})" : R"({"k": "odd"})"), nullptr);
    const std::vector<float> v = {float(p)};
    vectors->borrow_mut()->insert_vector(p, VectorRef(std::span<const float>(v)));
  }
  (*index_cell->borrow_mut())->set_indexed(JsonPathV2("k"), PayloadSchemaType::kKeyword);
  (*env.tracker()->borrow_mut())->drop(ExtendedPointId(uint64_t{4}));
  PlainIndex plain(env.tracker(), vectors, index_cell);
  const QueryVector query(Vector(DenseVector{1.0f}));
  std::vector<const QueryVector*> batch = {&query, &query};
  const Filter even = must({keyword_is("k", "even")});
  auto results = plain.search(batch, &even, 10, nullptr, stop);
  ASSERT_EQ(results.size(), 2u);
  std::vector<PointOffsetType> got;
  for (const auto& hit : results[0]) got.push_back(hit.idx);
  EXPECT_EQ(got, (std::vector<PointOffsetType>{2, 0}));  // 4 is deleted
  const Filter none = must({keyword_is("k", "neither")});
  results = plain.search(batch, &none, 10, nullptr, stop);
  EXPECT_TRUE(results[0].empty() && results[1].empty());
  EXPECT_EQ(plain.get_telemetry_data(false).filtered_plain.count, 2u);
}

TEST(VisitedPool, ListsAreReusedByRaisingTheGeneration) {
  VisitedPool pool;
  {
    VisitedListHandle a = pool.get(4);
    EXPECT_EQ(a.generation(), 1u);
    EXPECT_FALSE(a.check_and_mark(2));
    EXPECT_TRUE(a.check_and_mark(2));
    a.mark(100);  // beyond the list: it grows
    EXPECT_TRUE(a.is_visited(100));
    EXPECT_FALSE(a.is_visited(99));
    a.next_iteration();
    EXPECT_FALSE(a.is_visited(2));
    // A second list while the first is out is a new one.
    VisitedListHandle b = pool.get(4);
    EXPECT_EQ(b.generation(), 1u);
  }
  EXPECT_EQ(pool.idle_lists(), 2u);
  // A list taken back forgets its marks.
  VisitedListHandle c = pool.get(200);
  EXPECT_GE(c.generation(), 2u);
  EXPECT_FALSE(c.is_visited(2));
  EXPECT_FALSE(c.is_visited(100));
}

}  // namespace payload_index_test
}  // namespace
}  // namespace quorva::segment
