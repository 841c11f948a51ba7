// Outcomes of actions: the return check that makes the validated outcome, and outcomes built from
// developer and system errors.
#include "udf/action_outcome.h"

#include <gtest/gtest.h>

#include "errors/error_metadata.h"
#include "runtime/testing.h"

namespace quorva::udf {
namespace {
namespace action_outcome_test {

using common::components::CanonicalizedComponentFunctionPath;
using common::components::ComponentPath;
using model::modules::ReturnsValidator;
namespace schemas = common::schemas;
using Packed = value::JsonPackedValue<value::QuorvaValue>;

CanonicalizedComponentFunctionPath path() {
  return {ComponentPath::root(), sync_types::CanonicalizedUdfPath::from_str("app.js:work")};
}

sync_types::SerializedArgs args() { return sync_types::SerializedArgs::from_slice("[{}]"); }

Packed packed(std::string_view json) {
  return Packed::pack(value::PackedValueFormat<value::QuorvaValue>::unpack(json::parse(json)));
}

class ActionOutcomeTest : public ::testing::Test {
 protected:
  ActionOutcome outcome(ActionResult result) {
    SyscallTrace trace;
    trace.log_async_syscall("1.0/actions/query", sync_types::Duration(), true);
    return ActionOutcome{path(),
                         args(),
                         common::identity::InertIdentity::System{},
                         runtime::UnixTimestamp::from_secs(100),
                         sync_types::Duration::from_chrono(std::chrono::milliseconds(5)),
                         std::move(result),
                         std::move(trace),
                         semver::Version::parse("1.0.0")};
  }
  std::shared_ptr<runtime::TestRuntime> rt_ = runtime::TestRuntime::make(5);
  common::virtual_system_mapping::VirtualSystemMapping vsm_;
};

TEST_F(ActionOutcomeTest, ReturnCheck) {
  const ReturnsValidator number = ReturnsValidator::validated(schemas::Validator::float64());
  struct Case {
    const char* name;
    ActionResult result;
    ReturnsValidator returns;
    std::optional<std::string> error_prefix;
  };
  Case cases[] = {
      {"no validator keeps any value", packed("\"text\""), ReturnsValidator::unvalidated(),
       std::nullopt},
      {"matching value kept", packed("2.5"), number, std::nullopt},
      {"thrown error kept", errors::JsError("thrown"), number, "thrown"},
      {"rejected value", packed("{\"a\":1}"), number, "ReturnsValidationError: "},
  };
  value::TableMapping mapping;
  for (Case& c : cases) {
    ValidatedActionOutcome v =
        ValidatedActionOutcome::make(outcome(c.result), c.returns,
                                     mapping.namespace_view(value::TableNamespace::global()), vsm_);
    // Everything else moves over unchanged.
    EXPECT_EQ(v.path, path()) << c.name;
    EXPECT_EQ(v.unix_timestamp, runtime::UnixTimestamp::from_secs(100)) << c.name;
    EXPECT_EQ(v.syscall_trace.calls().size(), 1u) << c.name;
    EXPECT_EQ(v.udf_server_version, semver::Version::parse("1.0.0")) << c.name;
    if (!c.error_prefix) {
      ASSERT_FALSE(v.is_error()) << c.name;
      EXPECT_EQ(std::get<Packed>(v.result), std::get<Packed>(c.result)) << c.name;
    } else {
      ASSERT_TRUE(v.is_error()) << c.name;
      EXPECT_TRUE(std::get<errors::JsError>(v.result).message.starts_with(*c.error_prefix))
          << c.name << ": " << std::get<errors::JsError>(v.result).message;
    }
  }
}

TEST_F(ActionOutcomeTest, FromErrors) {
  rt_->advance(std::chrono::seconds(42));
  ValidatedActionOutcome dev = ValidatedActionOutcome::from_error(
      errors::JsError("boom"), path(), args(), common::identity::InertIdentity::System{}, *rt_,
      semver::Version::parse("1.2.3"));
  EXPECT_EQ(dev.unix_timestamp, rt_->unix_timestamp());
  EXPECT_EQ(std::get<errors::JsError>(dev.result).message, "boom");
  EXPECT_FALSE(dev.user_execution_time.has_value());
  EXPECT_TRUE(dev.syscall_trace.calls().empty());
  EXPECT_EQ(dev.udf_server_version, semver::Version::parse("1.2.3"));

  // A system error keeps only what the user may see of it.
  errors::Error system(errors::ErrorMetadata::bad_request("TooBig", "The value is too big"));
  system.context("while running the action");
  ValidatedActionOutcome sys = ValidatedActionOutcome::from_system_error(
      path(), args(), common::identity::InertIdentity::Unknown{},
      runtime::UnixTimestamp::from_secs(7), system);
  EXPECT_EQ(sys.unix_timestamp, runtime::UnixTimestamp::from_secs(7));
  EXPECT_EQ(std::get<errors::JsError>(sys.result).message, "The value is too big");
  EXPECT_FALSE(sys.udf_server_version.has_value());
  EXPECT_FALSE(sys.user_execution_time.has_value());
  EXPECT_TRUE(sys.syscall_trace.calls().empty());
}

}  // namespace action_outcome_test
}  // namespace
}  // namespace quorva::udf
