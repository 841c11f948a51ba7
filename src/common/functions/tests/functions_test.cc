// Function kinds, module environments, callers and run identifiers.
#include <gtest/gtest.h>

#include "base/error/testing.h"
#include "base/log/log.h"
#include "common/functions/function_caller.h"
#include "common/functions/udf_identifier.h"
#include "common/functions/udf_type.h"

namespace quorva::common::functions {
namespace {
namespace functions_test {

using errors::testing::error_text;

TEST(UdfTypes, TextsAndJson) {
  struct Case {
    UdfType type;
    const char* text;
    const char* json;
  };
  for (const Case& c : {Case{UdfType::Query, "Query", "\"query\""},
                        Case{UdfType::Mutation, "Mutation", "\"mutation\""},
                        Case{UdfType::Action, "Action", "\"action\""},
                        Case{UdfType::HttpAction, "HttpAction", "\"httpAction\""}}) {
    EXPECT_EQ(to_string(c.type), c.text);
    EXPECT_EQ(udf_type_from_str(c.text), c.type);
    EXPECT_EQ(json::to_string(to_json(c.type)), c.json);
    EXPECT_EQ(json::to_string(to_json(to_udf_type_json(c.type))),
              std::string("\"") + c.text + "\"");
  }
  for (const char* text : {"query", "mutation", "action"}) EXPECT_NO_THROW(udf_type_from_str(text));
  for (const char* text : {"httpAction", "http_action", "HttpEndpoint", "httpEndpoint"}) {
    EXPECT_EQ(udf_type_from_str(text), UdfType::HttpAction) << text;
  }
  EXPECT_EQ(error_text([] { udf_type_from_str("QUERY"); }), "Expected UdfType, got \"QUERY\"");
  EXPECT_EQ(error_text([] { udf_type_from_str("Http_action"); }),
            "Expected UdfType, got \"Http_action\"");
  EXPECT_EQ(error_text([] { udf_type_from_str("a\"b\n"); }), "Expected UdfType, got \"a\\\"b\\n\"");
}

TEST(ModuleEnvironments, TextAndJsonForms) {
  EXPECT_EQ(module_environment_from_str("isolate"), ModuleEnvironment::Isolate);
  EXPECT_EQ(module_environment_from_str("invalid"), ModuleEnvironment::Invalid);
  EXPECT_EQ(error_text([] { module_environment_from_str("Node"); }), "Invalid environment Node");
  EXPECT_EQ(to_string(ModuleEnvironment::Node), "node");
  EXPECT_EQ(debug_name(ModuleEnvironment::Node), "Node");

  EXPECT_EQ(module_environment_from_json(json::parse("\"node\"")), ModuleEnvironment::Node);
  EXPECT_EQ(module_environment_from_json(json::parse("{\"invalid\":null}")),
            ModuleEnvironment::Invalid);
  struct Case {
    const char* json;
    const char* error;
  };
  for (const Case& c : {
           Case{"\"Node\"", "unknown variant `Node`, expected one of `isolate`, `node`, `invalid`"},
           Case{"{\"node\":1}", "invalid type: integer `1`, expected unit"},
           Case{"5", "expected value"},
           Case{"{\"node\":null,\"isolate\":null}", "expected value"},
       }) {
    EXPECT_EQ(error_text([&] { module_environment_from_json(json::parse(c.json)); }), c.error)
        << c.json;
  }

  ModuleEnvironments list = {{"a.js", ModuleEnvironment::Isolate},
                             {"b.js", ModuleEnvironment::Node}};
  std::string text = json::to_string(to_json(std::optional(list)));
  EXPECT_EQ(text, R"([["a.js","isolate"],["b.js","node"]])");
  EXPECT_EQ(module_environments_from_json(json::parse(text)), list);
  EXPECT_EQ(json::to_string(to_json(std::optional<ModuleEnvironments>())), "null");
  EXPECT_EQ(module_environments_from_json(json::parse("null")), std::nullopt);
  EXPECT_EQ(error_text([] { module_environments_from_json(json::parse(R"([["a.js"]])")); }),
            "invalid length 1, expected a tuple of size 2");
  EXPECT_EQ(error_text([] { module_environments_from_json(json::parse(R"([["a","node",1]])")); }),
            "trailing characters");
}

value::DeveloperDocumentId doc_id(uint32_t table) {
  std::array<uint8_t, 16> bytes;
  bytes.fill(7);
  return value::DeveloperDocumentId(value::TableNumber::try_from(table), value::InternalId(bytes));
}

TEST(FunctionCallers, NamesParentJobsAndRootRuns) {
  version::ClientVersion npm{version::ClientType(version::ClientType::Kind::Npm),
                             version::ClientVersionIdent::Unrecognized{"x"}};
  ScheduledJobRef job{components::ComponentId::root(), doc_id(3)};
  auto parent_run = execution_context::ExecutionId::from_str("6f2c1d0e8a4b4c3d9e2f0123456789ab");
  struct Case {
    FunctionCaller caller;
    const char* name;
    std::optional<ScheduledJobRef> parent;
    // Internal functions are reachable from everything but the client-facing callers.
    AllowedVisibility visibility;
  };
  std::vector<Case> cases = {
      {FunctionCaller::SyncWorker{npm}, "SyncWorker", std::nullopt, AllowedVisibility::PublicOnly},
      {FunctionCaller::HttpApi{npm}, "HttpApi", std::nullopt, AllowedVisibility::PublicOnly},
      {FunctionCaller::Tester{npm}, "Tester", std::nullopt, AllowedVisibility::All},
      {FunctionCaller::HttpEndpoint{}, "HttpEndpoint", std::nullopt, AllowedVisibility::PublicOnly},
      {FunctionCaller::Cron{}, "Cron", std::nullopt, AllowedVisibility::All},
      {FunctionCaller::Scheduler{job}, "Scheduler", job, AllowedVisibility::All},
      {FunctionCaller::Action{job, parent_run}, "Action", job, AllowedVisibility::All},
      {FunctionCaller::Action{std::nullopt, std::nullopt}, "Action", std::nullopt,
       AllowedVisibility::All},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.caller.to_string(), c.name);
    EXPECT_EQ(c.caller.parent_scheduled_job(), c.parent) << c.name;
    EXPECT_EQ(c.caller.is_root(), std::string_view(c.name) != "Action");
    EXPECT_EQ(c.caller.allowed_visibility(), c.visibility) << c.name;
  }
  EXPECT_EQ(cases[6].caller.parent_execution_id(), parent_run);
  EXPECT_EQ(cases[7].caller.parent_execution_id(), std::nullopt);
  FunctionCaller copy = cases[0].caller;  // copies keep the client version
  EXPECT_EQ(copy, cases[0].caller);
  EXPECT_EQ(debug_name(AllowedVisibility::PublicOnly), "PublicOnly");
  EXPECT_EQ(debug_name(AllowedVisibility::All), "All");
}

components::CanonicalizedComponentFunctionPath fn(std::string_view component,
                                                  std::string_view udf) {
  return {components::ComponentPath::from_str(component),
          sync_types::CanonicalizedUdfPath::from_str(udf)};
}

TEST(UdfIdentifiers, TextFormsAndComponentSplit) {
  log::CapturedLogs logs;
  UdfIdentifier root_fn(fn("", "messages:send"));
  EXPECT_EQ(root_fn.to_string(), "messages.js:send");
  EXPECT_EQ(root_fn.into_component_and_udf_path(),
            (std::pair<std::optional<std::string>, std::string>{std::nullopt, "messages.js:send"}));
  UdfIdentifier child_fn(fn("a/b", "m:f"));
  EXPECT_EQ(child_fn.into_component_and_udf_path(),
            (std::pair<std::optional<std::string>, std::string>{"a/b", "m.js:f"}));
  EXPECT_TRUE(logs.records().empty());  // the split logs nothing
  EXPECT_EQ(child_fn.to_string(), "m.js:f");
  EXPECT_EQ(logs.records().size(), 1u);  // the text form of a child's function warns

  UdfIdentifier http(HttpActionRoute(RoutableMethod::Post, "/webhook"));
  EXPECT_EQ(http.to_string(), "/webhook");
  EXPECT_EQ(http.into_component_and_udf_path().second, "/webhook");
  UdfIdentifier job(UdfIdentifier::SystemJob{"cleanup"});
  EXPECT_EQ(job.to_string(), "_system_job/cleanup");
  EXPECT_EQ(job.into_component_and_udf_path().first, std::nullopt);

  EXPECT_EQ(UdfIdentifier(fn("a", "m:f")), UdfIdentifier(fn("a", "m.js:f")));
  EXPECT_NE(UdfIdentifier(fn("a", "m:f")), UdfIdentifier(fn("b", "m:f")));
  EXPECT_NE(http, UdfIdentifier(HttpActionRoute(RoutableMethod::Post, "/webhook", false)));
  EXPECT_NE(job, UdfIdentifier(UdfIdentifier::SystemJob{"other"}));
}

}  // namespace functions_test
}  // namespace
}  // namespace quorva::common::functions
