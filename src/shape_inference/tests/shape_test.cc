// The shape model: shapes of values, insert and remove on table shapes, order and equality.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/error/testing.h"
#include "base/json/json.h"
#include "shape_inference/object.h"
#include "shape_inference/pretty.h"
#include "shape_inference/shape.h"
#include "shape_inference/string.h"
#include "value/id_v6.h"
#include "value/value_json.h"

namespace quorva::shape_inference {
namespace {
namespace shape_test {

using errors::testing::error_text;
using value::QuorvaObject;
using value::QuorvaValue;

QuorvaValue val(std::string_view json_text) {
  return value::from_clean_lossless(json::parse(json_text));
}
QuorvaObject obj(std::string_view json_text) { return *val(json_text).as_object(); }

CountedShape table(std::initializer_list<std::string_view> docs) {
  CountedShape s;
  for (auto d : docs) s = insert(s, obj(d));
  return s;
}

std::string id_text(uint32_t table_number, uint8_t fill) {
  std::array<uint8_t, 16> bytes;
  bytes.fill(fill);
  return value::DeveloperDocumentId(value::TableNumber::try_from(table_number),
                                    value::InternalId(bytes))
      .encode();
}

TEST(ShapeOfTest, ScalarsAndFloats) {
  struct Case {
    QuorvaValue v;
    const char* text;
  } cases[] = {
      {QuorvaValue::null(), "null"},
      {QuorvaValue::int64(3), "int64"},
      {QuorvaValue::boolean(true), "boolean"},
      {QuorvaValue::bytes({1, 2}), "bytes"},
      {QuorvaValue::float64(0.0), "normalfloat64"},
      {QuorvaValue::float64(-0.0), "-0"},
      {QuorvaValue::float64(5e-324), "normalfloat64"},
      {QuorvaValue::float64(std::nan("")), "NaN"},
      {QuorvaValue::float64(-std::nan("")), "NaN"},
      {QuorvaValue::float64(INFINITY), "inf"},
      {QuorvaValue::float64(-INFINITY), "-inf"},
      {val("[]"), "array<never>"},
      {val("{}"), "{}"},
      {val("[1, \"a\", null]"), "array<null | int64 | \"a\">"},
  };
  for (const auto& c : cases) {
    CountedShape s = shape_of(c.v);
    EXPECT_EQ(to_text(s), c.text) << c.v.debug_string();
    EXPECT_EQ(s.num_values(), 1u);
  }
  EXPECT_EQ(shape_of(val("[]")).variant().array().element.num_values(), 0u);
}

TEST(ShapeOfTest, StringClassification) {
  std::string digit_id, letter_id;
  for (uint8_t fill = 0; digit_id.empty() || letter_id.empty(); ++fill) {
    for (uint32_t t : {1u, 7u, 100u, 5000u}) {
      std::string id = id_text(t, fill);
      if (std::isdigit(static_cast<unsigned char>(id[0])) && digit_id.empty()) digit_id = id;
      if (std::isalpha(static_cast<unsigned char>(id[0])) && letter_id.empty()) letter_id = id;
    }
  }
  std::string damaged = digit_id;
  damaged.back() = damaged.back() == 'a' ? 'b' : 'a';
  struct Case {
    std::string text;
    ShapeKind kind;
  } cases[] = {
      {"abc", ShapeKind::StringLiteral},
      {"_a", ShapeKind::StringLiteral},
      {"a_", ShapeKind::StringLiteral},
      {"_", ShapeKind::FieldName},
      {"__", ShapeKind::FieldName},
      {std::string(64, 'a'), ShapeKind::StringLiteral},
      {std::string(65, 'a'), ShapeKind::FieldName},
      {"", ShapeKind::FieldName},
      {"hello world", ShapeKind::FieldName},
      {"$x", ShapeKind::String},
      {"a\nb", ShapeKind::String},
      {std::string(1025, 'a'), ShapeKind::String},
      {digit_id, ShapeKind::Id},
      {letter_id, ShapeKind::StringLiteral},
      {damaged, ShapeKind::FieldName},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shape_of(QuorvaValue::string(c.text)).kind(), c.kind) << c.text;
  }
  auto id = value::DeveloperDocumentId::from_str(digit_id);
  EXPECT_EQ(shape_of(QuorvaValue::string(digit_id)).variant().table_number(), id.table());
}

TEST(ShapeOfTest, ObjectsAndRecords) {
  value::FieldMap fields;
  for (int i = 0; i < 64; ++i) fields.emplace(value::FieldName::from_str(fmt::format("f{}", i)), QuorvaValue::int64(i));
  EXPECT_EQ(shape_of(QuorvaValue::object(fields)).kind(), ShapeKind::Object);
  fields.emplace(value::FieldName::from_str("f64"), QuorvaValue::int64(64));
  CountedShape rec = shape_of(QuorvaValue::object(fields));
  ASSERT_EQ(rec.kind(), ShapeKind::Record);
  EXPECT_EQ(rec.variant().record().field.num_values(), 65u);
  EXPECT_EQ(rec.variant().record().value.num_values(), 65u);
  EXPECT_EQ(to_text(rec.variant().record().value), "int64");

  CountedShape spaced = shape_of(val(R"({"a b": 1.5})"));
  EXPECT_EQ(to_text(spaced), "record<field_name, normalfloat64>");
  EXPECT_EQ(spaced.variant().record().field.num_values(), 1u);
}

TEST(TableShapeTest, InsertThenRemoveReturnsToEmpty) {
  const char* docs[] = {R"({"a": 1, "b": "x y"})", R"({"a": 2.5, "c": [1, 2]})",
                        R"({"a": null})", R"({"z": {"q": true}})"};
  CountedShape s;
  for (auto d : docs) s = insert(s, obj(d));
  EXPECT_EQ(s.num_values(), 4u);
  for (auto d : docs) s = remove(s, obj(d));
  EXPECT_TRUE(s.is_empty());
  EXPECT_EQ(s, CountedShape());
  EXPECT_EQ(s.kind(), ShapeKind::Never);
}

TEST(TableShapeTest, CountsOfFieldsAndElements) {
  CountedShape s = table({R"({"x": [1, 2]})", R"({"x": [3]})"});
  EXPECT_EQ(to_text(s), "{\"x\": array<int64>}");
  const auto& x = s.variant().object().find("x")->value_shape;
  EXPECT_EQ(x.num_values(), 2u);
  EXPECT_EQ(x.variant().array().element.num_values(), 3u);

  // An optional field becomes required once the objects without it are gone.
  // Objects {a, b} and {a} stay two members; {a, b?} comes from contracting {a, b} and {a, c}.
  EXPECT_EQ(to_text(table({R"({"a": 1, "b": 1})", R"({"a": 1})"})),
            "{\"a\": int64} | {\"a\": int64, \"b\": int64}");
  ObjectShape<ProdConfig, uint64_t> fields;
  auto int64 = [](uint64_t n) { return CountedShape::make(CountedEnum::of(ShapeKind::Int64), n); };
  fields.fields.push_back({value::IdentifierFieldName::from_str("a"), {int64(2), false}});
  fields.fields.push_back({value::IdentifierFieldName::from_str("b"), {int64(1), true}});
  CountedShape t = CountedShape::make(make_object(std::move(fields)), 2);
  EXPECT_EQ(to_text(t), "{\"a\": int64, \"b\"?: int64}");
  CountedShape t2 = remove(t, obj(R"({"a": 7})"));
  EXPECT_EQ(to_text(t2), "{\"a\": int64, \"b\": int64}");
  // Removing the only document with a field drops the field.
  CountedShape t3 = remove(t, obj(R"({"a": 1, "b": 2})"));
  EXPECT_EQ(to_text(t3), "{\"a\": int64}");
  // The shape does not remember documents: one never inserted but fitting is removed.
  EXPECT_EQ(remove(t, obj(R"({"a": 99})")).num_values(), 1u);
}

TEST(TableShapeTest, NegativeZeroIsItsOwnShape) {
  CountedShape s = table({R"({"f": 0.5})", R"({"f": 1.5})"});
  EXPECT_EQ(to_text(s), "{\"f\": normalfloat64}");
  QuorvaObject neg = QuorvaObject::try_from({{value::FieldName::from_str("f"), QuorvaValue::float64(-0.0)}});
  EXPECT_EQ(error_text([&] { remove(s, neg); }).rfind("Object with shape {\"f\": -0} and id <none> not in", 0), 0u);
  CountedShape u = insert(s, neg);
  EXPECT_EQ(to_text(u), "{\"f\": -0 | normalfloat64}");
  EXPECT_EQ(to_text(remove(u, neg)), "{\"f\": normalfloat64}");
}

TEST(TableShapeTest, RemoveMisfitsFail) {
  CountedShape s = table({R"({"a": 1, "b": "x"})"});
  const char* misfits[] = {
      R"({"a": 1, "b": "x", "c": 1})",  // a field the shape lacks
      R"({"a": 1})",                    // a required field missing
      R"({"a": "1", "b": "x"})",        // a value of another kind
      R"({"a": 1, "b": "y"})",          // another literal
  };
  for (auto m : misfits) {
    EXPECT_NE(error_text([&] { remove(s, obj(m)); }).find("Object with shape"), std::string::npos) << m;
  }
  EXPECT_EQ(error_text([&] { remove(CountedShape(), obj(R"({"_id": "abc"})")); }),
            "Object with shape {\"_id\": \"abc\"} and id String(\"abc\") not in never");
}

TEST(TableShapeTest, UnionRemovalChangesOneMember) {
  CountedShape s = table({R"({"v": 1})", R"({"v": 2})", R"({"v": "s s"})"});
  EXPECT_EQ(to_text(s), "{\"v\": int64 | field_name}");
  CountedShape t = remove(s, obj(R"({"v": "q q"})"));
  EXPECT_EQ(to_text(t), "{\"v\": int64}");
  EXPECT_EQ(t.variant().object().find("v")->value_shape.num_values(), 2u);
  // Tables of different objects: a union of objects; removing the last of one leaves the other.
  CountedShape u = table({R"({"a": 1})", R"({"b": 1})"});
  EXPECT_EQ(to_text(u), "{\"a\": int64} | {\"b\": int64}");
  EXPECT_EQ(to_text(remove(u, obj(R"({"a": 5})"))), "{\"b\": int64}");
}

TEST(TableShapeTest, RecordsRemove) {
  CountedShape s = table({R"({"a b": 1, "c d": 2})", R"({"e f": 3})"});
  EXPECT_EQ(to_text(s), "record<field_name, int64>");
  EXPECT_EQ(s.variant().record().field.num_values(), 3u);
  CountedShape t = remove(s, obj(R"({"x y": 9})"));
  EXPECT_EQ(t.num_values(), 1u);
  EXPECT_EQ(t.variant().record().value.num_values(), 2u);
  EXPECT_TRUE(remove(t, obj(R"({"a b": 1, "c d": 2})")).is_empty());
}

// Variants keep their payload (a literal, a table number or a shared node) in one word; copies,
// moves and assignments between every pair of kinds must keep each payload intact and free each
// exactly once (the sanitizers see a double free or a leak).
TEST(ShapeEnumTest, CopiesMovesAndAssignmentsAcrossKinds) {
  auto make_all = [] {
    return std::vector<CountedShape>{
        CountedShape(),
        shape_of(QuorvaValue::int64(1)),
        shape_of(QuorvaValue::string("abc")),
        shape_of(QuorvaValue::string(id_text(7, 3))),
        shape_of(val("[1, 2]")),
        shape_of(val(R"({"a": "lit"})")),
        shape_of(val(R"({"a b": 1})")),
        table({R"({"a": 1})", R"({"b": "x"})"}),
    };
  };
  const std::vector<CountedShape> originals = make_all();
  std::vector<std::string> texts;
  for (const auto& s : originals) texts.push_back(to_text(s));
  ASSERT_EQ(texts[3].rfind("id<7>", 0), 0u);
  ASSERT_EQ(originals[7].kind(), ShapeKind::Union);
  for (size_t i = 0; i < originals.size(); ++i) {
    for (size_t j = 0; j < originals.size(); ++j) {
      std::vector<CountedShape> work = make_all();
      CountedShape copy = work[i];  // copy
      copy = work[j];               // copy-assign over another kind
      EXPECT_EQ(to_text(copy), texts[j]);
      CountedShape moved = std::move(copy);  // move
      EXPECT_EQ(to_text(moved), texts[j]);
      EXPECT_EQ(copy.kind(), ShapeKind::Never);  // NOLINT(bugprone-use-after-move)
      moved = std::move(work[i]);  // move-assign over another kind
      EXPECT_EQ(to_text(moved), texts[i]);
      CountedShape& self = moved;
      moved = self;  // self-assignment keeps the payload
      EXPECT_EQ(to_text(moved), texts[i]);
      EXPECT_EQ(moved, originals[i]);
    }
  }
  // Assigning a part of a shape to the shape itself: the part is taken before the old payload
  // goes.
  CountedShape nested = shape_of(val(R"([[["deep"]]])"));
  nested = nested.variant().array().element;
  EXPECT_EQ(to_text(nested), "array<array<\"deep\">>");
  CountedEnum e = nested.variant();
  e = e.array().element.variant();
  EXPECT_EQ(to_text(CountedShape::make(e, 1)), "array<\"deep\">");
  // A literal shares the string it was made from and survives it.
  CountedShape lit;
  {
    QuorvaValue v = QuorvaValue::string("shared_literal");
    lit = shape_of(v);
  }
  EXPECT_EQ(lit.variant().literal().as_str(), "shared_literal");
  EXPECT_EQ(shape_of(QuorvaValue::int64(1)).variant().literal().as_str(), "");
}

TEST(OrderTest, VariantThenPayloadThenCount) {
  CountedShape int5 = CountedShape::make(CountedEnum::of(ShapeKind::Int64), 5);
  CountedShape neginf1 = CountedShape::make(CountedEnum::of(ShapeKind::NegativeInf), 1);
  EXPECT_LT(int5, neginf1);
  CountedShape int6 = CountedShape::make(CountedEnum::of(ShapeKind::Int64), 6);
  EXPECT_LT(int5, int6);
  EXPECT_NE(int5, int6);
  EXPECT_EQ(int5.variant(), int6.variant());
  // Literals by bytes, a proper prefix first; nested counts take part in enum equality.
  EXPECT_LT(shape_of(QuorvaValue::string("ab")), shape_of(QuorvaValue::string("abc")));
  CountedShape a = shape_of(val(R"({"x": 1})"));
  CountedShape b = table({R"({"x": 1})", R"({"x": 1})"});
  EXPECT_NE(a.variant(), b.variant());
  EXPECT_LT(CountedShape::make(CountedEnum::of(ShapeKind::NaN), 9),
            CountedShape::make(CountedEnum::of(ShapeKind::Float64), 1));
}

TEST(UncountedTest, ObjectFieldAndArrayElement) {
  StructureShape s = parse_shape(R"({"a": int64, "b"?: array<string>} | record<field_name, null> | unknown)");
  auto a = object_field(s, "a");
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(to_text(*a[0]), "null");
  EXPECT_EQ(to_text(*a[1]), "int64");
  EXPECT_EQ(to_text(*a[2]), "unknown");
  EXPECT_EQ(object_field(s, "zzz").size(), 2u);  // the record's value and unknown
  auto e = array_element(s);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(to_text(*e[0]), "unknown");
  StructureShape arr = parse_shape("array<int64 | bytes>");
  EXPECT_EQ(to_text(*array_element(arr)[0]), "int64 | bytes");
  EXPECT_TRUE(object_field(arr, "x").empty());
}

}  // namespace shape_test
}  // namespace
}  // namespace quorva::shape_inference
