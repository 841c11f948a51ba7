// Reducing inferred table shapes: scalar kinds, ids and id-like literals, records, and the
// folding of union members (floats into one, objects merged with their optional fields).
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <set>

#include "base/json/json.h"
#include "common/shapes/reduced.h"
#include "shape_inference/object.h"
#include "shape_inference/pretty.h"
#include "value/id_v6.h"
#include "value/value_json.h"

namespace quorva::common::shapes {
namespace {
namespace reduce_test {

using S = ReducedShape;
using shape_inference::CountedEnum;
using shape_inference::CountedShape;
using shape_inference::ShapeKind;
using value::TableNumber;

TableNumber N(uint32_t n) { return TableNumber::try_from(n); }

CountedShape scalar(ShapeKind k, uint64_t n = 1) {
  return CountedShape::make(CountedEnum::of(k), n);
}
CountedShape literal(std::string_view s, uint64_t n = 1) {
  return CountedShape::make(CountedEnum::string_literal({value::QuorvaString::try_from(s)}), n);
}
CountedShape id(uint32_t table, uint64_t n = 1) {
  return CountedShape::make(CountedEnum::id(N(table)), n);
}
// Fields "a" (required) or "a?" (optional); an optional field's shape must count fewer values
// than the object.
CountedShape object(std::vector<std::pair<std::string, CountedShape>> fields, uint64_t n) {
  shape_inference::ObjectShape<shape_inference::ProdConfig, uint64_t> o;
  for (auto& [name, s] : fields) {
    const bool optional = name.back() == '?';
    const std::string bare = optional ? name.substr(0, name.size() - 1) : name;
    o.fields.push_back({value::IdentifierFieldName::from_str(bare), {s, optional}});
  }
  std::sort(o.fields.begin(), o.fields.end(),
            [](const auto& x, const auto& y) { return x.first < y.first; });
  return CountedShape::make(shape_inference::make_object(std::move(o)), n);
}
CountedShape record(CountedShape key, CountedShape value) {
  const uint64_t n = key.num_values();
  return CountedShape::make(shape_inference::make_record<shape_inference::ProdConfig, uint64_t>(
                                {std::move(key), std::move(value)}),
                            n);
}
// A union with exactly these members in this order, as a stored union would hold them.
CountedShape raw_union(std::vector<CountedShape> members) {
  uint64_t n = 0;
  for (const auto& m : members) n += m.num_values();
  return CountedShape::make(CountedEnum::union_unchecked({std::move(members)}), n);
}

S obj(std::vector<std::pair<std::string, ReducedField>> fields) {
  S::Fields m;
  for (auto& [name, field] : fields) m.emplace(value::FieldName::from_str(name), std::move(field));
  return S::object(std::move(m));
}
ReducedField req(S s) { return {false, std::move(s)}; }
ReducedField opt(S s) { return {true, std::move(s)}; }

// The public id text of a document of `table` that reads as a string literal (it starts with a
// letter), so that shape inference keeps it as a literal rather than as an id.
std::string literal_id(uint32_t table) {
  for (int fill = 0; fill < 256; ++fill) {
    std::array<uint8_t, 16> bytes;
    bytes.fill(static_cast<uint8_t>(fill));
    std::string s = value::DeveloperDocumentId(N(table), value::InternalId(bytes)).encode();
    if (std::isalpha(static_cast<unsigned char>(s[0]))) return s;
  }
  return "";
}

class ReduceTest : public ::testing::Test {
 protected:
  S reduce(const CountedShape& shape) const {
    return S::from_type(shape, [this](TableNumber n) { return existing_.count(n.value()) > 0; });
  }
  std::set<uint32_t> existing_ = {700, 9};
};

TEST_F(ReduceTest, ScalarKinds) {
  const std::pair<CountedShape, S> cases[] = {
      {CountedShape(), S::never()},
      {scalar(ShapeKind::Null), S::null()},
      {scalar(ShapeKind::Int64), S::int64()},
      {scalar(ShapeKind::NormalFloat64), S::float64({false})},
      {scalar(ShapeKind::NegativeInf), S::float64({true})},
      {scalar(ShapeKind::PositiveInf), S::float64({true})},
      {scalar(ShapeKind::NegativeZero), S::float64({true})},
      {scalar(ShapeKind::NaN), S::float64({true})},
      {scalar(ShapeKind::Float64), S::float64({true})},
      {scalar(ShapeKind::Boolean), S::boolean()},
      {scalar(ShapeKind::FieldName), S::string()},
      {scalar(ShapeKind::String), S::string()},
      {scalar(ShapeKind::Bytes), S::bytes()},
      {CountedShape::make(CountedEnum::of(ShapeKind::Unknown), 0), S::unknown()},
      {literal("hello"), S::string()},
      {CountedShape::make(CountedEnum::array({scalar(ShapeKind::Int64, 3)}), 1),
       S::array(S::int64())},
      {object({{"a", scalar(ShapeKind::NaN, 2)}, {"b?", scalar(ShapeKind::Null)}}, 2),
       obj({{"a", req(S::float64({true}))}, {"b", opt(S::null())}})},
  };
  for (const auto& [shape, expected] : cases) {
    EXPECT_EQ(reduce(shape), expected) << shape_inference::to_text(shape);
  }
}

TEST_F(ReduceTest, IdsOfExistingTablesOnly) {
  // Table numbers large enough that some of their ids start with a letter.
  const std::string lit7 = literal_id(700);
  const std::string lit8 = literal_id(800);
  // The id texts must really be inferred as literals for this test to say anything.
  for (const std::string& text : {lit7, lit8}) {
    ASSERT_EQ(shape_inference::shape_of(value::QuorvaValue::string(text)).kind(),
              ShapeKind::StringLiteral)
        << text;
  }
  EXPECT_EQ(reduce(literal(lit7)), S::id(N(700)));
  EXPECT_EQ(reduce(literal(lit8)), S::string());  // table 800 was deleted
  EXPECT_EQ(reduce(id(9)), S::id(N(9)));
  EXPECT_EQ(reduce(id(8)), S::string());
  // A literal that merely has the length of an id.
  EXPECT_EQ(reduce(literal(std::string(lit7.size(), 'a'))), S::string());

  // A literal id and an id of the same table reduce alike and appear once.
  EXPECT_EQ(reduce(raw_union({literal(lit7), id(700)})), S::id(N(700)));
  // Two deleted tables' ids and a plain string all become one string.
  EXPECT_EQ(reduce(raw_union({id(8), literal(lit8), scalar(ShapeKind::String)})), S::string());
  EXPECT_EQ(reduce(raw_union({id(700), id(9), scalar(ShapeKind::Null)})),
            S::union_of({S::id(N(9)), S::id(N(700)), S::null()}));
}

TEST_F(ReduceTest, RecordValuesOptionalForLiteralKeys) {
  const CountedShape v2 = scalar(ShapeKind::Int64, 2);
  const std::pair<CountedShape, S> cases[] = {
      {record(raw_union({literal("a"), literal("b")}), v2),
       S::record(S::string(), opt(S::int64()))},
      {record(literal("a", 2), v2), S::record(S::string(), opt(S::int64()))},
      {record(raw_union({literal("a"), scalar(ShapeKind::FieldName)}), v2),
       S::record(S::string(), opt(S::int64()))},
      // Record keys are never wider than field names.
      {record(scalar(ShapeKind::FieldName, 2), v2), S::record(S::string(), req(S::int64()))},
  };
  for (const auto& [shape, expected] : cases) {
    EXPECT_EQ(reduce(shape), expected) << shape_inference::to_text(shape);
  }
}

TEST_F(ReduceTest, UnionFloatsFoldIntoOne) {
  const std::pair<CountedShape, S> cases[] = {
      {raw_union({scalar(ShapeKind::NaN), scalar(ShapeKind::NormalFloat64)}), S::float64({true})},
      {raw_union({scalar(ShapeKind::NormalFloat64), scalar(ShapeKind::NaN)}), S::float64({true})},
      {raw_union({scalar(ShapeKind::Int64), scalar(ShapeKind::NormalFloat64)}),
       S::union_of({S::int64(), S::float64({false})})},
      {raw_union({scalar(ShapeKind::NormalFloat64), scalar(ShapeKind::Null),
                  scalar(ShapeKind::NegativeZero)}),
       S::union_of({S::null(), S::float64({true})})},
      {raw_union({scalar(ShapeKind::FieldName), scalar(ShapeKind::String)}), S::string()},
  };
  for (const auto& [shape, expected] : cases) {
    const S got = reduce(shape);
    EXPECT_EQ(got, expected) << shape_inference::to_text(shape);
    if (expected.kind() == S::Kind::Union) {
      // Members come out in the order of reduced shapes.
      EXPECT_EQ(got.members(), expected.members());
    }
  }
}

TEST_F(ReduceTest, UnionObjectsMerge) {
  const CountedShape i64 = scalar(ShapeKind::Int64);
  const CountedShape str = scalar(ShapeKind::String);
  const CountedShape boolean = scalar(ShapeKind::Boolean);
  const S merged_a = S::union_of({S::int64(), S::string()});

  // {a: int64} then {a: string, b: boolean}: b is optional because the first object lacks it.
  EXPECT_EQ(reduce(raw_union({object({{"a", i64}}, 1), object({{"a", str}, {"b", boolean}}, 1)})),
            obj({{"a", req(merged_a)}, {"b", opt(S::boolean())}}));
  // The other way round: the pass after the second object marks what it lacks.
  EXPECT_EQ(reduce(raw_union({object({{"a", i64}, {"b", boolean}}, 1), object({{"a", str}}, 1)})),
            obj({{"a", req(merged_a)}, {"b", opt(S::boolean())}}));
  // A field inferred optional stays optional though every object member has it.
  EXPECT_EQ(reduce(raw_union({object({{"a", scalar(ShapeKind::Int64, 2)}, {"b?", str}}, 2),
                              object({{"b?", boolean}, {"c", scalar(ShapeKind::String, 2)}}, 2)})),
            obj({{"a", opt(S::int64())},
                 {"b", opt(S::union_of({S::boolean(), S::string()}))},
                 {"c", opt(S::string())}}));
  // A field's shapes from several members are first merged by shape inference's rules, then
  // reduced.
  EXPECT_EQ(reduce(raw_union({object({{"x", scalar(ShapeKind::NormalFloat64)}}, 1),
                              object({{"x", scalar(ShapeKind::NormalFloat64)}, {"y", str}}, 1)})),
            obj({{"x", req(S::float64({false}))}, {"y", opt(S::string())}}));

  // An object and null: null first.
  const S u = reduce(raw_union({scalar(ShapeKind::Null), object({{"a", i64}}, 1)}));
  ASSERT_EQ(u.kind(), S::Kind::Union);
  EXPECT_EQ(u.members(), (std::vector<S>{S::null(), obj({{"a", req(S::int64())}})}));
  // An empty object member still gives an object.
  EXPECT_EQ(reduce(raw_union({object({}, 1), scalar(ShapeKind::Bytes)})),
            S::union_of({S::bytes(), S::object({})}));
}

TEST_F(ReduceTest, NestedUnionsInsideObjectsAndArrays) {
  // A table whose documents disagree on a nested field, as shape inference builds it.
  auto doc = [](std::string_view text) {
    return *value::from_clean_lossless(json::parse(text)).as_object();
  };
  CountedShape table;
  for (auto text : {R"({"tags":["x", 1.5], "n": null})", R"({"tags":[], "n": {"k": true}})",
                    R"({"tags":["-0", "a b"]})"}) {
    table = shape_inference::insert(table, doc(text));
  }
  EXPECT_EQ(reduce(table),
            obj({{"n", opt(S::union_of({S::null(), obj({{"k", req(S::boolean())}})}))},
                 {"tags", req(S::array(S::union_of({S::float64({false}), S::string()})))}}))
      << shape_inference::to_text(table);
}

}  // namespace reduce_test
}  // namespace
}  // namespace quorva::common::shapes
