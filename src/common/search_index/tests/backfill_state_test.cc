#include "common/search_index/backfill_state.h"

#include <gtest/gtest.h>

#include "common/search_index/tests/test_values.h"

namespace quorva::common::search_index {
namespace {
namespace backfill_state_test {

using testing::C;
using testing::error_of;
using testing::V;
using testing::written;

constexpr const char* kTextSeg =
    R"({"segment_key":"s/1","id_tracker_key":"t/1","deleted_terms_table_key":"d/1",
        "alive_bitset_key":"a/1","num_indexed_documents":10,"num_deleted_documents":2,
        "size_bytes_total":300,"id":"u1"})";
constexpr const char* kBadKeyTextSeg =
    R"({"segment_key":"bad key","id_tracker_key":"t/1","deleted_terms_table_key":"d/1",
        "alive_bitset_key":"a/1","num_indexed_documents":1,"num_deleted_documents":0,
        "size_bytes_total":3,"id":"u1"})";
constexpr const char* kVecSeg =
    R"({"segment_key":"s/1","id_tracker_key":"t/1","deleted_bitset_key":"b/1",
        "num_vectors":10,"num_deleted":2,"id":"u1"})";

const std::string kTextHalf =
    "TextIndexBackfillState must have both table_scan_cursor and last_segment_ts";
const std::string kVectorHalf =
    "VectorIndexBackfillState must have both table_scan_cursor and last_segment_ts";
const std::string kRange = "out of range integral type conversion attempted";

TEST(TextBackfillState, ReadAndConvert) {
  struct Case {
    std::string json;
    std::optional<std::string> read_error = std::nullopt;
    std::optional<std::string> convert_error = std::nullopt;
    bool has_cursor = false;
    size_t segments = 0;
    bool staged = false;
  };
  const std::string seg = kTextSeg;
  const Case cases[] = {
      {"{}", {}, {}},
      {R"({"segments":null,"cursor":null,"staged":null,"state":"backfilling2","other":[1]})",
       {},
       {}},
      {R"({"cursor":{}})", {}, {}},
      {R"({"cursor":{"table_scan_cursor":null,"last_segment_ts":null}})", {}, {}},
      {R"({"cursor":{"table_scan_cursor":[],"last_segment_ts":0},"staged":true})",
       {},
       {},
       true,
       0,
       true},
      {R"({"segments":[)" + seg +
           R"(],"cursor":{"table_scan_cursor":[0,255],"last_segment_ts":7}})",
       {},
       {},
       true,
       1},
      {"[[" + seg + "],null,true]", {}, {}, false, 1, true},
      {R"({"cursor":{"table_scan_cursor":[1,2],"last_segment_ts":null}})", {}, kTextHalf},
      {R"({"cursor":{"table_scan_cursor":null,"last_segment_ts":5}})", {}, kTextHalf},
      {R"({"cursor":{"last_segment_ts":-1}})", {}, kRange},
      // A bad cursor is reported before a bad segment.
      {R"({"segments":[)" + std::string(kBadKeyTextSeg) + R"(],"cursor":{"last_segment_ts":4}})",
       {},
       kTextHalf},
      {R"({"segments":[)" + std::string(kBadKeyTextSeg) + "]}",
       {},
       "Condition failed: `OBJECT_KEY_REGEX.is_match(&s)`"},
      {R"({"cursor":{"table_scan_cursor":[256],"last_segment_ts":1}})",
       "invalid value: integer `256`, expected u8"},
      {R"({"cursor":{"table_scan_cursor":[-1],"last_segment_ts":1}})",
       "invalid value: integer `-1`, expected u8"},
      {R"({"cursor":{"table_scan_cursor":[1.5],"last_segment_ts":1}})",
       "invalid type: floating point `1.5`, expected u8"},
      {R"({"cursor":{"table_scan_cursor":{"$hex":"0102"},"last_segment_ts":1}})",
       "invalid type: byte array, expected a sequence"},
      {R"({"cursor":{"last_segment_ts":2.0}})", "invalid type: floating point `2.0`, expected i64"},
      {R"({"cursor":"c"})",
       "invalid type: string \"c\", expected struct SerializedTextBackfillCursor"},
      {R"({"cursor":[[1],2,3]})", "invalid length 3, expected 2 elements in sequence"},
      {R"({"staged":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"segments":{}})", "invalid type: map, expected a sequence"},
      // Outside snapshot data a faulty segment record fails the read.
      {R"({"segments":[{"segment_key":"s"}]})", "missing field `id_tracker_key`"},
      {"[[],null]",
       "invalid length 2, expected struct SerializedTextIndexBackfillState with 3 elements"},
      {"true", "invalid type: boolean `true`, expected struct SerializedTextIndexBackfillState"},
  };
  for (const Case& c : cases) {
    std::optional<SerializedTextIndexBackfillState> read;
    EXPECT_EQ(error_of([&] { read = read_text_backfill_state(C(c.json)); }), c.read_error)
        << c.json;
    if (!read) continue;
    std::optional<TextBackfillState> typed;
    EXPECT_EQ(error_of([&] { typed = backfill_state_try_from(*read); }), c.convert_error) << c.json;
    if (!typed) continue;
    EXPECT_EQ(typed->cursor.has_value(), c.has_cursor) << c.json;
    EXPECT_EQ(typed->segments.size(), c.segments) << c.json;
    EXPECT_EQ(typed->staged, c.staged) << c.json;
    // Typed to stored and back is unchanged.
    EXPECT_EQ(backfill_state_try_from(SerializedTextIndexBackfillState::try_from(*typed)), *typed)
        << c.json;
  }
}

TEST(TextBackfillState, WrittenForm) {
  TextBackfillState s = backfill_state_try_from(read_text_backfill_state(C(
      R"({"segments":null,"cursor":{"table_scan_cursor":[],"last_segment_ts":3},"staged":null})")));
  auto value = written([&](auto& out) {
    auto m = out.serialize_map(std::nullopt);
    write_text_backfill_fields(SerializedTextIndexBackfillState::try_from(s), *m);
    m->end();
  });
  EXPECT_EQ(
      value,
      V(R"({"segments":[],"cursor":{"table_scan_cursor":[],"last_segment_ts":3},"staged":false})"));
  s.cursor.reset();
  value = written([&](auto& out) {
    auto m = out.serialize_map(std::nullopt);
    write_text_backfill_fields(SerializedTextIndexBackfillState::try_from(s), *m);
    m->end();
  });
  EXPECT_EQ(value, V(R"({"segments":[],"cursor":null,"staged":false})"));
  EXPECT_EQ(s.debug_string(), "BackfillState { segments: [], cursor: None, staged: false }");
}

TEST(VectorBackfillState, ReadAndConvert) {
  struct Case {
    std::string json;
    std::optional<std::string> read_error = std::nullopt;
    std::optional<std::string> convert_error = std::nullopt;
    bool has_cursor = false;
  };
  const std::string seg = kVecSeg;
  const Case cases[] = {
      {"{}", {}, {}},
      {R"({"table_scan_cursor":null,"last_segment_ts":null,"staged":null})", {}, {}},
      // A text-style cursor object is an unknown key here.
      {R"({"cursor":{"table_scan_cursor":[1],"last_segment_ts":1}})", {}, {}},
      {R"({"segments":[)" + seg + R"(],"table_scan_cursor":[9],"last_segment_ts":1,"staged":true})",
       {},
       {},
       true},
      {"[[" + seg + "],[1],2,false]", {}, {}, true},
      {R"({"table_scan_cursor":[7],"last_segment_ts":null})", {}, kVectorHalf},
      {R"({"table_scan_cursor":null,"last_segment_ts":9})", {}, kVectorHalf},
      {R"({"last_segment_ts":-1})", {}, kRange},
      {R"({"segments":[{"segment_key":"s","id_tracker_key":"t","deleted_bitset_key":"b","num_vectors":-1,"num_deleted":0,"id":"i"}]})",
       {},
       kRange},
      {R"({"table_scan_cursor":[256]})", "invalid value: integer `256`, expected u8"},
      {R"({"table_scan_cursor":{"$hex":"01"}})", "invalid type: byte array, expected a sequence"},
      {"[[],null,null]",
       "invalid length 3, expected struct SerializedVectorIndexBackfillState with 4 elements"},
      {"[[],null,null,null,null]", "invalid length 5, expected 4 elements in sequence"},
      {"5", "invalid type: integer `5`, expected struct SerializedVectorIndexBackfillState"},
  };
  for (const Case& c : cases) {
    std::optional<SerializedVectorIndexBackfillState> read;
    EXPECT_EQ(error_of([&] { read = read_vector_backfill_state(C(c.json)); }), c.read_error)
        << c.json;
    if (!read) continue;
    std::optional<VectorBackfillState> typed;
    EXPECT_EQ(error_of([&] { typed = backfill_state_try_from(*read); }), c.convert_error) << c.json;
    if (!typed) continue;
    EXPECT_EQ(typed->cursor.has_value(), c.has_cursor) << c.json;
    EXPECT_EQ(backfill_state_try_from(SerializedVectorIndexBackfillState::try_from(*typed)), *typed)
        << c.json;
  }
}

TEST(VectorBackfillState, WrittenFormHasEveryKey) {
  VectorBackfillState empty;
  auto value = written([&](auto& out) {
    auto m = out.serialize_map(std::nullopt);
    write_vector_backfill_fields(SerializedVectorIndexBackfillState::try_from(empty), *m);
    m->end();
  });
  EXPECT_EQ(value,
            V(R"({"segments":[],"table_scan_cursor":null,"last_segment_ts":null,"staged":false})"));

  VectorBackfillState full = backfill_state_try_from(read_vector_backfill_state(
      C(std::string(R"({"segments":[)") + kVecSeg +
        R"(],"table_scan_cursor":[1,2],"last_segment_ts":5,"staged":true})")));
  EXPECT_EQ(full.cursor->debug_string(),
            "SearchBackfillCursor { last_segment_ts: Timestamp(5), table_scan_cursor: [1, 2] }");
  value = written([&](auto& out) {
    auto m = out.serialize_map(std::nullopt);
    write_vector_backfill_fields(SerializedVectorIndexBackfillState::try_from(full), *m);
    m->end();
  });
  EXPECT_EQ(backfill_state_try_from(read_vector_backfill_state(C(value))), full);
}

}  // namespace backfill_state_test
}  // namespace
}  // namespace quorva::common::search_index
