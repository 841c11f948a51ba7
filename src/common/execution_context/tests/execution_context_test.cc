// Execution contexts made from their callers, and their JSON form.
#include "common/execution_context/execution_context.h"

#include <gtest/gtest.h>

#include "base/sentry/client.h"
#include "common/component_refs/component_id_text.h"
#include "runtime/testing.h"

namespace quorva::common::execution_context {
namespace {
namespace execution_context_test {

using functions::FunctionCaller;
using functions::ScheduledJobRef;

value::DeveloperDocumentId doc_id(uint32_t table, uint8_t fill) {
  std::array<uint8_t, 16> bytes;
  bytes.fill(fill);
  return value::DeveloperDocumentId(value::TableNumber::try_from(table), value::InternalId(bytes));
}

version::ClientVersion npm() {
  return version::ClientVersion{version::ClientType(version::ClientType::Kind::Npm),
                                version::ClientVersionIdent::Unrecognized{"1.0"}};
}

TEST(ExecutionContexts, ParentJobAndRootFlagComeFromTheCaller) {
  auto rt = runtime::TestRuntime::make(3);
  auto job = doc_id(10, 1);
  auto child = components::component_id_from_developer_id(doc_id(20, 2));
  struct Case {
    FunctionCaller caller;
    std::optional<ScheduledJobRef> parent;
    bool is_root;
  };
  std::vector<Case> cases = {
      {FunctionCaller::SyncWorker{npm()}, std::nullopt, true},
      {FunctionCaller::HttpApi{npm()}, std::nullopt, true},
      {FunctionCaller::Tester{npm()}, std::nullopt, true},
      {FunctionCaller::HttpEndpoint{}, std::nullopt, true},
      {FunctionCaller::Cron{}, std::nullopt, true},
      {FunctionCaller::Scheduler{{child, job}}, ScheduledJobRef{child, job}, true},
      {FunctionCaller::Action{std::nullopt, std::nullopt}, std::nullopt, false},
      {FunctionCaller::Action{ScheduledJobRef{components::ComponentId::root(), job}, std::nullopt},
       ScheduledJobRef{components::ComponentId::root(), job}, false},
  };
  std::set<std::string> execution_ids;
  for (const auto& c : cases) {
    auto ctx =
        ExecutionContext::new_context(*rt, RequestId::from_str("req"), RequestMetadata{}, c.caller);
    EXPECT_EQ(ctx.parent_scheduled_job, c.parent) << c.caller.to_string();
    EXPECT_EQ(ctx.is_root, c.is_root) << c.caller.to_string();
    EXPECT_EQ(ctx.request_id.as_str(), "req");
    execution_ids.insert(ctx.execution_id.to_string());
  }
  EXPECT_EQ(execution_ids.size(), cases.size());  // a new execution id every time
}

TEST(ExecutionContexts, JsonHasSevenKeysInOrder) {
  auto rt = runtime::TestRuntime::make(4);
  auto job = doc_id(10, 1);
  auto component = doc_id(20, 2);

  auto bare = ExecutionContext::new_context(*rt, RequestId::from_str("r1"), RequestMetadata{},
                                            FunctionCaller::Action{std::nullopt, std::nullopt});
  EXPECT_EQ(json::to_string(bare.to_json()),
            "{\"requestId\":\"r1\",\"executionId\":\"" + bare.execution_id.to_string() +
                "\",\"isRoot\":false,\"parentScheduledJob\":null,"
                "\"parentScheduledJobComponentId\":null,\"ip\":null,\"userAgent\":null}");

  RequestMetadata meta{ClientIp("1.2.3.4"), ClientUserAgent("curl/8")};
  auto in_root = ExecutionContext::new_context(
      *rt, RequestId::from_str("r2"), meta,
      FunctionCaller::Scheduler{{components::ComponentId::root(), job}});
  json::Value j = in_root.to_json();
  EXPECT_EQ(*j.find("parentScheduledJob"), json::Value(job.encode()));
  EXPECT_TRUE(j.find("parentScheduledJobComponentId")->is_null());
  EXPECT_EQ(*j.find("ip"), json::Value("1.2.3.4"));
  EXPECT_EQ(*j.find("userAgent"), json::Value("curl/8"));
  EXPECT_EQ(*j.find("isRoot"), json::Value(true));

  auto in_child = ExecutionContext::new_context(
      *rt, RequestId::from_str("r3"), RequestMetadata{},
      FunctionCaller::Scheduler{{components::component_id_from_developer_id(component), job}});
  EXPECT_EQ(*in_child.to_json().find("parentScheduledJobComponentId"),
            json::Value(component.encode()));
}

TEST(ExecutionContexts, HeapSizeAndSentryTags) {
  auto rt = runtime::TestRuntime::make(5);
  std::string long_request(100, 'r');
  RequestMetadata meta{ClientIp("10.0.0.1"), ClientUserAgent(std::string(40, 'u'))};
  auto ctx =
      ExecutionContext::new_context(*rt, RequestId(long_request), meta, FunctionCaller::Cron{});
  EXPECT_EQ(ctx.heap_size(), ctx.request_id.heap_size() + 8 + 40);
  EXPECT_GE(ctx.request_id.heap_size(), 100u);
  auto no_meta = ExecutionContext::new_context(*rt, RequestId::from_str("x"), RequestMetadata{},
                                               FunctionCaller::Cron{});
  EXPECT_EQ(no_meta.heap_size(), 0u);

  sentry::Scope scope;
  ctx.add_sentry_tags(scope);
  auto tags = scope.tags();
  EXPECT_EQ(tags["request_id"], long_request);
  EXPECT_EQ(tags["execution_id"], ctx.execution_id.to_string());
}

}  // namespace execution_context_test
}  // namespace
}  // namespace quorva::common::execution_context
