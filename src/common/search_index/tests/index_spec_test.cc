#include <gtest/gtest.h>

#include "common/search_index/tests/test_values.h"
#include "common/search_index/text_index.h"
#include "common/search_index/vector_index.h"
#include "value/record.h"

namespace quorva::common::search_index {
namespace {
namespace index_spec_test {

using testing::C;
using testing::error_of;
using testing::failure;
using testing::V;
using testing::written;

// The entries of a stored index config object, as the config reader hands them on.
stored::Content::Map entries(std::string_view json) {
  return std::get<stored::Content::Map>(C(json).variant());
}

TEST(TextIndexSpec, ReadFromConfigEntries) {
  struct Case {
    std::string json;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {R"({"type":"search","searchField":"body","filterFields":[],"onDiskState":{}})",
       std::nullopt},
      {R"({"searchField":{"$text":"body"},"filterFields":["a","a"],"note":5})", std::nullopt},
      {R"({"searchField":"body"})", "missing field `filterFields`"},
      {R"({"type":"search"})", "missing field `searchField`"},
      {R"({"searchField":"body","filterFields":"a"})",
       "invalid type: string \"a\", expected a sequence"},
      {R"({"searchField":1,"filterFields":[]})", "invalid type: integer `1`, expected a string"},
      {R"({"searchField":"b","filterFields":[null]})",
       "invalid type: unit value, expected a string"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { read_text_index_spec_flattened(entries(c.json)); }), c.error)
        << c.json;
  }
  auto spec = TextIndexSpec::try_from(read_text_index_spec_flattened(
      entries(R"({"searchField":"body","filterFields":["z.y","a","z.y","body"]})")));
  EXPECT_EQ(spec.filter_fields.size(), 3u);
  EXPECT_EQ(SerializedTextIndexSpec::from(spec),
            (SerializedTextIndexSpec{"body", {"a", "body", "z.y"}}));
  EXPECT_EQ(spec.debug_string(),
            "TextIndexSpec { search_field: body, filter_fields: {a, body, z.y} }");
}

TEST(TextIndexSpec, ConversionReportsTheFirstBadPath) {
  EXPECT_EQ(error_of([] { TextIndexSpec::try_from({"..", {"$bad"}}); }), "Empty path ..");
  auto first_filter = error_of([] { TextIndexSpec::try_from({"ok", {"a", "1x", "$y"}}); });
  auto only_1x = error_of([] { value::FieldPath::from_str("1x"); });
  ASSERT_TRUE(only_1x);
  EXPECT_EQ(first_filter, only_1x);
}

TEST(TextIndexSpec, StandaloneRecord) {
  EXPECT_EQ(value::from_value<SerializedTextIndexSpec>(V(R"(["s",["f"]])")),
            (SerializedTextIndexSpec{"s", {"f"}}));
  EXPECT_EQ(error_of([] { value::from_value<SerializedTextIndexSpec>(V(R"(["s"])")); }),
            "invalid length 1, expected struct SerializedTextIndexSpec with 2 elements");
  EXPECT_EQ(error_of([] { value::from_value<SerializedTextIndexSpec>(V("3")); }),
            "invalid type: integer `3`, expected struct SerializedTextIndexSpec");
  // A buffered map may hold a key twice (JSON sources); the record refuses it. (Object fields
  // are in name order, so the first entry is "filterFields".)
  stored::Content::Map twice = entries(R"({"searchField":"a","filterFields":[]})");
  twice.push_back(twice.front());
  EXPECT_EQ(error_of([&] { read_text_index_spec(stored::Content(twice)); }),
            "duplicate field `filterFields`");
  EXPECT_EQ(error_of([&] { read_text_index_spec_flattened(twice); }),
            "duplicate field `filterFields`");
  SerializedTextIndexSpec spec{"a.b", {"c"}};
  EXPECT_EQ(value::from_value<SerializedTextIndexSpec>(value::to_value(spec)), spec);
}

TEST(VectorIndexSpec, DimensionKeysAndReadingErrors) {
  struct Case {
    std::string json;
    std::optional<std::string> error;
    int64_t dimensions = 0;
  };
  const Case cases[] = {
      {R"({"dimensions":1536,"vectorField":"v","filterFields":[]})", std::nullopt, 1536},
      // "dimension" is a second name for "dimensions"...
      {R"({"dimension":768,"vectorField":"v","filterFields":["a"]})", std::nullopt, 768},
      // ...and both together are one key given twice.
      {R"({"dimension":768,"dimensions":768,"vectorField":"v","filterFields":[]})",
       "duplicate field `dimensions`"},
      {R"({"dimensions":768,"dimension":768,"vectorField":"v","filterFields":[]})",
       "duplicate field `dimensions`"},
      {R"({"vectorField":"v","filterFields":[]})", "missing field `dimensions`"},
      {R"({"dimensions":3,"filterFields":[]})", "missing field `vectorField`"},
      {R"({"dimensions":3,"vectorField":"v"})", "missing field `filterFields`"},
      {R"({"dimensions":1536.0,"vectorField":"v","filterFields":[]})",
       "invalid type: floating point `1536.0`, expected i64"},
      {R"({"dimensions":3,"vectorField":"v","filterFields":{}})",
       "invalid type: map, expected a sequence"},
  };
  for (const Case& c : cases) {
    std::optional<SerializedVectorIndexSpec> spec;
    EXPECT_EQ(error_of([&] { spec = read_vector_index_spec_flattened(entries(c.json)); }), c.error)
        << c.json;
    if (spec) {
      EXPECT_EQ(spec->dimensions, c.dimensions) << c.json;
    }
  }
  // Read from "dimension", written back under "dimensions".
  auto typed = VectorIndexSpec::try_from(read_vector_index_spec_flattened(
      entries(R"({"dimension":768,"vectorField":"v","filterFields":[]})")));
  EXPECT_EQ(value::to_value(SerializedVectorIndexSpec::from(typed)),
            V(R"({"dimensions":768,"vectorField":"v","filterFields":[]})"));
  EXPECT_EQ(
      typed.debug_string(),
      "VectorIndexSpec { dimensions: VectorDimensions(768), vector_field: v, filter_fields: {} }");
  // Standalone records (the audit log's index description) accept the array form too.
  EXPECT_EQ(value::from_value<SerializedVectorIndexSpec>(V(R"([4,"v",[]])")).dimensions, 4);
  EXPECT_EQ(error_of([] { value::from_value<SerializedVectorIndexSpec>(V(R"([4,"v",[],1])")); }),
            "invalid length 4, expected 3 elements in sequence");
}

TEST(VectorIndexSpec, DimensionBounds) {
  struct Case {
    int64_t dimensions;
    std::optional<std::string> error;
    std::optional<std::string> tag;
  };
  const std::string range = "out of range integral type conversion attempted";
  const std::string tag = "InvalidVectorDimensionError";
  const Case cases[] = {
      {2, std::nullopt, std::nullopt},
      {4096, std::nullopt, std::nullopt},
      {0, "Dimensions 0 must be between 2 and 4096.", tag},
      {1, "Dimensions 1 must be between 2 and 4096.", tag},
      {4097, "Dimensions 4097 must be between 2 and 4096.", tag},
      {5000, "Dimensions 5000 must be between 2 and 4096.", tag},
      {-1, range, std::nullopt},
      {int64_t{1} << 32, range, std::nullopt},
  };
  for (const Case& c : cases) {
    // A bad vector path is not looked at before the dimensions.
    auto f = failure([&] { VectorIndexSpec::try_from({c.dimensions, c.error ? "" : "v", {"f"}}); });
    EXPECT_EQ(f.message, c.error) << c.dimensions;
    EXPECT_EQ(f.tag, c.tag) << c.dimensions;
  }
  EXPECT_EQ(VectorDimensions::try_from(2).get(), 2u);
  EXPECT_EQ(failure([] { VectorDimensions::try_from(4097); }).tag, tag);
  // Vector path before filter paths.
  EXPECT_EQ(error_of([] { VectorIndexSpec::try_from({8, "..", {"."}}); }), "Empty path ..");
  EXPECT_EQ(error_of([] { VectorIndexSpec::try_from({8, "v", {"a", "."}}); }), "Empty path .");
}

TEST(VectorIndexSpec, SegmentSizeThroughTheSpec) {
  auto spec = VectorIndexSpec::try_from({1536, "v", {}});
  FragmentedVectorSegment seg{types::ObjectKey::try_from("s"),
                              types::ObjectKey::try_from("t"),
                              types::ObjectKey::try_from("b"),
                              1000,
                              10,
                              "id"};
  EXPECT_EQ(total_size_bytes(seg, spec), 6144000u);
}

TEST(SpecWriters, KeysBesideTheConfigTag) {
  auto value = written([](value::serde::Serializer& s) {
    auto m = s.serialize_map(std::nullopt);
    m->serialize_field("type", value::serde::Str("vector"));
    write_vector_index_spec_fields({3, "v.w", {"a", "b"}}, *m);
    m->end();
  });
  EXPECT_EQ(value,
            V(R"({"type":"vector","dimensions":3,"vectorField":"v.w","filterFields":["a","b"]})"));
  value = written([](value::serde::Serializer& s) {
    auto m = s.serialize_map(std::nullopt);
    m->serialize_field("type", value::serde::Str("search"));
    write_text_index_spec_fields({"t", {}}, *m);
    m->end();
  });
  EXPECT_EQ(value, V(R"({"type":"search","searchField":"t","filterFields":[]})"));
}

}  // namespace index_spec_test
}  // namespace
}  // namespace quorva::common::search_index
