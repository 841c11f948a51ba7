// Outcomes of queries and mutations: outcomes built from errors, their heap size, and the
// return check that makes a mutation's validated outcome.
#include "udf/udf_outcome.h"

#include <gtest/gtest.h>

#include "runtime/testing.h"

namespace quorva::udf {
namespace {
namespace udf_outcome_test {

using common::components::CanonicalizedComponentFunctionPath;
using common::components::ComponentPath;
using model::modules::ReturnsValidator;
namespace schemas = common::schemas;

CanonicalizedComponentFunctionPath path() {
  return {ComponentPath::root(), sync_types::CanonicalizedUdfPath::from_str("messages.js:send")};
}

sync_types::SerializedArgs args() { return sync_types::SerializedArgs::from_slice("[{\"a\":1}]"); }

class UdfOutcomeTest : public ::testing::Test {
 protected:
  UdfOutcome outcome(UdfResultBody result) {
    UdfOutcome o =
        UdfOutcome::from_error(errors::JsError("x"), path(), args(),
                               common::identity::InertIdentity::System{}, *rt_, std::nullopt);
    o.result = std::move(result);
    return o;
  }
  ValidatedUdfOutcome validate(UdfOutcome o, const ReturnsValidator& returns) {
    value::TableMapping mapping;
    return ValidatedUdfOutcome::make(
        std::move(o), returns, mapping.namespace_view(value::TableNamespace::global()), vsm_, 7);
  }

  std::shared_ptr<runtime::TestRuntime> rt_ = runtime::TestRuntime::make(3);
  common::virtual_system_mapping::VirtualSystemMapping vsm_;
};

PackedResult packed(std::string_view json) {
  return PackedResult::pack(value::PendingValue::from_uncommitted_json(json::parse(json)));
}

TEST_F(UdfOutcomeTest, FromErrorDrawsAFreshSeedAndLeavesTheRestEmpty) {
  auto make = [&] {
    return UdfOutcome::from_error(errors::JsError("boom"), path(), args(),
                                  common::identity::InertIdentity::System{}, *rt_,
                                  semver::Version::parse("1.2.3"));
  };
  UdfOutcome a = make();
  UdfOutcome b = make();
  EXPECT_NE(a.rng_seed, b.rng_seed);
  EXPECT_EQ(a.path, b.path);
  EXPECT_EQ(a.arguments, b.arguments);
  EXPECT_EQ(a.unix_timestamp, rt_->unix_timestamp());
  EXPECT_EQ(std::get<errors::JsError>(a.result).message, "boom");
  EXPECT_TRUE(a.log_lines.empty());
  EXPECT_TRUE(a.syscall_trace.calls().empty());
  EXPECT_FALSE(a.observed_rng || a.observed_time || a.observed_identity);
  EXPECT_EQ(a.memory_in_mb, 0u);
  EXPECT_EQ(a.udf_server_version, semver::Version::parse("1.2.3"));

  ValidatedUdfOutcome v = ValidatedUdfOutcome::from_error(errors::JsError("boom"), path(), args(),
                                                          common::identity::InertIdentity::System{},
                                                          *rt_, std::nullopt);
  EXPECT_FALSE(v.mutation_queue_length.has_value());
  EXPECT_TRUE(v.is_error());
}

TEST_F(UdfOutcomeTest, HeapSizeCountsTextsNotValues) {
  UdfOutcome err = outcome(errors::JsError(std::string(1000, 'e')));
  UdfOutcome val = outcome(packed("\"" + std::string(300, 'v') + "\""));
  const uint64_t fixed = path().udf_path.heap_size() + args().get().size();
  EXPECT_GE(err.heap_size(), fixed + 1000);
  EXPECT_EQ(val.heap_size(), fixed + 302);
  // The trace's names count too.
  val.syscall_trace.log_async_syscall(std::string(100, 'n'), sync_types::Duration(), true);
  EXPECT_EQ(val.heap_size(), fixed + 302 + val.syscall_trace.heap_size());
  UdfOutcome copy = val;
  EXPECT_EQ(std::get<PackedResult>(copy.result).shared_text(),
            std::get<PackedResult>(val.result).shared_text());
}

TEST_F(UdfOutcomeTest, ReturnCheckOfMutations) {
  const ReturnsValidator number = ReturnsValidator::validated(schemas::Validator::float64());
  struct Case {
    const char* name;
    UdfResultBody result;
    ReturnsValidator returns;
    std::optional<std::string> error_prefix;
  };
  Case cases[] = {
      {"no validator keeps any value", packed("\"text\""), ReturnsValidator::unvalidated(),
       std::nullopt},
      {"matching value kept", packed("1.5"), number, std::nullopt},
      {"thrown error kept", errors::JsError("thrown"), number, "thrown"},
      {"rejected value", packed("\"text\""), number, "ReturnsValidationError: "},
  };
  for (Case& c : cases) {
    UdfOutcome o = outcome(c.result);
    o.audit_log_lines = events::audit_log_lines::AuditLogLines();
    ValidatedUdfOutcome v = validate(std::move(o), c.returns);
    EXPECT_EQ(v.mutation_queue_length, 7u) << c.name;
    if (!c.error_prefix) {
      ASSERT_FALSE(v.is_error()) << c.name;
      EXPECT_EQ(std::get<PackedResult>(v.result), std::get<PackedResult>(c.result)) << c.name;
    } else {
      ASSERT_TRUE(v.is_error()) << c.name;
      EXPECT_TRUE(std::get<errors::JsError>(v.result).message.starts_with(*c.error_prefix))
          << c.name << ": " << std::get<errors::JsError>(v.result).message;
    }
  }
}

}  // namespace udf_outcome_test
}  // namespace
}  // namespace quorva::udf
