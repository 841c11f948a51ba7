// Reduced shapes: their order, and their dashboard JSON compared as written text (so that key
// order is checked too).
#include "common/shapes/dashboard.h"

#include <gtest/gtest.h>

#include "common/virtual_system_mapping/virtual_system_mapping.h"

namespace quorva::common::shapes {
namespace {
namespace dashboard_test {

using S = ReducedShape;
using virtual_system_mapping::AssociatedVirtualTable;
using virtual_system_mapping::VirtualSystemMapping;

value::TableName T(std::string_view s) { return value::TableName::from_str(s); }
value::TableNumber N(uint32_t n) { return value::TableNumber::try_from(n); }
value::TabletId tablet(uint8_t fill) {
  value::TabletId t;
  t.bytes.fill(fill);
  return t;
}

S obj(std::vector<std::pair<std::string, ReducedField>> fields) {
  S::Fields m;
  for (auto& [name, field] : fields) m.emplace(value::FieldName::from_str(name), std::move(field));
  return S::object(std::move(m));
}
ReducedField req(S s) { return {false, std::move(s)}; }
ReducedField opt(S s) { return {true, std::move(s)}; }

class DashboardShapeJson : public ::testing::Test {
 protected:
  DashboardShapeJson() {
    // Table 10 backs the virtual table "_storage"; 11 is a secondary system table; 12 a user table.
    mapping_.add_table(T("_file_storage"), AssociatedVirtualTable::primary(
                                                 {}, T("_storage"), nullptr));
    mapping_.add_table(T("_scheduled_job_args"),
                       AssociatedVirtualTable::secondary(T("_scheduled_functions")));
    auto ns = value::TableNamespace::global();
    tables_.insert(tablet(1), ns, N(10), T("_file_storage"));
    tables_.insert(tablet(2), ns, N(11), T("_scheduled_job_args"));
    tables_.insert(tablet(3), ns, N(12), T("messages"));
  }

  std::string render(const S& shape) {
    return json::to_string(dashboard_shape_json(
        shape, tables_.namespace_view(value::TableNamespace::global()), mapping_));
  }

  VirtualSystemMapping mapping_;
  value::TableMapping tables_;
};

TEST_F(DashboardShapeJson, KindsWithoutContents) {
  const std::pair<S, std::string> cases[] = {
      {S::unknown(), R"j({"type":"Unknown"})j"}, {S::never(), R"j({"type":"Never"})j"},
      {S::null(), R"j({"type":"Null"})j"},       {S::int64(), R"j({"type":"Int64"})j"},
      {S::boolean(), R"j({"type":"Boolean"})j"}, {S::string(), R"j({"type":"String"})j"},
      {S::bytes(), R"j({"type":"Bytes"})j"},
      {S::float64({false}), R"j({"type":"Float64","float64Range":{"hasSpecialValues":false}})j"},
      {S::float64({true}), R"j({"type":"Float64","float64Range":{"hasSpecialValues":true}})j"},
  };
  for (const auto& [shape, expected] : cases) EXPECT_EQ(render(shape), expected);
}

TEST_F(DashboardShapeJson, IdsByTable) {
  EXPECT_EQ(render(S::id(N(12))), R"j({"type":"Id","tableName":"messages"})j");
  // A primary system table shows under its virtual table's name; a secondary one keeps its own.
  EXPECT_EQ(render(S::id(N(10))), R"j({"type":"Id","tableName":"_storage"})j");
  EXPECT_EQ(render(S::id(N(11))), R"j({"type":"Id","tableName":"_scheduled_job_args"})j");
  // Unknown table: a plain string, and the rest of the rendering goes on.
  EXPECT_EQ(render(S::id(N(99))), R"j({"type":"String"})j");
  EXPECT_EQ(render(S::union_of({S::string(), S::id(N(99)), S::id(N(12))})),
            R"j({"type":"Union","shapes":[{"type":"Id","tableName":"messages"},{"type":"String"},{"type":"String"}]})j");
}

TEST_F(DashboardShapeJson, ObjectsArraysAndRecords) {
  EXPECT_EQ(render(obj({})), R"j({"type":"Object","fields":[]})j");
  // Byte order: capitals before small letters, a name before the longer names it begins.
  EXPECT_EQ(
      render(obj({{"ab", opt(S::null())}, {"a", req(S::string())}, {"Z", req(S::array(S::int64()))}})),
      R"j({"type":"Object","fields":[{"fieldName":"Z","optional":false,"shape":{"type":"Array","shape":{"type":"Int64"}}},{"fieldName":"a","optional":false,"shape":{"type":"String"}},{"fieldName":"ab","optional":true,"shape":{"type":"Null"}}]})j");
  EXPECT_EQ(render(S::record(S::string(), req(obj({{"x", req(S::id(N(12)))}})))),
            R"j({"type":"Record","keyShape":{"type":"String"},"valueShape":{"optional":false,"shape":{"type":"Object","fields":[{"fieldName":"x","optional":false,"shape":{"type":"Id","tableName":"messages"}}]}}})j");
  EXPECT_EQ(render(S::record(S::string(), opt(S::bytes()))),
            R"j({"type":"Record","keyShape":{"type":"String"},"valueShape":{"optional":true,"shape":{"type":"Bytes"}}})j");
}

TEST_F(DashboardShapeJson, Unions) {
  EXPECT_EQ(render(S::union_of({})), R"j({"type":"Union","shapes":[]})j");
  EXPECT_EQ(render(S::union_of({S::null()})), R"j({"type":"Union","shapes":[{"type":"Null"}]})j");
  EXPECT_EQ(render(S::union_of({S::string(), S::null()})),
            R"j({"type":"Union","shapes":[{"type":"Null"},{"type":"String"}]})j");
}

TEST(ReducedShapeOrder, UnionMembersSortedAndDeduplicated) {
  const S u = S::union_of({S::string(), S::float64({true}), S::id(N(3)), S::float64({false}),
                           S::id(N(2)), S::unknown(), S::string(), S::array(S::null())});
  const std::vector<S> expected = {S::unknown(), S::id(N(2)),        S::id(N(3)),
                                   S::float64({false}), S::float64({true}), S::string(),
                                   S::array(S::null())};
  EXPECT_EQ(u.members(), expected);
}

TEST(ReducedShapeOrder, ContentsCompare) {
  // Pairs in strictly ascending order.
  const std::pair<S, S> ascending[] = {
      {S::never(), S::id(N(1))},
      {S::id(N(1)), S::id(N(2))},
      {S::float64({false}), S::float64({true})},
      // Objects field by field: name first, then required before optional, then the shape.
      {obj({{"a", req(S::string())}}), obj({{"b", req(S::null())}})},
      {obj({{"a", req(S::string())}}), obj({{"a", opt(S::null())}})},
      {obj({{"a", req(S::null())}}), obj({{"a", req(S::string())}})},
      // The shorter sequence first.
      {obj({{"a", req(S::null())}}), obj({{"a", req(S::null())}, {"b", req(S::null())}})},
      {S::union_of({S::null()}), S::union_of({S::null(), S::string()})},
      {S::array(S::null()), S::array(S::string())},
      {S::record(S::string(), opt(S::null())), S::record(S::string(), opt(S::string()))},
      {S::record(S::id(N(1)), opt(S::null())), S::record(S::string(), req(S::null()))},
      {S::record(S::string(), req(S::string())), S::record(S::string(), opt(S::null()))},
      {S::object({}), S::array(S::null())},
      {S::record(S::string(), req(S::null())), S::union_of({})},
  };
  for (const auto& [a, b] : ascending) {
    EXPECT_LT(a, b);
    EXPECT_GT(b, a);
    EXPECT_NE(a, b);
  }
  EXPECT_EQ(obj({{"a", opt(S::null())}}), obj({{"a", opt(S::null())}}));
  EXPECT_EQ(S::union_of({S::null(), S::null()}), S::union_of({S::null()}));
}

}  // namespace dashboard_test
}  // namespace
}  // namespace quorva::common::shapes
