#include "value/record.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "errors/error_chain.h"
#include "base/error/testing.h"

namespace quorva::value {
namespace {
namespace record_test {

using errors::testing::error_text;

QuorvaValue I(int64_t i) { return QuorvaValue::int64(i); }
QuorvaValue F(double d) { return QuorvaValue::float64(d); }
QuorvaValue S(std::string_view s) { return QuorvaValue::string(s); }
QuorvaValue B(bool b) { return QuorvaValue::boolean(b); }
QuorvaValue Null() { return QuorvaValue::null(); }
QuorvaValue A(std::vector<QuorvaValue> e) { return QuorvaValue::array(std::move(e)); }
QuorvaValue O(std::vector<std::pair<std::string_view, QuorvaValue>> fields) {
  FieldMap m;
  for (auto& [k, v] : fields) m.insert_or_assign(FieldName::from_str(k), std::move(v));
  return QuorvaValue::object(std::move(m));
}

template <typename F>
errors::Error caught(F&& f) {
  try {
    f();
  } catch (const errors::Error& e) {
    return e;
  }
  return errors::Error("<no error>");
}

// ---------------------------------------------------------------------------------------------
// Test records

struct Limits {
  int64_t max = 0;
  std::optional<uint32_t> soft;
  static constexpr std::string_view kRecordName = "Limits";
  static constexpr auto record_fields() {
    return std::tuple(field("max", &Limits::max), field("soft", &Limits::soft));
  }
  friend bool operator==(const Limits&, const Limits&) = default;
};

struct Job {
  std::string name;
  std::optional<std::string> note;
  uint32_t attempts = 0;
  bool paused = true;
  std::vector<std::string> tags;
  std::map<std::string, int64_t> counters;
  ByteBuf payload;
  std::vector<uint8_t> small_ints;
  std::array<uint8_t, 32> digest{};
  QuorvaValue extra;
  std::optional<Limits> limits;
  std::vector<std::pair<std::string, Limits>> named;

  static constexpr std::string_view kRecordName = "Job";
  static constexpr auto record_fields() {
    return std::tuple(field("name", &Job::name), field("note", &Job::note),
                      field("attempts", &Job::attempts), field("paused", &Job::paused).or_default(),
                      field("tags", &Job::tags), field("counters", &Job::counters),
                      field("payload", &Job::payload), field("smallInts", &Job::small_ints),
                      field("digest", &Job::digest), field("extra", &Job::extra),
                      field("limits", &Job::limits).omit_if_none(), field("named", &Job::named));
  }
  friend bool operator==(const Job&, const Job&) = default;
};

struct Strict {
  std::string a;
  std::string b;
  static constexpr std::string_view kRecordName = "Strict";
  static constexpr bool kDenyUnknownFields = true;
  static constexpr auto record_fields() { return std::tuple(field("a", &Strict::a), field("b", &Strict::b)); }
};

struct Circle {
  double radius = 0;
  static constexpr std::string_view kRecordName = "Circle";
  static constexpr auto record_fields() { return std::tuple(field("radius", &Circle::radius)); }
  friend bool operator==(const Circle&, const Circle&) = default;
};
struct Rect {
  int64_t w = 0;
  int64_t h = 0;
  static constexpr std::string_view kRecordName = "Rect";
  static constexpr auto record_fields() { return std::tuple(field("w", &Rect::w), field("h", &Rect::h)); }
  friend bool operator==(const Rect&, const Rect&) = default;
};
struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};

struct Shape : std::variant<Circle, Rect, Empty> {
  using variant::variant;
  static constexpr std::string_view kEnumName = "Shape";
  static constexpr std::string_view kTagKey = "type";
  static constexpr std::array<std::string_view, 3> kVariantNames{"circle", "rect", "empty"};
};

struct Drawing {
  std::vector<Shape> shapes;
  static constexpr std::string_view kRecordName = "Drawing";
  static constexpr auto record_fields() { return std::tuple(field("shapes", &Drawing::shapes)); }
};

Job sample_job() {
  Job j;
  j.name = "backup";
  j.attempts = 4294967295u;
  j.paused = false;
  j.tags = {"a", "b"};
  j.counters = {{"runs", -3}};
  j.payload = ByteBuf{{0, 255}};
  j.small_ints = {1, 2};
  j.digest.fill(7);
  j.extra = O({{"n", F(-0.0)}, {"bits", QuorvaValue::bytes({1})}});
  j.named = {{"x", Limits{5, 6}}};
  return j;
}

// ---------------------------------------------------------------------------------------------
// Writing and reading whole records

TEST(RecordValue, WritesTheStoredFormAndReadsItBack) {
  const Job job = sample_job();
  const QuorvaValue v = to_value(job);
  std::vector<uint8_t> digest(32, 7);
  const QuorvaValue expected = O({
      {"name", S("backup")},
      {"note", Null()},  // absent optional: written as null, field kept
      {"attempts", I(4294967295)},
      {"paused", B(false)},
      {"tags", A({S("a"), S("b")})},
      {"counters", O({{"runs", I(-3)}})},
      {"payload", QuorvaValue::bytes({0, 255})},
      {"smallInts", A({I(1), I(2)})},  // a list of bytes that is not a byte buffer
      {"digest", QuorvaValue::bytes(digest)},
      {"extra", O({{"n", F(-0.0)}, {"bits", QuorvaValue::bytes({1})}})},
      // "limits" is declared omit_if_none
      {"named", A({A({S("x"), O({{"max", I(5)}, {"soft", I(6)}})})})},
  });
  EXPECT_EQ(v, expected) << v.debug_string();
  EXPECT_EQ(from_value<Job>(v), job);
  EXPECT_EQ(QuorvaValue(to_object(job)), v);

  Job with_limits = job;
  with_limits.limits = Limits{1, std::nullopt};
  EXPECT_EQ(*to_value(with_limits).as_object()->get("limits"), O({{"max", I(1)}, {"soft", Null()}}));
  EXPECT_EQ(from_value<Job>(to_value(with_limits)), with_limits);
}

TEST(RecordValue, SameRecordsThroughJson) {
  Job job = sample_job();
  // A value's plain JSON form is lossy (Int64 and Bytes come back as numbers): keep to kinds it
  // carries.
  job.extra = O({{"f", F(1.5)}, {"s", S("x")}});
  json::Value j = to_json(job);
  // JSON keeps declaration order.
  const std::string text = json::to_string(j);
  EXPECT_EQ(text.rfind(R"({"name":"backup","note":null,"attempts":4294967295,"paused":false,)", 0), 0u) << text;
  EXPECT_EQ(from_json<Job>(json::parse(text)), job);

  Shape s = Rect{2, 3};
  EXPECT_EQ(json::to_string(to_json(s)), R"({"type":"rect","w":2,"h":3})");
  EXPECT_EQ(std::get<Rect>(from_json<Shape>(to_json(s))), (Rect{2, 3}));
}

TEST(RecordValue, FieldRules) {
  QuorvaValue base = to_value(sample_job());
  auto with = [&](std::string_view name, std::optional<QuorvaValue> value) {
    FieldMap m = QuorvaObject(*base.as_object()).into_map();
    if (value) {
      m.insert_or_assign(FieldName::from_str(name), *value);
    } else {
      m.erase(FieldName::from_str(name));
    }
    return QuorvaValue::object(std::move(m));
  };
  // Unknown fields of any depth are skipped.
  EXPECT_EQ(from_value<Job>(with("zzz", A({O({{"deep", A({O({})})}}), S("x")}))), sample_job());
  // A missing optional is absent; a missing defaulted field keeps the struct's default.
  EXPECT_EQ(from_value<Job>(with("note", std::nullopt)).note, std::nullopt);
  EXPECT_TRUE(from_value<Job>(with("paused", std::nullopt)).paused);
  EXPECT_EQ(from_value<Job>(with("note", S("hi"))).note, std::optional<std::string>("hi"));
  // The first missing required field in declaration order is named.
  EXPECT_EQ(error_text([&] { from_value<Job>(O({{"tags", A({})}})); }), "missing field `name`");
  EXPECT_EQ(error_text([&] { from_value<Job>(with("attempts", std::nullopt)); }), "missing field `attempts`");

  EXPECT_EQ(error_text([] { from_value<Strict>(O({{"a", S("")}, {"b", S("")}, {"c", S("")}})); }),
            "unknown field `c`, expected `a` or `b`");
  json::Object dup;
  dup.push_back("a", "x");
  dup.push_back("a", "y");
  EXPECT_EQ(error_text([&] { from_json<Strict>(json::Value(std::move(dup))); }), "duplicate field `a`");
  // A stored record is an object, never an array.
  EXPECT_EQ(error_text([] { from_value<Limits>(A({I(1), Null()})); }),
            "Invalid type: received Array, expected Object");
}

// ---------------------------------------------------------------------------------------------
// Reader errors. Two families that differ in case: the value reader's own kind check
// ("Invalid type: received {kind}, expected {kind}") and a visitor's refusal of an item
// ("invalid type: {item}, expected {what}").

TEST(RecordValue, ReaderErrorTexts) {
  struct Case {
    const char* name;
    std::function<void()> read;
    const char* error;
  };
  const Case cases[] = {
      // Typed requests made of a document value.
      {"float as i64", [] { from_value<int64_t>(F(2.0)); }, "Invalid type: received Float64, expected Int64"},
      {"int as f64", [] { from_value<double>(I(2)); }, "Invalid type: received Int64, expected Float64"},
      {"null as text", [] { from_value<std::string>(Null()); }, "Invalid type: received Null, expected String"},
      {"text as bool", [] { from_value<bool>(S("true")); }, "Invalid type: received String, expected Boolean"},
      {"int as bytes", [] { from_value<ByteBuf>(I(1)); }, "Invalid type: received Int64, expected Bytes"},
      {"object as list", [] { from_value<std::vector<int64_t>>(O({})); },
       "Invalid type: received Object, expected Array"},
      {"list as record", [] { from_value<Limits>(I(3)); }, "Invalid type: received Int64, expected Object"},
      {"bytes as map", [] { from_value<std::map<std::string, int64_t>>(QuorvaValue::bytes({})); },
       "Invalid type: received Bytes, expected Object"},
      {"null for a required integer",
       [] { from_value<Limits>(O({{"max", Null()}, {"soft", Null()}})); },
       "Invalid type: received Null, expected Int64"},
      {"enum tag of another kind", [] { from_value<Shape>(O({{"type", I(1)}})); },
       "Invalid type: received Int64, expected String"},
      // Visitors refusing an item.
      {"enum from an integer", [] { from_value<Shape>(I(5)); },
       "invalid type: integer `5`, expected internally tagged enum Shape"},
      {"enum from a string", [] { from_value<Shape>(S("circle")); },
       "invalid type: string \"circle\", expected internally tagged enum Shape"},
      {"variant field read from buffered content", [] { from_value<Shape>(O({{"type", S("circle")}, {"radius", S("big")}})); },
       "invalid type: string \"big\", expected f64"},
      {"json bool field given an integer", [] { from_json<bool>(json::parse("1")); },
       "invalid type: integer `1`, expected a boolean"},
      {"json u32 out of range", [] { from_json<uint32_t>(json::parse("-1")); },
       "invalid value: integer `-1`, expected u32"},
      {"json unsigned as a value", [] { from_json<QuorvaValue>(json::parse("[7]")); },
       "invalid type: integer `7`, expected a QuorvaValue"},
      // Integer ranges.
      {"-1 as u32", [] { from_value<uint32_t>(I(-1)); },
       "QuorvaValueType::Int64 was out of range: i64 -1 to u32 failed: negative overflow."},
      {"2^32 as u32", [] { from_value<uint32_t>(I(4294967296)); },
       "QuorvaValueType::Int64 was out of range: i64 4294967296 to u32 failed: positive overflow."},
      {"-129 as i8", [] { from_value<int8_t>(I(-129)); },
       "QuorvaValueType::Int64 was out of range: i64 -129 to i8 failed: negative overflow."},
      // Lengths and leftovers.
      {"31-byte digest", [] { from_value<std::array<uint8_t, 32>>(QuorvaValue::bytes(std::vector<uint8_t>(31))); },
       "invalid length 31, expected a byte array of length 32"},
      {"pair from three", [] { from_value<std::pair<int64_t, int64_t>>(A({I(1), I(2), I(3)})); },
       "Items remaining after deserialization"},
      {"pair from one", [] { from_value<std::pair<int64_t, int64_t>>(A({I(1)})); },
       "invalid length 1, expected a tuple of size 2"},
      // Field names asked for as something else.
      {"integer keys", [] { from_value<std::map<int64_t, int64_t>>(O({{"a", I(1)}})); },
       "Deserializing object field into invalid type i64"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text(c.read), c.error) << c.name;

  EXPECT_EQ(from_value<uint32_t>(I(0)), 0u);
  EXPECT_EQ(from_value<uint32_t>(I(4294967295)), 4294967295u);
  EXPECT_EQ(from_value<long long>(I(-5)), -5);  // a distinct type from int64_t, still signed
  EXPECT_EQ(from_value<std::optional<bool>>(Null()), std::nullopt);
}

TEST(RecordValue, RefusedShapes) {
  struct Nothing final : serde::Visitor {
    std::string expecting() const override { return "nothing"; }
  };
  const QuorvaValue v = I(1);
  using Request = std::function<void(serde::Deserializer&, serde::Visitor&)>;
  const std::pair<Request, const char*> cases[] = {
      {[](auto& d, auto& v) { d.deserialize_f32(v); }, "f32s aren't supported, use an f64 instead."},
      {[](auto& d, auto& v) { d.deserialize_char(v); }, "chars aren't supported, use a string instead."},
      {[](auto& d, auto& v) { d.deserialize_tuple_struct("T", 2, v); }, "Tuple structs aren't supported."},
      {[](auto& d, auto& v) { d.deserialize_unit_struct("U", v); }, "Unit structs aren't supported."},
      {[](auto& d, auto& v) { d.deserialize_newtype_struct("N", v); }, "Newtype structs aren't supported."},
      {[](auto& d, auto& v) { d.deserialize_enum("E", v); },
       "Direct enum unsupported, use internal tagging by key \"type\"."},
  };
  for (const auto& [request, text] : cases) {
    ValueDeserializer d(v);
    Nothing visitor;
    errors::Error e = caught([&] { request(d, visitor); });
    EXPECT_EQ(e.display(), text);
    ASSERT_NE(e.find<de::Error>(), nullptr) << text;
    EXPECT_EQ(errors::find_metadata(e), nullptr);
  }
  EXPECT_EQ(std::string_view("Direct enum unsupported, use internal tagging by key \"type\".").size(), 60u);
}

TEST(RecordValue, ReaderErrorsConvertWithoutMetadata) {
  errors::Error range = caught([] { from_value<uint32_t>(I(-1)); });
  const de::Error* de = range.find<de::Error>();
  ASSERT_NE(de, nullptr);
  EXPECT_EQ(de->kind(), de::Error::Kind::IntegerOutOfRange);
  EXPECT_EQ(range.chain(),
            "QuorvaValueType::Int64 was out of range: i64 -1 to u32 failed: negative overflow.: "
            "i64 -1 to u32 failed: negative overflow");
  EXPECT_EQ(errors::http_status(range), 500);

  // A limit error met while rebuilding an object keeps only its text.
  json::Object members;
  for (int i = 0; i < 1025; ++i) members.push_back("f" + std::to_string(i), nullptr);
  errors::Error limit = caught([&] { from_json<QuorvaObject>(json::Value(std::move(members))); });
  EXPECT_EQ(limit.display(), "Object has too many fields (1025 > maximum number 1024)");
  EXPECT_EQ(limit.find<de::Error>()->kind(), de::Error::Kind::Custom);
  EXPECT_EQ(errors::find_metadata(limit), nullptr);

  // A key of a map keyed by field names is checked again when read from another format.
  EXPECT_EQ(error_text([] { from_json<std::map<FieldName, int64_t>>(json::parse(R"({"$a":1})")); }),
            "Field name $a starts with '$', which is reserved.");
}

// ---------------------------------------------------------------------------------------------
// Internally tagged enums

TEST(RecordValue, TaggedEnums) {
  EXPECT_EQ(to_value(Shape(Circle{1.5})), O({{"type", S("circle")}, {"radius", F(1.5)}}));
  EXPECT_EQ(to_value(Shape(Empty{})), O({{"type", S("empty")}}));

  EXPECT_EQ(std::get<Rect>(from_value<Shape>(O({{"h", I(3)}, {"type", S("rect")}, {"w", I(2)}}))), (Rect{2, 3}));
  // A variant without data ignores fields beside its tag; an array starts with the tag.
  EXPECT_TRUE(std::holds_alternative<Empty>(from_value<Shape>(O({{"type", S("empty")}, {"w", I(2)}}))));
  EXPECT_EQ(std::get<Rect>(from_value<Shape>(A({S("rect"), I(4), I(5)}))), (Rect{4, 5}));
  EXPECT_EQ(error_text([] { from_value<Shape>(A({S("rect"), I(4)})); }),
            "invalid length 1, expected struct Rect with 2 elements");

  EXPECT_EQ(error_text([] { from_value<Shape>(O({{"radius", F(1)}})); }), "missing field `type`");
  EXPECT_EQ(error_text([] { from_value<Shape>(A({})); }), "missing field `type`");
  EXPECT_EQ(error_text([] { from_value<Shape>(O({{"type", S("Circle")}})); }),
            "unknown variant `Circle`, expected one of `circle`, `rect`, `empty`");
  EXPECT_EQ(error_text([] { from_value<Shape>(O({{"type", S("rect")}, {"w", I(1)}})); }), "missing field `h`");

  Drawing d{{Circle{2}, Empty{}, Rect{1, 1}}};
  Drawing back = from_value<Drawing>(to_value(d));
  ASSERT_EQ(back.shapes.size(), 3u);
  EXPECT_EQ(std::get<Circle>(back.shapes[0]), Circle{2});
  EXPECT_EQ(std::get<Rect>(back.shapes[2]), (Rect{1, 1}));
}

// ---------------------------------------------------------------------------------------------
// Serializer

TEST(RecordValue, SerializerErrorTexts) {
  constexpr const char* kAdvice =
      "Declare the enum internally tagged, with the variant name under the tag key \"type\", to "
      "serialize as a regular object.";
  struct Case {
    const char* name;
    std::function<void(serde::Serializer&)> write;
    std::string error;
    ser::Error::Kind kind;
  };
  const auto unit = serde::serialize_with([](serde::Serializer& s) { s.serialize_unit(); });
  const Case cases[] = {
      {"u64 2^63", [](auto& s) { s.serialize_u64(uint64_t{1} << 63); },
       "Integer isn't in range for QuorvaValue::Int64: u64 9223372036854775808 to i64 failed: positive overflow.",
       ser::Error::Kind::IntegerOutOfRange},
      {"f32", [](auto& s) { s.serialize_f32(1.0f); }, "f32s aren't supported, use an f64 instead.",
       ser::Error::Kind::Float32Unsupported},
      {"char", [](auto& s) { s.serialize_char(U'x'); }, "chars aren't supported, use a string instead.",
       ser::Error::Kind::CharUnsupported},
      {"tuple struct", [](auto& s) { s.serialize_tuple_struct("T", 1); }, "Tuple structs aren't supported.",
       ser::Error::Kind::TupleStructUnsupported},
      {"unit struct", [](auto& s) { s.serialize_unit_struct("U"); }, "Unit structs aren't supported.",
       ser::Error::Kind::UnitStructUnsupported},
      {"newtype struct", [&](auto& s) { s.serialize_newtype_struct("N", unit); },
       "Newtype structs aren't supported.", ser::Error::Kind::NewtypeStructUnsupported},
      {"struct variant", [](auto& s) { s.serialize_struct_variant("E", "V", 1); },
       std::string("Struct enum variants unsupported. ") + kAdvice, ser::Error::Kind::StructVariantUnsupported},
      {"newtype variant", [&](auto& s) { s.serialize_newtype_variant("E", "V", unit); },
       std::string("Newtype enum variants unsupported. ") + kAdvice, ser::Error::Kind::NewtypeVariantUnsupported},
      {"tuple variant", [](auto& s) { s.serialize_tuple_variant("E", "V", 2); },
       std::string("Tuple enum variants unsupported. ") + kAdvice, ser::Error::Kind::TupleVariantUnsupported},
      {"key starting with $",
       [](auto& s) {
         auto m = s.serialize_map(1);
         m->serialize_key(serde::Str("$id"));
       },
       "Invalid field $id for Quorva object: Field name $id starts with '$', which is reserved.",
       ser::Error::Kind::InvalidField},
      {"JSON member named $integer", [](auto& s) { serde::serialize_json(json::parse(R"({"$integer":"AQAAAAAAAAA="})"), s); },
       "Invalid field $integer for Quorva object: Field name $integer starts with '$', which is reserved.",
       ser::Error::Kind::InvalidField},
      {"JSON unsigned above i64", [](auto& s) { serde::serialize_json(json::parse("[9223372036854775808]"), s); },
       "Integer isn't in range for QuorvaValue::Int64: u64 9223372036854775808 to i64 failed: positive overflow.",
       ser::Error::Kind::IntegerOutOfRange},
  };
  for (const Case& c : cases) {
    ValueSerializer s;
    errors::Error e = caught([&] { c.write(s); });
    EXPECT_EQ(e.display(), c.error) << c.name;
    const ser::Error* root = e.find<ser::Error>();
    ASSERT_NE(root, nullptr) << c.name;
    EXPECT_EQ(root->kind(), c.kind) << c.name;
    EXPECT_EQ(errors::find_metadata(e), nullptr) << c.name;
  }
  EXPECT_EQ(to_value(uint64_t{9223372036854775807u}), I(9223372036854775807));
}

TEST(RecordValue, SerializerBuildsValues) {
  // A JSON tree: integers, floats, arrays, member order irrelevant; the empty key is a field name.
  EXPECT_EQ(to_quorva_value(serde::JsonItem(json::parse(R"({"i":-1,"u":2,"f":2.5,"a":[true,null],"":{}})"))),
            O({{"i", I(-1)}, {"u", I(2)}, {"f", F(2.5)}, {"a", A({B(true), Null()})}, {"", O({})}}));
  // The later of two equal keys wins.
  auto twice = serde::serialize_with([](serde::Serializer& s) {
    auto m = s.serialize_map(2);
    m->serialize_key(serde::Str("k"));
    m->serialize_value(Item<int64_t>(1));
    m->serialize_key(serde::Str("k"));
    m->serialize_value(Item<int64_t>(2));
    m->end();
  });
  EXPECT_EQ(to_quorva_value(twice), O({{"k", I(2)}}));
  EXPECT_EQ(to_value(std::vector<std::string>{}), A({}));

  // Writing an existing value copies it exactly, float bits included.
  const QuorvaValue odd = A({F(std::nan("0x7")), F(-0.0), O({{"x", QuorvaValue::bytes({9})}})});
  const QuorvaValue copy = to_value(odd);
  EXPECT_EQ(copy, odd);
  EXPECT_EQ(std::bit_cast<uint64_t>(*copy.as_array()->elements()[0].as_float64()),
            std::bit_cast<uint64_t>(*odd.as_array()->elements()[0].as_float64()));

  EXPECT_EQ(error_text([] { to_object(std::string("x")); }), "Value must be an Object");
}

TEST(RecordValue, SerializerLimitsKeepTheirTags) {
  auto tag_of = [](auto&& f) { return std::string(errors::short_msg(caught(f))); };
  std::map<std::string, int64_t> fields;
  for (int i = 0; i < 1024; ++i) fields.emplace("f" + std::to_string(i), i);
  EXPECT_EQ(to_value(fields).as_object()->len(), 1024u);
  fields.emplace("last", 0);
  EXPECT_EQ(error_text([&] { to_value(fields); }), "Object has too many fields (1025 > maximum number 1024)");
  EXPECT_EQ(tag_of([&] { to_value(fields); }), "TooManyFieldsError");

  std::vector<int64_t> elements(8192);
  EXPECT_EQ(to_value(elements).as_array()->len(), 8192u);
  elements.push_back(0);
  EXPECT_EQ(tag_of([&] { to_value(elements); }), "ArrayTooLong");

  // 64 nested objects are fine, 65 are not; the failure surfaces from deep inside unchanged.
  auto nested = [](int levels) {
    json::Value v = json::Object{};
    for (int i = 1; i < levels; ++i) v = json::Object{{"a", std::move(v)}};
    return v;
  };
  EXPECT_EQ(to_value(nested(64)).nesting(), 64u);
  EXPECT_EQ(error_text([&] { to_value(nested(65)); }),
            "Value is too nested (nested 65 levels deep > maximum nesting 64)");
  EXPECT_EQ(tag_of([&] { to_value(nested(65)); }), "TooNestedError");

  EXPECT_EQ(to_value(std::string(33554430, 'x')).size(), 33554432u);
  std::vector<std::string> deep_text{std::string(33554431, 'x')};
  EXPECT_EQ(tag_of([&] { to_value(deep_text); }), "ValueTooLargeError");
}

// ---------------------------------------------------------------------------------------------
// Other representations

// A view whose elements may fail to open, standing in for a packed value.
class FlakyView {
 public:
  FlakyView(const QuorvaValue& v, int* opens) : v_(v), opens_(opens) {}
  Kind kind() const { return v_.kind(); }
  int64_t int64() const { return v_.int64(); }
  double float64() const { return v_.float64(); }
  bool boolean() const { return v_.boolean(); }
  std::string_view str() const { return v_.str(); }
  std::span<const uint8_t> bytes() const { return v_.bytes(); }
  size_t len() const { return v_.len(); }
  FlakyView element(size_t i) const { return open(v_.element(i)); }
  std::string_view field_name(size_t i) const { return v_.field_name(i); }
  FlakyView field_value(size_t i) const { return open(v_.field_value(i)); }

 private:
  FlakyView(BorrowedValue v, int* opens) : v_(v), opens_(opens) {}
  FlakyView open(BorrowedValue child) const {
    if (child.kind() == Kind::Bytes) throw errors::Error("cannot open packed element");
    ++*opens_;
    return FlakyView(child, opens_);
  }
  BorrowedValue v_;
  int* opens_;
};
static_assert(ValueView<FlakyView>);

TEST(RecordValue, AnyRepresentationReadsTheSame) {
  const QuorvaValue v = O({{"max", I(9)}, {"soft", I(3)}, {"skipped", A({S("a"), S("b")})}});
  int opens = 0;
  EXPECT_EQ(from_view<Limits>(FlakyView(v, &opens)), (Limits{9, 3}));
  EXPECT_EQ(opens, 5);  // two fields, the skipped array and its two elements

  // A failure to open an element passes through unchanged.
  const QuorvaValue bad = O({{"max", I(1)}, {"soft", Null()}, {"x", A({QuorvaValue::bytes({})})}});
  EXPECT_EQ(error_text([&] { from_view<Limits>(FlakyView(bad, &opens)); }), "cannot open packed element");
  EXPECT_EQ(error_text([&] { from_view<bool>(FlakyView(I(1), &opens)); }),
            "Invalid type: received Int64, expected Boolean");
}

}  // namespace record_test
}  // namespace
}  // namespace quorva::value
