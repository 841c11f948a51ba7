// The engine's error type, the configuration records and state files, JSON paths and the payload
// index configuration: texts, JSON forms and their reading rules.
#include <gtest/gtest.h>

#include "vector_engine/common/file_operations.h"
#include "vector_engine/common/io_error.h"
#include "vector_engine/quantization/encoding_error.h"
#include "vector_engine/segment/index/struct_payload_index.h"
#include "vector_engine/segment/segment/segment_state.h"
#include "vector_engine/segment/tests/test_util.h"
#include "vector_engine/segment/types/filter.h"
#include "vector_engine/segment/types/json_fields.h"

namespace quorva::segment {
namespace {
namespace records_test {

using testing::error_of;

std::string data_error(const std::function<void()>& f) {
  try {
    f();
  } catch (const errors::Error& e) {
    if (const auto* j = json::find_json_error(e)) return j->message();
    return e.display();
  }
  return "no error";
}

TEST(OperationError, Texts) {
  struct Case {
    OperationError error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {OperationError::wrong_vector(3, 4), "Vector inserting error: expected dim: 3, got 4"},
      {OperationError::vector_name_not_exists("a"), "Not existing vector name error: a"},
      {OperationError::missed_vector_name("a"), "Missed vector name error: a"},
      {OperationError::point_id_error(
           ExtendedPointId(*Uuid::parse("550e8400-E29B-41d4-a716-446655440000"))),
       "No point with id 550e8400-e29b-41d4-a716-446655440000"},
      {OperationError::type_error(*JsonPathV2::parse("a.b"), "keyword"),
       "Payload type does not match with previously given for field a.b. Expected: keyword"},
      {OperationError::out_of_memory("x", 1024), "Out of memory, free: 1024, x"},
      {OperationError::wrong_payload_key("anything"), "Wrong key of payload"},
      {OperationError::wrong_sparse(), "Wrong usage of sparse vectors"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
  const auto service = OperationError::service_error("boom");
  EXPECT_EQ(service.display(), "Service runtime error: boom");
  EXPECT_TRUE(service.backtrace() && !service.backtrace()->empty());
  EXPECT_EQ(service.debug().rfind("ServiceError { description: \"boom\", backtrace: Some(", 0), 0u);
  EXPECT_EQ(OperationError::wrong_multi().debug(), "WrongMulti");
  // Inside the server's error chain the text is the message.
  errors::Error wrapped(OperationError::cancelled("x"));
  EXPECT_EQ(wrapped.display(), "Operation cancelled: x");
  EXPECT_TRUE(wrapped.find<OperationError>());
}

TEST(OperationError, Conversions) {
  auto converted = [](auto thrown) {
    return error_of([&] { convert_errors([&] { throw thrown; }); });
  };
  using brenix_common::IoError;
  using brenix_common::IoErrorKind;
  const auto oom = converted(IoError(IoErrorKind::kOutOfMemory, "no room"));
  EXPECT_EQ(oom.kind(), OperationError::Kind::kOutOfMemory);
  EXPECT_EQ(oom.display(),
            "Out of memory, free: " + std::to_string(oom.free()) + ", IO Error: no room");
  EXPECT_GT(oom.free(), 0u);
  EXPECT_EQ(converted(IoError::from_errno(ENOENT)).display(),
            "Service runtime error: IO Error: No such file or directory (os error 2)");
  EXPECT_EQ(converted(quantization::EncodingError::stopped()).display(),
            "Operation cancelled: process cancelled by service");
  EXPECT_EQ(converted(quantization::EncodingError::failed("bad")).display(),
            "Service runtime error: Quantization encoding error: bad");
  EXPECT_EQ(converted(brenix_common::FileOperationsError::json("expected value at line 1 column 1"))
                .display(),
            "Service runtime error: expected value at line 1 column 1");
  EXPECT_EQ(converted(std::bad_alloc()).kind(), OperationError::Kind::kOutOfMemory);
}

SegmentConfig read_config(std::string_view text) {
  return read_segment_config(json_fields::parse(text));
}

TEST(ConfigJson, WritingAndReading) {
  SegmentConfig c;
  VectorDataConfig v;
  v.size = 4;
  v.distance = Distance::kEuclid;
  v.storage_type = VectorStorageType::kMmap;
  HnswConfig h;
  h.m = 8;
  h.ef_construct = 64;
  h.full_scan_threshold = 100;
  h.on_disk = false;
  v.index = Indexes::hnsw_with(h);
  v.quantization_config = ScalarQuantizationConfig{0.99f, true};
  c.vector_data["img"] = v;
  c.sparse_vector_data["text"] =
      SparseVectorDataConfig{SparseIndexConfig{std::nullopt, SparseIndexType::kMmap}};
  c.payload_storage_type = PayloadStorageType::kOnDisk;
  const std::string text = to_json(c);
  EXPECT_EQ(
      text,
      R"({"vector_data":{"img":{"size":4,"distance":"Euclid","storage_type":"Mmap","index":{"type":"hnsw","options":{"m":8,"ef_construct":64,"full_scan_threshold":100,"max_indexing_threads":0,"on_disk":false}},"quantization_config":{"scalar":{"type":"int8","quantile":0.99,"always_ram":true}}}},"sparse_vector_data":{"text":{"index":{"full_scan_threshold":null,"index_type":"Mmap"}}},"payload_storage_type":{"type":"on_disk"}})");
  EXPECT_EQ(read_config(text), c);
  EXPECT_TRUE(c.is_any_vector_indexed());
  EXPECT_EQ(c.distance("text"), Distance::kDot);
  EXPECT_EQ(c.distance("img"), Distance::kEuclid);
  EXPECT_FALSE(c.distance("nope"));

  EXPECT_EQ(to_json(QuantizationConfig(BinaryQuantizationConfig{})), R"({"binary":{}})");
  EXPECT_EQ(to_json(QuantizationConfig(ScalarQuantizationConfig{INFINITY, std::nullopt})),
            R"({"scalar":{"type":"int8","quantile":null}})");
  EXPECT_EQ(to_json(PayloadFieldSchema(PayloadSchemaParams(TextIndexParams{}))),
            R"({"type":"text","tokenizer":"word"})");
  EXPECT_EQ(to_json(IntegerIndexParams{true, false}),
            R"({"type":"integer","lookup":true,"range":false})");
}

TEST(ConfigJson, ReadingRules) {
  EXPECT_TRUE(read_config(R"({"payload_storage_type":{"type":"in_memory","options":null}})")
                  .vector_data.empty());
  EXPECT_EQ(data_error([] { read_config("{}"); }), "missing field `payload_storage_type`");
  auto hnsw = [](std::string_view t) { return read_hnsw_config(json_fields::parse(t)); };
  EXPECT_EQ(hnsw(R"({"m":1,"ef_construct":2,"full_scan_threshold_kb":3})").full_scan_threshold, 3u);
  EXPECT_EQ(to_json(hnsw(R"({"m":1,"ef_construct":2,"full_scan_threshold_kb":3})")),
            R"({"m":1,"ef_construct":2,"full_scan_threshold":3,"max_indexing_threads":0})");
  EXPECT_EQ(
      data_error([&] {
        hnsw(R"({"m":1,"ef_construct":2,"full_scan_threshold":3,"full_scan_threshold_kb":3})");
      }),
      "duplicate field `full_scan_threshold`");
  EXPECT_EQ(data_error([&] { hnsw(R"({"m":1,"m":2})"); }), "duplicate field `m`");
  EXPECT_EQ(data_error([] { read_distance(json_fields::parse(R"("cosine")")); }),
            "unknown variant `cosine`, expected one of `Cosine`, `Euclid`, `Dot`, `Manhattan`");
  EXPECT_EQ(read_distance(json_fields::parse(R"({"Dot":null})")), Distance::kDot);
  EXPECT_EQ(data_error([] { read_indexes(json_fields::parse(R"({"type":"plain"})")); }),
            "missing field `options`");
  EXPECT_TRUE(
      read_indexes(
          json_fields::parse(
              R"({"options":{"m":1,"ef_construct":2,"full_scan_threshold":3},"type":"hnsw"})"))
          .is_hnsw());
  auto q = [](std::string_view t) { return read_quantization_config(json_fields::parse(t)); };
  EXPECT_TRUE(std::holds_alternative<ScalarQuantizationConfig>(
      q(R"({"scalar":{"type":"int8"},"product":{"compression":"x4"}})")));
  EXPECT_TRUE(std::holds_alternative<ProductQuantizationConfig>(
      q(R"({"scalar":{"type":"x"},"product":{"compression":"x4"}})")));
  EXPECT_EQ(data_error([&] { q("{}"); }),
            "data did not match any variant of untagged enum QuantizationConfig");
  auto schema = [](std::string_view t) { return read_payload_field_schema(json_fields::parse(t)); };
  EXPECT_EQ(schema(R"("keyword")"), PayloadFieldSchema(PayloadSchemaType::kKeyword));
  EXPECT_EQ(data_error([&] { schema(R"("Keyword")"); }),
            "data did not match any variant of untagged enum PayloadFieldSchema");
  EXPECT_EQ(std::get<TextIndexParams>(std::get<PayloadSchemaParams>(schema(R"({"type":"text"})")))
                .tokenizer,
            TokenizerType::kWord);
  EXPECT_EQ(data_error([] {
              read_integer_index_params(json_fields::parse(R"({"type":"integer","lookup":true})"));
            }),
            "missing field `range`");
  VectorDataConfig v;
  v.size = 2;
  EXPECT_EQ(to_json(v).find(R"("quantization_config":null)") != std::string::npos, true);
  EXPECT_FALSE(read_vector_data_config(json_fields::parse(to_json(v))).quantization_config);
}

TEST(SegmentStateJson, CurrentAndOlderLayouts) {
  SegmentState empty;
  EXPECT_EQ(
      empty.to_json(),
      R"({"version":null,"config":{"vector_data":{},"payload_storage_type":{"type":"in_memory"}}})");
  EXPECT_EQ(SegmentState::from_json(empty.to_json()), empty);
  EXPECT_FALSE(
      SegmentState::from_json(R"({"config":{"payload_storage_type":{"type":"in_memory"}}})")
          .version);

  const auto v3 = segment_state_from_v3_json(
      R"({"version":3,"config":{"vector_size":4,"distance":"Dot","index":{"type":"plain","options":{}},"storage_type":{"type":"mmap"}}})");
  EXPECT_EQ(v3.version, 3u);
  ASSERT_EQ(v3.config.vector_data.count(""), 1u);
  EXPECT_EQ(v3.config.vector_data.at("").storage_type, VectorStorageType::kMmap);
  EXPECT_EQ(v3.config.vector_data.at("").size, 4u);

  const std::string v5_head = R"({"version":null,"config":{"vector_data":{)";
  const std::string hnsw_index =
      R"("index":{"type":"hnsw","options":{"m":4,"ef_construct":5,"full_scan_threshold":6}})";
  const auto v5 = segment_state_from_v5_json(
      v5_head +
      R"("a":{"size":2,"distance":"Dot"},"b":{"size":2,"distance":"Dot","hnsw_config":{"m":9,"ef_construct":9,"full_scan_threshold":9},"on_disk":true,"quantization_config":{"binary":{}}}},)" +
      hnsw_index +
      R"(,"storage_type":{"type":"InMemory"},"quantization_config":{"scalar":{"type":"int8"}},"unknown":1}})");
  EXPECT_FALSE(v5.version);
  EXPECT_EQ(v5.config.vector_data.at("a").index.hnsw.m, 4u);  // the segment's index
  EXPECT_EQ(v5.config.vector_data.at("b").index.hnsw.m, 9u);  // its own
  EXPECT_EQ(v5.config.vector_data.at("a").storage_type, VectorStorageType::kMemory);
  EXPECT_EQ(v5.config.vector_data.at("b").storage_type, VectorStorageType::kMmap);
  EXPECT_FALSE(
      v5.config.vector_data.at("a").quantization_config);  // the segment-wide one is not copied
  EXPECT_TRUE(v5.config.vector_data.at("b").quantization_config);
  EXPECT_EQ(data_error([&] {
              segment_state_from_v5_json(
                  v5_head +
                  R"(},"index":{"type":"plain","options":{}},"storage_type":{"type":"disk"}}})");
            }),
            "unknown variant `disk`, expected one of `in_memory`, `mmap`, `InMemory`, `Mmap`");
}

TEST(JsonPath, TextForm) {
  struct Case {
    std::string text;
    std::optional<std::string> written;  // none: invalid
  };
  const std::vector<Case> cases = {
      {"a", "a"},
      {"a.b[0].c[]", "a.b[0].c[]"},
      {"a[]", "a[]"},
      {"a[][2]", "a[][2]"},
      {"\"a b\".c", "\"a b\".c"},
      {"a-b_c.1x", "a-b_c.1x"},
      {"\"a.b\".c", "\"a.b\".c"},
      {"\"\"", "\"\""},
      {"a[007]", "a[7]"},
      {"1", "1"},
      {"é.ü", "é.ü"},
      {"", std::nullopt},
      {"[0]", std::nullopt},
      {"a.", std::nullopt},
      {"a..b", std::nullopt},
      {".a", std::nullopt},
      {"a.[0]", std::nullopt},
      {"a[]b", std::nullopt},
      {"a[-1]", std::nullopt},
      {"a[ 0 ]", std::nullopt},
      {"a[18446744073709551616]", std::nullopt},
      {"a b", std::nullopt},
      {"a\"", std::nullopt},
      {"\"a\\b\"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = JsonPathV2::parse(c.text);
    if (!c.written) {
      EXPECT_FALSE(p) << c.text;
      continue;
    }
    ASSERT_TRUE(p) << c.text;
    EXPECT_EQ(p->to_string(), *c.written);
  }
  EXPECT_EQ(JsonPathV2::parse("\"a.b\".c")->first_key(), "a.b");
  EXPECT_EQ(JsonPathV2::parse("a.b[0][]")->debug(),
            "JsonPathV2 { first_key: \"a\", rest: [Key(\"b\"), Index(0), WildcardIndex] }");
}

TEST(JsonPath, Operations) {
  auto p = [](std::string_view t) { return *JsonPathV2::parse(t); };
  auto payload = [](std::string_view t) { return json::parse(t).as_object(); };
  auto got = [&](std::string_view path, std::string_view doc) {
    const auto obj = payload(doc);
    std::vector<std::string> out;
    for (const auto* v : p(path).value_get(obj)) out.push_back(json::to_string(*v));
    return out;
  };
  EXPECT_EQ(got("a[]", R"({"a":[1,[2,3]]})"), (std::vector<std::string>{"1", "[2,3]"}));
  EXPECT_EQ(got("a", R"({"a":[1,2]})"), (std::vector<std::string>{"[1,2]"}));
  EXPECT_TRUE(got("a.b", R"({"a":[{"b":1}]})").empty());
  EXPECT_EQ(p("a").array_key().to_string(), "a[]");
  EXPECT_EQ(p("a[]").array_key().to_string(), "a[]");
  EXPECT_EQ(p("a[]").extend(p("b.c")).to_string(), "a[].b.c");
  EXPECT_EQ(p("a.b.c").strip_prefix(p("a"))->to_string(), "b.c");
  EXPECT_FALSE(p("a[0].b").strip_prefix(p("a")));
  EXPECT_FALSE(p("a").strip_prefix(p("a")));

  auto set_at = [&](std::string_view key, std::string_view doc) {
    auto target = payload(doc);
    const auto k = p(key);
    value_set_map(k.first_key(), k.rest(), target, payload(R"({"x":1})"));
    return json::to_string(json::Value(target));
  };
  EXPECT_EQ(set_at("a.b", R"({"a":5})"), R"({"a":{"b":{"x":1}}})");
  EXPECT_EQ(set_at("a[3]", R"({"a":[1]})"), R"({"a":[1]})");
  EXPECT_EQ(set_at("a[0]", "{}"), R"({"a":[]})");

  const auto ab = p("a.b");
  EXPECT_TRUE(ab.is_affected_by_value_set(payload(R"({"a":1})"), nullptr));
  EXPECT_FALSE(ab.is_affected_by_value_set(payload(R"({"c":1})"), nullptr));
  const auto ac = p("a.c");
  EXPECT_FALSE(ab.is_affected_by_value_set(payload(R"({"x":1})"), &ac));
  const auto a = p("a");
  EXPECT_TRUE(ab.is_affected_by_value_set(payload(R"({"b":2})"), &a));
  EXPECT_FALSE(ab.is_affected_by_value_set(payload(R"({"c":2})"), &a));
  const auto any = p("a[]");
  EXPECT_TRUE(p("a[0]").is_affected_by_value_set(payload("{}"), &any));

  const auto doc = payload(R"({"a":{"b":1,"c":2},"d":3})");
  EXPECT_EQ(json::to_string(
                json::Value(PayloadSelector{PayloadSelector::Kind::kInclude, {ab}}.process(doc))),
            R"({"a":{"b":1}})");
  EXPECT_EQ(json::to_string(
                json::Value(PayloadSelector{PayloadSelector::Kind::kExclude, {ab}}.process(doc))),
            R"({"a":{"c":2},"d":3})");
}

TEST(PayloadConfigJson, ReadingRules) {
  EXPECT_TRUE(PayloadConfig::from_json(R"({"indexed_fields":{},"x":1})").indexed_fields.empty());
  const auto c = PayloadConfig::from_json(
      R"( [{"a.b":"keyword","n":{"type":"integer","lookup":false,"range":true}}] )");
  ASSERT_EQ(c.indexed_fields.size(), 2u);
  EXPECT_EQ(c.indexed_fields[0].first.to_string(), "a.b");
  EXPECT_EQ(
      c.to_json(),
      R"({"indexed_fields":{"a.b":"keyword","n":{"type":"integer","lookup":false,"range":true}}})");
  EXPECT_EQ(data_error([] { PayloadConfig::from_json("{}"); }), "missing field `indexed_fields`");
  EXPECT_EQ(data_error([] { PayloadConfig::from_json("[]"); }).rfind("invalid length 0", 0), 0u);
  EXPECT_EQ(
      data_error([] { PayloadConfig::from_json(R"({"indexed_fields":{"a[ 0 ]":"keyword"}})"); }),
      "Invalid json path");
  EXPECT_EQ(data_error([] { PayloadConfig::from_json(R"({"indexed_fields":{"a":"Keyword"}})"); }),
            "data did not match any variant of untagged enum PayloadFieldSchema");
  EXPECT_EQ(data_error([] { PayloadConfig::from_json(R"({"indexed_fields":{}} x)"); }),
            "trailing characters");
  EXPECT_EQ(
      data_error([] { PayloadConfig::from_json(R"({"indexed_fields":{},"indexed_fields":{}})"); }),
      "duplicate field `indexed_fields`");
  EXPECT_EQ(data_error([] { PayloadConfig::from_json(R"({"indexed_fields":{"a.":"keyword"}})"); }),
            "Invalid json path");
  EXPECT_EQ(data_error([] { PayloadConfig::from_json(R"({"indexed_fields":{"a":{"x":1}}})"); }),
            "data did not match any variant of untagged enum PayloadFieldSchema");
  // A later member naming an equal path (here quoted) replaces the earlier one.
  const auto twice =
      PayloadConfig::from_json(R"({"indexed_fields":{"a":"keyword","\"a\"":"integer"}})");
  ASSERT_EQ(twice.indexed_fields.size(), 1u);
  EXPECT_EQ(std::get<PayloadSchemaType>(twice.indexed_fields[0].second),
            PayloadSchemaType::kInteger);
}

}  // namespace records_test
}  // namespace
}  // namespace quorva::segment
