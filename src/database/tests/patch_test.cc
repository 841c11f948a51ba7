#include "database/patch.h"

#include <gtest/gtest.h>

#include "database/tests/test_util.h"

namespace quorva::database {
namespace {
namespace patch_test {

using namespace testing;  // NOLINT
using value::PendingValue;
using value::QuorvaValue;

PendingValue obj(std::vector<std::pair<std::string_view, QuorvaValue>> fields) {
  return PendingValue(QuorvaValue(O(std::move(fields))));
}

PendingValue apply_json(std::string_view patch, PendingValue current) {
  return PatchValue::from_uncommitted_json(json::parse(patch)).apply(std::move(current));
}

TEST(PatchValue, FromUncommittedJsonAndApply) {
  auto current = obj({{"a", I(1)}, {"b", O({{"x", I(1)}, {"y", I(2)}})}, {"c", I(3)}});
  struct Case {
    const char* patch;
    PendingValue expected;
  };
  const std::vector<Case> cases = {
      {"{}", current},
      // Removal marker; removing a missing field changes nothing.
      {R"({"a":{"$undefined":null},"zz":{"$undefined":null}})",
       obj({{"b", O({{"x", I(1)}, {"y", I(2)}})}, {"c", I(3)}})},
      // An object replaces the whole old value.
      {R"({"b":{"z":"s"}})", obj({{"a", I(1)}, {"b", O({{"z", S("s")}})}, {"c", I(3)}})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(apply_json(c.patch, current), c.expected) << c.patch;
  }
  // Only the exact one-member object removes; a larger one is a value (here one the value rules
  // refuse, since field names starting with "$" are reserved).
  Caught not_marker =
      catch_error([&] { apply_json(R"({"a":{"$undefined":null,"k":1}})", current); });
  EXPECT_EQ(not_marker.message, "Field name $undefined starts with '$', which is reserved.");
}

TEST(PatchValue, Errors) {
  for (const char* bad : {"[]", "\"s\"", "1", "true", "null"}) {
    Caught caught = catch_error([&] { PatchValue::from_uncommitted_json(json::parse(bad)); });
    EXPECT_EQ(caught.message, "Value must be an Object") << bad;
  }
  // A bad value is reported before a bad name of the same member.
  Caught bad_name =
      catch_error([&] { PatchValue::from_uncommitted_json(json::parse(R"({"$bad":1})")); });
  EXPECT_TRUE(bad_name.thrown);
  Caught not_object = catch_error([&] {
    PatchValue::from_object(O({{"a", I(1)}})).apply(PendingValue(QuorvaValue::int64(3)));
  });
  EXPECT_EQ(not_object.message, "Value must be an Object");

  value::FieldMap many;
  for (int i = 0; i < 1024; ++i) {
    many.insert_or_assign(value::FieldName::from_str("f" + std::to_string(i)), I(i));
  }
  Caught too_many = catch_error([&] {
    PatchValue::from_object(O({{"extra", I(1)}}))
        .apply(PendingValue(QuorvaValue(value::QuorvaObject::try_from(many))));
  });
  EXPECT_EQ(too_many.message.rfind("Object has too many fields (1025 > maximum number 1024)", 0),
            0u)
      << too_many.message;
}

TEST(PatchValue, FromMapRemovesUndefinedFromObjectNever) {
  std::map<value::FieldName, common::types::MaybeValue> fields;
  fields.emplace(value::FieldName::from_str("a"), common::types::MaybeValue::undefined());
  fields.emplace(value::FieldName::from_str("b"), common::types::MaybeValue(I(5)));
  auto current = obj({{"a", I(1)}, {"c", I(3)}});
  EXPECT_EQ(PatchValue::from_map(std::move(fields)).apply(current),
            obj({{"b", I(5)}, {"c", I(3)}}));
  EXPECT_EQ(PatchValue::from_object(O({{"b", I(5)}})).apply(current),
            obj({{"a", I(1)}, {"b", I(5)}, {"c", I(3)}}));
}

}  // namespace patch_test
}  // namespace
}  // namespace quorva::database
