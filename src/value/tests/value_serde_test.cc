#include "value/value_serde.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "errors/error_chain.h"
#include "base/error/testing.h"

namespace quorva::value {
namespace {
namespace value_serde_test {

using errors::testing::error_text;

using serde::Content;

QuorvaValue I(int64_t i) { return QuorvaValue::int64(i); }
QuorvaValue F(double d) { return QuorvaValue::float64(d); }
QuorvaValue S(const char* s) { return QuorvaValue::string(s); }
QuorvaValue A(std::vector<QuorvaValue> e) { return QuorvaValue::array(std::move(e)); }
QuorvaValue O(std::vector<std::pair<const char*, QuorvaValue>> fields) {
  FieldMap m;
  for (auto& [k, v] : fields) m.emplace(FieldName::from_str(k), std::move(v));
  return QuorvaValue::object(std::move(m));
}

Content C(Content::Variant v) { return Content(std::move(v)); }
Content Map(std::vector<std::pair<Content, Content>> entries) { return Content(std::move(entries)); }

QuorvaValue read_content(const Content& c) {
  serde::ContentDeserializer d(c);
  return deserialize_value(d);
}

// A value with every kind, the float edge cases and nesting.
QuorvaValue rich_value() {
  return O({{"n", QuorvaValue::null()},
            {"i", I(std::numeric_limits<int64_t>::min())},
            {"f", A({F(-0.0), F(std::nan("")), F(-std::numeric_limits<double>::infinity()), F(0.1)})},
            {"b", QuorvaValue::boolean(true)},
            {"s", S("caf\xc3\xa9")},
            {"y", QuorvaValue::bytes({0, 255})},
            {"o", O({{"", A({})}, {"inner", O({})}})}});
}

bool same_bits(const QuorvaValue& a, const QuorvaValue& b) { return a == b; }

TEST(ValueSerdeRead, GenericItemsIntoValues) {
  struct Case {
    const char* name;
    Content item;
    QuorvaValue value;
  };
  const Case cases[] = {
      {"unit", Content(), QuorvaValue::null()},
      {"bool", C(true), QuorvaValue::boolean(true)},
      {"i8 -1 sign-extended", C(int64_t{int8_t{-1}}), I(-1)},
      {"f32 widened exactly", C(0.1f), F(0.10000000149011612)},
      {"f64 bits kept", C(-0.0), F(-0.0)},
      {"char", C(Content::Char{U'\u00e9'}), S("\xc3\xa9")},
      {"str", C(std::string("abc")), S("abc")},
      {"bytes", C(std::vector<uint8_t>{1, 2}), QuorvaValue::bytes({1, 2})},
      {"empty seq", C(Content::Seq{}), A({})},
      {"empty map", Map({}), O({})},
      {"seq", C(Content::Seq{C(int64_t{1}), C(std::string("x"))}), A({I(1), S("x")})},
      {"later duplicate key wins",
       Map({{C(std::string("a")), C(int64_t{1})},
            {C(std::string("b")), C(int64_t{2})},
            {C(std::string("a")), C(int64_t{3})}}),
       O({{"a", I(3)}, {"b", I(2)}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuorvaValue v = read_content(c.item);
    EXPECT_TRUE(same_bits(v, c.value)) << v.debug_string();
  }
  EXPECT_EQ(read_content(C(Content::Char{U'\u00e9'})).as_string()->len(), 2u);
}

TEST(ValueSerdeRead, Refusals) {
  struct Case {
    const char* name;
    Content item;
    const char* error;
  };
  const Case cases[] = {
      {"unsigned 0", C(uint64_t{0}), "invalid type: integer `0`, expected a QuorvaValue"},
      {"unsigned max", C(std::numeric_limits<uint64_t>::max()),
       "invalid type: integer `18446744073709551615`, expected a QuorvaValue"},
      {"none", C(Content::None{}), "invalid type: Option value, expected a QuorvaValue"},
      {"some, valid inside", Content::some(C(int64_t{1})),
       "invalid type: Option value, expected a QuorvaValue"},
      {"newtype, valid inside", Content::newtype(C(int64_t{1})),
       "invalid type: newtype struct, expected a QuorvaValue"},
      {"bad key", Map({{C(std::string("$a")), Content()}}),
       "Field name $a starts with '$', which is reserved."},
      {"key not text", Map({{C(int64_t{1}), Content()}}),
       "invalid type: integer `1`, expected a string"},
      {"bad element in a seq", C(Content::Seq{Content(), C(uint64_t{7})}),
       "invalid type: integer `7`, expected a QuorvaValue"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text([&] { read_content(c.item); }), c.error) << c.name;
  }
}

TEST(ValueSerdeRead, ConstructorRefusalsBecomePlainMessages) {
  Content::Seq units(8193);
  try {
    read_content(C(std::move(units)));
    ADD_FAILURE();
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.display(), "Array length is too long (8193 > maximum length 8192)");
    EXPECT_EQ(errors::find_metadata(e), nullptr);
  }
  Content::Map fields;
  for (int i = 0; i < 1025; ++i) fields.emplace_back(C("f" + std::to_string(i)), Content());
  EXPECT_EQ(error_text([&] { read_content(C(std::move(fields))); }),
            "Object has too many fields (1025 > maximum number 1024)");
  Content deep = C(Content::Seq{});
  for (int i = 0; i < 64; ++i) deep = C(Content::Seq{std::move(deep)});
  EXPECT_EQ(error_text([&] { read_content(deep); }),
            "Value is too nested (nested 65 levels deep > maximum nesting 64)");
}

// A value read back through the value deserializer, through the buffered form, and written through
// the value serializer is the same value, float bits included.
TEST(ValueSerdeRoundTrip, EveryPathGivesAnEqualValue) {
  const QuorvaValue v = rich_value();
  ValueDeserializer d(v);
  EXPECT_TRUE(same_bits(deserialize_value(d), v));

  ValueDeserializer buffered(v);
  Content content = buffered.deserialize_content();
  EXPECT_TRUE(same_bits(read_content(content), v));
  // The buffer holds field names as text keys in field order, scalars as themselves.
  const auto& entries = std::get<Content::Map>(content.variant());
  ASSERT_EQ(entries.size(), 7u);
  EXPECT_EQ(entries[0].first, C(std::string("b")));
  EXPECT_EQ(entries[3].first, C(std::string("n")));
  EXPECT_EQ(entries[3].second, Content());

  EXPECT_TRUE(same_bits(to_quorva_value(ValueItem(v)), v));
  ValueDeserializer as_object(v);
  EXPECT_EQ(QuorvaValue(deserialize_object(as_object)), v);
}

TEST(ValueSerdeRead, ValueDeserializerTypedRequests) {
  const QuorvaValue five = I(5);
  ValueDeserializer d(five);
  EXPECT_EQ(error_text([&] { deserialize_field_name(d); }), "Invalid type: received Int64, expected String");
  EXPECT_EQ(error_text([&] { deserialize_object(d); }), "Invalid type: received Int64, expected Object");

  const QuorvaValue dollar = S("$a");
  ValueDeserializer bad_name(dollar);
  EXPECT_EQ(error_text([&] { deserialize_field_name(bad_name); }),
            "Field name $a starts with '$', which is reserved.");
  const QuorvaValue good = S("a.b c");
  ValueDeserializer good_name(good);
  EXPECT_EQ(deserialize_field_name(good_name).as_str(), "a.b c");

  EXPECT_EQ(read_nullable_text(QuorvaValue::null()), std::nullopt);
  EXPECT_EQ(read_nullable_text(S("x")), std::optional<std::string>("x"));
  EXPECT_EQ(error_text([] { read_nullable_text(F(1.0)); }),
            "Invalid type: received Float64, expected String");
}

// A reader that stops early, and one that asks for a value without its key.
TEST(ValueSerdeRead, AccessMisuse) {
  struct FirstOnly final : serde::Visitor {
    std::string expecting() const override { return "a sequence"; }
    void visit_seq(serde::SeqAccess& seq) override { deserialize_value(*seq.next_element()); }
    void visit_map(serde::MapAccess& map) override { map.next_value(); }
  };
  const QuorvaValue pair = A({I(1), I(2)});
  ValueDeserializer d(pair);
  FirstOnly v;
  EXPECT_EQ(error_text([&] { d.deserialize_any(v); }), "Items remaining after deserialization");
  const QuorvaValue obj = O({{"a", I(1)}});
  ValueDeserializer m(obj);
  EXPECT_EQ(error_text([&] { m.deserialize_any(v); }), "value is missing");
}

TEST(ValueSerdeWrite, RecordsAndRefusals) {
  // A record written as a map of its fields.
  auto record = serde::serialize_with([](serde::Serializer& s) {
    auto map = s.serialize_map(3);
    map->serialize_key(serde::Str("name"));
    map->serialize_value(serde::Str("job"));
    map->serialize_key(serde::Str("attempts"));
    map->serialize_value(serde::serialize_with([](serde::Serializer& s) { s.serialize_u64(3); }));
    map->serialize_key(serde::Str("tags"));
    map->serialize_value(serde::serialize_with([](serde::Serializer& s) {
      auto seq = s.serialize_seq(2);
      seq->serialize_element(serde::Str("x"));
      seq->serialize_element(serde::serialize_with([](serde::Serializer& s) { s.serialize_f64(0.5); }));
      seq->end();
    }));
    map->end();
  });
  EXPECT_EQ(to_quorva_value(record), O({{"attempts", I(3)}, {"name", S("job")}, {"tags", A({S("x"), F(0.5)})}}));

  auto bad_key = serde::serialize_with([](serde::Serializer& s) {
    auto map = s.serialize_map(1);
    map->serialize_key(serde::Str("$id"));
  });
  EXPECT_EQ(error_text([&] { to_quorva_value(bad_key); }),
            "Invalid field $id for Quorva object: Field name $id starts with '$', which is reserved.");

  // Limit refusals keep their BadRequest metadata on the writing side.
  auto long_seq = serde::serialize_with([](serde::Serializer& s) {
    auto seq = s.serialize_seq(8193);
    for (int i = 0; i < 8193; ++i) seq->serialize_element(serde::serialize_with([](serde::Serializer& s) { s.serialize_unit(); }));
    seq->end();
  });
  try {
    to_quorva_value(long_seq);
    ADD_FAILURE();
  } catch (const errors::Error& e) {
    EXPECT_EQ(errors::short_msg(e), "ArrayTooLong");
    EXPECT_EQ(errors::http_status(e), 400);
  }
  std::vector<uint8_t> big(33554431);
  ValueSerializer s;
  EXPECT_EQ(error_text([&] { s.serialize_bytes(big); }), "Value is too large (32.00 MiB > maximum size 32 MiB)");
  EXPECT_EQ(error_text([&] { s.serialize_u64(uint64_t{1} << 63); }),
            "Integer isn't in range for QuorvaValue::Int64: u64 9223372036854775808 to i64 failed: "
            "positive overflow.");
}

TEST(ValueSerdeWrite, PlainJsonForm) {
  QuorvaValue v = O({{"a", QuorvaValue::bytes({0, 255})},
                     {"b", I(-1)},
                     {"c", F(std::numeric_limits<double>::infinity())},
                     {"d", A({F(1.5), F(std::nan("")), QuorvaValue::null(), S("s")})}});
  serde::JsonTreeSerializer s;
  serialize_value(v, s);
  EXPECT_EQ(json::to_string(s.take()), R"({"a":[0,255],"b":-1,"c":null,"d":[1.5,null,null,"s"]})");
}

}  // namespace value_serde_test
}  // namespace
}  // namespace quorva::value
