// The embedded system functions run end to end (system_udf_fixture.h): their operation checks,
// their redirection into a component, and the writing functions with their audit entries.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "common/component_refs/component_id_text.h"
#include "isolate/environment/udf/tests/system_udf_fixture.h"

namespace quorva::isolate {
namespace {

using common::functions::UdfType;
using common::identity::Identity;
using testing::Ran;
using SystemFunctionsTest = testing::SystemUdfFixture;

const UdfType M = UdfType::Mutation;

TEST_P(SystemFunctionsTest, TheOperationIsCheckedBeforeAnythingIsWritten) {
  const struct {
    const char* who;
    Identity identity;
    const char* refusal;  // empty when allowed
  } cases[] = {
      {"system", Identity::system(), ""},
      {"admin allowed everything", admin({}), ""},
      {"admin allowed WriteData", admin({"ViewData", "WriteData"}), ""},
      {"admin allowed ViewData only", admin({"ViewData"}),
       "You do not have permission to perform this operation (deployment:data:write)."},
      {"no credentials", Identity(Identity::Unknown{}), "The provided deploy key was invalid"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string table = "items" + std::to_string(n++);
    const size_t audit_before = audit_log().size();
    Ran ran = run_system("frontend/createTable.js:default", M, R"({"table":")" + table + R"("})",
                         c.identity);
    if (*c.refusal == '\0') {
      EXPECT_EQ(json(ran), "null") << c.who;
      ASSERT_EQ(audit_log().size(), audit_before + 1) << c.who;
      EXPECT_EQ(audit_log().back().first, "create_table");
      EXPECT_EQ(audit_log().back().second.find("table")->as_string(), table);
    } else {
      ASSERT_TRUE(ran.error) << c.who;
      EXPECT_NE(ran.error->message.find(c.refusal), std::string::npos)
          << c.who << ": " << ran.error->message;
      EXPECT_EQ(audit_log().size(), audit_before) << c.who;
      EXPECT_TRUE(last_tx_->writes().is_empty()) << c.who;
    }
  }
  // A definition's arguments are checked too.
  Ran bad = run_system("frontend/createTable.js:default", M, R"({"table":5})");
  ASSERT_TRUE(bad.error);
  EXPECT_NE(bad.error->message.find("table"), std::string::npos) << bad.error->message;
}

TEST_P(SystemFunctionsTest, AComponentIdRunsTheFunctionInsideThatComponent) {
  const common::components::ComponentId child = make_child_component();
  const std::string child_text = *common::components::serialize_to_string(child);
  EXPECT_EQ(json(run_system("frontend/addDocument.js:default", M,
                            R"({"table":"notes","documents":[{"n":1}],"componentId":null})")),
            R"({"success":true})");
  EXPECT_EQ(json(run_system("frontend/addDocument.js:default", M,
                            R"({"table":"notes","documents":[{"n":2},{"n":3}],"componentId":")" +
                                child_text + R"("})",
                            admin({"WriteData"}))),
            R"({"success":true})");
  ASSERT_EQ(documents("notes").size(), 1u);
  EXPECT_EQ(documents("notes")[0].find("n")->as_number().as_double(), 1);
  const auto in_child = documents("notes", model::modules::component_namespace(child));
  ASSERT_EQ(in_child.size(), 2u);
  EXPECT_EQ(in_child[1].find("n")->as_number().as_double(), 3);
  // Each entry names the component that wrote it.
  const auto audit = audit_log();
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_TRUE(audit[0].second.find("component_id")->is_null());
  EXPECT_EQ(audit[1].second.find("component_id")->as_string(), child_text);
  EXPECT_EQ(audit[1].second.find("component")->as_string(), "chat");
  EXPECT_EQ(audit[1].second.find("document_ids")->as_array().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Drivers, SystemFunctionsTest,
                         ::testing::Values(model::testing::Driver::Sqlite,
                                           model::testing::Driver::Postgres),
                         model::testing::driver_test_name);

}  // namespace
}  // namespace quorva::isolate
