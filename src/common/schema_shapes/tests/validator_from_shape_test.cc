// Validators derived from inferred shapes: one case per shape kind, ids named through the table
// mapping (virtual tables included), and whole table shapes built from documents.
#include "common/schema_shapes/validator_from_shape.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>

#include "base/json/json.h"
#include "common/virtual_system_mapping/virtual_system_mapping.h"
#include "shape_inference/object.h"
#include "shape_inference/pretty.h"
#include "value/id_v6.h"
#include "value/value_json.h"

namespace quorva::common::schema_shapes {
namespace {
namespace validator_from_shape_test {

using schemas::Validator;
using shape_inference::CountedEnum;
using shape_inference::CountedShape;
using shape_inference::ShapeKind;
using value::TableName;
using value::TableNumber;
using virtual_system_mapping::AssociatedVirtualTable;
using virtual_system_mapping::VirtualSystemMapping;

TableNumber N(uint32_t n) { return TableNumber::try_from(n); }
TableName T(std::string_view s) { return TableName::from_str(s); }
value::TabletId tablet(uint8_t fill) {
  value::TabletId t;
  t.bytes.fill(fill);
  return t;
}

CountedShape scalar(ShapeKind k, uint64_t n = 1) {
  return CountedShape::make(CountedEnum::of(k), n);
}
CountedShape literal(std::string_view s) {
  return CountedShape::make(CountedEnum::string_literal({value::QuorvaString::try_from(s)}), 1);
}
CountedShape id(uint32_t table) { return CountedShape::make(CountedEnum::id(N(table)), 1); }
CountedShape raw_union(std::vector<CountedShape> members) {
  uint64_t n = 0;
  for (const auto& m : members) n += m.num_values();
  return CountedShape::make(CountedEnum::union_unchecked({std::move(members)}), n);
}
std::string id_text(uint32_t table, uint8_t fill) {
  std::array<uint8_t, 16> bytes;
  bytes.fill(fill);
  return value::DeveloperDocumentId(N(table), value::InternalId(bytes)).encode();
}

class ValidatorFromShapeTest : public ::testing::Test {
 protected:
  ValidatorFromShapeTest() {
    // Table 10 backs the virtual table "_storage", 11 is a system table without one, 12 and 13
    // are user tables; 14 was deleted.
    virtual_tables_.add_table(T("_file_storage"),
                              AssociatedVirtualTable::primary({}, T("_storage"), nullptr));
    virtual_tables_.add_table(T("_scheduled_job_args"),
                              AssociatedVirtualTable::secondary(T("_scheduled_functions")));
    auto ns = value::TableNamespace::global();
    tables_.insert(tablet(1), ns, N(10), T("_file_storage"));
    tables_.insert(tablet(2), ns, N(11), T("_scheduled_job_args"));
    tables_.insert(tablet(3), ns, N(12), T("messages"));
    tables_.insert(tablet(4), ns, N(13), T("users"));
    tables_.insert(tablet(5), ns, N(14), T("gone"));
    tables_.remove(tablet(5));
  }

  Validator derive(const CountedShape& shape) const {
    return validator_from_shape(shape, tables_.namespace_view(value::TableNamespace::global()),
                                virtual_tables_);
  }

  VirtualSystemMapping virtual_tables_;
  value::TableMapping tables_;
};

TEST_F(ValidatorFromShapeTest, EveryKind) {
  const std::string doc_id = id_text(12, 3);
  const CountedShape two_ints = scalar(ShapeKind::Int64, 2);
  const std::pair<CountedShape, std::string> cases[] = {
      {CountedShape(), "v.union()"},
      {scalar(ShapeKind::Null), "v.null()"},
      {scalar(ShapeKind::Int64), "v.int64()"},
      {scalar(ShapeKind::NegativeInf), "v.float64()"},
      {scalar(ShapeKind::PositiveInf), "v.float64()"},
      {scalar(ShapeKind::NegativeZero), "v.float64()"},
      {scalar(ShapeKind::NaN), "v.float64()"},
      {scalar(ShapeKind::NormalFloat64), "v.float64()"},
      {scalar(ShapeKind::Float64), "v.float64()"},
      {scalar(ShapeKind::Boolean), "v.boolean()"},
      {literal("draft"), "v.literal(\"draft\")"},
      // A literal stays a literal even when its text is a document id.
      {literal(doc_id), "v.literal(\"" + doc_id + "\")"},
      {scalar(ShapeKind::FieldName), "v.string()"},
      {scalar(ShapeKind::String), "v.string()"},
      {scalar(ShapeKind::Bytes), "v.bytes()"},
      {CountedShape::make(CountedEnum::of(ShapeKind::Unknown), 0), "v.any()"},
      {id(12), "v.id(\"messages\")"},
      {id(10), "v.id(\"_storage\")"},             // seen through its virtual table
      {id(11), "v.id(\"_scheduled_job_args\")"},  // no primary virtual table
      {id(14), "v.string()"},                     // deleted table
      {id(99), "v.string()"},                     // never existed
      {CountedShape::make(CountedEnum::array({two_ints}), 1), "v.array(v.int64())"},
      {CountedShape::make(shape_inference::make_record<shape_inference::ProdConfig, uint64_t>(
                              {raw_union({literal("a"), scalar(ShapeKind::FieldName)}), two_ints}),
                          2),
       "v.record(v.union(v.literal(\"a\"), v.string()), v.int64())"},
      // Every member is kept, also when members derive alike.
      {raw_union({scalar(ShapeKind::NaN), scalar(ShapeKind::NormalFloat64)}),
       "v.union(v.float64(), v.float64())"},
      {raw_union({scalar(ShapeKind::Null), id(13), id(14)}),
       "v.union(v.null(), v.id(\"users\"), v.string())"},
  };
  for (const auto& [shape, expected] : cases) {
    EXPECT_EQ(derive(shape).display(), expected) << shape_inference::to_text(shape);
  }
  // The empty union really is a union without members (a subset of every validator).
  const Validator never = derive(CountedShape());
  ASSERT_TRUE(never.is(Validator::Kind::Union));
  EXPECT_TRUE(never.members().empty());
  EXPECT_TRUE(never.is_subset(Validator::null()));
}

TEST_F(ValidatorFromShapeTest, ObjectsKeepOptionalFlags) {
  shape_inference::ObjectShape<shape_inference::ProdConfig, uint64_t> o;
  o.fields.push_back(
      {value::IdentifierFieldName::from_str("body"), {scalar(ShapeKind::String, 3), false}});
  o.fields.push_back(
      {value::IdentifierFieldName::from_str("likes"), {scalar(ShapeKind::Int64, 2), true}});
  const Validator v = derive(CountedShape::make(shape_inference::make_object(std::move(o)), 3));
  ASSERT_TRUE(v.is(Validator::Kind::Object));
  const auto* body = v.object().get("body");
  const auto* likes = v.object().get("likes");
  ASSERT_NE(body, nullptr);
  ASSERT_NE(likes, nullptr);
  EXPECT_FALSE(body->optional);
  EXPECT_TRUE(likes->optional);
  EXPECT_EQ(v.display(), "v.object({body: v.string(), likes: v.optional(v.int64())})");
}

TEST_F(ValidatorFromShapeTest, TableShapeOfDocuments) {
  auto doc = [](const std::string& text) {
    return *value::from_clean_lossless(json::parse(text)).as_object();
  };
  // Ids of "users" written as strings; -0.0 among normal floats; a nested optional field.
  const std::string user = id_text(13, 0x41);
  CountedShape table;
  table = shape_inference::insert(
      table, doc(R"({"author":")" + user + R"(","score":1.5,"meta":{"pinned":true}})"));
  table = shape_inference::insert(
      table, doc(R"({"author":")" + id_text(13, 0x42) + R"(","score":2.5,"meta":{}})"));
  value::FieldMap zero_fields;
  zero_fields.emplace(value::FieldName::from_str("author"), value::QuorvaValue::string(user));
  zero_fields.emplace(value::FieldName::from_str("score"), value::QuorvaValue::float64(-0.0));
  zero_fields.emplace(value::FieldName::from_str("meta"), value::QuorvaValue::object({}));
  CountedShape with_zero =
      shape_inference::insert(table, value::QuorvaObject::try_from(std::move(zero_fields)));
  // The two kinds of "meta" objects stay two union members.
  EXPECT_EQ(derive(table).display(),
            "v.object({author: v.id(\"users\"), meta: v.union(v.object({}), "
            "v.object({pinned: v.boolean()})), score: v.float64()})")
      << shape_inference::to_text(table);
  const Validator zero = derive(with_zero);
  // However shape inference records -0.0, it is admitted by `v.float64()`.
  EXPECT_TRUE(zero.is_subset(Validator::json_deserialize(
      R"({"type":"object","value":{"author":{"fieldType":{"type":"id","tableName":"users"},"optional":false},)"
      R"("meta":{"fieldType":{"type":"any"},"optional":false},)"
      R"("score":{"fieldType":{"type":"number"},"optional":false}}})")))
      << zero.display() << " from " << shape_inference::to_text(with_zero);
}

}  // namespace validator_from_shape_test
}  // namespace
}  // namespace quorva::common::schema_shapes
