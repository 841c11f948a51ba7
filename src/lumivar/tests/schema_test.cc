#include "lumivar/schema/schema.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "lumivar/core/index.h"
#include "lumivar/core/index_meta.h"
#include "lumivar/directory/ram_directory.h"
#include "lumivar/error/lumivar_error.h"
#include "lumivar/schema/date_time.h"
#include "lumivar/schema/document.h"
#include "lumivar/schema/term.h"
#include "lumivar/store/compressor.h"
#include "lumivar/tests/golden.h"
#include "lumivar/tokenizer/facet_token_stream.h"
#include "lumivar/tokenizer/tokenizer_manager.h"

namespace quorva::lumivar {
namespace {
namespace schema_test {

using testing::hex;

Schema sample_schema() {
  SchemaBuilder b;
  TextOptions text;
  text.set_indexing_options(TextFieldIndexing()
                                .set_index_option(IndexRecordOption::kWithFreqsAndPositions)
                                .set_tokenizer("quorva_en"));
  text.stored = true;
  b.add_field(FieldEntry::new_text("body", text));
  b.add_field(
      FieldEntry::new_u64("ts", NumericOptions{true, true, Cardinality::kSingleValue, false}));
  b.add_field(
      FieldEntry::new_i64("delta", NumericOptions{false, false, Cardinality::kMultiValues, true}));
  b.add_field(FieldEntry::new_f64("score", NumericOptions{false, false, std::nullopt, false}));
  b.add_field(FieldEntry::new_bool("flag", NumericOptions{true, false, std::nullopt, true}));
  b.add_field(FieldEntry::new_date("when", DateOptions{true, true, Cardinality::kSingleValue, true,
                                                       DatePrecision::kMilliseconds}));
  b.add_field(FieldEntry::new_facet("path", FacetOptions{true}));
  b.add_field(FieldEntry::new_bytes("id", BytesOptions{false, false, true, true}));
  b.add_field(FieldEntry::new_json("attrs", JsonObjectOptions{true, std::nullopt, true}));
  b.add_field(
      FieldEntry::new_ip_addr("ip", IpAddrOptions{Cardinality::kSingleValue, true, true, true}));
  return b.build();
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const errors::Error& e) {
    return e.display();
  }
  return "no error";
}

Schema read_schema(const std::string& text) {
  json::Reader r(text);
  Schema s = Schema::read_json(r);
  r.finish();
  return s;
}

TEST(Schema, JsonRoundTripAndReadingRules) {
  const Schema s = sample_schema();
  const std::string text = json::to_string(s.to_json());
  const Schema back = read_schema(text);
  EXPECT_EQ(back, s);
  EXPECT_EQ(json::to_string(back.to_json()), text);
  EXPECT_EQ(s.get_field("ip").id, 9u);
  EXPECT_EQ(error_of([&] { s.get_field("Body"); }), "The field does not exist: 'Body'");

  struct Case {
    std::string json;
    std::string want;  // the written form of what was read, or the error
  };
  const std::vector<Case> cases = {
      {R"([{"options":{"indexed":true,"stored":false},"type":"u64","name":"n","note":1}])",
       R"([{"name":"n","type":"u64","options":{"indexed":true,"fieldnorms":true,"stored":false}}])"},
      {R"([{"name":"b","type":"bytes","options":{"indexed":false,"fast":true,"stored":true}}])",
       R"([{"name":"b","type":"bytes","options":{"indexed":false,"fieldnorms":false,"fast":true,"stored":true}}])"},
      {R"([{"name":"t","type":"text","options":{}}])",
       R"([{"name":"t","type":"text","options":{"stored":false,"fast":false}}])"},
      {R"([{"name":"t","type":"text","options":{"indexing":null}}])",
       R"([{"name":"t","type":"text","options":{"stored":false,"fast":false}}])"},
      {R"([{"name":"t","type":"text","options":{"indexing":{"tokenizer":"raw"}}}])",
       R"([{"name":"t","type":"text","options":{"indexing":{"record":"basic","fieldnorms":true,"tokenizer":"raw"},"stored":false,"fast":false}}])"},
      {R"([{"name":"j","type":"json_object","options":{"stored":true,"expand_dots_enabled":false}}])",
       R"([{"name":"j","type":"json_object","options":{"stored":true,"indexing":null,"expand_dots_enabled":false}}])"},
      {R"([])", R"([])"},
      {R"([{"name":"d","type":"date","options":{"indexed":true,"stored":false}}])",
       "missing field `fieldnorms` at line 1 column 68"},
      {R"([{"name":"b","type":"bytes","options":{"indexed":true,"stored":false}}])",
       "missing field `fast` at line 1 column 69"},
      {R"([{"name":"t","type":"Text","options":{}}])", "unknown variant `Text`"},
      {R"([{"name":"t","type":"text","options":{"indexing":{"record":"full"}}}])",
       "unknown variant `full`"},
      {R"([{"name":"t","type":"text"}])", "missing field `options`"},
      {R"([{"name":"t","type":"text","options":{},"name":"u"}])", "duplicate field `name`"},
      {R"({})", "invalid type: map, expected a sequence"},
      {R"([{"name":"a","type":"facet","options":{"stored":true}},{"name":"a","type":"facet","options":{"stored":true}}])",
       "duplicate field name `a` in schema"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = json::to_string(read_schema(c.json).to_json());
    } catch (const errors::Error& e) {
      got = e.display();
    }
    EXPECT_NE(got.find(c.want), std::string::npos) << c.json << "\n got: " << got;
  }
  // Equality: order and tokenizer names matter.
  SchemaBuilder a, b2;
  TextOptions t1, t2;
  t1.set_indexing_options(TextFieldIndexing().set_tokenizer("raw"));
  t2.set_indexing_options(TextFieldIndexing().set_tokenizer("default"));
  a.add_field(FieldEntry::new_text("x", t1));
  b2.add_field(FieldEntry::new_text("x", t2));
  EXPECT_FALSE(a.build() == b2.build());
}

std::string term_hex(const Term& t) {
  return hex(std::vector<uint8_t>(t.serialized().begin(), t.serialized().end()));
}

TEST(Term, BytesOrderAndDebug) {
  EXPECT_EQ(term_hex(Term::from_field_text(Field{3}, "")), "00 00 00 03 73");
  const Term ab = Term::from_field_text(Field{1}, "ab");
  EXPECT_EQ(term_hex(ab), "00 00 00 01 73 61 62");
  const uint8_t ff[] = {0xFF};
  EXPECT_EQ(term_hex(Term::from_field_bytes(Field{2}, ff)), "00 00 00 02 62 FF");
  EXPECT_LT(Term::from_field_text(Field{1}, "zzz"), Term::from_field_text(Field{2}, ""));
  EXPECT_LT(Term::from_field_i64(Field{0}, -1), Term::from_field_i64(Field{0}, 0));
  EXPECT_LT(Term::from_field_f64(Field{0}, -0.5), Term::from_field_f64(Field{0}, 0.0));
  EXPECT_LT(Term::from_field_f64(Field{0}, 0.0), Term::from_field_f64(Field{0}, 1.5));
  EXPECT_EQ(ab.debug_string(), "Term(type=Str, field=1, \"ab\")");
  EXPECT_EQ(Term::from_field_u64(Field{4}, 7).debug_string(), "Term(type=U64, field=4, 7)");
  const uint8_t seven[7] = {};
  EXPECT_EQ(debug_value_bytes('u', seven), "");
  const uint8_t json[] = {'a', 1, 'b', 0, 's', 'x'};
  EXPECT_EQ(debug_value_bytes('j', json), "path=a.b, vtype=Str, \"x\"");
  EXPECT_EQ(Facet::from_encoded(std::string("a\0b/c", 5)).display(), "/a/b\\/c");
  EXPECT_EQ(Facet::from_encoded("a\\b").display(), "/a\\/b");
  EXPECT_EQ(Facet::root().display(), "/");
}

TEST(DateTime, UtcAndRfc3339) {
  EXPECT_EQ(DateTime{-1}.into_utc().seconds, -1);
  EXPECT_EQ(DateTime{-1}.into_utc().nanos, 999999000u);
  EXPECT_EQ(DateTime{1500000}.into_utc().seconds, 1);
  EXPECT_EQ(DateTime{1500000}.into_utc().nanos, 500000000u);
  EXPECT_EQ(DateTime{-1}.rfc3339(), "1969-12-31T23:59:59.999999Z");
  struct Case {
    std::string text;
    std::optional<int64_t> micros;
  };
  const std::vector<Case> cases = {
      {"2021-05-02T10:00:00.5+02:00", int64_t{1619942400} * 1000000 + 500000},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59.25z", -750000},
      {"2000-02-29T12:00:00-01:30",
       int64_t{951827400} * 1000000 + 5400 * int64_t{1000000} - 1800 * int64_t{1000000}},
      {"2001-02-29T12:00:00Z", std::nullopt},
      {"2021-05-02", std::nullopt},
      {"2021-05-02T10:00:00", std::nullopt},
      {"2021-05-02T24:00:00Z", std::nullopt},
      {"2021-05-02T10:00:00.Z", std::nullopt},
      {"2021-05-02T10:00:00Zjunk", std::nullopt},
      {"hello", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339_micros(c.text), c.micros) << c.text;
}

TEST(Document, StoredForm) {
  SchemaBuilder b;
  TextOptions stored_text;
  stored_text.stored = true;
  const Field text = b.add_field(FieldEntry::new_text("text", stored_text));
  const Field flag =
      b.add_field(FieldEntry::new_bool("flag", NumericOptions{false, false, std::nullopt, true}));
  const Field num =
      b.add_field(FieldEntry::new_u64("num", NumericOptions{false, false, std::nullopt, true}));
  const Field hidden =
      b.add_field(FieldEntry::new_u64("hidden", NumericOptions{true, false, std::nullopt, false}));
  const Field f =
      b.add_field(FieldEntry::new_f64("f", NumericOptions{false, false, std::nullopt, true}));
  const Schema s = b.build();
  auto stored = [&](const Document& d) {
    std::vector<uint8_t> out;
    d.serialize_stored(s, out);
    return hex(out);
  };
  Document none;
  none.add_u64(hidden, 1);
  EXPECT_EQ(stored(none), "80");
  Document d;
  d.add_u64(num, 5);
  EXPECT_EQ(stored(d), "81 02 00 00 00 01 05 00 00 00 00 00 00 00");
  Document t;
  t.add_text(text, "ab");
  t.add_bool(flag, true);
  t.add_u64(hidden, 9);
  t.add_text(text, "");
  EXPECT_EQ(stored(t), "83 00 00 00 00 00 82 61 62 01 00 00 00 09 01 00 00 00 00 00 80");
  Document fl;
  fl.add_f64(f, 1.0);
  fl.add_f64(f, -1.0);
  EXPECT_EQ(stored(fl),
            "82 04 00 00 00 06 00 00 00 00 00 00 F0 BF 04 00 00 00 06 FF FF FF FF FF FF 0F 40");
  Document pre;
  PreTokenizedString p{"hi", {}};
  pre.add_pre_tokenized_text(text, p);
  EXPECT_EQ(stored(pre), "81 00 00 00 00 00 82 68 69");
  EXPECT_EQ(std::get<uint64_t>(*d.get_first(num)), 5u);
  EXPECT_EQ(d.get_first(text), nullptr);
}

TEST(Tokenizers, ManagerFacetsAndPreTokenized) {
  const TokenizerManager m = TokenizerManager::default_manager();
  EXPECT_FALSE(m.get("quorva_en").has_value());
  auto collect = [](TokenStream& s) {
    std::vector<std::string> out;
    s.process([&](const Token& t) { out.push_back(t.text); });
    return out;
  };
  auto raw = m.get("raw")->token_stream("");
  EXPECT_EQ(collect(*raw), std::vector<std::string>{""});
  auto def = m.get("default")->token_stream("");
  EXPECT_TRUE(collect(*def).empty());
  auto ws = m.get("whitespace")
                ->token_stream(
                    "a\xC2\xA0"
                    "b\tc\nd");
  EXPECT_EQ(collect(*ws), (std::vector<std::string>{"a\xC2\xA0"
                                                    "b",
                                                    "c", "d"}));
  const std::string path("a\0b\0c", 5);
  FacetTokenStream f(path);
  EXPECT_EQ(collect(f), (std::vector<std::string>{"", "a", std::string("a\0b", 3), path}));
  FacetTokenStream root("");
  EXPECT_EQ(collect(root), std::vector<std::string>{""});
  PreTokenizedString p{"x y", {}};
  Token t1;
  t1.text = "x";
  t1.position = 0;
  t1.offset_to = 1;
  Token t2;
  t2.text = "y";
  t2.position = 1;
  t2.offset_from = 2;
  t2.offset_to = 3;
  p.tokens = {t1, t2};
  EXPECT_EQ(
      p.to_json(),
      "{\"text\":\"x "
      "y\",\"tokens\":[{\"offset_from\":0,\"offset_to\":1,\"position\":0,\"text\":\"x\","
      "\"position_length\":1},{\"offset_from\":2,\"offset_to\":3,\"position\":1,\"text\":\"y\","
      "\"position_length\":1}]}");
  EXPECT_EQ(PreTokenizedString::from_json(p.to_json()), p);
}

TEST(Compressor, TextForms) {
  struct Case {
    std::string text;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"lz4", "lz4"},
      {"none", "none"},
      {"zstd", "zstd"},
      {"zstd(compression_level=3)", "zstd(compression_level=3)"},
      {"zstd(compression_level=20)", "zstd(compression_level=20)"},
      {"zstd(level=3)", "unknown zstd option \"level\""},
      {"zstd(compression_level=x)",
       "Could not parse value x of option compression_level, e: invalid digit found in string"},
      {"zstd(foo)", "no '=' found in option \"foo\""},
      {"lz5",
       "unknown variant `lz5`, expected one of `none`, `lz4`, `brotli`, `snappy`, `zstd`, "
       "`zstd(compression_level=5)`"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = Compressor::from_text(c.text).text_form();
    } catch (const errors::Error& e) {
      got = e.display();
    }
    EXPECT_EQ(got, c.result) << c.text;
  }
}

TEST(IndexMeta, PrettyFileAndLoading) {
  RamDirectory ram;
  Index index = Index::create(ram.box_clone(), sample_schema(), IndexSettings{});
  const auto text_bytes = ram.atomic_read("meta.json");
  const std::string text(text_bytes.begin(), text_bytes.end());
  const std::string head =
      "{\n  \"index_settings\": {\n    \"docstore_compression\": \"lz4\",\n    "
      "\"docstore_blocksize\": 16384\n  "
      "},\n  \"segments\": [],\n  \"schema\": [\n    {\n      \"name\": \"body\",\n";
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_EQ(text.substr(text.size() - 22), "  ],\n  \"opstamp\": 0\n}\n");
  EXPECT_EQ(text.find("payload"), std::string::npos);
  EXPECT_TRUE(index.searchable_segment_metas().empty());
  EXPECT_NE(ram.atomic_read(kManagedFilepath).size(), 0u);

  auto load_text = [](const std::string& t) {
    RamDirectory r;
    r.atomic_write("meta.json", std::vector<uint8_t>(t.begin(), t.end()));
    auto reg = LiveSegmentRegistry::create();
    return load_metas(r, *reg);
  };
  const std::string seg =
      R"({"segments":[{"segment_id":"0123456789abcdef0123456789abcdef","max_doc":3,"deletes":null,"x":1}],"schema":[],"opstamp":7,"payload":null})";
  const IndexMeta m = load_text(seg);
  ASSERT_EQ(m.segments.size(), 1u);
  EXPECT_EQ(m.segments[0].max_doc(), 3u);
  EXPECT_EQ(m.segments[0].relative_path(SegmentComponent::kDelete),
            "0123456789abcdef0123456789abcdef.0.del");
  EXPECT_EQ(m.segments[0].relative_path(SegmentComponent::kTempStore),
            "0123456789abcdef0123456789abcdef.store.temp");
  EXPECT_TRUE(m.index_settings.docstore_compress_dedicated_thread);
  EXPECT_FALSE(m.payload.has_value());
  EXPECT_NE(m.to_pretty_json().find("\"segment_id\": \"01234567-89ab-cdef-0123-456789abcdef\""),
            std::string::npos);

  for (
      const std::string& bad :
      {std::string(""), std::string("  "), std::string(R"({"segments":[],"schema":[]})"),
       std::string(R"({"segments":[],"schema":[],"opstamp":0} {})"),
       std::string(
           R"({"index_settings":{"sort_by_field":{"field":"a","order":"Up"}},"segments":[],"schema":[],"opstamp":0})")}) {
    try {
      load_text(bad);
      FAIL() << bad;
    } catch (const errors::Error& e) {
      const LumivarError* l = find_lumivar_error(e);
      ASSERT_TRUE(l) << e.chain();
      EXPECT_EQ(l->kind(), LumivarError::Kind::kDataCorruption) << e.display();
      EXPECT_NE(l->data_corruption()->description().find("Meta file cannot be deserialized. "),
                std::string::npos);
    }
  }
  EXPECT_NE(error_of([&] {
              load_text(R"({"segments":[],"schema":[]})");
            }).find("missing field `opstamp`"),
            std::string::npos);
  // Sort fields are checked against the schema.
  IndexSettings sorted;
  sorted.sort_by_field = IndexSortByField{"delta", Order::kAsc};
  EXPECT_EQ(error_of([&] { Index::create(RamDirectory().box_clone(), sample_schema(), sorted); }),
            "An invalid argument was passed: 'Only single value fast field Cardinality supported "
            "for sorting index delta'");
  sorted.sort_by_field->field = "nope";
  EXPECT_EQ(error_of([&] { Index::create(RamDirectory().box_clone(), sample_schema(), sorted); }),
            "An invalid argument was passed: 'Field to sort index nope not found in schema'");
  sorted.sort_by_field->field = "score";
  EXPECT_NE(error_of([&] {
              Index::create(RamDirectory().box_clone(), sample_schema(), sorted);
            }).find("is no fast field"),
            std::string::npos);
}

}  // namespace schema_test
}  // namespace
}  // namespace quorva::lumivar
