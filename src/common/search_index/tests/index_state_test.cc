#include <gtest/gtest.h>

#include "common/search_index/tests/test_values.h"
#include "common/search_index/text_index.h"
#include "common/search_index/vector_index.h"
#include "packed_value/packed_value.h"
#include "value/record.h"

namespace quorva::common::search_index {
namespace {
namespace index_state_test {

using testing::C;
using testing::error_of;
using testing::V;

constexpr const char* kTextSnap =
    R"("data":{"data_type":"MultiSegment","segments":[]},"ts":5,"version":1)";
constexpr const char* kVecSnap = R"("data":{"data_type":"MultiSegment","segments":[]},"ts":5)";
constexpr const char* kTextSeg =
    R"({"segment_key":"s/1","id_tracker_key":"t/1","deleted_terms_table_key":"d/1",
        "alive_bitset_key":"a/1","num_indexed_documents":10,"num_deleted_documents":2,
        "size_bytes_total":300,"id":"u1"})";
constexpr const char* kVecSeg =
    R"({"segment_key":"s/1","id_tracker_key":"t/1","deleted_bitset_key":"b/1",
        "num_vectors":10,"num_deleted":2,"id":"u1"})";

TextIndexState text_state(std::string_view json) {
  return TextIndexState::try_from(value::from_value<SerializedTextIndexState>(V(json)));
}
value::QuorvaValue text_written(const TextIndexState& s) {
  return value::to_value(SerializedTextIndexState::try_from(s));
}
VectorIndexState vector_state(std::string_view json) {
  return VectorIndexState::try_from(value::from_value<SerializedVectorIndexState>(V(json)));
}
value::QuorvaValue vector_written(const VectorIndexState& s) {
  return value::to_value(SerializedVectorIndexState::try_from(s));
}

const std::string kTextTags =
    "one of `backfilling`, `backfilling2`, `backfilled`, `backfilled2`, `snapshotted`";
const std::string kVectorTags = "one of `backfilling`, `backfilled`, `backfilled2`, `snapshotted`";

TEST(TextIndexState, ReadingErrors) {
  struct Case {
    std::string json;
    std::string error;
  };
  const Case cases[] = {
      {R"({"staged":true})", "missing field `state`"},
      {"[]", "missing field `state`"},
      {R"("backfilling")",
       "invalid type: string \"backfilling\", expected internally tagged enum "
       "SerializedTextIndexState"},
      {"null",
       "invalid type: unit value, expected internally tagged enum SerializedTextIndexState"},
      {"7", "invalid type: integer `7`, expected internally tagged enum SerializedTextIndexState"},
      {R"({"state":"Snapshotted"})", "unknown variant `Snapshotted`, expected " + kTextTags},
      {R"({"state":"backfilling3"})", "unknown variant `backfilling3`, expected " + kTextTags},
      {R"({"state":{"$hex":"ff61"}})",
       "unknown variant `\xEF\xBF\xBD"
       "a`, expected " +
           kTextTags},
      {R"({"state":4})", "invalid type: integer `4`, expected variant identifier"},
      {R"({"state":"backfilling","staged":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"state":"backfilled2","snapshot":{}})", "missing field `data`"},
      {R"({"state":"backfilled2","snapshot":{)" + std::string(kTextSnap) + "}}",
       "missing field `staged`"},
      {R"({"state":"backfilled2","snapshot":{)" + std::string(kTextSnap) + R"(},"staged":null})",
       "invalid type: unit value, expected a boolean"},
      {R"({"state":"backfilled2"})", "missing field `snapshot`"},
      {R"({"state":"snapshotted","ts":1,"version":0})", "missing field `data`"},
      {R"(["backfilling"])",
       "invalid length 0, expected struct variant SerializedTextIndexState::Backfilling with 1 "
       "element"},
      {R"(["backfilling",true,1])", "invalid length 2, expected 1 element in sequence"},
      {R"(["backfilled2",{)" + std::string(kTextSnap) + "}]",
       "invalid length 1, expected struct variant SerializedTextIndexState::Backfilled2 with 2 "
       "elements"},
      {R"(["backfilled2",{)" + std::string(kTextSnap) + "},true,3]",
       "invalid length 3, expected 2 elements in sequence"},
      {R"({"state":"backfilling2","segments":[{"id":"x"}]})", "missing field `segment_key`"},
      {R"({"state":"backfilling2","cursor":{"table_scan_cursor":[256],"last_segment_ts":1}})",
       "invalid value: integer `256`, expected u8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { value::from_value<SerializedTextIndexState>(V(c.json)); }), c.error)
        << c.json;
  }
}

TEST(TextIndexState, FormsAndRewrites) {
  struct Case {
    std::string stored;
    std::string rewritten;  // empty: written back unchanged
  };
  const std::string seg = kTextSeg;
  const std::string snap = kTextSnap;
  const Case cases[] = {
      {R"({"state":"backfilling"})", R"({"state":"backfilling","staged":false})"},
      {R"({"state":"backfilling","staged":null,"extra":1})",
       R"({"state":"backfilling","staged":false})"},
      {R"({"state":"backfilling","staged":true})", ""},
      {R"({"state":"backfilling2"})", R"({"state":"backfilling","staged":false})"},
      {R"({"state":"backfilling2","segments":[],"cursor":null,"staged":null})",
       R"({"state":"backfilling","staged":false})"},
      {R"({"state":"backfilling2","segments":[)" + seg + R"(],"cursor":null,"staged":true})", ""},
      {R"({"state":"backfilling2","segments":[)" + seg + R"(]})",
       R"({"state":"backfilling2","segments":[)" + seg + R"(],"cursor":null,"staged":false})"},
      {R"({"state":"backfilling2","segments":[],"cursor":{"table_scan_cursor":[1],"last_segment_ts":2},"staged":false})",
       ""},
      {R"({"state":"backfilled",)" + snap + "}",
       R"({"state":"backfilled2","snapshot":{)" + snap + R"(},"staged":false})"},
      {R"({"state":"backfilled2","snapshot":{)" + snap + R"(},"staged":true,"note":"x"})",
       R"({"state":"backfilled2","snapshot":{)" + snap + R"(},"staged":true})"},
      {R"({"state":"snapshotted",)" + snap + "}", ""},
      {R"(["backfilling",true])", R"({"state":"backfilling","staged":true})"},
      {R"({"state":{"$text":"snapshotted"},)" + snap + "}",
       R"({"state":"snapshotted",)" + snap + "}"},
  };
  for (const Case& c : cases) {
    TextIndexState typed = text_state(c.stored);
    value::QuorvaValue again = text_written(typed);
    EXPECT_EQ(again, V(c.rewritten.empty() ? c.stored : c.rewritten)) << c.stored;
    EXPECT_EQ(TextIndexState::try_from(value::from_value<SerializedTextIndexState>(again)), typed)
        << c.stored;
  }
  EXPECT_EQ(
      std::get<TextIndexState::Backfilled>(text_state(R"({"state":"backfilled",)" + snap + "}").v)
          .staged,
      false);
  EXPECT_EQ(text_state(R"({"state":"backfilling"})").debug_string(),
            "Backfilling(BackfillState { segments: [], cursor: None, staged: false })");
  EXPECT_EQ(text_state(R"({"state":"backfilled2","snapshot":{)" + snap + R"(},"staged":true})")
                .debug_string(),
            "Backfilled { snapshot: TextIndexSnapshot { data: MultiSegment([]), ts: Timestamp(5), "
            "version: "
            "V1MissingAsUndefined }, staged: true }");
}

TEST(TextIndexState, ConversionErrorsPassUp) {
  EXPECT_EQ(
      error_of([] { text_state(R"({"state":"backfilling2","cursor":{"last_segment_ts":3}})"); }),
      "TextIndexBackfillState must have both table_scan_cursor and last_segment_ts");
  EXPECT_EQ(error_of([] { text_state(R"({"state":"snapshotted","data":{},"ts":1,"version":9})"); }),
            "unrecognized search snapshot version 9");
  EXPECT_EQ(
      error_of([] {
        text_state(
            R"({"state":"backfilled2","snapshot":{"data":{},"ts":-2,"version":0},"staged":false})");
      }),
      "out of range integral type conversion attempted");
}

TEST(VectorIndexState, ReadingErrors) {
  struct Case {
    std::string json;
    std::string error;
  };
  const Case cases[] = {
      {R"({"state":"backfilling2"})", "unknown variant `backfilling2`, expected " + kVectorTags},
      {R"({"state":"Snapshotted"})", "unknown variant `Snapshotted`, expected " + kVectorTags},
      {R"({"state":true})", "invalid type: boolean `true`, expected variant identifier"},
      {"{}", "missing field `state`"},
      {R"("x")",
       "invalid type: string \"x\", expected internally tagged enum SerializedVectorIndexState"},
      {R"({"state":"backfilled2"})", "missing field `snapshot`"},
      {R"({"state":"backfilled2","snapshot":{)" + std::string(kVecSnap) + "}}",
       "missing field `staged`"},
      {R"({"state":"backfilled2","snapshot":{)" + std::string(kVecSnap) + R"(},"staged":null})",
       "invalid type: unit value, expected a boolean"},
      {R"({"state":"backfilled2","snapshot":3,"staged":true})",
       "invalid type: integer `3`, expected struct SerializedVectorIndexSnapshot"},
      {R"(["backfilled2",{)" + std::string(kVecSnap) + "}]",
       "invalid length 1, expected struct variant SerializedVectorIndexState::Backfilled2 with 2 "
       "elements"},
      {R"({"state":"backfilling","table_scan_cursor":{"$hex":"01"}})",
       "invalid type: byte array, expected a sequence"},
      {R"({"state":"snapshotted","data":null,"ts":1})",
       "data did not match any variant of untagged enum WithUnknown"},
      // One faulty segment fails the whole state instead of leaving an enabled index whose
      // snapshot has no segments.
      {R"({"state":"snapshotted","ts":1,"data":{"data_type":"MultiSegment","segments":[)" +
           std::string(kVecSeg) +
           R"(,{"segment_key":"s","id_tracker_key":"t","deleted_bitset_key":"b",
           "num_vectors":1,"num_deleted":0}]}})",
       "missing field `id`"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { value::from_value<SerializedVectorIndexState>(V(c.json)); }), c.error)
        << c.json;
  }
}

TEST(VectorIndexState, FormsAndRewrites) {
  const std::string snap = kVecSnap;
  const std::string seg = kVecSeg;
  struct Case {
    std::string stored;
    std::string rewritten;
  };
  const Case cases[] = {
      {R"({"state":"backfilling"})",
       R"({"state":"backfilling","segments":[],"table_scan_cursor":null,"last_segment_ts":null,"staged":false})"},
      {R"({"state":"backfilling","segments":[)" + seg +
           R"(],"table_scan_cursor":[4],"last_segment_ts":8,"staged":true})",
       ""},
      {R"({"state":"backfilled",)" + snap + "}",
       R"({"state":"backfilled2","snapshot":{)" + snap + R"(},"staged":false})"},
      {R"({"state":"backfilled2","snapshot":{)" + snap + R"(},"staged":true,"x":[]})",
       R"({"state":"backfilled2","snapshot":{)" + snap + R"(},"staged":true})"},
      {R"({"state":"snapshotted",)" + snap + R"(,"version":3})",
       R"({"state":"snapshotted",)" + snap + "}"},
  };
  for (const Case& c : cases) {
    VectorIndexState typed = vector_state(c.stored);
    value::QuorvaValue again = vector_written(typed);
    EXPECT_EQ(again, V(c.rewritten.empty() ? c.stored : c.rewritten)) << c.stored;
    EXPECT_EQ(VectorIndexState::try_from(value::from_value<SerializedVectorIndexState>(again)),
              typed)
        << c.stored;
  }
  EXPECT_EQ(error_of([] { vector_state(R"({"state":"backfilling","table_scan_cursor":[7]})"); }),
            "VectorIndexBackfillState must have both table_scan_cursor and last_segment_ts");
  EXPECT_EQ(vector_state(R"({"state":"snapshotted",)" + snap + "}").debug_string(),
            "SnapshottedAt(VectorIndexSnapshot { data: MultiSegment([]), ts: Timestamp(5) })");
}

// Owned values, packed values read in place and JSON trees give the same records and the same
// messages.
TEST(IndexStates, EverySourceAgrees) {
  const std::string text_cases[] = {
      R"({"state":"backfilling2","segments":[)" + std::string(kTextSeg) +
          R"(],"cursor":{"table_scan_cursor":[0,9],"last_segment_ts":4},"staged":true})",
      R"({"state":"snapshotted","data":{"data_type":"Other","k":["a",null]},"ts":3,"version":2})",
      R"({"state":"backfilled2","snapshot":{"data":{},"ts":1,"version":0}})",
      R"({"state":"backfilling","staged":"yes"})",
  };
  for (const std::string& json : text_cases) {
    value::QuorvaValue v = V(json);
    std::optional<value::QuorvaValue> from_value, from_packed, from_tree;
    auto e1 = error_of(
        [&] { from_value = value::to_value(value::from_value<SerializedTextIndexState>(v)); });
    auto e2 = error_of([&] {
      auto packed = packed_value::PackedValue::pack_object(*v.as_object());
      from_packed = value::to_value(packed.parse(
          [](value::serde::Deserializer& d) { return value::read<SerializedTextIndexState>(d); }));
    });
    auto e3 = error_of([&] {
      from_tree = value::to_value(value::from_json<SerializedTextIndexState>(json::parse(json)));
    });
    EXPECT_EQ(e1, e2) << json;
    EXPECT_EQ(e1, e3) << json;
    EXPECT_EQ(from_value, from_packed) << json;
    EXPECT_EQ(from_value, from_tree) << json;
  }
  value::QuorvaValue v = V(R"({"state":"backfilling","segments":[)" + std::string(kVecSeg) + "]}");
  auto packed = packed_value::PackedValue::pack_object(*v.as_object());
  EXPECT_EQ(value::to_value(packed.parse([](value::serde::Deserializer& d) {
              return value::read<SerializedVectorIndexState>(d);
            })),
            value::to_value(value::from_value<SerializedVectorIndexState>(v)));
}

}  // namespace index_state_test
}  // namespace
}  // namespace quorva::common::search_index
