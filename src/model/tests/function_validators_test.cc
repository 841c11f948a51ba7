// Argument and return validators: their JSON texts (the "null" and any-validator cases, what is
// refused and how), and the four checks with their messages, pending values and the placeholder
// of a commit timestamp.
#include "model/modules/function_validators.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/schemas/validation_error.h"
#include "common/schemas/validator.h"
#include "errors/testing.h"
#include "value/table_mapping.h"
#include "value/value.h"

namespace quorva::model::modules {
namespace {
namespace function_validators_test {

using common::schemas::FieldValidator;
using common::schemas::ObjectValidator;
using common::schemas::Validator;
using errors::testing::catch_error;
using value::PendingValue;
using value::QuorvaArray;
using value::QuorvaValue;

const value::NamespacedTableMapping& mapping() {
  static const value::TableMapping m;
  static const value::NamespacedTableMapping ns = m.namespace_view(value::TableNamespace::global());
  return ns;
}
const common::virtual_system_mapping::VirtualSystemMapping& virtual_mapping() {
  static const common::virtual_system_mapping::VirtualSystemMapping m;
  return m;
}

ObjectValidator fields(std::vector<std::pair<std::string, Validator>> fs) {
  ObjectValidator::Map m;
  for (auto& [name, v] : fs) {
    m.emplace(value::IdentifierFieldName::from_str(name), FieldValidator::required(std::move(v)));
  }
  return ObjectValidator(std::move(m));
}

QuorvaValue object(std::vector<std::pair<std::string, QuorvaValue>> fs) {
  value::FieldMap m;
  for (auto& [k, v] : fs) m.insert_or_assign(value::FieldName::from_str(k), std::move(v));
  return QuorvaValue(value::QuorvaObject::try_from(std::move(m)));
}

std::string args_failure(const ArgsValidator& v, std::vector<QuorvaValue> args) {
  ValidatorFailure f =
      v.check_args(QuorvaArray::try_from(std::move(args)), mapping(), virtual_mapping());
  return f.has_value() ? f->message : "";
}

TEST(FunctionValidators, ArgumentChecks) {
  const ArgsValidator none = ArgsValidator::unvalidated();
  const ArgsValidator named = ArgsValidator::validated(fields({{"a", Validator::string()}}));
  const ArgsValidator empty = ArgsValidator::validated(ObjectValidator());
  struct Case {
    const ArgsValidator* validator;
    std::vector<QuorvaValue> args;
    std::string failure;  // "" = passes
  };
  const std::vector<Case> cases = {
      {&none, {}, ""},
      {&none, {QuorvaValue::int64(1), QuorvaValue::int64(2)}, ""},
      {&none, {QuorvaValue::string("s")}, ""},
      {&named,
       {},
       "Expected to receive a single object as the function's argument. Instead received 0 "
       "arguments: []"},
      {&named,
       {QuorvaValue::int64(1), QuorvaValue::string("x"), QuorvaValue::null()},
       "Expected to receive a single object as the function's argument. Instead received 3 "
       "arguments: " +
           QuorvaArray::try_from(
               {QuorvaValue::int64(1), QuorvaValue::string("x"), QuorvaValue::null()})
               .display()},
      {&named,
       {QuorvaValue::string("s")},
       "Expected to receive an object as the function's argument. Instead received: " +
           QuorvaValue::string("s").display()},
      {&named, {object({{"a", QuorvaValue::string("x")}})}, ""},
      {&empty, {object({})}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(args_failure(*c.validator, c.args), c.failure);

  // A mismatch is the schema layer's own text, with no prefix.
  QuorvaValue extra = object({{"x", QuorvaValue::int64(1)}});
  std::string expected = Validator::object(ObjectValidator())
                             .check_value(extra, mapping(), virtual_mapping())
                             ->display();
  EXPECT_EQ(args_failure(empty, {extra}), expected);
  EXPECT_FALSE(expected.empty());
}

TEST(FunctionValidators, PendingValuesAreJudgedWithTheLargestInt64) {
  const ArgsValidator as_int = ArgsValidator::validated(fields({{"ts", Validator::int64()}}));
  const ArgsValidator as_float = ArgsValidator::validated(fields({{"ts", Validator::float64()}}));
  value::PendingFieldMap m;
  m.emplace(value::FieldName::from_str("ts"), PendingValue::placeholder());
  std::vector<PendingValue> args{PendingValue::object(std::move(m))};
  EXPECT_FALSE(as_int.check_pending_args(args, mapping(), virtual_mapping()).has_value());
  EXPECT_TRUE(as_float.check_pending_args(args, mapping(), virtual_mapping()).has_value());

  const ReturnsValidator int_result = ReturnsValidator::validated(Validator::int64());
  const ReturnsValidator string_result = ReturnsValidator::validated(Validator::string());
  EXPECT_FALSE(
      int_result.check_pending_output(PendingValue::placeholder(), mapping(), virtual_mapping())
          .has_value());
  ValidatorFailure f =
      string_result.check_pending_output(PendingValue::placeholder(), mapping(), virtual_mapping());
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(f->message.starts_with("ReturnsValidationError: ")) << f->message;
  EXPECT_NE(f->message.find("9223372036854775807"), std::string::npos) << f->message;
  EXPECT_FALSE(f->frames.has_value());
  EXPECT_FALSE(f->custom_data.has_value());

  // Building the argument array fails even without a validator: the error, not an outcome.
  std::vector<PendingValue> too_many(8193, PendingValue::placeholder());
  auto c = catch_error([&] {
    (void)ArgsValidator::unvalidated().check_pending_args(too_many, mapping(), virtual_mapping());
  });
  EXPECT_TRUE(c.thrown);
}

TEST(FunctionValidators, ReturnChecks) {
  const ReturnsValidator none = ReturnsValidator::unvalidated();
  const ReturnsValidator any = ReturnsValidator::validated(Validator::any());
  const ReturnsValidator text = ReturnsValidator::validated(Validator::string());
  for (const QuorvaValue& v : {QuorvaValue::null(), QuorvaValue::int64(3), object({})}) {
    EXPECT_FALSE(none.check_output(v, mapping(), virtual_mapping()).has_value());
    EXPECT_FALSE(any.check_output(v, mapping(), virtual_mapping()).has_value());
  }
  EXPECT_FALSE(
      text.check_output(QuorvaValue::string("ok"), mapping(), virtual_mapping()).has_value());
  ValidatorFailure f = text.check_output(QuorvaValue::int64(3), mapping(), virtual_mapping());
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->message, "ReturnsValidationError: " +
                            Validator::string()
                                .check_value(QuorvaValue::int64(3), mapping(), virtual_mapping())
                                ->display());
}

TEST(FunctionValidators, JsonTexts) {
  const std::string any_text = json_serialize(ArgsValidator::unvalidated());
  EXPECT_EQ(any_text, R"({"type":"any"})");
  EXPECT_EQ(ArgsValidator::json_deserialize(any_text), ArgsValidator::unvalidated());
  EXPECT_EQ(ArgsValidator::json_deserialize("  " + any_text + "\n"), ArgsValidator::unvalidated());

  const ArgsValidator named = ArgsValidator::validated(fields({{"a", Validator::string()}}));
  EXPECT_EQ(ArgsValidator::json_deserialize(json_serialize(named)), named);

  EXPECT_EQ(json_serialize(ReturnsValidator::unvalidated()), "null");
  EXPECT_EQ(ReturnsValidator::json_deserialize(" null "), ReturnsValidator::unvalidated());
  ReturnsValidator any = ReturnsValidator::json_deserialize(any_text);
  EXPECT_TRUE(any.is_validated());
  EXPECT_EQ(json_serialize(any), any_text);

  struct Refused {
    std::string text;
    bool args;
    std::optional<std::string> tag;  // InvalidJson for unreadable text
    std::string message_start;
  };
  const std::string bad_field =
      R"({"type":"object","value":{"$x":{"fieldType":{"type":"string"},"optional":false}}})";
  const std::vector<Refused> cases = {
      {"null", true, "InvalidJson", "Invalid JSON"},
      {any_text + " x", true, "InvalidJson", "Invalid JSON"},
      {"not json", false, "InvalidJson", "Invalid JSON"},
      {any_text + "}", false, "InvalidJson", "Invalid JSON"},
      {R"({"type":"string"})", true, std::nullopt, "Args validator must be an object or any"},
      {bad_field, true, std::nullopt, "Error in args validator: "},
      {bad_field, false, std::nullopt, "Error in returns validator: "},
  };
  for (const Refused& r : cases) {
    auto c = catch_error([&] {
      if (r.args) {
        (void)ArgsValidator::json_deserialize(r.text);
      } else {
        (void)ReturnsValidator::json_deserialize(r.text);
      }
    });
    ASSERT_TRUE(c.thrown) << r.text;
    EXPECT_EQ(c.tag, r.tag) << r.text << ": " << c.chain;
    EXPECT_TRUE(c.message.starts_with(r.message_start)) << r.text << ": " << c.message;
    if (r.tag) {
      EXPECT_TRUE(c.bad_request);
    }
  }
}

}  // namespace function_validators_test
}  // namespace
}  // namespace quorva::model::modules
