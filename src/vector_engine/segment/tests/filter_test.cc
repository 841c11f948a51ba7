// Field conditions against payload values, date-times, value typing, payloads and their stored
// form, numeric index keys.
#include "vector_engine/segment/types/filter.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/cbor/cbor.h"
#include "vector_engine/segment/tests/test_util.h"

namespace quorva::segment {
namespace {
namespace filter_test {

using testing::error_of;

json::Value v(std::string_view text) { return json::parse(text); }

TEST(Match, Table) {
  struct Case {
    Match match;
    std::string value;
    bool expected;
  };
  auto keywords = [](std::vector<std::string> k) { return ValueSet::keywords(std::move(k)); };
  auto integers = [](std::vector<int64_t> i) { return ValueSet::integers(std::move(i)); };
  const std::vector<Case> cases = {
      {Match::integer(5), "5.0", false},
      {Match::integer(5), R"("5")", false},
      {Match::integer(5), "5", true},
      {Match::integer(1), "18446744073709551615", false},
      {Match::integer(-3), "-3", true},
      {Match::keyword("red"), R"("red")", true},
      {Match::keyword("red"), R"("Red")", false},
      {Match::boolean(true), "true", true},
      {Match::boolean(true), "1", false},
      {Match::text_match(""), R"("")", true},
      {Match::text_match(""), R"("abc")", true},
      {Match::text_match(""), "1", false},
      {Match::text_match("B"), R"("abc")", false},
      {Match::text_match("bc"), R"("abc")", true},
      {Match::any(keywords({"a", "b"})), "1", false},
      {Match::any(keywords({"a", "b"})), R"("b")", true},
      {Match::any(integers({1, 2})), "2", true},
      {Match::any(integers({1, 2})), "2.0", false},
      {Match::except(integers({1, 2})), R"("x")", true},
      {Match::except(integers({1, 2})), "null", false},
      {Match::except(integers({1, 2})), "2.5", true},
      {Match::except(integers({1, 2})), "2", false},
      {Match::except(keywords({"a"})), "3", true},
      {Match::except(keywords({"a"})), "[1]", true},
      {Match::except(keywords({"a"})), R"("a")", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.match.check_match(v(c.value)), c.expected) << c.value;
  // A set of 13 keywords (hashed) answers as a linear scan does.
  std::vector<std::string> thirteen;
  for (int i = 0; i < 13; ++i) thirteen.push_back("k" + std::to_string(i));
  const Match big = Match::any(keywords(thirteen));
  for (int i = 0; i < 20; ++i) {
    const bool in = i < 13;
    EXPECT_EQ(big.check_match(json::Value("k" + std::to_string(i))), in);
  }
}

TEST(FieldCondition, RangesCountsAndGeo) {
  Range<double> from10;
  from10.gte = 10.0;
  FieldCondition gte10;
  gte10.range.emplace(from10);
  for (auto [text, expected] : std::vector<std::pair<std::string, bool>>{
           {"10", true}, {"10.0", true}, {"11", true}, {"9.999", false}, {R"("11")", false}}) {
    EXPECT_EQ(gte10.check_match(v(text)), expected) << text;
  }
  FieldCondition nothing;
  EXPECT_FALSE(nothing.check_match(v("1")));
  FieldCondition count;
  count.values_count = ValueCountCondition{std::nullopt, std::nullopt, 1, std::nullopt};
  for (auto [text, expected] : std::vector<std::pair<std::string, bool>>{
           {"3", true}, {"[1]", true}, {"null", false}, {"[]", false}}) {
    EXPECT_EQ(count.check_match(v(text)), expected) << text;
  }
  const GeoBoundingBox box{{0, 10}, {10, 0}};
  EXPECT_TRUE(box.check_match(v(R"({"lon":5,"lat":5})")));
  EXPECT_FALSE(box.check_match(v(R"({"lon":0,"lat":5})")));
  EXPECT_FALSE(box.check_match(v(R"({"lon":5,"lat":10})")));
  EXPECT_FALSE(box.check_match(v(R"({"lat":5})")));
  EXPECT_FALSE(box.check_match(v(R"({"lon":"5","lat":5})")));
  const GeoRadius radius{{13.4, 52.5}, 1000};
  EXPECT_TRUE(radius.check_match(v(R"({"lon":13.4,"lat":52.5})")));
  EXPECT_FALSE((GeoRadius{{13.4, 52.5}, 0}).check_match(v(R"({"lon":13.4,"lat":52.5})")));
  EXPECT_NEAR(haversine_meters({0, 0}, {0, 1}), 111195.08, 0.01);
  GeoPolygon polygon;
  polygon.exterior.points = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};  // open ring: closed by convert
  polygon.interiors =
      std::vector<GeoLineString>{GeoLineString{{{4, 4}, {6, 4}, {6, 6}, {4, 6}, {4, 4}}}};
  EXPECT_EQ(polygon.convert()[0].size(), 5u);
  EXPECT_TRUE(polygon.check_match(v(R"({"lon":2,"lat":2})")));
  EXPECT_FALSE(polygon.check_match(v(R"({"lon":5,"lat":5})")));   // in the hole
  EXPECT_FALSE(polygon.check_match(v(R"({"lon":10,"lat":5})")));  // on the outer ring
  EXPECT_FALSE(polygon.check_match(v(R"({"lon":4,"lat":5})")));   // on the hole's ring
  EXPECT_FALSE(GeoPolygon{}.check_match(v(R"({"lon":0,"lat":0})")));
}

TEST(DateTime, FormsAndRanges) {
  const auto midnight = DateTimeWrapper::from_str("2024-01-02T00:00:00Z");
  ASSERT_TRUE(midnight);
  for (const char* same :
       {"2024-01-02", "2024-01-02T01:00:00+01:00", "2024-01-02 00:00", "2024-01-02 00:00:00",
        "2024-01-02T00:00:00", "2024-01-01T23:00:00-0100", "2024-01-01T23:30:00 -00:30",
        "2024-01-02t00:00:00z", "2024-01-01T22:00:00-02"}) {
    EXPECT_EQ(DateTimeWrapper::from_str(same), midnight) << same;
  }
  for (const char* bad : {"02/01/2024", "2024-02-30", "2024-01-02T00:00", "2024-01-02T00:00:00Zx",
                          "2024-01-02T25:00:00", "2024-01-02 00:00:00.", ""}) {
    EXPECT_FALSE(DateTimeWrapper::from_str(bad)) << bad;
  }
  EXPECT_EQ(DateTimeWrapper::from_str("1970-01-01T00:00:00.0000019Z")->timestamp_micros(), 1);
  EXPECT_EQ(DateTimeWrapper::from_str("1969-12-31T23:59:59Z")->timestamp_micros(), -1000000);
  Range<DateTimeWrapper> r;
  r.gte = *midnight;
  EXPECT_EQ(map_to_micros(r).gte, midnight->timestamp_micros());
  FieldCondition c;
  c.range.emplace(r);
  EXPECT_TRUE(c.check_match(v(R"("2024-01-02 00:00")")));
  EXPECT_FALSE(c.check_match(v(R"("2024-01-01")")));
  EXPECT_FALSE(c.check_match(v(R"("02/01/2024")")));
  EXPECT_FALSE(c.check_match(v("1704153600")));
}

TEST(ValueTypes, Inference) {
  auto type = [](std::string_view t) { return infer_value_type(v(t)); };
  EXPECT_EQ(type("[1,2]"), PayloadSchemaType::kInteger);
  EXPECT_EQ(type(R"([1,"a"])"), std::nullopt);
  EXPECT_EQ(type("[1,null]"), std::nullopt);
  EXPECT_EQ(type("[]"), std::nullopt);
  EXPECT_EQ(type("[[1]]"), std::nullopt);
  EXPECT_EQ(type("1.5"), PayloadSchemaType::kFloat);
  EXPECT_EQ(type("9223372036854775808"), std::nullopt);
  EXPECT_EQ(type(R"("2024-01-02")"), PayloadSchemaType::kKeyword);
  EXPECT_EQ(type("true"), std::nullopt);
  EXPECT_EQ(type(R"({"lon":1,"lat":2,"name":"x"})"), PayloadSchemaType::kGeo);
  EXPECT_EQ(type(R"({"lon":1})"), std::nullopt);
}

TEST(Payloads, MergeStoredFormAndKeys) {
  auto merged = [](std::string_view target, std::string_view source) {
    auto t = v(target).as_object();
    merge_map(t, v(source).as_object());
    return json::to_string(json::Value(t));
  };
  EXPECT_EQ(merged(R"({"a":1,"b":2})", R"({"a":null,"c":3})"), R"({"b":2,"c":3})");
  EXPECT_EQ(merged(R"({"a":1,"b":2})", R"({"a":5})"), R"({"a":5,"b":2})");

  auto stored = [](std::string_view t) { return encode_payload(v(t).as_object()); };
  EXPECT_EQ(stored(R"({"f":1.5})"), (std::vector<uint8_t>{0xa1, 0x61, 'f', 0xf9, 0x3e, 0x00}));
  EXPECT_EQ(stored(R"({"f":0.1})").size(), 3u + 9u);
  EXPECT_EQ(stored(R"({"f":0.5})")[3], 0xf9);
  EXPECT_EQ(stored(R"({"i":5})"), (std::vector<uint8_t>{0xa1, 0x61, 'i', 0x05}));
  EXPECT_EQ(stored(R"({"n":-1})")[3], 0x20);
  const std::string doc =
      R"({"s":"x","a":[1,-2,3.25,true,null,{"k":[]}],"big":18446744073709551615})";
  EXPECT_EQ(json::to_string(json::Value(decode_payload(stored(doc)))), doc);
  auto with_extra = stored(doc);
  with_extra.push_back(0);
  EXPECT_EQ(error_of([&] { decode_payload(with_extra); })
                .description()
                .rfind("Failed to parse data: trailing data", 0),
            0u);
  // Nesting beyond 128 levels is refused, not followed.
  std::vector<uint8_t> deep = {0xa1, 0x61, 'x'};
  for (int i = 0; i < 200; ++i) deep.push_back(0x81);
  deep.push_back(0x00);
  EXPECT_EQ(error_of([&] { decode_payload(deep); }).kind(), OperationError::Kind::kServiceError);
  // A length beyond the input fails without allocating it.
  const std::vector<uint8_t> huge = {0x9b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_THROW(cbor::decode(huge), cbor::DecodeError);
  EXPECT_EQ(error_of([] { payload_from(json::Value(1)); }).description(), "cannot convert from 1");
  EXPECT_EQ(get_value(v(R"({"a":{"b":[1,2]}})").as_object(), *JsonPathV2::parse("a.b[]")).size(),
            2u);
  EXPECT_TRUE(get_value(v(R"({"a":1})").as_object(), *JsonPathV2::parse("z")).empty());

  const auto key = numeric_key(-1, 7);
  EXPECT_EQ(std::vector<uint8_t>(key.begin(), key.end()),
            (std::vector<uint8_t>{0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 7}));
  EXPECT_LT(numeric_key(-1, 7), numeric_key(0, 0));
  Bound<std::pair<int64_t, uint32_t>> b{Bound<std::pair<int64_t, uint32_t>>::Kind::kExcluded,
                                        {-1, 7}};
  EXPECT_EQ(bound_map(b).value, key);
  using KeyBound = Bound<std::array<uint8_t, 12>>;
  EXPECT_EQ(bound_map({}).kind, KeyBound::Kind::kUnbounded);
}

TEST(Cbor, HalfPrecision) {
  EXPECT_EQ(cbor::half_bits_exact(1.5), 0x3e00);
  EXPECT_EQ(cbor::half_bits_exact(65504.0), 0x7bff);
  EXPECT_FALSE(cbor::half_bits_exact(65505.0));
  EXPECT_EQ(cbor::half_bits_exact(std::ldexp(1.0, -24)), 0x0001);
  EXPECT_EQ(cbor::half_bits_exact(-0.0), 0x8000);
  EXPECT_FALSE(cbor::half_bits_exact(0.1));
  for (uint16_t h : {0x0001, 0x03ff, 0x0400, 0x3c00, 0x7bff, 0xfbff}) {
    EXPECT_EQ(cbor::half_bits_exact(cbor::half_to_double(h)), h);
  }
}

}  // namespace filter_test
}  // namespace
}  // namespace quorva::segment
