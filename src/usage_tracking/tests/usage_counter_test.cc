// The usage counter turns calls into usage events for the deployment's logger.
#include "usage_tracking/usage_counter.h"

#include <gtest/gtest.h>

#include "runtime/testing.h"
#include "value/sha256.h"

namespace quorva::usage_tracking {
namespace {

using events::usage::UsageEvent;

class RecordingLogger final : public events::usage::UsageEventLogger {
 public:
  std::string debug_string() const override { return "RecordingLogger"; }
  runtime::Future<void> record_async(std::vector<UsageEvent> events) override {
    for (auto& e : events) recorded.push_back(std::move(e));
    co_return;
  }
  runtime::Future<void> shutdown() override { co_return; }
  std::vector<UsageEvent> recorded;
};

TEST(UsageCounterTest, ACallBecomesOneEventWithItsDatabaseBytes) {
  auto rt = runtime::TestRuntime::make();
  auto logger = std::make_shared<RecordingLogger>();
  UsageCounter counter(logger);
  database::CallUsage call{
      .function = "app.js:list",
      .execution_id = common::execution_context::ExecutionId::new_id(*rt),
      .request_id = common::execution_context::RequestId::from_str("quorva-request"),
      .call_type = "uncached_query",
      .success = false,
      .tables = {database::TableUsage{common::components::ComponentPath::root(),
                                      value::TableName::from_str("messages"), 100, 7},
                 database::TableUsage{common::components::ComponentPath::root(),
                                      value::TableName::from_str("users"), 20, 0}},
  };
  const std::string execution = call.execution_id.to_string();
  rt->block_on(counter.track_call(std::move(call)));

  ASSERT_EQ(logger->recorded.size(), 1u);
  const auto& event = std::get<events::usage::FunctionCall>(logger->recorded[0].variant());
  EXPECT_EQ(event.udf_id, "app.js:list");
  EXPECT_EQ(event.execution_id, execution);
  EXPECT_EQ(event.request_id, "quorva-request");
  EXPECT_EQ(event.call_type, "uncached_query");
  EXPECT_FALSE(event.success);
  EXPECT_EQ(event.database_egress_bytes, 120u);
  EXPECT_EQ(event.database_ingress_bytes, 7u);
}

TEST(UsageCounterTest, AStorageCallAndItsTraffic) {
  auto rt = runtime::TestRuntime::make();
  auto logger = std::make_shared<RecordingLogger>();
  UsageCounter counter(logger);
  const std::string text = "quorva";
  const value::Sha256Digest digest = value::Sha256::hash(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  std::shared_ptr<events::usage::StorageCallTracker> tracker = rt->block_on(
      counter.track_storage_call(common::components::ComponentPath::root(), "store",
                                 common::types::StorageUuid::from_str(
                                     "0b3e5e4c-1a1f-4c39-9d3c-2f1d6f7a8b90"),
                                 "text/plain", digest));
  rt->block_on(
      tracker->track_storage_ingress(common::components::ComponentPath::root(), "upload", 42));
  rt->block_on(
      tracker->track_storage_egress(common::components::ComponentPath::root(), "download", 5));

  ASSERT_EQ(logger->recorded.size(), 3u);
  const auto& call = std::get<events::usage::StorageCall>(logger->recorded[0].variant());
  EXPECT_EQ(call.storage_api, "store");
  EXPECT_EQ(call.storage_id, "0b3e5e4c-1a1f-4c39-9d3c-2f1d6f7a8b90");
  EXPECT_EQ(call.content_type, "text/plain");
  EXPECT_EQ(call.sha256, digest.as_hex());
  const auto& bytes = std::get<events::usage::StorageBandwidth>(logger->recorded[1].variant());
  EXPECT_EQ(bytes.storage_id, "0b3e5e4c-1a1f-4c39-9d3c-2f1d6f7a8b90");
  EXPECT_EQ(bytes.tag, "upload");
  EXPECT_EQ(bytes.ingress, 42u);
  EXPECT_EQ(bytes.egress, 0u);
  const auto& out = std::get<events::usage::StorageBandwidth>(logger->recorded[2].variant());
  EXPECT_EQ(out.tag, "download");
  EXPECT_EQ(out.ingress, 0u);
  EXPECT_EQ(out.egress, 5u);
}

}  // namespace
}  // namespace quorva::usage_tracking
