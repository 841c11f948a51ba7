#include <gtest/gtest.h>

#include "common/search_index/segments.h"
#include "common/search_index/snapshots.h"
#include "common/search_index/tests/test_values.h"
#include "packed_value/packed_value.h"

namespace quorva::common::search_index {
namespace {
namespace snapshot_test {

using testing::C;
using testing::error_of;
using testing::V;
using testing::written;

constexpr const char* kTextSeg =
    R"({"segment_key":"s/1","id_tracker_key":"t/1","deleted_terms_table_key":"d/1",
        "alive_bitset_key":"a/1","num_indexed_documents":10,"num_deleted_documents":2,
        "size_bytes_total":300,"id":"u1"})";
constexpr const char* kVecSeg =
    R"({"segment_key":"s/1","id_tracker_key":"t/1","deleted_bitset_key":"b/1",
        "num_vectors":10,"num_deleted":2,"id":"u1"})";

std::string text_snapshot(std::string_view data, std::string_view rest = R"("ts":5,"version":2)") {
  return "{\"data\":" + std::string(data) + "," + std::string(rest) + "}";
}

TEST(SegmentRecords, ReadingErrors) {
  struct Case {
    bool text;
    std::string json;
    std::string error;
  };
  const Case cases[] = {
      {true, R"({"segment_key":"s"})", "missing field `id_tracker_key`"},
      {true,
       R"({"id":"x","segment_key":"s","id_tracker_key":"t","deleted_terms_table_key":"d","alive_bitset_key":"a","num_indexed_documents":1,"num_deleted_documents":0})",
       "missing field `size_bytes_total`"},
      {true, R"({"num_deleted_documents":-1})", "invalid value: integer `-1`, expected u64"},
      {true, R"({"num_indexed_documents":3.0})",
       "invalid type: floating point `3.0`, expected u64"},
      {true, R"({"segment_key":5})", "invalid type: integer `5`, expected a string"},
      {true, R"({"segment_key":{"$hex":"ff"}})", "invalid value: byte array, expected a string"},
      {true, R"("x")",
       "invalid type: string \"x\", expected struct SerializedFragmentedTextSegment"},
      {true, R"(["s","t","d","a",1,2])",
       "invalid length 6, expected struct SerializedFragmentedTextSegment with 8 elements"},
      {true, R"(["s","t","d","a",1,2,3,"i",9])",
       "invalid length 9, expected 8 elements in sequence"},
      {false, R"({"num_vectors":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {false, R"(["s","t","b",1])",
       "invalid length 4, expected struct SerializedFragmentedVectorSegment with 6 elements"},
      {false, R"(null)",
       "invalid type: unit value, expected struct SerializedFragmentedVectorSegment"},
  };
  for (const Case& c : cases) {
    auto err = error_of([&] {
      if (c.text) {
        read_text_segment(C(c.json));
      } else {
        read_vector_segment(C(c.json));
      }
    });
    EXPECT_EQ(err, c.error) << c.json;
  }
}

TEST(SegmentRecords, ReadConvertAndWriteBack) {
  // Bytes holding UTF-8 count as text; extra keys are skipped and not written back.
  auto stored = read_text_segment(C(
      R"({"segment_key":{"$text":"s/1"},"id_tracker_key":"t/1","deleted_terms_table_key":"d/1",
          "alive_bitset_key":"a/1","num_indexed_documents":10,"num_deleted_documents":20,
          "size_bytes_total":300,"id":"","extra":[1,{"deep":null}]})"));
  FragmentedTextSegment seg = FragmentedTextSegment::try_from(stored);
  EXPECT_EQ(seg.segment_key.as_str(), "s/1");
  EXPECT_EQ(seg.num_deleted_documents, 20u);
  EXPECT_EQ(
      written([&](auto& s) { write_text_segment(SerializedFragmentedTextSegment::from(seg), s); }),
      V(R"({"segment_key":"s/1","id_tracker_key":"t/1","deleted_terms_table_key":"d/1",
                  "alive_bitset_key":"a/1","num_indexed_documents":10,"num_deleted_documents":20,
                  "size_bytes_total":300,"id":""})"));

  // The array form reads like the object.
  auto from_array = read_vector_segment(C(R"(["s/1","t/1","b/1",10,2,"u1"])"));
  EXPECT_EQ(from_array, read_vector_segment(C(kVecSeg)));
  FragmentedVectorSegment vseg = FragmentedVectorSegment::try_from(from_array);
  EXPECT_EQ(FragmentedVectorSegment::try_from(SerializedFragmentedVectorSegment::from(vseg)), vseg);
  EXPECT_EQ(vseg.to_paths_proto(), (FragmentedVectorSegmentPaths{"s/1", "t/1", "b/1"}));
}

TEST(SegmentRecords, ConversionErrorsInOrder) {
  auto vec = [](std::string_view seg, std::string_view tracker, int64_t n, int64_t d) {
    return SerializedFragmentedVectorSegment{
        std::string(seg), std::string(tracker), "b", n, d, "id"};
  };
  const std::string key_error = "Condition failed: `OBJECT_KEY_REGEX.is_match(&s)`";
  const std::string range = "out of range integral type conversion attempted";
  EXPECT_EQ(error_of([&] { FragmentedVectorSegment::try_from(vec("", "bad key", -1, 0)); }),
            key_error);
  EXPECT_EQ(error_of([&] { FragmentedVectorSegment::try_from(vec("s", "t", -1, 0)); }), range);
  EXPECT_EQ(error_of([&] { FragmentedVectorSegment::try_from(vec("s", "t", 4294967296, 0)); }),
            range);
  EXPECT_EQ(error_of([&] { FragmentedVectorSegment::try_from(vec("s", "t", 1, -1)); }), range);
  EXPECT_EQ(FragmentedVectorSegment::try_from(vec("s", "t", 4294967295, 0)).num_vectors,
            4294967295u);

  SerializedFragmentedTextSegment text{"ok", "also ok", "x y", "", 1, 1, 1, "i"};
  EXPECT_EQ(error_of([&] { FragmentedTextSegment::try_from(text); }), key_error);
}

TEST(SegmentRecords, WritingACountBeyondInt64Fails) {
  SerializedFragmentedTextSegment s{"s", "t", "d", "a", uint64_t{1} << 63, 0, 0, "i"};
  auto err = error_of([&] { written([&](auto& out) { write_text_segment(s, out); }); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->rfind("Integer isn't in range for QuorvaValue::Int64: ", 0), 0u) << *err;
}

TEST(VectorSegment, StatisticsAndSize) {
  auto seg = [](uint32_t n, uint32_t d) {
    return FragmentedVectorSegment{types::ObjectKey::try_from("s"),
                                   types::ObjectKey::try_from("t"),
                                   types::ObjectKey::try_from("b"),
                                   n,
                                   d,
                                   "id"};
  };
  EXPECT_EQ(seg(3, 5).non_deleted_vectors(), 0u);
  EXPECT_EQ(seg(5, 3).non_deleted_vectors(), 2u);
  EXPECT_EQ(seg(10, 12).statistics(), (VectorStatistics{10, 0}));
  EXPECT_EQ(seg(10, 2).statistics().add(seg(4, 4).statistics()), (VectorStatistics{14, 8}));
  EXPECT_EQ(seg(1000000, 0).total_size_bytes(1536), 6144000000u);
  EXPECT_EQ(seg(0, 0).total_size_bytes(1536), 0u);
  EXPECT_EQ(seg(2147483648u, 0).total_size_bytes(2147483647u), 18446744065119617024u);
  EXPECT_EQ(error_of([&] { seg(2147483648u, 0).total_size_bytes(2147483648u); }),
            "Overflowed size calculation!");
}

TEST(SnapshotData, KnownUnknownAndFailures) {
  struct Case {
    std::string data;
    enum { kMulti, kUnknown, kError } result;
    std::string error = "";
  };
  const std::string bad_segment = R"({"segment_key":"s"})";
  const std::string no_match = "data did not match any variant of untagged enum WithUnknown";
  const Case cases[] = {
      {R"({"data_type":"MultiSegment","segments":[]})", Case::kMulti},
      {R"({"data_type":{"$text":"MultiSegment"},"segments":[],"extra":1})", Case::kMulti},
      {R"(["MultiSegment",[]])", Case::kMulti},
      {R"({})", Case::kUnknown},
      {R"({"data_type":"SingleSegment","segments":[1]})", Case::kUnknown},
      {R"({"data_type":0,"segments":[]})", Case::kUnknown},
      {R"({"segments":[]})", Case::kUnknown},
      {"null", Case::kError, no_match},
      {R"("MultiSegment")", Case::kError, no_match},
      {"7", Case::kError, no_match},
      {R"(["Other",[]])", Case::kError, no_match},
      // Data that names the written kind must be that kind: a faulty segment fails the read
      // instead of hiding every segment of the snapshot as unknown data.
      {R"({"data_type":"MultiSegment"})", Case::kError, "missing field `segments`"},
      {R"({"data_type":"MultiSegment","segments":[)" + std::string(kTextSeg) + "," + bad_segment +
           "]}",
       Case::kError, "missing field `id_tracker_key`"},
      {R"({"data_type":"MultiSegment","segments":[{"num_indexed_documents":1.0}]})", Case::kError,
       "invalid type: floating point `1.0`, expected u64"},
      {R"(["MultiSegment"])", Case::kError,
       "invalid length 0, expected struct variant SerializedTextIndexSnapshotData::MultiSegment "
       "with 1 element"},
  };
  for (const Case& c : cases) {
    std::optional<SerializedTextIndexSnapshot> read;
    auto err = error_of([&] { read = read_text_snapshot(C(text_snapshot(c.data))); });
    if (c.result == Case::kError) {
      EXPECT_EQ(err, c.error) << c.data;
      continue;
    }
    ASSERT_FALSE(err) << c.data << ": " << *err;
    EXPECT_EQ(read->data.is_unknown(), c.result == Case::kUnknown) << c.data;
    if (c.result == Case::kUnknown) {
      EXPECT_EQ(value::QuorvaValue(*read->data.unknown_object()), V(c.data));
    }
  }
}

TEST(SnapshotData, UnknownDataIsWrittenBackByteIdentical) {
  const std::string data =
      R"({"data_type":"FutureKind","segments":[{"x":1.5}],"blob":{"$hex":"00ff"},"nested":{"a":[null,true]}})";
  for (bool vector : {false, true}) {
    value::QuorvaValue stored =
        vector ? V("{\"data\":" + data + ",\"ts\":9}") : V(text_snapshot(data));
    value::QuorvaValue again;
    if (vector) {
      auto typed = VectorIndexSnapshot::try_from(read_vector_snapshot(C(stored)));
      ASSERT_TRUE(typed.data.is_unknown());
      again = written(
          [&](auto& s) { write_vector_snapshot(SerializedVectorIndexSnapshot::from(typed), s); });
    } else {
      auto typed = TextIndexSnapshot::try_from(read_text_snapshot(C(stored)));
      ASSERT_TRUE(typed.data.is_unknown());
      again = written(
          [&](auto& s) { write_text_snapshot(SerializedTextIndexSnapshot::from(typed), s); });
    }
    EXPECT_EQ(again, stored);
    const auto& original_data = *stored.as_object()->get("data");
    const auto& rewritten_data = *again.as_object()->get("data");
    EXPECT_EQ(packed_value::PackedValue::pack_object(*rewritten_data.as_object()),
              packed_value::PackedValue::pack_object(*original_data.as_object()));
  }
}

TEST(TextSnapshot, ReadingAndConversionOrder) {
  const std::string multi =
      std::string(R"({"data_type":"MultiSegment","segments":[)") + kTextSeg + "]}";
  const std::string bad_key_multi =
      std::string(R"({"data_type":"MultiSegment","segments":[)") +
      R"({"segment_key":"has space","id_tracker_key":"t","deleted_terms_table_key":"d",
          "alive_bitset_key":"a","num_indexed_documents":1,"num_deleted_documents":0,
          "size_bytes_total":1,"id":"i"}]})";
  struct Case {
    std::string json;
    std::optional<std::string> read_error;
    std::optional<std::string> convert_error;
  };
  const Case cases[] = {
      {text_snapshot(multi), {}, {}},
      {R"({"data":{},"ts":1})", "missing field `version`", {}},
      {R"({"data":{}})", "missing field `ts`", {}},
      {R"({"ts":1,"version":0})", "missing field `data`", {}},
      {text_snapshot("{}", R"("ts":1.0,"version":0)"),
       "invalid type: floating point `1.0`, expected i64",
       {}},
      {"[" + multi + ",1,0]", {}, {}},
      {"[" + multi + ",1,0,4]", "invalid length 4, expected 3 elements in sequence", {}},
      {"[{},1]",
       "invalid length 2, expected struct SerializedTextIndexSnapshot with 3 elements",
       {}},
      {R"("snap")",
       "invalid type: string \"snap\", expected struct SerializedTextIndexSnapshot",
       {}},
      {text_snapshot("{}", R"("ts":-5,"version":0)"),
       {},
       "out of range integral type conversion attempted"},
      {text_snapshot("{}", R"("ts":0,"version":3)"), {}, "unrecognized search snapshot version 3"},
      {text_snapshot("{}", R"("ts":0,"version":-1)"),
       {},
       "unrecognized search snapshot version -1"},
      // data before ts before version.
      {text_snapshot(bad_key_multi, R"("ts":-1,"version":7)"),
       {},
       "Condition failed: `OBJECT_KEY_REGEX.is_match(&s)`"},
      {text_snapshot("{}", R"("ts":-1,"version":7)"),
       {},
       "out of range integral type conversion attempted"},
  };
  for (const Case& c : cases) {
    std::optional<SerializedTextIndexSnapshot> read;
    EXPECT_EQ(error_of([&] { read = read_text_snapshot(C(c.json)); }), c.read_error) << c.json;
    if (!read) continue;
    EXPECT_EQ(error_of([&] { TextIndexSnapshot::try_from(*read); }), c.convert_error) << c.json;
  }

  auto typed = TextIndexSnapshot::try_from(read_text_snapshot(C(text_snapshot(multi))));
  EXPECT_EQ(typed.version, TextSnapshotVersion::V2UseStringIds);
  EXPECT_EQ(typed.ts, sync_types::Timestamp::from_i64(5));
  ASSERT_EQ(typed.data.segments()->size(), 1u);
  EXPECT_EQ(
      written([&](auto& s) { write_text_snapshot(SerializedTextIndexSnapshot::from(typed), s); }),
      V(text_snapshot(multi)));
  EXPECT_EQ(
      typed.debug_string().substr(0, 87),
      "TextIndexSnapshot { data: MultiSegment([FragmentedTextSegment { segment_key: \"s/1\", id_");
  EXPECT_NE(typed.debug_string().find("ts: Timestamp(5), version: V2UseStringIds }"),
            std::string::npos);
}

TEST(VectorSnapshot, ReadingAndConversionOrder) {
  const std::string bad_count =
      R"({"data_type":"MultiSegment","segments":[{"segment_key":"s","id_tracker_key":"t",
      "deleted_bitset_key":"b","num_vectors":-1,"num_deleted":0,"id":"i"}]})";
  // A version key is skipped; a negative count reads and fails the conversion, after ts.
  auto read = read_vector_snapshot(C("{\"data\":" + bad_count + ",\"ts\":3,\"version\":\"x\"}"));
  EXPECT_FALSE(read.data.is_unknown());
  EXPECT_EQ(error_of([&] { VectorIndexSnapshot::try_from(read); }),
            "out of range integral type conversion attempted");
  read.ts = -1;
  read.data = SerializedVectorIndexSnapshotData::multi_segment({});
  EXPECT_EQ(error_of([&] { VectorIndexSnapshot::try_from(read); }),
            "out of range integral type conversion attempted");
  EXPECT_EQ(error_of([&] { read_vector_snapshot(C("{}")); }), "missing field `data`");
  EXPECT_EQ(error_of([&] { read_vector_snapshot(C("[{},1,2]")); }),
            "invalid length 3, expected 2 elements in sequence");

  // MultiSegment with no segments never equals Unknown with an empty object.
  EXPECT_NE(VectorIndexSnapshotData::multi_segment({}), VectorIndexSnapshotData::unknown({}));
  auto typed = VectorIndexSnapshot::try_from(
      read_vector_snapshot(C(std::string(R"({"data":{"data_type":"MultiSegment","segments":[)") +
                             kVecSeg + "]},\"ts\":4}")));
  EXPECT_EQ(typed.data.segments()->at(0).num_deleted, 2u);
  EXPECT_EQ(VectorIndexSnapshot::try_from(SerializedVectorIndexSnapshot::from(typed)), typed);
}

TEST(SnapshotData, SegmentListLimitOnWrite) {
  auto seg = SerializedFragmentedVectorSegment{"s", "t", "b", 1, 0, "i"};
  SerializedVectorIndexSnapshot s;
  s.data = SerializedVectorIndexSnapshotData::multi_segment(std::vector(8192, seg));
  EXPECT_FALSE(error_of([&] { written([&](auto& out) { write_vector_snapshot(s, out); }); }));
  s.data = SerializedVectorIndexSnapshotData::multi_segment(std::vector(8193, seg));
  EXPECT_EQ(error_of([&] { written([&](auto& out) { write_vector_snapshot(s, out); }); }),
            "Array length is too long (8193 > maximum length 8192)");
}

}  // namespace snapshot_test
}  // namespace
}  // namespace quorva::common::search_index
